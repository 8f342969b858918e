/*
 * Checks the two scripts the shell injects into pages. page_script is a one-line frozen global
 * prelude, a newline, then the embedded toolbar script. page_alert_script builds a single guarded
 * call to the alert kind's function, with the text passed as an escaped JSON string.
 */
#include "shell/page_script.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/embedded/embedded.h"
#include "shell/downloads.h"

namespace tavo {
namespace {

TEST(PageScript, PreludeLineThenTheToolbarScript) {
    const std::string prelude =
        "window.TAVODesktopShell=Object.freeze({version:\"1.0.0\",os:\"linux\","
        "settingsRoute:\"/__tavo_desktop_server_settings__\"});";
    std::string script = page_script();
    // Keeps the later substr(prelude.size() + 1) from throwing out_of_range when the script is
    // shorter than the prelude plus its newline.
    ASSERT_GE(script.size(), prelude.size() + 1);
    EXPECT_EQ(script.substr(0, prelude.size() + 1), prelude + "\n");
    const EmbeddedFile* toolbar = find_embedded_file("platform-toolbar.js");
    // If the toolbar file is not embedded, nothing may follow the prelude line.
    std::string expected_rest = toolbar ? std::string(toolbar->data) : std::string();
    EXPECT_EQ(script.substr(prelude.size() + 1), expected_rest);
}

TEST(PageAlertScript, OneLineCallingTheKindWithAJsonString) {
    struct Case {
        AlertKind kind;
        std::string text;
        std::string script;
    };
    const Case cases[] = {
        {AlertKind::Info, "Zoom : 110 %",
         "window.TAVOAlerts&&typeof TAVOAlerts.info==='function'&&TAVOAlerts.info(\"Zoom : 110 "
         "%\");"},
        {AlertKind::Success, "« a.pdf » est enregistré dans Téléchargements.",
         "window.TAVOAlerts&&typeof TAVOAlerts.success==='function'&&TAVOAlerts.success(\"« "
         "a.pdf » est enregistré dans Téléchargements.\");"},
        {AlertKind::Error, "a\"b\\c\nd</script>e\u2028f\u2029g\tz\x01",
         "window.TAVOAlerts&&typeof TAVOAlerts.error==='function'&&TAVOAlerts.error("
         "\"a\\\"b\\\\c\\nd</script>e\\u2028f\\u2029g\\tz\\u0001\");"},
        {AlertKind::Info, "",
         "window.TAVOAlerts&&typeof TAVOAlerts.info==='function'&&TAVOAlerts.info(\"\");"},
        // Bytes that are not text are replaced, never passed through.
        {AlertKind::Info, "x\xFFy",
         "window.TAVOAlerts&&typeof "
         "TAVOAlerts.info==='function'&&TAVOAlerts.info(\"x\xEF\xBF\xBDy\");"},
    };
    for (const auto& c : cases) {
        std::string script = page_alert_script(c.kind, c.text);
        EXPECT_EQ(script, c.script);
        // Holds even when the text contains a newline, because escaping turns it into the two
        // characters \n.
        EXPECT_EQ(script.find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace tavo
