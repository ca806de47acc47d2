/*
 * Turns command-line arguments into SimOptions through a table that maps each flag name to a
 * setter, which checks the text and stores the value. ParseFlags starts from the defaults in
 * SimOptions, splits each argument into name and value, and lets the matching setter do the rest.
 * The first error ends parsing, and the check for conflicting flags runs once all arguments are
 * read.
 */
#include "tools/market-sim/flags.h"

#include <functional>
#include <map>
#include <optional>

#include "internal/platform/number.h"
#include "tools/market-sim/scripted_path.h"

namespace morva::marketsim {
namespace {

using Setter = std::function<Status(SimOptions&, const std::string&)>;

// Builds a setter for a double field. The upper limit is always allowed, the lower one only with
// min_inclusive: --start-price refuses 0, while --step-interval accepts exactly 0.01. The field is
// left untouched when the value is refused.
Setter number(double SimOptions::*field, double min, bool min_inclusive, double max) {
  // Captures by copy because the setter outlives this call's parameters.
  return [=](SimOptions& o, const std::string& text) -> Status {
    auto value = ParseNumber(text);
    if (!value || *value > max || (min_inclusive ? *value < min : *value <= min)) {
      return Fail(Errorf("bad value \"%s\"", text));
    }
    o.*field = *value;
    return Ok();
  };
}

// The cast below does not check the range, so max must fit into Int: 65535 is the largest value
// the uint16_t port can hold, and a higher limit would let values wrap silently.
template <typename Int>
Setter integer(Int SimOptions::*field, uint64_t max) {
  return [=](SimOptions& o, const std::string& text) -> Status {
    auto value = ParseUnsigned(text);
    if (!value || *value > max) return Fail(Errorf("bad value \"%s\"", text));
    o.*field = static_cast<Int>(*value);
    return Ok();
  };
}

const std::map<std::string, Setter>& setters() {
  // Built on the first call and deliberately never deleted, so it stays valid through program
  // shutdown. A new flag needs an entry here and a line in HelpText.
  static const auto* table = new std::map<std::string, Setter>{
      {"port", integer(&SimOptions::port, 65535)},
      {"seed", integer(&SimOptions::seed, UINT64_MAX)},
      {"start-price", number(&SimOptions::start_price, 0, false, kMaxPrice)},
      {"step-interval", number(&SimOptions::step_interval_seconds, 0.01, true, 86400)},
      {"drift", number(&SimOptions::drift, -1, true, 1)},
      {"volatility", number(&SimOptions::volatility, 0, true, 1)},
      {"speed", number(&SimOptions::speed, 0, false, 1e9)},
      {"history-days", integer(&SimOptions::history_days, 3650)},
      {"history-volatility", number(&SimOptions::history_volatility, 0, true, 1)},
      {"dune-pending-polls", integer(&SimOptions::pending_polls, 1000)},
      {"webhook-delay", number(&SimOptions::webhook_delay_seconds, 0, true, 3600)},
      {"csv",
       [](SimOptions& o, const std::string& text) -> Status {
         // An empty csv_file means that no replay was asked for, so accepting an empty name would
         // silently drop the flag.
         if (text.empty()) return Fail("empty file name");
         o.csv_file = text;
         return Ok();
       }},
      {"script",
       [](SimOptions& o, const std::string& text) -> Status {
         MORVA_TRY(o.script, ParseScript(text));
         return Ok();
       }},
  };
  return *table;
}

}  // namespace

// A repeated flag overwrites the earlier value, so the last one wins.
Result<SimOptions> ParseFlags(const std::vector<std::string>& args) {
  SimOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Parsing goes on after a help flag, so a bad argument later on still makes the whole call
    // fail. Only the exact spelling matches: "--help=x" reaches the table lookup and is reported
    // as unknown.
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (!arg.starts_with("--")) return Fail(Errorf("unexpected argument \"%s\"", arg));
    std::string name = arg.substr(2);
    // The optional tells "--csv=", which gives an empty value, from "--csv", which takes its value
    // from the next argument.
    std::optional<std::string> value;
    // Splits at the first '=', so the value may contain more of them: "--csv=a=b.csv" gives the
    // name "csv" and the value "a=b.csv". The value has to be copied out before resize cuts the
    // name short.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = setters().find(name);
    if (it == setters().end()) return Fail(Errorf("unknown flag --%s", name));
    if (!value) {
      if (i + 1 >= args.size()) return Fail(Errorf("flag --%s needs a value", name));
      // Takes the next argument whatever it looks like, which lets "--drift -0.5" work, but also
      // makes "--csv --seed" use "--seed" as the file name. The increment keeps the loop from
      // reading the value as a flag.
      value = args[++i];
    }
    if (auto status = it->second(options, *value); !status) {
      return Fail(Error::Wrap("--" + name, status.error()));
    }
  }
  // Checked after the loop so that the order of the two flags does not matter.
  if (!options.csv_file.empty() && !options.script.empty()) {
    return Fail("--csv and --script cannot be used together");
  }
  return options;
}

// The defaults in this text are typed by hand and repeat the initializers in SimOptions, so a
// change to one must be made in the other too. The same holds for limits such as the 0.01 minimum
// of --step-interval, which the setter table enforces.
std::string HelpText() {
  return R"(market-sim: a stand-in for the spot-price, analytics and chat-webhook services,
serving on 127.0.0.1 only

Usage: market-sim [flags]

Price path (one of three):
  random walk (default)  geometric: each step multiplies the price by exp(drift + volatility*Z)
  --csv FILE             replay "timestamp,price" rows (header optional; timestamps in Unix
                         seconds or milliseconds, RFC 3339 or YYYY-MM-DD); market time starts at
                         the first row and stops at the last, whose price then holds
  --script P1,P2,...     each spot-price request takes the next price; the last one repeats

Flags:
  --port N                 listen port (default 3002; 0 picks a free one)
  --seed N                 seed of the walk and of the generated history (default 1)
  --start-price P          first price of the walk (default 2000)
  --step-interval S        wall-clock seconds per walk step, fractions allowed (default 1, min 0.01)
  --drift D                mean log-return per step (default 0)
  --volatility V           standard deviation of the log-return per step (default 0.003)
  --speed X                market seconds per wall-clock second in CSV replay (default 1)
  --history-days N         days of minute history generated before the start, leading into the
                           first price, so look-back queries have data at once (default 30);
                           after it every walk step, replayed row or served price is kept
  --history-volatility V   daily log-volatility of that history; 0 keeps it flat (default 0.03)
  --dune-pending-polls N   status requests answered QUERY_STATE_EXECUTING before
                           QUERY_STATE_COMPLETED (default 1)
  --webhook-delay S        seconds the webhook holds back each answer, fractions allowed, so a
                           slow or hanging chat service can be played (default 0)
  --help                   this text

Endpoints (the start line prints them as the service's settings):
  GET  /api/v3/simple/price?ids=ethereum&vs_currencies=usd   {"ethereum":{"usd":P}}
  POST /api/v1/sql/execute, GET /api/v1/execution/ID/status, GET /api/v1/execution/ID/results
       support/resistance of the path's prices within the query's interval 'N' day: lowest,
       highest, their mean and the average; with approx_percentile the 5th/95th percentile,
       the median, the average, the lowest and the highest. Needs an X-Dune-API-Key header.
  POST /webhook[/...]      prints a Discord ("content") or Slack ("text") message, answers 204;
                           a WEBHOOK_URL ending in /webhook/discord makes the service send the
                           Discord form, plain /webhook the Slack form
)";
}

}  // namespace morva::marketsim
