/*
 * Turns shortcut notation such as "CmdOrCtrl+Shift+K" into GTK accelerator strings, and gives each
 * standard menu item its action name, label and accelerator. gtk_accelerator peels modifier words
 * off the front at each "+", maps them through modifier_name and hands the remainder to key_name;
 * either lookup failing fails the whole notation. The standard items' accelerators are already in
 * GTK notation and do not go through that parser.
 */
#include "platform/gtk/menu_model.h"

#include <array>
#include <cctype>
#include <utility>

namespace tavo {

namespace {

// Strips only spaces, not tabs or other whitespace.
std::string_view trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

// Compares case-insensitively byte by byte. The cast to unsigned char keeps tolower defined for
// bytes above 127.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Cmd and Command map to <Super>, while CmdOrCtrl and CommandOrControl map to <Control>. Matching
// ignores case, so "shift" works too.
std::optional<std::string_view> modifier_name(std::string_view word) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> names{{
        {"CmdOrCtrl", "<Control>"},
        {"CommandOrControl", "<Control>"},
        {"Ctrl", "<Control>"},
        {"Control", "<Control>"},
        {"Shift", "<Shift>"},
        {"Alt", "<Alt>"},
        {"Option", "<Alt>"},
        {"Super", "<Super>"},
        {"Cmd", "<Super>"},
        {"Command", "<Super>"},
    }};
    for (const auto& [name, gtk] : names) {
        if (equals_ignoring_case(word, name)) {
            return gtk;
        }
    }
    return std::nullopt;
}

// Tries, in order: the exact symbol table (case-sensitive, so "plus" fails while "Plus" works), a
// single letter or digit lowercased, F with one or two digits, then the named keys ignoring case.
// A lone "F" is a single letter and gives "f".
std::optional<std::string> key_name(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> names{{
        {",", "comma"},
        {".", "period"},
        {"=", "equal"},
        {"-", "minus"},
        {"+", "plus"},
        {"/", "slash"},
        {";", "semicolon"},
        {"'", "apostrophe"},
        {"[", "bracketleft"},
        {"]", "bracketright"},
        {"\\", "backslash"},
        {"`", "grave"},
        {"Plus", "plus"},
        {"Space", "space"},
        {"Enter", "Return"},
        {"Esc", "Escape"},
    }};
    for (const auto& [name, gtk] : names) {
        if (key == name) {
            return std::string(gtk);
        }
    }
    if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) {
        return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key[0]))));
    }
    // "f5" gives "F5" and "F11" stays "F11". Any one or two digits pass, while "F123" and "Fx"
    // fall through to the named keys and fail.
    if (key.size() >= 2 && (key[0] == 'F' || key[0] == 'f')) {
        bool digits = true;
        for (char c : key.substr(1)) {
            digits = digits && std::isdigit(static_cast<unsigned char>(c));
        }
        if (digits && key.size() <= 3) {
            return "F" + std::string(key.substr(1));
        }
    }
    // Matching ignores case but returns GTK's spelling, so "backspace" yields "BackSpace".
    static constexpr std::array<std::string_view, 12> named{
        "Tab", "Escape", "Return", "BackSpace", "Delete", "Home",
        "End", "Up",     "Down",   "Left",      "Right",  "space"};
    for (std::string_view name : named) {
        if (equals_ignoring_case(key, name)) {
            return std::string(name);
        }
    }
    return std::nullopt;
}

}  // namespace

// Trace of "CmdOrCtrl++": the first '+' at 9 is not last, so "CmdOrCtrl" gives <Control> and rest
// becomes "+". That '+' is last, so the loop stops and the result is "<Control>plus".
Result<std::string> gtk_accelerator(std::string_view notation) {
    std::string modifiers;
    std::string_view rest = trim(notation);
    if (rest.empty()) {
        return fail("Raccourci clavier vide.");
    }
    // The key is what follows the last "+" that separates words; a lone "+"
    // (as in "CmdOrCtrl++") is itself the key.
    while (true) {
        // A '+' in first place with more after it yields an empty word, so "+K" fails as an
        // unknown modifier.
        size_t plus = rest.find('+');
        if (plus == std::string_view::npos || plus + 1 == rest.size()) {
            break;
        }
        std::string_view word = trim(rest.substr(0, plus));
        auto modifier = modifier_name(word);
        if (!modifier) {
            return fail("Raccourci clavier inconnu : " + std::string(notation));
        }
        // Repeats are kept once and order is kept: "Ctrl+Control+S" gives "<Control>s", and
        // "Shift+Ctrl+S" gives "<Shift><Control>s".
        if (modifiers.find(*modifier) == std::string::npos) {
            modifiers += *modifier;
        }
        rest = rest.substr(plus + 1);
    }
    // Trimmed again because spaces may follow the last separating '+'.
    auto key = key_name(trim(rest));
    if (!key) {
        return fail("Raccourci clavier inconnu : " + std::string(notation));
    }
    return modifiers + *key;
}

// HideOthers yields nullopt. The final return is reached only for a value outside the listed
// enumerators.
std::optional<StandardItemSpec> standard_item_spec(StandardItem item) {
    switch (item) {
        case StandardItem::About:
            return StandardItemSpec{"std-about", "À propos de TAVO Lorvak", ""};
        case StandardItem::Hide:
            return StandardItemSpec{"std-hide", "Masquer TAVO Lorvak", ""};
        case StandardItem::HideOthers:
            return std::nullopt;
        case StandardItem::Quit:
            return StandardItemSpec{"std-quit", "Quitter TAVO Lorvak", "<Control>q"};
        case StandardItem::Undo:
            return StandardItemSpec{"std-undo", "Annuler", "<Control>z", AcceleratorUse::ShownOnly};
        case StandardItem::Redo:
            return StandardItemSpec{"std-redo", "Rétablir", "<Control><Shift>z",
                                    AcceleratorUse::ShownOnly};
        case StandardItem::Cut:
            return StandardItemSpec{"std-cut", "Couper", "<Control>x", AcceleratorUse::ShownOnly};
        case StandardItem::Copy:
            return StandardItemSpec{"std-copy", "Copier", "<Control>c", AcceleratorUse::ShownOnly};
        case StandardItem::Paste:
            return StandardItemSpec{"std-paste", "Coller", "<Control>v", AcceleratorUse::ShownOnly};
        case StandardItem::SelectAll:
            return StandardItemSpec{"std-select-all", "Tout sélectionner", "<Control>a",
                                    AcceleratorUse::ShownOnly};
        case StandardItem::ToggleFullScreen:
            return StandardItemSpec{"std-fullscreen", "Plein écran", "F11"};
        case StandardItem::Minimize:
            return StandardItemSpec{"std-minimize", "Placer dans la barre des tâches",
                                    "<Control>m"};
        case StandardItem::Zoom:
            return StandardItemSpec{"std-zoom", "Zoom", ""};
        case StandardItem::CloseWindow:
            return StandardItemSpec{"std-close", "Fermer la fenêtre", "<Control>w"};
    }
    return std::nullopt;
}

}  // namespace tavo
