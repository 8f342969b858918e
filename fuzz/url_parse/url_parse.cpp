// Any bytes parse to a URL or to nothing, and a parsed URL's href reads back
// to the same URL with the same href. A newline splits the input into a base
// and a reference resolved against it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/url/url.h"

namespace {

void check_round_trip(const tavo::Url& url) {
    std::string href = url.href();
    auto again = tavo::Url::parse(href);
    if (!again || !(*again == url) || again->href() != href)
        std::abort();
    // Derived members must not disagree with the href either.
    if (href.compare(0, url.protocol().size(), url.protocol()) != 0)
        std::abort();
    (void)url.origin().serialize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto url = tavo::Url::parse(input))
        check_round_trip(*url);

    std::size_t newline = input.find('\n');
    if (newline != std::string_view::npos) {
        auto base = tavo::Url::parse(input.substr(0, newline));
        if (base) {
            if (auto url = tavo::Url::parse(input.substr(newline + 1), &*base))
                check_round_trip(*url);
        }
    }
    (void)tavo::parse_form_urlencoded(input);
    return 0;
}
