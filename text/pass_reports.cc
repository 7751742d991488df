#include "text/pass_reports.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <queue>

#include "store/coding.h"
#include "store/run_beside.h"

namespace orrelin {

namespace {

// An entry of the node dump's file: a tag, then for a node its position (8
// bytes), terminal flag (1) and count (4); for a child the length of its
// token (2), the token and the child's position (8).
constexpr unsigned char kNodeTag = 0;
constexpr unsigned char kChildTag = 1;

// The node dump's entries and lines go to their files some tens of
// kilobytes at a time, a node with millions of children in parts.
constexpr size_t kPiece = size_t{64} << 10;

void Put64(std::string& out, uint64_t value) {
  unsigned char bytes[8];
  EncodeFixed32(bytes, static_cast<int32_t>(value));
  EncodeFixed32(bytes + 4, static_cast<int32_t>(value >> 32));
  out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

uint64_t Get64(const unsigned char* bytes) {
  return static_cast<uint32_t>(DecodeFixed32(bytes)) |
         static_cast<uint64_t>(static_cast<uint32_t>(DecodeFixed32(bytes + 4))) << 32;
}

void Put32(std::string& out, int32_t value) {
  unsigned char bytes[4];
  EncodeFixed32(bytes, value);
  out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Reads the runs written with Put32, or fails naming the stream.
class EntryReader {
 public:
  EntryReader(TemporaryStream& stream, int64_t from, int64_t to, size_t bufferBytes)
      : stream_(stream), reader_(stream, from, to, bufferBytes) {}
  bool Next(void* out, size_t size) { return reader_.Read(out, size); }
  void Must(void* out, size_t size) {
    if (!reader_.Read(out, size)) throw FileError(stream_.name(), "an entry ends before its bytes");
  }
  int32_t Int32() {
    unsigned char bytes[4];
    Must(bytes, sizeof bytes);
    return DecodeFixed32(bytes);
  }

 private:
  TemporaryStream& stream_;
  TemporaryStream::Reader reader_;
};

// The pass's nodes as node dump entries, in the order of its walk.
void AppendNodeEntries(const BulkDictionary& pass, std::string& out,
                       const std::function<void(std::string& out)>& spill) {
  pass.ForEachNode(
      [&](int64_t position, bool terminal, int32_t count) {
        out += static_cast<char>(kNodeTag);
        Put64(out, static_cast<uint64_t>(position));
        out += static_cast<char>(terminal ? 1 : 0);
        Put32(out, count);
      },
      [&](std::string_view token, int64_t child) {
        out += static_cast<char>(kChildTag);
        const uint16_t length = static_cast<uint16_t>(token.size());
        out += static_cast<char>(length & 0xff);
        out += static_cast<char>(length >> 8);
        out += token;
        Put64(out, static_cast<uint64_t>(child));
        spill(out);
      },
      [&] {
        spill(out);
        return true;
      });
}

// The least buffer a run of the listing by count is read through.
constexpr size_t kLeastRunBuffer = size_t{4} << 10;

// The most emptied parts kept for the passes after them.
constexpr size_t kMostSpareParts = 2;

void Finish(TextAppender& out) {
  if (!out.Close()) throw *out.error();
}

}  // namespace

PassReports::PassReports(FileSystem& fs, CString dictFile, ListingStyle style, size_t bufferBytes)
    : fs_(fs), dictFile_(std::move(dictFile)), style_(std::move(style)), bufferBytes_(bufferBytes) {}

std::string PassReports::MakePassPart(const BulkDictionary& pass) const {
  // The part: the node entries' length (8), the node entries, then the
  // run. The entries are made on a thread of their own beside the run,
  // both only reading the pass; a node of one-byte tokens takes 14 bytes
  // and its entry as a child 12.
  std::string part;
  {
    std::lock_guard<std::mutex> lock(sparesMutex_);
    if (!spares_.empty()) {
      part.swap(spares_.back());
      spares_.pop_back();
    }
  }
  std::string run;
  RunBeside(
      [&] {
        part.reserve(8 + static_cast<size_t>(std::max(pass.Statistics().nodes, 0)) * 26);
        Put64(part, 0);
        AppendNodeEntries(pass, part, [](std::string&) {});
      },
      [&] { run = CountRun(pass); });
  std::string entriesLength;
  Put64(entriesLength, part.size() - 8);
  part.replace(0, 8, entriesLength);
  part += run;
  return part;
}

std::string PassReports::CountRun(const BulkDictionary& pass) const {
  // The pass's strings by descending count, equal counts in enumeration
  // order, each as count (4), key length (4) and key.
  struct Counted {
    uint32_t offset;
    uint32_t length;
    int32_t count;
  };
  std::string keys;
  std::vector<Counted> strings;
  pass.ForEachString([&](const JoinedTokens& tokens, int32_t count) {
    const size_t offset = keys.size();
    AppendRowKey(keys, tokens, style_);
    if (keys.size() > UINT32_MAX) throw std::bad_alloc();
    strings.push_back(Counted{static_cast<uint32_t>(offset), static_cast<uint32_t>(keys.size() - offset), count});
    return true;
  });
  std::stable_sort(strings.begin(), strings.end(), [](const Counted& a, const Counted& b) { return a.count > b.count; });
  std::string run;
  run.reserve(keys.size() + 8 * strings.size());
  for (const Counted& s : strings) {
    Put32(run, s.count);
    Put32(run, static_cast<int32_t>(s.length));
    run.append(keys, s.offset, s.length);
  }
  return run;
}

void PassReports::AddPass(const BulkDictionary& pass, std::string& part) {
  // The two files' write buffers take an eighth of the budget at most: a
  // pass's part goes to them whole, past any buffer.
  const size_t writeBuffer = std::min(TemporaryStream::kWriteBuffer, bufferBytes_ / 8);
  if (!byCount_) byCount_ = std::make_unique<TemporaryStream>(fs_, dictFile_ + ".by-count", writeBuffer);
  if (!nodes_) nodes_ = std::make_unique<TemporaryStream>(fs_, dictFile_ + ".node-dump", writeBuffer);
  if (!part.empty()) {
    const uint64_t entriesLength = Get64(reinterpret_cast<const unsigned char*>(part.data()));
    byCount_->Append(part.data() + 8 + entriesLength, part.size() - 8 - entriesLength);
    runEnds_.push_back(byCount_->length());
    nodes_->Append(part.data() + 8, entriesLength);
    part.clear();
    std::lock_guard<std::mutex> lock(sparesMutex_);
    if (spares_.size() < kMostSpareParts) spares_.push_back(std::move(part));
    part = {};
    return;
  }
  // The root pass has no part of its own: its nodes go from here, a piece at a time.
  runEnds_.push_back(byCount_->length());
  std::string piece;
  AppendNodeEntries(pass, piece, [&](std::string& out) {
    if (out.size() < kPiece) return;
    nodes_->Append(out.data(), out.size());
    out.clear();
  });
  nodes_->Append(piece.data(), piece.size());
}

void PassReports::WriteByCount(const DictionaryStatistics& statistics, const CString& outputFile, FileSystem& fs,
                               const ListingProgress& progress) {
  TextAppender out(fs, outputFile);
  ListingWriter listing(out, style_);
  listing.Begin();
  // The head of each run; the greatest count first, then the earlier run.
  struct Head {
    int32_t count;
    CString key;
  };
  std::vector<std::unique_ptr<EntryReader>> runs;
  std::vector<Head> heads;
  auto next = [&](size_t run) {
    unsigned char bytes[4];
    if (!runs[run]->Next(bytes, sizeof bytes)) return false;
    heads[run].count = DecodeFixed32(bytes);
    heads[run].key.resize(static_cast<size_t>(static_cast<uint32_t>(runs[run]->Int32())));
    runs[run]->Must(heads[run].key.data(), heads[run].key.size());
    return true;
  };
  auto later = [&](size_t a, size_t b) {
    return heads[a].count != heads[b].count ? heads[a].count < heads[b].count : a > b;
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> queue(later);
  // A run's buffer is its share of the budget; below a few kilobytes the
  // reads would cost more than the memory they keep.
  const size_t runBuffer = std::clamp(bufferBytes_ / std::max<size_t>(runEnds_.size(), 1), kLeastRunBuffer,
                                      TemporaryStream::kReadBuffer);
  int64_t from = 0;
  for (size_t run = 0; run < runEnds_.size(); ++run) {
    runs.push_back(std::make_unique<EntryReader>(*byCount_, from, runEnds_[run], runBuffer));
    heads.push_back(Head{0, {}});
    from = runEnds_[run];
    if (next(run)) queue.push(run);
  }
  int64_t listed = 0;
  while (!queue.empty() && !out.error()) {
    const size_t run = queue.top();
    queue.pop();
    listing.RowWithKey(heads[run].key, heads[run].count);
    if (++listed % 4096 == 0 && progress) progress(listed);
    if (next(run)) queue.push(run);
  }
  listing.End(statistics);
  Finish(out);
}

void PassReports::WriteNodes(const PartitionedBuild& build, const CString& outputFile, FileSystem& fs) {
  if (build.Statistics().nodes == 0 || !nodes_) return;
  TextAppender out(fs, outputFile);
  // The entries are read kPiece bytes at a time and turned into text in
  // place: an entry that a piece cuts is moved to the front and finished
  // by the next. The longest entry is a child's, its token at most 65535
  // bytes, and so is the longest text of one.
  constexpr size_t kLongestEntry = 11 + 65535;
  constexpr size_t kLongestText = 65535 + 26;
  TemporaryStream::Reader reader(*nodes_, 0, nodes_->length());
  int64_t unread = nodes_->length();
  std::vector<unsigned char> entries(kPiece + kLongestEntry);
  size_t at = 0, end = 0;
  // The offsets of the entries up to `ahead` are asked of the memory, a
  // few hundred bytes of entries before they are written.
  constexpr size_t kAhead = 512;
  size_t ahead = 0;
  auto prefetch = [&] {
    ahead = std::max(ahead, at);
    while (ahead < end && ahead < at + kAhead) {
      const unsigned char* entry = entries.data() + ahead;
      size_t size = 14, position = 1;
      if (entry[0] != kNodeTag) {
        if (end - ahead < 3) return;
        const size_t length = static_cast<size_t>(entry[1] | entry[2] << 8);
        size = 11 + length;
        position = 3 + length;
      }
      if (end - ahead < size) return;
      build.PrefetchOffset(Get64(entry + position));
      ahead += size;
    }
  };
  // Whether n bytes from at are read, reading the next piece as needed.
  auto have = [&](size_t n) {
    if (end - at >= n) return true;
    std::memmove(entries.data(), entries.data() + at, end - at);
    end -= at;
    ahead = ahead > at ? ahead - at : 0;
    at = 0;
    const size_t more = static_cast<size_t>(std::min<int64_t>(unread, static_cast<int64_t>(entries.size() - end)));
    if (!reader.Read(entries.data() + end, more)) throw FileError(nodes_->name(), "an entry ends before its bytes");
    end += more;
    unread -= static_cast<int64_t>(more);
    return end - at >= n;
  };
  auto cut = [&] { throw FileError(nodes_->name(), "an entry ends before its bytes"); };
  std::vector<char> text(kPiece + kLongestText);
  size_t used = 0;
  auto put = [&](std::string_view piece) {
    std::memcpy(text.data() + used, piece.data(), piece.size());
    used += piece.size();
  };
  auto number = [&](int64_t value) {
    used = static_cast<size_t>(std::to_chars(text.data() + used, text.data() + text.size(), value).ptr - text.data());
  };
  bool open = false;  // a node's line is begun
  while (!out.error() && have(1)) {
    prefetch();
    if (used >= kPiece) {
      out.Append(std::string_view(text.data(), used));
      used = 0;
    }
    const unsigned char* entry = entries.data() + at;
    if (entry[0] == kNodeTag) {
      if (!have(14)) cut();
      entry = entries.data() + at;
      if (open) put("\n");
      open = true;
      number(build.OffsetOf(Get64(entry + 1)));
      put(entry[9] != 0 ? " : F : " : " : N : ");
      number(DecodeFixed32(entry + 10));
      put(" : ");
      at += 14;
      continue;
    }
    if (!have(3)) cut();
    const size_t length = static_cast<size_t>(entries[at + 1] | entries[at + 2] << 8);
    if (!have(11 + length)) cut();
    entry = entries.data() + at;
    put("[");
    put(std::string_view(reinterpret_cast<const char*>(entry + 3), length));
    put(",");
    number(build.OffsetOf(Get64(entry + 3 + length)));
    put("] ");
    at += 11 + length;
  }
  if (open) put("\n");
  if (!out.error()) out.Append(std::string_view(text.data(), used));
  Finish(out);
}

}  // namespace orrelin
