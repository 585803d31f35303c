// Default database names from project names.
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <string>

#include "appinstall/appinstall.hpp"

namespace tamberlode::appinstall {
namespace {

// MariaDB's limit for a database name.
constexpr size_t kMaxName = 64;
constexpr std::string_view kFallback = "tamberlode_db";

// Decodes one UTF-8 code point at text[index]; returns its length, or 0 for
// a byte that starts no valid sequence (overlong forms and surrogates included).
size_t DecodeCodePoint(std::string_view text, size_t index, char32_t& code_point) {
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(index);
    size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (index + length > text.size()) return 0;
    for (size_t at = index + 1; at < index + length; ++at) {
        if ((byte(at) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(at) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    code_point = value;
    return length;
}

// The lower-case form of a code point by Unicode's case mapping, so that
// for instance the Kelvin sign becomes k.
char32_t LowerCase(char32_t code_point) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (code_point < 0x80 || utf8 == nullptr) {
        return code_point >= 'A' && code_point <= 'Z' ? code_point + ('a' - 'A') : code_point;
    }
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(code_point), utf8));
}

}  // namespace

std::string DeriveDBName(std::string_view project) {
    std::string name;
    for (size_t index = 0; index < project.size();) {
        char32_t code_point = 0;
        const size_t length = DecodeCodePoint(project, index, code_point);
        // A byte that is no character is one "_" too.
        index += length == 0 ? 1 : length;
        const char32_t lower = length == 0 ? U'_' : LowerCase(code_point);
        const bool kept = (lower >= U'a' && lower <= U'z') || (lower >= U'0' && lower <= U'9');
        name += kept ? static_cast<char>(lower) : '_';
    }
    if (std::all_of(name.begin(), name.end(), [](char c) { return c == '_'; })) return std::string(kFallback);
    if (name[0] >= '0' && name[0] <= '9') name = "db_" + name;
    if (name.size() > kMaxName) name.resize(kMaxName);
    return name;
}

std::string DeriveDBName(std::string_view project, const std::vector<std::string>& existing) {
    const std::string base = DeriveDBName(project);
    const auto taken = [&](const std::string& name) {
        return std::find(existing.begin(), existing.end(), name) != existing.end();
    };
    if (!taken(base)) return base;
    for (size_t number = 2;; ++number) {
        const std::string suffix = "_" + std::to_string(number);
        std::string candidate = base.substr(0, kMaxName - suffix.size()) + suffix;
        if (!taken(candidate)) return candidate;
    }
}

}  // namespace tamberlode::appinstall
