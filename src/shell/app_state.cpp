/*
 * Builds the shared application state.
 */
#include "shell/app_state.h"

#include <utility>

namespace tavo {

// config_dir is declared first, so it copies dir before the move.
AppState::AppState(std::filesystem::path dir, Settings initial)
    : config_dir(dir), settings(std::move(dir), std::move(initial)) {}

Settings settings_snapshot(AppState& state) {
    return state.settings.snapshot();
}

}  // namespace tavo
