#include "store/pending_copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "helpers/memenv/memory_file_system.h"
#include "store/page_cache.h"
#include "tests/support/faulty_file_system.h"

namespace orrelin {
namespace {

constexpr int64_t kLine = PendingCopy::kLineSize;
constexpr int64_t kPage = PageCache::kPageSize;

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + i % 23);
  return bytes;
}

// Random reads and writes of record-sized pieces, across line and page ends
// and past the end of the original, through a pending copy and straight to a
// second copy of the original: both must answer alike at every step, the
// copy must end up holding the second one's bytes, and the original its own,
// whether the changes stay in memory to the end, outgrow it on the way, or
// nothing is cached at all.
TEST(PendingCopyTest, SeesWhatTheChangedFileWouldHold) {
  struct Case {
    const char* name;
    size_t cacheBytes;
    size_t changeBytes;
    bool writtenBeforeSync;
  };
  const Case cases[] = {
      {"changes held to the end", 4 * kPage, 1 << 20, false},
      {"changes outgrow their memory", 4 * kPage, 2 << 10, true},
      {"no memory at all", 0, 0, true},
  };
  const std::string original = Pattern(5 * kPage + 7);
  for (const Case& c : cases) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      MemoryFileSystem fs;
      fs.SetContent("original", original);
      fs.SetContent("direct", original);
      auto direct = fs.OpenBinary("direct", true);
      PendingCopy copy(fs.OpenBinary("original", false), fs.CreateBinary("copy"), c.cacheBytes, c.changeBytes);
      std::mt19937 random(seed);
      for (int i = 0; i < 1000; ++i) {
        int64_t offset = random() % (7 * kPage);
        size_t n = 1 + random() % 60;
        if (random() % 2) {
          std::string data(n, static_cast<char>('a' + random() % 26));
          direct->WriteAt(offset, data.data(), n);
          copy.WriteAt(offset, data.data(), n);
        } else {
          char want[64], got[64];
          std::memset(want, '-', sizeof want);
          std::memset(got, '-', sizeof got);
          ASSERT_EQ(copy.ReadAt(offset, got, n), direct->ReadAt(offset, want, n)) << "at step " << i;
          ASSERT_EQ(std::string(got, n), std::string(want, n)) << "at step " << i;
        }
        ASSERT_EQ(copy.Length(), direct->Length());
      }
      EXPECT_EQ(copy.written(), c.writtenBeforeSync);
      if (!copy.written()) {
        EXPECT_EQ(fs.Content("copy"), "");
      }
      copy.Sync();
      EXPECT_TRUE(copy.written());
      EXPECT_EQ(fs.Content("copy"), fs.Content("direct"));
      EXPECT_EQ(fs.Content("original"), original);
    }
  }
}

// The copy is written in one pass of large writes, not a write a change.
TEST(PendingCopyTest, WritesTheCopyInOnePass) {
  MemoryFileSystem base;
  const std::string original = Pattern(3 << 20);
  base.SetContent("original", original);
  FaultyFileSystem fs(base, Fault::At(0).Only(kWriteOperation));  // counts writes only
  std::string expected = original;
  {
    PendingCopy copy(fs.OpenBinary("original", false), fs.CreateBinary("copy"), 4 * kPage,
                     8 << 20);
    // A change in every page, and a record appended after the original.
    for (int64_t at = 10; at + 5 < static_cast<int64_t>(original.size()); at += kPage) {
      copy.WriteAt(at, "change", 6);
      expected.replace(at, 6, "change");
    }
    copy.WriteAt(static_cast<int64_t>(original.size()) + kLine, "after", 5);
    expected += std::string(kLine, '\0') + "after";
    copy.Close();
  }
  EXPECT_EQ(fs.operations(), 4);  // three pieces of a MiB and the last, short one
  EXPECT_EQ(base.Content("copy"), expected);
  EXPECT_EQ(base.Content("original"), original);
}

// The bytes appended after the original take their room in the changes'
// budget: records appended past it write the copy, with them, as changes
// past it do.
TEST(PendingCopyTest, AppendedBytesOutgrowTheirMemoryAsChangesDo) {
  MemoryFileSystem fs;
  const std::string original = Pattern(2 * kPage + 5);
  fs.SetContent("original", original);
  // 4 KiB of budget: a table of 128 slots, 1 KiB, and 3 KiB for lines and appended bytes.
  PendingCopy copy(fs.OpenBinary("original", false), fs.CreateBinary("copy"), 4 * kPage, 4 << 10);
  const std::string appended = Pattern(2 << 10);
  const int64_t end = static_cast<int64_t>(original.size());
  copy.WriteAt(end - 3, appended.data(), appended.size());  // across the original's end
  EXPECT_FALSE(copy.written());
  copy.WriteAt(end - 3 + static_cast<int64_t>(appended.size()), appended.data(), appended.size());
  EXPECT_TRUE(copy.written());
  std::string expected = original.substr(0, original.size() - 3) + appended + appended;
  EXPECT_EQ(copy.Length(), static_cast<int64_t>(expected.size()));
  copy.Close();
  EXPECT_EQ(fs.Content("copy"), expected);
  EXPECT_EQ(fs.Content("original"), original);
}

TEST(PendingCopyTest, FailedWriteOfTheCopyIsRaisedAndLeavesTheOriginal) {
  MemoryFileSystem base;
  const std::string original = Pattern(2 * kPage);
  base.SetContent("original", original);
  FaultyFileSystem fs(base, Fault::At(1).Only(kWriteOperation).Error(ENOSPC));
  PendingCopy copy(fs.OpenBinary("original", false), fs.CreateBinary("copy"), 4 * kPage, 64 << 10);
  copy.WriteAt(kPage, "change", 6);
  try {
    copy.Sync();
    FAIL() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(e.file(), "copy");
    EXPECT_EQ(e.reason(), "cannot write: No space left on device");
  }
  EXPECT_EQ(base.Content("original"), original);
}

}  // namespace
}  // namespace orrelin
