// A small .env reader for the common dialect: KEY=VALUE lines, blank lines and # comments,
// an optional leading "export", values in single quotes (taken literally) or double quotes
// (with \n, \t, \", \\ escapes), and unquoted values with trailing " # comments" removed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"

namespace morva::dotenv {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Parses the text of a .env file; a malformed line fails the whole file.
Result<Entries> Parse(std::string_view text);
// Reads and parses the file at `path`.
Result<Entries> ReadFile(const std::string& path);

}  // namespace morva::dotenv
