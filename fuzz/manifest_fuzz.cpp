// libFuzzer target: manifest text → load → write → load must give the same
// data, and a write of what loaded must never be refused. Built and run by
// scripts/fuzz-manifest (clang with -fsanitize=fuzzer), never by CI.
#include <libfyaml.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "manifest/internal.hpp"
#include "manifest/manifest.hpp"
#include "manifest/yaml.hpp"

namespace {

using namespace tamberlode::manifest;

[[noreturn]] void Finding(std::string_view what, std::string_view detail, std::string_view text) {
    std::fprintf(stderr, "FINDING: %.*s: %.*s\n--- written ---\n%.*s\n---\n", static_cast<int>(what.size()),
                 what.data(), static_cast<int>(detail.size()), detail.data(), static_cast<int>(text.size()),
                 text.data());
    std::abort();
}

// Writes what typed and document hold, reads it back and compares.
void RoundTrip(const Manifest& typed, const yaml::Document& document, const Manifest* original) {
    auto written = EncodeChecked(typed, document, original);
    if (!written) Finding("a loaded manifest could not be written", written.error().Message(), "");
    auto parsed = yaml::Document::Parse(*written);
    if (!parsed) Finding("the written manifest does not parse", parsed.error().Message(), *written);
    auto decoded = Decode(*parsed);
    if (!decoded) Finding("the written manifest does not decode", decoded.error().Message(), *written);
    if (decoded->projects != typed.projects || decoded->php != typed.php || decoded->php_workers != typed.php_workers) {
        Finding("the typed part changed", "", *written);
    }
    if (decoded->Sections().size() != typed.Sections().size()) Finding("sections were lost or added", "", *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto document = yaml::Document::Parse(std::string(text));
    if (!document) return 0;
    auto typed = Decode(*document);
    if (!typed) return 0;
    // A save that changes nothing, then one that changes the typed part and
    // marks the first section as written, as a section write does.
    RoundTrip(*typed, *document, &*typed);
    Manifest changed = *typed;
    changed.php_workers = changed.php_workers == 3 ? 4 : 3;
    fy_node* root = document->Root();
    if (yaml::IsMapping(root)) {
        void* iterator = nullptr;
        while (fy_node_pair* pair = fy_node_mapping_iterate(root, &iterator)) {
            std::string key = yaml::KeyText(fy_node_pair_key(pair));
            if (IsTypedKey(key)) continue;
            document->Touch(key);
            break;
        }
    }
    RoundTrip(changed, *document, &*typed);
    return 0;
}
