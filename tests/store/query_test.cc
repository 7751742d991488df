// FindStrings: FindString's answers, by a walk of many strings a level at a
// time, and never a byte written.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "store/coding.h"
#include "store/dictionary.h"
#include "helpers/memenv/memory_file_system.h"

namespace orrelin {
namespace {

// Random strings of phrase tokens and of one-byte tokens, some too long for
// a token field of 10 bytes and some empty: many share prefixes, and a
// dictionary of them has long chains at the root and below.
std::vector<TokenList> RandomStrings(std::mt19937& random, int count) {
  std::vector<TokenList> strings;
  for (int i = 0; i < count; ++i) {
    TokenList s;
    const bool word = random() % 3 == 0;
    for (int k = random() % 5; k > 0; --k) {
      const int32_t n = static_cast<int32_t>(random() % 300);
      if (word) {
        s.push_back(std::string(1, "abcdefgh"[random() % 8]));
      } else {
        s.push_back(random() % 97 == 0 ? "much-too-long" : Format("%d", {n}));
      }
    }
    strings.push_back(s);
  }
  return strings;
}

TEST(FindStringsTest, AnswersAsFindStringInTheOrderAsked) {
  // Shapes whose indexes and blocks hold one slot up to several, so that
  // chains are long or short and blocks split often or seldom.
  const struct {
    int32_t l, n, t;
  } shapes[] = {{10, 2, 2}, {10, 1, 1}, {14, 3, 5}};
  const struct {
    const char* name;
    EngineOptions engine;
  } engines[] = {{"plain", kPlainEngine}, {"default", EngineOptions{}}};
  std::mt19937 random(11);
  std::vector<TokenList> stored = RandomStrings(random, 3000);
  // Empty tokens: the string of one empty token sorts after that of none
  // and before every other, though their tokens join to the same text.
  stored.insert(stored.begin(), {{""}, {"", "x"}, {"x", ""}, {}});
  for (const auto& shape : shapes) {
    for (const auto& e : engines) {
      SCOPED_TRACE(Format("L=%d N=%d T=%d %s", {shape.l, shape.n, shape.t, e.name}));
      MemoryFileSystem fs;
      std::map<TokenList, int32_t> model;
      {
        CDictionary d("d.dic", true, shape.l, shape.n, shape.t, fs, kPlainEngine);
        for (size_t i = 0; i < stored.size() / 2; ++i) {
          if (!d.Fits(stored[i])) continue;
          d.AddString(stored[i], static_cast<int32_t>(i % 7));
          model[stored[i]] += static_cast<int32_t>(i % 7);
        }
        d.Close();
      }
      const std::string bytes = fs.Content("d.dic");
      // Half of the strings asked are stored, some asked twice, the rest
      // absent: never added, prefixes of stored ones, or too long.
      std::vector<TokenList> asked = stored;
      asked.insert(asked.end(), stored.begin(), stored.begin() + 200);
      asked.push_back({"much-too-long-token"});
      asked.push_back({"", ""});
      asked.push_back({"x"});
      std::shuffle(asked.begin(), asked.end(), random);
      CDictionary d("d.dic", fs, e.engine);
      const std::vector<std::optional<int32_t>> answers = d.FindStrings(asked);
      ASSERT_EQ(answers.size(), asked.size());
      for (size_t i = 0; i < asked.size(); ++i) {
        auto found = model.find(asked[i]);
        const std::optional<int32_t> expected = found == model.end() ? std::nullopt : std::optional(found->second);
        ASSERT_EQ(answers[i], expected) << JoinTokens(asked[i]) << ", asked as number " << i;
      }
      EXPECT_TRUE(d.FindStrings({}).empty());
      d.Close();
      EXPECT_TRUE(fs.Content("d.dic") == bytes);
    }
  }
}

TEST(FindStringsTest, LeavesAnEnumerationUnderWay) {
  MemoryFileSystem fs;
  std::mt19937 random(5);
  const std::vector<TokenList> strings = RandomStrings(random, 500);
  {
    CDictionary d("d.dic", true, 10, 2, 2, fs, kPlainEngine);
    for (const TokenList& s : strings) {
      if (d.Fits(s)) d.AddString(s, 1);
    }
    d.Close();
  }
  CDictionary d("d.dic", fs);
  std::vector<TokenList> listed;
  TokenList tokens;
  int32_t count;
  for (bool more = d.GetFirstString(&tokens, &count); more; more = d.GetNextString(&tokens, &count)) {
    listed.push_back(tokens);
    EXPECT_EQ(d.FindStrings({tokens, {"absent"}}), (std::vector<std::optional<int32_t>>{count, std::nullopt}));
  }
  // Every string is listed but the string of no tokens, which no walk yields.
  EXPECT_EQ(static_cast<int32_t>(listed.size()) + (d.FindString({}) ? 1 : 0), d.GetDistinctCount());
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  d.Close();
}

TEST(FindStringsTest, FollowsPathsThousandsOfLevelsDeep) {
  MemoryFileSystem fs;
  TokenList deep;
  for (int i = 0; i < 3000; ++i) deep.push_back(std::string(1, "ab"[i % 3 == 0]));
  TokenList branch(deep.begin(), deep.begin() + 1500), prefix = branch, longer = deep;
  branch.push_back("c");
  longer.push_back("a");
  {
    CDictionary d("d.dic", true, 10, 2, 2, fs, kPlainEngine);
    d.AddString(deep, 3);
    d.AddString(branch, 1);
    d.Close();
  }
  CDictionary d("d.dic", fs, kPlainEngine);
  EXPECT_EQ(d.FindStrings({longer, deep, prefix, branch}),
            (std::vector<std::optional<int32_t>>{std::nullopt, 3, std::nullopt, 1}));
  d.Close();
}

TEST(FindStringsTest, EmptyTokensInAnyOrder) {
  // The string of no tokens and that of one empty token join to the same
  // text; the first ends at the root, the second leads on from it.
  MemoryFileSystem fs;
  std::vector<TokenList> asked = {{}, {""}, {"", ""}, {"", "x"}};
  {
    CDictionary d("d.dic", true, 10, 2, 2, fs, kPlainEngine);
    d.AddString({}, 1);
    d.AddString({"", "x"}, 2);
    d.AddString({"", ""}, 3);
    d.Close();
  }
  CDictionary d("d.dic", fs, kPlainEngine);
  std::sort(asked.begin(), asked.end());
  do {
    std::vector<std::optional<int32_t>> expected;
    for (const TokenList& s : asked) expected.push_back(d.FindString(s));
    EXPECT_EQ(d.FindStrings(asked), expected);
  } while (std::next_permutation(asked.begin(), asked.end()));
  d.Close();
}

TEST(FindStringsTest, EmptyDictionaryAnswersNothingStored) {
  MemoryFileSystem fs;
  CDictionary d("d.dic", true, 10, 2, 2, fs);
  EXPECT_EQ(d.FindStrings({{}, {"a"}}), (std::vector<std::optional<int32_t>>{std::nullopt, std::nullopt}));
  d.Close();
}

TEST(FindStringsTest, DamageOnThePathIsReportedAsFindStringReportsIt) {
  MemoryFileSystem fs;
  {
    CDictionary d("d.dic", true, 10, 2, 2, fs, kPlainEngine);
    for (int i = 0; i < 20; ++i) d.AddString({Format("t%d", {i})}, 1);
    d.AddString({"t5", "x"}, 1);
    d.Close();
  }
  const std::string clean = fs.Content("d.dic");
  auto field = [&](int32_t offset) { return DecodeFixed32(reinterpret_cast<const unsigned char*>(&clean[offset])); };
  const int32_t firstMilestone = field(ROOT_NODE_OFFSET + kFirstMilestoneOffset);
  // The value of the root's first index slot, past its token field of 10 bytes.
  const int32_t firstBlock = field(ROOT_NODE_OFFSET + kNodeIndexOffset + 10);
  const std::vector<TokenList> several = {{"t0"}, {"t5", "x"}, {"t9"}, {"zz"}};
  const struct {
    const char* name;
    int32_t offset;  // of a field set to value
    int32_t value;
    std::vector<TokenList> asked;
    const char* reason;
  } damages[] = {
      // The root's first milestone record names itself as the next one.
      {"a chain that loops", firstMilestone + kNextMilestoneOffset, firstMilestone, several, "a milestone chain loops"},
      // The root's chain goes on past the end of the file from its first record.
      {"a chain that leaves the file", firstMilestone + kNextMilestoneOffset, 1 << 30, several,
       "a milestone record at offset 1073741824 lies outside the file"},
      // The child of the root's first block, "t0", lies past the end of the file.
      {"a child outside the file", firstBlock + 10, 1 << 30, several,
       "a node record at offset 1073741824 lies outside the file"},
      // The root's chain begins inside the header.
      {"a chain inside the header", ROOT_NODE_OFFSET + kFirstMilestoneOffset, 4, several,
       "a milestone record at offset 4 lies outside the file"},
      // A token before every slot of the root is looked for in its chain too.
      {"a chain inside the header, asked a token before all", ROOT_NODE_OFFSET + kFirstMilestoneOffset, 4, {{"A"}},
       "a milestone record at offset 4 lies outside the file"},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    std::string bytes = clean;
    EncodeFixed32(reinterpret_cast<unsigned char*>(&bytes[damage.offset]), damage.value);
    fs.SetContent("d.dic", bytes);
    CDictionary d("d.dic", fs, kPlainEngine);
    for (bool many : {true, false}) {
      SCOPED_TRACE(many ? "FindStrings" : "FindString");
      try {
        if (many) {
          d.FindStrings(damage.asked);
        } else {
          for (const TokenList& s : damage.asked) d.FindString(s);
        }
        ADD_FAILURE() << "no error";
      } catch (const FileError& e) {
        EXPECT_TRUE(e.damaged());
        EXPECT_EQ(e.file(), "d.dic");
        EXPECT_EQ(e.reason(), damage.reason);
      }
    }
    d.Close();
  }
}

}  // namespace
}  // namespace orrelin
