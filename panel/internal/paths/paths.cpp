#include "paths/paths.hpp"

#include "common/path.hpp"

namespace tamberlode::paths {

namespace path = common::path;

std::string Root(std::string_view manifest) {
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

}  // namespace tamberlode::paths
