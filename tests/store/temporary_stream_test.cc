#include "store/temporary_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/memenv/memory_file_system.h"

namespace orrelin {
namespace {

// Entries of lengths from one byte to longer than any buffer below, each
// of its own bytes.
std::vector<std::string> Entries() {
  const size_t lengths[] = {1, 3, 7, 40, 200, 5, 64, 1, 333, 16};
  std::vector<std::string> entries;
  for (int round = 0; round < 5; ++round) {
    for (size_t length : lengths) {
      std::string entry(length, '\0');
      for (size_t i = 0; i < length; ++i) entry[i] = static_cast<char>('a' + (entries.size() * 7 + i) % 26);
      entries.push_back(entry);
    }
  }
  return entries;
}

// Buffers of every size against entries shorter and longer than them: each
// stretch reads back, entry by entry, what was appended to it, and ends
// where it ends, even when the next entry would reach past it.
TEST(TemporaryStreamTest, ReadsBackStretchesWhateverTheBuffers) {
  struct Case {
    size_t writeBuffer, readBuffer;
  };
  const Case cases[] = {{1 << 20, 256 << 10}, {64, 64}, {1, 1}, {100, 8}, {8, 100}, {4096, 16}};
  const std::vector<std::string> entries = Entries();
  for (const Case& c : cases) {
    SCOPED_TRACE("write buffer " + std::to_string(c.writeBuffer) + ", read buffer " + std::to_string(c.readBuffer));
    MemoryFileSystem fs;
    TemporaryStream stream(fs, "d.dic.runs", c.writeBuffer);
    // Three stretches, cut at entries 0, 17 and 31 of the 50.
    const size_t cuts[] = {0, 17, 31, entries.size()};
    std::vector<int64_t> ends;
    for (size_t i = 0; i < entries.size(); ++i) {
      stream.Append(entries[i].data(), entries[i].size());
      if (i + 1 == cuts[ends.size() + 1]) ends.push_back(stream.length());
    }
    int64_t from = 0;
    for (size_t s = 0; s + 1 < std::size(cuts); ++s) {
      TemporaryStream::Reader reader(stream, from, ends[s], c.readBuffer);
      for (size_t i = cuts[s]; i < cuts[s + 1]; ++i) {
        std::string got(entries[i].size(), '\0');
        ASSERT_TRUE(reader.Read(got.data(), got.size())) << "entry " << i;
        EXPECT_EQ(got, entries[i]) << "entry " << i;
      }
      char past[400];
      EXPECT_FALSE(reader.Read(past, cuts[s + 1] < entries.size() ? entries[cuts[s + 1]].size() : 1));
      from = ends[s];
    }
  }
}

}  // namespace
}  // namespace orrelin
