// Progress goes phase by phase: reading, then listing, then the node dump,
// each with its own measure and each ending at its whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "app/cli.h"
#include "app/jobs.h"
#include "helpers/memenv/memory_file_system.h"

namespace orrelin {
namespace {

using ::testing::HasSubstr;

class ProgressRecorder : public JobFrontEnd {
 public:
  void Show(const JobMessage&) override {}
  void Progress(const JobProgress& p) override { reports.push_back(p); }
  std::vector<JobProgress> reports;
};

// Enough strings that every phase reports on its way, not only at its ends.
constexpr int kWords = 10000;

void WriteWords(MemoryFileSystem& fs) {
  std::string words;
  for (int i = 0; i < kWords; ++i) {
    // Appended piece by piece: "w" + std::to_string(i) draws a false -Wrestrict from GCC 12.
    words += 'w';
    words += std::to_string(i);
    words += '\t';
    words += std::to_string(i % 7);
    words += '\n';
  }
  auto file = fs.OpenAppend("words.txt");
  file->Append(words);
  file->Close();
  // As phrases, one distinct token a line.
  std::string tokens;
  for (int i = 0; i < kWords; ++i) {
    tokens += 't';
    tokens += std::to_string(i);
    tokens += '\n';
  }
  file = fs.OpenAppend("tokens.txt");
  file->Append(tokens);
  file->Close();
}

TEST(ProgressTest, EachPhaseCountsItsOwnWorkToItsEnd) {
  MemoryFileSystem fs;
  WriteWords(fs);
  JobSettings s;
  s.readFile = "words.txt";
  s.dictFile = "d.dic";
  struct Case {
    const char* name;
    JobResult (*job)(const JobSettings&, JobFrontEnd&, FileSystem&);
    std::vector<JobPhase> phases;
    int64_t memoryBytes = 0;
    const char* readFile = "words.txt";
    const char* dictFile = "d.dic";
  };
  const Case cases[] = {
      {"words", BuildWords, {JobPhase::kReading, JobPhase::kListing, JobPhase::kNodeDump}},
      // Its reading spans the first reading, the one that notes the strings, and the passes.
      {"words in passes", BuildWords, {JobPhase::kReading, JobPhase::kListing, JobPhase::kNodeDump}, 64 << 10},
      {"list", ListDictionary, {JobPhase::kListing, JobPhase::kNodeDump}},
      // A root too wide for passes: its reading spans the readings and the writing of the records.
      {"one-token phrases out of memory", BuildPhrases, {JobPhase::kReading, JobPhase::kListing}, 1, "tokens.txt", "t.dic"},
  };
  for (const auto& [name, job, phases, memoryBytes, readFile, dictFile] : cases) {
    SCOPED_TRACE(name);
    ProgressRecorder ui;
    JobSettings settings = s;
    settings.memoryBytes = memoryBytes;
    settings.readFile = readFile;
    settings.dictFile = dictFile;
    ASSERT_EQ(job(settings, ui, fs), JobResult::kCompleted);
    std::vector<JobPhase> seen;
    for (size_t i = 0; i < ui.reports.size(); ++i) {
      const JobProgress& p = ui.reports[i];
      if (seen.empty() || seen.back() != p.phase) {
        // A phase that begins ends the one before it at its whole.
        if (i > 0) {
          EXPECT_EQ(ui.reports[i - 1].done, ui.reports[i - 1].total);
        }
        seen.push_back(p.phase);
      } else {
        EXPECT_GE(p.done, ui.reports[i - 1].done);
      }
      EXPECT_LE(p.done, p.total);
    }
    EXPECT_EQ(seen, phases);
    const JobProgress& last = ui.reports.back();
    EXPECT_EQ(last.done, last.total);
    for (JobPhase phase : phases) {
      EXPECT_GT(std::count_if(ui.reports.begin(), ui.reports.end(),
                              [phase](const JobProgress& p) { return p.phase == phase; }),
                2)
          << static_cast<int>(phase);
    }
  }
  // The listing counts strings against the distinct count, the dump nodes against the node count: the
  // root, "w", and one node a word, since every prefix of a word is a word too.
  ProgressRecorder ui;
  ASSERT_EQ(ListDictionary(s, ui, fs), JobResult::kCompleted);
  for (const JobProgress& p : ui.reports) {
    EXPECT_EQ(p.total, p.phase == JobPhase::kListing ? kWords : kWords + 2) << static_cast<int>(p.phase);
  }
}

// A root too wide for passes has its records written while the reading
// phase goes on, not while the listing stands at its start.
TEST(ProgressTest, OneTokenRootOutOfMemoryIsWrittenBeforeTheListingBegins) {
  MemoryFileSystem fs;
  WriteWords(fs);
  JobSettings s;
  s.readFile = "tokens.txt";
  s.dictFile = "d.dic";
  s.memoryBytes = 1;
  class DictionarySizes : public JobFrontEnd {
   public:
    explicit DictionarySizes(const MemoryFileSystem& fs) : fs_(fs) {}
    void Show(const JobMessage&) override {}
    void Progress(const JobProgress& p) override {
      if (p.phase == JobPhase::kListing && atListing < 0) atListing = static_cast<int64_t>(fs_.Content("d.dic").size());
    }
    int64_t atListing = -1;

   private:
    const MemoryFileSystem& fs_;
  } ui(fs);
  ASSERT_EQ(BuildPhrases(s, ui, fs), JobResult::kCompleted);
  EXPECT_EQ(ui.atListing, static_cast<int64_t>(fs.Content("d.dic").size()));
}

TEST(ProgressTest, TerminalShowsThePhaseByName) {
  MemoryFileSystem fs;
  WriteWords(fs);
  std::istringstream in;
  std::ostringstream out, err;
  const char* build[] = {"orrelin", "words", "words.txt", "d.dic", "w.txt"};
  ASSERT_EQ(RunCommandLine(5, build, in, out, err, true, fs), 0);
  EXPECT_THAT(err.str(), HasSubstr("\rreading 100%, 10000 lines, "));
  EXPECT_THAT(err.str(), HasSubstr("\rlisting 100%, 10000 of 10000 strings"));
  err.str("");
  const char* list[] = {"orrelin", "list", "d.dic", "w.txt"};
  ASSERT_EQ(RunCommandLine(4, list, in, out, err, true, fs), 0);
  EXPECT_THAT(err.str(), HasSubstr("\rlisting 100%, 10000 of 10000 strings"));
  EXPECT_THAT(err.str(), HasSubstr("\rnode dump 100%, "));
  // Away from a terminal nothing but the messages.
  err.str("");
  ASSERT_EQ(RunCommandLine(4, list, in, out, err, false, fs), 0);
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace orrelin
