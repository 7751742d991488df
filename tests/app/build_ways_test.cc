// However a build goes (in memory, in passes over ranges of first tokens,
// in memory and then record by record, started over record by record,
// record by record from the start),
// it tells the same lines not stored, in the same order, and leaves the same
// listing, node dump and dictionary.
#include <gtest/gtest.h>

#include <random>

#include "app/jobs.h"
#include "helpers/memenv/memory_file_system.h"
#include "tests/support/faulty_file_system.h"
#include "tests/store/raw_dictionary.h"

namespace orrelin {
namespace {

class MessageLog : public JobFrontEnd {
 public:
  void Show(const JobMessage& m) override {
    text += std::to_string(static_cast<int>(m.kind)) + " " + m.file + ":" + std::to_string(m.line) + " " + m.text +
            " (" + m.detail + ")\n";
  }
  std::string text;
};

struct Outcome {
  JobResult result;
  std::string messages, listing, nodes, file;
  int64_t readings = 0;  // of the input
};

// A build that went another way completes with the reference's messages,
// reports and dictionary.
void ExpectSameJob(const Outcome& o, const Outcome& reference) {
  EXPECT_EQ(o.result, JobResult::kCompleted);
  EXPECT_EQ(o.messages, reference.messages);
  EXPECT_EQ(o.listing, reference.listing);
  EXPECT_EQ(o.nodes, reference.nodes);
  EXPECT_TRUE(o.file == reference.file) << "the dictionaries differ";
}

// Phrases of a few tokens from a small vocabulary, with tokens too long
// for the dictionary, empty lines and empty tokens here and there; or word
// counts, some without a tab.
std::string Input(bool words) {
  std::mt19937 random(17);
  const char* vocabulary[] = {"the", "tide", "north", "wind", "rises", "a", "", "toolongtoken", "east", "sun"};
  std::string text;
  for (int i = 0; i < 30000; ++i) {
    if (words) {
      text += vocabulary[random() % 10];
      text += std::to_string(random() % 300);
      text += random() % 50 == 0 ? " 3\n" : "\t" + std::to_string(random() % 9) + "\n";
      continue;
    }
    for (int k = random() % 4; k > 0; --k) {
      text += vocabulary[random() % 10];
      text += std::to_string(random() % 40);
      if (k > 1) text += '|';
    }
    text += '\n';
  }
  return text;
}

// Files of the user's that the build is to leave as they are.
using UsersFiles = std::vector<std::string>;

Outcome Build(bool words, int64_t memoryBytes, const std::string& input, const UsersFiles& usersFiles = {}) {
  MemoryFileSystem fs;
  for (const std::string& name : usersFiles) fs.SetContent(name, "the user's " + name);
  auto in = fs.OpenAppend("in.txt");
  in->Append(input);
  in->Close();
  JobSettings s;
  s.readFile = "in.txt";
  s.dictFile = "d.dic";
  s.writeFile = "out.txt";
  s.nodesFile = "nodes.txt";
  s.memoryBytes = memoryBytes;
  MessageLog ui;
  Outcome o;
  // Counts the openings of the input, and fails none.
  FaultyFileSystem counting(fs, Fault().Only(kOpenOperation).OnFilesContaining("in.txt"));
  o.result = words ? BuildWords(s, ui, counting) : BuildPhrases(s, ui, counting);
  o.readings = counting.operations();
  o.messages = ui.text;
  o.listing = fs.Content("out.txt");
  o.nodes = fs.Exists("nodes.txt") ? fs.Content("nodes.txt") : "";
  o.file = MeaningfulBytes(fs.Content("d.dic"));
  EXPECT_EQ(fs.OpenFiles(), 0);
  // Nothing is left beside the dictionary and the reports.
  std::vector<std::string> left = fs.Names();
  std::erase(left, "nodes.txt");
  for (const std::string& name : usersFiles) {
    EXPECT_TRUE(fs.Exists(name) && fs.Content(name) == "the user's " + name) << name << " was changed";
    std::erase(left, name);
  }
  EXPECT_EQ(left, (std::vector<std::string>{"d.dic", "in.txt", "out.txt"}));
  return o;
}

Outcome Build(bool words, int64_t memoryBytes) { return Build(words, memoryBytes, Input(words)); }

// The input built with the default memory and with two small ones that
// send it to passes or on record by record, each held to a build with no
// memory, record by record from the start.
void ExpectSameAtEveryMemory(bool words, const std::string& input) {
  const Outcome reference = Build(words, -1, input);
  ASSERT_EQ(reference.result, JobResult::kCompleted);
  for (int64_t memoryBytes : {int64_t{0}, int64_t{64} << 10, int64_t{1300} << 10}) {
    SCOPED_TRACE(memoryBytes);
    ExpectSameJob(Build(words, memoryBytes, input), reference);
  }
}

TEST(BuildWaysTest, EveryWayTellsAndLeavesTheSame) {
  for (bool words : {false, true}) {
    SCOPED_TRACE(words ? "words" : "phrases");
    const Outcome reference = Build(words, -1);  // record by record from the start
    ASSERT_EQ(reference.result, JobResult::kCompleted);
    ASSERT_NE(reference.messages.find(" not stored"), std::string::npos);
    const struct {
      const char* name;
      int64_t memoryBytes;
    } ways[] = {
        {"in memory", 0},
        // So little that even the root would not fit a pass: read again, record by record.
        {"started over record by record", 1},
        {"in passes from the first line", 64 << 10},
        {"in passes from a later line", 1300 << 10},
    };
    for (const auto& way : ways) {
      SCOPED_TRACE(way.name);
      const Outcome o = Build(words, way.memoryBytes);
      ExpectSameJob(o, reference);
    }
  }
}

// A word-count build from a file reads it once, into a tally of its
// distinct words, and builds from the tally: in memory, or in passes when
// the words fit the tally's half of the memory but not the rest of it.
TEST(BuildWaysTest, WordCountsFromTheirTallyReadTheInputOnce) {
  const std::string input = Input(true);
  const Outcome reference = Build(true, -1, input);
  for (int64_t memoryBytes : {int64_t{0}, int64_t{400} << 10}) {
    SCOPED_TRACE(memoryBytes);
    const Outcome o = Build(true, memoryBytes, input);
    ExpectSameJob(o, reference);
    EXPECT_EQ(o.readings, 1);
  }
}

// Word counts tallied a distinct word at a time while every count is
// positive, in as many tallies as the memory makes; and counts that the
// passes could not hold to the 32-bit range, which only the record-by-record
// checks refuse line by line.
TEST(BuildWaysTest, WordCountsTellAndLeaveTheSameWhateverTheirCounts) {
  std::mt19937 random(5);
  // The second line's count passes 32 bits at once: refused while the
  // build is still in memory, before any pass is thought of.
  std::string positive, large = "w1\t2147483000\nw2\t2147483000\n";
  for (int i = 0; i < 30000; ++i) {
    const std::string word = "w" + std::to_string(random() % 4000) + "\t";
    positive += word + std::to_string(1 + random() % 9) + "\n";
    large += word + (random() % 3000 == 0 ? "2147483000" : std::to_string(random() % 9)) + "\n";
  }
  for (const auto& [name, input] : {std::pair{"positive counts", positive}, std::pair{"large counts", large}}) {
    SCOPED_TRACE(name);
    ExpectSameAtEveryMemory(true, input);
  }
}


// A string of 10000 tokens would take much of a build's memory: met on the
// way, it goes record by record with the rest of the build; noted for
// passes, the build goes record by record instead of in passes.
TEST(BuildWaysTest, StringTooLongForTheMemoryGoesRecordByRecord) {
  for (bool words : {false, true}) {
    SCOPED_TRACE(words ? "words" : "phrases");
    std::string longLine;
    for (int i = 0; i < 10000; ++i) {
      longLine += words ? "w" : (i == 0 ? "" : "|") + std::to_string(i);
    }
    longLine += words ? "\t5\n" : "\n";
    std::string input = Input(words);
    // After line 100, and again near the end.
    size_t early = 0;
    for (int line = 0; line < 100; ++line) early = input.find('\n', early) + 1;
    input.insert(input.rfind('\n', input.size() - 2) + 1, longLine);
    input.insert(early, longLine);
    ExpectSameAtEveryMemory(words, input);
  }
}

// A root of distinct first tokens whose root pass would not fit the
// memory: of one-token strings (and empty ones, and lines not stored), it
// is built out of memory from the first line again, also when that is seen
// only as the strings are noted for passes (a memory of one byte is full
// before the root has a child); with a string of more tokens before the memory fills, the
// build goes on record by record from that line without reading the input
// again; with one after it, or seen only while noted behind strings of
// more tokens, record by record from the first line again.
TEST(BuildWaysTest, RootTooWideForThePassesGoesOutOfMemoryOrRecordByRecord) {
  std::mt19937 random(3);
  std::string wide, wideWithGaps, narrowThenWide;
  for (int i = 0; i < 120000; ++i) wide += "w" + std::to_string(1000000 + random() % 9000000) + "\n";
  for (int i = 0; i < 120000; ++i) {
    switch (random() % 50) {
      case 0: wideWithGaps += "\n"; break;
      case 1: wideWithGaps += "toolongtoken\n"; break;
      default: wideWithGaps += "w" + std::to_string(1000000 + random() % 9000000) + "\n";
    }
  }
  const std::string deeper = "w1|w2\n";
  const std::string deeperEarly = deeper + wide;
  const std::string deeperLate = wide + deeper + wide.substr(0, 1000);
  for (int i = 0; i < 20000; ++i) {
    narrowThenWide += "n" + std::to_string(random() % 40) + "|n" + std::to_string(random() % 40) + "|n" +
                      std::to_string(random() % 40) + "\n";
  }
  for (int i = 0; i < 50000; ++i) narrowThenWide += "w" + std::to_string(i) + "\n";
  const struct {
    const char* name;
    const std::string& input;
    int64_t memoryBytes;
    int64_t readings;
  } cases[] = {
      {"one token a line", wide, 1 << 20, 2},
      {"one token a line, or none, or not stored", wideWithGaps, 1 << 20, 2},
      {"a deeper string before the memory fills", deeperEarly, 1 << 20, 1},
      {"a deeper string after it", deeperLate, 1 << 20, 3},
      {"seen while noted", narrowThenWide, 2 << 20, 3},
      {"one token a line, seen while noted", wide, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome reference = Build(false, -1, c.input);
    ASSERT_EQ(reference.result, JobResult::kCompleted);
    const Outcome o = Build(false, c.memoryBytes, c.input);
    ExpectSameJob(o, reference);
    EXPECT_EQ(o.readings, c.readings);
  }
}

// The files a build keeps beside its dictionary while it runs are its own,
// whatever the folder holds: a user's files named as the dictionary and a
// suffix are left as they were, however the build goes.
TEST(BuildWaysTest, TheUsersFilesBesideTheDictionaryAreLeftAsTheyWere) {
  UsersFiles usersFiles;
  for (const char* suffix : {".strings", ".passes", ".listing", ".buckets", ".first-tokens", ".first-strings",
                             ".vocabulary", ".places", ".chain", ".records", ".by-count", ".node-dump"}) {
    usersFiles.push_back(std::string("d.dic") + suffix);
  }
  std::string wide;
  for (int i = 0; i < 120000; ++i) wide += "w" + std::to_string(i * 7919 % 1000003) + "\n";
  const struct {
    const char* name;
    bool words;
    const std::string input;
    int64_t memoryBytes;
  } cases[] = {
      {"phrases in passes", false, Input(false), 1300 << 10},
      {"word counts in passes", true, Input(true), 1300 << 10},
      {"a root too wide for the passes", false, wide, 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome reference = Build(c.words, -1, c.input);
    ExpectSameJob(Build(c.words, c.memoryBytes, c.input, usersFiles), reference);
  }
}

}  // namespace
}  // namespace orrelin
