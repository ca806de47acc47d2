// The trading core's settings as the service's configuration gives them. Kept apart from the
// core, which knows nothing of configuration, so that the live bot and the backtest map the
// settings the same way.
#pragma once

#include "internal/config/config.h"
#include "internal/engine/engine.h"

namespace morva::engine {

Settings SettingsFromConfig(const config::Config& cfg);

}  // namespace morva::engine
