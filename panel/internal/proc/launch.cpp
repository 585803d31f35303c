#include "proc/launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <openssl/rand.h>
#include <re2/re2.h>

#include "common/build_settings.hpp"
#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "phpconf/phpconf.hpp"
#include "proc/internal.hpp"
#include "proc/locations.hpp"
#include "proc/proc.hpp"

namespace tamberlode::proc {
namespace {

using common::Error;
using common::Fail;
using common::Result;
using common::Status;

// What a Unix socket address holds, without its final NUL.
constexpr size_t kMaxSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;
// The envelope sender of mail handed to Mailpit by PHP's mail().
constexpr std::string_view kEnvelopeSender = "tamberlode@localhost";
// How long mariadb-install-db may take.
constexpr std::chrono::minutes kMariaDBInitTimeout{5};
// MariaDB sets its own file-creation mask from these (its defaults, 0660 and
// 0700, would give its files to the group): the data is the user's alone.
const common::Environment kMariaDBPrivateFiles{"UMASK=0600", "UMASK_DIR=0700"};

bool RunningAsRoot() { return ::geteuid() == 0; }

// PHP runs sendmail_path through the shell: a Mailpit path with characters
// the shell would read is single-quoted after its leading slash (php-fpm takes
// a value that does not start with "/" as relative to its own prefix).
// Returns nothing when the path cannot stand inside the pool file's
// double-quoted value at all, or is not absolute.
std::optional<std::string> ShellWord(std::string_view path) {
    if (!path.starts_with('/')) return std::nullopt;
    if (path.find_first_of("'\"\\\r\n") != std::string_view::npos || path.find("${") != std::string_view::npos) {
        return std::nullopt;
    }
    constexpr std::string_view kPlain =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+@%=:,";
    if (path.find_first_not_of(kPlain) == std::string_view::npos) return std::string(path);
    return "/'" + std::string(path.substr(1)) + "'";
}

// The socket path stands bare in the pool file and the Caddyfile, and must
// fit a Unix socket address.
Status CheckSocketPath(std::string_view socket) {
    if (!socket.starts_with('/')) return Fail(common::Errorf("PHP socket path {} is not absolute", common::Quote(socket)));
    if (socket.size() > kMaxSocketPathBytes) {
        return Fail(common::Errorf("PHP socket path {} is longer than {} bytes", common::Quote(socket),
                                   kMaxSocketPathBytes));
    }
    for (char character : socket) {
        auto byte = static_cast<unsigned char>(character);
        if (byte <= ' ' || byte == 0x7f || character == '"' || character == '\'' || character == '\\' ||
            character == ';' || character == '$' || character == '{' || character == '}') {
            return Fail(common::Errorf("PHP socket path {} holds a character a pool file cannot carry",
                                       common::Quote(socket)));
        }
    }
    return {};
}

std::string PoolFilePath(const std::string& fpm_folder, const std::string& version) {
    return common::path::Join(fpm_folder, "php-fpm-" + version + ".conf");
}

// Appends one line to a service log; a log that cannot be written never
// stops a start.
void NoteInLog(const std::string& log_file, std::string_view line) {
    if (log_file.empty()) return;
    int descriptor = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) return;
    (void)common::WriteAll(descriptor, std::string(line) + "\n", "write " + log_file);
    ::close(descriptor);
}

// Writes the pool file and returns php-fpm's arguments. When the Mailpit
// executable cannot stand in the pool file, PHP's mail is turned off (see
// FPMPoolText) and the service log says why.
Result<std::vector<std::string>> PreparePHP(const std::string& php_root, const std::string& version,
                                            const std::string& socket, int workers, const std::string& fpm_folder,
                                            int smtp_port, const std::string& log_file) {
    auto prepare = [&]() -> Result<std::vector<std::string>> {
        TRY(CheckSocketPath(socket));
        TRY(EnsurePrivateFolder(common::path::Dir(socket)));
        std::string ini = TRY(PHPIniPath(php_root, version));
        TRY(tamberlode::phpconf::EnsureFile(ini));
        TRY(common::MkdirPrivate(fpm_folder));
        std::string mailpit;
        if (smtp_port > 0) {
            if (auto found = MailpitBinaryPath()) mailpit = *found;
        }
        std::string pool = PoolFilePath(fpm_folder, version);
        TRY(common::WriteFileAtomic(pool, FPMPoolText(socket, workers, smtp_port, mailpit), {.mode = 0600}));
        if (smtp_port > 0 && !mailpit.empty() && !ShellWord(mailpit)) {
            NoteInLog(log_file, MailTurnedOffNote(mailpit));
        }
        std::vector<std::string> arguments{"--nodaemonize", "-y", pool, "-c", ini};
        if (RunningAsRoot()) arguments.push_back("-R");
        return arguments;
    };
    auto prepared = prepare();
    if (!prepared) return Fail(common::Wrapf(prepared.error(), "preparing php-fpm config for {}", version));
    return prepared;
}

// php-fpm reads only the given php.ini: no additional configuration folder.
const common::Environment kPHPFPMEnvironment{"PHP_INI_SCAN_DIR="};

// Records a started master in pid_file, after the entries already there when
// append is set. A master that cannot be recorded would keep its socket with
// nobody to stop it: its whole group (the workers too) is killed.
Status RecordMaster(pid_t pid, const std::string& pid_file, bool append) {
    auto recorded = [&]() -> Status {
        std::vector<Tracked> entries;
        if (append) entries = TRY(ReadPIDs(pid_file)).entries;
        entries.push_back(Tracked{.pid = pid});
        return WritePIDs(pid_file, entries);
    }();
    if (!recorded) (void)Kill(pid, 0);
    return recorded;
}

}  // namespace

std::string FPMPoolText(std::string_view socket, int workers, int smtp_port, std::string_view mailpit) {
    if (workers < 1) workers = 1;
    int spare = (workers + 1) / 2;
    std::string text = fmt::format(
        "[global]\n"
        "daemonize = no\n"
        "error_log = /dev/stderr\n"
        "\n"
        "[www]\n"
        "listen = {}\n"
        "listen.mode = 0600\n"
        "pm = dynamic\n"
        "pm.max_children = {}\n"
        "pm.start_servers = {}\n"
        "pm.min_spare_servers = 1\n"
        "pm.max_spare_servers = {}\n"
        "clear_env = no\n",
        socket, workers, spare, spare);
    if (smtp_port > 0 && !mailpit.empty()) {
        if (auto word = ShellWord(mailpit)) {
            text += fmt::format("php_admin_value[sendmail_path] = \"{} sendmail --smtp-addr=127.0.0.1:{} -f {}\"\n",
                                *word, smtp_port, kEnvelopeSender);
        } else {
            // Left out, the line would hand mail to the system's own mailer,
            // which may send it for real: mail() fails instead.
            text += fmt::format("php_admin_value[sendmail_path] = \"{}\"\n", kMailTurnedOff);
        }
    }
    return text;
}

std::string MailTurnedOffNote(std::string_view mailpit) {
    return fmt::format("PHP mail is turned off: the Mailpit path {} cannot be written into the pool file, so mail() "
                       "fails instead of reaching the system's mailer",
                       common::Quote(mailpit));
}

Status StartPHP(const std::string& php_root, const std::string& version, const std::string& socket, int workers,
                const std::string& pid_file, const std::string& log_file, const std::string& fpm_folder,
                int smtp_port) {
    std::string fpm = TRY(PHPBinaryPath(php_root, version));
    TRY(BeginLog(log_file));
    auto arguments = TRY(PreparePHP(php_root, version, socket, workers, fpm_folder, smtp_port, log_file));
    auto started = Start(fpm, arguments, "", log_file, true, kPHPFPMEnvironment, std::nullopt);
    if (!started) {
        return Fail(common::Wrapf(started.error(), "starting PHP {} worker {} of {} ({})", version, 1, 1, fpm));
    }
    return RecordMaster(*started, pid_file, false);
}

Status StartPHPWorker(const std::string& php_root, const std::string& version, const std::string& socket,
                      int workers, const std::string& pid_file, const std::string& log_file,
                      const std::string& fpm_folder, int smtp_port) {
    std::string fpm = TRY(PHPBinaryPath(php_root, version));
    auto arguments = TRY(PreparePHP(php_root, version, socket, workers, fpm_folder, smtp_port, log_file));
    auto started = Start(fpm, arguments, "", log_file, true, kPHPFPMEnvironment, std::nullopt);
    if (!started) {
        return Fail(common::Wrapf(started.error(), "starting PHP {} worker on socket {} ({})", version, socket, fpm));
    }
    return RecordMaster(*started, pid_file, true);
}

Status EnsurePrivateFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return Fail(common::LastSystemError("creating " + folder));
    }
    // Opened without following a link, so the checks and the mode change
    // are about the folder itself.
    int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            return Fail(common::Errorf("{} is not a folder (a link or a file stands there); remove it",
                                       common::Quote(folder)));
        }
        return Fail(common::LastSystemError("opening " + folder));
    }
    struct stat info {};
    Status checked;
    if (::fstat(descriptor, &info) != 0) {
        checked = Fail(common::LastSystemError("checking " + folder));
    } else if (info.st_uid != ::geteuid()) {
        checked = Fail(common::Errorf("{} belongs to uid {}, not to this user (uid {}); remove it",
                                      common::Quote(folder), info.st_uid, ::geteuid()));
    } else if ((info.st_mode & 077) != 0 && ::fchmod(descriptor, 0700) != 0) {
        checked = Fail(common::LastSystemError("making " + folder + " private"));
    }
    ::close(descriptor);
    return checked;
}

int PHPProcessesPerPool(int) { return 1; }

bool XdebugEnabled(const std::string& php_root, const std::string& version) {
    auto ini = PHPIniPath(php_root, version);
    if (!ini) return false;
    auto text = common::ReadFile(*ini);
    if (!text) return false;
    static const re2::RE2 pattern(R"((?mi)^\s*zend_extension\s*=.*xdebug)");
    return re2::RE2::PartialMatch(*text, pattern);
}

bool XdebugInstalled(const std::string& php_root, const std::string& version) {
    auto folder = PHPExtDir(php_root, version);
    return folder && common::IsRegularFile(common::path::Join(*folder, "xdebug.so"));
}

namespace {

// The entries of a folder other than sockets (a server that died leaves its
// socket behind); nothing when it cannot be listed.
std::vector<std::string> EntriesBesideSockets(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::error_code status_error;
        if (entry.is_socket(status_error)) continue;
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Moves from into to only while nothing stands at to.
Status MoveWithoutReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        return Fail(common::LastSystemError(fmt::format("rename {} {}", from, to)));
    }
    return {};
}

}  // namespace

Status EnsureMariaDBDataDir(const std::string& mariadb_root, const std::string& data_folder) {
    if (common::IsDir(common::path::Join(data_folder, "mysql"))) return {};
    if (auto made = common::MkdirPrivate(data_folder); !made) {
        return Fail(common::Wrap("creating mariadb data dir", made.error()));
    }
    // A folder that holds anything but lacks its "mysql" system folder is a
    // database that lost part of itself: a fresh initialisation would put new
    // system tablespaces and redo logs beside (or over) the user's tables.
    // Nothing in it is touched; the user decides.
    if (auto found = EntriesBesideSockets(data_folder); !found.empty()) {
        constexpr size_t kNamesShown = 5;
        std::vector<std::string> shown(found.begin(), found.begin() + std::min(found.size(), kNamesShown));
        if (found.size() > kNamesShown) shown.push_back(fmt::format("and {} more", found.size() - kNamesShown));
        return Fail(Error(fmt::format(
            "initializing mariadb data dir: {} has no \"mysql\" system folder but holds other files ({}); nothing "
            "was changed. Restore its \"mysql\" folder from a backup, or move the folder away to start with empty "
            "databases, then start again",
            data_folder, common::Join(shown, ", "))));
    }
    std::string installer = TRY(MariaDBInstallDBBinaryPath(mariadb_root));

    // Initialise beside the data folder and move the result in only when the
    // tool succeeded, so an interrupted run is simply retried next time.
    std::string staging = data_folder + ".initializing";
    std::error_code ignored;
    std::filesystem::remove_all(staging, ignored);
    auto fail = [&](const Error& cause, std::string_view output) {
        std::filesystem::remove_all(staging, ignored);
        return Fail(Error(fmt::format("initializing mariadb data dir: {}\n{}", cause.Message(), output),
                          cause.Root(), cause.SystemError()));
    };
    if (auto made = common::MkdirPrivate(staging); !made) return fail(made.error(), "");
    // No test database: a new folder never has the grants on it that every
    // account (the read-only one included) would inherit.
    std::vector<std::string> argv{installer, "--datadir=" + staging, "--auth-root-authentication-method=normal",
                                  "--skip-test-db"};
    if (RunningAsRoot()) argv.push_back("--user=root");
    // Its files are the user's alone, as the server's own are.
    auto ran = common::RunProcess({.argv = argv,
                                   .environment_overrides = kMariaDBPrivateFiles,
                                   .merge_output = true,
                                   .timeout = kMariaDBInitTimeout,
                                   .umask = mode_t{077}});
    if (!ran) return fail(ran.error(), "");
    if (ran->timed_out) return fail(Error(fmt::format("timed out after {} minutes", kMariaDBInitTimeout.count())), ran->output);
    if (!ran->Success()) {
        return fail(Error(ran->Outcome()), ran->output);
    }
    // An empty data folder of its own (not a link, not a mount point) is
    // swapped for the staging folder in one step.
    struct stat link_info{};
    if (::lstat(data_folder.c_str(), &link_info) == 0 && S_ISDIR(link_info.st_mode) &&
        ::rename(staging.c_str(), data_folder.c_str()) == 0) {
        return {};
    }
    // Otherwise every entry of the staging folder moves into the data folder,
    // "mysql" last: its presence is what marks the folder as initialised.
    // Nothing already there is ever replaced: a name that appeared meanwhile
    // stops the move, and the next start refuses the half-filled folder.
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(staging, ignored)) entries.push_back(entry.path());
    std::stable_partition(entries.begin(), entries.end(), [](const auto& p) { return p.filename() != "mysql"; });
    for (const auto& entry : entries) {
        std::string target = common::path::Join(data_folder, entry.filename().string());
        if (auto moved = MoveWithoutReplacing(entry.string(), target); !moved) return fail(moved.error(), "");
    }
    std::filesystem::remove_all(staging, ignored);
    return {};
}

std::string MariaDBSocketPath(std::string_view data_folder) { return common::path::Join(data_folder, "mysql.sock"); }

std::string MariaDBFilesFolder(std::string_view data_folder) {
    return common::path::Clean(data_folder) + "-files";
}

std::string MariaDBInitFile(std::string_view data_folder) { return common::path::Clean(data_folder) + "-init.sql"; }

// Run by the server at every start. Folders initialised before
// the test database was left out still hold what a fresh installation gives:
// accounts without a name, and grants on "test" and "test\_%" to everyone.
// The statements are idempotent; the server stops reading the file at the
// first failing one, so the grants come first. The "test" database itself is
// dropped only while it holds nothing.
constexpr std::string_view kMariaDBInitSQL =
    "DELETE FROM mysql.db WHERE Db IN ('test', 'test\\_%') AND User IN ('', 'PUBLIC');\n"
    "DELETE FROM mysql.global_priv WHERE User = '';\n"
    "FLUSH PRIVILEGES;\n"
    "SET @tamberlode_test_db = IF(EXISTS(SELECT 1 FROM information_schema.tables WHERE table_schema = 'test') OR "
    "EXISTS(SELECT 1 FROM information_schema.routines WHERE routine_schema = 'test') OR "
    "EXISTS(SELECT 1 FROM information_schema.events WHERE event_schema = 'test'), 'DO 0', "
    "'DROP DATABASE IF EXISTS test');\n"
    "EXECUTE IMMEDIATE @tamberlode_test_db;\n";

Status StartMariaDB(const std::string& mariadb_root, const std::string& data_folder, const std::string& option_file,
                    int port, const std::string& pid_file, const std::string& log_file) {
    std::string mariadbd = TRY(MariaDBBinaryPath(mariadb_root));
    auto failed = [&](const Error& cause) { return Fail(common::Wrapf(cause, "starting mariadb ({})", mariadbd)); };
    // The one folder where the server reads and writes files for SQL (INTO
    // OUTFILE, LOAD DATA INFILE): private to this user, outside every site.
    const std::string files = MariaDBFilesFolder(data_folder);
    if (auto made = common::MkdirAll(files, 0700); !made) return failed(made.error());
    if (::chmod(files.c_str(), 0700) != 0) return failed(common::LastSystemError("chmod " + files));
    const std::string init_file = MariaDBInitFile(data_folder);
    if (auto written = common::WriteFileAtomic(init_file, kMariaDBInitSQL, {.mode = 0600}); !written) {
        return failed(written.error());
    }
    std::vector<std::string> arguments;
    if (!option_file.empty()) arguments.push_back("--defaults-file=" + option_file);
    if (RunningAsRoot()) arguments.push_back("--user=root");
    arguments.push_back("--datadir=" + data_folder);
    arguments.push_back(fmt::format("--port={}", port));
    arguments.push_back("--bind-address=127.0.0.1");
    arguments.push_back("--socket=" + MariaDBSocketPath(data_folder));
    arguments.push_back("--secure-file-priv=" + files);
    arguments.push_back("--init-file=" + init_file);
    TRY(BeginLog(log_file));
    auto started = Start(mariadbd, arguments, pid_file, log_file, true, kMariaDBPrivateFiles);
    if (!started) return Fail(common::Wrapf(started.error(), "starting mariadb ({})", mariadbd));
    return {};
}

namespace {

// True when something accepts a connection on the Unix socket within 500 ms.
bool socketLive(const std::string& socket_path) {
    sockaddr_un address{};
    if (socket_path.size() >= sizeof(address.sun_path)) return false;
    address.sun_family = AF_UNIX;
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return false;
    bool live = false;
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        live = true;
    } else if (errno == EINPROGRESS || errno == EAGAIN) {
        pollfd poll_entry{descriptor, POLLOUT, 0};
        if (::poll(&poll_entry, 1, 500) == 1) {
            int error = 0;
            socklen_t length = sizeof(error);
            live = ::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
    ::close(descriptor);
    return live;
}

}  // namespace

Result<SocketLinkResult> LinkDefaultMySQLSocket(const std::string& socket_path, const std::string& link) {
    const std::string belongs = fmt::format(
        "{} already belongs to another MySQL or MariaDB server, so only 127.0.0.1 reaches Tamberlode's MariaDB from "
        "outside PHP",
        link);
    struct stat info{};
    if (::lstat(link.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) {
            std::string target = TRY(internal::ReadLink(link));
            if (target == socket_path) return SocketLinkResult{};
            if (socketLive(link)) return SocketLinkResult{belongs};
            if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
                return Fail(common::LastSystemError(fmt::format("remove {}", link)));
            }
        } else if (!S_ISSOCK(info.st_mode)) {
            return SocketLinkResult{fmt::format("{} exists and isn't a socket, so it was left alone", link)};
        } else if (socketLive(link)) {
            return SocketLinkResult{belongs};
        } else if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
            return Fail(common::LastSystemError(fmt::format("remove {}", link)));
        }
    } else if (errno != ENOENT) {
        return Fail(common::LastSystemError(fmt::format("lstat {}", link)));
    }
    while (::symlink(socket_path.c_str(), link.c_str()) != 0) {
        if (errno == EINTR) continue;
        return Fail(common::Wrap(fmt::format("linking {} to MariaDB's socket", link),
                                 common::LastSystemError(fmt::format("symlink {} {}", socket_path, link))));
    }
    return SocketLinkResult{};
}

Status UnlinkDefaultMySQLSocket(const std::string& socket_path, const std::string& link) {
    struct stat info{};
    if (::lstat(link.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return {};
    auto target = internal::ReadLink(link);
    if (!target || *target != socket_path) return {};
    if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
        return Fail(common::LastSystemError(fmt::format("remove {}", link)));
    }
    return {};
}

std::string mailpitDBFlag(std::string_view version) {
    if (!version.empty() && compareVersions(version, "1.16") < 0) return "--db-file";
    return "--database";
}

Status StartMailpit(const std::string& data_folder, int smtp_port, int web_port, const std::string& web_root,
                    const std::string& pid_file, const std::string& log_file) {
    std::string mailpit = TRY(MailpitBinaryPath());
    if (auto made = common::MkdirPrivate(data_folder); !made) {
        return Fail(common::Wrap("creating mailpit data dir", made.error()));
    }
    std::vector<std::string> arguments{"--smtp",    fmt::format("127.0.0.1:{}", smtp_port),
                                       "--listen",  fmt::format("127.0.0.1:{}", web_port),
                                       "--webroot", web_root,
                                       mailpitDBFlag(MailpitVersion()), common::path::Join(data_folder, "mailpit.db")};
    // The webhook's address holds its secret path: it goes in the mail
    // catcher's environment, which only this user can read, never on its
    // command line, which every user can.
    std::vector<std::string> environment;
    if (const char* webhook = std::getenv("TAMBERLODE_MAILPIT_WEBHOOK"); webhook && *webhook) {
        environment.push_back(fmt::format("MP_WEBHOOK_URL={}", webhook));
    }
    TRY(BeginLog(log_file));
    auto started = Start(mailpit, arguments, pid_file, log_file, true, environment);
    if (!started) return Fail(common::Wrapf(started.error(), "starting mailpit ({})", mailpit));
    return {};
}

Status StartRedis(const std::string& redis_root, const std::string& data_folder, int port, const std::string& pid_file,
                  const std::string& log_file) {
    std::string server = TRY(redisServerBinary(redis_root));
    if (auto made = common::MkdirPrivate(data_folder); !made) {
        return Fail(common::Wrap("creating redis data dir", made.error()));
    }
    std::vector<std::string> arguments{"--port", std::to_string(port), "--dir", data_folder,
                                       "--daemonize", "no", "--bind", "127.0.0.1"};
    TRY(BeginLog(log_file));
    auto started = Start(server, arguments, pid_file, log_file, true, {});
    if (!started) return Fail(common::Wrapf(started.error(), "starting redis ({})", server));
    return {};
}

namespace {

// A PHP single-quoted string literal: only ' and \ are escaped.
std::string PHPSingleQuoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

}  // namespace

Status EnsurePhpMyAdminConfig(const std::string& phpmyadmin_root, int mariadb_port) {
    std::string file = common::path::Join(phpmyadmin_root, "config.inc.php");
    if (common::Exists(file)) return {};
    unsigned char secret[32];
    if (RAND_bytes(secret, sizeof secret) != 1) {
        return Fail(common::Wrap("generating blowfish secret", Error("no random bytes available")));
    }
    std::string hex;
    for (unsigned char byte : secret) hex += fmt::format("{:02x}", byte);
    std::string text = fmt::format(
        "<?php\n"
        "// Generated by tamberlode — do not edit by hand.\n"
        "\n"
        "$cfg['blowfish_secret'] = '{}';\n"
        "\n"
        "$i = 0;\n"
        "$i++;\n"
        "$cfg['Servers'][$i]['auth_type'] = 'config';\n"
        "$cfg['Servers'][$i]['host'] = '127.0.0.1';\n"
        "$cfg['Servers'][$i]['port'] = {};\n"
        "$cfg['Servers'][$i]['user'] = 'root';\n"
        "$cfg['Servers'][$i]['password'] = {};\n"
        "$cfg['Servers'][$i]['AllowNoPassword'] = true;\n"
        "\n"
        "$cfg['UploadDir'] = '';\n"
        "$cfg['SaveDir'] = '';\n",
        hex, mariadb_port, PHPSingleQuoted(common::build::kMariaDBRootPassword));
    return common::WriteFileAtomic(file, text, {.mode = 0644});
}

}  // namespace tamberlode::proc
