#include "text/pass_reports.h"

#include <algorithm>
#include <functional>
#include <queue>

#include "store/coding.h"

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

// Reads what was written with the Put functions, or fails naming the stream.
class EntryReader {
 public:
  EntryReader(TemporaryStream& stream, int64_t from, int64_t to) : stream_(stream), reader_(stream, from, to) {}
  bool Next(void* out, size_t size) { return reader_.Read(out, size); }
  void Must(void* out, size_t size) {
    if (!reader_.Read(out, size)) throw FileError(stream_.name(), "an entry ends before its bytes");
  }
  int32_t Int32() {
    unsigned char bytes[4];
    Must(bytes, sizeof bytes);
    return DecodeFixed32(bytes);
  }
  uint64_t Int64() {
    unsigned char bytes[8];
    Must(bytes, sizeof bytes);
    return Get64(bytes);
  }

 private:
  TemporaryStream& stream_;
  TemporaryStream::Reader reader_;
};

void Finish(TextAppender& out) {
  if (!out.Close()) throw *out.error();
}

}  // namespace

PassReports::PassReports(FileSystem& fs, CString dictFile, ListingStyle style)
    : fs_(fs), dictFile_(std::move(dictFile)), style_(std::move(style)) {}

namespace {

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

}  // namespace

std::string PassReports::MakePassPart(const BulkDictionary& pass) const {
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
  // The part: the run's length (8), the run, then the node entries.
  std::string part;
  part.reserve(8 + keys.size() + 8 * strings.size());
  Put64(part, 0);
  for (const Counted& s : strings) {
    Put32(part, s.count);
    Put32(part, static_cast<int32_t>(s.length));
    part.append(keys, s.offset, s.length);
  }
  std::string runLength;
  Put64(runLength, part.size() - 8);
  part.replace(0, 8, runLength);
  std::string().swap(keys);
  std::vector<Counted>().swap(strings);
  AppendNodeEntries(pass, part, [](std::string&) {});
  return part;
}

void PassReports::AddPass(const BulkDictionary& pass, std::string_view part) {
  if (!byCount_) byCount_ = std::make_unique<TemporaryStream>(fs_, dictFile_ + ".by-count");
  if (!nodes_) nodes_ = std::make_unique<TemporaryStream>(fs_, dictFile_ + ".node-dump");
  if (!part.empty()) {
    const uint64_t runLength = Get64(reinterpret_cast<const unsigned char*>(part.data()));
    byCount_->Append(part.data() + 8, runLength);
    runEnds_.push_back(byCount_->length());
    nodes_->Append(part.data() + 8 + runLength, part.size() - 8 - runLength);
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
  int64_t from = 0;
  for (size_t run = 0; run < runEnds_.size(); ++run) {
    runs.push_back(std::make_unique<EntryReader>(*byCount_, from, runEnds_[run]));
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
  EntryReader entries(*nodes_, 0, nodes_->length());
  CString text, line, token;
  auto spill = [&] {
    if (text.size() < kPiece) return;
    out.Append(text);
    text.clear();
  };
  bool open = false;  // a node's line is begun
  unsigned char tag;
  while (!out.error() && entries.Next(&tag, 1)) {
    if (tag == kNodeTag) {
      if (open) text += '\n';
      spill();
      open = true;
      const int64_t offset = build.OffsetOf(entries.Int64());
      unsigned char terminal;
      entries.Must(&terminal, 1);
      AppendNodeLine(line, offset, terminal != 0, entries.Int32());
      text += line;
      continue;
    }
    unsigned char length[2];
    entries.Must(length, 2);
    token.resize(static_cast<size_t>(length[0] | length[1] << 8));
    entries.Must(token.data(), token.size());
    AppendChild(text, token, build.OffsetOf(entries.Int64()));
    spill();
  }
  if (open) text += '\n';
  if (!out.error()) out.Append(text);
  Finish(out);
}

}  // namespace orrelin
