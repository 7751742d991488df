// The walk under a prefix: exactly the strings of the whole walk that begin
// with the prefix's tokens, in the same order, reading that subtree only.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "store/dictionary.h"
#include "helpers/memenv/memory_file_system.h"

namespace orrelin {
namespace {

using Strings = std::vector<std::pair<TokenList, int32_t>>;

Strings Walk(CDictionary& d, const TokenList* prefix) {
  Strings strings;
  TokenList tokens;
  int32_t count = 0;
  for (bool more = prefix ? d.GetFirstString(*prefix, &tokens, &count) : d.GetFirstString(&tokens, &count); more;
       more = d.GetNextString(&tokens, &count)) {
    strings.emplace_back(tokens, count);
  }
  return strings;
}

TEST(PrefixWalkTest, YieldsTheStringsThatBeginWithThePrefixInTokenOrder) {
  MemoryFileSystem fs;
  CDictionary d("d.dic", true, 10, 2, 2, fs, kPlainEngine);
  for (const TokenList& s : {TokenList{"north", "wind", "rises"}, {"north", "wind", "falls"}, {"north", "star"},
                             {"north"}, {"northern"}, {}, {"w"}, {"w", "i", "n", "d"}, {"zero"}}) {
    d.AddString(s, 1);
  }
  // Enough children of one node for a milestone chain.
  for (int i = 0; i < 30; ++i) d.AddString({"north", Format("t%d", {i})}, i);
  const Strings all = Walk(d, nullptr);
  const TokenList prefixes[] = {
      {},                          // all of it, the string of no tokens left out as ever
      {"north"},                   // stored itself, with a chain below it
      {"north", "wind"},           // not stored itself
      {"north", "wind", "rises"},  // a leaf
      {"w", "i"},
      {"north", "sea"},            // absent
      {"nort"},                    // a token's beginning is not a token
      {"much-too-long-token"},     // cannot be stored at all
  };
  for (const TokenList& prefix : prefixes) {
    SCOPED_TRACE(JoinTokens(prefix) + "/" + std::to_string(prefix.size()));
    Strings expected;
    std::copy_if(all.begin(), all.end(), std::back_inserter(expected), [&](const auto& s) {
      return s.first.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.first.begin());
    });
    EXPECT_EQ(Walk(d, &prefix), expected);
  }
  // The walk under a prefix leaves no trace in the next whole walk.
  EXPECT_EQ(Walk(d, nullptr), all);
  d.Close();
}

}  // namespace
}  // namespace orrelin
