/*
 * Formats, quotes, splits, trims and compares text, and checks or repairs its UTF-8. Quote,
 * ToValidUTF8 and IsValidUTF8 walk their input through one strict decoder, whose length 0 marks a
 * bad byte; the two that build output then step a single byte and try again. Durations and dates
 * are put together from small helpers, and version comparison rests on Split. Nothing is kept
 * between calls. The trimming functions return views into the caller's text, which has to outlive
 * them.
 */
#include "common/text.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

namespace common {
namespace {

// Decodes one UTF-8 rune at text[index]; returns its length, or 0 when the
// bytes there are not valid UTF-8.
size_t DecodeRune(std::string_view text, size_t index, char32_t& rune) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char first = byte(index);
    if (first < 0x80) {
        rune = first;
        return 1;
    }
    size_t length;
    char32_t minimum;
    // The high bits of the first byte give the length, its low bits the start of the rune, and
    // minimum is the smallest rune that needs this length. The bytes C3 A9 give length 2 and rune
    // 3, then (3 << 6) | 0x29 = 0xE9.
    if ((first & 0xE0) == 0xC0) {
        length = 2, rune = first & 0x1F, minimum = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3, rune = first & 0x0F, minimum = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4, rune = first & 0x07, minimum = 0x10000;
    } else {
        // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a rune.
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this also keeps the loop below inside
    // the view.
    if (index + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        unsigned char next = byte(index + i);
        if ((next & 0xC0) != 0x80) return 0;
        rune = (rune << 6) | (next & 0x3F);
    }
    // Refuses overlong forms, values above the Unicode range and UTF-16 surrogates. C0 80, for
    // example, decodes to 0, which is below the two-byte minimum of 0x80.
    if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
    return length;
}

// False for runes that would be invisible or misleading in quoted text, such as controls, the soft
// hyphen, zero-width and direction marks, and private use characters. Quote writes these as
// escapes.
bool IsPrintableRune(char32_t rune) {
    if (rune < 0x20 || rune == 0x7F) return false;
    if (rune >= 0x80 && rune < 0xA0) return false;
    if (rune == 0xAD || rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF) return false;
    if (rune >= 0x200B && rune <= 0x200F) return false;
    if (rune >= 0xE000 && rune <= 0xF8FF) return false;
    if (rune >= 0xFFF9 && rune <= 0xFFFB) return false;
    // The last two code points of each plane are noncharacters: 0x1FFFF & 0xFFFE is 0xFFFE.
    if ((rune & 0xFFFE) == 0xFFFE) return false;
    return true;
}

// unit has to be a power of ten, since the width of the fraction is found by dividing it by ten.
std::string FormatFraction(uint64_t value, uint64_t unit) {
    // value/unit with trailing zeros of the fraction dropped.
    std::string out = std::to_string(value / unit);
    uint64_t fraction = value % unit;
    if (fraction != 0) {
        int digits = 0;
        for (uint64_t u = unit; u > 1; u /= 10) ++digits;
        // Padding on the left keeps the place value: 1050 over 1000 leaves 50, which becomes
        // "050", then "05", and the result is "1.05".
        std::string text = fmt::format("{:0{}}", fraction, digits);
        while (!text.empty() && text.back() == '0') text.pop_back();
        out += "." + text;
    }
    return out;
}

std::tm BrokenDownTime(std::chrono::system_clock::time_point time, bool utc) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    if (utc) {
        gmtime_r(&seconds, &parts);
    } else {
        localtime_r(&seconds, &parts);
    }
    return parts;
}

// "YYYY-MM-DD<separator>HH:MM:SS".
std::string FormatDateTime(const std::tm& parts, char separator) {
    // tm counts years from 1900 and months from 0, so 124 and 0 print as 2024-01.
    return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                       separator, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

}  // namespace

std::string Quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    size_t index = 0;
    while (index < text.size()) {
        char32_t rune = 0;
        size_t length = DecodeRune(text, index, rune);
        if (length == 0) {
            // Only this byte is escaped and decoding resumes at the next, so a truncated sequence
            // gives one escape per byte.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[index]));
            ++index;
            continue;
        }
        switch (rune) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (IsPrintableRune(rune)) {
                    out.append(text.substr(index, length));
                } else if (rune < 0x80) {
                    // Only control characters without a short escape get here; 0x1B becomes \x1b.
                    out += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
                } else if (rune <= 0xFFFF) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
                } else {
                    out += fmt::format("\\U{:08x}", static_cast<unsigned>(rune));
                }
        }
        index += length;
    }
    out.push_back('"');
    return out;
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
    int64_t signed_count = duration.count();
    if (signed_count == 0) return "0s";
    bool negative = signed_count < 0;
    // Negating as unsigned also covers the smallest int64_t, whose magnitude does not fit the
    // signed type.
    uint64_t count = negative ? uint64_t(0) - uint64_t(signed_count) : uint64_t(signed_count);
    std::string out;
    if (count < 1'000'000'000ULL) {
        // Below one second the largest unit with a nonzero whole part is used: 1500 ns gives
        // "1.5µs".
        if (count < 1'000ULL) {
            out = std::to_string(count) + "ns";
        } else if (count < 1'000'000ULL) {
            out = FormatFraction(count, 1'000) + "µs";
        } else {
            out = FormatFraction(count, 1'000'000) + "ms";
        }
    } else {
        // 3661.5 seconds split into 1.5 seconds and 61 minutes, and then into "1h1m1.5s".
        uint64_t seconds_part = count % 60'000'000'000ULL;
        uint64_t minutes = count / 60'000'000'000ULL;
        std::string seconds = FormatFraction(seconds_part, 1'000'000'000ULL) + "s";
        if (minutes == 0) {
            out = seconds;
        } else {
            uint64_t hours = minutes / 60;
            minutes %= 60;
            // Minutes are written even when they are 0, so exactly one hour gives "1h0m0s".
            out = (hours ? std::to_string(hours) + "h" : std::string()) + std::to_string(minutes) + "m" + seconds;
        }
    }
    return negative ? "-" + out : out;
}

std::string FormatRFC3339(std::chrono::system_clock::time_point time, bool utc) {
    std::tm parts = BrokenDownTime(time, utc);
    std::string zone = "Z";
    // tm_gmtoff is in seconds east of UTC; a local zone with offset 0 is written as "Z" too.
    long offset = utc ? 0 : parts.tm_gmtoff;
    if (offset != 0) {
        char sign = offset < 0 ? '-' : '+';
        long magnitude = offset < 0 ? -offset : offset;
        // The sign is split off first so that the divisions work on a positive number: -12600
        // gives "-03:30".
        zone = fmt::format("{}{:02}:{:02}", sign, magnitude / 3600, (magnitude % 3600) / 60);
    }
    return FormatDateTime(parts, 'T') + zone;
}

std::string FormatLocalDateTime(std::chrono::system_clock::time_point time) {
    return FormatDateTime(BrokenDownTime(time, false), ' ');
}

std::string_view TrimLeft(std::string_view text, std::string_view characters) {
    size_t start = text.find_first_not_of(characters);
    return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

std::string_view TrimRight(std::string_view text, std::string_view characters) {
    size_t end = text.find_last_not_of(characters);
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::string_view TrimSpace(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    return TrimRight(TrimLeft(text, kSpace), kSpace);
}

// Empty parts are kept, so there is one part more than there are separators: "a,,b" gives "a", ""
// and "b", and empty text gives one empty part.
std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Unlike Split, a run of whitespace counts as one separator and whitespace at the ends adds
// nothing, so blank text gives an empty list.
std::vector<std::string> Fields(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    std::vector<std::string> fields;
    size_t start = text.find_first_not_of(kSpace);
    while (start != std::string_view::npos) {
        size_t end = text.find_first_of(kSpace, start);
        fields.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        // After the last field, start becomes npos as well, which ends the loop.
        start = end == std::string_view::npos ? end : text.find_first_not_of(kSpace, end);
    }
    return fields;
}

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // A final newline adds no empty line, while blank lines inside are kept: "a\n\nb\n" gives "a",
    // "" and "b".
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 runes stay
// intact.
std::string ToLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

bool EqualFold(std::string_view left, std::string_view right) {
    // ToLower keeps the length, so texts of different sizes cannot match and need no copies.
    return left.size() == right.size() && ToLower(left) == ToLower(right);
}

namespace {

// One part of a version: a decimal integer with an optional sign, else 0.
long long VersionPart(std::string_view part) {
    // from_chars takes a minus sign but no plus. The second check keeps "+-5" from being read as
    // -5.
    if (part.starts_with('+')) {
        part.remove_prefix(1);
        if (part.starts_with('-')) return 0;
    }
    long long value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The number has to fill the whole part, so "3rc1" counts as 0, as does a value too large for
    // long long.
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) return 0;
    return value;
}

}  // namespace

int CompareVersions(std::string_view left, std::string_view right) {
    std::vector<std::string> left_parts = Split(left, '.');
    std::vector<std::string> right_parts = Split(right, '.');
    size_t count = std::max(left_parts.size(), right_parts.size());
    for (size_t index = 0; index < count; ++index) {
        // Missing parts count as 0, so "1.2" equals "1.2.0"; comparing numbers rather than text
        // puts "1.10" after "1.9".
        long long left_value = index < left_parts.size() ? VersionPart(left_parts[index]) : 0;
        long long right_value = index < right_parts.size() ? VersionPart(right_parts[index]) : 0;
        if (left_value != right_value) return left_value < right_value ? -1 : 1;
    }
    return 0;
}

// Each continuation byte carries six bits, and the first byte takes the rest: 0x20AC becomes E2 82
// AC. The caller has to pass a valid rune, as the ranges DecodeRune refuses are not checked here.
void AppendUTF8(std::string& out, char32_t rune) {
    if (rune < 0x80) {
        out.push_back(static_cast<char>(rune));
    } else if (rune < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
        out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    } else if (rune < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
        out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
        out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    }
}

std::string ToValidUTF8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t index = 0;
    while (index < text.size()) {
        char32_t rune;
        size_t length = DecodeRune(text, index, rune);
        if (length == 0) {
            // These bytes are U+FFFD, the replacement character. Each bad byte gets its own, so
            // the result can grow to three times the input.
            out += "\xEF\xBF\xBD";
            ++index;
        } else {
            out.append(text.substr(index, length));
            index += length;
        }
    }
    return out;
}

bool IsValidUTF8(std::string_view text) {
    size_t index = 0;
    while (index < text.size()) {
        char32_t rune;
        size_t length = DecodeRune(text, index, rune);
        if (length == 0) return false;
        index += length;
    }
    return true;
}

std::string ShellQuote(std::string_view text) {
    std::string quoted = "'";
    for (char character : text) {
        if (character == '\'') {
            // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped
            // quote added and the quoting reopened: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += character;
        }
    }
    quoted += '\'';
    return quoted;
}

}  // namespace common
