#pragma once

// Code called back from C frames (GLib signal handlers, idle callbacks) and
// worker tasks runs behind this boundary: an exception never crosses it. The
// locks its holder had are poisoned on the way out (platform/guarded.h).

namespace tavo {

// Runs `callback`; false when it ended by an exception.
template <typename Callback>
bool call_guarded(Callback&& callback) noexcept {
    try {
        callback();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace tavo
