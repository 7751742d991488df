#include "text/report.h"

#include <algorithm>
#include <cstdint>
#include <functional>

namespace orrelin {

namespace {

constexpr int64_t kProgressEvery = 4096;

// Calls visit for every stored string in enumeration order, stopping early
// once the report can no longer be written.
void ForEachString(CDictionary& d, const TextAppender& out, const ListingProgress& progress,
                   const std::function<void(const JoinedTokens&, int32_t)>& visit) {
  JoinedTokens tokens;
  int32_t count = 0;
  int64_t listed = 0;
  for (bool more = d.GetFirstString(&tokens, &count); more && !out.error(); more = d.GetNextString(&tokens, &count)) {
    visit(tokens, count);
    if (++listed % kProgressEvery == 0 && progress) progress(listed);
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

void WriteStrings(CDictionary& dictionary, const CString& outputFile, FileSystem& fs, const ListingStyle& style,
                  const ListingProgress& progress) {
  TextAppender out(fs, outputFile);
  ListingWriter listing(out, style);
  listing.Begin();
  ForEachString(dictionary, out, progress,
                [&](const JoinedTokens& tokens, int32_t count) { listing.Row(tokens, count); });
  listing.End(dictionary);
  Finish(out);
}

void WriteStringsByCount(CDictionary& dictionary, const CString& outputFile, FileSystem& fs,
                         const ListingStyle& style, const ListingProgress& progress) {
  TextAppender out(fs, outputFile);
  ListingWriter listing(out, style);
  listing.Begin();
  // Every string is held at once: its row key in one arena, NUL-terminated
  // (keys hold no NUL), and eight bytes for its place and count, so that
  // the memory stays below twice the listing's size.
  struct Counted {
    uint32_t offset;
    int32_t count;
  };
  std::string keys;
  std::vector<Counted> strings;
  strings.reserve(static_cast<size_t>(std::clamp(dictionary.GetDistinctCount(), 0, dictionary.GetNodeCount())));
  ForEachString(dictionary, out, progress, [&](const JoinedTokens& tokens, int32_t count) {
    const size_t offset = keys.size();
    AppendRowKey(keys, tokens, style);
    keys += '\0';
    if (keys.size() > UINT32_MAX) {
      throw FileError(outputFile, "cannot list by count: the strings hold more than 4 GiB of text");
    }
    strings.push_back(Counted{static_cast<uint32_t>(offset), count});
  });
  // Larger counts first; equal counts in enumeration order, which is the order of the arena.
  std::sort(strings.begin(), strings.end(), [](const Counted& a, const Counted& b) {
    return a.count != b.count ? a.count > b.count : a.offset < b.offset;
  });
  for (const auto& s : strings) listing.RowWithKey(keys.c_str() + s.offset, s.count);
  listing.End(dictionary);
  Finish(out);
}

void WriteNodes(CDictionary& dictionary, const CString& outputFile, FileSystem& fs) {
  if (dictionary.GetNodeCount() == 0) return;
  dictionary.BeginNodeWalk();
  TextAppender out(fs, outputFile);
  // A line per node, appended piece by piece: a node may have millions of children.
  CString piece;
  CDictionary::NodeEntry node;
  for (bool more = dictionary.GetNextNode(&node); more; more = !out.error() && dictionary.GetNextNode(&node)) {
    piece.clear();
    AppendNumber(piece, node.offset);
    piece += node.terminal ? " : F : " : " : N : ";
    AppendNumber(piece, node.count);
    piece += " : ";
    out.Append(piece);
    dictionary.ForEachChild([&](std::string_view token, int32_t child) {
      piece.clear();
      piece += '[';
      piece += token;
      piece += ',';
      AppendNumber(piece, child);
      piece += "] ";
      out.Append(piece);
    });
    out.Append("\n");
  }
  Finish(out);
}

}  // namespace orrelin
