#include "store/page_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "helpers/memenv/memory_file_system.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/temp_dir.h"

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

// A file that fits the frames is held whole in one read of the file, and
// then read without another; one that does not fit, or a cache with a page not yet
// written back, is left as it was.
TEST(PageCacheTest, HoldsAFileThatFitsWholeInOneRead) {
  struct Case {
    const char* what;
    int64_t length;
    bool dirty;
    bool held;
    int64_t reads;  // while holding it and reading every page after
  };
  const Case cases[] = {
      {"fits: one read, then none", 11 * kPage + 7, false, true, 1},
      {"fills every frame", 12 * kPage, false, true, 1},
      {"a page more than the frames: a read a page", 12 * kPage + 1, false, false, 13},
      {"a dirty page: a read a page but its own", 11 * kPage + 7, true, false, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem base;
    std::string content(static_cast<size_t>(c.length), 'x');
    for (size_t i = 0; i < content.size(); i += 97) content[i] = static_cast<char>('a' + i % 26);
    base.SetContent("f", content);
    FaultyFileSystem fs(base, Fault::At(0).Only(kReadOperation));  // counts reads only
    PageCache cache(fs.OpenBinary("f", true), 12 * kPage);
    if (c.dirty) {
      cache.WriteAt(0, "x", 1);
      content[0] = 'x';
    }
    const int64_t before = fs.operations();
    EXPECT_EQ(cache.HoldWhole(), c.held);
    std::string seen(content.size(), '-');
    for (int64_t at = 0; at < c.length; at += kPage) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(kPage, c.length - at));
      EXPECT_EQ(cache.ReadAt(at, &seen[at], n), n);
    }
    EXPECT_EQ(seen, content);
    EXPECT_EQ(fs.operations() - before, c.reads);
  }
}

// A system file large enough to be read in stretches side by side, of
// sizes that end inside a stretch, a page and a read: held whole, it reads
// as the file, every stretch's bounds included.
TEST(PageCacheTest, AFileReadInStretchesIsHeldAsItIs) {
  TempDir dir;
  const std::string name = dir / "f";
  const size_t stretch = PageCache::kLeastStretch;
  for (size_t length : {2 * stretch, 3 * stretch + 7, PageCache::kWholeThreads * stretch * 2 - 1}) {
    SCOPED_TRACE(length);
    std::string content(length, '\0');
    std::mt19937 random(static_cast<unsigned>(length));
    for (char& c : content) c = static_cast<char>(random());
    WriteFile(name, content);
    PageCache cache(FileSystem::Posix().OpenBinary(name, false), length + kPage);
    ASSERT_TRUE(cache.HoldWhole());
    const unsigned char* held = cache.Held(0, length);
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), reinterpret_cast<const char*>(held)));
  }
}

// Reads and writes after the file has been held whole, from either file system, at
// random points, and reads and writes past the frames: every answer is the file's as
// the writes made it, and the writes reach it.
TEST(PageCacheTest, EveryWayOfReadingSeesEveryWrite) {
  TempDir dir;
  for (bool posix : {false, true}) {
    for (unsigned seed = 1; seed <= 10; ++seed) {
      SCOPED_TRACE(testing::Message() << (posix ? "posix" : "memory") << ", seed " << seed);
      MemoryFileSystem memory;
      FileSystem& fs = posix ? FileSystem::Posix() : static_cast<FileSystem&>(memory);
      const std::string name = posix ? dir / "cached" : "cached";
      std::string direct(6 * kPage + 5, '0');
      fs.CreateBinary(name)->WriteAt(0, direct.data(), direct.size());
      PageCache cache(fs.OpenBinary(name, true), 8 * kPage);
      std::mt19937 random(seed);
      for (int i = 0; i < 600; ++i) {
        const int64_t offset = random() % (8 * kPage);
        const size_t n = 1 + random() % 60;
        switch (random() % 8) {
          case 0:
            cache.HoldWhole();
            break;
          case 1: {
            std::string data(n, static_cast<char>('a' + random() % 26));
            // Every third write inside the file goes past the frames.
            const bool past = i % 3 == 0 && offset + n <= direct.size();
            if (direct.size() < offset + n) direct.resize(offset + n, '\0');
            direct.replace(offset, n, data);
            if (past) {
              cache.WritePast(offset, data.data(), n);
            } else {
              cache.WriteAt(offset, data.data(), n);
            }
            break;
          }
          default: {
            std::string got(n, '-');
            const size_t want = offset < static_cast<int64_t>(direct.size())
                                    ? std::min(n, direct.size() - static_cast<size_t>(offset))
                                    : 0;
            const bool past = random() % 2;
            ASSERT_EQ(past ? cache.ReadPast(offset, got.data(), n) : cache.ReadAt(offset, got.data(), n), want)
                << "at step " << i;
            if (want > 0) {
              ASSERT_EQ(got.substr(0, want), direct.substr(offset, want)) << "at step " << i;
            }
          }
        }
      }
      cache.Sync();
      EXPECT_EQ(posix ? ReadFile(name) : memory.Content(name), direct);
    }
  }
}

// A read that fails while the file is being held whole is raised, and the
// cache, emptied, goes on reading the file as it is.
TEST(PageCacheTest, AFailedReadWhileHoldingWholeLeavesTheCacheEmpty) {
  MemoryFileSystem base;
  base.SetContent("f", std::string(3 * kPage, 'x'));
  FaultyFileSystem fs(base, Fault::At(2).Only(kReadOperation).Error(EIO));
  PageCache cache(fs.OpenBinary("f", false), 8 * kPage);
  char byte = '-';
  cache.ReadAt(0, &byte, 1);  // the first read: a page held before
  EXPECT_THROW(cache.HoldWhole(), FileError);
  std::string seen(3 * kPage, '-');
  EXPECT_EQ(cache.ReadAt(0, seen.data(), seen.size()), seen.size());
  EXPECT_EQ(seen, std::string(3 * kPage, 'x'));
}

}  // namespace
}  // namespace orrelin
