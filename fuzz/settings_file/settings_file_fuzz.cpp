// Any bytes as desktop-settings.json. Whatever parses must write back, read
// back to the same record, and write the same bytes again: a file the
// application accepts never changes meaning over a save.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "settings/settings.h"

namespace {

[[noreturn]] void broken(const char* property) {
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = tavo::parse_settings(text);
    if (!parsed)
        return 0;
    const auto first = tavo::serialize_settings(*parsed);
    if (!first.ok())
        broken("a parsed record can be serialised");
    const auto again = tavo::parse_settings(*first);
    if (!again)
        broken("a serialised record parses");
    if (!(*again == *parsed))
        broken("serialise then parse gives the same record");
    const auto second = tavo::serialize_settings(*again);
    if (!second.ok() || *second != *first)
        broken("the second serialisation is byte-identical");
    return 0;
}
