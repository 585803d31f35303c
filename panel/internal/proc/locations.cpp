/*
 * Works out where the panel keeps its home folder, components and executables, and which versions
 * are installed. Most lookups start at Home(): ComponentRoot derives a component's folder from it
 * unless an environment variable names another, the finders look for the program there and then on
 * PATH, and the version probes run what the finders return. PHP, Node.js and Python sit in folders
 * named by version, listed latest first so that callers can take the front. Paths are computed
 * afresh on each call rather than cached. Shared state is limited to two overrides behind
 * SeamMutex, the process's PATH and working directory, and installed.json, which is rewritten
 * under a lock.
 */
#include "proc/locations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>

#include "common/build_settings.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "proc/internal.hpp"
#include "proc/platform.hpp"

namespace tamberlode::proc {

using common::Error;
using common::Errorf;
using common::Fail;
using common::Quote;
using common::Result;
using common::Status;
using internal::Getenv;
using internal::StatExists;
namespace path = common::path;

namespace {

// ---- Seams ----

std::mutex& SeamMutex() {
    // A function-local static is built on first use, so the mutex is ready even when another
    // static initialiser gets here first. It guards both overrides below; their accessors return
    // bare references and take no lock themselves.
    static std::mutex mutex;
    return mutex;
}

std::function<Result<std::string>()>& ExecutablePathSource() {
    // An empty function means there is no override, and RunningExecutable then asks the platform.
    static std::function<Result<std::string>()> source;
    return source;
}

std::optional<std::vector<std::string>>& FixedHomebrewPrefixes() {
    // nullopt stands for the built-in prefixes. A list that is set but empty is different: it
    // means no fixed prefixes at all.
    static std::optional<std::vector<std::string>> prefixes;
    return prefixes;
}

Result<std::string> RunningExecutable() {
    // The source is copied under the lock and called after the lock is released. A source that
    // itself calls SetExecutablePathSource would otherwise block on a mutex its own thread already
    // holds.
    std::function<Result<std::string>()> source;
    {
        std::lock_guard lock(SeamMutex());
        source = ExecutablePathSource();
    }
    return source ? source() : platform::ExecutablePath();
}

// The running executable made absolute, links resolved where possible.
Result<std::string> ResolvedExecutable() {
    std::string executable = TRY(RunningExecutable());
    if (executable.empty()) return Fail(Error("executable path unknown"));
    if (!path::IsAbs(executable)) {
        // When this fails the relative path is kept, and the link resolution below still gets its
        // chance with it.
        auto absolute = path::Abs(executable);
        if (absolute) executable = *absolute;
    }
    // Resolving links matters to Home(): a program started through a link in another folder gets
    // the home beside the real file, not beside the link. If resolving fails, the unresolved path
    // is used.
    if (auto resolved = internal::RealPath(executable)) executable = std::move(*resolved);
    return executable;
}

// The folder that holds the application folder for X.AppDir/usr/bin, else nothing.
std::optional<std::string> bundleHome(std::string_view folder) {
    // For /opt/X.AppDir/usr/bin the bundle is /opt/X.AppDir and the result is /opt, so the home
    // lies beside the bundle and not inside it.
    auto bundle = appBundleOf(folder);
    if (!bundle) return std::nullopt;
    return path::Dir(*bundle);
}

// A folder under the shared temporary folder is used only when nobody else
// could have prepared it for us: missing (we create it), or a real folder of
// ours that others cannot write to.
bool SafeTemporaryHome(const std::string& folder) {
    struct stat info{};
    // lstat judges a link as itself, so a link fails the folder test below even when it points to
    // a folder of ours. ENOENT is the one error that accepts the path; any other, such as a denied
    // lookup, refuses it.
    if (::lstat(folder.c_str(), &info) != 0) return errno == ENOENT;
    // Mode 0755 or 0700 passes; 0775 fails on the group write bit and 0757 on the write bit for
    // others.
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string UserHomeFolder() {
    std::string home = Getenv("HOME");
    if (!home.empty()) return home;
    // getpwuid hands out storage that a later call may overwrite, so the folder is copied into the
    // returned string at once. An account with no entry falls through to "/".
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

// Home() comes here only when the executable's path can't be found out. The result is <temporary
// folder>/tamberlode if that passes the ownership test, else .tamberlode in the user's own folder.
// Nothing is created here, so the answer can change between calls if the folder's owner or mode
// does.
std::string TemporaryHome() {
    std::string temporary = Getenv("TMPDIR");
    if (temporary.empty()) temporary = "/tmp";
    std::string folder = path::Join(temporary, "tamberlode");
    if (SafeTemporaryHome(folder)) return folder;
    return path::Join(UserHomeFolder(), ".tamberlode");
}

std::string ComponentRoot(const char* variable, std::string_view folder) {
    // A value from the environment is returned as it stands, without a check that the folder
    // exists. Set but empty counts the same as unset.
    std::string value = Getenv(variable);
    if (!value.empty()) return value;
    return path::Join(Home(), "bin", folder);
}

// The first of the paths in the root that exists, else the first name found
// on PATH, else the missing-message.
Result<std::string> FindExecutable(const std::vector<std::string>& in_root, const std::vector<std::string_view>& on_path,
                                   std::string missing_message) {
    // Both lists are in order of preference, and every path in the root is tried before PATH is
    // looked at. With nothing in on_path, only the root can satisfy the search.
    for (const auto& candidate : in_root) {
        if (StatExists(candidate)) return candidate;
    }
    for (auto name : on_path) {
        std::string found = common::LookPath(name);
        if (!found.empty()) return found;
    }
    return Fail(Error(std::move(missing_message)));
}

// Empty text is refused, so callers needn't test for a missing part first. Comparing with '0' and
// '9' accepts ASCII digits only and doesn't depend on the locale.
bool IsDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal integer with an optional sign, 0 when unreadable.
int64_t PartValue(std::string_view text) {
    std::string_view digits = text;
    // The sign is taken off first because from_chars accepts a minus but no plus. It is put back
    // in the return below, where text can't be empty since at least one digit was found.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (!IsDigits(digits)) return 0;
    int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Digits too long for 64 bits make from_chars report an error, and the value becomes 0 instead
    // of a clipped number.
    if (error != std::errc() || end != digits.data() + digits.size()) return 0;
    return text.front() == '-' ? -value : value;
}

// True for exactly two numeric parts. "1.2" passes; "1" has no dot, and in "1.2.3" the text after
// the first dot is "2.3", which isn't all digits.
bool IsBranch(std::string_view version) {
    size_t dot = version.find('.');
    return dot != std::string_view::npos && IsDigits(version.substr(0, dot)) && IsDigits(version.substr(dot + 1));
}

// Among the folders "<branch>.<number>" of root, the one with the largest
// number (the first in name order on a tie).
std::optional<std::string> highestInstalledPatch(std::string_view root, std::string_view branch) {
    auto entries = internal::ReadFolder(root);
    if (!entries) return std::nullopt;
    // The closing dot keeps branch "1.2" from also matching a folder such as "1.20.4".
    std::string prefix = std::string(branch) + ".";
    std::optional<std::string> best;
    // Starting below zero lets a patch number of 0 win when it is the only one.
    int64_t best_patch = -1;
    for (const auto& entry : *entries) {
        if (!entry.directory || !entry.name.starts_with(prefix)) continue;
        std::string_view rest = std::string_view(entry.name).substr(prefix.size());
        if (!IsDigits(rest)) continue;
        int64_t patch = PartValue(rest);
        // Patches are compared as numbers, not text, so for branch "1.2" the folder 1.2.10 beats
        // 1.2.9. A folder 1.2.10-old never gets this far, as "10-old" isn't all digits.
        if (patch > best_patch) {
            best_patch = patch;
            best = entry.name;
        }
    }
    return best;
}

// Only the version folder is known to exist; the joined file or folder isn't checked, and callers
// must do so themselves if they depend on it. PHPExecutableIn does.
Result<std::string> PHPFileIn(std::string_view root, std::string_view version, std::string_view file) {
    std::string folder = TRY(ResolvePHPVersionDir(root, version));
    return path::Join(folder, file);
}

Result<std::string> PHPExecutableIn(std::string_view root, std::string_view version, std::string_view file,
                                    std::string_view name) {
    std::string executable = TRY(PHPFileIn(root, version, file));
    if (StatExists(executable)) return executable;
    // The hint can be empty, for instance when a Homebrew prefix still holds the versioned
    // php-fpm, and the message then ends after the path.
    std::string hint = MissingPHPHint(root, version);
    if (hint.empty()) return Fail(Errorf("{} not found at {}", name, executable));
    return Fail(Errorf("{} not found at {}. {}", name, executable, hint));
}

// Deletes name inside the open folder parent with everything in it. Links are
// removed as links, never followed; failures are ignored.
void RemoveTreeAt(int parent, const std::string& name) {
    // O_NOFOLLOW makes a link fail to open and O_DIRECTORY does the same for a plain file, so both
    // land in the branch below, which unlinks the name itself. Working relative to open folders,
    // rather than by full path, means that renaming a folder higher up midway can't steer the
    // deletion elsewhere.
    int descriptor = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        ::unlinkat(parent, name.c_str(), 0);
        return;
    }
    // On success the stream owns the descriptor and closedir closes it, so there is no separate
    // close at the end. On failure it is still ours and must be closed by hand.
    DIR* directory = ::fdopendir(descriptor);
    if (!directory) {
        ::close(descriptor);
        return;
    }
    // The names are gathered before anything is deleted, because POSIX leaves open what readdir
    // returns for entries removed during the scan.
    std::vector<std::pair<std::string, bool>> children;
    while (dirent* entry = ::readdir(directory)) {
        std::string_view child = entry->d_name;
        if (child == "." || child == "..") continue;
        struct stat info{};
        // Asked without following links, so a link to a folder counts as no folder and is unlinked
        // instead of descended into. A failed query is treated the same way.
        bool is_directory = ::fstatat(descriptor, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        children.emplace_back(std::string(child), is_directory);
    }
    // The stream must stay open through this loop, since the children are removed relative to its
    // descriptor. One descriptor is therefore held for each level of nesting. The folder itself
    // goes last, as AT_REMOVEDIR works only on an empty one.
    for (const auto& [child, is_directory] : children) {
        if (is_directory) {
            RemoveTreeAt(descriptor, child);
        } else {
            ::unlinkat(descriptor, child.c_str(), 0);
        }
    }
    ::closedir(directory);
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

std::string DropLeadingV(std::string_view text) {
    // One "v" at most is dropped: "v1.2.3" becomes "1.2.3", and text without it is returned
    // unchanged.
    if (text.starts_with('v')) text.remove_prefix(1);
    return std::string(text);
}

// The limit for one run of one program. Probing several components in a row can take this long for
// each.
constexpr std::chrono::seconds kProbeLimit{3};

// The combined output of "<executable> <argument>", nothing on any failure.
std::optional<std::string> runVersion(const Result<std::string>& executable, std::string_view argument) {
    // Taking the finder's Result as it comes lets the probes pass it on unchecked; a program that
    // wasn't found ends here.
    if (!executable) return std::nullopt;
    common::RunOptions options;
    options.argv = {*executable, std::string(argument)};
    options.merge_output = true;
    options.timeout = kProbeLimit;
    auto result = common::RunProcess(options);
    if (!result || !result->Success()) return std::nullopt;
    return std::move(result->output);
}

std::string InstalledFile() { return path::Join(Home(), "bin", "installed.json"); }

// The version bin/installed.json records for component, "" when none.
std::string RecordedVersion(const std::string& component) {
    auto versions = InstalledVersions();
    auto found = versions.find(component);
    return found == versions.end() ? std::string() : found->second;
}

}  // namespace

// ---- Home and search path ----

std::optional<std::string> appBundleOf(std::string_view folder) {
    // Cleaning comes first so that a trailing slash or a ".." doesn't upset the comparison of
    // names. The path is then read from its end: bin, usr, and a folder whose name ends in
    // .AppDir. The test looks at names only and never touches the disk.
    std::string cleaned = path::Clean(folder);
    if (path::Base(cleaned) != "bin") return std::nullopt;
    std::string usr = path::Dir(cleaned);
    if (path::Base(usr) != "usr") return std::nullopt;
    std::string bundle = path::Dir(usr);
    if (!path::Base(bundle).ends_with(".AppDir")) return std::nullopt;
    return bundle;
}

// The order is TAMBERLODE_HOME, then the folder that holds the bundle, then the executable's own
// folder, then TemporaryHome. With the variable unset, /srv/t/panel gives /srv/t, while
// /srv/X.AppDir/usr/bin/panel gives /srv.
std::string Home() {
    std::string home = Getenv("TAMBERLODE_HOME");
    if (!home.empty()) return home;
    auto executable = ResolvedExecutable();
    if (!executable) return TemporaryHome();
    std::string folder = path::Dir(*executable);
    if (auto bundle_home = bundleHome(folder)) return *bundle_home;
    return folder;
}

Result<std::string> ExecutablePath() { return ResolvedExecutable(); }

// Outside a bundle this does nothing. The working directory belongs to the whole process, so after
// this call relative paths on all threads start from the home; call it before any are used.
// TAMBERLODE_HOME still decides the target, because Home() looks at it first.
void EnterAppBundleHome() {
    auto executable = ResolvedExecutable();
    if (!executable || !appBundleOf(path::Dir(*executable))) return;
    std::string home = Home();
    if (::chdir(home.c_str()) != 0) {
        // Ignored: the relative manifest path then resolves where we are.
    }
}

std::string ShimsDir() { return path::Join(Home(), "bin", "shims"); }

std::vector<std::string> HomebrewPrefixes() {
    // The environment's prefix goes first, since callers try prefixes in order. When it is unset
    // the empty string stays in the list until the loop below drops it.
    std::vector<std::string> candidates{Getenv("HOMEBREW_PREFIX")};
    {
        // Held while the shared list is read, because the accessor gives a reference that
        // SetFixedHomebrewPrefixes could replace meanwhile.
        std::lock_guard lock(SeamMutex());
        const auto& fixed = FixedHomebrewPrefixes();
        if (fixed) {
            candidates.insert(candidates.end(), fixed->begin(), fixed->end());
        } else {
            candidates.insert(candidates.end(), {"/opt/homebrew", "/usr/local"});
        }
    }
    std::vector<std::string> prefixes;
    for (auto& candidate : candidates) {
        // Duplicates are matched as exact text, so HOMEBREW_PREFIX=/usr/local adds no second
        // entry, while /usr/local/ with its slash would count as another prefix.
        if (candidate.empty() || std::find(prefixes.begin(), prefixes.end(), candidate) != prefixes.end()) continue;
        prefixes.push_back(std::move(candidate));
    }
    return prefixes;
}

// New folders go to the end of PATH, so programs that were already found there keep winning.
// setenv can clash with getenv on other threads, so call this before any are started.
void AddSystemPackagePaths() {
    std::string current = Getenv("PATH");
    std::vector<std::string> entries;
    // An empty PATH is not split, as that could leave one empty entry, which in PATH means the
    // current folder.
    if (!current.empty()) entries = common::Split(current, ':');
    std::set<std::string> noted;
    // The set holds cleaned paths and serves only for comparison, so "/usr/local/bin/" matches
    // "/usr/local/bin" while entries keeps the user's own spelling.
    for (const auto& entry : entries) noted.insert(path::Clean(entry));
    std::vector<std::string> candidates;
    for (const auto& prefix : HomebrewPrefixes()) {
        candidates.push_back(path::Join(prefix, "bin"));
        candidates.push_back(path::Join(prefix, "sbin"));
    }
    candidates.push_back("/opt/local/bin");
    candidates.push_back("/opt/local/sbin");
    bool appended = false;
    for (const auto& candidate : candidates) {
        std::string cleaned = path::Clean(candidate);
        if (noted.contains(cleaned) || !common::IsDir(candidate)) continue;
        entries.push_back(candidate);
        // Noting each addition stops a second prefix that differs only by a trailing slash from
        // adding the same folder again.
        noted.insert(cleaned);
        appended = true;
    }
    // PATH is left untouched when nothing was added. A repeated call finds its earlier additions
    // in the set and changes nothing.
    if (appended) ::setenv("PATH", common::Join(entries, ":").c_str(), 1);
}

// ---- Component roots ----

std::string CaddyRoot() { return ComponentRoot("TAMBERLODE_CADDY_ROOT", "caddy"); }
// For example, with TAMBERLODE_CLOUDFLARED_ROOT unset and a home of /srv/t, this is
// /srv/t/bin/cloudflared. The other roots follow the same pattern.
std::string CloudflaredRoot() { return ComponentRoot("TAMBERLODE_CLOUDFLARED_ROOT", "cloudflared"); }
std::string CmderRoot() { return ComponentRoot("TAMBERLODE_CMDER_ROOT", "cmder"); }
std::string ComposerRoot() { return ComponentRoot("TAMBERLODE_COMPOSER_ROOT", "composer"); }
std::string MailpitRoot() { return ComponentRoot("TAMBERLODE_MAILPIT_ROOT", "mailpit"); }
std::string MariaDBRoot() { return ComponentRoot("TAMBERLODE_MARIADB_ROOT", "mariadb"); }
std::string NodeRoot() { return ComponentRoot("TAMBERLODE_NODE_ROOT", "node"); }
std::string PHPRoot() { return ComponentRoot("TAMBERLODE_PHP_ROOT", "php"); }
std::string PhpMyAdminRoot() { return ComponentRoot("TAMBERLODE_PHPMYADMIN_ROOT", "phpmyadmin"); }
std::string PythonRoot() { return ComponentRoot("TAMBERLODE_PYTHON_ROOT", "python"); }
std::string RedisRoot() { return ComponentRoot("TAMBERLODE_REDIS_ROOT", "redis"); }
std::string WPCLIRoot() { return ComponentRoot("TAMBERLODE_WPCLI_ROOT", "wp-cli"); }
std::string QuillovenRoot() { return ComponentRoot("TAMBERLODE_QUILLOVEN_ROOT", "quilloven"); }

// ---- Executables ----

Result<std::string> CaddyBinaryPath() {
    std::string candidate = path::Join(CaddyRoot(), "caddy");
    return FindExecutable({candidate}, {"caddy"},
                          fmt::format("caddy not found at {} or on PATH — install it via your system package manager "
                                      "(e.g. `apt install caddy`)",
                                      candidate));
}

Result<std::string> CloudflaredBinaryPath() {
    std::string candidate = path::Join(CloudflaredRoot(), "cloudflared");
    return FindExecutable(
        {candidate}, {"cloudflared"},
        fmt::format("cloudflared not found at {} or on PATH — install Cloudflare Tunnel from Settings › Components",
                    candidate));
}

Result<std::string> MailpitBinaryPath() {
    std::string candidate = path::Join(MailpitRoot(), "mailpit");
    return FindExecutable({candidate}, {"mailpit"},
                          fmt::format("mailpit not found at {} or on PATH — run `tamberlode install mailpit`", candidate));
}

Result<std::string> CmderBinaryPath() {
    std::string candidate = path::Join(CmderRoot(), "Cmder.exe");
    // No names are given for PATH, so Cmder is found in its root or not at all.
    return FindExecutable({candidate}, {}, fmt::format("Cmder.exe not found at {}", candidate));
}

// These checks share the finders' rules: a cloudflared or mailpit on PATH counts as installed,
// whereas Cmder and Quilloven must be in their own roots.
bool CloudflaredInstalled() { return CloudflaredBinaryPath().has_value(); }
bool MailpitInstalled() { return MailpitBinaryPath().has_value(); }
bool CmderInstalled() { return CmderBinaryPath().has_value(); }
bool QuillovenInstalled() { return QuillovenBinaryPath().has_value(); }

Result<std::string> MariaDBBinaryPath(std::string_view root) {
    std::string candidate = path::Join(root, "bin", "mariadbd");
    return FindExecutable({candidate}, {"mariadbd"},
                          fmt::format("mariadbd not found at {} or on PATH — install it via your system package "
                                      "manager (e.g. `apt install mariadb-server`)",
                                      candidate));
}

Result<std::string> MariaDBClientBinaryPath(std::string_view root) {
    // Both names in the root come before either on PATH, so <root>/bin/mysql is chosen over a
    // mariadb elsewhere. This keeps the client with the root the caller asked for. The dump
    // program follows the same order.
    return FindExecutable({path::Join(root, "bin", "mariadb"), path::Join(root, "bin", "mysql")}, {"mariadb", "mysql"},
                          fmt::format("mariadb/mysql not found under {}/bin or on PATH", root));
}

Result<std::string> MariaDBDumpBinaryPath(std::string_view root) {
    return FindExecutable({path::Join(root, "bin", "mariadb-dump"), path::Join(root, "bin", "mysqldump")},
                          {"mariadb-dump", "mysqldump"},
                          fmt::format("mariadb-dump/mysqldump not found under {}/bin or on PATH", root));
}

Result<std::string> MariaDBInstallDBBinaryPath(std::string_view root) {
    std::string candidate = path::Join(root, "bin", "mariadb-install-db");
    return FindExecutable({candidate}, {"mariadb-install-db"},
                          fmt::format("mariadb-install-db not found at {} or on PATH", candidate));
}

bool MariaDBInstalled() { return MariaDBBinaryPath(MariaDBRoot()).has_value(); }

Result<std::string> redisServerBinary(std::string_view root) {
    std::string candidate = path::Join(root, "bin", "redis-server");
    return FindExecutable(
        {candidate}, {"redis-server"},
        fmt::format("redis-server not found at {} or on PATH — install it via your system package manager", candidate));
}

bool RedisInstalled() { return redisServerBinary(RedisRoot()).has_value(); }

std::string ComposerPath() { return path::Join(ComposerRoot(), "composer.phar"); }
std::string WPCLIPath() { return path::Join(WPCLIRoot(), "wp-cli.phar"); }
// The two .phar files are looked for in their roots alone; a composer or wp command on PATH
// doesn't count.
bool ComposerInstalled() { return StatExists(ComposerPath()); }
bool WPCLIInstalled() { return StatExists(WPCLIPath()); }
bool PhpMyAdminInstalled(std::string_view root) { return StatExists(path::Join(root, "index.php")); }

std::string QuillovenAppPath() {
    std::string bundle = path::Join(QuillovenRoot(), "Quilloven.AppDir");
    // The bundle counts only if the program inside it exists. A Quilloven.AppDir without it gives
    // "", and QuillovenBinaryPath moves on to the bare file.
    return StatExists(path::Join(bundle, "usr", "bin", "quilloven")) ? bundle : std::string();
}

// The bundle is preferred to a bare program in the same root. When neither exists the error names
// the bare path only.
Result<std::string> QuillovenBinaryPath() {
    std::string bundle = QuillovenAppPath();
    if (!bundle.empty()) return path::Join(bundle, "usr", "bin", "quilloven");
    std::string bare = path::Join(QuillovenRoot(), "quilloven");
    if (StatExists(bare)) return bare;
    return Fail(Errorf("quilloven not found at {}", bare));
}

// ---- Version folders ----

bool IsVersionName(std::string_view name) {
    // Every part must be digits, so a name with a slash, a letter or a sign fails: "1", "1.2" and
    // "1.2.3" pass, "v1" and "1.2-rc" don't. Callers rely on this before they join text from
    // outside to a root.
    for (const auto& part : common::Split(name, '.')) {
        if (!IsDigits(part)) return false;
    }
    // Empty text needs its own test, because the loop may find no part in it to refuse.
    return !name.empty();
}

// A positive result means that left is the later version; the descending sort below depends on
// that sign.
int compareVersions(std::string_view left, std::string_view right) { return common::CompareVersions(left, right); }

// Gives folder names, latest version first, and the Latest functions rely on that order by taking
// the front. A root that can't be read looks the same as one with nothing installed. Names that
// aren't versions are passed over, among them the .removing- folders of RemoveNodeVersion.
std::vector<std::string> listVersionDirs(std::string_view root) {
    std::vector<std::string> versions;
    auto entries = internal::ReadFolder(root);
    if (!entries) return versions;
    for (const auto& entry : *entries) {
        if (entry.directory && IsVersionName(entry.name)) versions.push_back(entry.name);
    }
    // Entries come in name order, so equal versions keep a fixed order.
    std::stable_sort(versions.begin(), versions.end(),
                     [](const std::string& left, const std::string& right) { return compareVersions(left, right) > 0; });
    return versions;
}

std::vector<std::string> ListInstalledPHP(std::string_view root) { return listVersionDirs(root); }

std::string LatestInstalledPHPBranch(std::string_view root) {
    auto versions = ListInstalledPHP(root);
    return versions.empty() ? std::string() : PHPBranch(versions.front());
}

std::string PHPBranch(std::string_view version) {
    auto parts = common::Split(version, '.');
    // A version with a single part has no branch to cut out and is returned whole. Anything after
    // the second part is dropped, so "1.2.3" gives "1.2".
    if (parts.size() < 2) return std::string(version);
    return parts[0] + "." + parts[1];
}

Result<std::string> ResolvePHPVersionDir(std::string_view root, std::string_view version) {
    // The version becomes part of a path: only version-shaped text may.
    if (!IsVersionName(version)) return Fail(Errorf("invalid PHP version {}", Quote(version)));
    std::string folder = path::Join(root, version);
    // An exact folder wins, so one named "1.2" is taken ahead of any "1.2.x" beside it.
    if (common::IsDir(folder)) return folder;
    // Only a branch may be answered with some other folder. A full version such as "1.2.3" fails
    // when it is missing, even if 1.2.4 is there; replacing it is left to HealPHPVersion.
    if (!IsBranch(version)) return Fail(Errorf("no PHP install found for {} at {}", Quote(version), folder));
    if (auto patch = highestInstalledPatch(root, version)) return path::Join(root, *patch);
    return Fail(Errorf("no PHP install found for branch {} under {} (run `apt install php{}-fpm`)", Quote(version), root,
                       version));
}

HealedVersion HealPHPVersion(std::string_view root, std::string_view version) {
    if (ResolvePHPVersionDir(root, version)) return {};
    if (auto patch = highestInstalledPatch(root, PHPBranch(version))) return {*patch, true};
    auto installed = ListInstalledPHP(root);
    if (!installed.empty()) return {installed.front(), true};
    return {};
}

Result<std::string> PHPIniPath(std::string_view root, std::string_view version) {
    return PHPFileIn(root, version, "php.ini");
}

Result<std::string> PHPExtDir(std::string_view root, std::string_view version) { return PHPFileIn(root, version, "ext"); }

Result<std::string> PHPBinaryPath(std::string_view root, std::string_view version) {
    return PHPExecutableIn(root, version, "sbin/php-fpm", "php-fpm");
}

Result<std::string> PHPCLIBinaryPath(std::string_view root, std::string_view version) {
    return PHPExecutableIn(root, version, "bin/php", "php");
}

bool isUnversionedPHPKeg(std::string_view keg) {
    std::string parent = path::Dir(keg);
    return path::Base(parent) == "php" && path::Base(path::Dir(parent)) == "Cellar";
}

// Needs two dots with digits before each, and leaves the text after the second unchecked so that a
// revision suffix gets through: "1.2.3_1" gives "1.2", while "1.2" alone gives nothing.
std::optional<std::string> cellarBranch(std::string_view name) {
    size_t first_dot = name.find('.');
    if (first_dot == std::string_view::npos) return std::nullopt;
    size_t second_dot = name.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos) return std::nullopt;
    // The middle part lies between the dots. In "1.20.3" they are at 1 and 4, so two characters
    // are taken from position 2, giving "20".
    if (!IsDigits(name.substr(0, first_dot)) || !IsDigits(name.substr(first_dot + 1, second_dot - first_dot - 1))) {
        return std::nullopt;
    }
    return std::string(name.substr(0, second_dot));
}

namespace {

// The targets of the version folder's php-fpm and php links.
std::vector<std::string> PHPLinkTargets(std::string_view root, std::string_view version) {
    std::vector<std::string> targets;
    auto folder = ResolvePHPVersionDir(root, version);
    if (!folder) return targets;
    for (const char* file : {"sbin/php-fpm", "bin/php"}) {
        // The link's own text is read, not the file behind it, so a link whose target has been
        // removed still tells where the version came from.
        if (auto target = internal::ReadLink(path::Join(*folder, file))) targets.push_back(*target);
    }
    return targets;
}

}  // namespace

std::string MissingPHPHint(std::string_view root, std::string_view version) {
    // The branch ends up in commands shown to the user, so only version-shaped text gets a hint.
    if (!IsVersionName(version)) return "";
    const std::string branch = PHPBranch(version);
    const auto targets = PHPLinkTargets(root, version);
    // Linked by the distribution discovery: its php-fpmX.Y or phpX.Y.
    for (const auto& target : targets) {
        // Only the last part of the target is compared, together with the branch: for "1.2" a link
        // to /usr/sbin/php-fpm1.2 matches wherever it lies, and one to a plain php-fpm doesn't.
        const std::string name = path::Base(target);
        if (name == "php-fpm" + branch || name == "php" + branch) {
            return fmt::format("PHP {} came from the distribution's packages, which no longer have it installed — "
                               "install it with `apt install php{}-fpm`",
                               branch, branch);
        }
    }
    // Homebrew's hints only where Homebrew is or was: the version was linked
    // from a cellar, or a prefix has one.
    const auto prefixes = HomebrewPrefixes();
    bool homebrew = std::any_of(targets.begin(), targets.end(),
                                [](const std::string& target) { return target.find("/Cellar/") != std::string::npos; }) ||
                    std::any_of(prefixes.begin(), prefixes.end(),
                                [](const std::string& prefix) { return common::IsDir(path::Join(prefix, "Cellar")); });
    if (!homebrew) {
        return fmt::format("PHP {} is not installed — install it with `apt install php{}-fpm`", branch, branch);
    }
    return brewMissingPHPHint(root, version, prefixes);
}

// Chooses the advice from two findings. from_unversioned says that this branch came from the plain
// php formula, as shown by the version folder's link or by a keg left in Cellar/php.
// current_branch is what that formula provides now, and is empty when no prefix has it.
std::string brewMissingPHPHint(std::string_view root, std::string_view version,
                               const std::vector<std::string>& prefixes) {
    if (!IsVersionName(version)) return "";
    const std::string branch = PHPBranch(version);
    bool from_unversioned = false;
    if (auto folder = ResolvePHPVersionDir(root, version)) {
        auto target = internal::ReadLink(path::Join(*folder, "sbin", "php-fpm"));
        // Going up twice turns .../Cellar/php/1.2.3/sbin/php-fpm into the keg folder
        // .../Cellar/php/1.2.3, which is what the check expects.
        if (target && isUnversionedPHPKeg(path::Dir(path::Dir(*target)))) from_unversioned = true;
    }
    std::optional<std::string> current_branch;
    for (const auto& prefix : prefixes) {
        // The versioned formula is already there in this prefix, so advice to install it would be
        // wrong, and an empty hint is returned whatever earlier prefixes showed.
        if (StatExists(path::Join(prefix, "opt", "php@" + branch, "sbin", "php-fpm"))) return "";
        if (!current_branch) {
            // opt/php is Homebrew's link to the keg in use, so the resolved folder name carries
            // its version. The first prefix that yields a branch settles it; a name that
            // cellarBranch can't read leaves the search open for the next prefix.
            if (auto resolved = internal::RealPath(path::Join(prefix, "opt", "php"))) current_branch = cellarBranch(path::Base(*resolved));
        }
        if (auto cellar = internal::ReadFolder(path::Join(prefix, "Cellar", "php"))) {
            for (const auto& entry : *cellar) {
                if (entry.directory && cellarBranch(entry.name) == branch) from_unversioned = true;
            }
        }
    }
    const std::string command = fmt::format("brew install {}/php@{}", common::build::kPHPTap, branch);
    // The plain formula has moved on, as when branch 1.2 is wanted and opt/php now resolves to a
    // 1.3 keg. Naming both branches explains why a version vanished without being removed by hand.
    if (from_unversioned && current_branch && *current_branch != branch) {
        return fmt::format("PHP {} came from Homebrew's `php` formula, which now installs PHP {} — install PHP {} on its "
                           "own with `{}`",
                           branch, *current_branch, branch, command);
    }
    if (from_unversioned && !current_branch) {
        return fmt::format("PHP {} came from Homebrew's `php` formula, which is no longer installed — install PHP {} "
                           "on its own with `{}`",
                           branch, branch, command);
    }
    // Reached when nothing points to the plain formula, and also when that formula still provides
    // this very branch.
    return fmt::format("Homebrew no longer has PHP {} installed — install it with `{}`", branch, command);
}

// ---- Node.js and Python ----

std::vector<std::string> ListInstalledNode(std::string_view root) { return listVersionDirs(root); }
std::vector<std::string> ListInstalledPython(std::string_view root) { return listVersionDirs(root); }

std::string LatestInstalledNode(std::string_view root) {
    auto versions = ListInstalledNode(root);
    return versions.empty() ? std::string() : versions.front();
}

std::string LatestInstalledPython(std::string_view root) {
    auto versions = ListInstalledPython(root);
    return versions.empty() ? std::string() : versions.front();
}

// Without a dot, find returns npos and substr takes the whole text, so "20" and "20.1.0" both give
// "20".
std::string NodeMajor(std::string_view version) { return std::string(version.substr(0, version.find('.'))); }

Result<std::string> NodeBinaryPath(std::string_view root, std::string_view version) {
    std::string chosen(version);
    // An empty version asks for the latest one. Any other must match a folder name exactly: "20"
    // isn't widened to 20.1.0 here, as it would be by ResolveNodeVersionDir.
    if (chosen.empty()) {
        chosen = LatestInstalledNode(root);
        if (chosen.empty()) return Fail(Errorf("no Node.js install found under {}", root));
    }
    if (!IsVersionName(chosen)) return Fail(Errorf("invalid Node.js version {}", Quote(chosen)));
    std::string node = path::Join(root, chosen, "bin", "node");
    if (!StatExists(node)) return Fail(Errorf("node not found at {}", node));
    return node;
}

// Turns a project's pin into a folder. No pin means the latest install, and a pin with a folder of
// its own gets that folder. Otherwise another install with the same major number will do: with
// 20.1.0, 20.3.0 and 22.0.0 present, a pin of 20.2.0 gives 20.3.0.
Result<std::string> ResolveNodeVersionDir(std::string_view root, std::string_view pin) {
    auto installed = ListInstalledNode(root);
    if (pin.empty()) {
        if (installed.empty()) {
            return Fail(Error("no Node.js install found (install it from the dashboard's Settings › Components)"));
        }
        return path::Join(root, installed.front());
    }
    if (!IsVersionName(pin)) return Fail(Errorf("invalid Node.js version {}", Quote(pin)));
    std::string exact = path::Join(root, pin);
    if (common::IsDir(exact)) return exact;
    const std::string major = NodeMajor(pin);
    // The list runs from latest to oldest, so the first match is the latest of that major.
    for (const auto& version : installed) {
        if (NodeMajor(version) == major) return path::Join(root, version);
    }
    return Fail(Errorf("Node.js {} isn't installed (install it from the dashboard's Settings › Components)", major));
}

// Names the projects that would lose their last usable Node.js if version were removed. It mirrors
// ResolveNodeVersionDir, where any install of the same major satisfies a pin, so the two must
// change together.
std::vector<std::string> NodeRemovalBlockers(std::string_view root, std::string_view version,
                                             const std::map<std::string, std::string>& pins) {
    const std::string major = NodeMajor(version);
    for (const auto& installed : ListInstalledNode(root)) {
        // Another install of the same major remains to serve those pins, so nobody is blocked.
        if (installed != version && NodeMajor(installed) == major) return {};
    }
    std::vector<std::string> blockers;
    for (const auto& [project, pin] : pins) {  // a std::map walks in name order
        // A project without a pin uses the latest install, whichever that is, and so never blocks
        // a removal.
        if (!pin.empty() && NodeMajor(pin) == major) blockers.push_back(project);
    }
    return blockers;
}

Status RemoveNodeVersion(std::string_view root, std::string_view version) {
    if (!IsVersionName(version)) return Fail(Errorf("invalid Node.js version {}", Quote(version)));
    std::string folder = path::Join(root, version);
    if (!common::IsDir(folder)) return Fail(Errorf("Node.js {} isn't installed", version));
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // Renaming takes the version out of the lists in one step, so a removal that stops midway
    // can't leave a half-empty version on offer. The new name isn't version-shaped, which hides it
    // from listVersionDirs, and the time stamp keeps it apart from earlier leftovers. Staying in
    // the same root avoids a rename across filesystems.
    std::string trash = path::Join(root, fmt::format(".removing-{}-{}", version, nanoseconds));
    if (::rename(folder.c_str(), trash.c_str()) != 0) {
        Error cause = common::LastSystemError(fmt::format("rename {} {}", folder, trash));
        return Fail(Errorf("Node.js {} is in use — close any terminals running it and try again ({})", version,
                           cause.Message()));
    }
    // Success is reported whether or not all files could be deleted, because the version is
    // already gone from the lists. What remains is picked up by the next call.
    CleanNodeTrash(root);
    return {};
}

// Sweeps up every .removing- folder in the root, including those left by earlier removals that
// were cut short. It reports nothing, and a root that can't be opened is passed over.
void CleanNodeTrash(std::string_view root) {
    std::string folder(root);
    // The root itself may be a link, as O_NOFOLLOW isn't given here; below it RemoveTreeAt follows
    // none. The descriptor serves as the parent for the deletions.
    int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    auto entries = internal::ReadFolder(folder);
    if (entries) {
        for (const auto& entry : *entries) {
            if (!entry.directory || !entry.name.starts_with(".removing-")) continue;
            RemoveTreeAt(descriptor, entry.name);
        }
    }
    ::close(descriptor);
}

// ---- Installed versions ----

std::map<std::string, std::string> InstalledVersions() {
    // A file that is missing, can't be read or isn't a JSON object gives an empty map, so callers
    // can't tell these cases from nothing recorded.
    auto text = common::ReadFile(InstalledFile());
    if (!text) return {};
    auto json = common::ParseJson(*text);
    if (!json || !json->is_object()) return {};
    std::map<std::string, std::string> versions;
    for (const auto& [component, version] : json->items()) {
        // A single value that isn't a string makes the whole file count as empty, entries already
        // read included.
        if (!version.is_string()) return {};
        versions[component] = version.get<std::string>();
    }
    return versions;
}

Status RecordInstalled(std::string_view component, std::string_view version) {
    // An empty name or version is accepted as nothing to record: the call succeeds without
    // touching the disk.
    if (component.empty() || version.empty()) return {};
    // Puts threads of this process in line before they reach the file lock, which is there for
    // other processes.
    static std::mutex mutex;
    std::lock_guard guard(mutex);
    const std::string bin = path::Join(Home(), "bin");
    const std::string file = path::Join(bin, "installed.json");
    // The folder must exist first, since both the lock file and installed.json are created in it.
    if (auto made = common::MkdirAll(bin, 0755); !made) return Fail(common::Wrapf(made.error(), "creating {}", bin));
    // Another process may record at the same time: read, change and write
    // under a file lock so neither loses the other's entry.
    auto lock = common::FileLock::Acquire(path::Join(bin, ".installed.json.lock"));
    if (!lock) return Fail(common::Wrapf(lock.error(), "locking {}", file));
    auto versions = InstalledVersions();
    versions[std::string(component)] = std::string(version);
    common::Json json = common::Json::object();
    for (const auto& [name, value] : versions) json[name] = value;
    // InstalledVersions reads without taking the lock, so the file is replaced in one step to keep
    // a reader from meeting it half written.
    if (auto written = common::WriteFileAtomic(file, common::DumpJson(json, 2), {.mode = 0644}); !written) {
        return Fail(common::Wrapf(written.error(), "writing {}", file));
    }
    return {};
}

// ---- Probes ----

std::string ComposerVersion() { return ComposerInstalled() ? RecordedVersion("composer") : ""; }

// The version comes from installed.json and not from running the program. The entry stays there
// after the files are gone, hence the check that Cmder is still present.
std::string CmderVersion() { return CmderInstalled() ? RecordedVersion("cmder") : ""; }

std::string CaddyVersion() {
    auto output = runVersion(CaddyBinaryPath(), "version");
    if (!output) return "";
    // The first word is the version: "v1.2.3 h1:abc" gives "1.2.3". Output with no words gives "".
    auto fields = common::Fields(*output);
    return fields.empty() ? std::string() : DropLeadingV(fields.front());
}

std::string MariaDBVersion(std::string_view root) {
    auto output = runVersion(MariaDBBinaryPath(root), "--version");
    if (!output) return "";
    auto fields = common::Fields(*output);
    auto ver = std::find(fields.begin(), fields.end(), "Ver");
    // The second test covers output that ends in "Ver", where the next element would lie past the
    // end.
    if (ver == fields.end() || ver + 1 == fields.end()) return "";
    const std::string& version = *(ver + 1);
    // Cuts the suffix at the first dash, so "1.2.3-MariaDB" gives "1.2.3"; without a dash npos
    // keeps the whole word.
    return version.substr(0, version.find('-'));
}

std::string MailpitVersion() {
    auto output = runVersion(MailpitBinaryPath(), "version");
    if (!output) return "";
    auto lines = common::SplitLines(*output);
    if (lines.empty()) return "";
    for (const auto& field : common::Fields(lines.front())) {
        // Asking for a digit after the "v" skips ordinary words such as "version". The first match
        // on the first line wins: "mailpit v1.2.3" gives "1.2.3".
        if (field.size() >= 2 && field[0] == 'v' && field[1] >= '0' && field[1] <= '9') return field.substr(1);
    }
    return "";
}

std::string RedisVersion() {
    auto output = runVersion(redisServerBinary(RedisRoot()), "--version");
    if (!output) return "";
    for (const auto& field : common::Fields(*output)) {
        // The version is one of several name=value words: from "v=1.2.3 sha=0" the text after the
        // two characters "v=" is returned.
        if (field.starts_with("v=")) return field.substr(2);
    }
    return "";
}

std::string CloudflaredVersion() {
    auto output = runVersion(CloudflaredBinaryPath(), "--version");
    if (!output) return "";
    auto fields = common::Fields(*output);
    auto word = std::find(fields.begin(), fields.end(), "version");
    // As in MariaDBVersion, the word after the marker is wanted, so a marker in last place counts
    // as not found.
    if (word == fields.end() || word + 1 == fields.end()) return "";
    return *(word + 1);
}

std::string QuillovenVersion() {
    auto output = runVersion(QuillovenBinaryPath(), "--version");
    if (!output) return "";
    // The whole trimmed output is taken as the version, not one word picked from it, so anything
    // else the program prints would be part of the result.
    return DropLeadingV(common::TrimSpace(*output));
}

// A marker in a file name is tried first, as it needs no file to be read: RELEASE-DATE-1.2.3 gives
// "1.2.3". Without one, composer.json is searched.
std::string PhpMyAdminVersion(std::string_view root) {
    if (auto entries = internal::ReadFolder(root)) {
        constexpr std::string_view kMarker = "RELEASE-DATE-";
        for (const auto& entry : *entries) {
            if (entry.name.starts_with(kMarker)) return entry.name.substr(kMarker.size());
        }
    }
    auto text = common::ReadFile(path::Join(root, "composer.json"));
    if (!text) return "";
    // The text is searched, not parsed, so the first match in the file counts, at whatever depth,
    // and only when the colon follows the key directly.
    size_t key = text->find("\"version\":");
    if (key == std::string::npos) return "";
    // The key with its quotes and colon is 10 characters long, so the search starts just behind it
    // and can't stop at the key's own quotes. If the key is at 0 in "version": "1.2.3", the quotes
    // are at 11 and 17, and the 5 characters from 12 are returned.
    size_t open = text->find('"', key + 10);
    if (open == std::string::npos) return "";
    size_t close = text->find('"', open + 1);
    if (close == std::string::npos) return "";
    return text->substr(open + 1, close - open - 1);
}

// ---- Seams ----

void SetExecutablePathSource(std::function<Result<std::string>()> source) {
    // Passing an empty function brings back the platform's own lookup. A call to the old source
    // that has already begun finishes with its copy.
    std::lock_guard lock(SeamMutex());
    ExecutablePathSource() = std::move(source);
}

// nullopt brings back the built-in prefixes. HOMEBREW_PREFIX stays in force either way, as
// HomebrewPrefixes puts it ahead of this list.
void SetFixedHomebrewPrefixes(std::optional<std::vector<std::string>> prefixes) {
    std::lock_guard lock(SeamMutex());
    FixedHomebrewPrefixes() = std::move(prefixes);
}

}  // namespace tamberlode::proc
