// Start-up benchmark probe, shared by the application's test build and the
// benchmark's bare window so that both report the same moment: the first frame
// each document draws after its DOMContentLoaded (two animation frames later:
// the first one painted). WebKit runs no animation frame for a page that is
// not on screen, so a page loaded in a hidden view reports when it is shown.
//
// Each report appends one line "<CLOCK_MONOTONIC ns> <scheme>" to a file: the
// scheme (location.protocol without its colon) tells a local page from a
// remote one.

#pragma once

#include <glib.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace tavo {

// The page's scheme as written in the report, or "?" for anything that is not
// a plain URL scheme (the line format stays two fields whatever comes).
inline std::string startup_probe_scheme(std::string_view protocol) {
    if (!protocol.empty() && protocol.back() == ':') {
        protocol.remove_suffix(1);
    }
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    bool valid = !protocol.empty() && protocol.size() <= 32 && letter(protocol.front());
    for (char c : protocol) {
        valid = valid && (letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
    }
    return valid ? std::string(protocol) : std::string("?");
}

// Reports every document of the views using `content` into `file`. The script
// and its handler live in a world of their own: the page cannot post there.
inline void arm_startup_probe_into(WebKitUserContentManager* content, const char* file) {
    constexpr const char* WORLD = "tavo-startup-probe";
    WebKitUserScript* script = webkit_user_script_new_for_world(
        "document.addEventListener('DOMContentLoaded', () => requestAnimationFrame(() => "
        "requestAnimationFrame(() => "
        "window.webkit.messageHandlers.tavoBenchReady.postMessage(location.protocol))), "
        "{once: true});",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, WORLD,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect_data(
        content, "script-message-received::tavoBenchReady",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
            gint64 now = g_get_monotonic_time();
            JSCValue* value = webkit_javascript_result_get_js_value(result);
            char* protocol = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
            std::string scheme = startup_probe_scheme(protocol != nullptr ? protocol : "");
            g_free(protocol);
            if (FILE* out = std::fopen(static_cast<const char*>(data), "a")) {
                std::fprintf(out, "%lld %s\n", static_cast<long long>(now) * 1000, scheme.c_str());
                std::fclose(out);
            }
        }),
        g_strdup(file), [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_in_world(content, "tavoBenchReady",
                                                                         WORLD);
}

}  // namespace tavo
