/*
 * Builds small dictionaries in a temporary directory, has the report functions write them out, and
 * compares the files with the expected text byte for byte. The listings and the node dump are
 * appended, so a second call on one path lands behind the first; tests either count on that or
 * remove the file between calls. Expected listings are put together from the banner, the rows and
 * Statistics(), whose literal sizes hold for dictionaries made with the arguments 10, 2, 2. Write
 * failures are provoked by passing a directory where a file is wanted.
 */
#include "text/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace orrelin {
namespace {

using ::testing::HasSubstr;

// The sizes are literals, so this fits just the dictionaries made with 10, 2, 2. The two leading
// line feeds are the ones ListingWriter::End puts before the block, which lets a test glue the
// result straight onto the last row.
std::string Statistics(int distinct, int cumulative, int nodes) {
  return Format(
      "\n\nDistinct String Count :\t\t\t%d\n"
      "Cummulative String Count :\t\t%d\n"
      "Node Count :\t\t\t\t%d\n"
      "\nString Length =\t\t\t\t10\n"
      "No of Strings in Node =\t\t\t2\n"
      "No of Strings in Transaction =\t2\n"
      "Node Size =\t\t\t\t\t41\n"
      "Transition Size =\t\t\t\t28\n"
      "Transition Milestone Size =\t\t32\n",
      {distinct, cumulative, nodes});
}

class ReportTest : public ::testing::Test {
 protected:
  // Must stay the first member: the initializers of report_ and dict_ build their paths from it,
  // and being destroyed last it outlives the dictionary.
  TempDir dir_;
  std::string report_ = dir_ / "WriteStrings.txt";
  CDictionary dict_{dir_ / "test.dic", true, 10, 2, 2};
};

TEST_F(ReportTest, EmptyDictionaryListsBannerAndStatistics) {
  WriteStrings(dict_, report_);
  EXPECT_EQ(ReadFile(report_), "************** Orrelin**************\n\n" + Statistics(0, 0, 0));
}

TEST_F(ReportTest, ListingsInEnumerationAndCountOrder) {
  dict_.AddString({"red"}, 2);
  dict_.AddString({"green"}, 5);
  dict_.AddString({"blue"}, 2);
  dict_.AddString({"zero"}, 0);
  dict_.AddString({"minus"}, -3);
  dict_.AddString({"re", "d"}, 1);  // listed joined, beside red
  dict_.AddString({}, 4);           // the empty string counts but is never listed
  WriteStrings(dict_, report_);
  WriteStringsByCount(dict_, report_);
  const std::string banner = "************** Orrelin**************\n\n";
  // Seven strings were added, counting the empty one. The sum is 2 + 5 + 2 + 0 - 3 + 1 + 4 = 11.
  // The eight nodes are the root, one for each of the five single tokens, and one each for "re"
  // and the "d" below it.
  const std::string statistics = Statistics(7, 11, 8);
  EXPECT_EQ(ReadFile(report_),
            banner +
                "blue\t\t\t2\n"
                "green\t\t\t5\n"
                "minus\t\t\t-3\n"
                "red\t\t\t1\n"
                "red\t\t\t2\n"
                "zero\t\t\t0\n" +
                statistics + banner +
                // Larger counts first; ties keep enumeration order; negatives after zero.
                "green\t\t\t5\n"
                "blue\t\t\t2\n"
                "red\t\t\t2\n"
                "red\t\t\t1\n"
                "zero\t\t\t0\n"
                "minus\t\t\t-3\n" +
                statistics);
}

// A build's listing made from its memory, its first rows (up to a number of
// bytes) while the records are written, lists what the finished file lists,
// wherever that part ends: nowhere, inside the first row, inside a later
// one, past the end.
TEST(BuiltListingTest, RowsMadeWhileTheRecordsAreWrittenListWhatTheFileLists) {
  TempDir dir;
  const TokenList strings[] = {{"north", "wind"}, {"east"}, {"the", "tide"}, {"north", "star"}, {"a"}, {"the"}};
  // Measured in row bytes, 0 stops before any row, 1 inside the first ("a" takes 6 bytes as a
  // listing row, 4 as tsv), 30 inside the fourth in both formats, and 1 << 20 lies past the end.
  for (size_t ahead : {size_t{0}, size_t{1}, size_t{30}, size_t{1} << 20}) {
    for (ListingFormat format : {ListingFormat::kListing, ListingFormat::kTsv}) {
      SCOPED_TRACE(testing::Message() << ahead << " bytes ahead, format " << static_cast<int>(format));
      const std::string name = dir / ("d" + std::to_string(ahead) + ".dic");
      const ListingStyle style{format, "|"};
      BulkDictionary built(name, 10, 2, 2, SIZE_MAX);
      for (const TokenList& tokens : strings) built.AddString(tokens, 1);
      // Repeats a string, so one row has to show an added-up count of 2 and not a second row.
      built.AddString({"north", "wind"}, 1);
      WriteBuiltStrings(built, name + ".built", FileSystem::Posix(), style, {}, ahead);
      // The listing above is made while the build is still open; the file can be read back for
      // comparison only after Close.
      built.Close();
      CDictionary file(name);
      WriteStrings(file, name + ".file", FileSystem::Posix(), style);
      EXPECT_EQ(ReadFile(name + ".built"), ReadFile(name + ".file"));
    }
  }
}

TEST_F(ReportTest, TopStringsAreTheFirstLinesOfTheListingByCount) {
  // Ties across the cut: the first three of the counts 5, 2, 2, 2 keep two of the 2s.
  dict_.AddString({"red"}, 2);
  dict_.AddString({"green"}, 5);
  dict_.AddString({"blue"}, 2);
  dict_.AddString({"aqua"}, 2);
  dict_.AddString({"zero"}, 0);
  dict_.AddString({"minus"}, -3);
  dict_.AddString({}, 4);
  const std::string byCount = dir_ / "by-count.txt";
  WriteStringsByCount(dict_, byCount);
  const std::string listing = ReadFile(byCount);
  // The first empty line ends the banner. Three line feeds in a row are the last row's own and the
  // two that open the statistics, so adding 1 leaves the row's line feed with the rows.
  const size_t linesStart = listing.find("\n\n") + 2, linesEnd = listing.find("\n\n\n") + 1;
  const std::string banner = listing.substr(0, linesStart), statistics = listing.substr(linesEnd);
  std::vector<std::string> lines;
  for (size_t at = linesStart; at < linesEnd; at = listing.find('\n', at) + 1) {
    lines.push_back(listing.substr(at, listing.find('\n', at) + 1 - at));
  }
  // Seven strings were added, but the empty one is counted without being listed.
  ASSERT_EQ(lines.size(), 6u);
  // Covers no rows, a cut inside the ties, exactly all six rows, and more than there are.
  for (int64_t k : {0, 1, 3, 6, 100}) {
    SCOPED_TRACE(k);
    // Without this the next round's report would be added behind the last one and the comparison
    // would fail.
    std::filesystem::remove(report_);
    WriteTopStrings(dict_, k, report_);
    std::string expected = banner;
    for (size_t i = 0; i < std::min<size_t>(k, lines.size()); ++i) expected += lines[i];
    EXPECT_EQ(ReadFile(report_), expected + statistics);
  }
}

TEST_F(ReportTest, ReportIsAppendedAndPercentSignsPrintedAsTheyAre) {
  WriteFile(report_, "earlier report\n");
  dict_.AddString({"100%", "%d"}, 1);
  WriteStrings(dict_, report_);
  std::string content = ReadFile(report_);
  EXPECT_EQ(content.substr(0, 15), "earlier report\n");
  // The joined tokens would come out differently if they were ever used as a format string: "%%"
  // would shrink to one percent sign and "%d" would ask for a number.
  EXPECT_THAT(content, HasSubstr("\n100%%d\t\t\t1\n"));
}

TEST_F(ReportTest, UnwritableReportNamesItsFileAndWritesNothingElsewhere) {
  std::string folder = dir_ / "folder";
  std::filesystem::create_directory(folder);
  dict_.AddString({"a"}, 1);
  for (auto write : {WriteStrings, WriteStringsByCount}) {
    try {
      // A call through a function pointer gets no default arguments, so all five are spelled out.
      write(dict_, folder, FileSystem::Posix(), ListingStyle{}, {});
      FAIL() << "no error";
    } catch (const FileError& e) {
      EXPECT_EQ(e.file(), folder);
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_FALSE(AppendLine(folder, "text"));
}

// The second text ends without a line feed in the file, which shows that AppendLine adds none of
// its own.
TEST(AppendLineTest, CreatesThenAppends) {
  TempDir dir;
  EXPECT_TRUE(AppendLine(dir / "out.txt", "one\n"));
  EXPECT_TRUE(AppendLine(dir / "out.txt", "two"));
  EXPECT_EQ(ReadFile(dir / "out.txt"), "one\ntwo");
}

// --- Node dump ------------------------------------------------------------------

class NodeDumpTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string file_ = dir_ / "test.dic";
};

TEST_F(NodeDumpTest, ListsEveryNodeInPreOrder) {
  std::string nodes = dir_ / "Nodes.txt";
  CDictionary d(file_, true, 10, 2, 2);
  WriteNodes(d, nodes);
  EXPECT_FALSE(FileExists(nodes)) << "no node, no file";
  d.AddString({"a"}, 1);
  d.AddString({"b"}, 1);
  WriteNodes(d, nodes);
  // Offsets follow from the record sizes: 141 is the root's 100 plus a node of 41, and 210 is 141
  // plus a node of 41 and a transition of 28.
  EXPECT_EQ(ReadFile(nodes),
            "100 : N : 0 : [a,141] [b,210] \n"
            "141 : F : 1 : \n"
            "210 : F : 1 : \n");
  // A terminal node with children, a path node that ends nothing, tokens
  // written as they are; a second dump follows the first.
  d.AddString({"a", "[x, y]"}, 2);
  d.AddString({"c", "d"}, 1);
  WriteNodes(d, nodes);
  // The first three lines are the earlier dump. In the new one 251 is 210 + 41, while 320 and 389
  // each lie 69 further on, a node and a transition. Pre-order puts 251 between 141 and 210
  // although its offset is larger.
  EXPECT_EQ(ReadFile(nodes),
            "100 : N : 0 : [a,141] [b,210] \n"
            "141 : F : 1 : \n"
            "210 : F : 1 : \n"
            "100 : N : 0 : [a,141] [b,210] [c,320] \n"
            "141 : F : 1 : [[x, y],251] \n"
            "251 : F : 2 : \n"
            "210 : F : 1 : \n"
            "320 : N : 0 : [d,389] \n"
            "389 : F : 1 : \n");
  d.Close();
}

TEST_F(NodeDumpTest, UnwritableDumpNamesItsFile) {
  CDictionary d(file_, true, 10, 2, 2);
  d.AddString({"a"}, 1);
  std::string folder = dir_ / "folder";
  std::filesystem::create_directory(folder);
  try {
    WriteNodes(d, folder);
    FAIL() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(e.file(), folder);
  }
  d.Close();
}

// The dump walks the same dictionary object that holds the enumeration's position, so the steps
// after it must go on from "a" without skipping or repeating a string.
TEST_F(NodeDumpTest, DumpBetweenTwoStepsOfAnEnumerationLeavesItsPlace) {
  CDictionary d(file_, true, 10, 2, 2);
  for (const TokenList& s : {TokenList{"a"}, {"a", "b"}, {"c"}}) d.AddString(s, 1);
  TokenList tokens;
  int32_t count;
  ASSERT_TRUE(d.GetFirstString(&tokens, &count));
  WriteNodes(d, dir_ / "Nodes.txt");
  ASSERT_TRUE(d.GetNextString(&tokens, &count));
  EXPECT_EQ(tokens, (TokenList{"a", "b"}));
  ASSERT_TRUE(d.GetNextString(&tokens, &count));
  EXPECT_EQ(tokens, TokenList{"c"});
  EXPECT_FALSE(d.GetNextString(&tokens, &count));
  d.Close();
}

}  // namespace
}  // namespace orrelin
