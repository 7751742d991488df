#include "text/report.h"

#include <functional>
#include <map>

namespace orrelin {

namespace {

CString ListingLine(const CString& text, int32_t count) { return Format("%s\t\t\t%d\n", {text, count}); }

void AppendStatistics(TextAppender& out, const CDictionary& d) {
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

// Calls visit for every stored string in enumeration order, stopping early
// once the report can no longer be written.
void ForEachString(CDictionary& d, const TextAppender& out, const std::function<void(const TokenList&, int32_t)>& visit) {
  TokenList tokens;
  int32_t count = 0;
  for (bool more = d.GetFirstString(&tokens, &count); more && !out.error(); more = d.GetNextString(&tokens, &count)) {
    visit(tokens, count);
  }
}

void Finish(TextAppender& out) {
  if (!out.Close()) throw *out.error();
}

}  // namespace

bool AppendLine(const CString& fileName, const CString& text, FileSystem& fs) {
  TextAppender out(fs, fileName);
  out.Append(text);
  return out.Close();
}

void WriteStrings(CDictionary& dictionary, const CString& outputFile, FileSystem& fs) {
  TextAppender out(fs, outputFile);
  out.Append(kReportBanner);
  ForEachString(dictionary, out, [&](const TokenList& tokens, int32_t count) {
    out.Append(ListingLine(JoinTokens(tokens), count));
  });
  AppendStatistics(out, dictionary);
  Finish(out);
}

void WriteStringsByCount(CDictionary& dictionary, const CString& outputFile, FileSystem& fs) {
  TextAppender out(fs, outputFile);
  out.Append(kReportBanner);
  // A multimap keeps equal keys in insertion order: ties stay in enumeration order.
  std::multimap<int32_t, CString, std::greater<int32_t>> byCount;
  ForEachString(dictionary, out, [&](const TokenList& tokens, int32_t count) {
    byCount.emplace(count, JoinTokens(tokens));
  });
  for (const auto& [count, text] : byCount) out.Append(ListingLine(text, count));
  AppendStatistics(out, dictionary);
  Finish(out);
}

}  // namespace orrelin
