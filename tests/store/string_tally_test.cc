// A tally tells the lines that stand for the lines added: each distinct
// string once, in the order it first came, with its sum, and a line of
// count zero before it for each extra time its count stood at zero.
#include <gtest/gtest.h>

#include <random>

#include "store/dictionary.h"
#include "store/string_tally.h"
#include "helpers/memenv/memory_file_system.h"
#include "tests/store/raw_dictionary.h"

namespace orrelin {
namespace {

using Lines = std::vector<std::pair<TokenList, int32_t>>;

Lines Told(const Lines& added) {
  StringTally tally;
  for (const auto& [tokens, count] : added) tally.Add(tokens, count);
  Lines told;
  tally.ForEachLine([&](TokenView tokens, int32_t count) { told.emplace_back(TokenList(tokens.begin(), tokens.end()), count); });
  return told;
}

TEST(StringTallyTest, TellsEachStringOnceInTheOrderItFirstCame) {
  const struct {
    const char* name;
    Lines added, told;
  } cases[] = {
      {"nothing", {}, {}},
      {"repeats add up", {{{"a"}, 1}, {{"b"}, 2}, {{"a"}, 3}}, {{{"a"}, 4}, {{"b"}, 2}}},
      // Tokens are kept apart: "ab" is not "a" then "b".
      {"tokens apart", {{{"a", "b"}, 1}, {{"ab"}, 1}, {{"a", "b"}, 1}}, {{{"a", "b"}, 2}, {{"ab"}, 1}}},
      {"the empty string and the empty token", {{{}, 5}, {{""}, 1}, {{}, 1}}, {{{}, 6}, {{""}, 1}}},
      // Back at zero, the next line finds it there once more.
      {"back at zero", {{{"a"}, 2}, {{"a"}, -2}, {{"a"}, 1}}, {{{"a"}, 0}, {{"a"}, 1}}},
      {"zero from the start", {{{"a"}, 0}, {{"a"}, 0}, {{"a"}, 0}}, {{{"a"}, 0}, {{"a"}, 0}, {{"a"}, 0}}},
      {"passing zero is not standing at it", {{{"a"}, 2}, {{"a"}, -5}, {{"a"}, 3}}, {{{"a"}, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Told(c.added), c.told);
  }
}

// What the lines told leave in a dictionary is what the lines added leave:
// the same strings, counts, distinct and cumulative counts and records.
TEST(StringTallyTest, ToldLinesLeaveTheDictionaryTheLinesLeave) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    Lines added;
    for (int i = 0; i < 3000; ++i) {
      TokenList tokens;
      for (int k = random() % 4; k > 0; --k) tokens.push_back(std::string(1 + random() % 2, "abc"[random() % 3]));
      added.emplace_back(tokens, static_cast<int32_t>(random() % 5) - 1);
    }
    MemoryFileSystem fs;
    auto build = [&](const char* name, const Lines& lines) {
      CDictionary d(name, true, 10, 2, 2, fs, kPlainEngine);
      for (const auto& [tokens, count] : lines) d.AddString(tokens, count);
      const DictionaryStatistics figures = d.Statistics();
      d.Close();
      return std::make_pair(figures.distinct, figures.cumulative);
    };
    EXPECT_EQ(build("told.dic", Told(added)), build("added.dic", added));
    EXPECT_TRUE(MeaningfulBytes(fs.Content("told.dic")) == MeaningfulBytes(fs.Content("added.dic")))
        << "the files differ";
  }
}

// The figures a build bounds its file by: distinct strings, those with a
// token, and their tokens, each distinct string counted once.
TEST(StringTallyTest, CountsTheTokensOfTheDistinctStrings) {
  const struct {
    const char* name;
    Lines added;
    size_t strings, nonEmpty;
    int64_t tokens;
  } cases[] = {
      {"nothing", {}, 0, 0, 0},
      {"repeats count once", {{{"a", "b"}, 1}, {{"c"}, 1}, {{"a", "b"}, 1}}, 2, 2, 3},
      {"the empty string has no token", {{{}, 1}, {{""}, 1}, {{}, 2}}, 2, 1, 1},
      {"back at zero is the same string", {{{"ab", "c"}, 1}, {{"ab", "c"}, -1}, {{"ab", "c"}, 1}}, 1, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringTally tally;
    for (const auto& [tokens, count] : c.added) tally.Add(tokens, count);
    EXPECT_EQ(tally.strings(), c.strings);
    EXPECT_EQ(tally.nonEmptyStrings(), c.nonEmpty);
    EXPECT_EQ(tally.tokens(), c.tokens);
  }
}

// Through many doublings of its table, every string is still found again:
// words of every length up to 20 bytes, each added three times far apart,
// are told once each, in the order they first came, with their sums.
TEST(StringTallyTest, FindsEveryStringThroughItsGrowth) {
  std::mt19937 random(7);
  std::vector<std::string> words;
  for (int i = 0; i < 50000; ++i) {
    std::string word = std::to_string(i);
    word.resize(1 + random() % 20, "xyz"[random() % 3]);
    words.push_back(word + "#" + std::to_string(i));
  }
  StringTally tally;
  int64_t bytes = 0;
  for (const std::string& word : words) bytes += static_cast<int64_t>(word.size());
  for (int round = 1; round <= 3; ++round) {
    for (const std::string& word : words) tally.Add(TokenView::Bytes(word), round);
    EXPECT_EQ(tally.strings(), words.size());
    EXPECT_EQ(tally.nonEmptyStrings(), words.size());
    EXPECT_EQ(tally.tokens(), bytes);
  }
  size_t next = 0;
  tally.ForEachLine([&](TokenView tokens, int32_t count) {
    ASSERT_LT(next, words.size());
    EXPECT_EQ(JoinTokens(TokenList(tokens.begin(), tokens.end())), words[next]);
    EXPECT_EQ(count, 6);
    ++next;
  });
  EXPECT_EQ(next, words.size());
}

// A tally cleared starts anew: what it told before is not told again, and a
// string met again is new to it.
TEST(StringTallyTest, ClearForgetsEveryString) {
  StringTally tally;
  tally.Add({"a"}, 1);
  tally.Add({"b"}, 1);
  tally.Clear();
  tally.Add({"b"}, 2);
  Lines told;
  tally.ForEachLine([&](TokenView tokens, int32_t count) { told.emplace_back(TokenList(tokens.begin(), tokens.end()), count); });
  EXPECT_EQ(told, (Lines{{{"b"}, 2}}));
  EXPECT_EQ(tally.strings(), 1u);
}

}  // namespace
}  // namespace orrelin
