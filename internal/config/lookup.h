// Where settings come from: a lookup answers the text set for a key, or nothing when the key is
// not set at all. A key set to the empty text is set (it hides a lower source's value) though
// every reader takes it for "use the default". Settings are never written back to the process
// environment: the backtest's overrides and tests stand in front of it as lookups of their own.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace morva::config {

using Lookup = std::function<std::optional<std::string>(std::string_view key)>;

// The process environment.
Lookup Environment();
// Fixed values, for overrides and tests.
Lookup FromMap(std::map<std::string, std::string, std::less<>> values);
// The entries of the .env file at `path`, read once now. A missing, unreadable or malformed file
// contributes nothing: it is not an error.
Lookup DotenvFile(const std::string& path);
// `front`'s value for every key it holds, `back`'s for the others.
Lookup Layered(Lookup front, Lookup back);
// The service's settings: the environment, completed from `.env` in the working directory.
Lookup ProcessSettings();

}  // namespace morva::config
