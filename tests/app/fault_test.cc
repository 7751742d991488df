// Every file operation of a small job is made to fail in turn: each failure
// must reach the user as an error naming the file and the system's reason,
// no failure may end in the completion message, nothing may stay open, and
// a fault in a report must not cost the dictionary its soundness. A command
// that changes a dictionary must leave it, after any failure, exactly as it
// was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "app/jobs.h"
#include "helpers/memenv/memory_file_system.h"
#include "store/check.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/recording_front_end.h"

namespace orrelin {
namespace {

using ::testing::HasSubstr;

enum class Job { kPhrases, kList, kWords };

struct FaultCase {
  const char* name;
  Job job;
  int32_t cacheMiB;
  // The job's memory: 0 the default; 64 KiB makes a phrase build go in
  // passes, 1 byte start over record by record; -1 none.
  int64_t memoryBytes = 0;
  // More phrases of three tokens, for a dictionary larger than the memory.
  int extraLines = 0;
  // Phrases of one token each, or none, for a root too wide for passes.
  bool oneTokenLines = false;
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
  for (int i = 0; i < c.extraLines; ++i) phrases += Format("p%d|q%d|r%d\n", {i % 5, i % 17, i});
  if (c.oneTokenLines) {
    phrases.clear();
    for (int i = 0; i < 60; ++i) phrases += i % 13 == 0 ? "\n" : Format("t%d\n", {i * 37 % 50});
  }
  fs.SetContent("in.txt", c.job == Job::kWords ? words : phrases);
  if (c.job == Job::kList) {
    RecordingFrontEnd ui;
    ASSERT_EQ(BuildPhrases(Settings(c.cacheMiB), ui, fs), JobResult::kCompleted);
    fs.Remove("out.txt");
  }
}

// Calls attempt(fault, err, persistent) for every fault there is: each of
// the operations from the first to the last failing in turn, with EIO and
// with ENOSPC, once and from then on.
template <typename Attempt>
void ForEachFault(int64_t operations, const Attempt& attempt) {
  for (int err : {EIO, ENOSPC}) {
    for (bool persistent : {false, true}) {
      for (int64_t n = 1; n <= operations; ++n) {
        SCOPED_TRACE(testing::Message() << "operation " << n << ", " << std::strerror(err)
                                        << (persistent ? ", from then on" : ", once"));
        Fault fault = Fault::At(n).Error(err);
        if (persistent) fault.FromThenOn();
        attempt(fault, err, persistent);
      }
    }
  }
}

// Runs a job once to count its operations, then once for each of them with
// the memory running out there: each run fails with the job's message on
// dictFile and leaves no file open, and left(fs) then checks what it left.
template <typename Prepare, typename Run, typename Left>
void ExpectOutOfMemoryAtEveryStep(const std::string& dictFile, const Prepare& prepare, const Run& run,
                                  const Left& left) {
  MemoryFileSystem clean;
  prepare(clean);
  FaultyFileSystem counting(clean);
  RecordingFrontEnd cleanUi;
  ASSERT_EQ(run(cleanUi, counting), JobResult::kCompleted);
  for (int64_t n = 1; n <= counting.operations(); ++n) {
    SCOPED_TRACE(testing::Message() << "operation " << n);
    MemoryFileSystem base;
    prepare(base);
    FaultyFileSystem fs(base, Fault::At(n).OutOfMemory());
    RecordingFrontEnd ui;
    EXPECT_EQ(run(ui, fs), JobResult::kFailed);
    EXPECT_EQ(base.OpenFiles(), 0) << "a file was left open";
    ASSERT_FALSE(ui.messages.empty());
    EXPECT_EQ(ui.messages.back().kind, MessageKind::kError);
    EXPECT_EQ(ui.messages.back().text, "Not enough memory for the job on " + dictFile + ".");
    left(base);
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
  ForEachFault(total, [&](const Fault& fault, int err, bool persistent) {
    MemoryFileSystem base;
    Prepare(base, c);
    FaultyFileSystem fs(base, fault);
    RecordingFrontEnd ui;
    JobResult result = RunJob(c.job, settings, ui, fs);

    EXPECT_EQ(base.OpenFiles(), 0) << "a file was left open";
    ASSERT_FALSE(ui.messages.empty());
    const JobMessage& last = ui.messages.back();
    if (!fs.injected()) return;
    ++injected;
    if (result == JobResult::kCompleted) {
      // Only a failure that the job could go around may end in success,
      // and then its outputs are whole.
      EXPECT_EQ(last.kind, MessageKind::kComplete);
      EXPECT_EQ(base.Content("out.txt"), clean.Content("out.txt"));
      return;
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
  });
  EXPECT_GT(injected, 0);
  RecordProperty("InjectedFaults", static_cast<int>(injected));
}

TEST_P(FaultTest, RunningOutOfMemoryAtAnyStepEndsTheJobWithAnError) {
  const FaultCase& c = GetParam();
  const JobSettings settings = Settings(c.cacheMiB);
  ExpectOutOfMemoryAtEveryStep(
      "d.dic", [&](MemoryFileSystem& fs) { Prepare(fs, c); },
      [&](RecordingFrontEnd& ui, FileSystem& fs) { return RunJob(c.job, settings, ui, fs); },
      [&](MemoryFileSystem& base) {
        EXPECT_FALSE(base.Exists(settings.writeFile));
        EXPECT_FALSE(base.Exists(settings.nodesFile));
      });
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
                                           FaultCase{"PhrasesInPasses", Job::kPhrases, 0, 64 << 10},
                                           FaultCase{"PhrasesStartedOver", Job::kPhrases, 0, 1},
                                           FaultCase{"PhrasesRecordByRecord", Job::kPhrases, 0, -1},
                                           // Too wide for passes at once: built out of memory.
                                           FaultCase{"PhrasesOneTokenOutOfMemory", Job::kPhrases, 0, 1, 0, true},
                                           FaultCase{"List", Job::kList, 28},
                                           FaultCase{"ListUncached", Job::kList, 0},
                                           // A file four times the memory, walked a group of the
                                           // root's children at a time from scans.
                                           FaultCase{"ListScanned", Job::kList, -1, 16 << 10, 150},
                                           FaultCase{"Words", Job::kWords, 28},
                                           FaultCase{"WordsUncached", Job::kWords, 0},
                                           FaultCase{"WordsInPasses", Job::kWords, 0, 64 << 10},
                                           FaultCase{"WordsInPassesReadAgain", Job::kWords, 0, 1},
                                           FaultCase{"WordsRecordByRecord", Job::kWords, 0, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

enum class Change { kAddPhrases, kAddWords, kMerge, kMergeCreating };

struct ChangeCase {
  const char* name;
  Change change;
  int32_t cacheMiB;
  // The change's memory, as FaultCase's: at 4 KiB the changes outgrow
  // theirs after a few dozen lines, so that the copy is written in the
  // middle of the change.
  int64_t memoryBytes = 0;
  friend void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }
};

JobResult RunChange(Change change, const JobSettings& s, JobFrontEnd& ui, FileSystem& fs) {
  switch (change) {
    case Change::kAddPhrases:
      return AddPhrases(s, ui, fs);
    case Change::kAddWords:
      return AddWords(s, ui, fs);
    case Change::kMerge:
    case Change::kMergeCreating:
      return MergeDictionaries(s, ui, fs);
  }
  return JobResult::kFailed;
}

JobSettings ChangeSettings(const ChangeCase& c) {
  JobSettings s = Settings(c.cacheMiB, c.memoryBytes);
  s.readFile = "more.txt";
  if (c.change == Change::kMergeCreating) s.dictFile = "new.dic";
  s.fromFiles = {"from1.dic", "from2.dic"};
  return s;
}

// The dictionary to change, the lines to add and the dictionaries to merge,
// each large enough that the root grows a milestone chain.
void PrepareChange(MemoryFileSystem& fs, const ChangeCase& c) {
  const bool words = c.change == Change::kAddWords;
  auto lines = [words](std::initializer_list<const char*> list) {
    std::string text;
    for (const char* w : list) text += words ? std::string(w) + "\t2\n" : std::string(w) + "|" + w + "\n" + w + "\n";
    return text;
  };
  const std::string first = lines({"ant", "bee", "cow", "dog", "eel", "fox", "gnu"});
  const std::string second = lines({"bee", "hen", "ibex", "jay", "kea", "lynx", "mole", "newt", "owl"});
  const std::string third = lines({"ant", "pig", "quail", "rat"});
  RecordingFrontEnd ui;
  JobSettings s = Settings(c.cacheMiB);
  for (const auto& [dict, text] : {std::pair{"d.dic", &first}, {"from1.dic", &second}, {"from2.dic", &third}}) {
    fs.SetContent("in.txt", *text);
    s.dictFile = dict;
    ASSERT_EQ((words ? BuildWords(s, ui, fs) : BuildPhrases(s, ui, fs)), JobResult::kCompleted);
  }
  fs.Remove("in.txt");
  fs.Remove("out.txt");
  if (fs.Exists("Nodes.txt")) fs.Remove("Nodes.txt");
  fs.SetContent("more.txt", second + third);
}

class ChangeFaultTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangeFaultTest, EveryFailureLeavesTheDictionaryAsItWas) {
  const ChangeCase& c = GetParam();
  const JobSettings settings = ChangeSettings(c);
  // The scratch files are named so, each with a suffix of its own.
  const std::string scratch = settings.dictFile + ".orrelin-new.";
  auto isScratch = [&](const std::string& name) { return name.starts_with(scratch); };

  MemoryFileSystem clean;
  PrepareChange(clean, c);
  const bool existed = clean.Exists(settings.dictFile);
  const std::string before = existed ? clean.Content(settings.dictFile) : "";
  FaultyFileSystem counting(clean);
  RecordingFrontEnd cleanUi;
  ASSERT_EQ(RunChange(c.change, settings, cleanUi, counting), JobResult::kCompleted);
  const std::string after = clean.Content(settings.dictFile);
  ASSERT_NE(after, before);
  const int64_t total = counting.operations();
  ASSERT_GT(total, 5);

  int64_t injected = 0;
  ForEachFault(total, [&](const Fault& fault, int err, bool persistent) {
    MemoryFileSystem base;
    PrepareChange(base, c);
    FaultyFileSystem fs(base, fault);
    RecordingFrontEnd ui;
    JobResult result = RunChange(c.change, settings, ui, fs);

    EXPECT_EQ(base.OpenFiles(), 0) << "a file was left open";
    ASSERT_FALSE(ui.messages.empty());
    if (!fs.injected()) return;
    ++injected;
    if (result == JobResult::kCompleted) {
      EXPECT_EQ(ui.messages.back().kind, MessageKind::kComplete);
      EXPECT_EQ(base.Content(settings.dictFile), after);
      return;
    }
    const JobMessage& last = ui.messages.back();
    ASSERT_EQ(last.kind, MessageKind::kError);
    // A dictionary that cannot be opened for writing is opened for
    // reading, and its first write tells that it cannot be written.
    const bool open = fs.failure()->operation == kOpenOperation && isScratch(fs.failure()->file);
    EXPECT_THAT(last.detail, ::testing::AnyOf(HasSubstr(std::strerror(err)),
                                              HasSubstr(std::strerror(open && !persistent ? EBADF : err))));
    EXPECT_THAT(last.text, ::testing::AnyOf(HasSubstr(settings.dictFile), HasSubstr(fs.failure()->file)));
    if (existed) {
      EXPECT_EQ(base.Content(settings.dictFile), before) << "the dictionary was changed";
    } else {
      EXPECT_FALSE(base.Exists(settings.dictFile)) << "a dictionary was created";
    }
    // Only a scratch file that could not be removed stays behind.
    if (!persistent) {
      EXPECT_TRUE(std::ranges::none_of(base.Names(), isScratch));
    }
  });
  EXPECT_GT(injected, 0);
  RecordProperty("InjectedFaults", static_cast<int>(injected));
}

TEST_P(ChangeFaultTest, RunningOutOfMemoryAtAnyStepLeavesTheDictionaryAsItWas) {
  const ChangeCase& c = GetParam();
  const JobSettings settings = ChangeSettings(c);
  MemoryFileSystem clean;
  PrepareChange(clean, c);
  const bool existed = clean.Exists(settings.dictFile);
  const std::string before = existed ? clean.Content(settings.dictFile) : "";
  ExpectOutOfMemoryAtEveryStep(
      settings.dictFile, [&](MemoryFileSystem& fs) { PrepareChange(fs, c); },
      [&](RecordingFrontEnd& ui, FileSystem& fs) { return RunChange(c.change, settings, ui, fs); },
      [&](MemoryFileSystem& base) {
        EXPECT_EQ(existed ? base.Content(settings.dictFile) : "", before);
        EXPECT_EQ(base.Exists(settings.dictFile), existed);
      });
}

// A memory larger than the machine's is the machine's: the shares that a
// job reserves at its start, the page cache's and the changes', used to be
// refused by the system for a dictionary of any size.
TEST(MemoryTest, AJobGivenMoreMemoryThanTheMachineHasCompletes) {
  auto job = [](Job job) {
    return [job](MemoryFileSystem& fs, JobSettings& s, JobFrontEnd& ui) {
      Prepare(fs, FaultCase{"", job, -1});
      return RunJob(job, s, ui, fs);
    };
  };
  auto change = [](Change change) {
    return [change](MemoryFileSystem& fs, JobSettings& s, JobFrontEnd& ui) {
      const ChangeCase c{"", change, -1};
      PrepareChange(fs, c);
      s = ChangeSettings(c);
      s.memoryMiB = 65536;
      return RunChange(change, s, ui, fs);
    };
  };
  const struct {
    const char* name;
    std::function<JobResult(MemoryFileSystem&, JobSettings&, JobFrontEnd&)> run;
  } jobs[] = {
      {"phrases", job(Job::kPhrases)},
      {"list", job(Job::kList)},
      {"words", job(Job::kWords)},
      {"add", change(Change::kAddPhrases)},
      {"merge", change(Change::kMerge)},
      {"merge creating", change(Change::kMergeCreating)},
      {"count",
       [](MemoryFileSystem& fs, JobSettings& s, JobFrontEnd& ui) {
         PrepareChange(fs, ChangeCase{"", Change::kMerge, -1});
         s.strings = {"ant|ant"};
         int64_t absent = 0;
         return CountStrings(s, ui, &absent, fs);
       }},
  };
  for (const auto& j : jobs) {
    SCOPED_TRACE(j.name);
    JobSettings s = Settings(-1);
    s.memoryMiB = 65536;
    MemoryFileSystem fs;
    RecordingFrontEnd ui;
    EXPECT_EQ(j.run(fs, s, ui), JobResult::kCompleted) << (ui.messages.empty() ? "" : ui.messages.back().text);
  }
}

TEST(CountFaultTest, RunningOutOfMemoryAtAnyStepEndsTheCountWithAnError) {
  JobSettings s = Settings(0);
  s.writeFile = "answers.txt";
  s.strings = {"ant|ant", "owl", "-"};
  auto prepare = [](MemoryFileSystem& fs) {
    PrepareChange(fs, ChangeCase{"Merge", Change::kMerge, 28});
    fs.SetContent("-", "bee\nfox|fox\n");
  };
  int64_t absent = 0;
  ExpectOutOfMemoryAtEveryStep(
      "d.dic", prepare, [&](RecordingFrontEnd& ui, FileSystem& fs) { return CountStrings(s, ui, &absent, fs); },
      [&](MemoryFileSystem& base) { EXPECT_FALSE(base.Exists(s.writeFile)); });
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeFaultTest,
                         ::testing::Values(ChangeCase{"AddPhrases", Change::kAddPhrases, 28},
                                           ChangeCase{"AddPhrasesUncached", Change::kAddPhrases, 0},
                                           ChangeCase{"AddPhrasesOutgrowingMemory", Change::kAddPhrases, 28, 4096},
                                           ChangeCase{"AddWords", Change::kAddWords, 28},
                                           ChangeCase{"Merge", Change::kMerge, 28},
                                           ChangeCase{"MergeUncached", Change::kMerge, 0},
                                           ChangeCase{"MergeOutgrowingMemory", Change::kMerge, 28, 4096},
                                           ChangeCase{"MergeCreating", Change::kMergeCreating, 28}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the system cannot rename a file only into a free name, it links
// the file there and removes the old name; this one never removes it, as
// when that removal fails.
class LinkingFileSystem : public MemoryFileSystem {
 public:
  void RenameIfAbsent(const std::string& from, const std::string& to) override { Link(from, to); }
};

// A merge that creates its dictionary by such a link has made it, whatever
// becomes of the scratch name: it completes, and the scratch name goes, or
// is told when it cannot.
TEST(LinkedMergeTest, TheDictionaryIsMadeAndTheScratchNameRemovedOrTold) {
  const ChangeCase c{"MergeCreating", Change::kMergeCreating, 28};
  const JobSettings settings = ChangeSettings(c);
  MemoryFileSystem plain;
  PrepareChange(plain, c);
  RecordingFrontEnd plainUi;
  ASSERT_EQ(RunChange(c.change, settings, plainUi, plain), JobResult::kCompleted);
  auto isScratch = [&](const std::string& name) { return name.starts_with(settings.dictFile + ".orrelin-new."); };

  for (bool removalFails : {false, true}) {
    SCOPED_TRACE(removalFails ? "the scratch name cannot be removed" : "the scratch name is removed");
    LinkingFileSystem base;
    PrepareChange(base, c);
    Fault removal = Fault::At(1).Only(kRemoveOperation).OnFilesContaining(".orrelin-new").Error(EPERM).FromThenOn();
    FaultyFileSystem fs(base, removalFails ? removal : Fault{});
    RecordingFrontEnd ui;
    ASSERT_EQ(RunChange(c.change, settings, ui, fs), JobResult::kCompleted);
    EXPECT_EQ(base.Content(settings.dictFile), plain.Content(settings.dictFile));
    EXPECT_EQ(base.OpenFiles(), 0);
    const JobMessage& last = ui.messages.back();
    EXPECT_EQ(last.kind, MessageKind::kComplete);
    EXPECT_EQ(last.text, "Read Write operation complete!");
    const std::vector<std::string> names = base.Names();
    const auto scratch = std::ranges::find_if(names, isScratch);
    if (!removalFails) {
      EXPECT_EQ(scratch, names.end());
      EXPECT_EQ(last.detail, "");
      continue;
    }
    ASSERT_NE(scratch, names.end());
    EXPECT_TRUE(base.SameFile(*scratch, settings.dictFile));
    EXPECT_THAT(last.detail, HasSubstr(*scratch));
    EXPECT_THAT(last.detail, HasSubstr(std::strerror(EPERM)));
  }
}

}  // namespace
}  // namespace orrelin
