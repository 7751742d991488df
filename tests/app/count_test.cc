// The count job answers its strings in batches as large as its memory holds:
// however they fall into batches, the answers, their order and the number
// absent are those of one string at a time.
#include <gtest/gtest.h>

#include "app/jobs.h"
#include "helpers/memenv/memory_file_system.h"
#include "store/coding.h"
#include "store/format.h"

namespace orrelin {
namespace {

class Messages : public JobFrontEnd {
 public:
  void Show(const JobMessage& m) override { text += m.text + " (" + m.detail + ")\n"; }
  std::string text;
};

struct Answers {
  JobResult result;
  int64_t absent;
  std::string rows, messages;
};

Answers Count(MemoryFileSystem& fs, const std::string& dictionary, std::vector<CString> strings, bool words,
              int64_t memoryBytes) {
  JobSettings s;
  s.dictFile = dictionary;
  s.writeFile = "answers.txt";
  s.strings = std::move(strings);
  s.wordStrings = words;
  s.memoryBytes = memoryBytes;
  fs.SetContent("answers.txt", "");
  Messages ui;
  Answers a;
  a.result = CountStrings(s, ui, &a.absent, fs);
  a.rows = fs.Content("answers.txt");
  a.messages = ui.text;
  EXPECT_EQ(fs.OpenFiles(), 0);
  return a;
}

TEST(CountJobTest, BatchesOfAnySizeAnswerAsOneStringAtATime) {
  MemoryFileSystem fs;
  fs.SetContent("phrases.txt", "north|wind|rises\nnorth|wind|rises\nnorth|star\nsouth\n\nthe|tide\n");
  fs.SetContent("words.txt", "ab\t5\nabc\t2\nb\t1\n");
  JobSettings build;
  build.readFile = "phrases.txt";
  build.dictFile = "d.dic";
  build.writeFile = "listing.txt";
  Messages ui;
  ASSERT_EQ(BuildPhrases(build, ui, fs), JobResult::kCompleted);
  build.readFile = "words.txt";
  build.dictFile = "words.dic";
  ASSERT_EQ(BuildWords(build, ui, fs), JobResult::kCompleted);
  // Standard input, as the memory file system names it.
  fs.SetContent("-", "south\nnorth|wind\nnorth|wind|rises\nsouth\nzzz\n\nthe|tide\nnorth|star\n");

  const struct {
    const char* name;
    std::string dictionary;
    std::vector<CString> strings;
    bool words;
    std::string rows;
    int64_t absent;
  } cases[] = {
      // Duplicates, a prefix that ends no string, absent strings and the
      // empty string, given and read from standard input between them.
      {"phrases",
       "d.dic",
       {"the|tide", "-", "north", "the|tide", "much-too-long|x"},
       false,
       "1\tthe|tide\n"
       "1\tsouth\n0\tnorth|wind\n2\tnorth|wind|rises\n1\tsouth\n0\tzzz\n1\t\n1\tthe|tide\n1\tnorth|star\n"
       "0\tnorth\n1\tthe|tide\n0\tmuch-too-long|x\n",
       4},
      {"words",
       "words.dic",
       {"abc", "a", "ab", "abcd", "b", "ab"},
       true,
       "2\tabc\n0\ta\n5\tab\n0\tabcd\n1\tb\n5\tab\n",
       2},
      {"none asked", "d.dic", {}, false, "", 0},
  };
  // From a batch of one string (no memory), through batches that end
  // anywhere among the strings, to one batch for all.
  const int64_t memories[] = {-1, 700, 1200, 2000, 3000, 5000, 64 << 20};
  for (const auto& c : cases) {
    for (int64_t memory : memories) {
      SCOPED_TRACE(Format("%s, %d bytes", {c.name, memory}));
      const Answers a = Count(fs, c.dictionary, c.strings, c.words, memory);
      EXPECT_EQ(a.result, JobResult::kCompleted);
      EXPECT_EQ(a.rows, c.rows);
      EXPECT_EQ(a.absent, c.absent);
      EXPECT_EQ(a.messages, "");
    }
  }
}

TEST(CountJobTest, DamageAnswersTheStringsBeforeTheDamagedPathInAnyBatch) {
  MemoryFileSystem fs;
  fs.SetContent("phrases.txt", "north|wind\nsouth\n");
  JobSettings build;
  build.readFile = "phrases.txt";
  build.dictFile = "d.dic";
  build.writeFile = "listing.txt";
  Messages ui;
  ASSERT_EQ(BuildPhrases(build, ui, fs), JobResult::kCompleted);
  std::string bytes = fs.Content("d.dic");
  // The root's first index slot names the block of "north" (its value lies
  // past the token field of 10 bytes); the block's first slot names the node
  // of "north", sent past the end of the file.
  auto field = [&](size_t offset) { return reinterpret_cast<unsigned char*>(&bytes[offset]); };
  const int32_t block = DecodeFixed32(field(ROOT_NODE_OFFSET + kNodeIndexOffset + 10));
  EncodeFixed32(field(block + 10), 1 << 30);
  fs.SetContent("d.dic", bytes);
  for (int64_t memory : {int64_t{-1}, int64_t{64} << 20}) {
    SCOPED_TRACE(memory);
    const Answers a = Count(fs, "d.dic", {"south", "zzz", "north|wind", "south"}, false, memory);
    EXPECT_EQ(a.result, JobResult::kFailed);
    EXPECT_EQ(a.rows, "1\tsouth\n0\tzzz\n");
    EXPECT_EQ(a.messages,
              "Dictionary file d.dic is damaged: a node record at offset 1073741824 lies outside the file. ()\n");
  }
}

}  // namespace
}  // namespace orrelin
