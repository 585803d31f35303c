// Uploads in (plain, gzip, zip) and exports out (gzip, zip), the filtered
// stream an import reads from, and the import account's option file.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "dbadmin/compress.hpp"
#include "dbadmin/dump_filter.hpp"
#include "dbadmin/internal.hpp"

namespace tamberlode::dbadmin::internal {

using common::Error;
using common::Fail;
using common::Result;
using common::Status;

namespace {

// Three readers behind one Read call turn an uploaded file into dump text; the ending of its name
// picks the reader, and a count of zero means the end. FilteredDump pulls chunks from a reader,
// passes them through a filter and keeps the result in held_, so HasStatements can look ahead and
// WriteTo still sends what it saw. The two writers go the other way, compressing what they are
// given and handing the bytes to an output callback. Both need Close after the last Write, because
// their destructors only release resources, and ZipWriter needs Begin before either.
constexpr size_t kChunk = 64 * 1024;

// Gives whatever one read delivers, which can be less than size; zero means the end of the file. A
// read interrupted by a signal is tried again rather than reported.
Result<size_t> ReadSome(int descriptor, char* buffer, size_t size) {
    while (true) {
        ssize_t count = ::read(descriptor, buffer, size);
        if (count >= 0) return static_cast<size_t>(count);
        if (errno != EINTR) return Fail(common::LastSystemError("read"));
    }
}

Result<common::Descriptor> OpenForReading(const std::string& path) {
    common::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) return Fail(common::LastSystemError("open " + path));
    return file;
}

class PlainUpload final : public UploadReader {
public:
    explicit PlainUpload(common::Descriptor file) : file_(std::move(file)) {}
    Result<size_t> Read(char* buffer, size_t size) override { return ReadSome(file_.Get(), buffer, size); }

private:
    common::Descriptor file_;
};

// A gzip stream of one or more members, as gzip itself writes them.
class GzipUpload final : public UploadReader {
public:
    ~GzipUpload() override {
        // The decompressor first, then the file (its descriptor member).
        if (initialised_) inflateEnd(&stream_);
    }

    // The reader is built first and its header checked after, so a bad file fails here, before the
    // caller has a reader to pull from.
    static Result<std::unique_ptr<UploadReader>> Open(common::Descriptor file) {
        auto upload = std::unique_ptr<GzipUpload>(new GzipUpload(std::move(file)));
        TRY_WRAP("reading gzip upload", upload->ReadHeader());
        return upload;
    }

    // Fills buffer with at least one byte unless the stream has ended.
    Result<size_t> Read(char* buffer, size_t size) override {
        if (finished_ || size == 0) return size_t{0};
        // zlib counts in uInt, which can be narrower than size_t, so one call offers at most 1 GiB
        // of room.
        const uInt room = static_cast<uInt>(std::min(size, size_t{1} << 30));
        stream_.next_out = reinterpret_cast<Bytef*>(buffer);
        stream_.avail_out = room;
        // Loops until some output appears, because inflate can consume input without producing
        // any, as with an empty member. Returning zero then would look like the end of the stream.
        while (stream_.avail_out == room) {
            if (stream_.avail_in == 0 && TRY(Fill()) == 0) {
                // Input may run out only between members; inside one, the file was cut short.
                if (!member_ended_) return Fail(Error("gzip: unexpected EOF"));
                finished_ = true;
                break;
            }
            if (member_ended_) {
                // More input after a member: another member must follow.
                inflateReset(&stream_);
                member_ended_ = false;
            }
            int status = inflate(&stream_, Z_NO_FLUSH);
            if (status == Z_STREAM_END) {
                member_ended_ = true;
            } else if (status != Z_OK && status != Z_BUF_ERROR) {
                // Z_BUF_ERROR only says that this call made no progress, so the loop goes on and
                // fetches more input. Other codes mean damaged data.
                return Fail(common::Errorf("gzip: {}", stream_.msg ? stream_.msg : "invalid data"));
            }
        }
        return room - stream_.avail_out;
    }

private:
    explicit GzipUpload(common::Descriptor file) : file_(std::move(file)), input_(kChunk, '\0') {
        // Adding 16 to the window bits makes zlib expect a gzip wrapper and check its trailer. A
        // constructor cannot return an error, so the result waits in initialised_ for ReadHeader.
        initialised_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
    }

    // Overwrites the whole input buffer, so it may be called only when avail_in is zero.
    Result<size_t> Fill() {
        size_t count = TRY(ReadSome(file_.Get(), input_.data(), input_.size()));
        stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
        stream_.avail_in = static_cast<uInt>(count);
        return count;
    }

    // The first member's fixed header must be there before anything is read.
    Status ReadHeader() {
        if (!initialised_) return Fail(Error("gzip: cannot start the decompressor"));
        bool input_ended = false;
        while (stream_.avail_in < 10 && !input_ended) {
            size_t have = stream_.avail_in;
            // Short reads are joined at the front of the buffer: after a first read of 6 bytes,
            // those 6 stay at the start and the next read lands at offset 6.
            if (have > 0) std::memmove(input_.data(), stream_.next_in, have);
            size_t count = TRY(ReadSome(file_.Get(), input_.data() + have, input_.size() - have));
            input_ended = count == 0;
            stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
            stream_.avail_in = static_cast<uInt>(have + count);
        }
        if (stream_.avail_in == 0) return Fail(Error("EOF"));
        // The header is only looked at: next_in stays on its first byte, so inflate later parses
        // the same bytes itself. An empty file gives "EOF", one of 4 bytes "unexpected EOF", and
        // 10 or more bytes of plain text "gzip: invalid header".
        const unsigned char* header = stream_.next_in;
        if (stream_.avail_in < 10) return Fail(Error("unexpected EOF"));
        if (header[0] != 0x1f || header[1] != 0x8b || header[2] != 8) return Fail(Error("gzip: invalid header"));
        return {};
    }

    common::Descriptor file_;
    std::string input_;
    z_stream stream_{};
    bool initialised_ = false;
    // True between a member's end and the next one's start; the only state in which the end of the
    // file is a proper end.
    bool member_ended_ = false;
    bool finished_ = false;
};

class ZipUpload final : public UploadReader {
public:
    ~ZipUpload() override {
        // Runs before file_ is destroyed, so the descriptor is still open while the archive lets
        // go of it; libarchive does not close a descriptor it was given.
        if (archive_) archive_read_free(archive_);
    }

    static Result<std::unique_ptr<UploadReader>> Open(common::Descriptor file) {
        auto upload = std::unique_ptr<ZipUpload>(new ZipUpload(std::move(file)));
        TRY(upload->SelectEntry());
        return upload;
    }

    Result<size_t> Read(char* buffer, size_t size) override {
        // Reads only the entry that SelectEntry stopped at; libarchive gives zero at that entry's
        // end, so later entries never join the stream.
        la_ssize_t count = archive_read_data(archive_, buffer, size);
        if (count < 0) return Fail(common::Errorf("{}", Message()));
        return static_cast<size_t>(count);
    }

private:
    explicit ZipUpload(common::Descriptor file) : file_(std::move(file)) {}

    std::string Message() const {
        const char* text = archive_ ? archive_error_string(archive_) : nullptr;
        return text ? text : "invalid zip archive";
    }

    // Starts again from the first entry. libarchive walks the headers forwards only, so going back
    // takes a new handle and a descriptor rewound to offset 0.
    Status Reopen() {
        if (archive_) archive_read_free(archive_);
        archive_ = archive_read_new();
        if (!archive_) return Fail(Error("reading zip upload: out of memory"));
        archive_read_support_format_zip(archive_);
        if (::lseek(file_.Get(), 0, SEEK_SET) < 0) return Fail(common::Wrap("reading zip upload", common::LastSystemError("seek")));
        if (archive_read_open_fd(archive_, file_.Get(), 10240) != ARCHIVE_OK) {
            return Fail(common::Errorf("reading zip upload: {}", Message()));
        }
        return {};
    }

    // Positions the archive at the first ".sql" entry, else at the first entry.
    Status SelectEntry() {
        TRY(Reopen());
        bool any = false;
        while (true) {
            archive_entry* entry = nullptr;
            int status = archive_read_next_header(archive_, &entry);
            if (status == ARCHIVE_EOF) break;
            // Codes below ARCHIVE_WARN are failures; an entry that merely raised a warning is
            // still considered.
            if (status < ARCHIVE_WARN) return Fail(common::Errorf("reading zip upload: {}", Message()));
            any = true;
            const char* name = archive_entry_pathname(entry);
            // Returning here leaves the archive at this entry's data, ready for Read. With
            // "readme.txt" and then "Dump.SQL", the second is chosen, as case does not matter.
            if (name && common::ToLower(name).ends_with(".sql")) return {};
        }
        if (!any) return Fail(Error("zip archive is empty"));
        // The search has run past the last entry, so the first can be reached only by reopening.
        TRY(Reopen());
        archive_entry* entry = nullptr;
        if (archive_read_next_header(archive_, &entry) < ARCHIVE_WARN) {
            const char* name = entry ? archive_entry_pathname(entry) : nullptr;
            return Fail(common::Errorf("opening {} in zip: {}", name ? name : "", Message()));
        }
        return {};
    }

    common::Descriptor file_;
    archive* archive_ = nullptr;
};

}  // namespace

// The choice rests on upload_name alone, whatever the case, while the bytes come from upload_path.
// "Backup.SQL.GZ" is read as gzip; a name with neither ending is passed through unchanged.
Result<std::unique_ptr<UploadReader>> decompressUpload(std::string_view upload_name, const std::string& upload_path) {
    const std::string name = common::ToLower(upload_name);
    common::Descriptor file = TRY(OpenForReading(upload_path));
    if (name.ends_with(".gz")) return GzipUpload::Open(std::move(file));
    if (name.ends_with(".zip")) return ZipUpload::Open(std::move(file));
    return std::unique_ptr<UploadReader>(new PlainUpload(std::move(file)));
}

// True means that input was consumed, not that held_ grew, since the filter may add nothing for a
// chunk. At the end the filter is finished exactly once, which can still add text to held_, so
// callers must look there even after false.
Result<bool> FilteredDump::ReadPiece() {
    if (ended_) return false;
    std::string chunk(kChunk, '\0');
    auto count = upload_.Read(chunk.data(), chunk.size());
    if (!count) return Fail(common::Wrap("reading upload", count.error()));
    if (*count == 0) {
        ended_ = true;
        filter_.Finish(held_);
        return false;
    }
    filter_.Feed(std::string_view(chunk.data(), *count), held_);
    return true;
}

Result<bool> FilteredDump::HasStatements() {
    while (filter_.StatementBytes() == 0 && held_.size() < kLookLimit) {
        if (!TRY(ReadPiece())) break;
    }
    // Stopping at kLookLimit without a statement still gives true, as the unread rest may hold
    // one. False needs the whole upload to have been read.
    return filter_.StatementBytes() > 0 || !ended_;
}

Status FilteredDump::WriteTo(const Writer& output) {
    while (true) {
        if (!held_.empty()) {
            TRY(output(held_));
            held_.clear();
        }
        // The end alone is not enough to stop: if finishing the filter left text in held_, one
        // more round writes it, and the next ReadPiece gives false with held_ empty.
        if (!TRY(ReadPiece()) && held_.empty()) return {};
    }
}

AccountOptionFile::~AccountOptionFile() {
    // The file goes first, since rmdir removes only an empty folder. Failures are ignored, so a
    // file that was never made does not keep the folder from being removed.
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
}

Result<AccountOptionFile> writeAccountOptionFile(std::string_view user, std::string_view password) {
    const char* temporary = ::getenv("TMPDIR");
    std::string folder = common::path::Join(temporary && *temporary ? temporary : "/tmp", "tamberlode-import-XXXXXX");
    // mkdtemp replaces the X's inside folder itself, so the path must be built from it afterwards.
    // The new folder is open to its owner only.
    if (::mkdtemp(folder.data()) == nullptr) return Fail(common::LastSystemError("mkdtemp " + folder));
    const std::string path = common::path::Join(folder, "client.cnf");
    // Owned from here on: the folder, and the file once made, go with the value.
    AccountOptionFile options(folder, path);
    // O_EXCL insists on creating the file, and mode 0600 applies from its creation, so the
    // password is never in a file that others can read.
    common::Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.Get() < 0) return Fail(common::LastSystemError("open " + path));
    const std::string text = fmt::format("[client]\nuser={}\npassword={}\n", user, password);
    TRY(common::WriteAll(file.Get(), text, "write " + path));
    return options;
}

// ---- Export forms ---------------------------------------------------------------------

struct GzipWriter::Stream {
    z_stream z{};
    bool initialised = false;
};

GzipWriter::GzipWriter(Writer output) : stream_(std::make_unique<Stream>()), output_(std::move(output)) {
    stream_->initialised =
        deflateInit2(&stream_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipWriter::~GzipWriter() {
    if (stream_->initialised) deflateEnd(&stream_->z);
}

// Takes in all of data before returning successfully, so zlib keeps no pointer into the caller's
// buffer. One call may reach output_ several times or, when zlib holds the bytes back, not at all.
Status GzipWriter::Deflate(std::string_view data, int flush) {
    if (!stream_->initialised) return Fail(Error("gzip: cannot start the compressor"));
    z_stream& z = stream_->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out(kChunk, '\0');
    while (true) {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        int status = deflate(&z, flush);
        if (status == Z_STREAM_ERROR) return Fail(Error("gzip: compression failed"));
        size_t produced = out.size() - z.avail_out;
        if (produced > 0) TRY(output_(std::string_view(out.data(), produced)));
        // A full output buffer may hide more pending bytes, so without Z_FINISH the loop ends only
        // once the input is used up and room is left over. With Z_FINISH it runs until zlib
        // reports the stream's end.
        if (flush == Z_FINISH ? status == Z_STREAM_END : z.avail_in == 0 && z.avail_out > 0) return {};
    }
}

Status GzipWriter::Write(std::string_view data) {
    // Chunks from a pipe are far below zlib's 4 GiB input limit.
    return Deflate(data, Z_NO_FLUSH);
}

// Empty input with Z_FINISH flushes what zlib still holds and writes the gzip trailer; without
// this call the output is a truncated stream.
Status GzipWriter::Close() { return Deflate({}, Z_FINISH); }

ZipWriter::ZipWriter(Writer output) : archive_(archive_write_new()), output_(std::move(output)) {}

ZipWriter::~ZipWriter() {
    if (!archive_) return;
    // An archive that was not closed must not write its end now.
    if (!closed_) archive_write_fail(archive_);
    archive_write_free(archive_);
}

// The output's own error comes first, because libarchive learns only that the callback returned -1
// and could not name the cause.
Error ZipWriter::ArchiveError(std::string_view phrase) {
    Error cause = output_error_ ? *output_error_
                                : Error(archive_ && archive_error_string(archive_) ? archive_error_string(archive_)
                                                                                   : "zip: write failed");
    return phrase.empty() ? cause : common::Wrap(phrase, cause);
}

Status ZipWriter::Begin(const std::string& entry_name) {
    if (!archive_) return Fail(Error("zip: out of memory"));
    archive_write_set_format_zip(archive_);
    archive_write_zip_set_compression_deflate(archive_);
    archive_write_set_bytes_per_block(archive_, 4096);
    // Keeps the last block at its real length instead of padding it to 4096: an archive of 10000
    // bytes goes out as 4096, 4096 and 1808.
    archive_write_set_bytes_in_last_block(archive_, 1);
    auto write = [](archive*, void* self, const void* buffer, size_t length) -> la_ssize_t {
        auto* writer = static_cast<ZipWriter*>(self);
        auto written = writer->output_(std::string_view(static_cast<const char*>(buffer), length));
        if (!written) {
            writer->output_error_ = written.error();
            return -1;
        }
        return static_cast<la_ssize_t>(length);
    };
    // libarchive keeps this pointer for its callback, so the writer must stay at the same address
    // until it is destroyed.
    if (archive_write_open2(archive_, this, nullptr, write, nullptr, nullptr) != ARCHIVE_OK) {
        return Fail(ArchiveError("creating zip entry"));
    }
    opened_ = true;
    // No size is set on the entry, so Write can stream content whose length is not known
    // beforehand.
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, entry_name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_mtime(entry, std::time(nullptr), 0);
    int status = archive_write_header(archive_, entry);
    archive_entry_free(entry);
    if (status < ARCHIVE_WARN) return Fail(ArchiveError("creating zip entry"));
    return {};
}

Status ZipWriter::Write(std::string_view data) {
    while (!data.empty()) {
        la_ssize_t written = archive_write_data(archive_, data.data(), data.size());
        // Zero counts as a failure too, since data would not shrink and the loop would never end.
        if (written <= 0) return Fail(ArchiveError());
        data.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

Status ZipWriter::Close() {
    if (!opened_) return Fail(Error("zip: not started"));
    // Set before the attempt, so the destructor treats a failed close as closed as well. Closing
    // writes the zip's central directory, so output_ can still be called, and can still fail,
    // here.
    closed_ = true;
    if (archive_write_close(archive_) != ARCHIVE_OK) return Fail(ArchiveError());
    return {};
}

}  // namespace tamberlode::dbadmin::internal
