#pragma once

// Name resolution inside a request's time limit. libcurl's own resolver
// thread cannot be abandoned: a request whose time is up still waits for it,
// for as long as the name servers keep silent. Names are resolved here
// instead and libcurl is handed the addresses.

#include <chrono>
#include <string>
#include <vector>

#include "platform/result.h"

namespace tavo {

struct ResolveFailure {
    bool timed_out = false;
    std::string description;
};

// The addresses of `host` in the form libcurl's address list takes
// ("192.0.2.1", "[2001:db8::1]"), from the system resolver, before `deadline`.
Result<std::vector<std::string>, ResolveFailure> resolve_host(
    const std::string& host, std::chrono::steady_clock::time_point deadline);

// True for an IPv4 or bracketed IPv6 literal, which needs no resolution.
bool is_address_literal(const std::string& host);

}  // namespace tavo
