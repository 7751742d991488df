/*
 * Checks listing rows in both directions: rows are compared with literal text, and rows made from
 * awkward strings are parsed back to the same tokens and count. The same strings then go through a
 * real dictionary in a temporary folder, where the order of the listing counts too. Further tests
 * give the parsers malformed rows, try separators that must be taken or refused, and compare the
 * statistics in all three forms.
 */
#include "text/listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "store/dictionary.h"
#include "text/report.h"
#include "tests/support/temp_dir.h"

namespace orrelin {
namespace {

const ListingStyle kTsv{ListingFormat::kTsv, "|"};
const ListingStyle kJsonl{ListingFormat::kJsonl, "|"};

// Makes the key from the tokens first and then the row from key and count, so each row test covers
// both steps.
std::string Row(const TokenList& tokens, int32_t count, const ListingStyle& style) {
  CString key, row;
  AppendRowKey(key, tokens, style);
  AppendRow(row, key, count, style);
  return row;
}

// Strings that the listing form shows alike or cannot show at all.
const std::vector<TokenList> kHardStrings = {
    {"ab|c"},
    {"a", "bc"},
    {"abc"},
    {"ab", "c"},
    {"a\tb", "c\\d"},
    {"line\nfeed", "cr\r"},
    {"\\", "|", "\\|"},
    {"", "", ""},
    {"caf\xc3\xa9", "\xe9t\xe9"},  // UTF-8, then Latin-1 bytes that are not UTF-8
    {"\xf0\x9f\x8c\x8a", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"},  // 4 bytes; surrogate, overlong, past U+10FFFF
    {"\x01\x02\x1f\x7f\x80\xff", "\"quoted\"", "\b\f/"},
};

TEST(ListingRowTest, RowsFollowTheDocumentedRules) {
  struct Case {
    TokenList tokens;
    ListingFormat format;
    const char* separator;
    std::string row;
  };
  const Case cases[] = {
      {{"a", "bc"}, ListingFormat::kListing, "|", "abc\t\t\t7\n"},
      {{"a", "bc"}, ListingFormat::kTsv, "|", "7\ta|bc\n"},
      {{"ab|c"}, ListingFormat::kTsv, "|", "7\tab\\|c\n"},
      {{"a\tb", "c\\d", "e\nf\r"}, ListingFormat::kTsv, "|", "7\ta\\tb|c\\\\d|e\\nf\\r\n"},
      {{"a", "b"}, ListingFormat::kTsv, "", "7\tab\n"},
      {{"x::y", "z"}, ListingFormat::kTsv, "::", "7\tx\\:\\:y::z\n"},
      {{"a", "bc"}, ListingFormat::kJsonl, "|", "{\"tokens\":[\"a\",\"bc\"],\"count\":7}\n"},
      {{"caf\xc3\xa9", "\xe9"}, ListingFormat::kJsonl, "|", "{\"tokens\":[\"caf\xc3\xa9\",\"\\udce9\"],\"count\":7}\n"},
      {{"\"\\\t\x01"}, ListingFormat::kJsonl, "|", "{\"tokens\":[\"\\\"\\\\\\t\\u0001\"],\"count\":7}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(Row(c.tokens, 7, ListingStyle{c.format, c.separator}), c.row);
  }
}

TEST(ListingRowTest, EveryRowReadsBackAsItsString) {
  const ListingStyle styles[] = {kTsv, kJsonl, {ListingFormat::kTsv, "::"}, {ListingFormat::kTsv, " + "}};
  for (const ListingStyle& style : styles) {
    for (const TokenList& tokens : kHardStrings) {
      // INT32_MIN has no positive counterpart in int32_t, so a reader that gathers the digits in
      // that type and then negates them would overflow.
      for (int32_t count : {0, -4, INT32_MAX, INT32_MIN}) {
        std::string row = Row(tokens, count, style);
        SCOPED_TRACE(row);
        ASSERT_EQ(row.back(), '\n');
        // The parsers take a row without its line end. No other newline may remain, or a token
        // such as "line\nfeed" would split its row when a listing is read line by line.
        row.pop_back();
        EXPECT_EQ(row.find('\n'), std::string::npos);
        TokenList back;
        int32_t countBack = 0;
        bool read = style.format == ListingFormat::kTsv ? ParseTsvRow(row, style.separator, &back, &countBack)
                                                        : ParseJsonlRow(row, &back, &countBack);
        ASSERT_TRUE(read);
        EXPECT_EQ(back, tokens);
        EXPECT_EQ(countBack, count);
      }
    }
  }
}

TEST(ListingRowTest, RowsNoWriterMakesAreRejected) {
  TokenList tokens;
  int32_t count;
  // In turn: no tab, a count that is no number or has a space after it, a count above 2147483647,
  // a backslash with nothing after it, an unknown escape and a second bare tab.
  for (const char* row : {"", "7", "x\ta", "7 \ta", "99999999999\ta", "7\ta\\", "7\ta\\x", "7\ta\tb", "7\ta|"}) {
    SCOPED_TRACE(row);
    // "7\ta|" is the string (a, "") and fine; every other row is not a tsv row.
    EXPECT_EQ(ParseTsvRow(row, "|", &tokens, &count), std::string(row) == "7\ta|");
  }
  EXPECT_FALSE(ParseTsvRow("7\ta:b", "::", &tokens, &count));  // a lone first byte of the separator
  for (const char* row : {"", "{\"tokens\":[],\"count\":1", "{\"tokens\":[\"a\"],\"count\":x}",
                          "{\"tokens\":[\"\\udc41\"],\"count\":1}", "{\"tokens\":[\"\\ud800\"],\"count\":1}",
                          "{\"tokens\":[\"a\x01\"],\"count\":1}", "{\"tokens\":[\"a\"],\"count\":1} x"}) {
    SCOPED_TRACE(row);
    EXPECT_FALSE(ParseJsonlRow(row, &tokens, &count));
  }
  // Escapes a JSON writer of elsewhere may use read back too.
  ASSERT_TRUE(ParseJsonlRow("{ \"tokens\": [\"\\u00e9\\ud83c\\udf0a\\/\"], \"count\": 2 }", &tokens, &count));
  EXPECT_EQ(tokens, TokenList{"\xc3\xa9\xf0\x9f\x8c\x8a/"});
}

TEST(ListingRowTest, SeparatorsThatWouldMakeRowsAmbiguousAreRefused) {
  // An empty answer means the separator is accepted. The empty separator is accepted too, though
  // tokens then run together.
  for (const char* separator : {"|", "", "::", " + ", ","}) {
    EXPECT_EQ(CheckSeparator(separator), "") << separator;
  }
  // Tab and line ends already part fields and rows, and a backslash starts an escape. The letters
  // t, n and r follow it in escapes: with the separator t, an escaped separator would read as a
  // tab.
  for (const char* separator : {"\t", "a\nb", "\r", "\\", "t", "n|", "r"}) {
    EXPECT_NE(CheckSeparator(separator), "") << separator;
  }
}

class ListingWriterTest : public ::testing::Test {
 protected:
  // The rows of a listing of dict_ in the given form, read back.
  std::vector<std::pair<TokenList, int32_t>> ReadBack(const ListingStyle& style, bool byCount) {
    // The running number gives each listing its own file, so no rows of an earlier one are read
    // back.
    std::string file = dir_ / ("listing" + std::to_string(listings_++) + ".txt");
    (byCount ? WriteStringsByCount : WriteStrings)(dict_, file, FileSystem::Posix(), style, {});
    std::vector<std::pair<TokenList, int32_t>> rows;
    std::istringstream lines(ReadFile(file));
    for (std::string row; std::getline(lines, row);) {
      TokenList tokens;
      int32_t count = 0;
      bool read = style.format == ListingFormat::kTsv ? ParseTsvRow(row, style.separator, &tokens, &count)
                                                      : ParseJsonlRow(row, &tokens, &count);
      // ASSERT_TRUE cannot stand in a function that returns a value, so a bad row is reported here
      // and still added to the result.
      EXPECT_TRUE(read) << row;
      rows.emplace_back(tokens, count);
    }
    return rows;
  }

  // Declared before dict_, whose file lies in this folder: the folder is made first and removed
  // only after the dictionary is destroyed.
  TempDir dir_;
  CDictionary dict_{dir_ / "test.dic", true, 10, 2, 2};
  int listings_ = 0;
};

TEST_F(ListingWriterTest, TsvAndJsonlListingsGiveBackTheStoredStringsAndCounts) {
  std::vector<std::pair<TokenList, int32_t>> stored;
  int32_t count = 1;
  for (const TokenList& tokens : kHardStrings) {
    // A string the dictionary cannot hold is left out of the expected rows as well. count moves on
    // only for stored strings, so the counts run 1, 2, 3 without a gap.
    if (!dict_.Fits(tokens)) continue;
    dict_.AddString(tokens, count);
    stored.emplace_back(tokens, count++);
  }
  dict_.AddString({}, 5);  // stored at the root, never listed
  std::sort(stored.begin(), stored.end());  // token order is byte order
  auto byCount = stored;
  // The counts all differ, so this order has no ties: the string stored last has the highest count
  // and comes first.
  std::stable_sort(byCount.begin(), byCount.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const ListingStyle& style : {kTsv, kJsonl}) {
    EXPECT_EQ(ReadBack(style, false), stored);
    EXPECT_EQ(ReadBack(style, true), byCount);
  }
}

TEST_F(ListingWriterTest, StatisticsInEachForm) {
  dict_.AddString({"a"}, 2);
  std::string file = dir_ / "stats.txt";
  // Each round opens the same file again and adds its form at the end, so the text expected below
  // is the three forms in a row. Close must succeed before the next round opens the file.
  for (ListingFormat format : {ListingFormat::kListing, ListingFormat::kTsv, ListingFormat::kJsonl}) {
    TextAppender out(FileSystem::Posix(), file);
    WriteStatistics(out, dict_, format);
    ASSERT_TRUE(out.Close());
  }
  // One string added with count 2 tells the distinct count, 1, from the cumulative count, 2. The
  // 10, 2 and 2 are the figures the fixture gives its dictionary.
  EXPECT_EQ(ReadFile(file),
            "Distinct String Count :\t\t\t1\n"
            "Cummulative String Count :\t\t2\n"
            "Node Count :\t\t\t\t2\n"
            "\nString Length =\t\t\t\t10\n"
            "No of Strings in Node =\t\t\t2\n"
            "No of Strings in Transaction =\t2\n"
            "Node Size =\t\t\t\t\t41\n"
            "Transition Size =\t\t\t\t28\n"
            "Transition Milestone Size =\t\t32\n"
            "distinct_strings\t1\ncumulative_strings\t2\nnodes\t2\nstring_length\t10\nnode_strings\t2\n"
            "transition_strings\t2\nnode_size\t41\ntransition_size\t28\nmilestone_size\t32\n"
            "{\"distinct_strings\":1,\"cumulative_strings\":2,\"nodes\":2,\"string_length\":10,\"node_strings\":2,"
            "\"transition_strings\":2,\"node_size\":41,\"transition_size\":28,\"milestone_size\":32}\n");
}

}  // namespace
}  // namespace orrelin
