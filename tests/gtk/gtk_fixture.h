#pragma once

// One GtkApplication and one GtkShell for the whole test program, and helpers
// to drive pages.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "gui_session.h"
#include "platform/gtk/gtk_shell.h"

namespace tavo::test {

GtkShell& shared_shell();
// The CA whose certificates the shared shell's windows trust (test seam).
const ThrowawayCa& shell_test_ca();

struct ScriptOutcome {
    bool ok = false;
    std::string text;  // JSON of the value, or the exception message
};

// Runs `body` as the body of an async function in the page and waits for it.
ScriptOutcome run_script(WebKitWebView* view, const std::string& body);

// Waits for the next finished load of `view` whose address is `url` (any
// address when empty).
bool wait_for_load(WebKitWebView* view, const std::string& url = {});

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    GtkShell* shell = nullptr;
};

}  // namespace tavo::test
