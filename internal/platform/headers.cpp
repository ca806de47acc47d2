/*
 * Stores header fields in the order added and finds them by a linear, case-insensitive scan.
 */
#include "internal/platform/headers.h"

#include "internal/platform/text.h"

namespace morva {

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Points into fields_, so Add or Clear can invalidate it; Get returns a copy instead.
const std::string* Headers::find(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (EqualsIgnoreCase(key, name)) return &value;
  }
  return nullptr;
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  const std::string* value = find(name);
  if (value == nullptr) return std::nullopt;
  return *value;
}

}  // namespace morva
