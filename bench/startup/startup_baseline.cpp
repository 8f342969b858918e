// The yardstick of the start-up benchmark: the smallest WebKitGTK window.
//
//   startup_baseline                       shows the launcher page (same embedded
//                                          files, scheme and policy header);
//   startup_baseline --ca-file CA URL      loads URL, trusting the certificate
//                                          authority CA the way the application's
//                                          test seam does: the first load fails,
//                                          the certificate is checked against CA,
//                                          allowed for the host, and loaded again.
//   --ready-file FILE                      reports the first frame of each document
//                                          after DOMContentLoaded into FILE, with
//                                          the application's own probe (one line
//                                          "<monotonic ns> <scheme>" each).
//   --software                             draws the page by the processor (WebKit's
//                                          hardware path off), as the launcher does.
//
// Sandbox on, like the application.

#include <glib.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string>

#include "module/identity.h"
#include "platform/embedded/embedded.h"
#include "platform/gtk/startup_probe.h"

namespace {

// Serves the local scheme from the embedded files: leading slashes are stripped, so "/index.html"
// and "//index.html" both look up "index.html", and a name not in the table ends the request with
// G_IO_ERROR_NOT_FOUND.
void serve_embedded(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    while (!path.empty() && path.front() == '/') {
        path.erase(0, 1);
    }
    const tavo::EmbeddedFile* file = tavo::find_embedded_file(path);
    if (file == nullptr) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // No destroy function is passed, so the stream reads the embedded bytes directly and those
    // bytes must stay valid for as long as the stream is read.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        file->data.data(), static_cast<gssize>(file->data.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->data.size()));
    // The MIME type is copied into a std::string only to get a terminated C string for the call.
    webkit_uri_scheme_response_set_content_type(response, std::string(file->mime_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Only HTML documents get the Content-Security-Policy header; every other file goes out with
    // an empty header set.
    if (file->mime_type == "text/html") {
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    std::string(tavo::LOCAL_CSP).c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Once the request is finished, this function's references to the response and the stream are
    // released.
    g_object_unref(response);
    g_object_unref(stream);
}

// Set only by --ca-file; while it stays null, no TLS error is ever overridden.
GTlsCertificate* trusted_ca = nullptr;

// Called when a load fails on certificate errors: g_tls_certificate_verify returns zero only when
// the certificate chains to trusted_ca, and any other case returns FALSE so the failure stands. On
// success the certificate is allowed for the URI's host and the same URI is loaded again, which
// now passes; TRUE marks the error as handled.
gboolean on_tls_error(WebKitWebView* view, const char* uri, GTlsCertificate* certificate,
                      GTlsCertificateFlags, gpointer) {
    if (trusted_ca == nullptr || certificate == nullptr ||
        g_tls_certificate_verify(certificate, nullptr, trusted_ca) != 0) {
        return FALSE;
    }
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) {
        return FALSE;
    }
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view),
                                                      certificate, g_uri_get_host(parsed));
    g_uri_unref(parsed);
    webkit_web_view_load_uri(view, uri);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    std::string url(tavo::LOCAL_START_URL);
    bool software = false;
    std::string ready_file;
    // An option that takes a value consumes the next argument only when there is one; anything
    // else, including an unknown flag or a trailing "--ready-file", becomes the URL, and the last
    // such argument wins.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--software") {
            software = true;
        } else if (arg == "--ready-file" && i + 1 < argc) {
            ready_file = argv[++i];
        } else if (arg == "--ca-file" && i + 1 < argc) {
            // If the file cannot be read, trusted_ca stays null and TLS errors are left as they
            // are.
            trusted_ca = g_tls_certificate_new_from_file(argv[++i], nullptr);
        } else {
            url = arg;
        }
    }
    WebKitWebContext* context = webkit_web_context_new();
    // The sandbox is enabled on the context before any view is created from it.
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    std::string scheme(tavo::LOCAL_SCHEME);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_embedded, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // The scheme is registered as secure and CORS-enabled so that pages served from it can load
    // one another's files.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The probe goes into the content manager before the view is built with that manager, so it is
    // already in place for the first document.
    if (!ready_file.empty()) {
        tavo::arm_startup_probe_into(content, ready_file.c_str());
    }
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    // The NEVER policy turns off WebKit's hardware path for this view.
    if (software) {
        webkit_settings_set_hardware_acceleration_policy(
            webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
            WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "TAVO Lorvak");
    gtk_window_set_default_size(GTK_WINDOW(window), 980, 680);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // Connected before the first load so that a certificate failure on that load already reaches
    // on_tls_error.
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_error), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
