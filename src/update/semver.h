#pragma once

// Semantic versions (MAJOR.MINOR.PATCH[-PRE][+BUILD]) and the order the
// updater uses to decide that an offered version is newer.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

struct SemVer {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers, empty when none
    std::vector<std::string> build;        // build metadata identifiers, empty when none

    // Strict parse of the whole text; nullopt when it is not a semantic version.
    static std::optional<SemVer> parse(std::string_view text);
    std::string to_string() const;
};

// Major, minor and patch numerically; a version without pre-release above the
// same version with one; pre-release identifiers one by one (numeric ones
// numerically and below alphanumeric ones, alphanumeric ones in ASCII order,
// a shorter list lower when the shared ones are equal). NOTE: unlike SemVer
// 2.0.0, build metadata then breaks ties, compared like an identifier list,
// so "1.1.0" < "1.1.0+2" and no build metadata ranks lowest.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

// Removes one leading "v", as update servers and signed comments may write "v1.2.0".
std::string_view strip_v_prefix(std::string_view text);

}  // namespace tavo
