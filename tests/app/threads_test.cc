// Under a limit of threads the system refuses some or all of the threads a
// job would start beside its own (the passes of a build, its interning, the
// listing's parts, the whole file's read, the scans, the read-ahead of a
// long chain). The job goes on with those it has, down to its own: it
// completes with the messages, reports and dictionary it leaves with every
// thread, where a thread refused used to end the process.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "app/jobs.h"
#include "platform/threads.h"
#include "tests/support/temp_dir.h"

namespace orrelin {
namespace {

class MessageLog : public JobFrontEnd {
 public:
  void Show(const JobMessage& m) override {
    text += std::to_string(static_cast<int>(m.kind)) + " " + m.text + " (" + m.detail + ")\n";
  }
  std::string text;
};

// Phrases of three tokens of firstTokens first tokens, some of them refused
// for a token too long; or word counts.
std::string Input(bool words, int lines, unsigned seed, unsigned firstTokens = 3000) {
  std::mt19937 random(seed);
  std::string text;
  for (int i = 0; i < lines; ++i) {
    if (words) {
      text += static_cast<char>('a' + random() % 26) + std::to_string(random() % 2000) + "\t" +
              std::to_string(random() % 9) + "\n";
    } else if (i % 997 == 0) {
      text += "atokenfartoolong|x\n";
    } else {
      text += "f" + std::to_string(random() % firstTokens) + "|s" + std::to_string(random() % 50) + "|t" +
              std::to_string(random() % 400) + "\n";
    }
  }
  return text;
}

class ThreadsTest : public ::testing::Test {
 protected:
  // A dictionary of some 10 MB, more than the least that the whole file's
  // read takes on two threads, whose root's milestone chain runs through
  // the whole file, built once for every case.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    WriteFile(*dir_ / "big.txt", Input(false, 80000, 5));
    // A root narrow enough for passes.
    WriteFile(*dir_ / "build.txt", Input(false, 40000, 6, 40));
    WriteFile(*dir_ / "words.txt", Input(true, 40000, 7));
    JobSettings s = Settings();
    s.readFile = *dir_ / "big.txt";
    s.dictFile = *dir_ / "big.dic";
    MessageLog ui;
    ASSERT_EQ(BuildPhrases(s, ui), JobResult::kCompleted);
    ASSERT_GT(std::filesystem::file_size(*dir_ / "big.dic"), 2 * (size_t{4} << 20));
  }
  static void TearDownTestSuite() { delete dir_; }

  static JobSettings Settings() {
    JobSettings s;
    s.writeFile = *dir_ / "out.txt";
    s.nodesFile = *dir_ / "nodes.txt";
    return s;
  }

  static TempDir* dir_;
};

TempDir* ThreadsTest::dir_ = nullptr;

struct ThreadsCase {
  const char* name;
  // Runs the job, its files made afresh, and answers all it left.
  std::function<std::string(const TempDir& dir)> run;
};

// What a job left: its result, messages, reports and the dictionary it
// made or changed.
std::string Left(JobResult result, const MessageLog& ui, const TempDir& dir, const std::string& dict) {
  std::string left = std::to_string(static_cast<int>(result)) + "\n" + ui.text;
  for (const std::string& name : {dir / "out.txt", dir / "nodes.txt", dict}) {
    left += "--- " + name + "\n" + (FileExists(name) ? ReadFile(name) : "(none)") + "\n";
  }
  return left;
}

void Clear(const TempDir& dir) {
  for (const char* name : {"out.txt", "nodes.txt", "d.dic"}) std::filesystem::remove(dir / name);
}

std::string Build(const TempDir& dir, bool words, int64_t memoryBytes) {
  Clear(dir);
  JobSettings s;
  s.readFile = dir / (words ? "words.txt" : "build.txt");
  s.dictFile = dir / "d.dic";
  s.writeFile = dir / "out.txt";
  s.nodesFile = dir / "nodes.txt";
  s.memoryBytes = memoryBytes;
  MessageLog ui;
  const JobResult result = words ? BuildWords(s, ui) : BuildPhrases(s, ui);
  return Left(result, ui, dir, s.dictFile);
}

std::string List(const TempDir& dir, int64_t memoryBytes, std::optional<CString> prefix) {
  Clear(dir);
  JobSettings s;
  s.dictFile = dir / "big.dic";
  s.writeFile = dir / "out.txt";
  s.nodesFile = dir / "nodes.txt";
  s.memoryBytes = memoryBytes;
  s.prefix = std::move(prefix);
  s.dumpNodes = !s.prefix;
  MessageLog ui;
  return Left(ListDictionary(s, ui), ui, dir, s.dictFile);
}

const ThreadsCase kCases[] = {
    {"PhrasesInMemory", [](const TempDir& dir) { return Build(dir, false, 0); }},
    {"PhrasesInPasses", [](const TempDir& dir) { return Build(dir, false, 1 << 20); }},
    {"WordsInPasses", [](const TempDir& dir) { return Build(dir, true, 1 << 20); }},
    {"ListHeldWhole", [](const TempDir& dir) { return List(dir, 0, std::nullopt); }},
    {"ListScanned", [](const TempDir& dir) { return List(dir, 8 << 20, std::nullopt); }},
    {"ListPrefix", [](const TempDir& dir) { return List(dir, 4 << 20, "f999"); }},
    {"Count",
     [](const TempDir& dir) {
       Clear(dir);
       JobSettings s;
       s.dictFile = dir / "big.dic";
       s.writeFile = dir / "out.txt";
       s.strings = {"f1|s2", "f2998", "f999|s1|t1"};
       MessageLog ui;
       int64_t absent = 0;
       const JobResult result = CountStrings(s, ui, &absent);
       return Left(result, ui, dir, s.dictFile) + std::to_string(absent);
     }},
};

TEST_F(ThreadsTest, AJobGoesOnWithTheThreadsTheSystemGives) {
  for (const ThreadsCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string reference = c.run(*dir_);
    ASSERT_EQ(reference.substr(0, 2), "0\n") << reference.substr(0, 400);
    // None at all, and one that starts before the rest are refused.
    for (int64_t allowed : {0, 1}) {
      SCOPED_TRACE(testing::Message() << allowed << " threads allowed");
      ThreadsRefused limit(allowed);
      const std::string left = c.run(*dir_);
      if (allowed == 0) {
        EXPECT_GT(limit.refused(), 0) << "no thread was asked for";
      }
      EXPECT_TRUE(left == reference) << left.substr(0, 400);
    }
  }
}

}  // namespace
}  // namespace orrelin
