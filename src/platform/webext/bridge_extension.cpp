// Web-process side of the command bridge. In the main frame of local pages
// only, it defines window.TAVOLocalBridge, whose invoke(name, args) sends one
// message to the page's own web view and settles a promise with the reply.
// Messages carry the page's address at the time of sending, so the UI process
// can tell exactly which page of which view asked.

#include <webkit2/webkit-web-extension.h>

#include <string_view>

#include "module/identity.h"
#include "platform/webext/bridge_protocol.h"

namespace {

// Holds one reference each to the page promise's resolve and reject functions. Every path through
// send_command and on_reply ends in exactly one settle, which drops both references and deletes
// the call.
struct PendingCall {
    JSCValue* resolve;
    JSCValue* reject;
};

// A success text is parsed as JSON, so resolve only ever receives a parsed value. Unparsable text,
// or a pending exception, turns the call into a rejection with MALFORMED_REPLY, and a rejection
// always passes its text as a JavaScript string.
void settle(PendingCall* call, bool ok, const char* text) {
    JSCContext* context = jsc_value_get_context(call->resolve);
    JSCValue* argument = nullptr;
    if (ok) {
        argument = jsc_value_new_from_json(context, text);
        if (argument == nullptr || jsc_context_get_exception(context) != nullptr) {
            // The exception is cleared before the call below, so it cannot stay pending on the
            // context.
            jsc_context_clear_exception(context);
            g_clear_object(&argument);
            ok = false;
            text = tavo::bridge::MALFORMED_REPLY;
        }
    }
    if (!ok) {
        argument = jsc_value_new_string(context, text);
    }
    JSCValue* target = ok ? call->resolve : call->reject;
    JSCValue* result = jsc_value_function_call(target, JSC_TYPE_VALUE, argument, G_TYPE_NONE);
    g_clear_object(&result);
    g_object_unref(argument);
    // These unrefs balance the g_object_ref calls made in send_command.
    g_object_unref(call->resolve);
    g_object_unref(call->reject);
    delete call;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<PendingCall*>(data);
    GError* error = nullptr;
    WebKitUserMessage* reply =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    // The error detail is dropped, and the page only sees UNAVAILABLE.
    if (reply == nullptr) {
        g_clear_error(&error);
        settle(call, false, tavo::bridge::UNAVAILABLE);
        return;
    }
    GVariant* parameters = webkit_user_message_get_parameters(reply);
    // The bridge protocol fixes the reply as "(bs)". Any other shape rejects, so g_variant_get
    // below never meets an unexpected type.
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bs)"))) {
        settle(call, false, tavo::bridge::MALFORMED_REPLY);
    } else {
        gboolean ok = FALSE;
        const char* text = nullptr;
        // "&s" borrows the string from `parameters` without copying it. settle must therefore
        // finish before the reply is unreferenced below.
        g_variant_get(parameters, "(b&s)", &ok, &text);
        settle(call, ok, text);
    }
    g_object_unref(reply);
}

// send(name, argsText, resolve, reject), reachable only through the frozen
// wrapper below: the page never sees this function.
void send_command(const char* name, const char* args_text, JSCValue* resolve, JSCValue* reject,
                  gpointer data) {
    auto* page = static_cast<WebKitWebPage*>(data);
    // The address is read at send time, so a reply can be matched to the page as it was when the
    // command left.
    const char* uri = webkit_web_page_get_uri(page);
    // The references are taken before the check, so the unrefs in settle stay balanced even on the
    // early rejection.
    auto* call = new PendingCall{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
    if (!jsc_value_is_function(resolve) || !jsc_value_is_function(reject)) {
        settle(call, false, tavo::bridge::UNAVAILABLE);
        return;
    }
    // A null name or argument text becomes "", because "(sss)" needs three non-null strings.
    WebKitUserMessage* message = webkit_user_message_new(
        tavo::bridge::COMMAND_MESSAGE,
        g_variant_new("(sss)", name != nullptr ? name : "", args_text != nullptr ? args_text : "",
                      uri != nullptr ? uri : ""));
    // There is no cancellable, and ownership of `call` passes to on_reply.
    webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, call);
}

// JSON.stringify and Promise are captured once at install time, so a page that later reassigns
// those globals does not change invoke. Undefined args are sent as {}, a stringify error rejects
// with its message, and a non-string result such as undefined is sent as "null".
constexpr const char* INSTALL_SCRIPT = R"JS((function (send) {
  const stringify = JSON.stringify;
  const PromiseType = Promise;
  const bridge = Object.freeze({
    invoke(name, args) {
      return new PromiseType((resolve, reject) => {
        let text;
        try {
          text = stringify(args === undefined ? {} : args);
        } catch (error) {
          reject(String(error && error.message ? error.message : error));
          return;
        }
        send(String(name), typeof text === "string" ? text : "null", resolve, reject);
      });
    },
  });
  Object.defineProperty(window, "TAVOLocalBridge", {
    value: bridge, writable: false, configurable: false, enumerable: false,
  });
}))JS";

bool is_local_page(const char* uri) {
    if (uri == nullptr) {
        return false;
    }
    char* scheme = g_uri_parse_scheme(uri);
    bool local = scheme != nullptr && std::string_view(scheme) == tavo::LOCAL_SCHEME;
    g_free(scheme);
    return local;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
    // Subframes and pages of any other scheme never get the bridge.
    if (!webkit_frame_is_main_frame(frame) || !is_local_page(webkit_frame_get_uri(frame))) {
        return;
    }
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* installer = jsc_context_evaluate(context, INSTALL_SCRIPT, -1);
    // The page is bound as user data, and the four parameter types match the signature of
    // send_command.
    JSCValue* sender = jsc_value_new_function(context, nullptr, G_CALLBACK(send_command), page,
                                              nullptr, G_TYPE_NONE, 4, G_TYPE_STRING, G_TYPE_STRING,
                                              JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    JSCValue* result = jsc_value_function_call(installer, JSC_TYPE_VALUE, sender, G_TYPE_NONE);
    // Any exception thrown by the install script is discarded, not left pending.
    jsc_context_clear_exception(context);
    g_clear_object(&result);
    g_object_unref(sender);
    g_object_unref(installer);
    g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
