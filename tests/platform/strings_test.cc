/*
 * Pins the text helpers to exact results: formatting and number writing, searching, cutting and
 * trimming, token order, escaping, count parsing, and the view that walks a string's tokens. The
 * larger tests run tables of input and expected result, and their failure messages identify the
 * row. The tests share no state, so each can run alone or in any order.
 */
#include "platform/strings.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

namespace orrelin {
namespace {

TEST(FormatTest, FillsConversionsInOrder) {
  EXPECT_EQ(Format("%d : %s : %d : ", {141, "F", 1}), "141 : F : 1 : ");
  EXPECT_EQ(Format("%s\t\t\t%d\n", {"red", -4}), "red\t\t\t-4\n");
  EXPECT_EQ(Format("100%%", {}), "100%");
  EXPECT_EQ(Format("%d", {INT32_MIN}), "-2147483648");
}

// Numbers are written two digits at a time: every length, the digits on
// either side of a pair, and the extremes of both signs.
TEST(FormatTest, NumbersOfEveryLengthAndSign) {
  // Counted in pairs from the right, 909 is 9 and 09, and 90817 is 9, 08 and 17: a pair that lost
  // its zero would give 99 or 9817. INT64_MIN has no positive counterpart in 64 bits, so plain
  // negation would overflow.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"},
      {7, "7"},
      {10, "10"},
      {99, "99"},
      {100, "100"},
      {909, "909"},
      {1000, "1000"},
      {90817, "90817"},
      {-1, "-1"},
      {-10, "-10"},
      {-105, "-105"},
      {INT32_MAX, "2147483647"},
      {INT32_MIN, "-2147483648"},
      {INT64_MAX, "9223372036854775807"},
      {INT64_MIN, "-9223372036854775808"},
  };
  for (const auto& [number, text] : cases) {
    SCOPED_TRACE(number);
    // Text already in the target shows that the number is appended and does not replace it: 909
    // must give "x909".
    CString out = "x";
    AppendNumber(out, number);
    EXPECT_EQ(out, std::string("x") + text);
  }
}

TEST(FormatTest, TextArgumentIsNeverReadAsAFormat) {
  // If inserted text were scanned again, its own conversions would ask for arguments that are not
  // there.
  EXPECT_EQ(Format("[%s]", {"50%d %s%"}), "[50%d %s%]");
}

TEST(FormatTest, MismatchIsAProgrammingError) {
  // In turn: an argument of the wrong kind, too few arguments, and a percent sign that ends the
  // format.
  EXPECT_THROW(Format("%d", {"text"}), std::logic_error);
  EXPECT_THROW(Format("%s %s", {"one"}), std::logic_error);
  EXPECT_THROW(Format("50%", {}), std::logic_error);
}

TEST(StringsTest, FindLeftRightTrim) {
  EXPECT_EQ(Find("word\tcount", "\t"), 4);
  EXPECT_EQ(Find("word", "\t"), -1);
  EXPECT_EQ(Left("abc", 2), "ab");
  EXPECT_EQ(Right("abc", 2), "bc");
  EXPECT_EQ(Right("abc", 9), "abc");
  EXPECT_EQ(TrimLeft(" \t\n\v\f\rx y "), "x y ");
  EXPECT_EQ(TrimRight(" x y \t\n\v\f\r"), " x y");
  EXPECT_EQ(TrimLeft(" \t "), "");
}

TEST(StringsTest, FindGivesTheFirstWholeOccurrence) {
  const struct {
    std::string_view text, what;
    int64_t at;
  } cases[] = {
      {"a|b|c", "|", 1},
      {"xxy", "xy", 1},       // a first byte that leads nowhere is passed over
      {"abab", "ba", 1},
      {"ab", "abc", -1},      // longer than the text
      {"a|", "||", -1},       // its first byte at the very end
      {"abc", "", 0},
      {"", "", 0},
      {"", "x", -1},
      {std::string_view("a\0b", 3), std::string_view("\0b", 2), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(c.text, c.what), c.at) << c.text << " / " << c.what;
}

TEST(StringsTest, TokenOrderIsUnsignedBytes) {
  EXPECT_LT(CompareTokens("B", "a"), 0);  // case-sensitive, no collation
  EXPECT_LT(CompareTokens("a", "ab"), 0);
  // The first byte of é is 0xc3, which as a signed char is negative and would sort before "z".
  EXPECT_LT(CompareTokens("z", "\xc3\xa9"), 0);  // UTF-8 é after ASCII
  EXPECT_EQ(CompareTokens("x", "x"), 0);
}

TEST(StringsTest, PrintableEscapesControlBytesOnly) {
  EXPECT_EQ(Printable("plain name.txt"), "plain name.txt");
  EXPECT_EQ(Printable("a\nb\rc\td"), "a\\nb\\rc\\td");
  EXPECT_EQ(Printable("\x1b[31mred\x7f"), "\\x1b[31mred\\x7f");
  // The explicit length keeps the NUL, at which a plain literal would end.
  EXPECT_EQ(Printable(std::string_view("\0", 1)), "\\x00");
  EXPECT_EQ(Printable("caf\xc3\xa9"), "caf\xc3\xa9");  // bytes of UTF-8 text stay
}

struct CountCase {
  const char* text;
  // Empty when the number does not fit 32 bits; text without a leading number gives 0 instead.
  std::optional<int32_t> value;
};

TEST(ParseCountTest, ReadsAsAtoiWithoutOverflow) {
  // Unlike atoi, a leading space is not skipped, so " 5" gives 0. Overflow goes by value, not
  // length: many zeros before 12 still give 12.
  const CountCase cases[] = {
      {"12", 12},          {"-4", -4},     {"+7", 7},
      {"12x", 12},         {"abc", 0},     {"", 0},
      {"-", 0},            {" 5", 0},      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},          {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},       {"99999999999999999999", std::nullopt},
      {"0000000000000000000012", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseCount(c.text), c.value);
  }
}

// A line as it was cut (empty tokens and a gap of two bytes among them),
// a word, and a list give their tokens alike.
TEST(TokenViewTest, EveryFormGivesItsTokensInOrder) {
  const std::string line = "red||green::b";
  // Each span is a start and an end one past the last byte: {4, 4} is the empty token between the
  // bars, and bytes 10 and 11 are the gap.
  const std::vector<TokenSpan> spans = {{0, 3}, {4, 4}, {5, 10}, {12, 13}};
  const TokenList list = {"red", "", "green", "b"};
  const struct {
    const char* name;
    TokenView view;
    TokenList expected;
  } cases[] = {
      {"cut", TokenView(line, spans), list},
      {"word", TokenView::Bytes(std::string_view("ab\0c", 4)), {"a", "b", std::string(1, '\0'), "c"}},
      {"list", TokenView(list), list},
      {"none", TokenView::Bytes({}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenList read;
    for (std::string_view token : c.view) read.emplace_back(token);
    EXPECT_EQ(read, c.expected);
    // Stops here on a size mismatch, since the loop below indexes the expected list by the view's
    // size.
    ASSERT_EQ(c.view.size(), c.expected.size());
    for (size_t i = 0; i < c.view.size(); ++i) EXPECT_EQ(c.view[i], c.expected[i]);
  }
}

}  // namespace
}  // namespace orrelin
