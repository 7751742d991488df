// Jobs that write one dictionary, run in between another job's opening of
// it and its lock, as two processes can interleave. Whatever the order, a
// job that says it completed keeps what it did: no writer takes back
// another's strings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "app/jobs.h"
#include "helpers/memenv/memory_file_system.h"
#include "tests/support/recording_front_end.h"

namespace orrelin {
namespace {

using ::testing::HasSubstr;

// Runs the next of its interruptions each time the file interrupted (d.dic
// unless told) has just been opened (or created, when onCreate), before the
// job that opened it has locked it; not while an interruption runs.
class InterleavingFileSystem : public MemoryFileSystem {
 public:
  std::deque<std::function<void()>> interruptions;
  std::string interrupted = "d.dic";
  bool onCreate = false;

 protected:
  void Opened(const std::string& name, bool created) override {
    if (name != interrupted || created != onCreate || running_ || interruptions.empty()) return;
    std::function<void()> next = std::move(interruptions.front());
    interruptions.pop_front();
    running_ = true;
    next();
    running_ = false;
  }

 private:
  bool running_ = false;
};

JobSettings Settings(const std::string& readFile) {
  JobSettings s;
  s.readFile = readFile;
  s.dictFile = "d.dic";
  s.writeFile = "out.txt";
  s.dumpNodes = false;
  s.format = ListingFormat::kTsv;
  return s;
}

// An add of the one phrase of file; answers whether it completed.
bool Add(FileSystem& fs, const std::string& file) {
  RecordingFrontEnd ui;
  return AddPhrases(Settings(file), ui, fs) == JobResult::kCompleted;
}

std::string Listing(MemoryFileSystem& fs) {
  if (fs.Exists("out.txt")) fs.Remove("out.txt");
  RecordingFrontEnd ui;
  EXPECT_EQ(ListDictionary(Settings(""), ui, fs), JobResult::kCompleted);
  return fs.Content("out.txt");
}

void Prepare(MemoryFileSystem& fs) {
  for (const char* word : {"base", "alpha", "beta", "gamma", "fresh"}) {
    fs.SetContent(std::string(word) + ".txt", std::string(word) + "|one\n");
  }
  RecordingFrontEnd ui;
  ASSERT_EQ(BuildPhrases(Settings("base.txt"), ui, fs), JobResult::kCompleted);
}

// An add opens the dictionary; before it locks it, another add puts its
// copy in the dictionary's place and lets go, and a third one does the same
// while the first opens it again. Each add that completes keeps its phrase.
TEST(WritersTest, AnAddLocksTheDictionaryTheNameLeadsTo) {
  InterleavingFileSystem fs;
  Prepare(fs);
  bool betaAdded = false, gammaAdded = false;
  fs.interruptions.push_back([&] { betaAdded = Add(fs, "beta.txt"); });
  fs.interruptions.push_back([&] { gammaAdded = Add(fs, "gamma.txt"); });
  const bool alphaAdded = Add(fs, "alpha.txt");
  EXPECT_TRUE(fs.interruptions.empty());
  const std::string listing = Listing(fs);
  EXPECT_THAT(listing, HasSubstr("base|one"));
  for (const auto& [phrase, added] : {std::pair{"alpha|one", alphaAdded}, std::pair{"beta|one", betaAdded},
                                      std::pair{"gamma|one", gammaAdded}}) {
    SCOPED_TRACE(phrase);
    EXPECT_EQ(listing.find(phrase) != std::string::npos, added);
  }
  EXPECT_TRUE(alphaAdded && betaAdded);
  EXPECT_EQ(fs.OpenFiles(), 0);
}

// A build opens the dictionary it makes anew; before it locks it, an add
// puts its copy in the dictionary's place. The build, which completes,
// leaves its own dictionary there, not one that it wrote to no name.
TEST(WritersTest, ABuildLocksTheDictionaryTheNameLeadsTo) {
  InterleavingFileSystem fs;
  Prepare(fs);
  bool alphaAdded = false;
  fs.onCreate = true;
  fs.interruptions.push_back([&] { alphaAdded = Add(fs, "alpha.txt"); });
  RecordingFrontEnd ui;
  ASSERT_EQ(BuildPhrases(Settings("fresh.txt"), ui, fs), JobResult::kCompleted);
  EXPECT_TRUE(fs.interruptions.empty());
  EXPECT_TRUE(alphaAdded);
  EXPECT_EQ(Listing(fs), "1\tfresh|one\n");
  EXPECT_EQ(fs.OpenFiles(), 0);
}

// Two merges create the same missing dictionary: the second finishes while
// the first reads what it merges. The first, which locked nothing, does not
// put its result over the second's: it is refused as in use.
TEST(WritersTest, AMergeCreatesOnlyADictionaryThatNoOtherJobMadeMeanwhile) {
  InterleavingFileSystem fs;
  Prepare(fs);
  fs.Remove("d.dic");
  for (const char* word : {"alpha", "beta"}) {
    JobSettings s = Settings(std::string(word) + ".txt");
    s.dictFile = std::string(word) + ".dic";
    RecordingFrontEnd ui;
    ASSERT_EQ(BuildPhrases(s, ui, fs), JobResult::kCompleted);
  }
  auto merge = [&](const std::string& from, RecordingFrontEnd& ui) {
    JobSettings s = Settings("");
    s.fromFiles = {from};
    return MergeDictionaries(s, ui, fs);
  };
  RecordingFrontEnd betaUi, alphaUi;
  JobResult beta = JobResult::kFailed;
  fs.interrupted = "alpha.dic";
  fs.interruptions.push_back([&] { beta = merge("beta.dic", betaUi); });
  const JobResult alpha = merge("alpha.dic", alphaUi);
  EXPECT_TRUE(fs.interruptions.empty());
  EXPECT_EQ(beta, JobResult::kCompleted);
  EXPECT_EQ(alpha, JobResult::kFailed);
  ASSERT_FALSE(alphaUi.messages.empty());
  EXPECT_EQ(alphaUi.messages.back().text, "Dictionary file d.dic is in use.");
  EXPECT_EQ(Listing(fs), "1\tbeta|one\n");
  for (const std::string& name : fs.Names()) EXPECT_FALSE(name.starts_with("d.dic.")) << name << " was left";
  EXPECT_EQ(fs.OpenFiles(), 0);
}

}  // namespace
}  // namespace orrelin
