#include "text/phrase.h"

#include <gtest/gtest.h>

namespace orrelin {
namespace {

// The pieces' texts, and the delimiters that cut them: what lies between a
// piece and the next, and after the last.
void Read(std::string_view phrase, const std::vector<TokenSpan>& pieces, TokenList& tokens, TokenList& found) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    tokens.emplace_back(phrase.substr(pieces[i].begin, pieces[i].end - pieces[i].begin));
    const size_t next = i + 1 < pieces.size() ? pieces[i + 1].begin : phrase.size();
    if (next > pieces[i].end) found.emplace_back(phrase.substr(pieces[i].end, next - pieces[i].end));
  }
}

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
      // Lines of more than eight bytes, cut at the ends of eight-byte words
      // and past them, and bytes that differ from the cut in one bit or
      // follow it with the cut's bits plus one.
      {"abcdefg|hijklmn|opq", {"|"}, {"abcdefg", "hijklmn", "opq"}, {"|", "|"}},
      {"abcdefgh|ijklmnop|", {"|"}, {"abcdefgh", "ijklmnop"}, {"|", "|"}},
      {"|||||||||", {"|"}, {"", "", "", "", "", "", "", "", ""}, {"|", "|", "|", "|", "|", "|", "|", "|", "|"}},
      {"\xfc}{|}{\xfc\xfc|\x01\xff\xfd", {"|"}, {"\xfc}{", "}{\xfc\xfc", "\x01\xff\xfd"}, {"|", "|"}},
      {"g\xfch\xfci\xfcj\xfck\xfc", {"\xfc"}, {"g", "h", "i", "j", "k"}, {"\xfc", "\xfc", "\xfc", "\xfc", "\xfc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phrase);
    std::vector<TokenSpan> pieces;
    SplitPhrase(c.phrase, c.delimiters, pieces);
    TokenList tokens, found;
    Read(c.phrase, pieces, tokens, found);
    EXPECT_EQ(tokens, c.tokens);
    EXPECT_EQ(found, c.found);
  }
}

TEST(SplitPhraseTest, OutputsAreOnlyAppendedTo) {
  std::vector<TokenSpan> pieces = {{7, 9}};
  SplitPhrase("a|b", {"|"}, pieces);
  EXPECT_EQ(pieces, (std::vector<TokenSpan>{{7, 9}, {0, 1}, {2, 3}}));
}

}  // namespace
}  // namespace orrelin
