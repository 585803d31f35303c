// Background jobs: actions that take minutes (installing WordPress into a
// project, Homebrew's PHP) run on a thread of their own; the request that
// starts one answers at once with its id, and the page or an agent polls
// for the lines it has not seen yet. Jobs live in memory only.
//
//   std::string id = jobs::Start([](const jobs::Progress& progress) -> common::Status {
//       progress("Downloading WordPress...");
//       return {};
//   });
//   auto status = jobs::Get(id, since);  // nothing: unknown or swept
//
// Cursors are absolute line numbers: `next` is the number of lines the job
// has written so far. A job keeps its last 20,000 lines and at most 4 MiB of
// them; a poll whose cursor lies before the kept lines gets one line
// "… N lines dropped" first. A poll copies only the lines after its cursor.
//
// Each job is held by shared ownership, so a poll may outlive the table's
// lock and a job still running when the program ends touches nothing freed
// (nobody waits for jobs). A job that throws ends with the error
// "internal error: " and the failure. A finished job is kept at least 30
// minutes and removed by the first Start after that.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tamberlode::jobs {

using Progress = std::function<void(std::string_view line)>;
using Function = std::function<common::Status(const Progress& progress)>;

// What a poll returns. JSON: lines (null when none), next, done, error
// (always present, "" for none).
struct Status {
    std::vector<std::string> Lines;
    int64_t Next = 0;
    bool Done = false;
    std::string Error;
};
common::Json ToJson(const Status& status);
// The answer of a route that starts a job: {"jobId": id}.
common::Json Started(const std::string& id);

struct Limits {
    size_t max_lines = 20000;
    size_t max_bytes = size_t{4} << 20;
    std::chrono::minutes keep_finished{30};
};

class Table {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    explicit Table(Limits limits = {}, Clock clock = {});

    // Registers a job, runs fn on a new thread and returns the job's id.
    std::string Start(Function fn);
    // The job's state from line `since` on (below 0 or past the end: no
    // lines); nothing when no job has that id.
    std::optional<Status> Get(std::string_view id, int64_t since) const;

    struct Job;

private:
    void Sweep();

    Limits limits_;
    Clock clock_;
    mutable std::mutex mu_;  // guards jobs_; taken before a job's own lock, never after
    std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs_;
};

// The process-wide table.
std::string Start(Function fn);
std::optional<Status> Get(std::string_view id, int64_t since);

// A cursor text of a poll: a decimal integer; missing or malformed
// (including one beyond the 64-bit range) reads as 0.
int64_t ParseSince(std::string_view text);

}  // namespace tamberlode::jobs
