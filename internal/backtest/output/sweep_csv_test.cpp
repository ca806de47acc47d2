// The sweep CSV as files: torn rows, the ranking a merge or a resume gives against the one a
// sweep in one process gives, resuming a killed sweep, shards and their merge.
#include "internal/backtest/output/sweep_csv.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/backtest/output/merge.h"
#include "internal/backtest/output/sweep_file.h"
#include "internal/backtest/research/shard.h"
#include "internal/series/test_support.h"

namespace morva::backtest {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// 8 to 11 levels crosses from one digit to two, which text order would rank wrongly.
std::vector<SweepAxis> axes() {
  return {SweepAxis{"GRID_LEVELS", {"8", "9", "10", "11"}},
          SweepAxis{"GRID_SPACING_PERCENT", {"0.25", "0.5", "0.75", "1"}}};
}

// A stand-in for the replays: final values with many ties, so the order of ties shows.
Summary fakeSummary(size_t combination) {
  Summary s;
  s.startValue = 1000;
  s.hodlValue = 1000;
  s.finalValue = 1000 + static_cast<double>((combination * 7) % 3);
  s.trades = static_cast<int64_t>(combination);
  return s;
}

// The sweep's combinations, or the shard's of them.
std::vector<Overrides> combinations(std::optional<Shard> shard = std::nullopt) {
  std::vector<Overrides> all = Combinations(axes()), out;
  for (size_t i = 0; i < all.size(); ++i) {
    if (!shard || shard->Holds(i)) out.push_back(all[i]);
  }
  return out;
}

// Runs the whole sweep (or the shard) into `path` with the fake replays.
std::vector<size_t> sweepInto(const std::string& path, bool resume,
                              std::optional<Shard> shard = std::nullopt) {
  auto file = SweepFile::Open(path, SweepCsvHeader(axes()), combinations(shard), resume);
  EXPECT_TRUE(file) << file.error().message();
  if (!file) return {};
  std::vector<size_t> asked;
  // The fake summaries go by position in the whole sweep, so a shard's match the whole one's.
  std::vector<size_t> whole;
  for (size_t i = 0; i < Combinations(axes()).size(); ++i) {
    if (!shard || shard->Holds(i)) whole.push_back(i);
  }
  ReplayPart part = [&](std::span<const size_t> ids) -> Result<std::vector<Summary>> {
    std::vector<Summary> out;
    for (size_t i : ids) {
      asked.push_back(i);
      out.push_back(fakeSummary(whole[i]));
    }
    return out;
  };
  Status st = file->Run(1, part, {});
  EXPECT_TRUE(st) << st.error().message();
  return asked;
}

TEST(SweepCsvTest, RanksAsTheSweepInOneProcessDoes) {
  std::vector<Overrides> all = Combinations(axes());
  std::vector<Summary> sums;
  series::TempFile f("");
  std::string text = SweepCsvHeader(axes()) + "\n";
  for (size_t i = 0; i < all.size(); ++i) {
    sums.push_back(fakeSummary(i));
    text += SweepCsvLine(std::nullopt, all[i], sums.back()) + "\n";
  }
  spit(f.path(), text);
  auto read = ReadSweepCsv(f.path());
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->rows.size(), all.size());
  // Read back in reverse, so the ranking cannot lean on the order of the file.
  std::vector<SweepRow> reversed(read->rows.rbegin(), read->rows.rend());
  RankRows(reversed);
  std::vector<size_t> order = Ranking(sums);
  for (size_t r = 0; r < order.size(); ++r) {
    EXPECT_EQ(reversed[r].key, SweepRowKey(all[order[r]])) << "rank " << r + 1;
  }
}

TEST(SweepCsvTest, ATornLastRowIsLeftOutAndAnyOtherBadRowIsNamed) {
  const std::string header = SweepCsvHeader(axes());
  const std::string row = SweepCsvLine(std::nullopt, Combinations(axes())[0], fakeSummary(0));
  series::TempFile f(header + "\n" + row + "\n" + row.substr(0, 20));
  auto read = ReadSweepCsv(f.path());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->rows.size(), 1u);
  EXPECT_EQ(read->wholeBytes, header.size() + row.size() + 2);

  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {header + "\n" + row.substr(0, 20) + "\n" + row + "\n", "line 2: "},
      {header + "\n" + row + "\n" + ",x," + row.substr(row.find(',', 1) + 1) + "\n",
       "line 3: setting x is not a number"},
      {"rank,GRID_LEVELS,final_value\n", "not a sweep CSV"},
      {"", "no header line"},
  };
  // A re-arm mode's column holds its choices and nothing else.
  const std::vector<SweepAxis> modes = {SweepAxis{"GRID_REARM_MODE", {"classic", "neighbour"}}};
  const std::string modeRow = SweepCsvLine(std::nullopt, Combinations(modes)[1], fakeSummary(1));
  spit(f.path(), SweepCsvHeader(modes) + "\n" + modeRow + "\n");
  auto read_modes = ReadSweepCsv(f.path());
  ASSERT_TRUE(read_modes) << read_modes.error().message();
  EXPECT_EQ(read_modes->rows[0].key, "neighbour");
  const std::string wrongMode = ",Classic" + modeRow.substr(modeRow.find(',', 1));
  spit(f.path(), SweepCsvHeader(modes) + "\n" + wrongMode + "\n");
  auto bad_mode = ReadSweepCsv(f.path());
  ASSERT_FALSE(bad_mode);
  EXPECT_NE(bad_mode.error().message().find("line 2: setting Classic is not one of classic,neighbour"),
            std::string::npos)
      << bad_mode.error().message();

  for (const Case& c : cases) {
    spit(f.path(), c.text);
    auto bad = ReadSweepCsv(f.path());
    ASSERT_FALSE(bad) << c.text;
    EXPECT_NE(bad.error().message().find(c.error), std::string::npos) << bad.error().message();
  }
}

TEST(SweepCsvTest, ACombinationTwiceMustCarryOneSetOfFigures) {
  const Overrides c = Combinations(axes())[3];
  auto row = [&](int64_t trades) {
    Summary s = fakeSummary(3);
    s.trades = trades;
    SweepRow r;
    r.key = SweepRowKey(c);
    r.body = SweepCsvLine(std::nullopt, c, s).substr(1);
    return r;
  };
  std::vector<SweepRow> rows;
  ASSERT_TRUE(AddRows(rows, {row(5), row(5)}, "a.csv"));
  EXPECT_EQ(rows.size(), 1u);
  auto clash = AddRows(rows, {row(6)}, "b.csv");
  ASSERT_FALSE(clash);
  EXPECT_NE(clash.error().message().find("b.csv: combination 8,1 is there twice"),
            std::string::npos)
      << clash.error().message();
}

TEST(SweepFileTest, AResumedSweepRunsOnlyWhatTheFileLacksAndEndsWithTheSameFile) {
  series::TempFile whole(""), killed("");
  std::vector<size_t> asked = sweepInto(whole.path(), false);
  EXPECT_EQ(asked.size(), 16u);
  const std::string ranked = slurp(whole.path());

  // What a kill leaves: the rows of the parts that ended, unranked, and half a row.
  std::vector<Overrides> all = Combinations(axes());
  std::string text = SweepCsvHeader(axes()) + "\n";
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 12}) {
    text += SweepCsvLine(std::nullopt, all[i], fakeSummary(i)) + "\n";
  }
  text += SweepCsvLine(std::nullopt, all[8], fakeSummary(8)).substr(0, 30);
  spit(killed.path(), text);
  asked = sweepInto(killed.path(), true);
  EXPECT_EQ(asked, (std::vector<size_t>{8, 9, 10, 11, 13, 14, 15}));
  EXPECT_EQ(slurp(killed.path()), ranked);

  // Resuming a finished sweep runs nothing and leaves its ranking as it was.
  EXPECT_TRUE(sweepInto(killed.path(), true).empty());
  EXPECT_EQ(slurp(killed.path()), ranked);
  // Without --resume the file starts afresh.
  EXPECT_EQ(sweepInto(killed.path(), false).size(), 16u);
}

TEST(SweepFileTest, AResumeRefusesTheFileOfAnotherSweepOrShard) {
  series::TempFile f("");
  sweepInto(f.path(), false, Shard{0, 2});
  const std::string shardHeader = SweepCsvHeader(axes());
  struct Case {
    std::string header;
    std::vector<Overrides> combinations;
    std::string error;
  };
  const Case cases[] = {
      {SweepCsvHeader({axes()[0]}), combinations(), "is the CSV of another sweep"},
      {shardHeader, combinations(Shard{1, 2}), "which is not a combination of this sweep"},
  };
  for (const Case& c : cases) {
    auto file = SweepFile::Open(f.path(), c.header, c.combinations, true);
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().message().find(c.error), std::string::npos) << file.error().message();
  }
}

TEST(ShardTest, KCountsFromZeroBelowN) {
  auto s = ParseShard("3/4");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Holds(3));
  EXPECT_TRUE(s->Holds(7));
  EXPECT_FALSE(s->Holds(4));
  for (const char* bad : {"4/4", "0/0", "1", "/4", "a/4", "1/b", "-1/4"}) {
    EXPECT_FALSE(ParseShard(bad)) << bad;
  }
}

struct Merged {
  int code;
  std::string out, err;
};

Merged merge(const std::vector<std::string>& files) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Merged m{RunMerge(files, out, err), "", ""};
  for (auto [f, text] : {std::pair{out, &m.out}, std::pair{err, &m.err}}) {
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;) text->push_back(static_cast<char>(c));
    std::fclose(f);
  }
  return m;
}

TEST(MergeTest, ShardsMergeIntoTheWholeSweepsFile) {
  series::TempFile whole(""), s0("", "s0.csv"), s1("", "s1.csv"), s2("", "s2.csv");
  sweepInto(whole.path(), false);
  sweepInto(s0.path(), false, Shard{0, 3});
  sweepInto(s1.path(), false, Shard{1, 3});
  sweepInto(s2.path(), false, Shard{2, 3});
  // A shard's file given twice is the same rows twice, not a clash.
  Merged m = merge({s2.path(), s0.path(), s1.path(), s0.path()});
  EXPECT_EQ(m.code, 0) << m.err;
  EXPECT_EQ(m.out, slurp(whole.path()));

  series::TempFile other("", "other.csv");
  spit(other.path(), SweepCsvHeader({axes()[0]}) + "\n");
  m = merge({s0.path(), other.path()});
  EXPECT_EQ(m.code, 2);
  EXPECT_NE(m.err.find("is not of the same sweep as"), std::string::npos) << m.err;

  // The same combination with other figures: shards of two different runs.
  Summary changed = fakeSummary(1);
  changed.trades = 99;
  spit(other.path(), SweepCsvHeader(axes()) + "\n" +
                         SweepCsvLine(1, Combinations(axes())[1], changed) + "\n");
  m = merge({s1.path(), other.path()});
  EXPECT_EQ(m.code, 2);
  EXPECT_NE(m.err.find("there twice with different figures"), std::string::npos) << m.err;
  // A killed shard's rows, not ranked yet, would merge into a ranking lacking what it had left.
  spit(other.path(), SweepCsvHeader(axes()) + "\n" +
                         SweepCsvLine(std::nullopt, Combinations(axes())[1], fakeSummary(1)) +
                         "\n");
  m = merge({s1.path(), other.path()});
  EXPECT_EQ(m.code, 2);
  EXPECT_NE(m.err.find("other.csv is unfinished"), std::string::npos) << m.err;
  EXPECT_EQ(merge({}).code, 2);
}

}  // namespace
}  // namespace morva::backtest
