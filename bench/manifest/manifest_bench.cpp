// Load+validate and save times of the manifest for growing project counts,
// beside the bare libfyaml parse of the same file (read and parsed into a
// document, nothing decoded) and the kept copy of an unchanged file
// (LoadKept), in alternating order: min / median / max over the runs.
//
// usage: bench_manifest [runs]   (default 9 runs per size)
#include <libfyaml.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/path.hpp"
#include "manifest/manifest.hpp"
#include "../stats.hpp"

namespace {

using namespace tamberlode::manifest;
using Clock = std::chrono::steady_clock;

Manifest Sample(int count) {
    Manifest manifest;
    manifest.php_workers = 4;
    manifest.php["8.4"].workers = 6;
    manifest.php["8.3"] = {};
    for (int i = 0; i < count; ++i) {
        std::string name = "project" + std::to_string(i);
        Project project;
        project.root = "www/" + name;
        project.host = name + ".test";
        project.aliases = {"www." + name + ".test"};
        project.php = i % 2 ? "8.4" : "8.3.12";
        project.node = "22";
        if (i % 3 == 0) {
            project.preset = "wordpress";
            project.db = name;
            project.rules.wp_rocket = true;
        }
        manifest.projects[name] = project;
    }
    return manifest;
}

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// The baseline: the file read and parsed by libfyaml alone.
bool BareParse(const std::string& path) {
    auto text = common::ReadFile(path);
    if (!text) return false;
    fy_parse_cfg config{};
    config.flags = FYPCF_QUIET;
    fy_document* document = fy_document_build_from_string(&config, text->data(), text->size());
    if (document == nullptr) return false;
    fy_document_destroy(document);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    char pattern[] = "/tmp/manifest-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string home = pattern;
    std::printf("%-9s %-26s %-26s %-26s %-26s %s\n", "projects", "load+validate (ms)", "bare libfyaml parse (ms)",
                "kept, unchanged (ms)", "save (ms)", "file size");
    for (int count : {10, 100, 1000}) {
        const std::string path = common::path::Join(home, std::to_string(count), "config", "tamberlode.yaml");
        Manifest manifest = Sample(count);
        if (auto saved = manifest.Save(path); !saved) {
            std::fprintf(stderr, "save: %s\n", saved.error().Message().c_str());
            return 1;
        }
        // Sections as the control panel keeps them.
        (void)WriteSection(path, common::Json::parse(R"({"defaultPHP":"8.4","mcpPort":47800,"updateChannel":"stable"})"),
                           {"settings"});
        (void)WriteSection(path, common::Json::parse(R"({"8.3":20000,"8.4":20100})"), {"state", "php_ports"});

        std::vector<double> loads, bare, kept, saves;
        for (int run = 0; run < runs; ++run) {
            auto load = [&] {
                auto start = Clock::now();
                auto loaded = Load(path);
                loads.push_back(Milliseconds(Clock::now() - start));
                if (!loaded) {
                    std::fprintf(stderr, "load: %s\n", loaded.error().Message().c_str());
                    std::exit(1);
                }
                start = Clock::now();
                auto saved = loaded->Save();
                saves.push_back(Milliseconds(Clock::now() - start));
                if (!saved) {
                    std::fprintf(stderr, "save: %s\n", saved.error().Message().c_str());
                    std::exit(1);
                }
            };
            auto parse = [&] {
                auto start = Clock::now();
                if (!BareParse(path)) {
                    std::fprintf(stderr, "bare parse failed\n");
                    std::exit(1);
                }
                bare.push_back(Milliseconds(Clock::now() - start));
            };
            if (run % 2 == 0) {
                load();
                parse();
            } else {
                parse();
                load();
            }
        }
        // The kept copy, once the file has settled (a copy read within a
        // moment of the file's last change is compared byte for byte).
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        (void)LoadKept(path);
        for (int run = 0; run < runs; ++run) {
            auto start = Clock::now();
            auto loaded = LoadKept(path);
            kept.push_back(Milliseconds(Clock::now() - start));
            if (!loaded) return 1;
        }
        std::printf("%-9d %-26s %-26s %-26s %-26s %ju B\n", count, bench::FormatSpread(loads, 3).c_str(),
                    bench::FormatSpread(bare, 3).c_str(), bench::FormatSpread(kept, 4).c_str(),
                    bench::FormatSpread(saves, 3).c_str(), static_cast<uintmax_t>(std::filesystem::file_size(path)));
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
