#include "store/page_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "helpers/memenv/memory_file_system.h"
#include "tests/support/faulty_file_system.h"

namespace orrelin {
namespace {

constexpr int64_t kPage = PageCache::kPageSize;

// Random reads and writes of record-sized pieces, many across page ends and
// past the end of the file, through a cache of four pages and straight to a
// second file: both must answer alike at every step and hold the same bytes.
TEST(PageCacheTest, SeesWhatTheFileWouldHold) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    MemoryFileSystem fs;
    auto direct = fs.CreateBinary("direct");
    PageCache cache(fs.CreateBinary("cached"), 4 * kPage);
    std::mt19937 random(seed);
    for (int i = 0; i < 2000; ++i) {
      int64_t offset = random() % (8 * kPage);
      size_t n = 1 + random() % 60;
      if (random() % 2) {
        std::string data(n, static_cast<char>('a' + random() % 26));
        direct->WriteAt(offset, data.data(), n);
        cache.WriteAt(offset, data.data(), n);
      } else {
        char want[64], got[64];
        std::memset(want, '-', sizeof want);
        std::memset(got, '-', sizeof got);
        ASSERT_EQ(cache.ReadAt(offset, got, n), direct->ReadAt(offset, want, n)) << "at step " << i;
        ASSERT_EQ(std::string(got, n), std::string(want, n)) << "at step " << i;
      }
      ASSERT_EQ(cache.Length(), direct->Length());
    }
    cache.Sync();
    EXPECT_EQ(fs.Content("cached"), fs.Content("direct"));
  }
}

TEST(PageCacheTest, UnsyncedWritesAreLostAsInAKilledProcess) {
  MemoryFileSystem fs;
  {
    PageCache cache(fs.CreateBinary("f"), 4 * kPage);
    cache.WriteAt(0, "kept", 4);
    cache.Sync();
    cache.WriteAt(4, "lost", 4);
  }
  EXPECT_EQ(fs.Content("f"), "kept");
}

TEST(PageCacheTest, FailedWriteBackIsRaisedByTheCallThatEvicts) {
  MemoryFileSystem base;
  FaultyFileSystem fs(base, Fault::At(1).Only(kWriteOperation).Error(ENOSPC));
  PageCache cache(fs.CreateBinary("f"), 4 * kPage);
  for (int64_t page = 0; page < 4; ++page) cache.WriteAt(page * kPage, "x", 1);
  // A fifth page evicts a dirty one, whose write fails.
  try {
    cache.WriteAt(4 * kPage, "y", 1);
    FAIL() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(e.file(), "f");
    EXPECT_EQ(e.reason(), "cannot write: No space left on device");
  }
}

TEST(PageCacheTest, DirtyPagesNextToEachOtherAreWrittenBackInOneWrite) {
  MemoryFileSystem base;
  FaultyFileSystem fs(base, Fault::At(0).Only(kWriteOperation));  // counts writes only
  std::string data(8 * kPage + 10, 'x');
  {
    PageCache cache(fs.CreateBinary("f"), 16 * kPage);
    cache.WriteAt(0, data.data(), data.size());
    // A page apart from the others is a write of its own.
    cache.WriteAt(12 * kPage, "y", 1);
    cache.Sync();
  }
  EXPECT_EQ(fs.operations(), 2);
  EXPECT_EQ(base.Content("f").substr(0, data.size()), data);
  EXPECT_EQ(base.Content("f").size(), 12 * kPage + 1);
}

TEST(PageCacheTest, HoldsItsSparePagesOnceTaken) {
  MemoryFileSystem base;
  base.SetContent("f", std::string(8 * kPage, 'x'));
  FaultyFileSystem fs(base, Fault::At(0).Only(kReadOperation));  // counts reads only
  PageCache cache(fs.OpenBinary("f", false), 4 * kPage, 4 * kPage);
  auto readAllTwice = [&] {
    char byte;
    for (int pass = 0; pass < 2; ++pass) {
      for (int64_t page = 0; page < 8; ++page) cache.ReadAt(page * kPage, &byte, 1);
    }
  };
  readAllTwice();
  EXPECT_EQ(fs.operations(), 16);  // eight pages through four frames: every read misses
  cache.TakeSpare();
  readAllTwice();
  EXPECT_EQ(fs.operations(), 16 + 4);  // the four pages that were not held, once
}

// While frames are free, a read brings the pages after it up to the run
// asked for, stopping before a page already held and at the end of the
// file; once every frame is taken, a miss reads its own page alone.
TEST(PageCacheTest, ReadsAheadWhileFramesAreFree) {
  struct Case {
    const char* what;
    std::vector<int64_t> pages;  // read one after the other, a byte each
    int64_t reads;
  };
  const Case cases[] = {
      {"a run of four brings four pages", {0, 1, 2, 3}, 1},
      {"the run ends at the end of the file", {10, 11, 12}, 1},  // the file has 12 pages
      {"a held page ends the run", {2, 0, 1, 2, 3, 4}, 2},
      {"every frame taken: a page a read", {0, 4, 8, 9, 10}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem base;
    base.SetContent("f", std::string(11 * kPage + 7, 'x'));
    FaultyFileSystem fs(base, Fault::At(0).Only(kReadOperation));  // counts reads only
    PageCache cache(fs.OpenBinary("f", false), 8 * kPage);
    cache.ReadAhead(4);
    for (int64_t page : c.pages) {
      char byte = '-';
      const size_t got = cache.ReadAt(page * kPage, &byte, 1);
      EXPECT_EQ(std::string(&byte, got), page < 12 ? "x" : "");
    }
    EXPECT_EQ(fs.operations(), c.reads);
  }
}

}  // namespace
}  // namespace orrelin
