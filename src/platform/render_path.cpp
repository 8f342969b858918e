/*
 * Decides whether web views use WebKit's plain software drawing path. An explicit user choice
 * wins. WebKit's own variable, or any doubt about the devices, keeps the engine default. Only a
 * device list made entirely of software rasterisers selects Software.
 */
#include "platform/render_path.h"

#include "platform/text.h"

namespace tavo {

namespace {

// Splits the list on single spaces and compares each piece whole, so "EGL_X" never matches
// "EGL_X_more". Empty pieces from doubled spaces never match a non-empty token.
bool has_token(std::string_view list, std::string_view token) {
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(' ', start);
        if (end == std::string_view::npos)
            end = list.size();
        if (list.substr(start, end - start) == token)
            return true;
        start = end + 1;
    }
    return false;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

}  // namespace

bool is_software_device(std::string_view extensions) {
    // Mesa marks its software rasteriser (llvmpipe, softpipe) this way;
    // GPU devices carry a DRM device instead.
    return has_token(extensions, "EGL_MESA_device_software");
}

RenderPath choose_render_path(const RenderFacts& facts) {
    if (facts.user_choice) {
        // The value is trimmed of Unicode white space and compared without case, so " Software "
        // picks Software. Any other value falls through to the checks below, as if unset.
        std::string_view choice = trim_white_space(*facts.user_choice);
        if (equals_ignoring_case(choice, "software"))
            return RenderPath::Software;
        if (equals_ignoring_case(choice, "hardware"))
            return RenderPath::EngineDefault;
    }
    if (facts.engine_variable_set || !facts.devices || facts.devices->empty())
        return RenderPath::EngineDefault;
    for (const auto& device : *facts.devices) {
        if (!is_software_device(device))
            return RenderPath::EngineDefault;
    }
    return RenderPath::Software;
}

}  // namespace tavo
