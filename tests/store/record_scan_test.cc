// A walk of a dictionary larger than its memory takes its records from
// scans of the file, a group of the root's children at a time: the records
// held must be the file's, every record of a group's subtrees held once its
// first child is asked for, and a walk through them must list, dump and
// reject exactly as record by record.
#include "store/record_scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "helpers/memenv/memory_file_system.h"
#include "store/dictionary.h"
#include "tests/store/raw_dictionary.h"
#include "tests/support/temp_dir.h"
#include "text/report.h"

namespace orrelin {
namespace {

constexpr RecordSizes kSizes = RecordSizes::Of(10, 2, 2);

// Phrases of three tokens over few first tokens, many seconds and thirds,
// so that the root grows a milestone chain and its children subtrees of
// every size; built record by record.
std::string BuildPhrases(int lines, unsigned firsts, unsigned seed = 1) {
  MemoryFileSystem fs;
  std::mt19937 random(seed);
  {
    CDictionary d("d.dic", true, 10, 2, 2, fs, kPlainEngine);
    for (int i = 0; i < lines; ++i) {
      // A skewed first token: a few children of the root hold most strings.
      const int first = static_cast<int>(std::min(random() % firsts, random() % firsts));
      d.AddString({Format("a%d", {first}), Format("b%d", {static_cast<int>(random() % 40)}),
                   Format("c%d", {static_cast<int>(random() % 30)})},
                  1);
    }
    d.Close();
  }
  return fs.Content("d.dic");
}

// The scans of the bytes, read on up to readers threads at once.
RecordScan ScanOf(const std::string& bytes, size_t budget, size_t readers = 1) {
  return RecordScan(
      [&bytes](int64_t offset, unsigned char* data, size_t n) {
        const size_t got = std::min(n, bytes.size() - static_cast<size_t>(offset));
        std::memcpy(data, bytes.data() + offset, got);
        return got;
      },
      static_cast<int64_t>(bytes.size()), 2, 2, kSizes, budget, readers);
}

// Every record of a node's subtree, with its size: the node, its chain,
// its blocks and its children's.
void Subtree(const RawDictionary& raw, int32_t node, std::vector<std::pair<int32_t, int32_t>>& records) {
  records.emplace_back(node, kSizes.node);
  for (int32_t m = raw.Node(node).firstMilestone; m != -1; m = raw.Milestone(m).next) {
    records.emplace_back(m, kSizes.milestone);
  }
  for (const auto& [first, block] : raw.Index(node)) {
    records.emplace_back(block, kSizes.block);
    for (const auto& [token, child] : raw.Block(block)) Subtree(raw, child, records);
  }
}

struct GroupCase {
  const char* name;
  size_t budget;
  int64_t leastGroups;
  size_t readers = 1;
  friend void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }
};

class RecordScanGroupTest : public ::testing::TestWithParam<GroupCase> {};

// Asked for the root's children in token order, the scans hold each one's
// whole subtree, byte for byte as the file has it.
TEST_P(RecordScanGroupTest, EachChildBringsItsWholeSubtree) {
  const std::string bytes = BuildPhrases(3000, 60);
  const RawDictionary raw(bytes);
  RecordScan scan = ScanOf(bytes, GetParam().budget, GetParam().readers);
  ASSERT_TRUE(scan.Prepare());
  EXPECT_GE(scan.figures().groups, GetParam().leastGroups);
  int children = 0;
  for (const auto& [first, block] : raw.Index(ROOT_NODE_OFFSET)) {
    for (const auto& [token, child] : raw.Block(block)) {
      SCOPED_TRACE(token);
      ++children;
      ASSERT_NE(scan.Fetch(child, kSizes.node), nullptr);
      std::vector<std::pair<int32_t, int32_t>> records;
      Subtree(raw, child, records);
      for (const auto& [offset, size] : records) {
        const unsigned char* held = scan.Held(offset, size);
        ASSERT_NE(held, nullptr) << "offset " << offset;
        EXPECT_EQ(std::memcmp(held, bytes.data() + offset, static_cast<size_t>(size)), 0) << "offset " << offset;
      }
      // The root's own records stay held beside every group.
      EXPECT_NE(scan.Held(ROOT_NODE_OFFSET, kSizes.node), nullptr);
      EXPECT_NE(scan.Held(block, kSizes.block), nullptr);
    }
  }
  EXPECT_GT(children, 50);
  EXPECT_EQ(scan.figures().groupsRead, scan.figures().groups);
  // A record asked for with another size than its own is no hit.
  EXPECT_EQ(scan.Held(ROOT_NODE_OFFSET, kSizes.block), nullptr);
  EXPECT_EQ(scan.Held(ROOT_NODE_OFFSET + 1, kSizes.node), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Budgets, RecordScanGroupTest,
                         ::testing::Values(GroupCase{"AllInOne", 1 << 20, 1}, GroupCase{"AFew", 192 << 10, 2},
                                           GroupCase{"Many", 96 << 10, 4},
                                           // Each group read in stretches of the file at once.
                                           GroupCase{"AFewOnThreeReaders", 192 << 10, 2, 3},
                                           GroupCase{"ManyOnFourReaders", 96 << 10, 4, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// A read that fails or comes short while a group is brought in, on any of
// its readers: the failure reaches the caller, and nothing of the group is
// held, so that the walk reads its records itself and tells.
TEST(RecordScanTest, AGroupThatCannotBeReadWholeHoldsNothing) {
  const std::string bytes = BuildPhrases(3000, 60);
  const RawDictionary raw(bytes);
  const int32_t child = raw.Block(raw.Index(ROOT_NODE_OFFSET)[0].second)[0].second;
  for (const bool fails : {true, false}) {
    for (const size_t readers : {size_t{1}, size_t{4}}) {
      SCOPED_TRACE(::testing::Message() << (fails ? "fails" : "short") << " on " << readers);
      bool prepared = false;
      RecordScan scan(
          [&](int64_t offset, unsigned char* data, size_t n) -> size_t {
            // Past the census, the last quarter of the file reads no more.
            if (prepared && offset > static_cast<int64_t>(bytes.size() / 4 * 3)) {
              if (fails) throw FileError("d.dic", "Input/output error");
              return 0;
            }
            const size_t got = std::min(n, bytes.size() - static_cast<size_t>(offset));
            std::memcpy(data, bytes.data() + offset, got);
            return got;
          },
          static_cast<int64_t>(bytes.size()), 2, 2, kSizes, 96 << 10, readers);
      ASSERT_TRUE(scan.Prepare());
      prepared = true;
      if (fails) {
        EXPECT_THROW(scan.Fetch(child, kSizes.node), FileError);
      } else {
        EXPECT_EQ(scan.Fetch(child, kSizes.node), nullptr);
      }
      EXPECT_EQ(scan.Held(child, kSizes.node), nullptr);
      EXPECT_EQ(scan.Held(ROOT_NODE_OFFSET, kSizes.node), nullptr);
    }
  }
}

TEST(RecordScanTest, GivesUpWhereNoGroupCouldHoldItsRecords) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t budget;
    // A budget in which the same file goes in groups.
    size_t enough;
  };
  for (const size_t readers : {size_t{1}, size_t{4}}) {
    for (const Case& c : {
             // The root's records and children alone would take more than a quarter.
             Case{"WideRoot", BuildPhrases(3000, 2000), 160 << 10, 1 << 20},
             // One child whose subtree is larger than the memory left.
             Case{"OneLargeChild", BuildPhrases(3000, 1), 64 << 10, 1 << 20},
             // The census's notes and a window would not leave room for a group.
             Case{"TooLittleMemory", BuildPhrases(3000, 60), 16 << 10, 96 << 10},
         }) {
      SCOPED_TRACE(::testing::Message() << c.name << " on " << readers);
      EXPECT_FALSE(ScanOf(c.bytes, c.budget, readers).Prepare());
      EXPECT_TRUE(ScanOf(c.bytes, c.enough, readers).Prepare());
    }
  }
}

// The memory of the walks below, in which the scans take a few groups.
constexpr size_t kScannedBytes = 96 << 10;

// The listing and node dump of a walk, or the damage that stopped it, after
// what the reports took before it.
std::string Outcome(const std::string& bytes, EngineOptions engine) {
  MemoryFileSystem fs;
  fs.SetContent("d.dic", bytes);
  std::string result;
  try {
    CDictionary d("d.dic", fs, engine);
    WriteStrings(d, "list.txt", fs);
    WriteNodes(d, "nodes.txt", fs);
    d.Close();
  } catch (const FileError& e) {
    result = e.reason();
  }
  for (const char* report : {"list.txt", "nodes.txt"}) {
    if (fs.Exists(report)) result += "\n" + fs.Content(report);
  }
  return result;
}

// The same, from a file on disk, which the scans read on several threads at once.
std::string OutcomeOnDisk(const TempDir& dir, const std::string& bytes, EngineOptions engine) {
  const std::string name = dir / "d.dic", list = dir / "list.txt", nodes = dir / "nodes.txt";
  WriteFile(name, bytes);
  std::string result;
  try {
    CDictionary d(name, FileSystem::Posix(), engine);
    WriteStrings(d, list, FileSystem::Posix());
    WriteNodes(d, nodes, FileSystem::Posix());
    d.Close();
  } catch (const FileError& e) {
    result = e.reason();
  }
  for (const std::string& report : {list, nodes}) {
    if (FileExists(report)) result += "\n" + ReadFile(report);
    std::filesystem::remove(report);
  }
  return result;
}

// The file as it is, then damaged at one random byte after its header in
// each further trial: the outcome a scanned walk gives must be the one the
// record-by-record walk gives.
template <typename ScannedOutcome>
void ExpectDamagedAsRecordByRecord(const std::string& clean, int trials, unsigned seed, ScannedOutcome scanned) {
  std::mt19937 random(seed);
  for (int damage = 0; damage < trials; ++damage) {
    std::string bytes = clean;
    if (damage > 0) bytes[100 + random() % (bytes.size() - 100)] = static_cast<char>(random() % 256);
    SCOPED_TRACE(damage);
    EXPECT_EQ(scanned(bytes), Outcome(bytes, kPlainEngine));
  }
}

// Sound, then damaged at random bytes: through scans in groups the walk
// lists, dumps and rejects as record by record, at the same offset.
TEST(RecordScanTest, AScannedWalkIsTheRecordByRecordWalk) {
  const std::string clean = BuildPhrases(3000, 60, 3);
  RecordScan scan = ScanOf(clean, kScannedBytes);
  ASSERT_TRUE(scan.Prepare());
  ASSERT_GE(scan.figures().groups, 3);
  EngineOptions scanned = kPlainEngine;
  scanned.cacheBytes = kScannedBytes;
  ExpectDamagedAsRecordByRecord(clean, 80, 11, [&](const std::string& bytes) { return Outcome(bytes, scanned); });
}

// The same walks from a file on disk, whose census and groups are read by
// several finders and readers at once, each in its own stretch of the file.
TEST(RecordScanTest, AScannedWalkOnSeveralReadersIsTheRecordByRecordWalk) {
  const TempDir dir;
  const std::string clean = BuildPhrases(3000, 60, 3);
  RecordScan scan = ScanOf(clean, kScannedBytes, 4);
  ASSERT_TRUE(scan.Prepare());
  ASSERT_GE(scan.figures().groups, 3);
  EngineOptions scanned;
  scanned.cacheBytes = kScannedBytes;
  scanned.edgeCacheBytes = 0;
  ExpectDamagedAsRecordByRecord(clean, 40, 17, [&](const std::string& bytes) { return OutcomeOnDisk(dir, bytes, scanned); });
}

// A root whose children in each group fill many parts of the listing's
// threads, sound and damaged at random bytes: the parts wait for the group
// before theirs to be listed, and list, dump and reject as record by record.
TEST(RecordScanTest, ManyPartsOfAGroupAreTheRecordByRecordWalk) {
  const std::string clean = BuildPhrases(6000, 900, 4);
  RecordScan scan = ScanOf(clean, 4 * kScannedBytes);
  ASSERT_TRUE(scan.Prepare());
  ASSERT_GE(scan.figures().groups, 2);
  EngineOptions scanned = kPlainEngine;
  scanned.cacheBytes = 4 * kScannedBytes;
  ExpectDamagedAsRecordByRecord(clean, 30, 13, [&](const std::string& bytes) { return Outcome(bytes, scanned); });
}

// Offsets that lead outside the file, back into the root's chain, or into
// another record: the scans pass them over and the walk says so.
TEST(RecordScanTest, CraftedOffsetsAreTheWalksToReject) {
  const std::string clean = BuildPhrases(3000, 60, 5);
  ASSERT_TRUE(ScanOf(clean, kScannedBytes).Prepare());
  const RawDictionary raw(clean);
  const int32_t firstBlock = raw.Index(ROOT_NODE_OFFSET)[0].second;
  const int32_t child = raw.Block(firstBlock)[0].second;
  const int32_t childBlock = raw.Index(child)[0].second;
  const int32_t rootMilestone = raw.Node(ROOT_NODE_OFFSET).firstMilestone;
  struct Case {
    const char* name;
    int32_t field;
    int32_t value;
  };
  const int32_t valueOfFirstSlot = 10;
  for (const Case& c : {
           Case{"ChildOutsideTheFile", childBlock + valueOfFirstSlot, static_cast<int32_t>(clean.size()) + 50},
           // The root's children are the census's first wants.
           Case{"ChildOfTheRootFarOutsideTheFile", firstBlock + valueOfFirstSlot, INT32_MAX - 100},
           Case{"ChildOfTheRootBeforeTheRecords", firstBlock + valueOfFirstSlot, 3},
           Case{"ChildIsTheRootsChain", childBlock + valueOfFirstSlot, rootMilestone},
           Case{"ChildInsideARecord", childBlock + valueOfFirstSlot, child + 3},
           Case{"ChainLoopsToItself", child + kFirstMilestoneOffset, child},
           Case{"BlockIsTheParent", child + kNodeIndexOffset + valueOfFirstSlot, child},
       }) {
    SCOPED_TRACE(c.name);
    std::string bytes = clean;
    bytes.replace(static_cast<size_t>(c.field), 4, std::string(reinterpret_cast<const char*>(&c.value), 4));
    EngineOptions scanned = kPlainEngine;
    scanned.cacheBytes = kScannedBytes;
    const std::string outcome = Outcome(bytes, scanned);
    EXPECT_EQ(outcome, Outcome(bytes, kPlainEngine));
    EXPECT_NE(outcome.find("at offset"), std::string::npos) << outcome.substr(0, 200);
  }
}

}  // namespace
}  // namespace orrelin
