#include "text/report.h"

#include <algorithm>
#include <cstdint>
#include <functional>

namespace orrelin {

namespace {

// Ends the listing line of a string whose text is already in line.
void AppendListingLine(CString& line, int32_t count) { AppendFormat(line, "\t\t\t%d\n", {count}); }

// The statistics block of a dictionary, CDictionary or BulkDictionary.
template <class Dictionary>
void AppendStatistics(TextAppender& out, const Dictionary& d) {
  out.Append(Format("\n\nDistinct String Count :\t\t\t%d\n", {d.m_nDistinctCount}));
  out.Append(Format("Cummulative String Count :\t\t%d\n", {d.m_nCumulativeCount}));
  out.Append(Format("Node Count :\t\t\t\t%d\n", {d.m_nNodeCount}));
  out.Append(Format("\nString Length =\t\t\t\t%d\n", {d.m_nStringLength}));
  out.Append(Format("No of Strings in Node =\t\t\t%d\n", {d.m_nNodeStrings}));
  out.Append(Format("No of Strings in Transaction =\t%d\n", {d.m_nTransitionStrings}));
  out.Append(Format("Node Size =\t\t\t\t\t%d\n", {d.m_nNodeSize}));
  out.Append(Format("Transition Size =\t\t\t\t%d\n", {d.m_nTransitionSize}));
  out.Append(Format("Transition Milestone Size =\t\t%d\n", {d.m_nMilestoneSize}));
}

// Calls visit for every stored string in enumeration order, its tokens
// joined, stopping early once the report can no longer be written.
using StringVisitor = std::function<void(std::string_view text, int32_t count)>;

void ForEachString(CDictionary& d, const TextAppender& out, const StringVisitor& visit) {
  TokenList tokens;
  CString text;
  int32_t count = 0;
  for (bool more = d.GetFirstString(&tokens, &count); more && !out.error(); more = d.GetNextString(&tokens, &count)) {
    text.clear();
    AppendTokens(text, tokens);
    visit(text, count);
  }
}

void ForEachString(const BulkDictionary& d, const TextAppender& out, const StringVisitor& visit) {
  d.ForEachString([&](std::string_view text, int32_t count) {
    visit(text, count);
    return !out.error();
  });
}

void Finish(TextAppender& out) {
  if (!out.Close()) throw *out.error();
}

template <class Dictionary>
void WriteInOrder(Dictionary& dictionary, const CString& outputFile, FileSystem& fs) {
  TextAppender out(fs, outputFile);
  out.Append(kReportBanner);
  CString line;
  ForEachString(dictionary, out, [&](std::string_view text, int32_t count) {
    line.assign(text);
    AppendListingLine(line, count);
    out.Append(line);
  });
  AppendStatistics(out, dictionary);
  Finish(out);
}

template <class Dictionary>
void WriteByCount(Dictionary& dictionary, const CString& outputFile, FileSystem& fs) {
  TextAppender out(fs, outputFile);
  out.Append(kReportBanner);
  // Every string is held at once: its text in one arena, NUL-terminated
  // (tokens hold no NUL), and eight bytes for its place and count, so that
  // the memory stays below twice the listing's size.
  struct Counted {
    uint32_t offset;
    int32_t count;
  };
  std::string texts;
  std::vector<Counted> strings;
  strings.reserve(static_cast<size_t>(std::clamp(dictionary.m_nDistinctCount, 0, dictionary.m_nNodeCount)));
  ForEachString(dictionary, out, [&](std::string_view text, int32_t count) {
    if (texts.size() + text.size() + 1 > UINT32_MAX) {
      throw FileError(outputFile, "cannot list by count: the strings hold more than 4 GiB of text");
    }
    strings.push_back(Counted{static_cast<uint32_t>(texts.size()), count});
    texts += text;
    texts += '\0';
  });
  // Larger counts first; equal counts in enumeration order, which is the order of the arena.
  std::sort(strings.begin(), strings.end(), [](const Counted& a, const Counted& b) {
    return a.count != b.count ? a.count > b.count : a.offset < b.offset;
  });
  CString line;
  for (const auto& s : strings) {
    line.assign(texts.c_str() + s.offset);
    AppendListingLine(line, s.count);
    out.Append(line);
  }
  AppendStatistics(out, dictionary);
  Finish(out);
}

}  // namespace

bool AppendLine(const CString& fileName, const CString& text, FileSystem& fs) {
  TextAppender out(fs, fileName);
  out.Append(text);
  return out.Close();
}

void WriteStrings(CDictionary& dictionary, const CString& outputFile, FileSystem& fs) {
  WriteInOrder(dictionary, outputFile, fs);
}

void WriteBuiltStrings(const BulkDictionary& dictionary, const CString& outputFile, FileSystem& fs) {
  WriteInOrder(dictionary, outputFile, fs);
}

void AppendPassStrings(const BulkDictionary& pass, PartitionedBuild& build) {
  CString line;
  pass.ForEachString([&](std::string_view text, int32_t count) {
    line.assign(text);
    AppendListingLine(line, count);
    build.AppendListing(line);
    return true;
  });
}

void WritePartitionedStrings(PartitionedBuild& build, const CString& outputFile, FileSystem& fs) {
  TextAppender out(fs, outputFile);
  out.Append(kReportBanner);
  build.ForEachListingPiece([&](std::string_view piece) { out.Append(piece); });
  AppendStatistics(out, build);
  Finish(out);
}

void WriteStringsByCount(CDictionary& dictionary, const CString& outputFile, FileSystem& fs) {
  WriteByCount(dictionary, outputFile, fs);
}

void WriteBuiltStringsByCount(const BulkDictionary& dictionary, const CString& outputFile, FileSystem& fs) {
  WriteByCount(dictionary, outputFile, fs);
}

}  // namespace orrelin
