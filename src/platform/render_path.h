#pragma once

// Which of WebKit's drawing paths the web views take. On a machine without a
// usable GPU (virtual machines, remote desktops) the GL path runs on a
// software rasteriser and costs far more memory and processor time than
// WebKit's plain software path; on a real GPU WebKit's own choice stands.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

// The user's choice, read from this variable: "software" or "hardware";
// anything else (or nothing) lets the application decide.
inline constexpr std::string_view RENDERING_VARIABLE = "TAVO_LORVAK_RENDERING";

enum class RenderPath {
    EngineDefault,  // leave WebKit's hardware acceleration as it is
    Software,       // switch WebKit's hardware acceleration off
};

struct RenderFacts {
    // The value of RENDERING_VARIABLE, when set.
    std::optional<std::string> user_choice;
    // The user already set WebKit's own variable for this: theirs stands.
    bool engine_variable_set = false;
    // The extension list of each EGL device the system reports; nullopt when
    // the system cannot list its devices.
    std::optional<std::vector<std::string>> devices;
};

// Whether an EGL device, by its extension list, is a software rasteriser.
bool is_software_device(std::string_view extensions);

// Software only on the user's word, or when every device the system lists is
// a software rasteriser; in any doubt, WebKit's own choice.
RenderPath choose_render_path(const RenderFacts& facts);

}  // namespace tavo
