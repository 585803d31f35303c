// Running the real Caddy over generated text in tests.
#pragma once

#include <chrono>
#include <string>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"

namespace tamberlode::generate::testing {

// Caddy's own state (certificates, autosave) kept inside the given folder.
inline common::Environment CaddyEnvironment(const std::string& folder) {
    return {"HOME=" + folder, "XDG_DATA_HOME=" + common::path::Join(folder, ".data"),
            "XDG_CONFIG_HOME=" + common::path::Join(folder, ".config")};
}

// Runs `caddy <command> --adapter caddyfile --config <file>` on text written
// into folder; the result's output holds what Caddy printed.
inline common::RunResult RunCaddyOn(const std::string& command, const std::string& folder, const std::string& text) {
    const std::string file = common::path::Join(folder, "Caddyfile.test");
    if (!common::WriteFileAtomic(file, text)) return {};
    auto result = common::RunProcess({
        .argv = {"caddy", command, "--adapter", "caddyfile", "--config", file},
        .environment_overrides = CaddyEnvironment(folder),
        .timeout = std::chrono::seconds(60),
    });
    return result ? *result : common::RunResult{};
}

// A self-signed certificate and key for localhost, as PEM files.
inline bool MakeCertificate(const std::string& certificate, const std::string& key) {
    if (!common::MkdirAll(common::path::Dir(certificate))) return false;
    auto result = common::RunProcess({
        .argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", key, "-out", certificate, "-days", "2", "-subj", "/CN=localhost"},
        .merge_output = true,
        .timeout = std::chrono::seconds(30),
    });
    return result && result->Success();
}

}  // namespace tamberlode::generate::testing
