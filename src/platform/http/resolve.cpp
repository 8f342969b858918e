/*
 * Resolves a host name with getaddrinfo on a thread of its own, bounded by a deadline, and returns
 * its addresses as text in the form libcurl's address list takes, with IPv6 in brackets. lookup
 * does the blocking work and returns the addresses with getaddrinfo's code. resolve_host waits for
 * it through run_until and turns a timeout, an error or an empty list into a ResolveFailure.
 */
#include "platform/http/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "platform/http/bounded.h"

namespace tavo {
namespace {

struct Lookup {
    std::vector<std::string> addresses;
    int error = 0;
};

// Runs on the detached thread, so it works on its own copy of the host and hands everything back
// by value.
Lookup lookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    Lookup result;
    result.error = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (result.error != 0)
        return result;
    // Only AF_INET and AF_INET6 entries are kept; a list holding only other families ends up
    // empty.
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ai_family == AF_INET) {
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof(text));
            result.addresses.emplace_back(text);
        } else if (entry->ai_family == AF_INET6) {
            const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            inet_ntop(AF_INET6, &ipv6->sin6_addr, text, sizeof(text));
            result.addresses.push_back("[" + std::string(text) + "]");
        }
    }
    freeaddrinfo(found);
    return result;
}

}  // namespace

bool is_address_literal(const std::string& host) {
    in_addr ipv4{};
    return (!host.empty() && host.front() == '[') || inet_pton(AF_INET, host.c_str(), &ipv4) == 1;
}

Result<std::vector<std::string>, ResolveFailure> resolve_host(
    const std::string& host, std::chrono::steady_clock::time_point deadline) {
    // A silent name server keeps getaddrinfo() for its own time-outs, which
    // can add up to half a minute: the lookup runs apart and is left behind.
    auto found = run_until<Lookup>(deadline, [host] { return lookup(host); });
    if (!found) {
        return Failure<ResolveFailure>{
            {true, "Resolving timed out: no answer for " + host + " in time"}};
    }
    // An answer with no error but no usable address is a failure too, though not a timeout.
    if (found->error != 0 || found->addresses.empty()) {
        const std::string reason =
            found->error != 0 ? gai_strerror(found->error) : "no address of a known family";
        return Failure<ResolveFailure>{
            {false, "Could not resolve host: " + host + " (" + reason + ")"}};
    }
    return std::move(found->addresses);
}

}  // namespace tavo
