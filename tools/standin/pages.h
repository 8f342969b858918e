#pragma once

#include <string>
#include <string_view>

namespace standin {

// The HTML of a stand-in platform page. `dedicated` pages carry the account
// menu panel that the desktop link mounts into; the others get the fallback button.
std::string platform_page(std::string_view path, std::string_view title, bool dedicated);

}  // namespace standin
