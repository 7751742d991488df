#include "text/report.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <queue>

namespace orrelin {

namespace {

constexpr int64_t kProgressEvery = 4096;

// The bytes of a node dump's line held before they are appended.
constexpr size_t kNodeLinePiece = 64 << 10;

// Calls visit for every stored string that begins with the prefix, in
// enumeration order, stopping early once the report can no longer be
// written; Tokens is the form the string is handed on in, a TokenList, or
// the walk's JoinedTokens for a walk of the whole trie.
template <typename Tokens>
void ForEachString(CDictionary& d, const TextAppender& out, const ListingProgress& progress,
                   const std::function<void(const Tokens&, int32_t)>& visit, const TokenList& prefix = {}) {
  Tokens tokens;
  int32_t count = 0;
  int64_t listed = 0;
  bool more;
  if constexpr (std::is_same_v<Tokens, TokenList>) {
    more = d.GetFirstString(prefix, &tokens, &count);
  } else {
    more = d.GetFirstString(&tokens, &count);
  }
  for (; more && !out.error(); more = d.GetNextString(&tokens, &count)) {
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
  WriteStringsWithPrefix(dictionary, {}, outputFile, fs, style, progress);
}

void WriteStringsWithPrefix(CDictionary& dictionary, const TokenList& prefix, const CString& outputFile,
                            FileSystem& fs, const ListingStyle& style, const ListingProgress& progress) {
  TextAppender out(fs, outputFile);
  ListingWriter listing(out, style);
  listing.Begin();
  int64_t listed = 0;
  auto row = [&style](std::string& text, const JoinedTokens& tokens, int32_t count) {
    AppendRow(text, tokens, count, style);
  };
  auto emit = [&](std::string_view text, int64_t strings) {
    out.Append(text);
    if (progress) progress(listed += strings);
    return !out.error();
  };
  // On several threads where the dictionary can, else walked here.
  if (!dictionary.ListInParts(prefix, row, emit)) {
    if (prefix.empty()) {
      ForEachString<JoinedTokens>(dictionary, out, progress,
                                  [&](const JoinedTokens& tokens, int32_t count) { listing.Row(tokens, count); });
    } else {
      ForEachString<TokenList>(
          dictionary, out, progress, [&](const TokenList& tokens, int32_t count) { listing.Row(tokens, count); },
          prefix);
    }
  }
  listing.End(dictionary);
  Finish(out);
}

namespace {

// A string as Tokens, a TokenList or a walk's JoinedTokens, and its count.
template <typename Tokens>
using Visitor = std::function<void(const Tokens&, int32_t)>;
using BuiltStringVisitor = Visitor<JoinedTokens>;

template <typename Tokens>
void WriteByCount(const std::function<void(const TextAppender&, const Visitor<Tokens>&)>& forEach,
                  const DictionaryStatistics& statistics,
                  const CString& outputFile, FileSystem& fs, const ListingStyle& style) {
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
  strings.reserve(static_cast<size_t>(std::clamp(statistics.distinct, 0, statistics.nodes)));
  forEach(out, [&](const Tokens& tokens, int32_t count) {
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
  listing.End(statistics);
  Finish(out);
}

// The strings of a build's memory, stopping once out has failed.
void ForEachBuiltString(const BulkDictionary& d, const TextAppender& out, const ListingProgress& progress,
                        const BuiltStringVisitor& visit) {
  int64_t listed = 0;
  d.ForEachString([&](const JoinedTokens& tokens, int32_t count) {
    visit(tokens, count);
    if (++listed % kProgressEvery == 0 && progress) progress(listed);
    return !out.error();
  });
}

}  // namespace

void AppendNodeLine(CString& line, int64_t offset, bool terminal, int32_t count) {
  line.clear();
  AppendNumber(line, offset);
  line += terminal ? " : F : " : " : N : ";
  AppendNumber(line, count);
  line += " : ";
}

void AppendChild(CString& line, std::string_view token, int64_t child) {
  line += '[';
  line += token;
  line += ',';
  AppendNumber(line, child);
  line += "] ";
}

void WriteStringsByCount(CDictionary& dictionary, const CString& outputFile, FileSystem& fs,
                         const ListingStyle& style, const ListingProgress& progress) {
  // The walk's form of a string: a level of a long one costs its token's bytes and two more.
  WriteByCount<JoinedTokens>([&](const TextAppender& out, const Visitor<JoinedTokens>& visit) {
                               ForEachString<JoinedTokens>(dictionary, out, progress, visit);
                             },
                             dictionary.Statistics(), outputFile, fs, style);
}

void WriteBuiltStrings(BulkDictionary& dictionary, const CString& outputFile, FileSystem& fs,
                       const ListingStyle& style, const ListingProgress& progress, size_t aheadBytes) {
  // The first rows, up to aheadBytes of them, are made while the records
  // are written to the dictionary's file; the rest after them.
  std::string ahead;
  int64_t made = 0;
  bool stopped = aheadBytes == 0;
  if (!stopped) {
    // Room for a row past the limit, so that the text is never copied as it grows.
    ahead.reserve(aheadBytes + (size_t{64} << 10));
    dictionary.WriteRecordsWhile([&] {
      CString key;
      dictionary.ForEachString([&](const JoinedTokens& tokens, int32_t count) {
        key.clear();
        AppendRowKey(key, tokens, style);
        AppendRow(ahead, key, count, style);
        ++made;
        stopped = ahead.size() >= aheadBytes;
        return !stopped;
      });
    });
  }
  TextAppender out(fs, outputFile);
  ListingWriter listing(out, style);
  listing.Begin();
  out.Append(ahead);
  // Let go of, not only emptied: the rest of the walk does not use it.
  ahead.clear();
  ahead.shrink_to_fit();
  if (progress && made > 0) progress(made);
  int64_t skipped = 0;
  if (stopped) {
    ForEachBuiltString(dictionary, out, progress, [&](const JoinedTokens& tokens, int32_t count) {
      if (skipped < made) {
        ++skipped;
        return;
      }
      listing.Row(tokens, count);
    });
  }
  listing.End(dictionary.Statistics());
  Finish(out);
}

void WriteBuiltStringsByCount(const BulkDictionary& dictionary, const CString& outputFile, FileSystem& fs,
                              const ListingStyle& style, const ListingProgress& progress) {
  WriteByCount<JoinedTokens>([&](const TextAppender& out, const BuiltStringVisitor& visit) {
                            ForEachBuiltString(dictionary, out, progress, visit);
                          },
                          dictionary.Statistics(), outputFile, fs, style);
}

void WriteBuiltNodes(const BulkDictionary& dictionary, const CString& outputFile, FileSystem& fs) {
  if (dictionary.Statistics().nodes == 0) return;
  TextAppender out(fs, outputFile);
  CString line;
  dictionary.ForEachNode([&](int64_t offset, bool terminal, int32_t count) {
    AppendNodeLine(line, offset, terminal, count);
  }, [&](std::string_view token, int64_t child) { AppendChild(line, token, child); }, [&] {
    line += '\n';
    out.Append(line);
    return !out.error();
  });
  Finish(out);
}

std::string PassStrings(const BulkDictionary& pass, const ListingStyle& style) {
  std::string rows;
  CString key;
  pass.ForEachString([&](const JoinedTokens& tokens, int32_t count) {
    key.clear();
    AppendRowKey(key, tokens, style);
    AppendRow(rows, key, count, style);
    return true;
  });
  return rows;
}

void WritePartitionedStrings(PartitionedBuild& build, const CString& outputFile, FileSystem& fs,
                             const ListingStyle& style) {
  TextAppender out(fs, outputFile);
  ListingWriter listing(out, style);
  listing.Begin();
  build.ForEachListingPiece([&](std::string_view piece) { out.Append(piece); });
  listing.End(build.Statistics());
  Finish(out);
}

void WriteLeafRootStrings(LeafRootBuild& build, const CString& outputFile, FileSystem& fs, const ListingStyle& style,
                          const ListingProgress& progress) {
  build.WriteMerged();
  TextAppender out(fs, outputFile);
  ListingWriter listing(out, style);
  listing.Begin();
  int64_t listed = 0;
  build.ForEachString([&](std::string_view token, int32_t count) {
    const uint16_t length = static_cast<uint16_t>(token.size());
    listing.Row(JoinedTokens{token, std::span<const uint16_t>(&length, 1)}, count);
    if (++listed % kProgressEvery == 0 && progress) progress(listed);
    return !out.error();
  });
  listing.End(build.Statistics());
  Finish(out);
}

void WriteTopStrings(CDictionary& dictionary, int64_t k, const CString& outputFile, FileSystem& fs,
                     const ListingStyle& style, const TokenList& prefix, const ListingProgress& progress) {
  TextAppender out(fs, outputFile);
  ListingWriter listing(out, style);
  listing.Begin();
  struct Counted {
    int32_t count;
    int64_t place;  // in enumeration order
    CString key;
  };
  // Larger counts first, then the earlier string.
  auto before = [](const Counted& a, const Counted& b) {
    return a.count != b.count ? a.count > b.count : a.place < b.place;
  };
  // The k best seen so far, the least of them on top: a string comes after
  // every string seen, so it displaces that one only with a greater count.
  std::priority_queue<Counted, std::vector<Counted>, decltype(before)> best(before);
  int64_t place = 0;
  ForEachString<TokenList>(
      dictionary, out, progress,
      [&](const TokenList& tokens, int32_t count) {
        ++place;
        if (static_cast<int64_t>(best.size()) == k) {
          if (k == 0 || count <= best.top().count) return;
          best.pop();
        }
        Counted counted{count, place, {}};
        AppendRowKey(counted.key, tokens, style);
        best.push(std::move(counted));
      },
      prefix);
  std::vector<Counted> strings;
  strings.reserve(best.size());
  for (; !best.empty(); best.pop()) strings.push_back(best.top());
  for (auto s = strings.rbegin(); s != strings.rend(); ++s) listing.RowWithKey(s->key, s->count);
  listing.End(dictionary);
  Finish(out);
}

void WriteNodes(CDictionary& dictionary, const CString& outputFile, FileSystem& fs) {
  if (dictionary.GetNodeCount() == 0) return;
  dictionary.BeginNodeWalk();
  TextAppender out(fs, outputFile);
  CString line;
  CDictionary::NodeEntry node;
  for (bool more = dictionary.GetNextNode(&node); more; more = !out.error() && dictionary.GetNextNode(&node)) {
    AppendNodeLine(line, node.offset, node.terminal, node.count);
    // A node may have millions of children: a long line is appended a piece at a time.
    dictionary.ForEachChild([&](std::string_view token, int32_t child) {
      AppendChild(line, token, child);
      if (line.size() >= kNodeLinePiece) {
        out.Append(line);
        line.clear();
      }
    });
    line += '\n';
    out.Append(line);
  }
  Finish(out);
}

}  // namespace orrelin
