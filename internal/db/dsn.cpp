// Connection strings: the pool settings are taken out before libpq sees the rest (libpq rejects
// options it does not know), and libpq's own parser validates what remains.
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/db/pool.h"
#include "internal/platform/text.h"
#include "internal/platform/url.h"

namespace morva::db {
namespace {

bool IsURL(std::string_view dsn) {
  return dsn.starts_with("postgres://") || dsn.starts_with("postgresql://");
}

struct Setting {
  std::string key;
  std::string value;
};

// The parts of a connection string this module cares about, and the string without its pool
// settings.
struct Split {
  std::string conninfo;
  std::vector<Setting> pool;
  // Raw and decoded forms of any password, so that no error message repeats it.
  std::vector<std::string> secrets;
};

// Each secret once: a string may name the same password many times.
void Remember(std::vector<std::string>& secrets, std::string_view secret) {
  if (secret.empty() || std::find(secrets.begin(), secrets.end(), secret) != secrets.end()) return;
  secrets.emplace_back(secret);
}

void AddSecret(Split& split, std::string_view raw) {
  Remember(split.secrets, raw);
  if (auto decoded = PercentDecode(raw); decoded) Remember(split.secrets, *decoded);
}

Split SplitURL(std::string_view dsn) {
  Split split;
  size_t scheme_end = dsn.find("://") + 3;
  size_t authority_end = dsn.find_first_of("/?", scheme_end);
  std::string_view authority = dsn.substr(
      scheme_end, authority_end == std::string_view::npos ? std::string_view::npos
                                                          : authority_end - scheme_end);
  // libpq ends the user information at the first '@'.
  if (size_t at = authority.find('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      AddSecret(split, userinfo.substr(colon + 1));
    }
  }
  size_t q = dsn.find('?');
  if (q == std::string_view::npos) {
    split.conninfo = std::string(dsn);
    return split;
  }
  split.conninfo = std::string(dsn.substr(0, q));
  std::string kept;
  std::string_view query = dsn.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (param.empty()) continue;
    size_t eq = param.find('=');
    std::string_view key = param.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
    if (key == "password") AddSecret(split, value);
    if (key.starts_with("pool_")) {
      split.pool.push_back({std::string(key), PercentDecode(value).value_or(std::string(value))});
      continue;
    }
    if (!kept.empty()) kept += '&';
    kept += param;
  }
  if (!kept.empty()) split.conninfo += "?" + kept;
  return split;
}

// key=value form, tokenised the way libpq does: blanks separate settings, values may be quoted
// with single quotes, a backslash escapes the next character. A string that does not tokenise is
// passed on whole, so that libpq reports what is wrong with it.
Split SplitKeywords(std::string_view dsn) {
  Split split;
  std::string kept;
  size_t i = 0;
  auto blank = [&](size_t at) { return at < dsn.size() && std::isspace(static_cast<unsigned char>(dsn[at])); };
  while (true) {
    while (blank(i)) ++i;
    if (i >= dsn.size()) break;
    size_t start = i;
    while (i < dsn.size() && dsn[i] != '=' && !blank(i)) ++i;
    std::string key(dsn.substr(start, i - start));
    while (blank(i)) ++i;
    if (i >= dsn.size() || dsn[i] != '=') {
      split.conninfo = std::string(dsn);
      split.pool.clear();
      return split;
    }
    ++i;
    while (blank(i)) ++i;
    std::string value;
    if (i < dsn.size() && dsn[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < dsn.size()) {
        if (dsn[i] == '\\' && i + 1 < dsn.size()) {
          value += dsn[i + 1];
          i += 2;
        } else if (dsn[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          value += dsn[i++];
        }
      }
      if (!closed) {
        split.conninfo = std::string(dsn);
        split.pool.clear();
        return split;
      }
    } else {
      while (i < dsn.size() && !blank(i)) {
        if (dsn[i] == '\\' && i + 1 < dsn.size()) {
          value += dsn[i + 1];
          i += 2;
        } else {
          value += dsn[i++];
        }
      }
    }
    if (key == "password") Remember(split.secrets, value);
    if (key.starts_with("pool_")) {
      split.pool.push_back({key, value});
      continue;
    }
    if (!kept.empty()) kept += ' ';
    kept += dsn.substr(start, i - start);
  }
  split.conninfo = kept;
  return split;
}

// One pass over the message, the longest secret first where several start at one place. The
// mask is never searched again: replacing secret after secret would find a password "x" inside
// the mask of the one before, and a string that names it many times would grow the message
// fivefold per name.
std::string Redact(std::string_view message, const std::vector<std::string>& secrets) {
  std::string out;
  size_t i = 0;
  while (i < message.size()) {
    size_t longest = 0;
    for (const auto& secret : secrets) {
      if (secret.size() > longest && message.substr(i).starts_with(secret)) longest = secret.size();
    }
    if (longest > 0) {
      out += "xxxxx";
      i += longest;
    } else {
      out += message[i++];
    }
  }
  return out;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Go's duration notation ("5m", "1h30m", "1.5s", "300ms"), which is how these settings are
// commonly written.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  double total = 0;
  while (!s.empty()) {
    size_t n = 0;
    while (n < s.size() && (std::isdigit(static_cast<unsigned char>(s[n])) || s[n] == '.')) ++n;
    if (n == 0) return std::nullopt;
    double number = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + n, number);
    if (ec != std::errc() || p != s.data() + n) return std::nullopt;
    s.remove_prefix(n);
    size_t u = 0;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else return std::nullopt;
    total += number * scale;
  }
  if (total > 9.2e18) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

Status ApplyPoolSetting(PoolConfig& config, const Setting& s) {
  auto bad = [&] { return Fail(Errorf("cannot parse %s: invalid value %s", s.key, fmt::format("\"{}\"", s.value))); };
  if (s.key == "pool_max_conns" || s.key == "pool_min_conns") {
    auto v = ParseInt(s.value);
    if (!v || *v < 0 || *v > 1000000 || (s.key == "pool_max_conns" && *v < 1)) return bad();
    (s.key == "pool_max_conns" ? config.max_conns : config.min_conns) = static_cast<int>(*v);
    return Ok();
  }
  if (s.key == "pool_max_conn_lifetime" || s.key == "pool_max_conn_idle_time" ||
      s.key == "pool_health_check_period" || s.key == "pool_max_conn_lifetime_jitter") {
    auto d = ParseDuration(s.value);
    if (!d) return bad();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*d);
    if (s.key == "pool_max_conn_lifetime") config.max_conn_lifetime = secs;
    if (s.key == "pool_max_conn_idle_time") config.max_conn_idle_time = secs;
    return Ok();
  }
  return Fail(Errorf("unknown pool setting %s", s.key));
}

// libpq checks these only when it connects; a wrong value is a malformed string all the same.
Status CheckOptions(PQconninfoOption* options, PoolConfig& config) {
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string_view key = o->keyword;
    std::string_view val = o->val;
    if (key == "port") {
      // One port per host, comma-separated; an empty entry means the default.
      while (true) {
        size_t comma = val.find(',');
        std::string_view one = val.substr(0, comma);
        if (!one.empty()) {
          auto port = ParseInt(one);
          if (!port || *port < 1 || *port > 65535) {
            return Fail(Errorf("invalid port %s", fmt::format("\"{}\"", one)));
          }
        }
        if (comma == std::string_view::npos) break;
        val.remove_prefix(comma + 1);
      }
    } else if (key == "connect_timeout" && !val.empty()) {
      auto t = ParseInt(val);
      if (!t || *t < 0) return Fail(Errorf("invalid connect_timeout %s", fmt::format("\"{}\"", val)));
      // libpq's own rule: a positive timeout is at least two seconds.
      config.connect_timeout = std::chrono::seconds(*t == 0 ? 0 : std::max<int64_t>(*t, 2));
    } else if (key == "sslmode" && !val.empty()) {
      static constexpr std::string_view kModes[] = {"disable", "allow",     "prefer",
                                                    "require", "verify-ca", "verify-full"};
      bool known = false;
      for (auto m : kModes) known = known || m == val;
      if (!known) return Fail(Errorf("invalid sslmode %s", fmt::format("\"{}\"", val)));
    }
  }
  return Ok();
}

}  // namespace

Result<PoolConfig> ParsePoolConfig(std::string_view dsn) {
  // Blanks before a URL are dropped as the keyword form drops them between settings; kept, they
  // made the URL read as a keyword with its pool settings left in, and libpq saw the URL anyway.
  while (!dsn.empty() && std::isspace(static_cast<unsigned char>(dsn.front()))) dsn.remove_prefix(1);
  Split split = IsURL(dsn) ? SplitURL(dsn) : SplitKeywords(dsn);
  PoolConfig config;
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(split.conninfo.c_str(), &err);
  if (options == nullptr) {
    std::string message = err != nullptr ? std::string(Trim(err)) : "out of memory";
    if (err != nullptr) PQfreemem(err);
    return Fail(Redact(message, split.secrets));
  }
  Status checked = CheckOptions(options, config);
  PQconninfoFree(options);
  if (!checked) return Fail(Redact(checked.error().message(), split.secrets));
  for (const auto& setting : split.pool) {
    MORVA_RETURN_IF_ERROR(ApplyPoolSetting(config, setting));
  }
  config.conninfo = std::move(split.conninfo);
  return config;
}

}  // namespace morva::db
