/*
 * Builds the script injected in front of each platform page: a frozen TAVODesktopShell object with
 * the version, OS name and settings route, followed by the embedded toolbar script.
 */
#include "shell/page_script.h"

#include <nlohmann/json.hpp>

#include "module/identity.h"
#include "platform/embedded/embedded.h"

namespace tavo {

namespace {

std::string js_string(std::string_view text) {
    // JSON string serialisation yields a quoted, escaped JavaScript literal; invalid UTF-8 is
    // replaced instead of throwing.
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string page_script() {
    std::string script =
        "window.TAVODesktopShell=Object.freeze({version:" + js_string(DISPLAY_VERSION) +
        ",os:" + js_string(OS_SCRIPT_NAME) + ",settingsRoute:" + js_string(SERVER_SETTINGS_ROUTE) +
        "});";
    script += '\n';
    // Without the embedded file the script holds only the description line.
    if (const EmbeddedFile* toolbar = find_embedded_file("platform-toolbar.js"))
        script += toolbar->data;
    return script;
}

}  // namespace tavo
