#include "text/pass_reports.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <queue>
#include <thread>

#include "platform/threads.h"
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

// Turns the node dump's entries into its text, a piece of entries at a
// time, in order: an entry that a piece cuts is kept and finished with the
// next piece. The offsets are the merged build's.
class NodeDumpText {
 public:
  explicit NodeDumpText(const PartitionedBuild& build) : build_(build) {}

  // Appends the text of the piece's whole entries; at the last piece, ends
  // the last line, and answers false when an entry was cut.
  bool Add(const unsigned char* piece, size_t size, bool last, std::string& text) {
    entries_.insert(entries_.end(), piece, piece + size);
    const unsigned char* data = entries_.data();
    const size_t end = entries_.size();
    size_t at = 0;
    // The offsets of the entries a few hundred bytes ahead are asked of the
    // memory before they are written: they lie anywhere in a large table.
    size_t ahead = 0;
    auto prefetch = [&] {
      ahead = std::max(ahead, at);
      for (size_t size; ahead < end && ahead < at + kAhead; ahead += size) {
        const size_t position = EntryPosition(data + ahead, end - ahead, &size);
        if (position == 0) return;
        build_.PrefetchOffset(Get64(data + ahead + position));
      }
    };
    // The text is written in place: a node's entry of 14 bytes makes at
    // most 2 + 10 + 7 + 11 + 3 bytes, a child's of 11 and its token's at
    // most its token's and 15.
    text.resize(3 * end + 1);
    char* out = text.data();
    auto put = [&](std::string_view piece) {
      std::memcpy(out, piece.data(), piece.size());
      out += piece.size();
    };
    char* const limit = text.data() + text.size();
    auto number = [&](int64_t value) { out = std::to_chars(out, limit, value).ptr; };
    for (size_t size; at < end; at += size) {
      prefetch();
      const size_t position = EntryPosition(data + at, end - at, &size);
      if (position == 0) break;
      const unsigned char* entry = data + at;
      if (entry[0] == kNodeTag) {
        if (open_) *out++ = '\n';
        open_ = true;
        number(build_.OffsetOf(Get64(entry + position)));
        put(entry[9] != 0 ? " : F : " : " : N : ");
        number(DecodeFixed32(entry + 10));
        put(" : ");
        continue;
      }
      *out++ = '[';
      put(std::string_view(reinterpret_cast<const char*>(entry + 3), position - 3));
      *out++ = ',';
      number(build_.OffsetOf(Get64(entry + position)));
      put("] ");
    }
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(at));
    if (last && open_) *out++ = '\n';
    text.resize(static_cast<size_t>(out - text.data()));
    return !last || entries_.empty();
  }

 private:
  static constexpr size_t kAhead = 512;

  // Where the position of the entry at data lies in it, and its size; 0
  // when the entry is not whole within the n bytes there.
  static size_t EntryPosition(const unsigned char* data, size_t n, size_t* size) {
    if (data[0] == kNodeTag) {
      *size = 14;
      return n >= 14 ? 1 : 0;
    }
    if (n < 3) return 0;
    const size_t length = static_cast<size_t>(data[1] | data[2] << 8);
    *size = 11 + length;
    return n >= *size ? 3 + length : 0;
  }

  const PartitionedBuild& build_;
  std::vector<unsigned char> entries_;  // the piece, after the entry the last one cut
  bool open_ = false;                   // a node's line is begun
};

// Makes the node dump's text on a thread of its own: the pieces of entries
// given are turned into text in order, and taken back in that order.
class NodeDumpMaker {
 public:
  NodeDumpMaker(const PartitionedBuild& build, CString stream)
      : text_(build), stream_(std::move(stream)), thread_(StartThread([this] { Run(); })) {}
  ~NodeDumpMaker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  NodeDumpMaker(const NodeDumpMaker&) = delete;
  NodeDumpMaker& operator=(const NodeDumpMaker&) = delete;

  void Give(std::vector<unsigned char> piece, bool last) {
    // Without the thread, which the system may refuse, the text is made here.
    if (!thread_.joinable()) return Make({std::move(piece), last});
    {
      std::lock_guard<std::mutex> lock(mutex_);
      todo_.push_back({std::move(piece), last});
    }
    changed_.notify_all();
  }
  // Waits for the text of the oldest piece not yet taken. Throws FileError
  // naming the stream when its entries end cut.
  void Take(std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !done_.empty(); });
    text = std::move(done_.front());
    done_.pop_front();
    if (done_.empty() && cut_) throw FileError(stream_, "an entry ends before its bytes");
  }

 private:
  struct Piece {
    std::vector<unsigned char> entries;
    bool last;
  };
  void Run() {
    for (;;) {
      Piece piece;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return stop_ || !todo_.empty(); });
        if (stop_) return;
        piece = std::move(todo_.front());
        todo_.pop_front();
      }
      Make(piece);
    }
  }
  void Make(const Piece& piece) {
    std::string text;
    const bool whole = text_.Add(piece.entries.data(), piece.entries.size(), piece.last, text);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cut_ = cut_ || !whole;
      done_.push_back(std::move(text));
    }
    changed_.notify_all();
  }

  NodeDumpText text_;
  CString stream_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> todo_;
  std::deque<std::string> done_;
  bool cut_ = false;
  bool stop_ = false;
  std::thread thread_;
};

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

void PassReports::WriteNodes(PartitionedBuild& build, const CString& outputFile, FileSystem& fs) {
  if (build.Statistics().nodes == 0 || !nodes_) return build.WriteMerged();
  TextAppender out(fs, outputFile);
  TemporaryStream::Reader reader(*nodes_, 0, nodes_->length());
  NodeDumpMaker maker(build, nodes_->name());
  int64_t given = 0;  // the bytes of entries given to the maker
  size_t pieces = 0;  // the pieces given and not yet written
  std::string text;
  // Writes the text of all but the last `kept` pieces given, then gives
  // the maker the entries up to `until`.
  auto advance = [&](size_t kept, int64_t until) {
    for (; !out.error() && pieces > kept; --pieces) {
      maker.Take(text);
      out.Append(text);
    }
    while (!out.error() && given < until) {
      std::vector<unsigned char> piece(static_cast<size_t>(std::min<int64_t>(nodes_->length() - given, kPiece)));
      if (!reader.Read(piece.data(), piece.size())) throw FileError(nodes_->name(), "an entry ends before its bytes");
      given += static_cast<int64_t>(piece.size());
      maker.Give(std::move(piece), given == nodes_->length());
      ++pieces;
    }
  };
  // The merge writes the dictionary's records while the maker turns the
  // entries into text: at each of its steps the text of the pieces given
  // at the step before is written, and the entries that keep pace with
  // the records are given, so that both end together.
  build.WriteMerged([&](int64_t written, int64_t length) {
    advance(0, static_cast<int64_t>(static_cast<double>(nodes_->length()) * static_cast<double>(written) /
                                    static_cast<double>(std::max<int64_t>(length, 1))));
  });
  advance(0, nodes_->length());
  advance(0, 0);
  Finish(out);
}

}  // namespace orrelin
