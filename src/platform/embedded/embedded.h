#pragma once

// The launcher page's files (ui/), compiled into the program.

#include <string_view>

namespace tavo {

struct EmbeddedFile {
    std::string_view path;  // below ui/, e.g. "index.html", "assets/app-icon.png"
    std::string_view data;
    std::string_view mime_type;
};

const EmbeddedFile* find_embedded_file(std::string_view path);

}  // namespace tavo
