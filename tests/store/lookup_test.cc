// FindString and FindNode: what they answer, and that asking changes nothing
// a build writes afterwards.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>

#include "helpers/memenv/memory_file_system.h"
#include "store/dictionary.h"
#include "store/page_cache.h"
#include "text/report.h"

namespace orrelin {
namespace {

const struct {
  const char* name;
  EngineOptions engine;
} kEngines[] = {
    {"plain", kPlainEngine},
    {"default", EngineOptions{}},
    // A handful of pages, directories and edges that are written back or lost all the time.
    {"tiny", EngineOptions{4 * PageCache::kPageSize, 1, 16, 128}},
};

// With L=10, N=2, T=2: forty children of the root make a chain of milestone
// records long enough for a directory, and the phrases share prefixes.
void AddFixture(CDictionary& d) {
  for (const TokenList& s : {TokenList{"north", "wind", "rises"}, {"north", "wind", "falls"}, {"north", "star"}}) {
    d.AddString(s, 1);
  }
  d.AddString({"north", "wind", "rises"}, 2);
  d.AddString({"zero"}, 0);
  for (int i = 0; i < 40; ++i) d.AddString({Format("t%d", {i})}, i + 1);
  for (char byte : std::string("wind")) d.AddString({std::string(1, byte)}, 1);
  d.AddString({"w", "i", "n", "d"}, 5);
}

struct LookupCase {
  const char* name;
  TokenList tokens;
  std::optional<int32_t> count;  // FindString's answer
  bool node;                     // whether FindNode finds a node
};

const LookupCase kCases[] = {
    {"Present", {"north", "wind", "rises"}, 3, true},
    {"PresentWithCountZero", {"zero"}, 0, true},
    {"PresentInTheChain", {"t17"}, 18, true},
    {"LastOfTheChain", {"t9"}, 10, true},
    {"WordOfByteTokens", {"w", "i", "n", "d"}, 5, true},
    {"OneByteToken", {"w"}, 1, true},
    {"PrefixButNotTerminal", {"north", "wind"}, std::nullopt, true},
    {"PrefixOfByteTokens", {"w", "i", "n"}, std::nullopt, true},
    {"AbsentSibling", {"north", "sea"}, std::nullopt, false},
    {"AbsentPastALeaf", {"north", "star", "light"}, std::nullopt, false},
    {"AbsentBetweenChainTokens", {"t17x"}, std::nullopt, false},
    {"AbsentBeforeEveryToken", {"A"}, std::nullopt, false},
    {"AbsentAfterEveryToken", {"zz"}, std::nullopt, false},
    {"WholeTokenNotItsBytes", {"n", "o", "r", "t", "h"}, std::nullopt, false},
    {"EmptyStringNotStored", {}, std::nullopt, true},
    {"TokenTooLong", {"north", "windswept!"}, std::nullopt, false},
    {"TokenWithNul", {std::string("t1\0", 3)}, std::nullopt, false},
};

TEST(FindStringTest, AnswersTheCountOfStoredStringsOnly) {
  for (const auto& e : kEngines) {
    SCOPED_TRACE(e.name);
    MemoryFileSystem fs;
    {
      CDictionary d("d.dic", true, 10, 2, 2, fs, e.engine);
      AddFixture(d);
      for (const LookupCase& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(d.FindString(c.tokens), c.count);
        EXPECT_EQ(d.FindNode(c.tokens) != -1, c.node);
      }
      EXPECT_EQ(d.FindNode({}), ROOT_NODE_OFFSET);
      d.Close();
    }
    // The same answers from the file reopened, with nothing held in memory yet.
    CDictionary reopened("d.dic", fs, e.engine);
    for (const LookupCase& c : kCases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(reopened.FindString(c.tokens), c.count);
    }
    reopened.Close();
  }
}

TEST(FindStringTest, EmptyDictionaryHoldsNothingNotEvenTheEmptyString) {
  MemoryFileSystem fs;
  CDictionary d("d.dic", true, 10, 2, 2, fs);
  EXPECT_EQ(d.FindString({}), std::nullopt);
  EXPECT_EQ(d.FindNode({}), -1);
  EXPECT_EQ(d.FindString({"a"}), std::nullopt);
  d.AddString({}, 4);
  EXPECT_EQ(d.FindString({}), 4);
  d.Close();
}

TEST(FindStringTest, AskingChangesNoByteOfTheFileOrTheListing) {
  // Random phrases and byte-token words; after every addition and in the
  // middle of an enumeration the build with questions asks about strings
  // present, absent and prefixes. Unused slots too must hold the same
  // bytes: a writer leaves there what its buffer held.
  std::mt19937 random(3);
  std::vector<TokenList> strings;
  for (int i = 0; i < 4000; ++i) {
    TokenList s;
    const bool word = random() % 2 == 0;
    for (int k = random() % 5; k > 0; --k) {
      s.push_back(word ? std::string(1, "abcde"[random() % 5]) : Format("%d", {static_cast<int32_t>(random() % 40)}));
    }
    strings.push_back(s);
  }
  for (const auto& e : kEngines) {
    SCOPED_TRACE(e.name);
    std::string files[2], dumps[2];
    std::vector<TokenList> listings[2];
    for (int ask = 0; ask < 2; ++ask) {
      MemoryFileSystem fs;
      CDictionary d("d.dic", true, 10, 2, 2, fs, e.engine);
      std::map<TokenList, int32_t> model;
      auto askAbout = [&](const TokenList& s) {
        if (!ask) return;
        auto stored = model.find(s);
        EXPECT_EQ(d.FindString(s), stored == model.end() ? std::nullopt : std::optional(stored->second));
        d.FindNode(s);
      };
      TokenList tokens;
      int32_t count;
      for (size_t i = 0; i < strings.size(); ++i) {
        if (i == strings.size() / 2) {
          // An enumeration with questions between its steps yields every string.
          size_t listed = 0;
          for (bool more = d.GetFirstString(&tokens, &count); more; more = d.GetNextString(&tokens, &count)) {
            ++listed;
            askAbout(strings[random() % i]);
          }
          size_t terminal = 0;
          for (const auto& [s, c] : model) terminal += !s.empty();
          EXPECT_EQ(listed, terminal);
        }
        d.AddString(strings[i], 1);
        model[strings[i]] += 1;
        askAbout(strings[i]);
        askAbout(strings[random() % strings.size()]);
        TokenList prefix(strings[i].begin(), strings[i].begin() + strings[i].size() / 2);
        askAbout(prefix);
      }
      for (bool more = d.GetFirstString(&tokens, &count); more; more = d.GetNextString(&tokens, &count)) {
        listings[ask].push_back(tokens);
        askAbout(tokens);
      }
      WriteNodes(d, "Nodes.txt", fs);
      d.Close();
      files[ask] = fs.Content("d.dic");
      dumps[ask] = fs.Content("Nodes.txt");
    }
    EXPECT_TRUE(files[0] == files[1]) << "the files differ";
    EXPECT_TRUE(dumps[0] == dumps[1]) << "the node dumps differ";
    EXPECT_EQ(listings[0], listings[1]);
  }
}

}  // namespace
}  // namespace orrelin
