#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/platform_window.h"

namespace tavo {
namespace {

TEST(ParseDeepLink, YieldsOnlyDedicatedPagePaths) {
    struct Case {
        std::string link;
        std::optional<std::string> path;
    };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"tavo-lorvak://open?path=/lorvak/controle/", "/lorvak/controle/"},
        {"tavo-lorvak://open?path=%2Florvak%2Fcontrole%2F%3Fid%3D12%23resultat",
         "/lorvak/controle/?id=12#resultat"},
        {"tavo-lorvak://open?path=/lorvak/?a=1&b=2", "/lorvak/?a=1"},
        {"TAVO-Lorvak://open?path=/lorvak/", "/lorvak/"},
        {"tavo-lorvak://open/?path=/cloud/", "/cloud/"},
        // The host is compared as written.
        {"tavo-lorvak://OPEN?path=/lorvak/", none},
        {"tavo-lorvak://Open?path=/lorvak/", none},
        {"tavo-lorvak://ouvrir?path=/lorvak/", none},
        {"tavo-lorvak:open?path=/lorvak/", none},
        {"tavo-lorvak:///open?path=/lorvak/", none},
        {"https://open?path=/lorvak/", none},
        {"tavo-lorvak-x://open?path=/lorvak/", none},
        // The first "path" pair counts.
        {"tavo-lorvak://open", none},
        {"tavo-lorvak://open?", none},
        {"tavo-lorvak://open?chemin=/lorvak/", none},
        {"tavo-lorvak://open?x=1&path=/cloud/&path=/lorvak/", "/cloud/"},
        {"tavo-lorvak://open?path=/dashboard/&path=/lorvak/", none},
        {"tavo-lorvak://open?path=", none},
        {"tavo-lorvak://open#path=/lorvak/", none},
        // Shape of the value.
        {"tavo-lorvak://open?path=lorvak/", none},
        {"tavo-lorvak://open?path=//evil.example/lorvak/", none},
        {"tavo-lorvak://open?path=%2F%2Fevil.example%2Florvak%2F", none},
        {"tavo-lorvak://open?path=/lorvak/%5C..%5C", none},
        {"tavo-lorvak://open?path=%5C%5Cevil.example/lorvak/", none},
        {"tavo-lorvak://open?path=/lorvak/%0Ax", none},
        {"tavo-lorvak://open?path=/lorvak/%00", none},
        {"tavo-lorvak://open?path=/lorvak/%1F", none},
        {"tavo-lorvak://open?path=/lorvak/%7F", none},
        {"tavo-lorvak://open?path=/lorvak/%C2%85", none},
        {"tavo-lorvak://open?path=/lorvak/%C2%9F", none},
        {"tavo-lorvak://open?path=/lor\x01vak/", none},
        // Raw tabs and line breaks are removed by URL parsing before anything else.
        {"tavo-lorvak://open?path=/lor\nvak/", "/lorvak/"},
        // Form decoding: "+" is a space, percent-escapes decoded; the path is then
        // normalised as the platform's URL will be.
        {"tavo-lorvak://open?path=/lorvak/rapport+final/", "/lorvak/rapport%20final/"},
        {"tavo-lorvak://open?path=/lorvak/%C3%A9t%C3%A9/", "/lorvak/%C3%A9t%C3%A9/"},
        {"tavo-lorvak://open?path=/lorvak/?q=a+b", "/lorvak/?q=a%20b"},
        // The prefix rule, on the resolved path.
        {"tavo-lorvak://open?path=/", none},
        {"tavo-lorvak://open?path=/?tavo_app=x", none},
        {"tavo-lorvak://open?path=/#x", none},
        {"tavo-lorvak://open?path=/lorvak", none},
        {"tavo-lorvak://open?path=/Lorvak/", none},
        {"tavo-lorvak://open?path=/dashboard/", none},
        {"tavo-lorvak://open?path=/__tavo_desktop_server_settings__", none},
        {"tavo-lorvak://open?path=/__tavo_update__/install", none},
        // Dot segments are resolved first: no way around the prefix rule or
        // into a reserved route.
        {"tavo-lorvak://open?path=/lorvak/./controle/", "/lorvak/controle/"},
        {"tavo-lorvak://open?path=/lorvak/../cloud/", "/cloud/"},
        {"tavo-lorvak://open?path=/lorvak/../__tavo_update__/install", none},
        {"tavo-lorvak://open?path=/lorvak/..%2F__tavo_update__/install", none},
        {"tavo-lorvak://open?path=/lorvak/%252e%252e/__tavo_update__/install", none},
        {"tavo-lorvak://open?path=/lorvak/%252E./__tavo_desktop_server_settings__", none},
        {"tavo-lorvak://open?path=/lorvak/../../", none},
        {"tavo-lorvak://open?path=/lorvak/..", none},
        {"tavo-lorvak://open?path=/static/../dashboard/", none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_deep_link(c.link), c.path) << c.link;
}

}  // namespace
}  // namespace tavo
