// Caddyfile generation for 10, 100 and 1,000 projects.
// Usage: bench_generate [repetitions]   (default 200)
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/file.hpp"
#include "common/path.hpp"
#include "generate/generate.hpp"
#include "manifest/manifest.hpp"

namespace {

using namespace tamberlode;

// A manifest of count projects on disk (so that access logs and per-site PHP
// error logs are generated too), loaded back.
common::Result<manifest::Manifest> MakeManifest(const std::string& home, int count) {
    std::string yaml = "projects:\n";
    // For a count of 10 the names run from site0 to site9, so each project key and host is
    // distinct.
    for (int index = 0; index < count; ++index) {
        std::string name = "site" + std::to_string(index);
        yaml += "  " + name + ":\n    root: www/" + name + "\n    host: " + name + ".test\n";
        yaml += "    aliases: [www." + name + ".test]\n";
        // Odd projects get 8.3 and even ones 8.4, so both versions occur in every manifest. The
        // quotes make the value a YAML string instead of a number.
        yaml += std::string("    php: \"") + (index % 2 ? "8.3" : "8.4") + "\"\n";
        // Every third project, starting with site0, also carries the preset and its rules: with 10
        // projects these are 0, 3, 6 and 9.
        if (index % 3 == 0) {
            yaml += "    preset: wordpress\n    rules:\n      wp-rocket: true\n      imagify-webp: true\n"
                    "      uploads-proxy: https://live.example.com\n      uploads-proxy-user: deploy\n"
                    "      uploads-proxy-password: secret\n";
        }
    }
    // The count names the file, so the three sizes stay apart under one home, as 10.yaml, 100.yaml
    // and 1000.yaml.
    const std::string path = common::path::Join(home, "config", std::to_string(count) + ".yaml");
    TRY(common::MkdirAll(common::path::Dir(path)));
    TRY(common::WriteFileAtomic(path, yaml));
    return manifest::Load(path);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, so such an argument ends in the usage message
    // just as 0 or a negative one does.
    int repetitions = argc > 1 ? std::atoi(argv[1]) : 200;
    if (repetitions < 1) {
        std::fprintf(stderr, "usage: %s [repetitions]\n", argv[0]);
        return 2;
    }
    // mkdtemp writes the final name over the X's, which is why this is a writable array and home
    // is copied from it only afterwards.
    char pattern[] = "/tmp/tl-bench-generate-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::string home = pattern;

    const std::string sockets = home + "/runtime/php-fpm";
    // Only builds a path, for example <home>/runtime/php-fpm/php-8.3.sock. It holds sockets by
    // reference, so that string must outlive it.
    const generate::SocketFunction ports = [&sockets](std::string_view version) {
        return sockets + "/php-" + std::string(version) + ".sock";
    };
    const generate::TLSFiles tls{home + "/ssl/site.crt", home + "/ssl/site.key"};
    const generate::LocalhostConfig localhost{home + "/www", sockets + "/php-8.4.sock"};
    const generate::PhpMyAdminConfig phpmyadmin{home + "/bin/phpmyadmin", sockets + "/php-8.4.sock"};

    int status = 0;
    for (int count : {10, 100, 1000}) {
        auto loaded = MakeManifest(home, count);
        if (!loaded) {
            std::fprintf(stderr, "manifest of %d projects: %s\n", count, loaded.error().what());
            status = 1;
            // Leaves the loop instead of returning, so the temporary home is still removed below.
            break;
        }
        size_t bytes = 0;
        auto start = std::chrono::steady_clock::now();
        for (int round = 0; round < repetitions; ++round) {
            // The summed sizes make use of each result and give the average file size printed
            // below.
            bytes += generate::Caddyfile(*loaded, ports, tls, localhost, phpmyadmin, 8025).size();
        }
        std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
        // In microseconds: 400,000 over 200 repetitions is 2,000 per file, which for 100 projects
        // is 20 per project.
        double per_file = elapsed.count() / repetitions;
        std::printf("%5d projects: %10.1f µs per Caddyfile, %6.2f µs per project, %zu bytes\n", count, per_file,
                    per_file / count, bytes / static_cast<size_t>(repetitions));
    }
    std::filesystem::remove_all(home);
    return status;
}
