/*
 * Maps SQL text to prepared names in memory only; it sends the server nothing, so callers keep
 * both sides in step.
 */
#include "internal/db/statement_cache.h"

#include <iterator>

namespace morva::db::detail {

const std::string* StatementCache::Find(std::string_view sql) const {
  auto it = names_.find(sql);
  return it == names_.end() ? nullptr : &it->second;
}

const std::string& StatementCache::Remember(std::string_view sql, std::string name) {
  // Replaces the name of a text already held; the returned reference survives rehashing, until its
  // entry is erased.
  return names_.insert_or_assign(std::string(sql), std::move(name)).first->second;
}

void StatementCache::Forget(std::string_view sql, const std::string& name) {
  auto it = names_.find(sql);
  if (it != names_.end() && it->second == name) names_.erase(it);
}

void StatementCache::ForgetName(const std::string& name) {
  // Names are the map's values, not its keys, so this scans every entry.
  std::erase_if(names_, [&](const auto& entry) { return entry.second == name; });
}

}  // namespace morva::db::detail
