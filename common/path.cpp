/*
 * Works on slash-separated paths as text, and only Abs asks the system for anything. Clean does
 * the central work of splitting a path and resolving its elements; Join, Dir and Abs pass their
 * results through it, while Base and Ext just cut the text they are given.
 */
#include "common/path.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace common::path {

std::string Clean(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t start = 0;
    // A trailing slash leaves start equal to the size, which yields one last empty element that is
    // skipped; the next start is past the end.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view element = path.substr(start, end - start);
        start = end + 1;
        if (element.empty() || element == ".") continue;
        if (element == "..") {
            // "a/../.." pushes "a", removes it, then keeps the second "..". A rooted path drops a
            // ".." that has nothing to remove.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(element);
            }
            continue;
        }
        parts.push_back(element);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out.push_back('/');
        out.append(parts[i]);
    }
    return out.empty() ? "." : out;
}

std::string Join(std::initializer_list<std::string_view> elements) {
    std::string joined;
    for (std::string_view element : elements) {
        if (element.empty()) continue;
        if (!joined.empty()) joined.push_back('/');
        joined.append(element);
    }
    // Clean would turn an empty text into ".".
    return joined.empty() ? std::string() : Clean(joined);
}

std::string Dir(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    // The slash is kept so that "/c.yaml" gives Clean "/" and not an empty text, which would
    // become ".".
    return Clean(path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Ext(std::string_view path) {
    for (size_t i = path.size(); i > 0; --i) {
        char c = path[i - 1];
        if (c == '/') break;
        // The last dot wins, and a leading one counts: ".profile" is all extension.
        if (c == '.') return std::string(path.substr(i - 1));
    }
    return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path.front() == '/'; }

Result<std::string> Abs(std::string_view path) {
    if (IsAbs(path)) return Clean(path);
    std::string buffer(4096, '\0');
    if (getcwd(buffer.data(), buffer.size()) == nullptr) return Fail(LastSystemError("getting working folder"));
    // Cut to the text getcwd wrote, or the NULs filling the buffer would end up inside the joined
    // path.
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return Join(buffer, path);
}

}  // namespace common::path
