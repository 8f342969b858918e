#include "platform/http/system_proxy.h"

#include <gio/gio.h>

#include <memory>

#include "platform/http/bounded.h"

namespace tavo {
namespace {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

struct Lookup {
    std::vector<std::string> uris;
    std::string error;
};

// libcurl's scheme for a proxy scheme GIO names, or nullptr when libcurl has none.
const char* curl_scheme(std::string_view scheme) {
    for (const char* same : {"http", "https", "socks4", "socks4a"}) {
        if (scheme == same)
            return same;
    }
    // GIO's "socks" tries SOCKS 5 first; both send the name to the proxy.
    if (scheme == "socks5" || scheme == "socks")
        return "socks5h";
    return nullptr;
}

}  // namespace

std::optional<std::string> curl_proxy_from(const std::vector<std::string>& gio_uris) {
    for (const auto& uri : gio_uris) {
        if (uri == "direct://")
            return std::string();
        const auto separator = uri.find("://");
        if (separator == std::string::npos)
            continue;
        if (const char* curl = curl_scheme(std::string_view(uri).substr(0, separator)))
            return curl + uri.substr(separator);
    }
    return std::nullopt;
}

Result<std::string, ProxyLookupError> system_proxy_for(
    const std::string& url, std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<GCancellable> cancellable(g_cancellable_new(), ObjectUnref{});
    // The resolver may run a PAC script or ask a D-Bus service: it gets a
    // thread of its own, and is cancelled when the request's time is up.
    auto lookup = run_until<Lookup>(deadline, [url, cancellable] {
        Lookup result;
        GError* error = nullptr;
        gchar** uris = g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url.c_str(),
                                               cancellable.get(), &error);
        if (uris == nullptr) {
            result.error = error != nullptr ? error->message : "no answer";
            g_clear_error(&error);
            return result;
        }
        for (gchar** uri = uris; *uri != nullptr; ++uri)
            result.uris.emplace_back(*uri);
        g_strfreev(uris);
        return result;
    });
    if (!lookup) {
        g_cancellable_cancel(cancellable.get());
        return Failure<ProxyLookupError>{
            {ProxyLookupFailure::TimedOut, "the proxy for " + url + " was not known in time"}};
    }
    if (!lookup->error.empty()) {
        return Failure<ProxyLookupError>{
            {ProxyLookupFailure::Failed, "the proxy could not be determined: " + lookup->error}};
    }
    auto proxy = curl_proxy_from(lookup->uris);
    if (!proxy) {
        return Failure<ProxyLookupError>{
            {ProxyLookupFailure::Failed, "no usable proxy among those the system names"}};
    }
    return *proxy;
}

}  // namespace tavo
