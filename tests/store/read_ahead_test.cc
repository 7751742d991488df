// ReadAhead: the records it hands over are the file's, wherever they fall
// among its chunks, and those it does not hold it says so of; and a lookup
// down a long chain read ahead answers and fails as one read window by window.
#include <gtest/gtest.h>

#include <optional>

#include "platform/strings.h"
#include "store/coding.h"
#include "store/dictionary.h"
#include "store/read_ahead.h"
#include "tests/support/temp_dir.h"

namespace orrelin {
namespace {

constexpr int32_t kRecord = 32;
// Past the chunk that a read-ahead reads at a time.
constexpr int64_t kChunk = ReadAhead::kChunkBytes;

// Every byte of the file says where it lies, so that a record handed over
// from the wrong place shows.
std::string CountingBytes(int64_t length) {
  std::string bytes(static_cast<size_t>(length), '\0');
  for (int64_t i = 0; i < length; i += 4) {
    EncodeFixed32(reinterpret_cast<unsigned char*>(&bytes[static_cast<size_t>(i)]), static_cast<int32_t>(i));
  }
  return bytes;
}

TEST(ReadAheadTest, HandsOverTheFilesRecordsAndNoneItDoesNotHold) {
  TempDir dir;
  const int64_t length = 5 * kChunk + 1000;
  const std::string bytes = CountingBytes(length);
  WriteFile(dir / "f", bytes);
  RecordFile records = RecordFile::Open(FileSystem::Posix(), dir / "f", false);
  ASSERT_TRUE(records.ReadsAloneInParallel());
  const int64_t start = 400;
  const struct {
    const char* name;
    int64_t offset;
    bool held;
  } asked[] = {
      {"before the start", start - 4, false},
      {"the first", start, true},
      {"inside the first chunk", start + 4000, true},
      {"across the end of the first chunk", start + kChunk - kRecord / 2, true},
      {"the first of the second chunk", start + kChunk, true},
      {"back inside the first chunk", start + kChunk - 4, false},
      {"a chunk passed over", start + 3 * kChunk + 8, true},
      {"the last whole one", length - kRecord, true},
      {"one the file ends inside", length - kRecord + 4, false},
      {"past the file", length + 4, false},
  };
  // The reader alone, and with helpers.
  for (size_t threads : {1, 2, 3}) {
    SCOPED_TRACE(Format("%d threads", {static_cast<int32_t>(threads)}));
    ReadAhead ahead(records, start, kRecord, threads);
    for (const auto& a : asked) {
      SCOPED_TRACE(a.name);
      const unsigned char* record = ahead.Record(a.offset);
      ASSERT_EQ(record != nullptr, a.held);
      if (record != nullptr) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record), kRecord),
                  bytes.substr(static_cast<size_t>(a.offset), kRecord));
      }
    }
  }
}

// A reader that leaves early stops threads that are still reading ahead.
// The chunks of the threads a lookup reads ahead on fit the memory it is
// given, and with less than two threads' there is no read-ahead at all.
TEST(ReadAheadTest, ReadsAheadOnNoMoreThreadsThanItsMemoryHolds) {
  const size_t most = ReadAhead::Threads(4);
  const struct {
    const char* name;
    size_t bytes;
    size_t threads;
  } budgets[] = {
      {"none", 0, 1},
      {"less than two threads'", ReadAhead::Bytes(2, kRecord) - 1, 1},
      {"two threads'", ReadAhead::Bytes(2, kRecord), std::min<size_t>(most, 2)},
      {"less than four threads'", ReadAhead::Bytes(4, kRecord) - 1, std::min<size_t>(most, 3)},
      {"all it could take", SIZE_MAX, most},
  };
  for (const auto& b : budgets) {
    SCOPED_TRACE(b.name);
    const size_t threads = ReadAhead::ThreadsWithin(4, b.bytes, kRecord);
    EXPECT_EQ(threads, b.threads);
    if (threads > 1) {
      EXPECT_LE(ReadAhead::Bytes(threads, kRecord), b.bytes);
    }
  }
}

TEST(ReadAheadTest, StopsWhereverTheReaderLeaves) {
  TempDir dir;
  WriteFile(dir / "f", CountingBytes(20 * kChunk));
  RecordFile records = RecordFile::Open(FileSystem::Posix(), dir / "f", false);
  for (int64_t leaveAt : {int64_t{-1}, int64_t{100}, 7 * kChunk}) {
    ReadAhead ahead(records, 100, kRecord, 4);
    if (leaveAt >= 0) {
      EXPECT_NE(ahead.Record(leaveAt), nullptr);
    }
  }
}

// Many children of the root, added in a scattered order, each with a child
// of its own: the root's chain runs to thousands of records through a file
// of some MiB, far enough for a lookup to have it read ahead, as in a
// dictionary of many phrases.
constexpr int32_t kChildren = 20000;
std::string Child(int32_t i) { return Format("t%d", {i * 7919 % kChildren}); }

class LongChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CDictionary d(dir / "d.dic", kKeepFile, 10, 2, 2);
    for (int32_t i = 0; i < kChildren; ++i) d.AddString({Child(i), "x"}, i + 1);
    d.Close();
    clean = ReadFile(dir / "d.dic");
    ASSERT_GT(clean.size(), size_t{2} << 20);
  }
  int32_t Field(int32_t offset) const { return DecodeFixed32(reinterpret_cast<const unsigned char*>(&clean[offset])); }
  // The offset of the record at that place of the root's chain.
  int32_t ChainRecord(int32_t place) const {
    int32_t record = Field(ROOT_NODE_OFFSET + kFirstMilestoneOffset);
    for (int32_t i = 0; i < place; ++i) record = Field(record + kNextMilestoneOffset);
    return record;
  }

  TempDir dir;
  std::string clean;
};

// The walk down the chain read window by window, one thread, and read ahead.
EngineOptions Reading(size_t threads) {
  EngineOptions engine;
  engine.listThreads = threads;
  return engine;
}

TEST_F(LongChainTest, LookupsReadAheadAnswerAsWindowByWindow) {
  CDictionary windows(dir / "d.dic", FileSystem::Posix(), Reading(1));
  CDictionary ahead(dir / "d.dic", FileSystem::Posix(), Reading(4));
  for (int32_t i = 0; i < kChildren; i += 997) {
    SCOPED_TRACE(Child(i));
    EXPECT_EQ(ahead.FindString({Child(i), "x"}), i + 1);
    EXPECT_EQ(ahead.FindString({Child(i), "x"}), windows.FindString({Child(i), "x"}));
    EXPECT_EQ(ahead.FindNode({Child(i)}), windows.FindNode({Child(i)}));
    // Absent, between two children and after every one.
    EXPECT_EQ(ahead.FindNode({Child(i) + "0a"}), -1);
  }
  EXPECT_EQ(ahead.FindNode({"zz"}), -1);
  // Many at once: the root's chain is walked alone, for all of them.
  std::vector<TokenList> asked;
  for (int32_t i = 0; i < kChildren; i += 97) asked.push_back({Child(i), "x"});
  asked.push_back({"zz"});
  asked.push_back({Child(5) + "0a"});
  const std::vector<std::optional<int32_t>> answers = ahead.FindStrings(asked);
  EXPECT_EQ(answers, windows.FindStrings(asked));
  EXPECT_EQ(answers[1], 97 + 1);
  EXPECT_EQ(answers.back(), std::nullopt);
  windows.Close();
  ahead.Close();
  EXPECT_EQ(ReadFile(dir / "d.dic"), clean);
}

TEST_F(LongChainTest, DamageFarDownTheChainIsReportedAsWindowByWindow) {
  // Places past the walk's first records, in the first chunk read ahead and in a later one.
  int32_t chainLength = 0;
  for (int32_t r = Field(ROOT_NODE_OFFSET + kFirstMilestoneOffset); r != -1; r = Field(r + kNextMilestoneOffset)) {
    ++chainLength;
  }
  ASSERT_GT(chainLength, 4000);
  const int32_t early = ChainRecord(100), late = ChainRecord(chainLength - 10);
  ASSERT_GT(late - early, int32_t{2} << 20);
  const int32_t end = static_cast<int32_t>(clean.size());
  const struct {
    const char* name;
    int32_t offset;  // of a field set to value
    int32_t value;
    std::string reason;
  } damages[] = {
      {"a late record names an early one as the next", late + kNextMilestoneOffset, early, "a milestone chain loops"},
      {"a late record names itself as the next", late + kNextMilestoneOffset, late, "a milestone chain loops"},
      {"a late record names one past the file", late + kNextMilestoneOffset, 1 << 30,
       "a milestone record at offset 1073741824 lies outside the file"},
      {"an early record names the header", early + kNextMilestoneOffset, 4,
       "a milestone record at offset 4 lies outside the file"},
      {"a late record names one the file ends inside", late + kNextMilestoneOffset, end - 8,
       Format("a milestone record at offset %d lies outside the file", {end - 8})},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    std::string bytes = clean;
    EncodeFixed32(reinterpret_cast<unsigned char*>(&bytes[damage.offset]), damage.value);
    WriteFile(dir / "d.dic", bytes);
    for (size_t threads : {1, 4}) {
      for (bool many : {false, true}) {
        SCOPED_TRACE(Format("%d threads, %s", {static_cast<int32_t>(threads), many ? "FindStrings" : "FindNode"}));
        CDictionary d(dir / "d.dic", FileSystem::Posix(), Reading(threads));
        try {
          // After every child: the walk goes to the chain's end.
          if (many) {
            d.FindStrings({{"zz"}, {"zz", "x"}});
          } else {
            d.FindNode({"zz"});
          }
          ADD_FAILURE() << "no error";
        } catch (const FileError& e) {
          EXPECT_TRUE(e.damaged());
          EXPECT_EQ(e.reason(), damage.reason);
        }
        d.Close();
      }
    }
    EXPECT_EQ(ReadFile(dir / "d.dic"), bytes);
  }
}

}  // namespace
}  // namespace orrelin
