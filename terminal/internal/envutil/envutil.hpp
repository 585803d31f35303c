// The environment a tab's shell receives: an ordered list of KEY=VALUE
// entries. Names are compared exactly (environment names are case-sensitive
// on this platform); setting an existing name replaces its value where it
// stands, a new name goes to the end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quilloven::envutil {

class Env {
public:
    // Builds the list in order: strings without "=" are dropped, strings that
    // begin with "=" are kept as they are, anything else is Set, so a later
    // duplicate replaces the earlier value in the earlier place.
    static Env New(const std::vector<std::string>& entries);

    // The value of the first entry of that name; "" when there is none.
    std::string Get(std::string_view key) const;
    void Set(std::string_view key, std::string_view value);
    // Puts the folders, in order, in front of (or after) PATH. Each folder is
    // stripped of ":" at both ends and dropped when nothing is left; an empty
    // list changes nothing, not even an unset PATH.
    void PrependPath(const std::vector<std::string>& folders);
    void AppendPath(const std::vector<std::string>& folders);
    // Replaces %NAME% with the value of NAME when NAME is set (even to "");
    // anything else stays as written. Inserted values are not expanded again.
    std::string Expand(std::string_view text) const;
    // A copy of the entries in order.
    std::vector<std::string> Entries() const { return entries_; }

private:
    // Index of the entry named key, or -1.
    long Find(std::string_view key) const;

    std::vector<std::string> entries_;
};

}  // namespace quilloven::envutil
