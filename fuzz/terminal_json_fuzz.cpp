// Fuzzes the terminal's JSON readers: the settings form's ordered merge into
// settings.json, the reading of settings.json, and the reading of the saved
// session. The first byte chooses which; for the merge the rest is the file,
// a NUL byte, and the form's "changes" object. Properties:
//  - merge: the result parses, holds the file's members in order (untouched
//    values byte for byte, changed ones equal to the change) and then the new
//    keys in ascending byte order; merging the same changes into the result
//    gives the result again; a value nested deeper than the reader's cap
//    (kMergeDepth levels below the top object) is an error;
//  - settings and session: JSON nested deeper than kMaxJsonDepth is an
//    error; what was read, written back the program's way and read again,
//    is what was read.
// And nothing crashes, overflows the stack or leaks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/json_decode.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "server/merge.hpp"
#include "server/tabs.hpp"

namespace {

using common::Json;
using quilloven::server::RawMember;

// The merge's reader takes values nested this many levels below the object.
constexpr int kMergeDepth = 1000;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

// The deepest nesting of arrays and objects in JSON text (strings skipped).
int Depth(std::string_view text) {
    int level = 0, deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') in_string = true;
        if (c == '[' || c == '{') deepest = std::max(deepest, ++level);
        if (c == ']' || c == '}') --level;
    }
    return deepest;
}

bool ValidJSON(std::string_view text) { return Json::accept(text.begin(), text.end()); }

Json Parsed(std::string_view text) {
    auto parsed = common::ParseJsonMembers(text);
    if (!parsed) Fail("a value the merge wrote does not parse");
    return *parsed;
}

void Merge(std::string_view file, std::string_view changes_text) {
    auto changes = quilloven::server::ReadRawMembers(changes_text);
    if (!changes) return;
    auto merged = quilloven::server::MergeJSON(file, *changes);

    bool blank = common::TrimSpace(file).empty();
    auto file_members = blank ? common::Result<std::vector<RawMember>>(std::vector<RawMember>{})
                              : quilloven::server::ReadRawMembers(file);
    // Nesting over the cap: the merge refuses it.
    if (file_members && !blank) {
        for (const auto& member : *file_members) {
            if (Depth(member.value) > kMergeDepth && merged) Fail("a file value nested over the cap was merged");
        }
    }
    for (const auto& change : *changes) {
        if (ValidJSON(change.value) && Depth(change.value) > kMergeDepth && merged) {
            Fail("a changed value nested over the cap was merged");
        }
    }
    if (!merged) return;
    if (!file_members) Fail("merged a file its reader refuses");

    // The result parses and is the file's members, then the new keys sorted.
    Json document = Parsed(*merged);
    if (!document.is_object()) Fail("the merge did not write an object");
    auto out = quilloven::server::ReadRawMembers(*merged);
    if (!out) Fail("the merge wrote what its own reader refuses");
    std::map<std::string, std::string> wanted;
    for (const auto& change : *changes) wanted[change.key] = change.value;
    std::vector<std::string> keys;
    std::map<std::string, bool> in_file;
    for (const auto& member : *file_members) {
        keys.push_back(member.key);
        in_file[member.key] = true;
    }
    for (const auto& [key, value] : wanted) {
        if (!in_file.contains(key)) keys.push_back(key);
    }
    if (out->size() != keys.size()) Fail("the merge lost or added members");
    for (size_t i = 0; i < keys.size(); ++i) {
        const RawMember& member = (*out)[i];
        if (member.key != keys[i]) Fail("the merge changed the order or the names of the members");
        auto change = wanted.find(member.key);
        if (change != wanted.end()) {
            if (Parsed(member.value) != Parsed(change->second)) Fail("a changed member holds another value");
        } else if (member.value != (*file_members)[i].value) {
            Fail("an untouched member did not stay byte for byte");
        }
    }

    // Twice is once.
    auto again = quilloven::server::MergeJSON(*merged, *changes);
    if (!again) Fail("merging into the merged file failed");
    if (*again != *merged) Fail("merging twice differs from merging once");
}

void Settings(std::string_view text) {
    auto settings = quilloven::config::Parse(text);
    if (ValidJSON(text) && Depth(text) > common::kMaxJsonDepth && settings) Fail("settings nested over the cap read");
    if (!settings) return;
    Json first = quilloven::config::ToJson(*settings);
    std::string written = common::DumpJson(first, 2);
    auto reread = quilloven::config::Parse(written);
    if (!reread) Fail("the settings written back do not read");
    if (quilloven::config::ToJson(*reread) != first) Fail("the settings written back read otherwise");
}

void Session(std::string_view text) {
    auto document = common::ParseJsonMembers(text, common::kMaxJsonDepth);
    if (ValidJSON(text) && Depth(text) > common::kMaxJsonDepth && document) Fail("a session nested over the cap read");
    if (!document) return;
    quilloven::server::Session session;
    if (!quilloven::server::DecodeJson(*document, session, "Session")) return;
    std::string written = quilloven::server::EncodeSession(session);
    auto parsed = common::ParseJsonMembers(written, common::kMaxJsonDepth);
    if (!parsed) Fail("the session written back does not parse");
    quilloven::server::Session reread;
    if (!quilloven::server::DecodeJson(*parsed, reread, "Session")) Fail("the session written back does not decode");
    if (quilloven::server::EncodeSession(reread) != written) Fail("the session written back reads otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            size_t nul = text.find('\0');
            if (nul == std::string_view::npos) {
                Merge(text, "{}");
            } else {
                Merge(text.substr(0, nul), text.substr(nul + 1));
            }
            break;
        }
        case 1: Settings(text); break;
        default: Session(text); break;
    }
    return 0;
}
