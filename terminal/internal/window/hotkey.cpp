// The hot-key text: modifier words and a key name into the Windows virtual-key
// numbering the settings file speaks, and from there into what the X server
// grabs.
#include "common/text.hpp"
#include "window/native.hpp"
#include "window/window.hpp"

#include <X11/X.h>
#include <X11/keysym.h>

#include <map>

namespace quilloven::window {
namespace {

// Changes only ASCII a to z, whatever the locale, so bytes of multi-byte characters pass through
// unaltered. The lookup tables below hold upper-case words and match exactly, so a word has to
// come through here first.
std::string Upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// Returns 0 for a word that is not a modifier, which ParseHotkey takes as the sign to treat the
// piece as a key. Several spellings share one flag.
unsigned ModifierFlag(std::string_view word) {
    static const std::map<std::string_view, unsigned> words = {
        {"ALT", kModAlt},    {"OPT", kModAlt},   {"OPTION", kModAlt},  {"CTRL", kModControl},  {"CONTROL", kModControl},
        {"SHIFT", kModShift}, {"WIN", kModWin},   {"CMD", kModWin},     {"META", kModWin},      {"SUPER", kModWin},
        {"COMMAND", kModWin}, {"WINDOWS", kModWin},
    };
    auto found = words.find(word);
    return found == words.end() ? 0 : found->second;
}

// Several names may give one code. A code added here also needs an entry in KeysymOf, or x11Hotkey
// rejects the key. There is no name for plus, since that character separates the pieces.
const std::map<std::string_view, unsigned>& NamedKeys() {
    static const std::map<std::string_view, unsigned> keys = {
        {"`", 192},        {"BACKQUOTE", 192}, {"BACKTICK", 192}, {"GRAVE", 192}, {"-", 189},          {"=", 187},
        {"[", 219},        {"]", 221},         {"\\", 220},       {";", 186},     {"'", 222},          {",", 188},
        {".", 190},        {"/", 191},         {"SPACE", 32},     {"TAB", 9},     {"ENTER", 13},       {"RETURN", 13},
        {"ESC", 27},       {"ESCAPE", 27},     {"BACKSPACE", 8},  {"INSERT", 45}, {"INS", 45},         {"DELETE", 46},
        {"DEL", 46},       {"HOME", 36},       {"END", 35},       {"PAGEUP", 33}, {"PGUP", 33},        {"PAGEDOWN", 34},
        {"PGDN", 34},      {"LEFT", 37},       {"UP", 38},        {"RIGHT", 39},  {"DOWN", 40},        {"PAUSE", 19},
        {"SCROLLLOCK", 145},
    };
    return keys;
}

// F1 is 112 and F24 is 135.
bool IsFunctionKey(unsigned code) { return code >= 112 && code <= 135; }

// Windows virtual-key code -> X keysym. Every key the parser knows has one.
unsigned long KeysymOf(unsigned code) {
    // Letters map to the lower-case keysyms, the unshifted ones; Shift travels separately as a
    // modifier. 84 (T) gives XK_a + 19, which is XK_t.
    if (code >= 'A' && code <= 'Z') return XK_a + (code - 'A');
    if (code >= '0' && code <= '9') return XK_0 + (code - '0');
    if (IsFunctionKey(code)) return XK_F1 + (code - 112);
    static const std::map<unsigned, unsigned long> keys = {
        {192, XK_grave},     {189, XK_minus},     {187, XK_equal},     {219, XK_bracketleft}, {221, XK_bracketright},
        {220, XK_backslash}, {186, XK_semicolon}, {222, XK_apostrophe}, {188, XK_comma},      {190, XK_period},
        {191, XK_slash},     {32, XK_space},      {9, XK_Tab},         {13, XK_Return},       {27, XK_Escape},
        {8, XK_BackSpace},   {45, XK_Insert},     {46, XK_Delete},     {36, XK_Home},         {35, XK_End},
        {33, XK_Prior},      {34, XK_Next},       {37, XK_Left},       {38, XK_Up},           {39, XK_Right},
        {40, XK_Down},       {19, XK_Pause},      {145, XK_Scroll_Lock},
    };
    auto found = keys.find(code);
    return found == keys.end() ? NoSymbol : found->second;
}

}  // namespace

// Expects an upper-case name. Single letters and digits are their own codes, so a lone F is the
// letter and only longer names are tried as function keys.
common::Result<unsigned> keyCode(std::string_view name) {
    if (name.size() == 1 && ((name[0] >= '0' && name[0] <= '9') || (name[0] >= 'A' && name[0] <= 'Z'))) {
        return static_cast<unsigned>(name[0]);
    }
    if (name.size() > 1 && name[0] == 'F') {
        // A plain decimal 1..24: no sign, no leading zero, nothing after it.
        std::string_view rest = name.substr(1);
        // The size check above guarantees that rest has a first character. F5 yields 111 + 5 =
        // 116, while F05 and F25 fall through to the name table and end as unknown keys.
        bool digits = rest.size() <= 2 && rest[0] != '0';
        unsigned number = 0;
        for (char c : rest) {
            if (c < '0' || c > '9') digits = false;
            else number = number * 10 + static_cast<unsigned>(c - '0');
        }
        if (digits && number >= 1 && number <= 24) return 111 + number;
    }
    auto found = NamedKeys().find(name);
    if (found != NamedKeys().end()) return found->second;
    return common::Fail(common::Errorf("unknown key {}", common::Quote(name)));
}

common::Result<Hotkey> ParseHotkey(std::string_view text) {
    std::vector<std::string> pieces = common::Split(common::TrimSpace(text), '+');
    // A plus sign as the key looks like two separators at the end. The last empty piece is dropped
    // and the one before it becomes the equals key, so Ctrl++ reads as Ctrl and =.
    if (text.size() >= 2 && text.ends_with("++")) {
        pieces.pop_back();
        pieces.back().assign(1, '=');
    }
    Hotkey hotkey;
    for (size_t i = 0; i < pieces.size(); ++i) {
        bool last = i + 1 == pieces.size();
        std::string word = Upper(common::TrimSpace(pieces[i]));
        if (unsigned flag = ModifierFlag(word)) {
            // Repeating a modifier, as in Ctrl+Control+A, changes nothing.
            hotkey.modifiers |= flag;
            if (last) {
                return common::Fail(common::Errorf("hotkey {}: missing a key after the modifiers", common::Quote(text)));
            }
            continue;
        }
        // Only the last piece may be a key, so A+Ctrl fails at A.
        if (!last) {
            return common::Fail(
                common::Errorf("hotkey {}: {} is not a modifier", common::Quote(text), common::Quote(pieces[i])));
        }
        auto code = keyCode(word);
        if (!code) return common::Fail(common::Wrapf(code.error(), "hotkey {}", common::Quote(text)));
        hotkey.key = *code;
    }
    // A function key may stand alone, so F12 passes and a bare A fails. Shift by itself is enough
    // to satisfy this.
    if (hotkey.modifiers == 0 && !IsFunctionKey(hotkey.key)) {
        return common::Fail(common::Errorf(
            "hotkey {}: needs a modifier (Ctrl, Alt, Shift or Win; Cmd and Option on macOS)", common::Quote(text)));
    }
    // Set after the check above, which would otherwise never find the modifiers empty.
    hotkey.modifiers |= kModNoRepeat;
    return hotkey;
}

common::Result<X11Hotkey> x11Hotkey(std::string_view text) {
    Hotkey parsed = TRY(ParseHotkey(text));
    X11Hotkey hotkey;
    hotkey.keysym = KeysymOf(parsed.key);
    if (hotkey.keysym == NoSymbol) {
        return common::Fail(common::Errorf("hotkey {}: that key isn't available here", common::Quote(text)));
    }
    // Ctrl+Alt+T becomes ControlMask | Mod1Mask with XK_t. kModNoRepeat has no X mask and is left
    // out; FilterKeys ignores repeats through key_down. The Lock and NumLock variants are added by
    // qv_register_hotkey.
    if (parsed.modifiers & kModControl) hotkey.modifiers |= ControlMask;
    if (parsed.modifiers & kModAlt) hotkey.modifiers |= Mod1Mask;
    if (parsed.modifiers & kModShift) hotkey.modifiers |= ShiftMask;
    if (parsed.modifiers & kModWin) hotkey.modifiers |= Mod4Mask;
    return hotkey;
}

}  // namespace quilloven::window
