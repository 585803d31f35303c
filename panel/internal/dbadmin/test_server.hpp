// A private MariaDB server for the package's tests and its benchmark: the
// machine's programs linked into a MariaDB root of a temporary home, a fresh
// data folder (root by normal authentication), started and
// stopped through the launchers. Test and benchmark code only.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "proc/launch.hpp"
#include "proc/proc.hpp"

namespace tamberlode::dbadmin::testing {

class TestServer {
public:
    // home: an empty folder that outlives the server. options: the text of
    // an option file to start with (none when empty).
    common::Status Start(const std::string& home, int port, const std::string& options = "") {
        home_ = home;
        port_ = port;
        root_ = common::path::Join(home, "bin/mariadb");
        TRY(common::MkdirAll(common::path::Join(root_, "bin")));
        for (const char* program : {"mariadbd", "mariadb-install-db", "mariadb", "mariadb-dump"}) {
            const std::string found = common::LookPath(program, "/usr/sbin:/usr/bin");
            if (found.empty()) return common::Fail(common::Errorf("{} is not installed", program));
            const std::string link = common::path::Join(root_, "bin", program);
            if (::symlink(found.c_str(), link.c_str()) != 0) return common::Fail(common::LastSystemError("symlink " + link));
        }
        TRY(proc::EnsureMariaDBDataDir(root_, DataFolder()));
        if (!options.empty()) {
            option_file_ = common::path::Join(home, "my.ini");
            TRY(common::WriteFileAtomic(option_file_, options));
        }
        return Run();
    }

    // Stops the server and starts it again on the same folders.
    common::Status Restart() {
        TRY(Stop());
        return Run();
    }

    common::Status Stop() {
        if (home_.empty()) return {};
        return proc::KillTracked(PidFile());
    }

    // Runs statements as root through the client; the output in batch form.
    common::Result<std::string> RootSQL(const std::string& statements) const {
        auto ran = common::RunProcess({.argv = {common::path::Join(root_, "bin/mariadb"), "-h", "127.0.0.1", "-P",
                                                std::to_string(port_), "-u", "root", "-N", "-B", "-e", statements},
                                       .timeout = std::chrono::seconds(60)});
        if (!ran) return common::Fail(ran.error());
        if (!ran->Success()) return common::Fail(common::Errorf("{}: {}", ran->Outcome(), ran->error_output));
        return ran->output;
    }

    const std::string& Root() const { return root_; }
    std::string DataFolder() const { return common::path::Join(home_, "data/mysql"); }
    // The server's process id, 0 when none is recorded.
    int Pid() const {
        auto recorded = proc::ReadPID(PidFile());
        return recorded && recorded->found ? recorded->pid : 0;
    }
    int Port() const { return port_; }
    std::string LogFile() const { return common::path::Join(home_, "logs/mariadb.log"); }

private:
    common::Status Run() {
        TRY(proc::StartMariaDB(root_, DataFolder(), option_file_, port_, PidFile(), LogFile()));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!RootSQL("SELECT 1")) {
            if (std::chrono::steady_clock::now() > deadline) {
                return common::Fail(common::Errorf("mariadb did not start:\n{}", common::ReadFile(LogFile()).value_or("")));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }

    std::string PidFile() const { return common::path::Join(home_, "run/mariadb.pid"); }

    std::string home_, root_, option_file_;
    int port_ = 0;
};

}  // namespace tamberlode::dbadmin::testing
