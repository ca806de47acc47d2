// The connection-string reader on arbitrary text. What it hands to libpq must read back to
// itself: the pool settings are taken out once, and nothing else may change on a second pass.
#include <string>

#include "fuzz/check.h"
#include "internal/db/pool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view dsn = morva::fuzz::Text(data, size);
  auto config = morva::db::ParsePoolConfig(dsn);
  if (!config) {
    MORVA_FUZZ_CHECK(!config.error().message().empty(), "a rejected string says why");
    return 0;
  }
  MORVA_FUZZ_CHECK(config->max_conns >= 1 && config->min_conns >= 0, "pool sizes in range");
  MORVA_FUZZ_CHECK(config->max_conn_lifetime.count() >= 0 &&
                       config->max_conn_idle_time.count() >= 0 &&
                       config->connect_timeout.count() >= 0,
                   "durations are not negative");
  // The string comes from the environment or a .env value, which cannot hold a NUL; past one
  // libpq sees less than this reader does.
  if (dsn.find('\0') != std::string_view::npos) return 0;
  auto again = morva::db::ParsePoolConfig(config->conninfo);
  MORVA_FUZZ_CHECK(again.has_value(), "the string given to libpq parses again");
  MORVA_FUZZ_CHECK(again->conninfo == config->conninfo, "a second pass changes nothing");
  return 0;
}
