#include "store/dictionary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "helpers/memenv/memory_file_system.h"
#include "store/coding.h"
#include "tests/store/raw_dictionary.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/temp_dir.h"
#include "text/report.h"

namespace orrelin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

class DictionaryTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string file_ = dir_ / "test.dic";

  // Builds a dictionary of the jobs' shape (L=10, N=2, T=2) from one-token strings added in order.
  RawDictionary BuildWords(const std::vector<std::string>& words, int32_t l = 10, int32_t n = 2, int32_t t = 2) {
    CDictionary d(file_, true, l, n, t);
    for (const auto& w : words) d.AddString({w}, 1);
    d.Close();
    return RawDictionary(ReadFile(file_));
  }
};

TEST_F(DictionaryTest, NewDictionaryIsTheHeaderAlone) {
  {
    CDictionary d(file_, true, 10, 2, 2);
    EXPECT_EQ(d.GetNodeSize(), 41);
    EXPECT_EQ(d.GetTransitionSize(), 28);
    EXPECT_EQ(d.GetMilestoneSize(), 32);
    d.Close();
  }
  // The byte order of every field, pinned on raw bytes.
  std::string expected(100, '\0');
  expected.replace(0, 2, "OR");
  expected[2] = 10;  // L, little-endian
  expected[6] = 2;   // N
  expected[10] = 2;  // T
  EXPECT_EQ(ReadFile(file_), expected);
}

TEST_F(DictionaryTest, ZeroHeaderIsDurableBeforeAnyRecord) {
  MemoryFileSystem base;
  base.SetContent("d.dic", std::string(500, 'x'));  // an older file of that name
  FaultyFileSystem fs(base, Fault::At(1).Only(kSyncOperation));
  EXPECT_THROW(CDictionary("d.dic", true, 10, 2, 2, fs), FileError);
  EXPECT_TRUE(fs.injected());
  EXPECT_EQ(base.Content("d.dic"), std::string(100, '\0'));
}

TEST_F(DictionaryTest, HeaderStoresStatisticsLittleEndian) {
  {
    CDictionary d(file_, true, 300, 2, 2);
    d.AddString({"a"}, 0x01020304);
    d.Close();
  }
  std::string bytes = ReadFile(file_);
  EXPECT_EQ(bytes.substr(2, 4), std::string("\x2c\x01\x00\x00", 4));   // L = 300
  EXPECT_EQ(bytes.substr(14, 4), std::string("\x02\x00\x00\x00", 4));  // two nodes
  EXPECT_EQ(bytes.substr(62, 4), std::string("\x01\x00\x00\x00", 4));  // one distinct string
  EXPECT_EQ(bytes.substr(66, 4), std::string("\x04\x03\x02\x01", 4));  // cumulative count
}

TEST_F(DictionaryTest, TwoOneTokenStringsLayOutAsExpected) {
  RawDictionary raw = BuildWords({"a", "b"});
  // Root at 100, node of a at 141, its block at 182, node of b at 210.
  ASSERT_EQ(raw.size(), 251u);
  RawNode root = raw.Node(100);
  EXPECT_EQ(root.number, 1);
  EXPECT_EQ(root.terminal, 0);
  EXPECT_EQ(root.firstMilestone, -1);
  EXPECT_THAT(root.index, ElementsAre(Pair("a", 182)));
  EXPECT_THAT(raw.Block(182), ElementsAre(Pair("a", 141), Pair("b", 210)));
  RawNode b = raw.Node(210);
  EXPECT_EQ(b.number, 3);
  EXPECT_EQ(b.terminal, 1);
  EXPECT_EQ(b.count, 1);
  EXPECT_THAT(b.index, ElementsAre());
}

// Offsets with L=10, N=2, T=2: root 100; then per new word a node of 41
// bytes, and a block of 28 or a milestone record of 32 as insertion appends them.
struct SplitCase {
  const char* name;
  std::vector<std::string> words;
  Slots rootIndex;
  std::map<int32_t, Slots> blocks;
  friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }
};

class SplitTest : public DictionaryTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitTest, BlocksSplitAsTheRulesSay) {
  const SplitCase& c = GetParam();
  RawDictionary raw = BuildWords(c.words);
  EXPECT_EQ(raw.Node(100).index, c.rootIndex);
  for (const auto& [offset, slots] : c.blocks) EXPECT_EQ(raw.Block(offset), slots) << "block at " << offset;
}

INSTANTIATE_TEST_SUITE_P(
    NodePart, SplitTest,
    ::testing::Values(
        // A second child after the first shares its block; only the block changes.
        SplitCase{"after", {"bee", "cow"}, {{"bee", 182}}, {{182, {{"bee", 141}, {"cow", 210}}}}},
        // A second child before the first takes over the index slot's token.
        SplitCase{"before", {"cow", "bee"}, {{"bee", 182}}, {{182, {{"bee", 210}, {"cow", 141}}}}},
        // bee cow + dog: the old block keeps bee, the new one holds cow and dog.
        SplitCase{"dog", {"bee", "cow", "dog"}, {{"bee", 182}, {"cow", 292}},
                  {{182, {{"bee", 141}}}, {292, {{"cow", 210}, {"dog", 251}}}}},
        // bee cow + ant: the old block keeps ant, the new one holds bee and cow.
        SplitCase{"ant", {"bee", "cow", "ant"}, {{"ant", 182}, {"bee", 292}},
                  {{182, {{"ant", 251}}}, {292, {{"bee", 141}, {"cow", 210}}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DictionaryTest, NodeIndexOverflowStartsTheChain) {
  // ant cow dog: index ant -> [ant], cow -> [cow dog]. bee then bat split
  // [ant bee bat] and insert the index slot bat between ant and cow, so the
  // node keeps ant and bat and cow moves to a new milestone record.
  RawDictionary raw = BuildWords({"ant", "cow", "dog", "bee", "bat"});
  // Appends: ant 141, block 182, cow 210, dog 251, block 292, bee 320,
  // bat 361, block 402, milestone 430.
  RawNode root = raw.Node(100);
  EXPECT_THAT(root.index, ElementsAre(Pair("ant", 182), Pair("bat", 402)));
  EXPECT_EQ(root.firstMilestone, 430);
  EXPECT_EQ(raw.Milestone(430).next, -1);
  EXPECT_THAT(raw.Milestone(430).index, ElementsAre(Pair("cow", 292)));
  EXPECT_THAT(raw.Block(402), ElementsAre(Pair("bat", 361), Pair("bee", 320)));
  EXPECT_EQ(raw.size(), 462u);
}

TEST_F(DictionaryTest, BlockIndexedByAMilestoneKeepsTheLargerPart) {
  // As above, then eel: the block [cow dog] is indexed in the milestone
  // record, so it keeps cow and dog and the new block holds eel alone.
  RawDictionary raw = BuildWords({"ant", "cow", "dog", "bee", "bat", "eel"});
  // eel's node at 462, the new block at 503.
  EXPECT_THAT(raw.Block(292), ElementsAre(Pair("cow", 210), Pair("dog", 251)));
  EXPECT_THAT(raw.Block(503), ElementsAre(Pair("eel", 462)));
  EXPECT_THAT(raw.Milestone(430).index, ElementsAre(Pair("cow", 292), Pair("eel", 503)));
  // The node record was not rewritten: its index is as before.
  EXPECT_THAT(raw.Node(100).index, ElementsAre(Pair("ant", 182), Pair("bat", 402)));
}

TEST_F(DictionaryTest, TokenBetweenIndexRecordsGoesToTheEarlierRecordsLastBlock) {
  // Index ant bat | cow: bye sorts after bat and before the chain's cow, so it
  // joins bat's block, the last of the node's own part, and splits it there.
  RawDictionary raw = BuildWords({"ant", "cow", "dog", "bee", "bat", "bye"});
  // bye's node at 462, the upper part [bee bye] at 503; its index slot
  // overflows the node's part into the chain.
  EXPECT_THAT(raw.Block(402), ElementsAre(Pair("bat", 361)));
  EXPECT_THAT(raw.Block(503), ElementsAre(Pair("bee", 320), Pair("bye", 462)));
  EXPECT_THAT(raw.Node(100).index, ElementsAre(Pair("ant", 182), Pair("bat", 402)));
  EXPECT_THAT(raw.Milestone(430).index, ElementsAre(Pair("bee", 503), Pair("cow", 292)));
}

TEST_F(DictionaryTest, AscendingInsertionsFillTheChain) {
  std::vector<std::string> words;
  for (char c = 'a'; c <= 'z'; ++c) words.push_back(std::string(1, c));
  RawDictionary raw = BuildWords(words);
  int chain = 0;
  Slots index = raw.Index(100, &chain);
  // Blocks indexed by milestone records keep two of three on a split, so
  // ascending insertions leave full blocks; the chain has ceil((s-N)/N) records.
  size_t blocks = index.size();
  EXPECT_EQ(chain, static_cast<int>((blocks - 2 + 1) / 2));
  for (int32_t m = raw.Node(100).firstMilestone; m != -1; m = raw.Milestone(m).next) {
    if (raw.Milestone(m).next != -1) { EXPECT_EQ(raw.Milestone(m).index.size(), 2u); }
  }
}

// --- Invariants of the child index, over random insertions -----------------

struct Shape {
  int32_t n, t;
  friend void PrintTo(const Shape& s, std::ostream* os) { *os << "N" << s.n << "T" << s.t; }
};

class RandomInsertionTest : public DictionaryTest, public ::testing::WithParamInterface<Shape> {};

// Checks one node's index and blocks against the rules and returns its children in order.
Slots CheckNode(const RawDictionary& raw, int32_t node) {
  RawNode n = raw.Node(node);
  if (n.firstMilestone != -1) { EXPECT_EQ(n.index.size(), static_cast<size_t>(raw.N())) << "fill rule at " << node; }
  for (int32_t m = n.firstMilestone; m != -1; m = raw.Milestone(m).next) {
    RawMilestone record = raw.Milestone(m);
    EXPECT_FALSE(record.index.empty());
    if (record.next != -1) { EXPECT_EQ(record.index.size(), static_cast<size_t>(raw.N())) << "fill rule at " << m; }
  }
  Slots index = raw.Index(node);
  Slots children;
  for (size_t i = 0; i < index.size(); ++i) {
    if (i > 0) { EXPECT_LT(index[i - 1].first, index[i].first) << "index order at " << node; }
    Slots block = raw.Block(index[i].second);
    EXPECT_FALSE(block.empty());
    if (block.empty()) continue;
    EXPECT_EQ(block.front().first, index[i].first) << "index token is the block's smallest";
    for (const auto& child : block) {
      if (!children.empty()) { EXPECT_LT(children.back().first, child.first) << "blocks disjoint and ordered"; }
      children.push_back(child);
    }
  }
  return children;
}

TEST_P(RandomInsertionTest, IndexStaysOrderedAndEveryStringIsFound) {
  const Shape shape = GetParam();
  std::mt19937 random(12345 + shape.n * 10 + shape.t);
  // Short tokens over a small alphabet give wide nodes and shared prefixes;
  // bytes above 0x7f pin the unsigned order.
  const std::string alphabet = "abcde\x80\xff";
  auto token = [&] {
    std::string t;
    for (int k = 1 + random() % 3; k > 0; --k) t += alphabet[random() % alphabet.size()];
    return t;
  };
  std::map<TokenList, int32_t> model;
  {
    CDictionary d(file_, true, 6, shape.n, shape.t);
    for (int i = 0; i < 600; ++i) {
      TokenList s;
      for (int k = random() % 4; k > 0; --k) s.push_back(token());
      int32_t count = 1 + random() % 5;
      d.AddString(s, count);
      model[s] += count;
    }
    int32_t nodes = d.GetNodeCount();
    // Adding every string again must find each one: no node is created.
    for (const auto& [s, count] : model) d.AddString(s, count);
    EXPECT_EQ(d.GetNodeCount(), nodes);
    EXPECT_EQ(d.GetDistinctCount(), static_cast<int32_t>(model.size()));

    // The enumeration yields the model in token order (the empty string is never yielded).
    std::map<TokenList, int32_t> listed;
    TokenList tokens;
    int32_t count;
    std::vector<TokenList> order;
    for (bool more = d.GetFirstString(&tokens, &count); more; more = d.GetNextString(&tokens, &count)) {
      listed[tokens] = count;
      order.push_back(tokens);
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    std::map<TokenList, int32_t> expected;
    for (const auto& [s, c] : model) {
      if (!s.empty()) expected[s] = 2 * c;
    }
    EXPECT_EQ(listed, expected);
    d.Close();
  }
  // Every node's index keeps its invariants; walk the whole trie.
  RawDictionary raw(ReadFile(file_));
  std::vector<int32_t> pending = {ROOT_NODE_OFFSET};
  int32_t visited = 0;
  while (!pending.empty()) {
    int32_t node = pending.back();
    pending.pop_back();
    ++visited;
    for (const auto& child : CheckNode(raw, node)) pending.push_back(child.second);
  }
  EXPECT_EQ(visited, raw.Field(kNodeCountOffset));
}

INSTANTIATE_TEST_SUITE_P(SmallShapes, RandomInsertionTest,
                         ::testing::Values(Shape{1, 1}, Shape{1, 2}, Shape{2, 1}, Shape{2, 2}, Shape{2, 3},
                                           Shape{3, 2}, Shape{3, 5}, Shape{5, 3}, Shape{5, 5}),
                         [](const auto& info) {
                           return "N" + std::to_string(info.param.n) + "T" + std::to_string(info.param.t);
                         });

// --- Strings and counts -------------------------------------------------------

TEST_F(DictionaryTest, CountsAndStatistics) {
  CDictionary d(file_, true, 10, 2, 2);
  d.AddString({"a", "b"}, 1);
  EXPECT_EQ(d.GetNodeCount(), 3);  // k tokens on an empty dictionary: k+1 nodes
  d.AddString({"a", "b"}, 3);
  EXPECT_EQ(d.GetNodeCount(), 3);
  EXPECT_EQ(d.GetDistinctCount(), 1);
  EXPECT_EQ(d.GetCumulativeCount(), 4);
  d.AddString({"a"}, 2);  // a prefix: no node, one more distinct string
  EXPECT_EQ(d.GetNodeCount(), 3);
  EXPECT_EQ(d.GetDistinctCount(), 2);
  d.AddString({"a", "b", "c"}, 1);  // an extension: nodes only beyond it
  EXPECT_EQ(d.GetNodeCount(), 4);
  d.AddString({"A"}, 1);  // case makes a different token
  EXPECT_EQ(d.GetNodeCount(), 5);
  // Count 0 makes a string terminal but leaves it new for the next addition.
  d.AddString({"z"}, 0);
  d.AddString({"z"}, 0);
  EXPECT_EQ(d.GetDistinctCount(), 6);
  // Negative counts bring a string back to 0, and then it is new again.
  d.AddString({"A"}, -1);
  d.AddString({"A"}, 5);
  EXPECT_EQ(d.GetDistinctCount(), 7);
  EXPECT_EQ(d.GetCumulativeCount(), 4 + 2 + 1 + 1 + 0 + 0 - 1 + 5);

  std::vector<std::pair<std::string, int32_t>> listed;
  TokenList tokens;
  int32_t count;
  for (bool more = d.GetFirstString(&tokens, &count); more; more = d.GetNextString(&tokens, &count)) {
    listed.emplace_back(JoinTokens(tokens), count);
  }
  EXPECT_THAT(listed, ElementsAre(Pair("A", 5), Pair("a", 2), Pair("ab", 4), Pair("abc", 1), Pair("z", 0)));
  d.Close();
}

TEST_F(DictionaryTest, EmptyStringIsStoredAtTheRoot) {
  {
    CDictionary d(file_, true, 10, 2, 2);
    d.AddString({}, 2);
    d.AddString({}, 3);
    EXPECT_EQ(d.GetNodeCount(), 1);
    EXPECT_EQ(d.GetDistinctCount(), 1);
    TokenList tokens = {"x"};
    int32_t count = -7;
    // The root is never yielded: the list and the count are left as they were.
    EXPECT_FALSE(d.GetFirstString(&tokens, &count));
    EXPECT_THAT(tokens, ElementsAre("x"));
    EXPECT_EQ(count, -7);
    d.Close();
  }
  RawNode root = RawDictionary(ReadFile(file_)).Node(100);
  EXPECT_EQ(root.terminal, 1);
  EXPECT_EQ(root.count, 5);
}

// A refused string leaves the file byte for byte as it was.
struct RefusalCase {
  const char* name;
  std::vector<std::pair<TokenList, int32_t>> before;
  TokenList refused;
  int32_t refusedCount;
  const char* reason;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class RefusalTest : public DictionaryTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, NothingIsWritten) {
  const RefusalCase& c = GetParam();
  CDictionary d(file_, true, 10, 2, 2);
  for (const auto& [tokens, count] : c.before) d.AddString(tokens, count);
  std::string before = ReadFile(file_);
  int32_t nodes = d.GetNodeCount(), distinct = d.GetDistinctCount(), cumulative = d.GetCumulativeCount();
  try {
    d.AddString(c.refused, c.refusedCount);
    FAIL() << "not refused";
  } catch (const RefusedString& e) {
    EXPECT_THAT(e.what(), HasSubstr(c.reason));
  }
  EXPECT_EQ(ReadFile(file_), before);
  EXPECT_EQ(d.GetNodeCount(), nodes);
  EXPECT_EQ(d.GetDistinctCount(), distinct);
  EXPECT_EQ(d.GetCumulativeCount(), cumulative);
  d.Close();
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalTest,
    ::testing::Values(
        RefusalCase{"TenByteToken", {{{"a"}, 1}}, {"b", "0123456789"}, 1, "longer than 9 bytes"},
        RefusalCase{"NulByte", {{{"a"}, 1}}, {"b", std::string("x\0y", 3)}, 1, "NUL"},
        // Another string's negative count keeps the cumulative count in range.
        RefusalCase{"NodeCountOverflow", {{{"a"}, INT32_MAX - 5}, {{"b"}, -100}}, {"a"}, 6, "count of this string"},
        RefusalCase{"NodeCountUnderflow", {{{"a"}, INT32_MIN + 1}, {{"b"}, 100}}, {"a"}, -2, "count of this string"},
        RefusalCase{"CumulativeOverflow", {{{"a"}, INT32_MAX}}, {"b"}, 1, "cumulative"},
        RefusalCase{"CumulativeUnderflow", {{{"a"}, INT32_MIN}}, {"a"}, -1, "cumulative"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DictionaryTest, NineByteTokensFit) {
  CDictionary d(file_, true, 10, 2, 2);
  EXPECT_TRUE(d.Fits({"012345678", ""}));
  EXPECT_FALSE(d.Fits({"0123456789"}));
  d.AddString({"012345678"}, 1);
  TokenList tokens;
  int32_t count;
  ASSERT_TRUE(d.GetFirstString(&tokens, &count));
  EXPECT_THAT(tokens, ElementsAre("012345678"));
  d.Close();
}

TEST_F(DictionaryTest, TwoGiBReachIsRefusedBeforeWriting) {
  {
    CDictionary d(file_, true, 10, 2, 2);
    d.AddString({"a"}, 1);
    d.Close();
  }
  // A sparse file just short of the limit: the next new string could pass it.
  std::filesystem::resize_file(file_, kMaxFileLength - 60);
  CDictionary d(file_, FileSystem::Posix(), {}, CDictionary::OpenMode::kReadWrite);
  EXPECT_THROW(d.AddString({"b"}, 1), FileLimitReached);
  EXPECT_EQ(std::filesystem::file_size(file_), static_cast<uintmax_t>(kMaxFileLength - 60));
  d.AddString({"a"}, 1);  // an existing string still counts
  d.Close();
  std::filesystem::remove(file_);
}

// --- Opening, closing and rejected files ----------------------------------------

TEST_F(DictionaryTest, ReopenedFileKeepsItsStringsAndHeader) {
  {
    CDictionary d(file_, true, 10, 2, 2);
    d.AddString({"x", "y"}, 2);
    d.Close();
  }
  // A reader leaves every byte as it was.
  const std::string bytes = ReadFile(file_);
  {
    CDictionary d(file_);
    EXPECT_EQ(d.GetStringLength(), 10);
    EXPECT_EQ(d.GetNodeCount(), 3);
    EXPECT_EQ(d.GetDistinctCount(), 1);
    EXPECT_EQ(d.GetCumulativeCount(), 2);
    TokenList tokens;
    int32_t count;
    ASSERT_TRUE(d.GetFirstString(&tokens, &count));
    EXPECT_THAT(tokens, ElementsAre("x", "y"));
    EXPECT_THROW(d.AddString({"z"}, 1), std::logic_error);
    d.Close();
  }
  EXPECT_EQ(ReadFile(file_), bytes);
}

TEST_F(DictionaryTest, FileNotKeptIsRemovedOnClose) {
  CDictionary d(file_, false, 10, 2, 2);
  d.AddString({"a"}, 1);
  d.Close();
  EXPECT_FALSE(FileExists(file_));
}

TEST_F(DictionaryTest, FailedRemovalIsSilent) {
  CDictionary d(file_, false, 10, 2, 2);
  std::filesystem::remove(file_);
  EXPECT_NO_THROW(d.Close());
}

TEST_F(DictionaryTest, CreatingEmptiesAnExistingFile) {
  WriteFile(file_, std::string(5000, 'x'));
  CDictionary d(file_, true, 10, 2, 2);
  d.Close();
  EXPECT_EQ(ReadFile(file_).size(), 100u);
}

TEST_F(DictionaryTest, AbandonedBuildIsNotTakenForADictionary) {
  {
    CDictionary d(file_, true, 10, 2, 2);
    d.AddString({"a"}, 1);
    // No Close: as when an error unwinds a job.
  }
  try {
    CDictionary d(file_);
    FAIL() << "opened";
  } catch (const FileError& e) {
    EXPECT_TRUE(e.damaged());
    EXPECT_THAT(e.reason(), HasSubstr("did not finish"));
  }
}

TEST_F(DictionaryTest, SecondDictionaryOnAFileInUseIsRefusedAndTouchesNothing) {
  CDictionary first(file_, true, 10, 2, 2);
  first.AddString({"a"}, 1);
  std::string before = ReadFile(file_);
  for (bool create : {true, false}) {
    SCOPED_TRACE(create ? "create" : "open");
    try {
      if (create) {
        CDictionary second(file_, true, 10, 2, 2);
      } else {
        CDictionary second(file_);
      }
      FAIL() << "not refused";
    } catch (const FileError& e) {
      EXPECT_TRUE(e.inUse());
      EXPECT_EQ(e.file(), file_);
    }
    EXPECT_EQ(ReadFile(file_), before);
  }
  first.Close();
  CDictionary third(file_);  // free again once the first is closed
  third.Close();
}

TEST_F(DictionaryTest, ReadersShareAFileThatAWriterHoldsAlone) {
  {
    CDictionary d(file_, true, 10, 2, 2);
    d.AddString({"a"}, 1);
    d.Close();
  }
  const std::string before = ReadFile(file_);
  CDictionary first(file_);
  CDictionary second(file_);
  for (auto mode : {CDictionary::OpenMode::kReadWrite, CDictionary::OpenMode::kRead}) {
    try {
      if (mode == CDictionary::OpenMode::kReadWrite) {
        CDictionary writer(file_, FileSystem::Posix(), {}, mode);
      } else {
        CDictionary writer(file_, true, 10, 2, 2);
      }
      FAIL() << "a writer was let in beside readers";
    } catch (const FileError& e) {
      EXPECT_TRUE(e.inUse());
    }
  }
  first.Close();
  second.Close();
  EXPECT_EQ(ReadFile(file_), before);
}

TEST_F(DictionaryTest, MissingFileCannotBeOpened) {
  try {
    CDictionary d(dir_ / "missing.dic");
    FAIL() << "opened";
  } catch (const FileError& e) {
    EXPECT_FALSE(e.damaged());
    EXPECT_EQ(e.file(), dir_ / "missing.dic");
    EXPECT_THAT(e.reason(), HasSubstr("No such file"));
  }
}

TEST_F(DictionaryTest, FileThatCannotBeWrittenIsListedAndLeftAlone) {
  MemoryFileSystem base;
  {
    CDictionary d("d.dic", true, 10, 2, 2, base);
    d.AddString({"a"}, 1);
    d.Close();
  }
  const std::string bytes = base.Content("d.dic");
  // Every write or sync would fail, as for a file without write permission:
  // a reader makes none.
  FaultyFileSystem fs(base, Fault::At(1).Only(kWriteOperation | kSyncOperation).Error(EACCES).FromThenOn());
  CDictionary d("d.dic", fs);
  TokenList tokens;
  int32_t count;
  EXPECT_TRUE(d.GetFirstString(&tokens, &count));
  WriteNodes(d, "Nodes.txt", base);
  d.Close();
  EXPECT_FALSE(fs.injected());
  EXPECT_EQ(base.Content("d.dic"), bytes);
}

// A header field changed at a named offset; the file must be rejected with
// the reason, and left byte for byte as it was.
struct RejectCase {
  const char* name;
  size_t offset;      // where the damage goes
  std::string bytes;  // what is written there
  size_t truncateTo;  // 0: keep the length
  const char* reason;
  friend void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }
};

class RejectTest : public DictionaryTest, public ::testing::WithParamInterface<RejectCase> {};

std::string Le(int32_t v) {
  std::string s(4, '\0');
  EncodeFixed32(reinterpret_cast<unsigned char*>(s.data()), v);
  return s;
}

TEST_P(RejectTest, FileIsRejectedUnchanged) {
  const RejectCase& c = GetParam();
  BuildWords({"a", "b", "c"});
  std::string bytes = ReadFile(file_);
  if (c.truncateTo) bytes.resize(c.truncateTo);
  bytes.replace(c.offset, c.bytes.size(), c.bytes);
  WriteFile(file_, bytes);
  try {
    CDictionary d(file_);
    FAIL() << "accepted";
  } catch (const FileError& e) {
    EXPECT_TRUE(e.damaged());
    EXPECT_EQ(e.file(), file_);
    EXPECT_THAT(e.reason(), HasSubstr(c.reason));
  }
  EXPECT_EQ(ReadFile(file_), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, RejectTest,
    ::testing::Values(
        RejectCase{"Short", 0, "", 99, "shorter than the 100-byte header"},
        RejectCase{"Empty", 0, "", 1, "shorter than the 100-byte header"},
        RejectCase{"Signature", kSignatureOffset, "XY", 0, "signature"},
        RejectCase{"ZeroHeader", 0, std::string(100, '\0'), 0, "did not finish"},
        RejectCase{"ZeroStringLength", kStringLengthOffset, Le(0), 0, "string length 0"},
        RejectCase{"HugeStringLength", kStringLengthOffset, Le(1 << 30), 0, "string length"},
        RejectCase{"NegativeNodeStrings", kNodeStringsOffset, Le(-2), 0, "node strings -2"},
        RejectCase{"ZeroTransitionStrings", kTransitionStringsOffset, Le(0), 0, "transition strings 0"},
        // L and N, which follows it.
        RejectCase{"HugeRecords", kStringLengthOffset, Le(4000) + Le(4000), 0, "larger than 1 MiB"},
        RejectCase{"NegativeNodeCount", kNodeCountOffset, Le(-1), 0, "negative"},
        RejectCase{"NodeCountPastTheEnd", kNodeCountOffset, Le(100), 0, "too short for its 100 node records"},
        RejectCase{"NodeCountZero", kNodeCountOffset, Le(0), 0, "its node count is 0, but the file holds records"},
        RejectCase{"ReservedByte", 30, "x", 0, "its reserved header byte at offset 30 is not zero"},
        // A finding of the verdict fuzzer: the header alone, with a cumulative count.
        RejectCase{"EmptyWithACount", kNodeCountOffset, Le(0) + std::string(44, '\0') + Le(0) + Le(28), 100,
                   "string counts are not those of an empty dictionary"}),
    [](const auto& info) { return std::string(info.param.name); });

// A crafted file whose nodes all share one long milestone chain of empty
// blocks: each node is reached once, but walking it reads the whole chain
// again, so a large file of this shape would take nodes times chain length.
std::string SharedChainFile(int leaves, int chain) {
  const int32_t l = 2, n = 1, t = 64;
  const int32_t slot = l + 4, nodeSize = slot * n + 13, blockSize = slot * t, milestoneSize = slot * n + 4;
  const int32_t root = 100, block = root + nodeSize, empty = block + blockSize, firstLeaf = empty + blockSize;
  const int32_t firstMilestone = firstLeaf + leaves * nodeSize;
  std::string f(firstMilestone + chain * milestoneSize, '\0');
  auto put = [&](int32_t at, int32_t v) { f.replace(at, 4, Le(v)); };
  auto setSlot = [&](int32_t at, char token, int32_t v) {
    f[at] = token;
    put(at + l, v);
  };
  f.replace(0, 2, "OR");
  put(kStringLengthOffset, l);
  put(kNodeStringsOffset, n);
  put(kTransitionStringsOffset, t);
  put(kNodeCountOffset, leaves + 1);
  put(kDistinctCountOffset, leaves);
  put(kCumulativeCountOffset, leaves);
  put(root + kFirstMilestoneOffset, -1);
  setSlot(root + kNodeIndexOffset, 'A', block);
  for (int32_t i = 0; i < t; ++i) {
    setSlot(block + i * slot, static_cast<char>('A' + i), i < leaves ? firstLeaf + i * nodeSize : -1);
    put(empty + i * slot + l, -1);
  }
  for (int i = 0; i < leaves; ++i) {
    int32_t leaf = firstLeaf + i * nodeSize;
    f[leaf + kTerminalOffset] = 1;
    put(leaf + kCountOffset, 1);
    put(leaf + kFirstMilestoneOffset, firstMilestone);
    setSlot(leaf + kNodeIndexOffset, 'z', empty);
  }
  for (int i = 0; i < chain; ++i) {
    int32_t m = firstMilestone + i * milestoneSize;
    put(m + kNextMilestoneOffset, i + 1 < chain ? m + milestoneSize : -1);
    setSlot(m + kMilestoneIndexOffset, 'z', empty);
  }
  return f;
}

TEST_F(DictionaryTest, WalksOfNodesSharingAChainAreStopped) {
  WriteFile(file_, SharedChainFile(50, 200));
  CDictionary d(file_);
  TokenList tokens;
  int32_t count;
  auto listAll = [&] {
    for (bool more = d.GetFirstString(&tokens, &count); more; more = d.GetNextString(&tokens, &count)) {
    }
  };
  for (const auto& walk : std::vector<std::function<void()>>{listAll, [&] { WriteNodes(d, dir_ / "Nodes.txt"); }}) {
    try {
      walk();
      FAIL() << "the shared chain went unnoticed";
    } catch (const FileError& e) {
      EXPECT_TRUE(e.damaged());
      // Caught at the first record that breaks a rule of the format: here
      // the chain's empty blocks, and the chain reached a second time.
      EXPECT_THAT(e.reason(), HasSubstr("at offset"));
    }
  }
}

// A file damaged at random bytes, listed and dumped from its mapping (the
// system's file, which fits the cache) and record by record from memory:
// the same listing and dump, or the same damage at the same offset.
TEST_F(DictionaryTest, AFileHeldWholeIsWalkedAsRecordByRecord) {
  {
    CDictionary d(file_, true, 10, 2, 2);
    for (int i = 0; i < 40; ++i) d.AddString({Format("t%d", {i % 13}), Format("u%d", {i})}, 1 + i % 3);
    d.Close();
  }
  const std::string clean = ReadFile(file_);
  auto outcome = [&](FileSystem& fs, const std::string& name, EngineOptions engine) {
    std::string result;
    try {
      CDictionary d(name, fs, engine);
      WriteStrings(d, name + ".list", fs);
      WriteNodes(d, name + ".nodes", fs);
      d.Close();
    } catch (const FileError& e) {
      result = e.reason();
    }
    // The reports are appended to: a listing made from the file before a rejection stays.
    for (const char* report : {".list", ".nodes"}) {
      try {
        std::unique_ptr<SequentialFile> file = fs.OpenSequential(name + report);
        std::string text(static_cast<size_t>(file->Size()), '\0');
        text.resize(file->Read(text.data(), text.size()));
        result += "\n" + text;
        fs.Remove(name + report);
      } catch (const FileError&) {
      }
    }
    return result;
  };
  std::mt19937 random(7);
  for (int damage = 0; damage < 60; ++damage) {
    std::string bytes = clean;
    // The first time undamaged; then a byte of the records set at random.
    if (damage > 0) bytes[100 + random() % (bytes.size() - 100)] = static_cast<char>(random() % 256);
    SCOPED_TRACE(damage);
    WriteFile(file_, bytes);
    MemoryFileSystem memory;
    memory.SetContent("d.dic", bytes);
    EXPECT_EQ(outcome(FileSystem::Posix(), file_, EngineOptions{}), outcome(memory, "d.dic", kPlainEngine));
  }
}

// --- Listing in parts -----------------------------------------------------------

// A trie wide at the root: 1500 first tokens, in an order of their own,
// with a few strings below each, and one that ends a string itself; its
// listing takes many more parts than the threads hold at once.
std::string WideRootFile() {
  MemoryFileSystem fs;
  CDictionary d("d.dic", true, 10, 2, 2, fs);
  for (int i = 0; i < 1500; ++i) {
    for (int j = 0; j <= i % 4; ++j) d.AddString({Format("a%d", {i * 7919 % 1500}), Format("b%d", {j})}, 1 + j);
  }
  d.AddString({"a7"}, 2);
  d.Close();
  return fs.Content("d.dic");
}

// What a listing of the bytes on that many threads leaves: the listing,
// twice (the second walk goes without the rules once the first found the
// file sound), or the error and what was appended before it.
std::string ListedWith(const std::string& bytes, size_t threads, const ListingStyle& style = {}) {
  MemoryFileSystem fs;
  fs.SetContent("d.dic", bytes);
  EngineOptions engine;
  engine.listThreads = threads;
  std::string result;
  try {
    CDictionary d("d.dic", fs, engine);
    WriteStrings(d, "list.txt", fs, style);
    WriteStrings(d, "list.txt", fs, style);
  } catch (const FileError& e) {
    result = e.reason() + "\n";
  }
  return fs.Exists("list.txt") ? result + fs.Content("list.txt") : result;
}

TEST(ListInPartsTest, ListsAsTheEnumerationAloneInEveryForm) {
  const std::string bytes = WideRootFile();
  for (ListingFormat format : {ListingFormat::kListing, ListingFormat::kTsv, ListingFormat::kJsonl}) {
    SCOPED_TRACE(static_cast<int>(format));
    const ListingStyle style{format, "|"};
    const std::string alone = ListedWith(bytes, 1, style);
    // 3751 rows twice, and in the listing form twice the banner's and the statistics' 14 lines.
    const int lines = format == ListingFormat::kListing ? 2 * (3751 + 14) : 2 * 3751;
    EXPECT_EQ(std::count(alone.begin(), alone.end(), '\n'), lines);
    EXPECT_EQ(ListedWith(bytes, 4, style), alone);
  }
}

// Where a damage to a listing in parts is made: the field of the block slot
// that names a node, and that node.
struct NamedNode {
  int32_t field, node;
};
using Damage = std::pair<const char*, std::function<void(std::string&)>>;

void PutField(std::string& bytes, int32_t at, int32_t value) {
  EncodeFixed32(reinterpret_cast<unsigned char*>(&bytes[static_cast<size_t>(at)]), value);
}

// Damage around a node walked in an early part and one walked in a late
// part (a record or a node number both reach, in either order of the walk),
// the damages a fixture adds, then damage at random bytes: listed on four
// threads, each gives the error the enumeration alone gives, after the same
// rows. listed(bytes, threads) lists the file.
template <typename Listed>
void ExpectDamageToldAsAlone(const std::string& clean, const RawDictionary& raw, NamedNode early, NamedNode late,
                             std::vector<Damage> damages, unsigned seed, Listed listed) {
  const std::vector<Damage> shared = {
      {"EarlyPartNamesALateNode", [&](std::string& b) { PutField(b, early.field, late.node); }},
      {"LatePartNamesAnEarlyNode", [&](std::string& b) { PutField(b, late.field, early.node); }},
      {"NodeNumberOfAnEarlyNode",
       [&](std::string& b) { PutField(b, late.node + kNodeNumberOffset, raw.Node(early.node).number); }},
      {"TerminalFlagTwoLate", [&](std::string& b) { b[static_cast<size_t>(late.node + kTerminalOffset)] = 2; }},
  };
  damages.insert(damages.begin(), shared.begin(), shared.end());
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    std::string bytes = clean;
    damage(bytes);
    const std::string alone = listed(bytes, 1);
    EXPECT_THAT(alone, HasSubstr("at offset"));
    EXPECT_EQ(listed(bytes, 4), alone);
  }
  std::mt19937 random(seed);
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    std::string bytes = clean;
    bytes[100 + random() % (bytes.size() - 100)] = static_cast<char>(random() % 256);
    EXPECT_EQ(listed(bytes, 4), listed(bytes, 1));
  }
}

// Damage that a part finds alone, that two parts find together (a record
// or a node number both reach, in either order of the walk), or that the
// parts' totals find, and damage at random bytes: the same error as the
// enumeration alone gives, after the same rows.
TEST(ListInPartsTest, DamageIsToldAsByTheEnumerationAlone) {
  const std::string clean = WideRootFile();
  const RawDictionary raw(clean);
  // The node of the first string below a first token, and the field of
  // the block slot that names it.
  auto below = [&](const std::string& first) {
    for (const auto& [token, block] : raw.Index(ROOT_NODE_OFFSET)) {
      for (const auto& [child, node] : raw.Block(block)) {
        if (child != first) continue;
        const int32_t childBlock = raw.Node(node).index.at(0).second;
        return NamedNode{childBlock + raw.L(), raw.Block(childBlock).at(0).second};
      }
    }
    ADD_FAILURE() << first;
    return NamedNode{0, 0};
  };
  // "a0" is walked in the first part, "a999" in the last.
  ExpectDamageToldAsAlone(
      clean, raw, below("a0"), below("a999"),
      {{"NodeCountTooLow", [&](std::string& b) { PutField(b, kNodeCountOffset, raw.Field(kNodeCountOffset) - 1); }},
       {"CumulativeCountTooHigh",
        [&](std::string& b) { PutField(b, kCumulativeCountOffset, raw.Field(kCumulativeCountOffset) + 1); }}},
      11, [](const std::string& bytes, size_t threads) { return ListedWith(bytes, threads); });
}

// A trie with a wide node below the root: "p" ends a string and has 1500
// children, in an order of their own, with a few strings below each; and
// first tokens on either side of it.
std::string WidePrefixFile() {
  MemoryFileSystem fs;
  CDictionary d("d.dic", true, 10, 2, 2, fs);
  for (int i = 0; i < 1500; ++i) {
    for (int j = 0; j <= i % 3; ++j) d.AddString({"p", Format("c%d", {i * 7919 % 1500}), Format("d%d", {j})}, 1 + j);
  }
  d.AddString({"p"}, 3);
  for (const char* first : {"o", "q"}) d.AddString({first, "x"}, 1);
  d.Close();
  return fs.Content("d.dic");
}

// What a listing of the prefix's strings leaves, on that many threads, from
// a file on disk read through a cache far smaller than it: the listing, or
// the error and what was appended before it.
std::string ListedWithPrefix(const TempDir& dir, const std::string& bytes, const TokenList& prefix, size_t threads,
                             const ListingStyle& style = {}) {
  const std::string name = dir / "prefix.dic", list = dir / "prefix.txt";
  WriteFile(name, bytes);
  std::filesystem::remove(list);
  EngineOptions engine;
  engine.cacheBytes = 16 << 10;
  engine.listThreads = threads;
  std::string result;
  try {
    CDictionary d(name, FileSystem::Posix(), engine);
    WriteStringsWithPrefix(d, prefix, list, FileSystem::Posix(), style);
  } catch (const FileError& e) {
    result = e.reason() + "\n";
  }
  return std::filesystem::exists(list) ? result + ReadFile(list) : result;
}

TEST(ListInPartsTest, ListsAPrefixAsTheEnumerationAloneInEveryForm) {
  TempDir dir;
  const std::string bytes = WidePrefixFile();
  ASSERT_GT(bytes.size(), size_t{16 << 10} * 4);
  // Absent, absent below a stored token, a leaf, a node that ends no
  // string, and one that ends a string and has many children.
  const std::vector<std::pair<TokenList, int>> prefixes = {
      {{"zz"}, 0}, {{"p", "zz"}, 0}, {{"p", "c7", "d0"}, 1}, {{"p", "c8"}, 2}, {{"p"}, 3001},
  };
  for (ListingFormat format : {ListingFormat::kListing, ListingFormat::kTsv, ListingFormat::kJsonl}) {
    const ListingStyle style{format, "|"};
    for (const auto& [prefix, rows] : prefixes) {
      SCOPED_TRACE(JoinTokens(prefix) + " " + std::to_string(static_cast<int>(format)));
      const std::string alone = ListedWithPrefix(dir, bytes, prefix, 1, style);
      // In the listing form the banner's and the statistics' 14 lines besides.
      const int lines = format == ListingFormat::kListing ? rows + 14 : rows;
      EXPECT_EQ(std::count(alone.begin(), alone.end(), '\n'), lines);
      EXPECT_EQ(ListedWithPrefix(dir, bytes, prefix, 4, style), alone);
    }
  }
}

// Damage inside the prefix's subtree that one part finds, or two parts find
// together, and damage at random bytes: the same error as the enumeration
// alone gives, after the same rows.
TEST(ListInPartsTest, DamageBelowAPrefixIsToldAsByTheEnumerationAlone) {
  TempDir dir;
  const std::string clean = WidePrefixFile();
  const RawDictionary raw(clean);
  auto child = [&](int32_t node, const std::string& token) {
    for (const auto& [first, block] : raw.Index(node)) {
      for (const auto& [name, next] : raw.Block(block)) {
        if (name == token) return next;
      }
    }
    ADD_FAILURE() << token;
    return 0;
  };
  const int32_t p = child(ROOT_NODE_OFFSET, "p");
  // The field of the first block slot below a child of "p", and the node it names.
  auto below = [&](const std::string& token) {
    const int32_t block = raw.Node(child(p, token)).index.at(0).second;
    return NamedNode{block + raw.L(), raw.Block(block).at(0).second};
  };
  const NamedNode late = below("c999");
  // The last child of the 32nd block that "p"'s index names, the last
  // block of the first part that its threads are handed, renamed to sort
  // after the children of the next block, in a part of its own: its
  // block and index stay in order.
  const int32_t partsLastBlock = raw.Index(p).at(31).second;
  const int32_t lastOfAPart =
      partsLastBlock + static_cast<int32_t>(raw.Block(partsLastBlock).size() - 1) * (raw.L() + 4);
  ExpectDamageToldAsAlone(
      clean, raw, below("c0"), late,
      {{"OffsetPastTheEnd", [&](std::string& b) { PutField(b, late.field, static_cast<int32_t>(b.size())); }},
       {"LastChildOfAPartAfterTheNextPartsFirst",
        [&](std::string& b) { b.replace(static_cast<size_t>(lastOfAPart), 3, std::string("zz\0", 3)); }}},
      13,
      [&](const std::string& bytes, size_t threads) { return ListedWithPrefix(dir, bytes, {"p"}, threads); });
}

// --- Enumeration --------------------------------------------------------------

TEST_F(DictionaryTest, EnumerationIsByWholeTokensPrefixFirst) {
  CDictionary d(file_, true, 10, 2, 2);
  for (const TokenList& s : {TokenList{"e"}, {"a", "e"}, {"ab"}, {"a"}, {"a", "b", "d"}}) d.AddString(s, 1);
  std::vector<TokenList> order;
  TokenList tokens = {"x", "y", "z"};
  int32_t count;
  for (bool more = d.GetFirstString(&tokens, &count); more; more = d.GetNextString(&tokens, &count)) {
    order.push_back(tokens);
  }
  // (a e) before (ab): the token a sorts before ab, although "ae" sorts after "ab".
  EXPECT_THAT(order, ElementsAre(TokenList{"a"}, TokenList{"a", "b", "d"}, TokenList{"a", "e"}, TokenList{"ab"},
                                 TokenList{"e"}));
  // A new walk starts from the first string again, also in the middle of one.
  ASSERT_TRUE(d.GetFirstString(&tokens, &count));
  ASSERT_TRUE(d.GetNextString(&tokens, &count));
  ASSERT_TRUE(d.GetFirstString(&tokens, &count));
  EXPECT_THAT(tokens, ElementsAre("a"));
  d.Close();
}

TEST_F(DictionaryTest, EmptyDictionaryYieldsNothing) {
  CDictionary d(file_, true, 10, 2, 2);
  TokenList tokens;
  int32_t count = 0;
  EXPECT_FALSE(d.GetNextString(&tokens, &count));
  EXPECT_FALSE(d.GetFirstString(&tokens, &count));
  d.Close();
}

// --- Deep walks ----------------------------------------------------------------

TEST_F(DictionaryTest, DeepTrieIsWalkedWithoutRecursion) {
  // One string of 100,000 tokens: as deep as a long word makes a trie.
  TokenList word(100000, "w");
  std::string nodes = dir_ / "Nodes.txt";
  CDictionary d(file_, true, 2, 1, 1);
  d.AddString(word, 1);
  WriteNodes(d, nodes);
  TokenList tokens;
  int32_t count;
  ASSERT_TRUE(d.GetFirstString(&tokens, &count));
  EXPECT_EQ(tokens.size(), word.size());
  EXPECT_FALSE(d.GetNextString(&tokens, &count));
  d.Close();
  std::string dump = ReadFile(nodes);
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 100001);
}

TEST(JoinTokensTest, ConcatenatesWithNothingBetween) {
  EXPECT_EQ(JoinTokens({}), "");
  EXPECT_EQ(JoinTokens({"a", "b", "d"}), "abd");
  EXPECT_EQ(JoinTokens({"ab", "", "e"}), "abe");
}

}  // namespace
}  // namespace orrelin
