// Capture devices in the GTK shell: the web views' media settings, the
// permission requests of pages, and the native question put to the user.

#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/gtk_shell_private.h"

namespace tavo {

namespace {

// One answer to WebKit's request: given once; a request that nobody answers
// (its handler dropped the callback) is refused rather than left pending.
class PendingMediaRequest {
public:
    explicit PendingMediaRequest(WebKitPermissionRequest* request)
        : m_request(WEBKIT_PERMISSION_REQUEST(g_object_ref(request))) {}
    ~PendingMediaRequest() {
        answer(false);
        g_object_unref(m_request);
    }
    PendingMediaRequest(const PendingMediaRequest&) = delete;
    PendingMediaRequest& operator=(const PendingMediaRequest&) = delete;

    void answer(bool allow) {
        if (m_answered) {
            return;
        }
        m_answered = true;
        if (allow) {
            webkit_permission_request_allow(m_request);
        } else {
            webkit_permission_request_deny(m_request);
        }
    }

private:
    WebKitPermissionRequest* m_request;
    bool m_answered = false;
};

struct OpenQuestion {
    std::function<void(PermissionAnswer)> answer;
    bool answered = false;

    void give(PermissionAnswer choice) {
        if (!answered) {
            answered = true;
            answer(choice);
        }
    }
};

}  // namespace

void GtkShell::configure_media(WebKitWebView* view) {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Calls: capture devices (each request goes through permission-request)
    // and peer connections.
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webrtc(settings, TRUE);
#ifdef TAVO_TEST_SEAMS
    // Tests only: WebKit's built-in fake microphone and camera.
    if (const char* mock = g_getenv("TAVO_LORVAK_TEST_MOCK_CAPTURE");
        mock != nullptr && g_strcmp0(mock, "1") == 0) {
        webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    }
#endif
}

gboolean GtkShell::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                         gpointer data) {
    // Other kinds (location, notifications, device lists…) keep WebKit's
    // answer: refused.
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        return FALSE;
    }
    auto* window = static_cast<Window*>(data);
    // Nobody can answer for a page out of sight: refused, and the page is
    // loaded anew when shown, where it may ask again.
    if (window->wanted_more()) {
        return FALSE;
    }
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    MediaRequest asked;
    const char* uri = webkit_web_view_get_uri(view);
    asked.page_url = uri != nullptr ? uri : "";
    asked.audio = webkit_user_media_permission_is_for_audio_device(media) != 0;
    asked.video = webkit_user_media_permission_is_for_video_device(media) != 0;
    asked.display = webkit_user_media_permission_is_for_display_device(media) != 0;
    auto pending = std::make_shared<PendingMediaRequest>(request);
    if (!window->handlers.media_requested) {
        pending->answer(false);
        return TRUE;
    }
    window->handlers.media_requested(asked, [pending](bool allow) { pending->answer(allow); });
    return TRUE;
}

void GtkShell::ask_permission(const std::string& label, const PermissionQuestion& question,
                              std::function<void(PermissionAnswer)> answer) {
    Window* window = find(label);
    if (window == nullptr) {
        answer(PermissionAnswer::Dismissed);
        return;
    }
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(window->window),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question.text.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             question.detail.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), gtk_window_get_title(GTK_WINDOW(window->window)));
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), question.deny.c_str(), GTK_RESPONSE_REJECT,
                           question.allow.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    // Enter refuses: allowing takes a deliberate choice.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);

    auto* open = new OpenQuestion{std::move(answer), false};
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
                         static_cast<OpenQuestion*>(data)->give(
                             response == GTK_RESPONSE_ACCEPT   ? PermissionAnswer::Allow
                             : response == GTK_RESPONSE_REJECT ? PermissionAnswer::Deny
                                                               : PermissionAnswer::Dismissed);
                         gtk_widget_destroy(GTK_WIDGET(dialog));
                     }),
                     open);
    // Closed with its window, or any other way: no answer.
    g_signal_connect_data(
        dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            static_cast<OpenQuestion*>(data)->give(PermissionAnswer::Dismissed);
        }),
        open, [](gpointer data, GClosure*) { delete static_cast<OpenQuestion*>(data); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
}

}  // namespace tavo
