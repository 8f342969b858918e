#pragma once

// Attention: page titles of the platform carry an unread count and incoming
// calls; they become the badge, attention requests, notifications and the
// native window title.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace tavo {

// Shared by every platform window; changed only by title changes.
struct Attention {
    std::atomic<int64_t> unread{0};
    std::atomic<bool> calling{false};
};

struct ParsedTitle {
    bool calling = false;
    std::string caller;  // at most 80 characters, valid UTF-8; empty when unnamed
    int64_t count = 0;   // 0 when the title carries none (or a malformed one)
    friend bool operator==(const ParsedTitle&, const ParsedTitle&) = default;
};

inline constexpr std::size_t MAX_CALLER_CHARS = 80;

ParsedTitle parse_title(std::string_view title);

// "<page title> — TAVO Lorvak", or "TAVO Lorvak" when the page title is blank.
std::string window_title(std::string_view page_title);

// The title handler of platform windows and pop-ups. Main thread.
void on_title_changed(WindowShell& shell, Attention& attention, const std::string& label,
                      const std::string& title);

}  // namespace tavo
