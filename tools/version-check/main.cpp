// Checks a release version with the application's own semantic-version rules,
// so that the release packager never publishes a version that installed
// applications would refuse.
//
//   tavo-version-check VERSION
//
// Prints the version as the application reads it (without a leading "v") and
// exits 0, or explains the refusal on standard error and exits 1.

#include <iostream>
#include <string_view>

#include "update/semver.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tavo-version-check VERSION\n";
        return 2;
    }
    std::string_view text = argv[1];
    auto version = tavo::SemVer::parse(tavo::strip_v_prefix(text));
    if (!version) {
        std::cerr << "not a semantic version that TAVO Lorvak accepts: \"" << text
                  << "\" (expected MAJOR.MINOR.PATCH, optionally -PRERELEASE and +BUILD, "
                     "without leading zeros or empty identifiers)\n";
        return 1;
    }
    std::cout << version->to_string() << "\n";
    return 0;
}
