// Prints the update banner scripts that the browser test runs, as a JSON
// object: a banner with the accept button and one without, with texts that
// would break markup or a script if they were not carried as JSON.

#include <cstdio>
#include <nlohmann/json.hpp>

#include "update/update.h"

int main() {
    const std::string title = "Mise à jour de \"TAVO\" <Lorvak> & co";
    const std::string text = "Version 1.2.0 disponible.\n<img src=x onerror=alert(1)>\n'); x('\n";
    nlohmann::json out = {
        {"title", title},
        {"text", text},
        {"offer", tavo::update_banner_script(title, text, std::string("Mettre à jour"))},
        {"notice", tavo::update_banner_script(title, text, std::nullopt)},
    };
    std::puts(out.dump().c_str());
    return 0;
}
