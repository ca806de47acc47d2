#include "internal/config/lookup.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "internal/platform/dotenv.h"

namespace morva::config {

Lookup Environment() {
  return [](std::string_view key) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(key).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Lookup FromMap(std::map<std::string, std::string, std::less<>> values) {
  auto held = std::make_shared<const std::map<std::string, std::string, std::less<>>>(
      std::move(values));
  return [held](std::string_view key) -> std::optional<std::string> {
    auto it = held->find(key);
    if (it == held->end()) return std::nullopt;
    return it->second;
  };
}

Lookup DotenvFile(const std::string& path) {
  std::map<std::string, std::string, std::less<>> values;
  if (auto entries = dotenv::ReadFile(path)) {
    // The first definition of a key stands, as it would have in the environment.
    for (auto& [key, value] : *entries) values.emplace(std::move(key), std::move(value));
  }
  return FromMap(std::move(values));
}

Lookup Layered(Lookup front, Lookup back) {
  return [front = std::move(front), back = std::move(back)](std::string_view key) {
    if (auto v = front(key)) return v;
    return back(key);
  };
}

Lookup ProcessSettings() { return Layered(Environment(), DotenvFile(".env")); }

}  // namespace morva::config
