// Every file operation of a small job is made to fail in turn: each failure
// must reach the user as an error naming the file and the system's reason,
// no failure may end in the completion message, nothing may stay open, and
// a fault in a report must not cost the dictionary its soundness.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "app/jobs.h"
#include "helpers/memenv/memory_file_system.h"
#include "store/check.h"
#include "tests/support/faulty_file_system.h"

namespace orrelin {
namespace {

using ::testing::HasSubstr;

class RecordingFrontEnd : public JobFrontEnd {
 public:
  void Show(const JobMessage& message) override { messages.push_back(message); }
  std::vector<JobMessage> messages;
};

enum class Job { kPhrases, kList, kWords };

struct FaultCase {
  const char* name;
  Job job;
  int32_t cacheMiB;
  // The job's memory: 0 the default; 1 byte makes a phrase build go in passes.
  int64_t memoryBytes = 0;
  friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

JobSettings Settings(int32_t cacheMiB, int64_t memoryBytes = 0) {
  JobSettings s;
  s.readFile = "in.txt";
  s.dictFile = "d.dic";
  s.writeFile = "out.txt";
  s.cacheMiB = cacheMiB;
  s.memoryBytes = memoryBytes;
  return s;
}

JobResult RunJob(Job job, const JobSettings& s, JobFrontEnd& ui, FileSystem& fs) {
  switch (job) {
    case Job::kPhrases:
      return BuildPhrases(s, ui, fs);
    case Job::kList:
      return ListDictionary(s, ui, fs);
    case Job::kWords:
      return BuildWords(s, ui, fs);
  }
  return JobResult::kFailed;
}

// The files a job starts from; the list job lists a dictionary built here.
void Prepare(MemoryFileSystem& fs, const FaultCase& c) {
  // Enough strings that the root grows a milestone chain.
  std::string phrases, words;
  for (const char* w : {"ant", "bee", "cow", "dog", "eel", "fox", "gnu", "hen", "ibex", "jay", "kea", "lynx"}) {
    phrases += std::string(w) + "|" + w + "\n" + w + "\n";
    words += std::string(w) + "\t3\n";
  }
  fs.SetContent("in.txt", c.job == Job::kWords ? words : phrases);
  if (c.job == Job::kList) {
    RecordingFrontEnd ui;
    ASSERT_EQ(BuildPhrases(Settings(c.cacheMiB), ui, fs), JobResult::kCompleted);
    fs.Remove("out.txt");
  }
}

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, EveryFailureIsReportedAndNothingLeaks) {
  const FaultCase& c = GetParam();
  const JobSettings settings = Settings(c.cacheMiB, c.memoryBytes);

  MemoryFileSystem clean;
  Prepare(clean, c);
  FaultyFileSystem counting(clean);
  RecordingFrontEnd cleanUi;
  ASSERT_EQ(RunJob(c.job, settings, cleanUi, counting), JobResult::kCompleted);
  const int64_t total = counting.operations();
  ASSERT_GT(total, 5);

  int64_t injected = 0;
  for (int err : {EIO, ENOSPC}) {
    for (bool persistent : {false, true}) {
      for (int64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE(testing::Message() << "operation " << n << ", " << std::strerror(err)
                                        << (persistent ? ", from then on" : ", once"));
        MemoryFileSystem base;
        Prepare(base, c);
        Fault fault = Fault::At(n).Error(err);
        if (persistent) fault.FromThenOn();
        FaultyFileSystem fs(base, fault);
        RecordingFrontEnd ui;
        JobResult result = RunJob(c.job, settings, ui, fs);

        EXPECT_EQ(base.OpenFiles(), 0) << "a file was left open";
        ASSERT_FALSE(ui.messages.empty());
        const JobMessage& last = ui.messages.back();
        if (!fs.injected()) continue;
        ++injected;
        if (result == JobResult::kCompleted) {
          // Only a failure that the job could go around may end in success,
          // and then its outputs are whole.
          EXPECT_EQ(last.kind, MessageKind::kComplete);
          EXPECT_EQ(base.Content("out.txt"), clean.Content("out.txt"));
          continue;
        }
        ASSERT_EQ(last.kind, MessageKind::kError);
        for (const auto& m : ui.messages) EXPECT_NE(m.kind, MessageKind::kComplete);
        if (!persistent) {
          // The reports are all or nothing: what the job appended was taken back.
          EXPECT_FALSE(base.Exists(settings.writeFile)) << "a failed job left a listing";
          EXPECT_FALSE(base.Exists(settings.nodesFile)) << "a failed job left a node dump";
        }
        EXPECT_THAT(last.detail, HasSubstr(std::strerror(err)));
        const std::string& failed = fs.failure()->file;
        if (!persistent) {
          EXPECT_THAT(last.text, HasSubstr(failed));
        } else if (last.text.find(failed) == std::string::npos) {
          // Everything fails from here on: the dictionary's failure is the one told.
          EXPECT_THAT(last.text, HasSubstr(settings.dictFile));
        }
        if (!persistent && (failed == settings.writeFile || failed == settings.nodesFile)) {
          CheckReport report = CheckDictionary(settings.dictFile, base);
          EXPECT_TRUE(report.sound()) << "a report's fault damaged the dictionary";
        }
      }
    }
  }
  EXPECT_GT(injected, 0);
  RecordProperty("InjectedFaults", static_cast<int>(injected));
}

TEST_P(FaultTest, RunningOutOfMemoryAtAnyStepEndsTheJobWithAnError) {
  const FaultCase& c = GetParam();
  const JobSettings settings = Settings(c.cacheMiB);
  MemoryFileSystem clean;
  Prepare(clean, c);
  FaultyFileSystem counting(clean);
  RecordingFrontEnd cleanUi;
  ASSERT_EQ(RunJob(c.job, settings, cleanUi, counting), JobResult::kCompleted);
  for (int64_t n = 1; n <= counting.operations(); ++n) {
    SCOPED_TRACE(testing::Message() << "operation " << n);
    MemoryFileSystem base;
    Prepare(base, c);
    FaultyFileSystem fs(base, Fault::At(n).OutOfMemory());
    RecordingFrontEnd ui;
    EXPECT_EQ(RunJob(c.job, settings, ui, fs), JobResult::kFailed);
    EXPECT_EQ(base.OpenFiles(), 0) << "a file was left open";
    ASSERT_FALSE(ui.messages.empty());
    EXPECT_EQ(ui.messages.back().kind, MessageKind::kError);
    EXPECT_EQ(ui.messages.back().text, "Not enough memory for the job on d.dic.");
    EXPECT_FALSE(base.Exists(settings.writeFile));
    EXPECT_FALSE(base.Exists(settings.nodesFile));
  }
}

// A read file that is cut short while the build reads it.
class ShrinkingReadFile : public MemoryFileSystem {
 public:
  std::unique_ptr<SequentialFile> OpenSequential(const std::string& name) override {
    std::unique_ptr<SequentialFile> file = MemoryFileSystem::OpenSequential(name);
    std::string bytes = Content(name);
    SetContent(name, bytes.substr(0, bytes.size() / 2));
    return file;
  }
};

TEST(ReadFileTest, ReadFileThatShrinksUnderTheBuildFailsIt) {
  for (Job job : {Job::kPhrases, Job::kWords}) {
    ShrinkingReadFile fs;
    fs.SetContent("in.txt", "ant\t1\nbee\t2\ncow\t3\ndog\t4\n");
    RecordingFrontEnd ui;
    EXPECT_EQ(RunJob(job, Settings(0), ui, fs), JobResult::kFailed);
    ASSERT_FALSE(ui.messages.empty());
    EXPECT_EQ(ui.messages.back().text, "Text file in.txt changed while it was read.");
    EXPECT_FALSE(fs.Exists("out.txt"));
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, FaultTest,
                         ::testing::Values(FaultCase{"Phrases", Job::kPhrases, 28},
                                           FaultCase{"PhrasesUncached", Job::kPhrases, 0},
                                           FaultCase{"PhrasesInPasses", Job::kPhrases, 0, 1},
                                           FaultCase{"PhrasesRecordByRecord", Job::kPhrases, 0, -1},
                                           FaultCase{"List", Job::kList, 28},
                                           FaultCase{"ListUncached", Job::kList, 0},
                                           FaultCase{"Words", Job::kWords, 28},
                                           FaultCase{"WordsUncached", Job::kWords, 0},
                                           FaultCase{"WordsRecordByRecord", Job::kWords, 0, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orrelin
