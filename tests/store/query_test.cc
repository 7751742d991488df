// QueryString: FindString's answers, by a walk that keeps what it reads, and
// never a byte written.
#include <gtest/gtest.h>

#include "store/dictionary.h"
#include "store/page_cache.h"
#include "helpers/memenv/memory_file_system.h"

namespace orrelin {
namespace {

TEST(QueryStringTest, AnswersAsFindStringAndWritesNothing) {
  const struct {
    const char* name;
    EngineOptions engine;
  } engines[] = {
      {"plain", kPlainEngine},
      {"default", EngineOptions{}},
      {"tiny", EngineOptions{4 * PageCache::kPageSize, 1, 16, 128}},
  };
  for (const auto& e : engines) {
    SCOPED_TRACE(e.name);
    MemoryFileSystem fs;
    {
      CDictionary d("d.dic", true, 10, 2, 2, fs, kPlainEngine);
      // Children enough for a long milestone chain at the root and below "north".
      for (int i = 0; i < 60; ++i) d.AddString({Format("t%d", {i})}, i);
      for (int i = 0; i < 30; ++i) d.AddString({"north", Format("s%d", {i})}, 1);
      d.AddString({"north"}, 0);
      d.AddString({"w", "i", "n", "d"}, 5);
      d.AddString({}, 2);
      d.Close();
    }
    const std::string bytes = fs.Content("d.dic");
    const TokenList asked[] = {{"t17"}, {"t59"}, {"t6"}, {"t60"}, {"north", "s29"}, {"north"}, {"north", "s"},
                               {"w", "i", "n", "d"}, {"w", "i"}, {"w", "i", "n", "d", "s"}, {},
                               {"much-too-long-token"}, {"t17"}, {"w", "i", "n", "d"}};
    CDictionary d("d.dic", fs, e.engine);
    for (const TokenList& tokens : asked) {
      SCOPED_TRACE(JoinTokens(tokens));
      EXPECT_EQ(d.QueryString(tokens), d.FindString(tokens));
    }
    d.Close();
    EXPECT_TRUE(fs.Content("d.dic") == bytes);
  }
}

}  // namespace
}  // namespace orrelin
