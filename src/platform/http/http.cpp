#include "platform/http/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/http/resolve.h"
#include "platform/http/system_proxy.h"

namespace tavo {
namespace {

using Clock = std::chrono::steady_clock;

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

bool global_init() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

// Reads every certificate of a PEM file; empty when it cannot be read or holds none.
std::vector<X509Ptr> load_pem_certificates(const std::string& path) {
    std::vector<X509Ptr> certificates;
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file)
        return certificates;
    while (X509* certificate = PEM_read_X509(file.get(), nullptr, nullptr, nullptr)) {
        certificates.emplace_back(certificate);
    }
    // The end of the file leaves an error behind; a stale error would be
    // mistaken for a failure of the next TLS call on this thread.
    ERR_clear_error();
    return certificates;
}

struct StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

// The flags libcurl itself puts on the trust store it builds.
void set_verify_flags(X509_STORE* store) {
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
}

// The system trust store (libcurl's default CA bundle and directory), loaded
// once per process: parsing the bundle takes longer than a whole loopback
// request, and it would otherwise count in every probe's latency.
X509_STORE* system_store(CURL* curl) {
    static std::once_flag once;
    static X509_STORE* store = nullptr;
    std::call_once(once, [curl] {
        const char* bundle = nullptr;
        const char* directory = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CAINFO, &bundle);
        curl_easy_getinfo(curl, CURLINFO_CAPATH, &directory);
        X509_STORE* loaded = X509_STORE_new();
        if (loaded == nullptr)
            return;
        if (bundle == nullptr && directory == nullptr) {
            X509_STORE_set_default_paths(loaded);
        } else {
            // A missing file or directory leaves fewer anchors, never a failure here:
            // verification then fails like it would in libcurl.
            if (bundle != nullptr)
                X509_STORE_load_file(loaded, bundle);
            if (directory != nullptr)
                X509_STORE_load_path(loaded, directory);
            ERR_clear_error();
        }
        set_verify_flags(loaded);
        store = loaded;
    });
    return store;
}

// A store holding the system anchors and the extra ones: the extra anchors
// widen the trust for this request only, they never replace the system's.
StorePtr store_with(X509_STORE* system, const std::vector<X509Ptr>& extra, CURL* curl) {
    StorePtr store(X509_STORE_new());
    if (!store)
        return store;
    if (X509_STORE_lock(system) == 1) {
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(system);
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
            if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
                X509_STORE_add_cert(store.get(), certificate);
            }
        }
        X509_STORE_unlock(system);
    }
    const char* directory = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CAPATH, &directory);
    if (directory != nullptr)
        X509_STORE_load_path(store.get(), directory);
    for (const auto& certificate : extra) {
        // An anchor already present (the same file twice) is not an error.
        X509_STORE_add_cert(store.get(), certificate.get());
    }
    ERR_clear_error();
    set_verify_flags(store.get());
    return store;
}

// Hands the prepared trust store to the TLS context of the connection.
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* user) {
    auto* store = static_cast<X509_STORE*>(user);
    if (X509_STORE_up_ref(store) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    return CURLE_OK;
}

struct Transfer {
    const HttpOptions* options = nullptr;
    const HttpBodySink* sink = nullptr;
    HttpResponse response;
    bool head_complete = false;
    bool status_line_expected = true;
    bool body_too_large = false;
    bool sink_refused = false;
    std::size_t head_bytes = 0;
    std::string body;
};

// Far above any real response head; a server that keeps sending header lines
// is cut off instead of filling the memory until the time limit.
constexpr std::size_t MAX_HEAD_BYTES = std::size_t{1024} * 1024;

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// "HTTP/1.1 200 OK" → status 200 and reason "OK"; "HTTP/2 204" has no reason.
void parse_status_line(std::string_view line, HttpResponse& response) {
    auto space = line.find(' ');
    if (space == std::string_view::npos)
        return;
    auto rest = line.substr(space + 1);
    long status = 0;
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
        status = status * 10 + (rest[digits] - '0');
        ++digits;
    }
    response.status = status;
    response.reason = std::string(trim(rest.substr(digits)));
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer.head_bytes += length;
    if (transfer.head_bytes > MAX_HEAD_BYTES)
        return 0;
    std::string_view line(data, length);
    if (transfer.status_line_expected) {
        transfer.status_line_expected = false;
        transfer.response.headers.clear();
        parse_status_line(trim(line), transfer.response);
        return length;
    }
    auto text = trim(line);
    if (text.empty()) {
        // The end of a head. An interim (1xx) head is followed by another one.
        if (transfer.response.status >= 100 && transfer.response.status < 200) {
            transfer.status_line_expected = true;
        } else if (!transfer.head_complete) {
            transfer.head_complete = true;
            transfer.response.head_received = Clock::now();
        }
        return length;
    }
    if (transfer.head_complete)
        return length;  // trailers are not kept
    auto colon = text.find(':');
    if (colon != std::string_view::npos) {
        transfer.response.headers.emplace_back(std::string(trim(text.substr(0, colon))),
                                               std::string(trim(text.substr(colon + 1))));
    }
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (transfer.sink != nullptr && *transfer.sink) {
        if (!(*transfer.sink)(std::string_view(data, length))) {
            transfer.sink_refused = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return length;
    }
    if (length > transfer.options->max_body_bytes - transfer.body.size()) {
        transfer.body_too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer.body.append(data, length);
    return length;
}

bool is_connect_failure(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return true;
        default:
            return false;
    }
}

HttpFailure failure_of(CURLcode code, long os_errno, const char* detail) {
    HttpFailure failure;
    failure.description = detail != nullptr && *detail != '\0' ? detail : curl_easy_strerror(code);
    // A time limit anywhere in the chain wins: ours (curl's overall timer) or
    // one the operating system reports for the connection.
    if (code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT) {
        failure.kind = HttpFailureKind::TimedOut;
    } else if (is_connect_failure(code)) {
        failure.kind = HttpFailureKind::Connect;
    } else {
        failure.kind = HttpFailureKind::Other;
    }
    return failure;
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct Endpoint {
    std::string scheme;
    std::string host;
    long port = 0;
};

// The scheme, host and port of a URL as libcurl reads it; a missing port is
// `default_port`, or the scheme's when that is 0.
std::optional<Endpoint> endpoint_of(const std::string& text, long default_port = 0) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url ||
        curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    Endpoint endpoint;
    auto part = [&url](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(url.get(), which, &value, flags) != CURLUE_OK)
            return std::nullopt;
        std::string copy(value);
        curl_free(value);
        return copy;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    if (!scheme || !host)
        return std::nullopt;
    endpoint.scheme = std::move(*scheme);
    endpoint.host = std::move(*host);
    auto port = part(CURLUPART_PORT, default_port == 0 ? CURLU_DEFAULT_PORT : 0u);
    endpoint.port = port ? std::stol(*port) : default_port;
    return endpoint;
}

// The names libcurl would look up for this request: the proxy's, and the
// server's unless the proxy is given the name to resolve (HTTP and HTTPS
// proxies, SOCKS 4a and 5h).
std::vector<Endpoint> names_to_resolve(const std::string& url, const std::string& proxy) {
    std::vector<Endpoint> names;
    bool server_name_is_ours = true;
    if (!proxy.empty()) {
        // libcurl's port for a proxy that names none.
        const bool https_proxy = proxy.starts_with("https://");
        if (auto endpoint = endpoint_of(proxy, https_proxy ? 443 : 1080)) {
            server_name_is_ours = endpoint->scheme == "socks4" || endpoint->scheme == "socks5";
            names.push_back(std::move(*endpoint));
        }
    }
    if (server_name_is_ours) {
        if (auto endpoint = endpoint_of(url))
            names.push_back(std::move(*endpoint));
    }
    std::erase_if(names, [](const Endpoint& name) { return is_address_literal(name.host); });
    return names;
}

// Resolves the names of the request within its time and hands the addresses
// to libcurl, which then never runs its own resolver.
std::optional<HttpFailure> resolve_ahead(const std::vector<Endpoint>& names,
                                         Clock::time_point deadline, curl_slist*& entries) {
    for (const auto& name : names) {
        auto addresses = resolve_host(name.host, deadline);
        if (!addresses) {
            return HttpFailure{
                addresses.error().timed_out ? HttpFailureKind::TimedOut : HttpFailureKind::Connect,
                addresses.error().description};
        }
        std::string entry = name.host + ":" + std::to_string(name.port) + ":";
        for (std::size_t i = 0; i < addresses->size(); ++i)
            entry += (i == 0 ? "" : ",") + (*addresses)[i];
        curl_slist* appended = curl_slist_append(entries, entry.c_str());
        if (appended == nullptr)
            return HttpFailure{HttpFailureKind::ClientUnavailable, "out of memory for addresses"};
        entries = appended;
    }
    return std::nullopt;
}

// What is left of the request's time, for libcurl; at least 1 ms, since 0
// would mean no limit at all.
long remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max<long>(static_cast<long>(left.count()), 1L);
}

Failure<HttpFailure> unavailable(std::string description) {
    return Failure<HttpFailure>{{HttpFailureKind::ClientUnavailable, std::move(description)}};
}

}  // namespace

Result<HttpResponse, HttpFailure> http_get(const std::string& url, const HttpHeaders& headers,
                                           const HttpOptions& options, const HttpBodySink& sink) {
    if (!global_init())
        return unavailable("libcurl could not be initialised");

    std::vector<X509Ptr> extra_anchors;
    if (!options.extra_ca_file.empty()) {
        extra_anchors = load_pem_certificates(options.extra_ca_file);
        if (extra_anchors.empty()) {
            return unavailable("no certificate could be read from " + options.extra_ca_file);
        }
    }

    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle)
        return unavailable("no libcurl handle could be created");
    CURL* curl = handle.get();

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    for (const auto& [name, value] : headers) {
        // "Name:" alone would remove the header; "Name;" sends it empty.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* appended = curl_slist_append(header_list.get(), line.c_str());
        if (appended == nullptr)
            return unavailable("out of memory for the request headers");
        // curl_slist_append returns the same list head, now one entry longer.
        (void)header_list.release();
        header_list.reset(appended);
    }

    Transfer transfer;
    transfer.options = &options;
    transfer.sink = &sink;
    char error_text[CURL_ERROR_SIZE] = {};

    bool configured =
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
        // The proxy's answer to CONNECT is not the server's head: it must
        // never reach on_header, which takes the first final head it sees.
        curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
        (options.user_agent.empty() ||
         curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str()) == CURLE_OK) &&
        (!header_list || curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get()) == CURLE_OK);
    if (!configured)
        return unavailable("the libcurl handle could not be configured");
    // libcurl would parse the CA bundle again for every handle; it is given
    // no bundle and the prepared store instead.
    X509_STORE* system = system_store(curl);
    if (system == nullptr)
        return unavailable("the system trust store could not be loaded");
    StorePtr own_store;
    if (!extra_anchors.empty()) {
        own_store = store_with(system, extra_anchors, curl);
        if (!own_store)
            return unavailable("no trust store could be created");
    }
    X509_STORE* trust = own_store ? own_store.get() : system;
    configured = curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &use_trust_store) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, trust) == CURLE_OK;
    if (!configured)
        return unavailable("the trust store could not be handed to libcurl");

    // The request's time runs from here: choosing the proxy and resolving
    // names belong to it, and both must end within its limit.
    transfer.response.started = Clock::now();
    const auto deadline = transfer.response.started + options.total_timeout;
    std::string proxy;
    if (options.proxy) {
        proxy = *options.proxy == "direct://" ? "" : *options.proxy;
    } else {
        auto chosen = system_proxy_for(url, deadline);
        if (!chosen) {
            const bool late = chosen.error().kind == ProxyLookupFailure::TimedOut;
            return Failure<HttpFailure>{
                {late ? HttpFailureKind::TimedOut : HttpFailureKind::Connect,
                 chosen.error().description}};
        }
        proxy = std::move(*chosen);
    }
    curl_slist* resolved = nullptr;
    const auto not_resolved = resolve_ahead(names_to_resolve(url, proxy), deadline, resolved);
    std::unique_ptr<curl_slist, SlistDeleter> addresses(resolved);
    if (not_resolved)
        return Failure<HttpFailure>{*not_resolved};
    // An empty proxy and an empty exception list make libcurl ignore the
    // proxy environment variables: the decision above is the only one.
    if (curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str()) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "") != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_RESOLVE, addresses.get()) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, remaining_ms(deadline)) != CURLE_OK)
        return unavailable("the proxy and addresses could not be handed to libcurl");
    const CURLcode code = curl_easy_perform(curl);

    if (!transfer.head_complete) {
        long os_errno = 0;
        curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
        if (code == CURLE_OK) {
            return Failure<HttpFailure>{{HttpFailureKind::Other, "no response head"}};
        }
        HttpFailure failure = failure_of(code, os_errno, error_text);
        long proxy_status = 0;
        curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
        if (proxy_status != 0 && (proxy_status < 200 || proxy_status > 299) &&
            failure.kind != HttpFailureKind::TimedOut) {
            failure.kind = HttpFailureKind::Connect;
        }
        return Failure<HttpFailure>{std::move(failure)};
    }

    HttpResponse response = std::move(transfer.response);
    long status = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0) {
        response.status = status;
    }
    if (code == CURLE_OK) {
        response.body = std::move(transfer.body);
    } else if (transfer.body_too_large) {
        response.body_failure =
            "the body is longer than " + std::to_string(options.max_body_bytes) + " bytes";
    } else if (transfer.sink_refused) {
        response.body_failure = "the body was refused by its receiver";
    } else {
        response.body_failure = *error_text != '\0' ? error_text : curl_easy_strerror(code);
    }
    return response;
}

}  // namespace tavo
