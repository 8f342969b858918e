/*
 * Checks the GTK side of the menu model. gtk_accelerator turns the cross-platform shortcut
 * notation into GTK accelerator strings, or returns a failed Result for notation it cannot name.
 * standard_item_spec gives each standard menu item its French label, or no spec at all.
 */
#include <gtest/gtest.h>

#include "platform/gtk/menu_model.h"

namespace tavo {
namespace {

TEST(GtkAccelerator, MapsTheMenuNotation) {
    struct Case {
        const char* notation;
        const char* expected;
    };
    // The cases show the mapping. CmdOrCtrl becomes <Control>. Letter keys are lowercased.
    // Punctuation keys take their keysym names, so the second '+' of "CmdOrCtrl++" is the key and
    // becomes plus. Function keys such as F4 and F11 pass through unchanged.
    const Case cases[] = {
        {"CmdOrCtrl+Shift+K", "<Control><Shift>k"},
        {"CmdOrCtrl+Shift+H", "<Control><Shift>h"},
        {"CmdOrCtrl+Shift+A", "<Control><Shift>a"},
        {"CmdOrCtrl+,", "<Control>comma"},
        {"CmdOrCtrl+=", "<Control>equal"},
        {"CmdOrCtrl+-", "<Control>minus"},
        {"CmdOrCtrl+0", "<Control>0"},
        {"CmdOrCtrl+R", "<Control>r"},
        {"CmdOrCtrl++", "<Control>plus"},
        {"Alt+F4", "<Alt>F4"},
        {"F11", "F11"},
    };
    for (const Case& c : cases) {
        Result<std::string> mapped = gtk_accelerator(c.notation);
        // ASSERT rather than EXPECT because value() is read on the next line; the streamed
        // notation names the failing case.
        ASSERT_TRUE(mapped.ok()) << c.notation;
        EXPECT_EQ(mapped.value(), c.expected) << c.notation;
    }
}

TEST(GtkAccelerator, RefusesWhatItCannotName) {
    for (const char* notation :
         {"", "CmdOrCtrl+", "Hyper+K", "CmdOrCtrl+Shift+Ä", "CmdOrCtrl+KK"}) {
        EXPECT_FALSE(gtk_accelerator(notation).ok()) << notation;
    }
}

TEST(StandardItems, CarryFrenchLabels) {
    struct Case {
        StandardItem item;
        const char* label;
    };
    const Case cases[] = {
        {StandardItem::About, "À propos de TAVO Lorvak"},
        {StandardItem::Hide, "Masquer TAVO Lorvak"},
        {StandardItem::Quit, "Quitter TAVO Lorvak"},
        {StandardItem::Undo, "Annuler"},
        {StandardItem::Redo, "Rétablir"},
        {StandardItem::Cut, "Couper"},
        {StandardItem::Copy, "Copier"},
        {StandardItem::Paste, "Coller"},
        {StandardItem::SelectAll, "Tout sélectionner"},
        {StandardItem::ToggleFullScreen, "Plein écran"},
        {StandardItem::Minimize, "Placer dans la barre des tâches"},
        {StandardItem::Zoom, "Zoom"},
        {StandardItem::CloseWindow, "Fermer la fenêtre"},
    };
    for (const Case& c : cases) {
        auto spec = standard_item_spec(c.item);
        // Guards the spec-> dereference below; the label is streamed so a missing spec names its
        // item.
        ASSERT_TRUE(spec.has_value()) << c.label;
        EXPECT_EQ(spec->label, c.label);
    }
    // HideOthers is the one item checked here that has no spec.
    EXPECT_FALSE(standard_item_spec(StandardItem::HideOthers).has_value());
}

}  // namespace
}  // namespace tavo
