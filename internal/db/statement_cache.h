// A connection's prepared statements, keyed by their SQL text, for the blocking pool's
// connections and the loop connections alike. Names run morva_1, morva_2, ... per connection.
// Beyond kCapacity statements the cache starts over, the server's side emptied first with
// kDeallocateAll: callers that build SQL text dynamically must not grow it without bound.
// One connection's, so not locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morva::db::detail {

class StatementCache {
 public:
  static constexpr size_t kCapacity = 512;
  static constexpr const char* kDeallocateAll = "DEALLOCATE ALL";

  // The name `sql` is prepared under, or null.
  const std::string* Find(std::string_view sql) const;
  // A new statement must wait until kDeallocateAll has been sent and the cache cleared.
  bool Full() const { return names_.size() >= kCapacity; }
  void Clear() { names_.clear(); }
  // The name for the next statement to prepare.
  std::string NewName() { return "morva_" + std::to_string(next_++); }
  // Records that `sql` is prepared as `name`; returns the name as kept.
  const std::string& Remember(std::string_view sql, std::string name);
  // Forgets `sql` if it is still prepared as `name`: it may have been prepared anew since.
  void Forget(std::string_view sql, const std::string& name);
  // Forgets whichever text is prepared as `name`.
  void ForgetName(const std::string& name);
  size_t size() const { return names_.size(); }

 private:
  // Looked up by the statement's text without copying it.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> names_;
  uint64_t next_ = 1;
};

}  // namespace morva::db::detail
