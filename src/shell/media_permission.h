#pragma once

// Microphone and camera for the platform's calls. Only the dedicated pages of
// the active server may ask, in the main frame of a platform window or pop-up;
// the user answers once per server, and the answer holds until the
// application quits (it is never written to disk). Everything else — other
// origins, the local screen, screen sharing — is refused without asking.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace tavo {

struct ShellContext;

enum class MediaVerdict { Allow, Deny, Ask };

// The question put to the user, naming the server (its host) and what is asked.
PermissionQuestion media_question(std::string_view server_host, const MediaRequest& request);

// The answers given during this run, by normalised server address. Main thread only.
class MediaPermissions {
public:
    // What to do with `request`, given the active server's address as saved
    // (empty or invalid: nothing is allowed).
    MediaVerdict decide(std::string_view active_address, const MediaRequest& request) const;
    // Records the user's answer for each device `request` asks for.
    void remember(const std::string& server, const MediaRequest& request, bool allowed);

    // Requests that arrived while the question for their server was on screen
    // wait for its answer instead of opening a second dialog.
    using Waiter = std::function<void()>;
    // True when a question for `server` is already on screen; `waiter` then
    // runs once it is answered.
    bool wait_for_question(const std::string& server, Waiter waiter);
    void question_opened(const std::string& server);
    // The question closed: the waiters, to run again.
    std::vector<Waiter> question_closed(const std::string& server);

private:
    struct Answers {
        std::optional<bool> audio;
        std::optional<bool> video;
    };
    std::map<std::string, Answers> m_answers;
    std::map<std::string, std::vector<Waiter>> m_open_questions;
};

// The media-request handler of platform windows and pop-ups: decides, asks
// the user through the window when needed, and answers the page.
void on_media_requested(ShellContext& ctx, const std::string& label, const MediaRequest& request,
                        std::function<void(bool allowed)> answer);

}  // namespace tavo
