// The bulk builder must leave what the plain record-by-record engine leaves
// for the same strings: the same file on every meaningful byte, the same
// listing and node dump, the same refusals; also when it hands the build
// over to the record-by-record path part way.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "store/bulk_build.h"
#include "store/check.h"
#include "tests/store/expect_same_outcome.h"
#include "tests/store/wide_root_orders.h"
#include "tests/support/faulty_file_system.h"

namespace orrelin {
namespace {

std::string RandomToken(std::mt19937& random, int maxLength, const std::string& alphabet) {
  std::string token;
  for (int k = random() % (maxLength + 1); k > 0; --k) token += alphabet[random() % alphabet.size()];
  return token;
}

// Strings of a random shape: few or many tokens from a small or a large
// alphabet (bytes past 127, a NUL now and then), tokens too long for L,
// counts of any sign, now and then one that overflows a count.
BuildInput RandomInput(uint32_t seed) {
  std::mt19937 random(seed);
  BuildInput input;
  input.l = 2 + random() % 9;
  input.n = 1 + random() % 4;
  input.t = 1 + random() % 5;
  const std::string alphabets[] = {"ab", "abcdefgh\xe9", "etaoinshrdlucmfwyp", std::string("ab\0c", 4)};
  const std::string& alphabet = alphabets[random() % 4];
  const int maxTokens = 1 + random() % 6;
  const int maxLength = 1 + random() % input.l;
  const int lines = 1 + random() % 2500;
  for (int i = 0; i < lines; ++i) {
    TokenList tokens;
    for (int k = random() % (maxTokens + 1); k > 0; --k) tokens.push_back(RandomToken(random, maxLength, alphabet));
    int32_t count = 1;
    switch (random() % 8) {
      case 0: count = static_cast<int32_t>(random() % 7) - 3; break;
      case 1: count = random() % 50 == 0 ? INT32_MAX : 2; break;
      case 2: count = random() % 50 == 0 ? INT32_MIN : -1; break;
      default: break;
    }
    input.strings.push_back({tokens, count});
  }
  if (random() % 3 != 0) input.handOverAt = random() % (input.strings.size() + 1);
  return input;
}

TEST(BulkBuildTest, RandomStringsLeaveWhatThePlainEngineLeaves) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    BuildInput input = RandomInput(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", L " << input.l << " N " << input.n << " T " << input.t
                                    << ", " << input.strings.size() << " strings, hand-over "
                                    << (input.handOverAt ? static_cast<int64_t>(*input.handOverAt) : -1));
    BuildOutcome plain = BuildPlain(input);
    BuildOutcome bulk = BuildBulk(input);
    ExpectSameOutcome(bulk, plain);
  }
}

// Shapes that reach the parts the random inputs reach rarely: a node with
// thousands of blocks in runs that split, more records than one chunk of
// state holds, and the widest node that words can make.
TEST(BulkBuildTest, WideNodesAndLargeBuildsLeaveWhatThePlainEngineLeaves) {
  std::mt19937 random(3);
  struct Case {
    const char* name;
    BuildInput input;
  };
  std::vector<Case> cases;
  {
    BuildInput wide;
    for (int i = 0; i < 12000; ++i) wide.strings.push_back({{RandomToken(random, 5, "abcdefghijklmnopqrstuvwxyz")}, 1});
    cases.push_back({"one wide node", wide});
    wide.n = 3;
    wide.t = 4;
    wide.handOverAt = 9000;
    cases.push_back({"one wide node, N 3 T 4, handed over", wide});
  }
  {
    BuildInput descending;
    for (int i = 6000; i > 0; --i) descending.strings.push_back({{std::to_string(i), std::to_string(i % 7)}, 1});
    cases.push_back({"descending", descending});
  }
  {
    BuildInput words;
    for (int i = 0; i < 30000; ++i) {
      TokenList word;
      for (char byte : RandomToken(random, 9, "abcdefghijklmnopqrstuvwxyz0123456789")) word.emplace_back(1, byte);
      words.strings.push_back({word, static_cast<int32_t>(random() % 9)});
    }
    words.l = 2;
    cases.push_back({"words", words});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildOutcome plain = BuildPlain(c.input);
    BuildOutcome bulk = BuildBulk(c.input);
    ExpectSameOutcome(bulk, plain);
  }
}

// Cuts that split first tokens of the strings: each at a second token that
// follows it in some string, or at one that none has.
std::vector<PartitionedBuild::SplitCut> RandomSplits(std::mt19937& random, const BuildInput& input) {
  std::vector<PartitionedBuild::SplitCut> splits;
  for (int k = random() % 6; k > 0 && !input.strings.empty(); --k) {
    const TokenList& string = input.strings[random() % input.strings.size()].first;
    if (string.empty()) continue;
    splits.emplace_back(string[0], string.size() > 1 && random() % 4 != 0 ? string[1] : RandomToken(random, 2, "abh"));
  }
  return splits;
}

// Passes over ranges of first tokens, cut anywhere: before every token,
// between the first and the second, inside a run of tokens sharing a prefix;
// a pass takes one range or several, whose strings it takes in order; one
// pass at a time or several at once, on threads of their own; the strings
// interned in one batch or in many, some of them a string each.
TEST(BulkBuildTest, PassesOverRangesOfFirstTokensLeaveWhatThePlainEngineLeaves) {
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    BuildInput input = RandomInput(seed);
    // The phrase job's strings: each counted once, so that no count is refused.
    for (auto& string : input.strings) string.second = 1;
    std::mt19937 random(seed);
    std::vector<CString> boundaries;
    for (int k = random() % 8; k > 0; --k) boundaries.push_back(RandomToken(random, 3, "abcdefgh\xe9"));
    if (random() % 4 == 0) boundaries.push_back("");
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
    const size_t rangesPerPass = 1 + random() % 3;
    const size_t workers = 1 + seed % 3;
    const size_t noteBatch = seed % 3 == 0 ? PartitionedBuild::kNoteBatchBytes : 1 + random() % 2048;
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", L " << input.l << " N " << input.n << " T " << input.t
                                    << ", " << input.strings.size() << " strings, " << boundaries.size() + 1
                                    << " ranges, " << rangesPerPass << " a pass, " << workers << " at once, batches of "
                                    << noteBatch << " bytes");
    BuildOutcome plain = BuildPlain(input);
    BuildOutcome parted = BuildPartitioned(input, boundaries, rangesPerPass, workers, noteBatch);
    ExpectSameOutcome(parted, plain, ByCount::kNotMade);
    // The same strings as the phrase job hands them over, cut from lines.
    BuildOutcome cut = BuildPartitioned(input, boundaries, rangesPerPass, workers, noteBatch, true);
    ExpectSameOutcome(cut, plain, ByCount::kNotMade);
    // And with first tokens split into ranges of second tokens.
    const std::vector<PartitionedBuild::SplitCut> splits = RandomSplits(random, input);
    SCOPED_TRACE(testing::Message() << splits.size() << " split cuts");
    ExpectSameOutcome(BuildPartitioned(input, boundaries, rangesPerPass, workers, noteBatch, false, splits), plain,
                      ByCount::kNotMade);
  }
}

// A line's tokens fit as they do one by one: a token too long or holding a
// NUL anywhere in the line refuses it, and a NUL outside every token does not.
TEST(BulkBuildTest, CutLinesFitAsTheirTokensDo) {
  MemoryFileSystem fs;
  BulkDictionary bulk("d.dic", 4, 2, 2, SIZE_MAX, fs);
  struct Case {
    std::string text;
    std::vector<TokenSpan> spans;
    bool fits;
  };
  const Case cases[] = {
      {"abc|def|ghi", {{0, 3}, {4, 7}, {8, 11}}, true},
      {"abcd|ef", {{0, 4}, {5, 7}}, false},
      {"ab|cdef", {{0, 2}, {3, 7}}, false},
      {"ab|cd|efgh|i", {{0, 2}, {3, 5}, {6, 10}, {11, 12}}, false},
      {std::string("a\0c|def", 7), {{0, 3}, {4, 7}}, false},
      {std::string("abc|de\0", 7), {{0, 3}, {4, 7}}, false},
      {std::string("abc\0def", 7), {{0, 3}, {4, 7}}, true},
      {std::string("\0abc\0", 5), {{1, 4}}, true},
      {"|", {{0, 0}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.spans.size() << " tokens in " << c.text.size() << " bytes");
    const TokenView cut(c.text, c.spans);
    EXPECT_EQ(bulk.Fits(cut), c.fits);
    TokenList tokens(cut.begin(), cut.end());
    EXPECT_EQ(bulk.Fits(tokens), c.fits);
  }
}

// Strings that append 64 KiB or more each, built in passes: a string of
// over a thousand new tokens in either of two ranges, and an empty first
// string whose root record alone is larger, as is every node after it.
TEST(BulkBuildTest, StringsThatAppendMuchInPassesLeaveWhatThePlainEngineLeaves) {
  TokenList longFirst, longLater;
  for (int i = 0; i < 1200; ++i) {
    longFirst.push_back("b" + std::to_string(i));
    longLater.push_back("n" + std::to_string(i));
  }
  BuildInput longStrings;
  longStrings.strings = {{{"a", "b"}, 1}, {longLater, 1}, {{"n0", "x"}, 1}, {longFirst, 1}, {{"z"}, 1}, {longLater, 1}};
  BuildInput largeNodes;
  largeNodes.l = 100;
  largeNodes.n = 700;  // a node record of 104 * 700 + 13 bytes
  largeNodes.strings = {{{}, 1}, {{"a", "b"}, 1}, {{"n"}, 1}, {{}, 1}, {{"a", "c"}, 1}};
  const struct {
    const char* name;
    const BuildInput& input;
  } cases[] = {{"a long string", longStrings}, {"large nodes", largeNodes}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t workers : {1, 2}) {
      SCOPED_TRACE(workers);
      ExpectSameOutcome(BuildPartitioned(c.input, {"m"}, 1, workers), BuildPlain(c.input), ByCount::kNotMade);
    }
  }
}

// A root of thousands of children, built in passes: its blocks split in
// the node's own slots and in the chain, its first block takes tokens below
// every child, its chain grows record by record; in orders that fill it
// from one end, from the other, scattered, and high first, then low. Some
// strings repeat a first token, so that they do not reach the root again,
// and the ranges of the other passes cut through the root's children. One
// root has more children than two words of 64 bits a word summarise.
TEST(BulkBuildTest, WideRootsInPassesLeaveWhatThePlainEngineLeaves) {
  struct Shape {
    int n, t, children;
  };
  for (const ChildOrder& order : kChildOrders) {
    for (const Shape& shape : {Shape{2, 2, 1500}, {1, 1, 1500}, {1, 3, 1500}, {3, 2, 1500}, {4, 5, 1500}, {2, 2, 4500}}) {
      SCOPED_TRACE(testing::Message() << order.name << ", N " << shape.n << " T " << shape.t << ", " << shape.children
                                      << " children");
      BuildInput input;
      input.n = shape.n;
      input.t = shape.t;
      for (int i = 0; i < shape.children; ++i) {
        input.strings.push_back({{WideRootChild(order.child(i, shape.children))}, 1});
        if (i % 5 == 0) input.strings.push_back({{WideRootChild(order.child(i / 2, shape.children)), "x"}, 1});
      }
      const int cut = shape.children;
      ExpectSameOutcome(BuildPartitioned(input, {WideRootChild(cut / 4), WideRootChild(cut / 2), WideRootChild(cut / 2 + 1)}),
                        BuildPlain(input), ByCount::kNotMade);
    }
  }
}

// The word-count job's passes: strings with counts of any sign (zeros that
// bring a string back to zero and count it anew among the distinct ones),
// noted a line each or a distinct string each through a tally; its listing
// by count (ties across passes) and node dump come from the passes' parts,
// one pass at a time or several at once.
TEST(BulkBuildTest, CountedPassesLeaveWhatThePlainEngineLeaves) {
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    BuildInput input = RandomInput(seed);
    std::mt19937 random(seed);
    // Counts whose magnitudes add up within 32 bits, as the job requires of the passes.
    for (auto& string : input.strings) string.second = static_cast<int32_t>(random() % 7) - 2;
    std::vector<CString> boundaries;
    for (int k = random() % 8; k > 0; --k) boundaries.push_back(RandomToken(random, 2, "abcdefgh\xe9"));
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
    const bool tallied = seed % 2 == 0;
    const size_t workers = 1 + seed / 2 % 3;
    const size_t noteBatch = seed % 3 == 0 ? PartitionedBuild::kNoteBatchBytes : 1 + random() % 2048;
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", L " << input.l << " N " << input.n << " T " << input.t
                                    << ", " << input.strings.size() << " strings, " << boundaries.size() + 1
                                    << " passes" << (tallied ? ", tallied" : "") << ", " << workers
                                    << " at once, batches of " << noteBatch << " bytes");
    BuildOutcome plain = BuildPlain(input);
    BuildOutcome parted = BuildCountedInPasses(input, boundaries, tallied, workers, noteBatch);
    ExpectSameOutcome(parted, plain);
    // The same with first tokens split into ranges of second tokens.
    const std::vector<PartitionedBuild::SplitCut> splits = RandomSplits(random, input);
    SCOPED_TRACE(testing::Message() << splits.size() << " split cuts");
    ExpectSameOutcome(BuildCountedInPasses(input, boundaries, tallied, workers, noteBatch, splits), plain);
  }
}


// The word-count job's build in memory from the tally of its lines: a
// distinct string a line, with the zeros that brought it back to zero.
TEST(BulkBuildTest, TalliedStringsBuiltInMemoryLeaveWhatThePlainEngineLeaves) {
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    BuildInput input = RandomInput(seed);
    std::mt19937 random(seed);
    // Counts whose magnitudes add up within 32 bits, as the job requires of the tally.
    for (auto& string : input.strings) string.second = static_cast<int32_t>(random() % 7) - 2;
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", L " << input.l << " N " << input.n << " T " << input.t
                                    << ", " << input.strings.size() << " strings");
    ExpectSameOutcome(BuildBulkFromTally(input), BuildPlain(input));
  }
}

// Builds in passes with nothing to store: no strings, only refused ones, only
// the empty string.
TEST(BulkBuildTest, PassesOfNothingLeaveWhatThePlainEngineLeaves) {
  struct Case {
    const char* name;
    std::vector<std::pair<TokenList, int32_t>> strings;
  };
  const Case cases[] = {
      {"no strings", {}},
      {"refused strings", {{{"much too long"}, 1}, {{"a", std::string("b\0", 2)}, 1}}},
      {"the empty string", {{{}, 1}, {{}, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildInput input;
    input.l = 4;
    input.strings = c.strings;
    BuildOutcome plain = BuildPlain(input);
    for (size_t perPass : {1, 2}) {
      BuildOutcome parted = BuildPartitioned(input, {"a", "b"}, perPass);
      EXPECT_EQ(parted.refusals, plain.refusals);
      EXPECT_EQ(parted.listed, plain.listed);
      EXPECT_EQ(parted.nodes, plain.nodes);
      EXPECT_TRUE(parted.file == plain.file) << "the files differ";
    }
  }
}

// The root pass stores the empty word from what its lines add up to: a
// count that comes back to zero makes it distinct anew, as it does a word.
TEST(BulkBuildTest, CountedPassesStoreTheEmptyWordAsThePlainEngineDoes) {
  struct Case {
    const char* name;
    std::vector<std::pair<TokenList, int32_t>> strings;
  };
  const Case cases[] = {
      {"no strings", {}},
      {"the empty word alone", {{{}, 4}, {{}, 3}}},
      {"first, then words", {{{}, 2}, {{"a"}, 1}, {{"b", "c"}, 5}}},
      {"back to zero and again", {{{"b"}, 1}, {{}, 2}, {{}, -2}, {{}, 0}, {{"a"}, 1}, {{}, 7}}},
      {"zero counts only", {{{}, 0}, {{}, 0}, {{"a"}, 0}}},
  };
  for (const Case& c : cases) {
    BuildInput input;
    input.l = 4;
    input.strings = c.strings;
    const BuildOutcome plain = BuildPlain(input);
    for (bool tallied : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (tallied ? ", tallied" : ""));
      const BuildOutcome parted = BuildCountedInPasses(input, {"a", "b"}, tallied);
      EXPECT_EQ(parted.listed, plain.listed);
      EXPECT_EQ(parted.byCount, plain.byCount);
      EXPECT_EQ(parted.nodes, plain.nodes);
      EXPECT_TRUE(parted.file == plain.file) << "the files differ";
    }
  }
}

// A first token split into ranges of second tokens: its node made by the
// build's first string or a later one, by a string of that token alone or
// by a longer one; strings of that token alone whose counts come back to
// zero; a token with no longer strings; a node of many children, whose
// milestone chain its head pass writes; cuts at second tokens that no
// string has, and every first token split.
TEST(BulkBuildTest, SplitFirstTokensLeaveWhatThePlainEngineLeaves) {
  struct Case {
    const char* name;
    std::vector<std::pair<TokenList, int32_t>> strings;
    std::vector<PartitionedBuild::SplitCut> splits;
    int32_t n = 2, t = 2;
  };
  std::vector<Case> cases = {
      {"made by the first string", {{{"a", "b"}, 1}, {{"a", "c", "d"}, 2}, {{"b"}, 1}, {{"a", "b", "e"}, 1}},
       {{"a", "c"}}},
      {"made by a later string",
       {{{"x", "y"}, 1}, {{"a", "d"}, 1}, {{"a", "b"}, 3}, {{"x"}, 1}, {{"a", "c"}, 1}, {{"a", "d", "d"}, 1}},
       {{"a", "c"}}},
      {"made by the token alone", {{{"b"}, 1}, {{"a"}, 2}, {{"a", "b"}, 1}, {{"a", "c"}, 1}, {{"a"}, 1}},
       {{"a", "b"}, {"a", "c"}}},
      {"alone, back to zero and again",
       {{{"a"}, 2}, {{"a", "b"}, 1}, {{"a"}, -2}, {{"a"}, 0}, {{"a", "c"}, 1}, {{"a"}, 3}}, {{"a", "c"}}},
      {"the token alone only", {{{"a"}, 1}, {{"b", "c"}, 1}, {{"a"}, 1}}, {{"a", "b"}}},
      {"the empty string beside", {{{}, 1}, {{"a", "b"}, 1}, {{"a", "c"}, 1}, {{}, 2}}, {{"a", "c"}}},
      {"cuts that no string has", {{{"a", "c"}, 1}, {{"a", "e"}, 1}, {{"b"}, 1}}, {{"a", "b"}, {"a", "d"}, {"a", "f"}}},
      {"every first token", {{{"b", "a"}, 1}, {{"a", "b"}, 1}, {{"c", "c", "c"}, 1}, {{"a", "a"}, 1}},
       {{"a", "b"}, {"b", "b"}, {"c", "d"}}},
  };
  {
    // A node of many children, in blocks of one and a chain of one slot a
    // record, cut among them.
    Case wide{"a node of many children", {}, {{"m", "d"}, {"m", "k"}, {"m", "q"}}, 1, 1};
    const std::string letters = "qwertyuiopasdfghjklzxcvbnm";
    for (size_t i = 0; i < 200; ++i) {
      wide.strings.push_back({{"m", std::string(1, letters[i * 7 % 26]), std::string(1, letters[i % 26])}, 1});
      if (i % 50 == 0) wide.strings.push_back({{std::string(1, letters[i % 26])}, 1});
    }
    cases.push_back(wide);
  }
  for (const Case& c : cases) {
    BuildInput input;
    input.l = 4;
    input.n = c.n;
    input.t = c.t;
    input.strings = c.strings;
    const BuildOutcome plain = BuildPlain(input);
    for (size_t workers : {1, 3}) {
      for (bool tallied : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << workers << " at once" << (tallied ? ", tallied" : ""));
        ExpectSameOutcome(BuildCountedInPasses(input, {"b"}, tallied, workers, PartitionedBuild::kNoteBatchBytes, c.splits),
                          plain);
      }
    }
  }
}

TEST(BulkBuildTest, FileIsSoundAndItsHeaderComesLast) {
  MemoryFileSystem fs;
  BulkDictionary bulk("d.dic", 10, 2, 2, SIZE_MAX, fs);
  for (const char* s : {"north", "south", "east", "west", "up", "down"}) bulk.AddString({s, "wind"}, 1);
  // Nothing but the zero header reaches the file before Close.
  EXPECT_EQ(fs.Content("d.dic"), std::string(HEADER_SIZE, '\0'));
  bulk.Close();
  CheckReport report = CheckDictionary("d.dic", fs);
  EXPECT_TRUE(report.sound());
  EXPECT_EQ(report.nodes, 13);
}

TEST(BulkBuildTest, MemoryBudgetMarksTheBuildFull) {
  MemoryFileSystem fs;
  BulkDictionary small("small.dic", 10, 2, 2, 0, fs);
  EXPECT_TRUE(small.Full());
  BulkDictionary large("large.dic", 10, 2, 2, size_t{64} << 20, fs);
  for (int i = 0; i < 1000; ++i) large.AddString({std::to_string(i)}, 1);
  EXPECT_FALSE(large.Full());
  EXPECT_GT(large.MemoryUsed(), size_t{0});
}

TEST(BulkBuildTest, SecondBuildOfALockedFileIsRefused) {
  MemoryFileSystem fs;
  BulkDictionary first("d.dic", 10, 2, 2, SIZE_MAX, fs);
  try {
    BulkDictionary second("d.dic", 10, 2, 2, SIZE_MAX, fs);
    FAIL() << "a second build of a locked file was let through";
  } catch (const FileError& e) {
    EXPECT_TRUE(e.inUse());
  }
}

TEST(BulkBuildTest, ParametersOutOfRangeAreRefused) {
  MemoryFileSystem fs;
  EXPECT_THROW(BulkDictionary("d.dic", 0, 2, 2, SIZE_MAX, fs), std::invalid_argument);
  EXPECT_THROW(BulkDictionary("d.dic", 10, 2, 4097, SIZE_MAX, fs), std::invalid_argument);
}

// A full disk, or any other failure, while the records are written: the
// error names the file, and the header stays zero.
TEST(BulkBuildTest, FailedWriteLeavesTheHeaderZero) {
  for (int64_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    MemoryFileSystem base;
    FaultyFileSystem fs(base, Fault::At(n).Error(ENOSPC).Only(kWriteOperation | kSyncOperation));
    try {
      BulkDictionary bulk("d.dic", 10, 2, 2, SIZE_MAX, fs);
      for (int i = 0; i < 20000; ++i) bulk.AddString({std::to_string(i), "x"}, 1);
      bulk.Close();
      ADD_FAILURE() << "the failure was not reported";
    } catch (const FileError& e) {
      EXPECT_EQ(e.file(), "d.dic");
    }
    EXPECT_TRUE(fs.injected());
    const std::string bytes = base.Content("d.dic");
    EXPECT_TRUE(bytes.size() < 2 || bytes.substr(0, 2) == std::string(2, '\0')) << "the header was written";
    EXPECT_EQ(base.OpenFiles(), 0);
  }
}

// A failure of any file operation of a build in passes whose strings are
// interned in many batches reaches the owner as the error of the file that
// failed, however far the interning thread has gone, and leaves nothing
// open; the operations come in the same order in every run.
TEST(BulkBuildTest, EveryFailedOperationOfABuildInPassesIsThrown) {
  BuildInput input = RandomInput(5);
  auto build = [&](FileSystem& fs) {
    BulkDictionary bulk("d.dic", input.l, input.n, input.t, SIZE_MAX, fs);
    PartitionedBuild passes(bulk, 64);
    for (const auto& [tokens, count] : input.strings) {
      if (bulk.Fits(tokens)) passes.Note(tokens);
    }
    passes.Plan({"b", "d"}, 1, 2);
    passes.RunPasses([](const BulkDictionary&) { return std::string("part"); }, [](int64_t, int64_t) {});
    passes.Close();
  };
  std::vector<int64_t> totals;
  for (int run = 0; run < 2; ++run) {
    MemoryFileSystem base;
    FaultyFileSystem counting(base);
    build(counting);
    totals.push_back(counting.operations());
  }
  ASSERT_EQ(totals[0], totals[1]);
  for (int64_t n = 1; n <= totals[0]; ++n) {
    SCOPED_TRACE(n);
    MemoryFileSystem base;
    FaultyFileSystem fs(base, Fault::At(n).Error(ENOSPC));
    try {
      build(fs);
      ADD_FAILURE() << "the failure was not reported";
    } catch (const FileError& e) {
      ASSERT_TRUE(fs.failure());
      EXPECT_EQ(e.file(), fs.failure()->file);
    }
    EXPECT_TRUE(fs.injected());
    EXPECT_EQ(base.OpenFiles(), 0);
  }
}

// The 2 GiB reach of the offsets is met at the string where the record-by-
// record path meets it: records of a megabyte reach it within a thousand strings.
TEST(BulkBuildTest, TwoGiBLimitStopsAtTheSameString) {
  MemoryFileSystem fs;
  const int32_t l = 252, n = 4000, t = 4000;  // node and block records of just under 1 MiB
  BulkDictionary bulk("d.dic", l, n, t, SIZE_MAX, fs);
  const int64_t node = static_cast<int64_t>(l + 4) * n + 13, block = static_cast<int64_t>(l + 4) * t;
  const int64_t milestone = static_cast<int64_t>(l + 4) * n + 4;
  // The root and the first child bring the block; each later child a node.
  int64_t length = HEADER_SIZE + node;
  int32_t stored = 0;
  for (;; ++stored) {
    const int64_t bound = node + block + milestone;
    if (length + bound > kMaxFileLength) break;
    bulk.AddString({std::to_string(stored)}, 1);
    length += node + (stored == 0 ? block : 0);
  }
  EXPECT_THROW(bulk.AddString({"last"}, 1), FileLimitReached);
  // A string already stored still takes a count.
  bulk.AddString({"0"}, 1);
  EXPECT_EQ(bulk.Statistics().distinct, stored);
  EXPECT_EQ(bulk.Statistics().cumulative, stored + 1);
}

}  // namespace
}  // namespace orrelin
