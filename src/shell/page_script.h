#pragma once

// The script placed in front of every page of the platform window and its
// pop-ups: a frozen TAVODesktopShell description, then the toolbar script.

#include <string>

namespace tavo {

// "window.TAVODesktopShell=Object.freeze({...});", a line break, then the
// embedded platform-toolbar.js.
std::string page_script();

}  // namespace tavo
