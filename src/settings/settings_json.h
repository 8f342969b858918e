#pragma once

// The JSON form of a server profile, shared by the settings file and the
// launcher's desktop state, which list a profile's members in the same order.

#include <nlohmann/json.hpp>

#include "settings/settings.h"

namespace tavo {

nlohmann::ordered_json profile_json(const ServerProfile& profile);

}  // namespace tavo
