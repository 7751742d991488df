// The page cache, the chain directories and the edge cache must leave the
// file exactly as the record-by-record path does: the same records at the same offsets.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "helpers/memenv/memory_file_system.h"
#include "store/check.h"
#include "store/dictionary.h"
#include "store/page_cache.h"
#include "tests/store/expect_same_outcome.h"
#include "tests/store/raw_dictionary.h"
#include "tests/support/faulty_file_system.h"
#include "text/report.h"

namespace orrelin {
namespace {

struct Input {
  const char* name;
  int32_t n, t;
  std::vector<std::pair<TokenList, int32_t>> strings;
  friend void PrintTo(const Input& input, std::ostream* os) { *os << input.name; }
};

std::string Token(std::mt19937& random, int maxLength, const std::string& alphabet) {
  std::string t;
  for (int k = 1 + random() % maxLength; k > 0; --k) t += alphabet[random() % alphabet.size()];
  return t;
}

Input OneWideNode() {
  // Thousands of children of the root: with two slots per block and per
  // index record its chain runs to thousands of milestone records.
  std::mt19937 random(7);
  Input input{"OneWideNode", 2, 2, {}};
  for (int i = 0; i < 12000; ++i) input.strings.push_back({{Token(random, 4, "abcdefghijklmnopqrstuvwxyz")}, 1});
  return input;
}

Input AscendingWords() {
  Input input{"AscendingWords", 2, 2, {}};
  for (int i = 0; i < 1500; ++i) {
    char word[8];
    std::snprintf(word, sizeof word, "w%05d", i);
    input.strings.push_back({{word}, 1 + i % 3});
  }
  return input;
}

Input RandomPhrases(const char* name, int32_t n, int32_t t) {
  std::mt19937 random(11 + n * 7 + t);
  Input input{name, n, t, {}};
  for (int i = 0; i < 3000; ++i) {
    TokenList s;
    for (int k = random() % 5; k > 0; --k) s.push_back(Token(random, 2, "abcdefgh\xe9"));
    input.strings.push_back({s, static_cast<int32_t>(random() % 7) - 1});
  }
  return input;
}

Input RandomWords() {
  // As the word-count job stores them: a token per byte, words often
  // repeated, some longer than the edge cache holds whole, counts of any sign.
  std::mt19937 random(5);
  Input input{"RandomWords", 2, 2, {}};
  std::vector<TokenList> words;
  for (int i = 0; i < 300; ++i) {
    TokenList word;
    for (char byte : Token(random, 11, "abcde")) word.emplace_back(1, byte);
    words.push_back(word);
  }
  for (int i = 0; i < 3000; ++i) {
    input.strings.push_back({words[random() % words.size()], static_cast<int32_t>(random() % 7) - 1});
  }
  return input;
}

struct Built {
  std::string file;
  std::string nodes;
  std::vector<std::pair<TokenList, int32_t>> listed;
};

Built Build(const Input& input, EngineOptions engine) {
  MemoryFileSystem fs;
  Built built;
  {
    CDictionary d("d.dic", true, 10, input.n, input.t, fs, engine);
    // A walk in the middle of the build: strings added after it find their
    // way without what the walk gave up.
    const size_t beforeWalk = input.strings.size() * 2 / 3;
    TokenList tokens;
    int32_t count;
    for (size_t i = 0; i < input.strings.size(); ++i) {
      if (i == beforeWalk) d.GetFirstString(&tokens, &count);
      d.AddString(input.strings[i].first, input.strings[i].second);
    }
    for (bool more = d.GetFirstString(&tokens, &count); more; more = d.GetNextString(&tokens, &count)) {
      built.listed.emplace_back(tokens, count);
    }
    WriteNodes(d, "Nodes.txt", fs);
    d.Close();
  }
  CheckReport report = CheckDictionary("d.dic", fs);
  EXPECT_TRUE(report.sound()) << (report.violations.empty() ? "" : report.violations[0].reason);
  built.file = fs.Content("d.dic");
  built.nodes = fs.Content("Nodes.txt");
  // Reopened, the dictionary lists the same strings.
  CDictionary reopened("d.dic", fs, engine);
  TokenList tokens;
  int32_t count;
  size_t i = 0;
  for (bool more = reopened.GetFirstString(&tokens, &count); more; more = reopened.GetNextString(&tokens, &count), ++i) {
    EXPECT_LT(i, built.listed.size());
    if (i < built.listed.size()) {
      EXPECT_EQ(std::make_pair(tokens, count), built.listed[i]);
    }
  }
  EXPECT_EQ(i, built.listed.size());
  reopened.Close();
  return built;
}

class EngineTest : public ::testing::TestWithParam<Input> {};

TEST_P(EngineTest, FastPathsLeaveTheFileOfThePlainPath) {
  const Input& input = GetParam();
  Built plain = Build(input, kPlainEngine);
  const struct {
    const char* name;
    EngineOptions engine;
  } engines[] = {
      {"default", EngineOptions{}},
      // A handful of pages, directories and edges that are written back or lost all the time.
      {"tiny", EngineOptions{4 * PageCache::kPageSize, 1, 16, 128}},
      {"directories only", EngineOptions{0, 2, 1 << 20, 0}},
      {"edges only", EngineOptions{0, 0, 0, 1 << 12}},
      // Directories too small for a wide node's chain, which is held thin
      // and rewritten in passes, once for every few or many insertions.
      {"thin chains", EngineOptions{0, 2, 64, 0}},
      {"thin chains, pages and edges", EngineOptions{16 * PageCache::kPageSize, 4, 1 << 10, 1 << 12}},
  };
  for (const auto& e : engines) {
    SCOPED_TRACE(e.name);
    Built fast = Build(input, e.engine);
    EXPECT_EQ(fast.file.size(), plain.file.size());
    EXPECT_TRUE(MeaningfulBytes(fast.file) == MeaningfulBytes(plain.file)) << "the files differ";
    EXPECT_EQ(fast.nodes, plain.nodes);
    EXPECT_EQ(fast.listed, plain.listed);
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, EngineTest,
                         ::testing::Values(OneWideNode(), AscendingWords(), RandomWords(),
                                           RandomPhrases("PhrasesN2T2", 2, 2),
                                           RandomPhrases("PhrasesN1T1", 1, 1), RandomPhrases("PhrasesN3T5", 3, 5)),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EngineTest, WideNodeHasAChainOfThousandsOfRecords) {
  MemoryFileSystem fs;
  CDictionary d("d.dic", true, 10, 2, 2, fs);
  for (const auto& [tokens, count] : OneWideNode().strings) d.AddString(tokens, count);
  d.Close();
  EXPECT_GE(CheckDictionary("d.dic", fs).longestChain, 2000);
}

TEST(EngineTest, WideNodeKeepsItsDirectoryWithinTheBudget) {
  const Input wide = OneWideNode();
  for (size_t budget : {size_t{8}, size_t{64}, size_t{1} << 10}) {
    SCOPED_TRACE(budget);
    MemoryFileSystem fs;
    CDictionary d("d.dic", true, 10, 2, 2, fs, EngineOptions{0, 2, budget, 0});
    for (const auto& [tokens, count] : wide.strings) d.AddString(tokens, count);
    // Looked up before the chain is written back, through its marks and the
    // slots inserted since.
    std::map<TokenList, int32_t> counts;
    for (const auto& [tokens, count] : wide.strings) counts[tokens] += count;
    for (const auto& [tokens, count] : counts) ASSERT_EQ(d.FindString(tokens), count);
    EXPECT_EQ(d.FindString({"zzzzz"}), std::nullopt);
    EXPECT_EQ(d.FindString({"0"}), std::nullopt);
    EXPECT_GT(d.ChainDirectoryPeak(), 0u);
    EXPECT_LE(d.ChainDirectoryPeak(), budget);
    d.Close();
  }
}

TEST(EngineTest, ThinChainLookupReadsABoundedNumberOfRecords) {
  // A chain of thousands of records held thin in a budget that marks every
  // 16th of them: counting a string again reads its node, at most the 16
  // records from the mark before it, its block and its child.
  const Input wide = OneWideNode();
  MemoryFileSystem base;
  FaultyFileSystem reads(base, Fault::At(0).Only(kReadOperation));
  CDictionary d("d.dic", true, 10, 2, 2, reads, EngineOptions{0, 2, 1 << 10, 0});
  for (const auto& [tokens, count] : wide.strings) d.AddString(tokens, count);
  int64_t most = 0;
  for (size_t i = 0; i < wide.strings.size(); i += 97) {
    SCOPED_TRACE(wide.strings[i].first[0]);
    const int64_t before = reads.operations();
    d.AddString(wide.strings[i].first, 1);
    most = std::max(most, reads.operations() - before);
  }
  EXPECT_GT(most, 0);
  EXPECT_LE(most, 1 + 16 + 1 + 1);
  // A new child walks those records once, not again to choose its block,
  // and reads its node and its block twice: to look for the child, then to
  // insert it.
  // Now and then the slots inserted fill their share and the chain is
  // rewritten, reading all of it.
  std::mt19937 random(3);
  int rewrites = 0;
  for (int i = 0; i < 40; ++i) {
    // Five letters: longer than every token of the wide node.
    CString token;
    while (token.size() < 5) token += static_cast<char>('a' + random() % 26);
    SCOPED_TRACE(token);
    const int64_t before = reads.operations();
    d.AddString({token}, 1);
    const int64_t read = reads.operations() - before;
    if (read > 100) {
      ++rewrites;
    } else {
      EXPECT_LE(read, 2 + 16 + 2);
    }
  }
  EXPECT_LE(rewrites, 1);
  d.Close();
}

TEST(EngineTest, ThinChainGoesOnFromTheBulkBuildersFile) {
  // The chain the bulk builder wrote is read into a thin directory at the hand-over.
  BuildInput input;
  for (const auto& string : OneWideNode().strings) input.strings.push_back(string);
  input.handOverAt = 4000;
  ExpectSameOutcome(BuildBulk(input, EngineOptions{0, 2, 64, 0}), BuildPlain(input));
}

}  // namespace
}  // namespace orrelin
