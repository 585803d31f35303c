// Fuzz target for the Caddyfile generator (built with TL_FUZZ=ON by
// scripts/fuzz-caddyfile, not part of the test suite). The first byte picks
// the field, the rest is the value; the Caddyfile must read, by Caddy's rules,
// as the one with a benign value except for exactly that value
// (caddyfile_oracle.hpp).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/file.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "generate/caddyfile_oracle.hpp"

namespace {

using namespace tamberlode;

const generate::oracle::Setup& TheSetup() {
    static const generate::oracle::Setup setup = [] {
        char pattern[] = "/tmp/tl-fuzz-caddyfile-XXXXXX";
        std::string home = ::mkdtemp(pattern) ? pattern : "";
        const std::string path = common::path::Join(home, "config", "tamberlode.yaml");
        if (home.empty() || !common::MkdirAll(common::path::Dir(path)) || !common::WriteFileAtomic(path, "projects: {}\n")) {
            std::fprintf(stderr, "cannot write a manifest under /tmp\n");
            std::abort();
        }
        auto loaded = manifest::Load(path);
        if (!loaded) {
            std::fprintf(stderr, "%s\n", loaded.error().Message().c_str());
            std::abort();
        }
        return generate::oracle::Setup{std::move(*loaded), home};
    }();
    return setup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    constexpr size_t kFieldCount = std::size(generate::oracle::kFields);
    generate::oracle::Field field = generate::oracle::kFields[data[0] % kFieldCount];
    std::string value(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string verdict = generate::oracle::Check(TheSetup(), field, value);
    if (!verdict.empty() && verdict != "refused") {
        std::fprintf(stderr, "%s = %s: %s\n", std::string(generate::oracle::FieldName(field)).c_str(),
                     common::Quote(value).c_str(), verdict.c_str());
        std::abort();
    }
    return 0;
}
