#include "text/phrase.h"

#include <gtest/gtest.h>

namespace orrelin {
namespace {

struct SplitCase {
  const char* phrase;
  TokenList delimiters;
  TokenList tokens;
  TokenList found;
};

TEST(SplitPhraseTest, CutsAtTheEarliestThenLongestDelimiter) {
  const SplitCase cases[] = {
      {"red|green|blue", {"|"}, {"red", "green", "blue"}, {"|", "|"}},
      {"word", {"|"}, {"word"}, {}},
      {"", {"|"}, {}, {}},
      {"|a", {"|"}, {"", "a"}, {"|"}},
      {"a|", {"|"}, {"a"}, {"|"}},
      {"a||b", {"|"}, {"a", "", "b"}, {"|", "|"}},
      {"|", {"|"}, {""}, {"|"}},
      {"||", {"|"}, {"", ""}, {"|", "|"}},
      {"one | two", {"|"}, {"one ", " two"}, {"|"}},
      {"one|two||three", {"|", "||"}, {"one", "two", "three"}, {"|", "||"}},
      {"one|two||three", {"||", "|"}, {"one", "two", "three"}, {"|", "||"}},
      {"a b", {}, {"a b"}, {}},
      {"a|b", {"", "|"}, {"a", "b"}, {"|"}},  // an empty delimiter is skipped
      {"x--y-z", {"-", "--"}, {"x", "y", "z"}, {"--", "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phrase);
    TokenList tokens, found;
    SplitPhrase(c.phrase, c.delimiters, tokens, found);
    EXPECT_EQ(tokens, c.tokens);
    EXPECT_EQ(found, c.found);
  }
}

TEST(SplitPhraseTest, OutputsAreOnlyAppendedTo) {
  TokenList tokens = {"kept"}, found = {"kept too"};
  SplitPhrase("a|b", {"|"}, tokens, found);
  EXPECT_EQ(tokens, (TokenList{"kept", "a", "b"}));
  EXPECT_EQ(found, (TokenList{"kept too", "|"}));
}

}  // namespace
}  // namespace orrelin
