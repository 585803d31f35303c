/*
 * Runs functions on detached threads and keeps their output in memory, where callers poll for it
 * by cursor. Start registers a shared job under a new id and launches the thread, which appends
 * lines through the progress callback and finally marks the job finished. Get finds the job under
 * the table's lock, releases that, and copies the job's state under the job's own lock. The free
 * functions forward to one process-wide table.
 */
#include "jobs/jobs.hpp"

#include <charconv>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "common/secret.hpp"

namespace tamberlode::jobs {

struct Table::Job {
    std::mutex mu;  // guards everything below
    std::deque<std::string> lines;  // the kept lines, the oldest first
    int64_t first = 0;               // absolute number of lines.front()
    size_t bytes = 0;                // text bytes of lines
    bool done = false;
    std::string err;
    std::chrono::system_clock::time_point finished;

    void Append(std::string_view line, const Limits& limits) {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
        bytes += line.size();
        // Drops from the front until both limits hold. With max_bytes 45 and lines of 9 bytes, the
        // sixth line brings bytes to 54, so one line goes and first becomes 1. A single line
        // longer than max_bytes is dropped as well, leaving lines empty.
        while (!lines.empty() && (lines.size() > limits.max_lines || bytes > limits.max_bytes)) {
            bytes -= lines.front().size();
            lines.pop_front();
            ++first;
        }
    }

    void Finish(std::string error, std::chrono::system_clock::time_point now) {
        std::lock_guard lock(mu);
        done = true;
        err = std::move(error);
        finished = now;
    }
};

namespace {

std::string NewID() {
    if (auto hex = common::RandomHex(12)) return *hex;
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return fmt::format("job-{}", nanoseconds.count());
}

}  // namespace

Table::Table(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

// The caller must hold mu_, since this erases from jobs_. The comparison is strict, so a job that
// finished exactly keep_finished ago stays. A poll that already copied the shared pointer can
// still read a job erased here.
void Table::Sweep() {
    auto cutoff = clock_() - limits_.keep_finished;
    std::erase_if(jobs_, [&](const auto& entry) {
        std::lock_guard lock(entry.second->mu);
        return entry.second->done && entry.second->finished < cutoff;
    });
}

std::string Table::Start(Function fn) {
    auto job = std::make_shared<Job>();
    std::string id = NewID();
    {
        std::lock_guard lock(mu_);
        Sweep();
        jobs_[id] = job;
    }
    // The thread owns the job, its limits and its clock: nothing it touches
    // belongs to the table, which may be gone before the job ends.
    std::thread([job, fn = std::move(fn), limits = limits_, clock = clock_] {
        std::string error;
        try {
            // This callback is a local of the try block, so fn must not use it after returning.
            Progress progress = [&job, &limits](std::string_view line) { job->Append(line, limits); };
            auto status = fn(progress);
            if (!status) error = status.error().Message();
        } catch (const std::exception& failure) {
            error = fmt::format("internal error: {}", failure.what());
        } catch (...) {
            error = "internal error: unknown failure";
        }
        // Reached after success, an error status or an exception alike, so pollers see the end in
        // each case.
        job->Finish(std::move(error), clock());
    }).detach();
    return id;
}

std::optional<Status> Table::Get(std::string_view id, int64_t since) const {
    std::shared_ptr<Job> job;
    {
        std::lock_guard lock(mu_);
        auto found = jobs_.find(id);
        if (found == jobs_.end()) return std::nullopt;
        job = found->second;
    }
    Status status;
    std::lock_guard lock(job->mu);
    // With first at 15 and ten kept lines, count is 25: cursor 14 gets the gap line and all ten
    // lines, cursor 20 gets the last five, and -1 or 26 becomes 25 and gets none.
    const int64_t count = job->first + static_cast<int64_t>(job->lines.size());
    if (since < 0 || since > count) since = count;
    if (since < job->first) {
        status.Lines.reserve(job->lines.size() + 1);
        status.Lines.push_back(fmt::format("… {} lines dropped", job->first - since));
        since = job->first;
    }
    status.Lines.insert(status.Lines.end(), job->lines.begin() + (since - job->first), job->lines.end());
    status.Next = count;
    status.Done = job->done;
    status.Error = job->err;
    return status;
}

common::Json ToJson(const Status& status) {
    common::Json out = common::Json::object();
    out["lines"] = status.Lines.empty() ? common::Json(nullptr) : common::Json(status.Lines);
    out["next"] = status.Next;
    out["done"] = status.Done;
    out["error"] = status.Error;
    return out;
}

common::Json Started(const std::string& id) {
    common::Json out = common::Json::object();
    out["jobId"] = id;
    return out;
}

namespace {

// Never destroyed: job threads may still run while the program ends.
Table& Shared() {
    static Table* table = new Table();
    return *table;
}

}  // namespace

std::string Start(Function fn) { return Shared().Start(std::move(fn)); }

std::optional<Status> Get(std::string_view id, int64_t since) { return Shared().Get(id, since); }

int64_t ParseSince(std::string_view text) {
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first foreign character without an error, so the end check is what
    // turns "1x" into 0. A negative number passes; Get then treats it as the end.
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

}  // namespace tamberlode::jobs
