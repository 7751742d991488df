#include "text/report.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <queue>

namespace orrelin {

namespace {

// Ends the listing line of a string whose text is already in line.
void AppendListingLine(CString& line, int32_t count) { AppendFormat(line, "\t\t\t%d\n", {count}); }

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
  CString line;
  ForEachString(dictionary, out, [&](const TokenList& tokens, int32_t count) {
    line.clear();
    AppendTokens(line, tokens);
    AppendListingLine(line, count);
    out.Append(line);
  });
  AppendStatistics(out, dictionary);
  Finish(out);
}

void WriteStringsByCount(CDictionary& dictionary, const CString& outputFile, FileSystem& fs) {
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
  ForEachString(dictionary, out, [&](const TokenList& tokens, int32_t count) {
    size_t length = 1;
    for (const auto& token : tokens) length += token.size();
    if (texts.size() + length > UINT32_MAX) {
      throw FileError(outputFile, "cannot list by count: the strings hold more than 4 GiB of text");
    }
    strings.push_back(Counted{static_cast<uint32_t>(texts.size()), count});
    AppendTokens(texts, tokens);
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

void WriteTopStrings(CDictionary& dictionary, int64_t k, const CString& outputFile, FileSystem& fs) {
  TextAppender out(fs, outputFile);
  out.Append(kReportBanner);
  struct Counted {
    int32_t count;
    int64_t place;  // in enumeration order
    CString text;
  };
  // Larger counts first, then the earlier string.
  auto before = [](const Counted& a, const Counted& b) {
    return a.count != b.count ? a.count > b.count : a.place < b.place;
  };
  // The k best seen so far, the least of them on top: a string comes after
  // every string seen, so it displaces that one only with a greater count.
  std::priority_queue<Counted, std::vector<Counted>, decltype(before)> best(before);
  int64_t place = 0;
  ForEachString(dictionary, out, [&](const TokenList& tokens, int32_t count) {
    ++place;
    if (static_cast<int64_t>(best.size()) == k) {
      if (k == 0 || count <= best.top().count) return;
      best.pop();
    }
    best.push(Counted{count, place, JoinTokens(tokens)});
  });
  std::vector<Counted> strings;
  strings.reserve(best.size());
  for (; !best.empty(); best.pop()) strings.push_back(best.top());
  CString line;
  for (auto s = strings.rbegin(); s != strings.rend(); ++s) {
    line = s->text;
    AppendListingLine(line, s->count);
    out.Append(line);
  }
  AppendStatistics(out, dictionary);
  Finish(out);
}

}  // namespace orrelin
