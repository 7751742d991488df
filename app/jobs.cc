#include "app/jobs.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <new>
#include <memory>
#include <optional>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/standard_streams.h"
#include "platform/memory.h"
#include "platform/replacement.h"
#include "store/batch_add.h"
#include "store/check.h"
#include "store/bulk_build.h"
#include "store/dictionary.h"
#include "store/leaf_root_build.h"
#include "store/string_tally.h"
#include "text/pass_reports.h"
#include "text/phrase.h"
#include "text/report.h"

namespace orrelin {

namespace {

constexpr char kComplete[] = "Read Write operation complete!";
constexpr char kTabNotFound[] = "Error. Tab not found.";
constexpr int64_t kProgressEvery = 4096;

// part of whole as a part of span, without overflow.
int64_t Scaled(int64_t part, int64_t span, int64_t whole) {
  return static_cast<int64_t>(static_cast<__int128>(part) * span / std::max<int64_t>(whole, 1));
}

// The job's memory, but no more than the machine's: the page cache and the
// changes of a copy reserve their shares at the start, and a reservation
// larger than the machine fails whatever the size of the dictionary.
size_t MemoryBytes(const JobSettings& s) {
  if (s.memoryBytes < 0) return 0;
  const size_t asked = s.memoryBytes != 0 ? static_cast<size_t>(s.memoryBytes) : static_cast<size_t>(s.memoryMiB) << 20;
  return std::min(asked, MachineMemoryBytes());
}

// The builder's share of the job's memory: an eighth stays for the reader,
// the listing and what the process itself takes.
size_t BuilderBytes(const JobSettings& s) { return MemoryBytes(s) / 8 * 7; }

// The share that the passes of a build in passes are planned for: a pass
// grows past its plan when its range costs more a token than those before
// it, and the tables that double as they grow hold the old one while the
// new one fills; the build also holds what the first reading let go but
// the heap kept.
size_t PassesBytes(const JobSettings& s) { return MemoryBytes(s) / 8 * 5; }

// The passes of a build in passes that run at once, each on a core of its
// own, within the memory they share.
// Asked once: the system answers from a file.
size_t PassWorkers() {
  static const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  return workers;
}

// The record-by-record engine's share of the job's memory: three eighths
// for file pages (unless the page cache is set apart), an eighth for edges,
// and an eighth for reading a long chain ahead of a read-only lookup.
EngineOptions Engine(const JobSettings& s) {
  EngineOptions engine;
  engine.cacheBytes =
      s.cacheMiB >= 0 ? std::min(static_cast<size_t>(s.cacheMiB) << 20, MachineMemoryBytes()) : MemoryBytes(s) / 8 * 3;
  engine.edgeCacheBytes = MemoryBytes(s) / 8;
  engine.readAheadBytes = MemoryBytes(s) / 8;
  return engine;
}

// The engine of an add or a merge, which lists nothing: of the job's memory,
// half for the changes it holds until it writes the copy, a sixteenth for
// pages of the dictionary it reads (unless the page cache is set apart: on a
// file larger than the memory, reads miss it nearly as often at three
// eighths) and a sixteenth for edges; the chain directories and the rest of
// the process stay within what is left.
EngineOptions ChangeEngine(const JobSettings& s) {
  EngineOptions engine = Engine(s);
  if (s.cacheMiB < 0) engine.cacheBytes = MemoryBytes(s) / 16;
  engine.edgeCacheBytes = MemoryBytes(s) / 16;
  engine.copyChangeBytes = MemoryBytes(s) / 2;
  return engine;
}

// The list job's: it walks the file and looks no edge up, so the edge
// table's eighth and one more hold file pages, five eighths in all; the
// rest stays for the walk's bitmaps and path (a string of two million
// tokens holds 20 MiB there with its rows), the listing and the process.
// The lookup of a prefix reads its chains ahead in an eighth of the pages';
// an empty prefix looks nothing up, and its whole listing keeps them all.
EngineOptions ListingEngine(const JobSettings& s) {
  EngineOptions engine = Engine(s);
  if (!s.prefix || s.prefix->empty()) engine.readAheadBytes = 0;
  if (s.cacheMiB >= 0) return engine;
  engine.cacheBytes = MemoryBytes(s) / 8 * 5 - engine.readAheadBytes;
  engine.edgeCacheBytes = 0;
  return engine;
}

ListingStyle Style(const JobSettings& s, const char* defaultSeparator) {
  return ListingStyle{s.format, s.separator.value_or(defaultSeparator)};
}

JobMessage Error(CString text, CString detail = {}) {
  return JobMessage{MessageKind::kError, std::move(text), std::move(detail), {}, 0};
}

// A message as it is shown: the file names in it may hold any byte.
void Show(JobFrontEnd& ui, JobMessage message) {
  message.text = Printable(message.text);
  message.detail = Printable(message.detail);
  message.file = Printable(message.file);
  ui.Show(message);
}

// Shows the job's one final message and answers the job's result.
JobResult Fail(JobFrontEnd& ui, JobMessage message) {
  Show(ui, std::move(message));
  return JobResult::kFailed;
}

JobResult Fail(JobFrontEnd& ui, CString text, CString detail = {}) {
  return Fail(ui, Error(std::move(text), std::move(detail)));
}

JobResult Complete(JobFrontEnd& ui) {
  ui.Show(JobMessage{MessageKind::kComplete, kComplete, {}, {}, 0});
  return JobResult::kCompleted;
}

// The message for an error of the dictionary file.
JobMessage DictionaryError(const FileError& e) {
  if (e.inUse() || e.damaged()) return Error(ErrorOpeningDictionary(e).text);
  return Error(Format("Dictionary file %s cannot be used.", {e.file()}), e.reason());
}

JobResult FailDictionary(JobFrontEnd& ui, const FileError& e) { return Fail(ui, DictionaryError(e)); }

// The message for an error of a file that a build in passes keeps beside the dictionary.
JobMessage TemporaryError(const FileError& e) {
  return Error(Format("Temporary file %s cannot be used.", {e.file()}), e.reason());
}

JobMessage ReportError(const FileError& e) {
  return Error(Format("Text file %s cannot be written.", {e.file()}), e.reason());
}

// Takes back what a job that failed appended to its reports, then shows its
// failure; a report that could not be taken back is told with it.
JobResult TakeBackAndFail(JobFrontEnd& ui, UndoableAppends& reports, JobMessage message) {
  if (std::optional<FileError> kept = reports.Undo()) {
    message.text += Format(" Text file %s could not be put back as it was.", {kept->file()});
    message.detail += (message.detail.empty() ? "" : "; ") + kept->reason();
  }
  return Fail(ui, std::move(message));
}

// One report of a job: the file it goes to, and how it is written.
struct Report {
  const CString& file;
  std::function<void()> write;
};


// The tokens of a string as the command line gives it: a phrase cut at
// "|", or a word cut into bytes.
TokenList CutString(std::string_view text, bool word) {
  TokenList tokens;
  if (word) {
    for (char byte : text) tokens.emplace_back(1, byte);
    return tokens;
  }
  std::vector<TokenSpan> pieces;
  SplitPhrase(text, {"|"}, pieces);
  for (std::string_view token : TokenView(text, pieces)) tokens.emplace_back(token);
  return tokens;
}

// The listings of a dictionary read back from its file, held in memory, or
// left by the passes of a build. One read back lists every string or those
// under the prefix, or the greatest counts only; words as the word-count
// job lists them.
void ListInOrder(CDictionary& d, const JobSettings& s, FileSystem& fs, const ListingProgress& progress) {
  const ListingStyle style = Style(s, s.wordStrings ? "" : "|");
  const TokenList prefix = s.prefix ? CutString(*s.prefix, s.wordStrings) : TokenList();
  if (s.topStrings >= 0) return WriteTopStrings(d, s.topStrings, s.writeFile, fs, style, prefix, progress);
  WriteStringsWithPrefix(d, prefix, s.writeFile, fs, style, progress);
}
void ListInOrder(BulkDictionary& d, const JobSettings& s, FileSystem& fs, const ListingProgress& progress) {
  // What the builder leaves of the memory, but for a sixteenth kept for the
  // reader and the process itself, holds the listing's first rows while the
  // records are written.
  const size_t memory = MemoryBytes(s);
  const size_t held = d.MemoryUsed() + memory / 16;
  WriteBuiltStrings(d, s.writeFile, fs, Style(s, "|"), progress, memory > held ? std::min(memory - held, memory / 8) : 0);
}
void ListInOrder(PartitionedBuild& d, const JobSettings& s, FileSystem& fs, const ListingProgress&) {
  WritePartitionedStrings(d, s.writeFile, fs, Style(s, "|"));
}
void ListInOrder(LeafRootBuild& d, const JobSettings& s, FileSystem& fs, const ListingProgress& progress) {
  WriteLeafRootStrings(d, s.writeFile, fs, Style(s, "|"), progress);
}
void ListByCount(CDictionary& d, const JobSettings& s, FileSystem& fs, const ListingProgress& progress) {
  WriteStringsByCount(d, s.writeFile, fs, Style(s, ""), progress);
}
void ListByCount(BulkDictionary& d, const JobSettings& s, FileSystem& fs, const ListingProgress& progress) {
  WriteBuiltStringsByCount(d, s.writeFile, fs, Style(s, ""), progress);
}
void ListByCount(PartitionedBuild&, const JobSettings&, FileSystem&, const ListingProgress&) {
  throw std::logic_error("a build in passes lists in token order only");
}
void DumpNodes(CDictionary& d, const CString& file, FileSystem& fs) { WriteNodes(d, file, fs); }
void DumpNodes(BulkDictionary& d, const CString& file, FileSystem& fs) { WriteBuiltNodes(d, file, fs); }
void DumpNodes(PartitionedBuild&, const CString&, FileSystem&) {
  throw std::logic_error("a build in passes dumps no nodes");
}
void ListByCount(LeafRootBuild&, const JobSettings&, FileSystem&, const ListingProgress&) {
  throw std::logic_error("a build of one-token strings lists in token order only");
}
void DumpNodes(LeafRootBuild&, const CString&, FileSystem&) {
  throw std::logic_error("a build of one-token strings dumps no nodes");
}

// A word-count build in passes, with the parts of its reports that the
// passes left.
struct CountedPasses {
  PartitionedBuild& build;
  PassReports& reports;

  const DictionaryStatistics& Statistics() const { return build.Statistics(); }
  const CString& fileName() const { return build.fileName(); }
  void Close() { build.Close(); }
};
void ListInOrder(CountedPasses&, const JobSettings&, FileSystem&, const ListingProgress&) {
  throw std::logic_error("a word-count build in passes lists by count only");
}
void ListByCount(CountedPasses& d, const JobSettings& s, FileSystem& fs, const ListingProgress& progress) {
  d.reports.WriteByCount(d.Statistics(), s.writeFile, fs, progress);
}
// The dump's offsets are known once the passes are merged into the file;
// it is made while the merge writes the records, and written while they
// reach the disk, before Close syncs them.
void DumpNodes(CountedPasses& d, const CString& file, FileSystem& fs) { d.reports.WriteNodes(d.build, file, fs); }

// Whether an error of a dictionary's job is one of a file a build keeps beside it.
bool IsTemporary(const CDictionary&, const FileError&) { return false; }
template <class Dictionary>
bool IsTemporary(const Dictionary& d, const FileError& e) {
  return e.file() != d.fileName();
}

// The message for an error of a dictionary's job that is none of its reports'.
template <class Dictionary>
JobMessage BuildError(const Dictionary& d, const FileError& e) {
  return IsTemporary(d, e) ? TemporaryError(e) : DictionaryError(e);
}

// The listing, telling its progress against the distinct string count.
template <class Dictionary>
Report ListingReport(Dictionary& dict, const JobSettings& s, JobFrontEnd& ui, FileSystem& fs, bool byCount) {
  return {s.writeFile, [&dict, &s, &ui, &fs, byCount] {
            const int64_t total = std::max(dict.Statistics().distinct, 0);
            ui.Progress({JobPhase::kListing, 0, total});
            auto progress = [&](int64_t listed) { ui.Progress({JobPhase::kListing, listed, total}); };
            if (byCount) {
              ListByCount(dict, s, fs, progress);
            } else {
              ListInOrder(dict, s, fs, progress);
            }
            ui.Progress({JobPhase::kListing, total, total});
          }};
}

// The node dump writes a line a node, so its progress is counted from the
// lines that reach the file: the store needs no hook for it.
class LineCountingFileSystem : public FileSystem {
 public:
  LineCountingFileSystem(FileSystem& base, std::function<void(int64_t lines)> onLines)
      : base_(base), onLines_(std::move(onLines)) {}

  std::unique_ptr<BinaryFile> CreateBinary(const std::string& name) override { return base_.CreateBinary(name); }
  std::unique_ptr<BinaryFile> CreateNewBinary(const std::string& name) override {
    return base_.CreateNewBinary(name);
  }
  std::unique_ptr<BinaryFile> OpenBinary(const std::string& name, bool writable) override {
    return base_.OpenBinary(name, writable);
  }
  std::unique_ptr<SequentialFile> OpenSequential(const std::string& name) override {
    return base_.OpenSequential(name);
  }
  std::unique_ptr<AppendFile> OpenAppend(const std::string& name) override {
    return std::make_unique<CountingFile>(base_.OpenAppend(name), *this);
  }
  void Remove(const std::string& name) override { base_.Remove(name); }
  void Truncate(const std::string& name, int64_t length) override { base_.Truncate(name, length); }
  void Rename(const std::string& from, const std::string& to) override { base_.Rename(from, to); }
  void RenameIfAbsent(const std::string& from, const std::string& to) override {
    base_.RenameIfAbsent(from, to);
  }
  bool SameFile(const std::string& a, const std::string& b) override { return base_.SameFile(a, b); }

 private:
  class CountingFile : public AppendFile {
   public:
    CountingFile(std::unique_ptr<AppendFile> file, LineCountingFileSystem& fs) : file_(std::move(file)), fs_(fs) {}
    AppendStart Start() const override { return file_->Start(); }
    void Append(std::string_view text) override {
      file_->Append(text);
      // Found by memchr, which reads many bytes at a step, rather than a byte at a time.
      for (const char* at = text.data(); const void* end = std::memchr(at, '\n', text.data() + text.size() - at);) {
        ++fs_.lines_;
        at = static_cast<const char*>(end) + 1;
      }
      fs_.onLines_(fs_.lines_);
    }
    void Close() override { file_->Close(); }

   private:
    std::unique_ptr<AppendFile> file_;
    LineCountingFileSystem& fs_;
  };

  FileSystem& base_;
  std::function<void(int64_t)> onLines_;
  int64_t lines_ = 0;
};

template <class Dictionary>
Report NodeDumpReport(Dictionary& dict, const JobSettings& s, JobFrontEnd& ui, FileSystem& fs) {
  return {s.nodesFile, [&dict, &s, &ui, &fs] {
            const int64_t total = std::max(dict.Statistics().nodes, 0);
            ui.Progress({JobPhase::kNodeDump, 0, total});
            LineCountingFileSystem counting(fs, [&](int64_t nodes) { ui.Progress({JobPhase::kNodeDump, nodes, total}); });
            DumpNodes(dict, s.nodesFile, counting);
            ui.Progress({JobPhase::kNodeDump, total, total});
          }};
}

// Writes the reports in order, stopping at one that cannot be written, and
// closes the dictionary, so that a build's dictionary is finished even then.
// The reports are all or nothing: when anything failed, they are taken
// back. The final message tells a failure of the dictionary if there was
// one, else the report that could not be written.
template <class Dictionary>
JobResult FinishJob(Dictionary& dict, UndoableAppends& reports, JobFrontEnd& ui, std::initializer_list<Report> list) {
  std::optional<FileError> unwritten;
  try {
    for (const Report& report : list) {
      try {
        report.write();
      } catch (const FileError& e) {
        if (e.file() != report.file) throw;
        unwritten = e;
        break;
      }
    }
    dict.Close();
  } catch (const FileError& e) {
    return TakeBackAndFail(ui, reports, BuildError(dict, e));
  }
  if (unwritten) return TakeBackAndFail(ui, reports, ReportError(*unwritten));
  return Complete(ui);
}

// Creating or opening the dictionary would destroy or corrupt another file
// of the job when both names lead to one file.
std::optional<CString> SharedWith(FileSystem& fs, const CString& dict, std::initializer_list<const CString*> others) {
  for (const CString* other : others) {
    if (fs.SameFile(dict, *other)) return *other;
  }
  return std::nullopt;
}

JobResult RefuseShared(JobFrontEnd& ui, const CString& dict, const CString& other) {
  return Fail(ui, Format("Dictionary file %s is the same file as %s; nothing was done.", {dict, other}));
}

std::unique_ptr<LineReader> OpenReadFile(const CString& name, FileSystem& fs, CString* reason) {
  try {
    return std::make_unique<LineReader>(name, fs.OpenSequential(name));
  } catch (const FileError& e) {
    *reason = e.reason();
    return nullptr;
  }
}

// Where a build's strings go: a dictionary made in memory and written once,
// until it has used the job's memory; then, for phrases, the same in passes
// over ranges of first tokens, or else the file, record by record.
struct BuildTarget {
  std::unique_ptr<BulkDictionary> bulk;
  std::unique_ptr<CDictionary> records;
  std::unique_ptr<PartitionedBuild> passes;
  // A phrase build of one-token strings whose root is too wide for passes.
  std::unique_ptr<LeafRootBuild> leaves;
  // The most tokens of a string added to bulk.
  size_t longestAdded = 0;
  // An add's strings in memory, noted batch by batch before they are added.
  std::unique_ptr<BatchAdd> batch;
  bool batchNoting = false;
  // While the input is read for the passes; a word-count build notes each
  // string's count.
  bool noting = false;
  bool countsNoted = false;
  int64_t bulkTokens = 0;
  // The tokens of the longest string noted for the passes.
  size_t longestNoted = 0;
  // For a build that goes on record by record.
  EngineOptions engine;
  // A word-count build notes its strings through tallies, each of which
  // holds up to tallyBytes: the first tally starts from nothing, and a later
  // one, which starts from the counts noted before it, stands for its lines
  // only while every count is positive, so that none finds its string at
  // zero. Past a count that is not, strings are noted a line each.
  std::unique_ptr<StringTally> tally;
  size_t tallyBytes = 0;
  bool tallyFlushed = false;
  bool countsPositive = true;
  // The sum of the magnitudes of the counts noted: while it stays within
  // INT32_MAX, no count can leave the 32-bit range, in whatever order.
  int64_t countMagnitude = 0;

  // Thrown, before the line is noted, by the first line whose count takes
  // the magnitude past INT32_MAX (no line before it can have been refused
  // for its count), or whose string the root pass would not hold within
  // rootPassBytes: the build goes record by record instead.
  struct PassesOutgrown {};
  struct CountsOutgrowPasses : PassesOutgrown {};
  size_t rootPassBytes = SIZE_MAX;

  // A word-count build from a file reads its whole input into one tally
  // first (see BuildFromTally). The line that takes the tally past its
  // memory, or the counts' magnitude past INT32_MAX, throws TallyOutgrown
  // before it is tallied.
  bool tallying = false;
  struct TallyOutgrown {};

  void Tally(TokenView tokens, int32_t count) {
    countMagnitude += count < 0 ? -static_cast<int64_t>(count) : count;
    if (countMagnitude > INT32_MAX || tally->MemoryUsed() > tallyBytes) throw TallyOutgrown{};
    longestNoted = std::max(longestNoted, tokens.size());
    tally->Add(tokens, count);
  }
  // The longest the file of the tally's strings could grow, every token of
  // every distinct string new.
  int64_t TallyLongestFile() {
    const DictionaryStatistics& shape = bulk->Statistics();
    return HEADER_SIZE + shape.nodeSize + tally->tokens() * (shape.nodeSize + shape.transitionSize) +
           static_cast<int64_t>(tally->nonEmptyStrings()) * shape.milestoneSize;
  }

  // An add has only the records of its dictionary.
  bool Fits(TokenView tokens) const {
    if (batch) return batch->Fits(tokens);
    return bulk ? bulk->Fits(tokens) : records->Fits(tokens);
  }
  int32_t GetStringLength() const {
    if (batch) return batchStringLength;
    return bulk ? bulk->Statistics().stringLength : records->GetStringLength();
  }
  int32_t batchStringLength = 0;

  void FlushTally() {
    tally->ForEachLine([this](TokenView tokens, int32_t count) { passes->Note(tokens, count); });
    tally->Clear();
    tallyFlushed = true;
  }

  void NoteCounted(TokenView tokens, int32_t count) {
    countMagnitude += count < 0 ? -static_cast<int64_t>(count) : count;
    if (countMagnitude > INT32_MAX) throw CountsOutgrowPasses{};
    if (tally && tallyFlushed && count <= 0) {
      FlushTally();
      tally.reset();
    }
    countsPositive = countsPositive && count > 0;
    if (!tally) return passes->Note(tokens, count);
    tally->Add(tokens, count);
    if (tally->MemoryUsed() <= tallyBytes) return;
    FlushTally();
    if (!countsPositive) tally.reset();
  }

  void AddString(TokenView tokens, int32_t count) {
    if (batch) return batchNoting ? batch->Note(tokens) : batch->AddString(tokens, count);
    if (tallying) return Tally(tokens, count);
    if (leaves) {
      if (tokens.size() > 1) throw PassesOutgrown{};
      return leaves->Note(tokens);
    }
    if (noting) {
      if (passes->RootPassMemory() > rootPassBytes) throw PassesOutgrown{};
      longestNoted = std::max(longestNoted, tokens.size());
      if (countsNoted) return NoteCounted(tokens, count);
      passes->Note(tokens);
      return;
    }
    // A string too long for the memory, such as a line of millions of
    // tokens, is added record by record, and so is the rest of the build.
    if (!records && bulk->TooLong(tokens.size())) records = bulk->GoOnRecordByRecord(engine);
    if (records) {
      records->AddString(tokens, count);
    } else {
      bulk->AddString(tokens, count);
      bulkTokens += static_cast<int64_t>(tokens.size());
      longestAdded = std::max(longestAdded, tokens.size());
    }
  }
};

// What a line rule works with besides the line: where the line came from,
// where its string goes, and where its tokens lie in it, kept from line to
// line so that a line costs no allocation of them. Lines up to quietThrough were told
// about by an earlier reading: a skipped one is not told, nor counted, again.
struct LineContext {
  BuildTarget& dict;
  JobFrontEnd& ui;
  const CString& file;
  int64_t line = 0;
  std::vector<TokenSpan> pieces;
  int64_t skipped = 0;
  int64_t quietThrough = 0;
  // The job creates the dictionary, so that --token-bytes can make room for a longer token.
  bool createsDictionary = true;
};

void Skip(LineContext& c, CString text, CString detail = {}) {
  if (c.line <= c.quietThrough) return;
  ++c.skipped;
  Show(c.ui, JobMessage{MessageKind::kSkipped, std::move(text), std::move(detail), c.file, c.line});
}

// A token as a message quotes it: at most a readable number of bytes, cut
// before a UTF-8 sequence rather than inside it.
CString Quoted(std::string_view token) {
  constexpr size_t kShown = 24;
  size_t cut = token.size();
  if (cut > kShown) {
    cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(token[cut]) & 0xC0) == 0x80) --cut;
  }
  CString quoted(1, '"');
  quoted.append(token, 0, cut);
  quoted.append(cut < token.size() ? "...\"" : "\"");
  return quoted;
}

// Why the string does not fit the dictionary's token field, naming its first
// token at fault and, for a dictionary the job creates, the option that
// would make room for it.
CString WhyNotFits(TokenView tokens, int32_t stringLength, bool createsDictionary) {
  for (std::string_view token : tokens) {
    if (token.find('\0') != std::string_view::npos) return Format("the token %s holds a NUL byte", {Quoted(token)});
    const int64_t size = static_cast<int64_t>(token.size());
    if (size < stringLength) continue;
    CString why = Format("the token %s is %s, longer than the %d a token holds here",
                         {Quoted(token), Counted(size, "byte", "bytes"), stringLength - 1});
    if (!createsDictionary) return why;
    if (size + 1 <= kMaxParameter) return why + Format("; --token-bytes %d makes room for it", {size + 1});
    return why + Format("; --token-bytes makes room for %d at most", {kMaxParameter - 1});
  }
  return {};
}

// Adds the line's string; a refused string is reported and skipped.
// Answers false when the dictionary can take no new string at all.
bool AddTokens(LineContext& c, TokenView tokens, int32_t count) {
  if (!c.dict.Fits(tokens)) {
    Skip(c, "Line not stored.", WhyNotFits(tokens, c.dict.GetStringLength(), c.createsDictionary));
    return true;
  }
  try {
    c.dict.AddString(tokens, count);
  } catch (const FileLimitReached&) {
    return false;
  } catch (const RefusedString& e) {
    Skip(c, "Line not stored.", e.what());
  }
  return true;
}

// The build jobs differ only in how a line becomes a string and which
// reports follow; this is the rest.
using LineRule = bool (*)(const CString& text, LineContext& context);

JobResult StopAtTwoGiB(JobFrontEnd& ui, const JobSettings& s, int64_t line) {
  return Fail(ui, Format("Dictionary file %s has reached the 2 GiB limit of its format.", {s.dictFile}),
              Format("The build stopped at line %d of %s; the lines before it are stored.", {line, s.readFile}));
}

void TellSkipped(JobFrontEnd& ui, const JobSettings& s, int64_t skipped) {
  if (skipped == 0) return;
  const bool one = skipped == 1;
  Show(ui, JobMessage{MessageKind::kTally,
                      Format("%s %s not stored.", {Counted(skipped, "line", "lines"), one ? "was" : "were"}), {},
                      s.readFile, 0});
}

// The reports of a build job, then the dictionary closed.
template <class Dictionary>
JobResult FinishBuild(Dictionary& dict, const JobSettings& s, JobFrontEnd& ui, UndoableAppends& fs, bool byCount) {
  if (byCount) {
    return FinishJob(dict, fs, ui, {ListingReport(dict, s, ui, fs, true), NodeDumpReport(dict, s, ui, fs)});
  }
  return FinishJob(dict, fs, ui, {ListingReport(dict, s, ui, fs, false)});
}

// Reads the input once more, from its first line, through the line rule,
// its progress running from done to upTo of the reading phase's total.
// Answers the line at which the 2 GiB limit stopped it, or 0.
int64_t ReadAgain(const JobSettings& s, FileSystem& fs, LineContext& c, LineRule addLine, int64_t done, int64_t upTo,
                  int64_t total) {
  LineReader reader(s.readFile, fs.OpenSequential(s.readFile));
  const int64_t size = std::max<int64_t>(reader.Size(), 1);
  CString text;
  for (c.line = 1; reader.ReadLine(&text); ++c.line) {
    if (!addLine(text, c)) return c.line;
    if (c.line % kProgressEvery == 0) {
      const int64_t read = std::min(reader.BytesRead(), size);
      c.ui.Progress({JobPhase::kReading, done + Scaled(read, upTo - done, size), total, c.line});
    }
  }
  --c.line;
  return 0;
}

// Whether a build goes to passes early rather than on the way: when it is
// sure to pass its memory before the end of the input, as its memory so far
// grows with the bytes read (strings repeat more as the input goes on, so
// only a clear excess counts, except in a root that grows with every line
// and repeats nothing, where any excess counts), or, for phrases, when one
// go would hold more than kOneGoMost: its tables then miss the processor's
// caches, and passes that run at once share the work among threads (at 1M
// bench lines, 10% faster than one go; at 4M with 256 MiB, 23%).
constexpr double kOneGoMost = 64 << 20;
bool BetterInPasses(const BulkDictionary& bulk, const LineReader& reader, const JobSettings& s, bool byCount) {
  // A megabyte tells, of phrases as of word counts: what is built on the
  // way there is lost when the build starts over in passes, and the
  // projection from it comes out high, on the bench's phrases by less
  // than half.
  const int64_t enoughRead = int64_t{1} << 20;
  if (reader.BytesRead() < enoughRead || reader.Size() <= 0) return false;
  const bool wideRoot =
      !byCount && 2 * bulk.RootChildren() > static_cast<uint64_t>(std::max(bulk.Statistics().cumulative, 0));
  const double projected = static_cast<double>(bulk.MemoryUsed()) * static_cast<double>(reader.Size()) /
                           static_cast<double>(reader.BytesRead());
  if (projected > (wideRoot ? 1.0 : 2.0) * static_cast<double>(MemoryBytes(s))) return true;
  return !byCount && projected > kOneGoMost && PassWorkers() > 1;
}

// Passes do not bound a build whose root pass, which holds every child of
// the root and every token, would fill the memory but for the quarter that
// the files' buffers and the bytes each string appends take.
size_t RootPassBytes(const JobSettings& s) { return MemoryBytes(s) / 4 * 3; }
bool RootFillsPasses(size_t rootPass, const JobSettings& s) { return rootPass > RootPassBytes(s); }

// The root pass's memory once the whole input is read, as the root has
// grown with the bytes read so far: in a root of distinct first tokens,
// new ones keep coming, each a new token. Strings that share their first
// tokens add none.
size_t ProjectedRootPass(const BulkDictionary& bulk, const LineReader& reader) {
  if (reader.BytesRead() <= 0 || reader.Size() <= reader.BytesRead()) return bulk.RootPassMemory(0);
  const double growth = static_cast<double>(reader.Size()) / static_cast<double>(reader.BytesRead());
  return bulk.RootPassMemory(static_cast<size_t>(static_cast<double>(bulk.RootChildren()) * (growth - 1)));
}

// Whether the passes can build the strings noted, once all are interned: a
// build that could reach 2 GiB, whose root alone would fill the passes, or
// with a string too long for the memory goes record by record instead.
bool PassesTake(BuildTarget& dict, const JobSettings& s) {
  dict.passes->EndNoting();
  return dict.passes->LongestFile() <= kMaxFileLength && dict.passes->StringsNoted() < INT32_MAX &&
         !RootFillsPasses(dict.passes->RootPassMemory(), s) && !dict.bulk->TooLong(dict.longestNoted);
}

// Instead of the passes planned, the build goes record by record from the
// first line, reading the input again; the lines up to told were told
// about. Its progress runs from done to total of the reading phase.
JobResult RecordByRecordFromStart(const JobSettings& s, JobFrontEnd& ui, UndoableAppends& fs, BuildTarget& dict,
                                  LineRule addLine, LineContext& context, int64_t told, int64_t done, int64_t total,
                                  bool byCount) {
  dict.records = dict.passes ? dict.passes->StartRecordByRecord(Engine(s)) : dict.leaves->StartRecordByRecord(Engine(s));
  dict.passes.reset();
  dict.leaves.reset();
  context.quietThrough = told;
  if (int64_t stop = ReadAgain(s, fs, context, addLine, done, total, total)) {
    dict.records->Close();
    return StopAtTwoGiB(ui, s, stop);
  }
  TellSkipped(ui, s, context.skipped);
  return FinishBuild(*dict.records, s, ui, fs, byCount);
}

// Plans the passes for the strings noted, runs them and writes the
// reports; the passes' progress runs from `from` to total of the reading
// phase.
JobResult RunNotedPasses(const JobSettings& s, JobFrontEnd& ui, UndoableAppends& fs, BuildTarget& dict,
                         const LineContext& context, double bytesPerToken, int64_t from, int64_t total, bool byCount) {
  dict.passes->PlanForMemory(std::max<size_t>(PassesBytes(s), 1), bytesPerToken, PassWorkers());
  const ListingStyle style = Style(s, byCount ? "" : "|");
  // The listing by count is read back once the passes are done, its runs'
  // buffers sharing a quarter of the budget.
  PassReports reports(fs, s.dictFile, style, MemoryBytes(s) / 4);
  // The phrase listing, or the word-count listing's run and node entries,
  // are made beside each pass's records; the word-count reports write
  // their files on this thread once the records are written, reading no
  // pass but the root pass.
  auto passDone = [&](const BulkDictionary& pass, std::string& part) { reports.AddPass(pass, part); };
  dict.passes->RunPasses(
      [&](const BulkDictionary& pass) { return byCount ? reports.MakePassPart(pass) : PassStrings(pass, style); },
      [&](int64_t done, int64_t all) {
        ui.Progress({JobPhase::kReading, from + done * (total - from) / std::max<int64_t>(all, 1), total, context.line});
      },
      byCount ? std::function<void(const BulkDictionary&, std::string&)>(passDone) : nullptr, false);
  ui.Progress({JobPhase::kReading, total, total, context.line});
  TellSkipped(ui, s, context.skipped);
  if (!byCount) return FinishBuild(*dict.passes, s, ui, fs, false);
  CountedPasses counted{*dict.passes, reports};
  return FinishBuild(counted, s, ui, fs, true);
}

// A phrase build whose root is too wide for passes, its strings so far of
// one token or none, starts over out of memory (dict.leaves, made by the
// caller): a reading of the input from the first line notes its strings,
// then the root is laid out and the file written. A string of more tokens,
// or a build that could reach 2 GiB, goes record by record from the first
// line instead. The lines up to context.quietThrough were told about. Of
// the reading phase's progress from done to total, the reading takes the
// first quarter and the writing of the records the rest, as it takes about
// four times as long (at 10M lines, 2.3 s and 10 s); a reading record by
// record takes the writing's place.
JobResult BuildLeafRoot(const JobSettings& s, JobFrontEnd& ui, UndoableAppends& fs, BuildTarget& dict, LineRule addLine,
                        LineContext& context, int64_t done, int64_t total) {
  const int64_t read = done + (total - done) / 4;
  int64_t told = INT64_MAX;
  try {
    ReadAgain(s, fs, context, addLine, done, read, total);
  } catch (const BuildTarget::PassesOutgrown&) {
    told = std::max(context.quietThrough, context.line - 1);
  }
  if (told != INT64_MAX || dict.leaves->LongestFile() > kMaxFileLength || dict.leaves->StringsNoted() >= INT32_MAX) {
    return RecordByRecordFromStart(s, ui, fs, dict, addLine, context, told, read, total, false);
  }
  ui.Progress({JobPhase::kReading, read, total, context.line});
  TellSkipped(ui, s, context.skipped);
  // The records are written before the listing, which then counts from
  // nothing; a failure fails the job as one of the reports' would.
  try {
    dict.leaves->WriteMerged([&](int64_t step, int64_t steps) {
      ui.Progress({JobPhase::kReading, read + Scaled(step, total - read, steps), total, context.line});
    });
  } catch (const FileError& e) {
    return TakeBackAndFail(ui, fs, BuildError(*dict.leaves, e));
  }
  ui.Progress({JobPhase::kReading, total, total, context.line});
  return FinishBuild(*dict.leaves, s, ui, fs, false);
}

// The memory of a build out of memory: half of it sorts, the rest holds the
// files' buffers and the root's two bits a child.
size_t LeafRootBytes(const JobSettings& s) { return MemoryBytes(s) / 2; }

// A build that has used its memory at line `line` starts over in passes
// over ranges of first tokens, each within the memory: a reading of the
// input notes its strings, then the passes build them. A build that could
// reach 2 GiB, whose root alone would fill the passes, or (by count) whose
// counts could leave the 32-bit range, so that only the record-by-record
// checks refuse the right lines, goes record by record instead.
JobResult BuildInPasses(const JobSettings& s, JobFrontEnd& ui, UndoableAppends& fs, BuildTarget& dict, LineRule addLine,
                        const LineContext& before, int64_t inputSize, bool byCount) {
  // A word-count build notes each distinct string once: its tokens are
  // the nodes' upper bound, not the lines'.
  const int64_t tokensSoFar = byCount ? dict.bulk->Statistics().nodes : dict.bulkTokens;
  const double bytesPerToken =
      static_cast<double>(dict.bulk->MemoryUsed()) / static_cast<double>(std::max<int64_t>(tokensSoFar, 1));
  dict.passes = std::make_unique<PartitionedBuild>(*dict.bulk);
  LineContext context{dict, ui, s.readFile, 0, {}, before.skipped, std::max(before.quietThrough, before.line - 1)};
  const int64_t total = 3 * inputSize;
  dict.noting = true;
  dict.countsNoted = byCount;
  dict.rootPassBytes = RootPassBytes(s);
  if (byCount) {
    dict.tally = std::make_unique<StringTally>();
    dict.tallyBytes = MemoryBytes(s) / 2;
  }
  // The lines read so far have been told about.
  int64_t told = INT64_MAX;
  try {
    ReadAgain(s, fs, context, addLine, inputSize, 2 * inputSize, total);
    if (dict.tally) dict.FlushTally();
  } catch (const BuildTarget::PassesOutgrown&) {
    // Lines before it may have been told about by the first reading.
    told = std::max(context.quietThrough, context.line - 1);
  }
  dict.tally.reset();
  dict.noting = false;
  if (told != INT64_MAX || !PassesTake(dict, s)) {
    // Phrases of one token or none whose root the noting found too wide
    // are built out of memory instead.
    const bool rootTooWide = told != INT64_MAX || RootFillsPasses(dict.passes->RootPassMemory(), s);
    if (!byCount && dict.longestNoted <= 1 && rootTooWide) {
      dict.leaves = std::make_unique<LeafRootBuild>(*dict.passes, LeafRootBytes(s));
      dict.passes.reset();
      context.quietThrough = told;
      return BuildLeafRoot(s, ui, fs, dict, addLine, context, 2 * inputSize, total);
    }
    return RecordByRecordFromStart(s, ui, fs, dict, addLine, context, told, 2 * inputSize, total, byCount);
  }
  return RunNotedPasses(s, ui, fs, dict, context, bytesPerToken, 2 * inputSize, total, byCount);
}

// A word-count build from a file reads its input once, into a tally of its
// distinct strings, and builds from the tally: in memory when its strings
// fit beside it, else in passes noted from it, without reading the input
// again. The lines the tally tells leave the dictionary that the input's
// lines leave while no count can leave the 32-bit range (the magnitudes add
// up to INT32_MAX at most) and the file cannot reach 2 GiB; a tally that
// outgrows its memory, counts past that, a string too long for the memory
// or a file that could reach 2 GiB leave the build to the reading line by
// line from the first line: answers nullopt then, with the lines told
// about in context.quietThrough.
std::optional<JobResult> BuildFromTally(const JobSettings& s, JobFrontEnd& ui, UndoableAppends& fs, BuildTarget& dict,
                                        LineReader& reader, LineRule addLine, LineContext& context) {
  auto giveUp = [&](int64_t told) {
    dict.tallying = false;
    dict.tally.reset();
    dict.countMagnitude = 0;
    dict.longestNoted = 0;
    context.quietThrough = told;
    context.line = 0;
    return std::nullopt;
  };
  dict.tally = std::make_unique<StringTally>();
  dict.tallyBytes = MemoryBytes(s) / 2;
  dict.tallying = true;
  // The reading is the first half of the reading phase, the passes the second.
  const int64_t inputSize = std::max<int64_t>(reader.Size(), 0);
  const int64_t total = 2 * inputSize;
  try {
    CString text;
    while (reader.ReadLine(&text)) {
      ++context.line;
      addLine(text, context);  // a tally never meets the 2 GiB limit
      if (context.line % kProgressEvery == 0) {
        ui.Progress({JobPhase::kReading, std::min(reader.BytesRead(), inputSize), total, context.line});
      }
    }
  } catch (const BuildTarget::TallyOutgrown&) {
    // The line that outgrew it was not told about; those before it were.
    return giveUp(context.line - 1);
  }
  dict.tallying = false;
  // Fewer lines than INT32_MAX tell no more than that many, and so can
  // make the distinct count no larger.
  if (dict.TallyLongestFile() > kMaxFileLength || dict.bulk->TooLong(dict.longestNoted) || context.line >= INT32_MAX) {
    return giveUp(context.line);
  }

  // The strings go to the memory while they fit there beside the tally, and
  // while the memory they take, projected from the first sixteenth of them
  // on to all of them, stays within one and a half times what is left
  // beside the tally: words that come later share more of their nodes.
  const size_t tallyMemory = dict.tally->MemoryUsed();
  const double strings = static_cast<double>(dict.tally->strings());
  const double room = 1.5 * static_cast<double>(BuilderBytes(s) - std::min(BuilderBytes(s), tallyMemory));
  size_t told = 0;
  bool fits = true;
  dict.tally->ForEachLine([&](TokenView tokens, int32_t count) {
    if (!fits) return;
    dict.bulk->AddString(tokens, count);
    // Fullness is asked after every string: a thousand words of many bytes
    // can bring the edge table's doubling past the margin Full() keeps.
    fits = !dict.bulk->Full(tallyMemory);
    if (!fits || ++told % 1024 != 0) return;
    const double projected = static_cast<double>(dict.bulk->MemoryUsed()) * strings / static_cast<double>(told);
    fits = !(static_cast<double>(told) * 16 >= strings && projected > room);
  });
  if (fits && !dict.bulk->Full(tallyMemory)) {
    dict.tally.reset();
    ui.Progress({JobPhase::kReading, total, total, context.line});
    TellSkipped(ui, s, context.skipped);
    return FinishBuild(*dict.bulk, s, ui, fs, true);
  }
  const double bytesPerToken = static_cast<double>(dict.bulk->MemoryUsed()) /
                               static_cast<double>(std::max<int64_t>(dict.bulk->Statistics().nodes, 1));
  dict.passes = std::make_unique<PartitionedBuild>(*dict.bulk);
  dict.tally->ForEachLine([&](TokenView tokens, int32_t count) { dict.passes->Note(tokens, count); });
  dict.tally.reset();
  if (!PassesTake(dict, s)) {
    return RecordByRecordFromStart(s, ui, fs, dict, addLine, context, context.line, inputSize, total, true);
  }
  return RunNotedPasses(s, ui, fs, dict, context, bytesPerToken, inputSize, total, true);
}

JobResult Build(const JobSettings& s, JobFrontEnd& ui, UndoableAppends& fs, LineRule addLine, bool byCount) {
  CString reason;
  std::unique_ptr<LineReader> reader = OpenReadFile(s.readFile, fs, &reason);
  if (!reader) return Fail(ui, Format("Text file %s cannot be opened.", {s.readFile}), reason);
  if (auto other = SharedWith(fs, s.dictFile, {&s.readFile, &s.writeFile, &s.nodesFile})) {
    return RefuseShared(ui, s.dictFile, *other);
  }
  // A dictionary is created anew, but a file of the user's that is none is never destroyed.
  if (!IsReplaceableByDictionary(s.dictFile, fs)) {
    return Fail(ui, Format("Dictionary file %s exists and is not a dictionary; nothing was done.", {s.dictFile}));
  }

  BuildTarget dict;
  dict.engine = Engine(s);
  try {
    dict.bulk = std::make_unique<BulkDictionary>(s.dictFile, s.stringLength, s.nodeStrings, s.transitionStrings,
                                                 BuilderBytes(s), fs);
  } catch (const std::invalid_argument& e) {
    return Fail(ui, "The dictionary's parameters are out of range.", e.what());
  } catch (const FileError& e) {
    if (e.inUse()) return FailDictionary(ui, e);
    return Fail(ui, Format("Dictionary file %s cannot be created.", {s.dictFile}), e.reason());
  }

  // Standard input cannot be read again for passes: it goes on record by
  // record once the memory is used.
  const bool passesAllowed = s.readFile != "-" && MemoryBytes(s) > 0;
  try {
    CString text;
    LineContext context{dict, ui, s.readFile, 0, {}};
    if (byCount && passesAllowed) {
      if (auto built = BuildFromTally(s, ui, fs, dict, *reader, addLine, context)) return *built;
      reader = std::make_unique<LineReader>(s.readFile, fs.OpenSequential(s.readFile));
    }
    while (reader->ReadLine(&text)) {
      ++context.line;
      if (!dict.records && (dict.bulk->Full() || (passesAllowed && BetterInPasses(*dict.bulk, *reader, s, byCount)))) {
        // A root too wide for passes goes on record by record from here,
        // without reading the input again: at once, as the build will
        // outgrow its memory, before it holds most of it.
        if (passesAllowed && !RootFillsPasses(ProjectedRootPass(*dict.bulk, *reader), s)) {
          const int64_t size = reader->Size();
          reader.reset();
          return BuildInPasses(s, ui, fs, dict, addLine, context, size, byCount);
        }
        if (passesAllowed && !byCount && dict.longestAdded <= 1) {
          const int64_t size = reader->Size();
          reader.reset();
          dict.leaves = std::make_unique<LeafRootBuild>(*dict.bulk, LeafRootBytes(s));
          LineContext again{dict, ui, s.readFile, 0, {}, context.skipped, std::max(context.quietThrough, context.line - 1)};
          return BuildLeafRoot(s, ui, fs, dict, addLine, again, size, 2 * size);
        }
        dict.records = dict.bulk->GoOnRecordByRecord(dict.engine);
      }
      if (!addLine(text, context)) {
        if (dict.records) {
          dict.records->Close();
        } else {
          dict.bulk->Close();
        }
        return StopAtTwoGiB(ui, s, context.line);
      }
      if (context.line % kProgressEvery == 0) {
        ui.Progress({JobPhase::kReading, reader->BytesRead(), reader->Size(), context.line});
      }
    }
    ui.Progress({JobPhase::kReading, reader->BytesRead(), reader->BytesRead(), context.line});
    TellSkipped(ui, s, context.skipped);
  } catch (const FileError& e) {
    if (e.file() == s.readFile && e.changed()) {
      return Fail(ui, Format("Text file %s changed while it was read.", {s.readFile}), e.reason());
    }
    if (e.file() == s.readFile) return Fail(ui, Format("Text file %s cannot be read.", {s.readFile}), e.reason());
    // A build in passes appends its listing pass by pass: a failure then takes it back.
    if (e.file() == s.writeFile) return TakeBackAndFail(ui, fs, ReportError(e));
    if (e.file() != s.dictFile) return TakeBackAndFail(ui, fs, TemporaryError(e));
    return TakeBackAndFail(ui, fs, DictionaryError(e));
  }
  reader.reset();

  if (dict.records) return FinishBuild(*dict.records, s, ui, fs, byCount);
  return FinishBuild(*dict.bulk, s, ui, fs, byCount);
}

// A word-count build in passes lets go of what a pass held and takes as
// much again for the next, pass after pass; the C library would give the
// freed memory back to the system at once and fault it in again page by
// page (half the page faults of a build of 4M lines). While the build
// runs, the library keeps up to the job's memory of it instead, and gives
// it all back at the end.
class FreedMemoryKept {
 public:
  explicit FreedMemoryKept(size_t bytes) {
#ifdef __GLIBC__
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::clamp<size_t>(bytes, kLibraryTrimThreshold, INT_MAX)));
#endif
  }
  ~FreedMemoryKept() {
#ifdef __GLIBC__
    mallopt(M_TRIM_THRESHOLD, kLibraryTrimThreshold);
    malloc_trim(0);
#endif
  }
  FreedMemoryKept(const FreedMemoryKept&) = delete;
  FreedMemoryKept& operator=(const FreedMemoryKept&) = delete;

 private:
  // The library's own threshold (128 KiB).
  static constexpr int kLibraryTrimThreshold = 128 << 10;
};

bool AddPhraseLine(const CString& text, LineContext& c) {
  static const TokenList kBar{"|"};
  c.pieces.clear();
  SplitPhrase(text, kBar, c.pieces);
  return AddTokens(c, TokenView(text, c.pieces), 1);
}

// A word-count line: the word before the first tab, a token per byte, and
// the count after it. A blank line is passed over.
bool AddWordLine(const CString& text, LineContext& c) {
  // Trimmed in place: every line of the input comes this way, and a copy
  // of each piece cost as much as the tally of its word.
  auto trimLeft = [](std::string_view piece) {
    while (!piece.empty() && IsWhiteSpace(piece.front())) piece.remove_prefix(1);
    return piece;
  };
  const std::string_view line = trimLeft(text);
  if (line.empty()) return true;
  const void* tab = std::memchr(line.data(), '\t', line.size());
  if (tab == nullptr) {
    Skip(c, kTabNotFound);
    return true;
  }
  const size_t word = static_cast<size_t>(static_cast<const char*>(tab) - line.data());
  std::string_view digits = trimLeft(line.substr(word));
  while (!digits.empty() && IsWhiteSpace(digits.back())) digits.remove_suffix(1);
  std::optional<int32_t> count = ParseCount(digits);
  if (!count) {
    Skip(c, "Line not stored.", "the count does not fit a 32-bit signed integer");
    return true;
  }
  return AddTokens(c, TokenView::Bytes(line.substr(0, word)), *count);
}

JobResult List(const JobSettings& s, JobFrontEnd& ui, UndoableAppends& fs) {
  if (auto other = SharedWith(fs, s.dictFile, {&s.writeFile, &s.nodesFile})) return RefuseShared(ui, s.dictFile, *other);
  std::unique_ptr<CDictionary> dict;
  try {
    dict = std::make_unique<CDictionary>(s.dictFile, fs, ListingEngine(s));
  } catch (const FileError& e) {
    return Fail(ui, ErrorOpeningDictionary(e));
  }
  if (!s.dumpNodes) return FinishJob(*dict, fs, ui, {ListingReport(*dict, s, ui, fs, false)});
  return FinishJob(*dict, fs, ui, {ListingReport(*dict, s, ui, fs, false), NodeDumpReport(*dict, s, ui, fs)});
}

// Runs a job with its reports undoable. A job that runs out of memory, at
// whatever step, ends as on any failure: its dictionary abandoned unfinished
// as the stack unwinds, its reports taken back.
JobResult RunJob(const JobSettings& s, JobFrontEnd& ui, FileSystem& base,
                 const std::function<JobResult(UndoableAppends&)>& job) {
  UndoableAppends fs(base);
  try {
    return job(fs);
  } catch (const std::bad_alloc&) {
    return TakeBackAndFail(ui, fs, Error(Format("Not enough memory for the job on %s.", {s.dictFile})));
  }
}

// A failure met while a dictionary was changed through its scratch copy is
// told with the dictionary's name: the copy is no concern of the user's.
JobResult FailUnchanged(JobFrontEnd& ui, const FileReplacement& replacement, const FileError& e) {
  if (e.inUse()) return FailDictionary(ui, FileError::InUse(replacement.original()));
  if (e.damaged()) return FailDictionary(ui, FileError(replacement.original(), e.reason(), true));
  return Fail(ui, Format("Dictionary file %s cannot be changed; it is left as it was.", {replacement.original()}),
              e.reason());
}

// Locks the dictionary and copies it to its scratch file; tells the user and
// answers nullopt when that fails.
std::optional<JobResult> BeginChange(const JobSettings& s, JobFrontEnd& ui, FileSystem& fs, bool createMissing,
                                     std::optional<FileReplacement>& replacement) {
  try {
    replacement.emplace(fs, s.dictFile, createMissing);
  } catch (const FileError& e) {
    if (e.inUse()) return FailDictionary(ui, FileError::InUse(s.dictFile));
    if (e.file() == s.dictFile) {
      return Fail(ui, Format("Dictionary file %s cannot be opened.", {s.dictFile}), e.reason());
    }
    return Fail(ui, Format("Dictionary file %s cannot be changed; it is left as it was.", {s.dictFile}), e.reason());
  }
  return std::nullopt;
}

// Makes the changed copy durable and puts it in the dictionary's place.
JobResult FinishChange(CDictionary& dict, FileReplacement& replacement, JobFrontEnd& ui) {
  try {
    dict.Close();
    replacement.Commit();
  } catch (const FileError& e) {
    return FailUnchanged(ui, replacement, e);
  }
  if (const std::optional<FileError>& leftover = replacement.leftover()) {
    const CString detail =
        Format("the dictionary's second name %s is left behind: %s", {leftover->file(), leftover->reason()});
    Show(ui, JobMessage{MessageKind::kComplete, kComplete, detail, {}, 0});
    return JobResult::kCompleted;
  }
  return Complete(ui);
}

// The threads of an add's first gather take their memory from the
// process's arena, not each from one of its own: the C library keeps a
// thread's arena when the thread ends, and the adding after the gather,
// on this thread, could not use what is freed there (some MiB past the
// budget on the bench's dictionary).
class ThreadsShareOneArena {
 public:
  ThreadsShareOneArena() {
#ifdef __GLIBC__
    mallopt(M_ARENA_MAX, 1);
#endif
  }
  ~ThreadsShareOneArena() {
#ifdef __GLIBC__
    // The library's own limit: eight arenas a processor.
    mallopt(M_ARENA_MAX, static_cast<int>(8 * std::max(std::thread::hardware_concurrency(), 1u)));
#endif
  }
  ThreadsShareOneArena(const ThreadsShareOneArena&) = delete;
  ThreadsShareOneArena& operator=(const ThreadsShareOneArena&) = delete;
};

// An add goes in batches of lines held in memory: each batch is read once
// quietly to note its strings, whose records are then gathered, and then
// through the line rules to add them, with their messages. A batch whose
// records do not fit the memory, and every line after it, goes record by
// record.
JobResult Add(const JobSettings& s, JobFrontEnd& ui, FileSystem& fs, LineRule addLine) {
  CString reason;
  std::unique_ptr<LineReader> reader = OpenReadFile(s.readFile, fs, &reason);
  if (!reader) return Fail(ui, Format("Text file %s cannot be opened.", {s.readFile}), reason);
  if (auto other = SharedWith(fs, s.dictFile, {&s.readFile})) return RefuseShared(ui, s.dictFile, *other);

  std::optional<FileReplacement> replacement;
  if (auto failed = BeginChange(s, ui, fs, false, replacement)) return *failed;
  BuildTarget dict;
  const EngineOptions engine = ChangeEngine(s);
  const ThreadsShareOneArena oneArena;
  // The record-by-record path after a batch reads through the copy's own page cache.
  EngineOptions goingOn = engine;
  goingOn.cacheBytes = 0;
  try {
    dict.records = std::make_unique<CDictionary>(replacement->scratch(), replacement->original(), fs, engine);
    const CDictionary& d = *dict.records;
    if (d.GetNodeCount() > 0 && MemoryBytes(s) > 0) {
      dict.batchStringLength = d.GetStringLength();
      dict.batch = std::make_unique<BatchAdd>(dict.records->ReleaseRecords(), d.GetStringLength(),
                                              d.GetNodeStrings(), d.GetTransitionStrings(), d.GetNodeCount(),
                                              d.GetDistinctCount(), d.GetCumulativeCount(), MemoryBytes(s) / 8 * 5,
                                              engine.listThreads);
      dict.records.reset();
    }
    LineContext context{dict, ui, s.readFile, 0, {}};
    context.createsDictionary = false;
    const size_t batchBytes = std::max<size_t>(MemoryBytes(s) / 8, 1);
    std::vector<CString> lines;
    CString text;
    for (bool more = true; more;) {
      lines.clear();
      size_t held = 0;
      while (held < batchBytes && (more = reader->ReadLine(&text))) {
        held += text.size() + sizeof(CString);
        lines.push_back(text);
      }
      if (dict.batch) {
        LineContext noting{dict, ui, s.readFile, 0, {}};
        noting.quietThrough = INT64_MAX;
        noting.createsDictionary = false;
        dict.batchNoting = true;
        for (const CString& line : lines) addLine(line, noting);
        dict.batchNoting = false;
        if (!dict.batch->Gather()) {
          dict.records = dict.batch->Finish(replacement->scratch(), fs, goingOn);
          dict.batch.reset();
        }
      }
      for (const CString& line : lines) {
        ++context.line;
        if (!addLine(line, context)) {
          return Fail(ui, Format("Dictionary file %s would pass the 2 GiB limit of its format; nothing was added.",
                                 {s.dictFile}),
                      Format("Line %d of %s is the first that does not fit.", {context.line, s.readFile}));
        }
        if (context.line % kProgressEvery == 0) {
          ui.Progress({JobPhase::kReading, reader->BytesRead(), reader->Size(), context.line});
        }
      }
    }
    ui.Progress({JobPhase::kReading, reader->BytesRead(), reader->BytesRead(), context.line});
    TellSkipped(ui, s, context.skipped);
    std::vector<CString>().swap(lines);
    if (dict.batch) {
      dict.records = dict.batch->Finish(replacement->scratch(), fs, goingOn);
      dict.batch.reset();
    }
  } catch (const FileError& e) {
    if (e.file() == s.readFile) {
      return Fail(ui, Format("Text file %s cannot be read; nothing was added.", {s.readFile}), e.reason());
    }
    return FailUnchanged(ui, *replacement, e);
  }
  reader.reset();
  return FinishChange(*dict.records, *replacement, ui);
}

// Shapes a dictionary created by a merge: that of the first dictionary
// merged, whose strings all fit it.
std::unique_ptr<CDictionary> OpenMergeTarget(const FileReplacement& replacement, const CDictionary& first,
                                             FileSystem& fs, const JobSettings& s) {
  if (!replacement.created()) {
    return std::make_unique<CDictionary>(replacement.scratch(), replacement.original(), fs, ChangeEngine(s));
  }
  return std::make_unique<CDictionary>(replacement.scratch(), kKeepFile, first.GetStringLength(),
                                       first.GetNodeStrings(), first.GetTransitionStrings(), fs, Engine(s));
}

// Why a string of the dictionary named fromName does not fit the one named intoName, for the user.
CString MergeRefusal(const CDictionary& from, const CString& fromName, const CDictionary& into,
                     const CString& intoName, const RefusedString& e) {
  if (from.GetStringLength() <= into.GetStringLength()) return e.what();
  return Format("%s holds tokens of up to %d bytes, %s of up to %d: %s",
                {fromName, from.GetStringLength() - 1, intoName, into.GetStringLength() - 1, e.what()});
}

}  // namespace

JobMessage ErrorOpeningDictionary(const FileError& e) {
  JobMessage m{MessageKind::kError, {}, {}, {}, 0};
  if (e.inUse()) {
    m.text = Format("Dictionary file %s is in use.", {e.file()});
  } else if (e.damaged()) {
    m.text = Format("Dictionary file %s is damaged: %s.", {e.file(), e.reason()});
  } else {
    m.text = Format("Dictionary file %s cannot be opened.", {e.file()});
    m.detail = e.reason();
  }
  return m;
}

JobResult BuildPhrases(const JobSettings& s, JobFrontEnd& ui, FileSystem& fs) {
  return RunJob(s, ui, fs, [&](UndoableAppends& reports) { return Build(s, ui, reports, AddPhraseLine, false); });
}

JobResult BuildWords(const JobSettings& s, JobFrontEnd& ui, FileSystem& fs) {
  FreedMemoryKept kept(MemoryBytes(s));
  return RunJob(s, ui, fs, [&](UndoableAppends& reports) { return Build(s, ui, reports, AddWordLine, true); });
}

JobResult ListDictionary(const JobSettings& s, JobFrontEnd& ui, FileSystem& fs) {
  return RunJob(s, ui, fs, [&](UndoableAppends& reports) { return List(s, ui, reports); });
}

JobResult AddPhrases(const JobSettings& s, JobFrontEnd& ui, FileSystem& fs) {
  return RunJob(s, ui, fs, [&](UndoableAppends& files) { return Add(s, ui, files, AddPhraseLine); });
}

JobResult AddWords(const JobSettings& s, JobFrontEnd& ui, FileSystem& fs) {
  return RunJob(s, ui, fs, [&](UndoableAppends& files) { return Add(s, ui, files, AddWordLine); });
}

namespace {

JobResult Merge(const JobSettings& s, JobFrontEnd& ui, FileSystem& fs) {
  for (const CString& from : s.fromFiles) {
    if (fs.SameFile(s.dictFile, from)) return RefuseShared(ui, s.dictFile, from);
  }
  std::optional<FileReplacement> replacement;
  if (auto failed = BeginChange(s, ui, fs, true, replacement)) return *failed;
  // The dictionaries merged are only read, and one after the other: a small
  // cache serves them, and the edge table only helps the one written.
  EngineOptions reader = Engine(s);
  reader.cacheBytes /= 4;
  reader.edgeCacheBytes = 0;
  std::unique_ptr<CDictionary> into;
  int64_t strings = 0;
  try {
    for (const CString& name : s.fromFiles) {
      CDictionary from(name, fs, reader);
      if (!into) into = OpenMergeTarget(*replacement, from, fs, s);
      auto add = [&](const TokenList& tokens, int32_t count) -> std::optional<JobResult> {
        try {
          into->AddString(tokens, count);
        } catch (const FileLimitReached&) {
          return Fail(ui, Format("Dictionary file %s would pass the 2 GiB limit of its format; nothing was merged.",
                                 {s.dictFile}));
        } catch (const RefusedString& e) {
          return Fail(ui,
                      Format("Dictionary file %s cannot store a string of %s; nothing was merged.", {s.dictFile, name}),
                      MergeRefusal(from, name, *into, s.dictFile, e));
        }
        return std::nullopt;
      };
      // The walk never yields the string of no tokens.
      if (std::optional<int32_t> empty = from.FindString({})) {
        if (auto failed = add({}, *empty)) return *failed;
      }
      TokenList tokens;
      int32_t count = 0;
      for (bool more = from.GetFirstString(&tokens, &count); more; more = from.GetNextString(&tokens, &count)) {
        if (auto failed = add(tokens, count)) return *failed;
        if (++strings % kProgressEvery == 0) ui.Progress({JobPhase::kReading, strings, 0, strings});
      }
    }
  } catch (const FileError& e) {
    if (e.file() == replacement->scratch()) return FailUnchanged(ui, *replacement, e);
    ui.Show(ErrorOpeningDictionary(e));
    return JobResult::kFailed;
  }
  return FinishChange(*into, *replacement, ui);
}

// What a string asked of a count holds while its batch waits, beside its
// tokens and twice its bytes (its tokens' own, and the key it is sorted
// by): the allocation of its tokens, its answer, and its place, its node's
// record and its edge at each level of the lookup, as measured on strings
// of one-byte tokens, where they weigh most.
constexpr size_t kAskedStringBytes = 320;

JobResult Count(const JobSettings& s, JobFrontEnd& ui, int64_t* absent, FileSystem& fs) {
  std::unique_ptr<CDictionary> dict;
  try {
    // The strings are looked up in batches that read what they need in
    // order of its offsets: pages, edges or chains kept would only be read
    // again, so the job's memory holds strings instead, and the read-ahead
    // of a chain walked alone.
    EngineOptions engine = kPlainEngine;
    engine.readAheadBytes = Engine(s).readAheadBytes;
    dict = std::make_unique<CDictionary>(s.dictFile, fs, engine);
  } catch (const FileError& e) {
    ui.Show(ErrorOpeningDictionary(e));
    return JobResult::kFailed;
  }
  TextAppender out(fs, s.writeFile);
  // A string is answered as a tsv listing writes its row, so that a tab or a
  // line feed in it cannot break the answer in two.
  const ListingStyle row{ListingFormat::kTsv, s.wordStrings ? "" : "|"};
  // Three quarters of the job's memory hold the strings asked and not yet
  // answered, the more of them the fewer times the levels of the trie are
  // read; the rest is the read-ahead's eighth, the process's own and the
  // transfers'.
  const size_t batchBytes = MemoryBytes(s) / 4 * 3;
  std::vector<TokenList> batch;
  size_t held = 0;
  CString key, line;
  auto answerOne = [&](const TokenList& tokens, std::optional<int32_t> count) {
    if (!count) ++*absent;
    key.clear();
    AppendRowKey(key, tokens, row);
    line.clear();
    AppendRow(line, key, count.value_or(0), row);
    out.Append(line);
  };
  auto answerBatch = [&] {
    std::vector<std::optional<int32_t>> counts;
    try {
      counts = dict->FindStrings(batch);
    } catch (const FileError& e) {
      if (!e.damaged()) throw;
      // A damaged record lies on the path of one of them: the strings
      // before it are answered, one at a time, until its lookup fails too.
      for (const TokenList& tokens : batch) answerOne(tokens, dict->FindString(tokens));
      throw;
    }
    for (size_t i = 0; i < batch.size(); ++i) answerOne(batch[i], counts[i]);
    batch.clear();
    held = 0;
  };
  auto answer = [&](const CString& text) {
    batch.push_back(CutString(text, s.wordStrings));
    held += 2 * text.size() + sizeof(TokenList) + batch.back().size() * sizeof(CString) + kAskedStringBytes;
    if (held >= batchBytes) answerBatch();
  };
  try {
    for (const CString& string : s.strings) {
      if (string != kStandardStream) {
        answer(string);
        continue;
      }
      LineReader reader(string, fs.OpenSequential(string));
      CString text;
      while (!out.error() && reader.ReadLine(&text)) answer(text);
    }
    answerBatch();
    if (!out.Close()) throw *out.error();
    dict->Close();
  } catch (const FileError& e) {
    if (e.file() == s.writeFile) return Fail(ui, ReportError(e));
    if (e.file() == s.dictFile) return FailDictionary(ui, e);
    return Fail(ui, Format("Text file %s cannot be read.", {e.file()}), e.reason());
  }
  return JobResult::kCompleted;
}

}  // namespace

JobResult MergeDictionaries(const JobSettings& s, JobFrontEnd& ui, FileSystem& fs) {
  return RunJob(s, ui, fs, [&](UndoableAppends& files) { return Merge(s, ui, files); });
}

JobResult CountStrings(const JobSettings& s, JobFrontEnd& ui, int64_t* absent, FileSystem& fs) {
  *absent = 0;
  return RunJob(s, ui, fs, [&](UndoableAppends& files) { return Count(s, ui, absent, files); });
}

}  // namespace orrelin
