// The compressed forms of an export, written as the dump streams in.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "dbadmin/dbadmin.hpp"

struct archive;

namespace tamberlode::dbadmin::internal {

// A gzip stream (default compression level) onto a writer. Close writes the
// trailer; a writer that is not closed holds an incomplete stream.
class GzipWriter {
public:
    explicit GzipWriter(Writer output);
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    common::Status Write(std::string_view data);
    common::Status Close();

private:
    common::Status Deflate(std::string_view data, int flush);

    struct Stream;
    std::unique_ptr<Stream> stream_;
    Writer output_;
};

// A zip archive with one Deflate entry onto a writer, through a 4096-byte
// buffer. Close writes the central directory; an archive that is not closed
// is left incomplete (nothing more reaches the writer).
class ZipWriter {
public:
    explicit ZipWriter(Writer output);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Starts the entry; a failure reads "creating zip entry: …".
    common::Status Begin(const std::string& entry_name);
    common::Status Write(std::string_view data);
    common::Status Close();

private:
    common::Error ArchiveError(std::string_view phrase = "");

    archive* archive_ = nullptr;
    Writer output_;
    std::optional<common::Error> output_error_;
    bool opened_ = false;
    bool closed_ = false;
};

}  // namespace tamberlode::dbadmin::internal
