/*
 * Derives the panel's folders and files from the manifest's path by joining fixed names below
 * Root. Nothing is cached, so a relative manifest is resolved against the working folder of the
 * moment at each call. The PHP socket folder is the exception: it leaves the home when its path
 * would be too long or hold other than plain characters.
 */
#include "paths/paths.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "common/path.hpp"

namespace tamberlode::paths {

namespace path = common::path;

std::string Root(std::string_view manifest) {
    // Cleaning first makes "/srv/h/config/./m.yaml" and "/srv/h/config/m.yaml" give the same home,
    // "/srv/h".
    std::string home = path::Dir(path::Dir(path::Clean(manifest)));
    auto absolute = path::Abs(home);
    if (!absolute) return home;
    return *absolute;
}

std::string Config(std::string_view manifest) { return path::Join(Root(manifest), "config"); }

std::string Runtime(std::string_view manifest) { return path::Join(Root(manifest), "runtime"); }

std::string PIDDir(std::string_view manifest) { return Runtime(manifest); }

std::string SSLIn(std::string_view home) { return path::Join(home, "ssl"); }

std::string SSL(std::string_view manifest) { return SSLIn(Root(manifest)); }

std::string WWW(std::string_view manifest) { return path::Join(Root(manifest), "www"); }

std::string Logs(std::string_view manifest) { return path::Join(Root(manifest), "logs"); }

std::string Store(std::string_view manifest) { return path::Join(Root(manifest), "data"); }

std::string StoreDir(std::string_view manifest, std::string_view service) {
    return path::Join(Store(manifest), service);
}

std::string EmailSpool(std::string_view manifest) { return path::Join(Logs(manifest), "emails"); }

std::string LogFile(std::string_view manifest, std::string_view process) {
    return path::Join(Logs(manifest), std::string(process) + ".log");
}

std::string SiteLogDir(std::string_view manifest, std::string_view site) {
    return path::Join(Logs(manifest), "sites", site);
}

std::string SiteAccessLog(std::string_view manifest, std::string_view site) {
    return path::Join(SiteLogDir(manifest, site), "access.log");
}

std::string SitePHPErrorLog(std::string_view manifest, std::string_view site) {
    return path::Join(SiteLogDir(manifest, site), "php-errors.log");
}

std::string Caddyfile(std::string_view manifest) { return path::Join(Config(manifest), "Caddyfile"); }

std::string MariaDBIni(std::string_view manifest) { return path::Join(Config(manifest), "my.ini"); }

std::string PHPFPM(std::string_view manifest) { return path::Join(Config(manifest), "php-fpm"); }

std::string PIDFile(std::string_view manifest, std::string_view process) {
    return path::Join(Runtime(manifest), std::string(process) + ".pid");
}

namespace {

// "/php-" + the longest version a manifest admits (32 bytes) + ".sock".
constexpr size_t kLongestSocketName = 1 + 4 + 32 + 5;

// Absolute, clean, and only letters, digits and "/._-".
bool IsPlainFolder(std::string_view folder) {
    if (!folder.starts_with('/') || path::Clean(folder) != folder) return false;
    for (char character : folder) {
        // Tested byte by byte against fixed ranges, so the locale plays no part and accented
        // letters in UTF-8 are turned down.
        bool plain = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
                     (character >= '0' && character <= '9') || character == '/' || character == '.' ||
                     character == '_' || character == '-';
        if (!plain) return false;
    }
    return true;
}

// The socket's name takes up to 1 + 4 + 32 + 5 = 42 bytes, so a plain folder of 65 bytes passes
// (65 + 42 = 107) and one of 66 does not.
bool HoldsSockets(std::string_view folder) {
    return IsPlainFolder(folder) && folder.size() + kLongestSocketName <= kMaxSocketPath;
}

// FNV-1a: a short name that tells one home's folder from another's.
std::string HomeTag(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (char character : text) {
        // Without the cast, bytes from 128 up would be negative where char is signed and would
        // change the hash's upper bits too.
        hash ^= static_cast<unsigned char>(character);
        hash *= 1099511628211ull;
    }
    return fmt::format("{:016x}", hash);
}

}  // namespace

// The result depends on the three arguments alone, so separate callers arrive at the same folder
// for the same home.
std::string PHPSocketsFor(std::string_view runtime, std::string_view xdg_runtime_dir, unsigned uid) {
    std::string own = path::Join(runtime, "php-fpm");
    if (HoldsSockets(own)) return own;
    const std::string tag = HomeTag(runtime);
    if (!xdg_runtime_dir.empty()) {
        std::string beside = path::Join(xdg_runtime_dir, "tamberlode-php-" + tag);
        // xdg_runtime_dir is tested by itself too, as the joined path need not show that the value
        // was unclean. With "/run/user/1000" the folder has 14 + 16 + 16 = 46 bytes and passes.
        if (HoldsSockets(beside) && IsPlainFolder(xdg_runtime_dir)) return beside;
    }
    // Needs no length check: even with a uid of ten digits it has 5 + 15 + 10 + 1 + 16 = 47 bytes,
    // below the 65 allowed.
    return fmt::format("/tmp/tamberlode-php-{}-{}", uid, tag);
}

std::string PHPSockets(std::string_view manifest) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    return PHPSocketsFor(Runtime(manifest), xdg ? xdg : "", ::geteuid());
}

// The version must be at most 32 bytes, or the path may pass the limit the folder was chosen for.
std::string PHPSocket(std::string_view manifest, std::string_view version) {
    return path::Join(PHPSockets(manifest), "php-" + std::string(version) + ".sock");
}

}  // namespace tamberlode::paths
