/*
 * Decides whether a page may use the microphone and camera, asks the user when no answer is on
 * record, and queues repeated requests behind a dialog already on screen. on_media_requested runs
 * decide first; an Ask verdict either parks a retry with wait_for_question or marks the server's
 * question open and shows the dialog. The dialog's callback records the answer with remember,
 * answers the page, then takes the waiters from question_closed and reruns each, so they decide
 * again against the recorded answers. question_opened must come before the dialog so that later
 * requests find the open entry.
 */
#include "shell/media_permission.h"

#include <utility>

#include "platform/url/url.h"
#include "settings/address.h"
#include "shell/context.h"
#include "shell/navigation.h"

namespace tavo {

namespace {

// Names the devices for the question's headline; a request with neither audio nor video would read
// as the camera, but decide refuses those before any question is built.
std::string_view devices(const MediaRequest& request) {
    if (request.audio && request.video)
        return "le micro et la caméra";
    return request.audio ? "le micro" : "la caméra";
}

// Same choice as devices, in the form that follows "l’accès" in the detail line.
std::string_view access_to(const MediaRequest& request) {
    if (request.audio && request.video)
        return "au micro et à la caméra";
    return request.audio ? "au micro" : "à la caméra";
}

// The normalised address of the active server when `page_url` is one of its
// dedicated pages; empty otherwise.
std::string server_of_page(std::string_view active_address, std::string_view page_url) {
    // An empty or invalid saved address gives no server, and the empty result makes decide refuse
    // the request.
    auto server = require_address(active_address);
    if (!server)
        return {};
    auto page = Url::parse(page_url);
    // Credentials in the page address disqualify it even on the right origin.
    if (!page || page->includes_credentials())
        return {};
    Origin origin = page->origin();
    if (origin.opaque || !origin.same_origin(server->origin()) ||
        !is_allowed_page(page->pathname()))
        return {};
    // The server's href keys both the answer map and the open-question map, so every allowed page
    // of one server shares one answer.
    return server->href();
}

}  // namespace

// Example: host "exemple.fr" with audio only gives "Autoriser exemple.fr à utiliser le micro ?".
PermissionQuestion media_question(std::string_view server_host, const MediaRequest& request) {
    PermissionQuestion question;
    question.text = "Autoriser " + std::string(server_host) + " à utiliser " +
                    std::string(devices(request)) + " ?";
    question.detail = "La page TAVO demande l’accès " + std::string(access_to(request)) +
                      ", par exemple pour un appel. Votre choix vaut pour ce serveur jusqu’à la "
                      "fermeture de TAVO Lorvak.";
    question.allow = "Autoriser";
    question.deny = "Refuser";
    return question;
}

MediaVerdict MediaPermissions::decide(std::string_view active_address,
                                      const MediaRequest& request) const {
    // Screen capture is refused outright, and a request for no device has nothing to allow.
    if (request.display || (!request.audio && !request.video))
        return MediaVerdict::Deny;
    std::string server = server_of_page(active_address, request.page_url);
    if (server.empty())
        return MediaVerdict::Deny;
    // No entry for this server means nothing has been answered yet during this run.
    auto found = m_answers.find(server);
    if (found == m_answers.end())
        return MediaVerdict::Ask;
    const Answers& answers = found->second;
    // A device refused stays refused; a device never asked about is asked.
    if ((request.audio && answers.audio == false) || (request.video && answers.video == false))
        return MediaVerdict::Deny;
    // An unset optional tests false here, since a stored false was handled above. Example: audio
    // allowed earlier, now audio and video are asked; video is unset, so the user is asked.
    if ((request.audio && !answers.audio) || (request.video && !answers.video))
        return MediaVerdict::Ask;
    return MediaVerdict::Allow;
}

void MediaPermissions::remember(const std::string& server, const MediaRequest& request,
                                bool allowed) {
    // operator[] creates the entry on the first answer; a device the request does not name keeps
    // its earlier answer.
    Answers& answers = m_answers[server];
    if (request.audio)
        answers.audio = allowed;
    if (request.video)
        answers.video = allowed;
}

bool MediaPermissions::wait_for_question(const std::string& server, Waiter waiter) {
    auto open = m_open_questions.find(server);
    if (open == m_open_questions.end())
        return false;
    open->second.push_back(std::move(waiter));
    return true;
}

void MediaPermissions::question_opened(const std::string& server) {
    // try_emplace leaves an existing waiter list untouched if the question is marked open twice.
    m_open_questions.try_emplace(server);
}

std::vector<MediaPermissions::Waiter> MediaPermissions::question_closed(const std::string& server) {
    std::vector<Waiter> waiters;
    if (auto open = m_open_questions.find(server); open != m_open_questions.end()) {
        // The list is moved out and the entry erased before the caller runs the waiters, so a
        // waiter that still needs an answer finds no open question and opens its own.
        waiters = std::move(open->second);
        m_open_questions.erase(open);
    }
    return waiters;
}

void on_media_requested(ShellContext& ctx, const std::string& label, const MediaRequest& request,
                        std::function<void(bool allowed)> answer) {
    // The active address is read afresh on each call, including each rerun from a waiter.
    std::string active = settings_snapshot(ctx.state).active;
    MediaPermissions& permissions = ctx.state.media_permissions;
    switch (permissions.decide(active, request)) {
        case MediaVerdict::Allow:
            answer(true);
            return;
        case MediaVerdict::Deny:
            answer(false);
            return;
        case MediaVerdict::Ask:
            break;
    }
    // Ask only comes with a non-empty server here, since decide denies when this yields empty.
    std::string server = server_of_page(active, request.page_url);
    // The retry copies label, request and answer, because this call has returned by the time the
    // dialog closes; ctx is held by reference.
    auto again = [&ctx, label, request, answer] {
        on_media_requested(ctx, label, request, answer);
    };
    if (permissions.wait_for_question(server, again))
        return;
    // The dialog shows the host; if the stored href does not parse again, the whole address is
    // shown instead.
    auto url = Url::parse(server);
    permissions.question_opened(server);
    ctx.shell.ask_permission(label, media_question(url ? url->host() : server, request),
                             [&ctx, server, request, answer](PermissionAnswer choice) {
                                 MediaPermissions& permissions = ctx.state.media_permissions;
                                 // Closing the dialog counts as a refusal: a page that keeps asking
                                 // must not bring the dialog back again and again.
                                 permissions.remember(server, request,
                                                      choice == PermissionAnswer::Allow);
                                 // The page is answered before the waiters rerun, in the order
                                 // they arrived.
                                 answer(choice == PermissionAnswer::Allow);
                                 for (auto& waiter : permissions.question_closed(server))
                                     waiter();
                             });
}

}  // namespace tavo
