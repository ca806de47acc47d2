// The header fields of an HTTP message, the one type the HTTP client, the small server core, the
// test fake and the tests share. Fields keep the order and the spelling they were sent in, as a
// peer may care about both; names are compared in any case, as HTTP defines them.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morva {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field; an earlier one of the same name stays.
  void Add(std::string name, std::string value);
  // The value of the first field called `name` (in any case), or none.
  std::optional<std::string> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return find(name) != nullptr; }
  void Clear() { fields_.clear(); }

  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

  bool operator==(const Headers&) const = default;

 private:
  const std::string* find(std::string_view name) const;

  std::vector<Field> fields_;
};

}  // namespace morva
