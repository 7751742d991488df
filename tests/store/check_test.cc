#include "store/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "helpers/memenv/memory_file_system.h"
#include "store/coding.h"
#include "store/dictionary.h"
#include "tests/store/raw_dictionary.h"
#include "tests/support/faulty_file_system.h"
#include "text/report.h"

namespace orrelin {

void PrintTo(const Violation& v, std::ostream* os) { *os << "{" << v.offset << ", \"" << v.reason << "\"}"; }

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kFile[] = "test.dic";

struct Shape {
  int32_t l, n, t;
};

// Builds a dictionary in fs from the strings, each added with count 1.
std::string Build(MemoryFileSystem& fs, const std::vector<TokenList>& strings, Shape shape = {10, 2, 2}) {
  CDictionary d(kFile, true, shape.l, shape.n, shape.t, fs);
  for (const auto& s : strings) d.AddString(s, 1);
  d.Close();
  return fs.Content(kFile);
}

void Put32(std::string& bytes, size_t offset, int32_t value) {
  EncodeFixed32(reinterpret_cast<unsigned char*>(&bytes[offset]), value);
}

CheckReport Check(MemoryFileSystem& fs, const std::string& bytes) {
  fs.SetContent(kFile, bytes);
  return CheckDictionary(kFile, fs);
}

// --- Sound files ---------------------------------------------------------------

struct SoundCase {
  const char* name;
  Shape shape;
  int strings;      // random strings added
  int maxTokens;    // tokens per string, 0 to this
  int alphabet;     // distinct token bytes
};

class SoundFileTest : public ::testing::TestWithParam<SoundCase> {};

TEST_P(SoundFileTest, PassesWithTheDictionarysOwnFigures) {
  const SoundCase& c = GetParam();
  std::mt19937 random(7 * c.strings + c.shape.n);
  MemoryFileSystem fs;
  int64_t deepest = 0;
  int32_t nodeCount;
  {
    CDictionary d(kFile, true, c.shape.l, c.shape.n, c.shape.t, fs);
    for (int i = 0; i < c.strings; ++i) {
      TokenList s;
      for (int k = random() % (c.maxTokens + 1); k > 0; --k) {
        std::string token;
        for (int b = random() % c.shape.l; b > 0; --b) token += static_cast<char>('a' + random() % c.alphabet);
        s.push_back(token);
      }
      // Zero and negative counts too: the distinct count then runs ahead of the strings.
      d.AddString(s, static_cast<int32_t>(random() % 5) - 1);
      deepest = std::max<int64_t>(deepest, s.size());
    }
    nodeCount = d.GetNodeCount();
    d.Close();
  }
  CheckReport report = CheckDictionary(kFile, fs);
  EXPECT_THAT(report.violations, IsEmpty());
  EXPECT_TRUE(report.sound());
  EXPECT_EQ(report.nodes, nodeCount);
  EXPECT_EQ(report.deepestString, deepest);
  EXPECT_EQ(report.fileSize, static_cast<int64_t>(fs.Content(kFile).size()));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SoundFileTest,
    ::testing::Values(SoundCase{"JobsShape", {10, 2, 2}, 400, 4, 6}, SoundCase{"OneSlotEach", {2, 1, 1}, 200, 6, 4},
                      SoundCase{"WideNodes", {3, 1, 2}, 300, 2, 26}, SoundCase{"OddBlocks", {5, 3, 3}, 300, 3, 5},
                      SoundCase{"LargeRecords", {12, 4, 4}, 300, 3, 8}, SoundCase{"EmptyTokensOnly", {1, 2, 2}, 50, 5, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckTest, EmptyDictionaryIsSound) {
  MemoryFileSystem fs;
  CheckReport report = Check(fs, Build(fs, {}));
  EXPECT_THAT(report.violations, IsEmpty());
  EXPECT_EQ(report.fileSize, HEADER_SIZE);
  EXPECT_EQ(report.nodes, 0);
}

TEST(CheckTest, LongChainsAreFollowedAndMeasured) {
  // Ascending one-token strings with one index slot per record grow the
  // root's chain by one milestone record per block.
  MemoryFileSystem fs;
  std::vector<TokenList> strings;
  for (int i = 0; i < 200; ++i) strings.push_back({Format("w%d", {i + 1000})});
  CheckReport report = Check(fs, Build(fs, strings, {6, 1, 1}));
  EXPECT_THAT(report.violations, IsEmpty());
  EXPECT_EQ(report.blocks, 200);
  EXPECT_EQ(report.milestones, 199);
  EXPECT_EQ(report.longestChain, 199);
  EXPECT_EQ(report.strings, 200);
}

// A root of 3000 children, one index slot per record and one child per
// block: its chain of 2999 milestone records is walked in runs, and the
// children, visited last first, are met in the order the damage is told.
class WideRootTest : public ::testing::Test {
 protected:
  static constexpr int kChildren = 3000;

  void SetUp() override {
    std::vector<TokenList> strings;
    for (int i = 0; i < kChildren; ++i) strings.push_back({Format("w%d", {i + 10000})});
    bytes_ = Build(fs_, strings, {8, 1, 1});
    RawDictionary raw(bytes_);
    for (const auto& [token, block] : raw.Index(ROOT_NODE_OFFSET)) {
      const int32_t node = raw.Block(block).at(0).second;
      blocks_.push_back(block);
      nodes_.push_back(node);
    }
    ASSERT_EQ(nodes_.size(), static_cast<size_t>(kChildren));
  }

  // The value field of the block slot that names child i.
  size_t ChildField(size_t i) const { return blocks_[i] + 8; }

  MemoryFileSystem fs_;
  std::string bytes_;
  std::vector<int32_t> blocks_, nodes_;
};

TEST_F(WideRootTest, ChildrenAreVisitedLastFirstAcrossTheChain) {
  for (size_t i : {10, 1500, 2900}) bytes_[nodes_[i] + kTerminalOffset] = 2;
  CheckReport report = Check(fs_, bytes_);
  EXPECT_THAT(report.violations,
              ElementsAre(Violation{nodes_[2900] + kTerminalOffset, "the terminal flag is 2, not 0 or 1"},
                          Violation{nodes_[1500] + kTerminalOffset, "the terminal flag is 2, not 0 or 1"},
                          Violation{nodes_[10] + kTerminalOffset, "the terminal flag is 2, not 0 or 1"}));
  EXPECT_EQ(report.longestChain, kChildren - 1);
}

// A slot late in the chain names the node of a child claimed before it:
// that child is visited once, and the node the slot named before is lost.
TEST_F(WideRootTest, ChildClaimedTwiceIsVisitedOnce) {
  Put32(bytes_, ChildField(2900), nodes_[10]);
  CheckReport report = Check(fs_, bytes_);
  const int32_t lost = nodes_[2900];
  EXPECT_THAT(report.violations,
              ElementsAre(Violation{static_cast<int64_t>(ChildField(2900)),
                                    Format("the child node offset %d leads to a record already reached", {nodes_[10]})},
                          Violation{14, "the node count is 3001, but 3000 node records are reached from the root"},
                          Violation{66, "the cumulative string count is 3000, but the node counts add up to 2999"},
                          Violation{lost, Format("the bytes %d to %d belong to no record reached from the root",
                                                 {lost, lost + 8 + 4 + 13 - 1})}));
  EXPECT_EQ(report.nodes, kChildren);
}

TEST(CheckTest, DeepTrieNeedsNoRecursion) {
  MemoryFileSystem fs;
  TokenList deep(100000, "x");
  CheckReport report = Check(fs, Build(fs, {deep}));
  EXPECT_THAT(report.violations, IsEmpty());
  EXPECT_EQ(report.deepestString, 100000);
  EXPECT_EQ(report.nodes, 100001);
}

TEST(CheckTest, EmptyStringAtTheRootCountsAsAString) {
  MemoryFileSystem fs;
  CheckReport report = Check(fs, Build(fs, {{}, {"a"}}));
  EXPECT_THAT(report.violations, IsEmpty());
  EXPECT_EQ(report.strings, 2);
  EXPECT_EQ(report.deepestString, 1);
}

// --- Damaged files -------------------------------------------------------------

// The dictionary of "a" and "b" in the jobs' shape (L=10, N=2, T=2: node 41,
// block 28, milestone 32 bytes), laid out as:
//   100  root node record: number 1, flag at 104, count at 105, first
//        milestone at 109, index slot 0 ("a" -> 182) token at 113 value at
//        123, index slot 1 (unused) value at 137
//   141  node of "a": number 2, flag at 145, count at 146
//   182  the root's block: slot 0 ("a" -> 141) token at 182 value at 192,
//        slot 1 ("b" -> 210) token at 196 value at 206
//   210  node of "b": number 3, flag at 214, count at 215
// 251 bytes in all.
struct Damage {
  const char* name;
  std::function<void(std::string&)> damage;
  std::vector<Violation> expected;
};

const std::vector<Violation> kNodeOfBLost = {
    {14, "the node count is 3, but 2 node records are reached from the root"},
    {66, "the cumulative string count is 2, but the node counts add up to 1"},
    {210, "the bytes 210 to 250 belong to no record reached from the root"},
};

std::vector<Violation> Then(Violation first, const std::vector<Violation>& rest) {
  std::vector<Violation> all = {std::move(first)};
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

class DamagedFileTest : public ::testing::TestWithParam<Damage> {};

// Whether the list job's walk, the enumeration or the node dump, rejects the
// file in fs as damaged, at its opening or on the way.
bool WalkRejects(MemoryFileSystem& fs, bool dump) {
  try {
    CDictionary d(kFile, fs);
    if (dump) {
      WriteNodes(d, "nodes.txt", fs);
    } else {
      TokenList tokens;
      int32_t count;
      for (bool more = d.GetFirstString(&tokens, &count); more; more = d.GetNextString(&tokens, &count)) {
      }
    }
    d.Close();
  } catch (const FileError& e) {
    EXPECT_TRUE(e.damaged()) << e.reason();
    return true;
  }
  return false;
}

TEST_P(DamagedFileTest, GivesTheExactViolations) {
  MemoryFileSystem fs;
  std::string bytes = Build(fs, {{"a"}, {"b"}});
  ASSERT_EQ(bytes.size(), 251u);
  GetParam().damage(bytes);
  CheckReport report = Check(fs, bytes);
  EXPECT_THAT(report.violations, ::testing::ElementsAreArray(GetParam().expected));
  EXPECT_EQ(report.violationCount, static_cast<int64_t>(GetParam().expected.size()));
  EXPECT_FALSE(report.sound());
}

// The walk that keeps a bit per cell and walks again where it must gives
// what the exact walk gives.
TEST_P(DamagedFileTest, TheExactWalkFromTheStartGivesTheSame) {
  MemoryFileSystem fs;
  std::string bytes = Build(fs, {{"a"}, {"b"}});
  GetParam().damage(bytes);
  fs.SetContent(kFile, bytes);
  EXPECT_EQ(CheckDictionary(kFile, fs, CheckWalk::kExact), CheckDictionary(kFile, fs));
}

// The nodes of "a" (at 141, number 2) and "b" (at 210, number 3) of the one
// string a|b trade numbers: each is unique and within the count, but the
// child's is no longer greater than its parent's.
TEST(CheckTest, ChildNumberBelowItsParentsIsDamageToTheWalkToo) {
  MemoryFileSystem fs;
  std::string bytes = Build(fs, {{"a", "b"}});
  Put32(bytes, 141 + kNodeNumberOffset, 3);
  Put32(bytes, 210 + kNodeNumberOffset, 2);
  CheckReport report = Check(fs, bytes);
  EXPECT_THAT(report.violations,
              ElementsAre(Violation{210, "the node number 2 is not greater than its parent's 3"}));
  EXPECT_TRUE(WalkRejects(fs, false));
  EXPECT_TRUE(WalkRejects(fs, true));
}

// What check calls damaged, the list job never lists as complete.
TEST_P(DamagedFileTest, IsRejectedByTheListWalkToo) {
  MemoryFileSystem fs;
  std::string bytes = Build(fs, {{"a"}, {"b"}});
  GetParam().damage(bytes);
  fs.SetContent(kFile, bytes);
  EXPECT_TRUE(WalkRejects(fs, false)) << "listed";
  EXPECT_TRUE(WalkRejects(fs, true)) << "dumped";
  EXPECT_EQ(fs.Content(kFile), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Header, DamagedFileTest,
    ::testing::Values(
        Damage{"Signature", [](std::string& b) { b[kSignatureOffset] = 'X'; },
               {{0, "the file does not begin with the signature \"OR\""}}},
        Damage{"NeverClosed", [](std::string& b) { b.replace(0, HEADER_SIZE, HEADER_SIZE, '\0'); },
               {{0, "the header was never written: the build that made the file did not finish"}}},
        Damage{"StringLengthZero", [](std::string& b) { Put32(b, kStringLengthOffset, 0); },
               {{2, "the string length 0 is out of range (1 to 4096)"}}},
        Damage{"NodeStringsTooMany", [](std::string& b) { Put32(b, kNodeStringsOffset, 4097); },
               {{6, "the node strings 4097 is out of range (1 to 4096)"}}},
        Damage{"TransitionStringsNegative", [](std::string& b) { Put32(b, kTransitionStringsOffset, -2); },
               {{10, "the transition strings -2 is out of range (1 to 4096)"}}},
        Damage{"RecordsTooLarge",
               [](std::string& b) {
                 Put32(b, kStringLengthOffset, 4096);
                 Put32(b, kNodeStringsOffset, 4096);
               },
               {{2, "the records of these parameters would be larger than 1 MiB"}}},
        Damage{"NodeCountTooHigh", [](std::string& b) { Put32(b, kNodeCountOffset, 4); },
               {{14, "the node count is 4, but 3 node records are reached from the root"}}},
        Damage{"NodeCountNegative", [](std::string& b) { Put32(b, kNodeCountOffset, -1); },
               {{14, "the node count -1 is negative"}}},
        // Node numbers 2 and 3 are then beyond the node count: one violation says it all.
        Damage{"NodeCountTooLow", [](std::string& b) { Put32(b, kNodeCountOffset, 2); },
               {{14, "the node count is 2, but 3 node records are reached from the root"}}},
        Damage{"ReservedAfterNodeCount", [](std::string& b) { b[kFirstReservedOffset] = 7; },
               {{18, "the reserved byte is 7, not zero"}}},
        Damage{"ReservedAtTheEnd", [](std::string& b) { b[kSecondReservedEnd - 1] = 1; },
               {{99, "the reserved byte is 1, not zero"}}},
        Damage{"DistinctBelowStrings", [](std::string& b) { Put32(b, kDistinctCountOffset, 1); },
               {{62, "the distinct string count 1 is less than the 2 strings stored"}}},
        Damage{"CumulativeWrong", [](std::string& b) { Put32(b, kCumulativeCountOffset, 3); },
               {{66, "the cumulative string count is 3, but the node counts add up to 2"}}},
        Damage{"ShorterThanHeader", [](std::string& b) { b.resize(50); },
               {{0, "the file is 50 bytes long, shorter than the 100-byte header"}}},
        Damage{"HeaderAlone",
               [](std::string& b) { b.resize(HEADER_SIZE); },
               {{14, "the root node record at 100 runs past the end of the file"},
                {14, "the node count is 3, but 0 node records are reached from the root"},
                {66, "the cumulative string count is 2, but the node counts add up to 0"}}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Records, DamagedFileTest,
    ::testing::Values(
        // The child offset of "b", block slot 1's value.
        Damage{"ChildLoopsToTheRoot", [](std::string& b) { Put32(b, 206, 100); },
               Then({206, "the child node offset 100 leads to a record already reached"}, kNodeOfBLost)},
        Damage{"ChildIntoTheHeader", [](std::string& b) { Put32(b, 206, 40); },
               Then({206, "the child node offset 40 points into the header"}, kNodeOfBLost)},
        Damage{"ChildNegative", [](std::string& b) { Put32(b, 206, -7); },
               Then({206, "the child node offset -7 is negative"}, kNodeOfBLost)},
        Damage{"ChildPastTheEnd", [](std::string& b) { Put32(b, 206, 220); },
               Then({206, "the child node offset 220 runs past the end of the file"}, kNodeOfBLost)},
        Damage{"ChildInsideAnotherNode", [](std::string& b) { Put32(b, 206, 150); },
               Then({206, "the child node offset 150 overlaps a record already reached"}, kNodeOfBLost)},
        // The tail of the root's block, which starts in the cell before: no two
        // records start in one cell, yet they overlap and leave bytes to none.
        Damage{"ChildInsideTheBlockBefore", [](std::string& b) { Put32(b, 206, 208); },
               Then({206, "the child node offset 208 overlaps a record already reached"}, kNodeOfBLost)},
        // The root's block moved 4 bytes back, into the unused slot value at
        // the end of the node of "a" (-1, bytes 0xff, which begin the block's
        // tokens now), leaving 206 to 209 to no record: every record is
        // whole, in a cell of its own, and their sizes add up to the file's.
        Damage{"OverlapBalancedByAGap",
               [](std::string& b) {
                 const std::string a("\xff\xff\xff\xff" "a\0\0\0\0\0", 10), c("\xff\xff\xff\xff" "b\0\0\0\0\0", 10);
                 b.replace(113, 10, a);  // the root's index slot 0
                 Put32(b, 123, 178);
                 b.replace(182, 6, a.substr(4));  // block slot 0, from 178
                 Put32(b, 188, 141);
                 b.replace(192, 10, c);  // block slot 1
                 Put32(b, 202, 210);
                 Put32(b, 206, 0);
               },
               {{188, "the child node offset 141 overlaps a record already reached"},
                {14, "the node count is 3, but 2 node records are reached from the root"},
                {66, "the cumulative string count is 2, but the node counts add up to 1"},
                {141, "the bytes 141 to 177 belong to no record reached from the root"},
                {206, "the bytes 206 to 209 belong to no record reached from the root"}}},
        Damage{"Truncated", [](std::string& b) { b.pop_back(); },
               {{206, "the child node offset 210 runs past the end of the file"},
                {14, "the node count is 3, but 2 node records are reached from the root"},
                {66, "the cumulative string count is 2, but the node counts add up to 1"},
                {210, "the bytes 210 to 249 belong to no record reached from the root"}}},
        Damage{"GarbageAppended", [](std::string& b) { b += "xyz"; },
               {{251, "the bytes 251 to 253 belong to no record reached from the root"}}},
        // Block slot 1's token "b" made "a": the children no longer ascend.
        Damage{"ChildTokensRepeat", [](std::string& b) { b[196] = 'a'; },
               {{196, "the token of slot 1 does not sort after the token before it"}}},
        Damage{"ChildTokenWithoutNul", [](std::string& b) { b.replace(182, 10, 10, 'a'); },
               {{182, "the token of slot 0 has no NUL byte within its 10 bytes"},
                {113, "the index token is not the first token of its block"}}},
        Damage{"IndexTokenNotTheBlocksFirst", [](std::string& b) { b[113] = 'A'; },
               {{113, "the index token is not the first token of its block"}}},
        // Block slot 0 marked unused, slot 1 still used: "a" is lost to lookup.
        Damage{"UsedSlotAfterUnused", [](std::string& b) { Put32(b, 192, -1); },
               {{206, "slot 1 is used after an unused slot"},
                {113, "the index token is not the first token of its block"},
                {14, "the node count is 3, but 2 node records are reached from the root"},
                {66, "the cumulative string count is 2, but the node counts add up to 1"},
                {141, "the bytes 141 to 181 belong to no record reached from the root"}}},
        Damage{"EmptyBlock",
               [](std::string& b) {
                 Put32(b, 192, -1);
                 Put32(b, 206, -1);
               },
               {{182, "the transition block holds no child"},
                {104, "a node without children ends no string"},
                {14, "the node count is 3, but 1 node records are reached from the root"},
                {66, "the cumulative string count is 2, but the node counts add up to 0"},
                {141, "the bytes 141 to 181 belong to no record reached from the root"},
                {210, "the bytes 210 to 250 belong to no record reached from the root"}}},
        // A chain behind a node whose own index slot 1 is unused.
        Damage{"ChainBeforeTheNodeIsFull", [](std::string& b) { Put32(b, 109, 141); },
               {{109, "the node has a milestone chain while only 1 of its 2 index slots are used"},
                {109, "the first milestone offset 141 leads to a record already reached"}}},
        Damage{"TerminalFlagTwo", [](std::string& b) { b[214] = 2; }, {{214, "the terminal flag is 2, not 0 or 1"}}},
        Damage{"LeafEndsNoString", [](std::string& b) { b[214] = 0; },
               {{215, "a node that ends no string has count 1"}, {214, "a node without children ends no string"}}},
        Damage{"InnerNodeWithCount", [](std::string& b) { Put32(b, 105, 5); },
               {{105, "a node that ends no string has count 5"},
                {66, "the cumulative string count is 2, but the node counts add up to 7"}}},
        // Node numbers: the root's at 100, b's at 210; b is checked before a.
        Damage{"RootNumber", [](std::string& b) { Put32(b, 100, 2); },
               {{100, "the root's node number is 2, not 1"},
                {141, "the node number 2 is not greater than its parent's 2"},
                {141, "the node number 2 is also another node's"}}},
        Damage{"NumberNotAfterParent", [](std::string& b) { Put32(b, 210, 1); },
               {{210, "the node number 1 is not greater than its parent's 1"},
                {210, "the node number 1 is also another node's"}}},
        Damage{"NumberOutOfRange", [](std::string& b) { Put32(b, 210, 99); },
               {{210, "the node number 99 is outside 1 to 3, the most node records the file can hold"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Damaged milestone chains ----------------------------------------------------

// Five one-token strings with one index slot per record and one string per
// block: the root's index is its own slot and a chain of four milestone records.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = Build(fs_, {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}}, {4, 2, 1});
    RawDictionary raw(bytes_);
    for (int32_t m = raw.Node(ROOT_NODE_OFFSET).firstMilestone; m != -1; m = raw.Milestone(m).next) chain_.push_back(m);
    ASSERT_EQ(chain_.size(), 2u);
    ASSERT_TRUE(Check(fs_, bytes_).sound());
  }

  // Offsets in milestone record i: its next milestone offset and the value of index slot s.
  size_t Next(size_t i) const { return chain_[i] + kNextMilestoneOffset; }
  size_t SlotValue(size_t i, int s) const { return chain_[i] + kMilestoneIndexOffset + s * 8 + 4; }
  size_t SlotToken(size_t i, int s) const { return chain_[i] + kMilestoneIndexOffset + s * 8; }

  MemoryFileSystem fs_;
  std::string bytes_;
  std::vector<int32_t> chain_;
};

TEST_F(ChainTest, LoopIsCaught) {
  // The last record's next milestone offset made to lead back to the first:
  // the last is then a middle record that is not full, and the loop ends there.
  Put32(bytes_, Next(1), chain_[0]);
  CheckReport report = Check(fs_, bytes_);
  const int64_t field = static_cast<int64_t>(Next(1));
  EXPECT_THAT(report.violations,
              ElementsAre(Violation{chain_[1], "only 1 of the 2 index slots of a milestone record that is not the last "
                                               "are used"},
                          Violation{field, Format("the next milestone offset %d leads to a record already reached",
                                                  {chain_[0]})}));
}

TEST_F(ChainTest, RecordBeforeTheLastMustBeFull) {
  // The first record's slot 1 unused: its block is lost to the index.
  Put32(bytes_, SlotValue(0, 1), -1);
  CheckReport report = Check(fs_, bytes_);
  ASSERT_FALSE(report.violations.empty());
  EXPECT_EQ(report.violations[0],
            (Violation{chain_[0], "only 1 of the 2 index slots of a milestone record that is not the last are used"}));
}

TEST_F(ChainTest, LastRecordMustHoldASlot) {
  Put32(bytes_, SlotValue(1, 0), -1);
  Put32(bytes_, SlotValue(1, 1), -1);
  CheckReport report = Check(fs_, bytes_);
  ASSERT_FALSE(report.violations.empty());
  EXPECT_EQ(report.violations[0], (Violation{chain_[1], "the milestone record holds no index slot"}));
}

TEST_F(ChainTest, IndexAscendsAcrossTheChain) {
  // The second record's first index token made smaller than the first record's last.
  bytes_[SlotToken(1, 0)] = 'a';
  CheckReport report = Check(fs_, bytes_);
  EXPECT_THAT(report.violations,
              ElementsAre(Violation{static_cast<int64_t>(SlotToken(1, 0)),
                                    "the index token of slot 0 does not sort after the index token before it"},
                          Violation{static_cast<int64_t>(SlotToken(1, 0)),
                                    "the index token is not the first token of its block"}));
}

TEST_F(ChainTest, EachDamageIsRejectedByTheListWalkToo) {
  const std::function<void(std::string&)> damages[] = {
      [&](std::string& b) { Put32(b, Next(1), chain_[0]); },
      [&](std::string& b) { Put32(b, SlotValue(0, 1), -1); },
      [&](std::string& b) { Put32(b, SlotValue(1, 0), -1), Put32(b, SlotValue(1, 1), -1); },
      [&](std::string& b) { b[SlotToken(1, 0)] = 'a'; },
      [&](std::string& b) { b[SlotToken(1, 0)] = b[SlotToken(0, 1)]; },  // one token twice across records
  };
  for (size_t i = 0; i < std::size(damages); ++i) {
    SCOPED_TRACE(i);
    std::string bytes = bytes_;
    damages[i](bytes);
    ASSERT_FALSE(Check(fs_, bytes).sound());
    EXPECT_TRUE(WalkRejects(fs_, false));
    EXPECT_TRUE(WalkRejects(fs_, true));
  }
}

// A dictionary read from memory checks its file once: after a listing that
// walked the whole trie and found it sound, the node dump reads the same
// bytes without the rules. A listing that stopped early, or ended in
// damage, vouches for nothing, and the dump finds the damage itself.
TEST(CheckTest, OnlyAWholeSoundWalkSparesTheNextOneItsRules) {
  MemoryFileSystem fs;
  const std::string sound = Build(fs, {{"a", "b"}, {"a", "c"}, {"d"}});
  // The header's cumulative count, 3, which only the end of a walk compares.
  std::string damaged = sound;
  Put32(damaged, kCumulativeCountOffset, 4);
  const std::string reason = "at offset 66, its cumulative string count is 4, but its counts add up to 3";
  fs.SetContent(kFile, sound);
  {
    CDictionary alone(kFile, fs);
    WriteNodes(alone, "alone.txt", fs);
  }
  struct Case {
    const char* name;
    const std::string& bytes;
    int32_t listed;  // strings listed before the dump, -1 for all
  };
  for (const Case& c : {Case{"sound, listed whole", sound, -1}, Case{"damaged, listed whole", damaged, -1},
                        Case{"damaged, listing stopped", damaged, 1}}) {
    SCOPED_TRACE(c.name);
    fs.SetContent(kFile, c.bytes);
    const std::string nodes = std::string(c.name) + ".txt";
    CDictionary d(kFile, fs);
    TokenList tokens;
    int32_t count;
    try {
      int32_t listed = 0;
      for (bool more = d.GetFirstString(&tokens, &count); more && listed != c.listed;
           more = d.GetNextString(&tokens, &count)) {
        ++listed;
      }
    } catch (const FileError& e) {
      EXPECT_EQ(e.reason(), reason);
    }
    if (&c.bytes == &sound) {
      WriteNodes(d, nodes, fs);
      EXPECT_EQ(fs.Content(nodes), fs.Content("alone.txt"));
      continue;
    }
    try {
      WriteNodes(d, nodes, fs);
      ADD_FAILURE() << "the dump ended";
    } catch (const FileError& e) {
      EXPECT_TRUE(e.damaged());
      EXPECT_EQ(e.reason(), reason);
    }
  }
}

// --- Findings of the fuzzers ------------------------------------------------------

// A child offset that leads back to the root: the listing and the dump went
// round the loop without end, holding more memory at every turn.
TEST(FuzzFindingTest, LoopingChildIsDamageToTheListingAndTheDump) {
  MemoryFileSystem fs;
  std::string bytes = Build(fs, {{"a"}, {"b"}});
  Put32(bytes, 192, ROOT_NODE_OFFSET);  // the root block's slot 0 value: the child offset of "a"
  fs.SetContent(kFile, bytes);
  ASSERT_FALSE(CheckDictionary(kFile, fs).sound());

  // Caught where the slot names the root a second time.
  const std::string reason = "at offset 192, the child node offset 100 leads to a record already reached, or into one";
  CDictionary d(kFile, fs);
  TokenList tokens;
  int32_t count;
  try {
    for (bool more = d.GetFirstString(&tokens, &count); more; more = d.GetNextString(&tokens, &count)) {
    }
    ADD_FAILURE() << "the walk ended";
  } catch (const FileError& e) {
    EXPECT_TRUE(e.damaged());
    EXPECT_EQ(e.reason(), reason);
  }
  try {
    WriteNodes(d, "nodes.txt", fs);
    ADD_FAILURE() << "the dump ended";
  } catch (const FileError& e) {
    EXPECT_TRUE(e.damaged());
    EXPECT_EQ(e.reason(), reason);
  }
}

// --- Failures of the file system ---------------------------------------------------

TEST(CheckTest, FileSystemFailureIsAnErrorNotAVerdict) {
  MemoryFileSystem base;
  Build(base, {{"a", "b"}, {"c"}});
  int64_t total;
  {
    FaultyFileSystem counting(base);
    ASSERT_TRUE(CheckDictionary(kFile, counting).sound());
    total = counting.operations();
  }
  ASSERT_GT(total, 3);
  for (int64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE(n);
    FaultyFileSystem fs(base, Fault::At(n));
    try {
      CheckDictionary(kFile, fs);
      ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
      EXPECT_EQ(e.file(), kFile);
      EXPECT_FALSE(e.damaged());
      EXPECT_THAT(e.reason(), ::testing::EndsWith("Input/output error"));
    }
    EXPECT_EQ(base.OpenFiles(), 0);
  }
}

TEST(CheckTest, MissingFileIsAnError) {
  MemoryFileSystem fs;
  EXPECT_THROW(CheckDictionary("missing.dic", fs), FileError);
}

TEST(CheckTest, ViolationsBeyondTheFirstHundredAreCountedOnly) {
  MemoryFileSystem fs;
  std::vector<TokenList> strings;
  for (int i = 0; i < 300; ++i) strings.push_back({Format("%d", {i})});
  std::string bytes = Build(fs, strings, {4, 2, 2});
  bytes += std::string(1, 'x');
  // Every child's terminal flag made 2.
  RawDictionary raw(bytes);
  int damaged = 0;
  for (const auto& [token, block] : raw.Index(ROOT_NODE_OFFSET)) {
    for (const auto& [child, node] : raw.Block(block)) {
      bytes[node + kTerminalOffset] = 2;
      ++damaged;
    }
  }
  CheckReport report = Check(fs, bytes);
  EXPECT_EQ(report.violations.size(), kMaxViolations);
  EXPECT_EQ(report.violationCount, damaged + 1);
}

}  // namespace
}  // namespace orrelin
