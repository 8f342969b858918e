/*
 * Checks the menu page table searched by find_menu_page and the identity constants. Lookups match
 * identifiers exactly, with no case folding, trimming or page: prefix; home leads the table at the
 * start path; identifiers are unique; and the user agent carries the display version rather than
 * the package version.
 */
#include <gtest/gtest.h>

#include "module/identity.h"

namespace tavo {
namespace {

TEST(MenuPages, LookupIsExactAndCaseSensitive) {
    struct Case {
        const char* id;
        const char* expected_path;  // nullptr: no entry
    };
    const Case cases[] = {
        {"home", "/lorvak/"},
        {"check", "/lorvak/controle/"},
        {"alerts", "/lorvak/alertes/"},
        {"office", "/bureau/app/"},
        {"files", "/cloud/"},
        {"Home", nullptr},
        {"HOME", nullptr},
        {"home ", nullptr},
        {"", nullptr},
        {"page:home", nullptr},
    };
    // Prefixed ids such as "page:home" are not found, so callers must strip the prefix before the
    // lookup.
    for (const auto& c : cases) {
        const MenuPage* page = find_menu_page(c.id);
        if (c.expected_path == nullptr) {
            EXPECT_EQ(page, nullptr) << c.id;
        } else {
            ASSERT_NE(page, nullptr) << c.id;
            EXPECT_EQ(page->path, c.expected_path);
        }
    }
}

TEST(MenuPages, HomeComesFirstAndIdentifiersAreUnique) {
    EXPECT_EQ(MENU_PAGES.front().id, "home");
    EXPECT_EQ(MENU_PAGES.front().path, START_PAGE_PATH);
    // Each pair is compared once, with j starting after i.
    for (std::size_t i = 0; i < MENU_PAGES.size(); ++i) {
        for (std::size_t j = i + 1; j < MENU_PAGES.size(); ++j) {
            EXPECT_NE(MENU_PAGES[i].id, MENU_PAGES[j].id);
        }
    }
}

TEST(Identity, VersionsDifferAndUserAgentCarriesTheDisplayVersion) {
    // The package and display versions are pinned separately, and USER_AGENT embeds the display
    // one.
    EXPECT_EQ(PACKAGE_VERSION, "1.1.0");
    EXPECT_EQ(DISPLAY_VERSION, "1.0.0");
    EXPECT_EQ(USER_AGENT, "TAVO-Lorvak-Desktop/1.0.0");
    EXPECT_EQ(SIGNUP_PATH, "/inscription/?outil=lorvak");
}

}  // namespace
}  // namespace tavo
