#include "app/jobs.h"

#include <algorithm>
#include <functional>
#include <new>
#include <memory>
#include <optional>

#include "store/check.h"
#include "store/dictionary.h"
#include "text/phrase.h"
#include "text/report.h"

namespace orrelin {

namespace {

constexpr char kComplete[] = "Read Write operation complete!";
constexpr char kTabNotFound[] = "Error. Tab not found.";
constexpr int64_t kProgressEvery = 4096;

EngineOptions Engine(const JobSettings& s) {
  EngineOptions engine;
  engine.cacheBytes = static_cast<size_t>(s.cacheMiB) << 20;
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


// The listing, telling its progress against the distinct string count.
Report ListingReport(CDictionary& dict, const JobSettings& s, JobFrontEnd& ui, FileSystem& fs, bool byCount) {
  return {s.writeFile, [&dict, &s, &ui, &fs, byCount] {
            const int64_t total = std::max(dict.GetDistinctCount(), 0);
            ui.Progress({JobPhase::kListing, 0, total});
            auto progress = [&](int64_t listed) { ui.Progress({JobPhase::kListing, listed, total}); };
            if (byCount) {
              WriteStringsByCount(dict, s.writeFile, fs, Style(s, ""), progress);
            } else {
              WriteStrings(dict, s.writeFile, fs, Style(s, "|"), progress);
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
  bool SameFile(const std::string& a, const std::string& b) override { return base_.SameFile(a, b); }

 private:
  class CountingFile : public AppendFile {
   public:
    CountingFile(std::unique_ptr<AppendFile> file, LineCountingFileSystem& fs) : file_(std::move(file)), fs_(fs) {}
    AppendStart Start() const override { return file_->Start(); }
    void Append(std::string_view text) override {
      file_->Append(text);
      fs_.lines_ += std::count(text.begin(), text.end(), '\n');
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

Report NodeDumpReport(CDictionary& dict, const JobSettings& s, JobFrontEnd& ui, FileSystem& fs) {
  return {s.nodesFile, [&dict, &s, &ui, &fs] {
            const int64_t total = std::max(dict.GetNodeCount(), 0);
            ui.Progress({JobPhase::kNodeDump, 0, total});
            LineCountingFileSystem counting(fs, [&](int64_t nodes) { ui.Progress({JobPhase::kNodeDump, nodes, total}); });
            WriteNodes(dict, s.nodesFile, counting);
            ui.Progress({JobPhase::kNodeDump, total, total});
          }};
}

// Writes the reports in order, stopping at one that cannot be written, and
// closes the dictionary, so that a build's dictionary is finished even then.
// The reports are all or nothing: when anything failed, they are taken
// back. The final message tells a failure of the dictionary if there was
// one, else the report that could not be written.
JobResult FinishJob(CDictionary& dict, UndoableAppends& reports, JobFrontEnd& ui, std::initializer_list<Report> list) {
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
    return TakeBackAndFail(ui, reports, DictionaryError(e));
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

// What a line rule works with besides the line: where the line came from,
// where its string goes, and token lists kept from line to line so that a
// line costs no allocation of them.
struct LineContext {
  CDictionary& dict;
  JobFrontEnd& ui;
  const CString& file;
  int64_t line = 0;
  TokenList tokens;
  TokenList found;
  int64_t skipped = 0;
};

void Skip(LineContext& c, CString text, CString detail = {}) {
  ++c.skipped;
  Show(c.ui, JobMessage{MessageKind::kSkipped, std::move(text), std::move(detail), c.file, c.line});
}

// A token as a message quotes it: at most a readable number of bytes, cut
// before a UTF-8 sequence rather than inside it.
CString Quoted(const CString& token) {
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
// token at fault and the option that would make room for it.
CString WhyNotFits(const TokenList& tokens, int32_t stringLength) {
  for (const CString& token : tokens) {
    if (token.find('\0') != CString::npos) return Format("the token %s holds a NUL byte", {Quoted(token)});
    const int64_t size = static_cast<int64_t>(token.size());
    if (size < stringLength) continue;
    CString why = Format("the token %s is %s, longer than the %d a token holds here",
                         {Quoted(token), Counted(size, "byte", "bytes"), stringLength - 1});
    if (size + 1 <= kMaxParameter) return why + Format("; --token-bytes %d makes room for it", {size + 1});
    return why + Format("; --token-bytes makes room for %d at most", {kMaxParameter - 1});
  }
  return {};
}

// Adds the line's string; a refused string is reported and skipped.
// Answers false when the dictionary can take no new string at all.
bool AddTokens(LineContext& c, int32_t count) {
  if (!c.dict.Fits(c.tokens)) {
    Skip(c, "Line not stored.", WhyNotFits(c.tokens, c.dict.GetStringLength()));
    return true;
  }
  try {
    c.dict.AddString(c.tokens, count);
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

  std::unique_ptr<CDictionary> dict;
  try {
    dict = std::make_unique<CDictionary>(s.dictFile, kKeepFile, s.stringLength, s.nodeStrings, s.transitionStrings, fs,
                                         Engine(s));
  } catch (const std::invalid_argument& e) {
    return Fail(ui, "The dictionary's parameters are out of range.", e.what());
  } catch (const FileError& e) {
    if (e.inUse()) return FailDictionary(ui, e);
    return Fail(ui, Format("Dictionary file %s cannot be created.", {s.dictFile}), e.reason());
  }

  try {
    CString text;
    LineContext context{*dict, ui, s.readFile, 0, {}, {}};
    while (reader->ReadLine(&text)) {
      ++context.line;
      if (!addLine(text, context)) {
        dict->Close();
        return Fail(ui, Format("Dictionary file %s has reached the 2 GiB limit of its format.", {s.dictFile}),
                    Format("The build stopped at line %d of %s; the lines before it are stored.",
                           {context.line, s.readFile}));
      }
      if (context.line % kProgressEvery == 0) {
        ui.Progress({JobPhase::kReading, reader->BytesRead(), reader->Size(), context.line});
      }
    }
    ui.Progress({JobPhase::kReading, reader->BytesRead(), reader->BytesRead(), context.line});
    if (context.skipped > 0) {
      const bool one = context.skipped == 1;
      Show(ui, JobMessage{MessageKind::kTally,
                         Format("%s %s not stored.", {Counted(context.skipped, "line", "lines"), one ? "was" : "were"}),
                         {}, s.readFile, 0});
    }
  } catch (const FileError& e) {
    if (e.file() == s.readFile && e.changed()) {
      return Fail(ui, Format("Text file %s changed while it was read.", {s.readFile}), e.reason());
    }
    if (e.file() == s.readFile) return Fail(ui, Format("Text file %s cannot be read.", {s.readFile}), e.reason());
    return FailDictionary(ui, e);
  }
  reader.reset();

  if (byCount) {
    return FinishJob(*dict, fs, ui, {ListingReport(*dict, s, ui, fs, true), NodeDumpReport(*dict, s, ui, fs)});
  }
  return FinishJob(*dict, fs, ui, {ListingReport(*dict, s, ui, fs, false)});
}

bool AddPhraseLine(const CString& text, LineContext& c) {
  static const TokenList kBar{"|"};
  c.tokens.clear();
  c.found.clear();
  SplitPhrase(text, kBar, c.tokens, c.found);
  return AddTokens(c, 1);
}

// A word-count line: the word before the first tab, a token per byte, and
// the count after it. A blank line is passed over.
bool AddWordLine(const CString& text, LineContext& c) {
  CString line = TrimLeft(text);
  if (line.empty()) return true;
  int64_t tab = Find(line, "\t");
  if (tab < 0) {
    Skip(c, kTabNotFound);
    return true;
  }
  std::optional<int32_t> count = ParseCount(TrimRight(TrimLeft(std::string_view(line).substr(tab))));
  if (!count) {
    Skip(c, "Line not stored.", "the count does not fit a 32-bit signed integer");
    return true;
  }
  c.tokens.resize(tab);
  for (int64_t i = 0; i < tab; ++i) c.tokens[i].assign(1, line[i]);
  return AddTokens(c, *count);
}

JobResult List(const JobSettings& s, JobFrontEnd& ui, UndoableAppends& fs) {
  if (auto other = SharedWith(fs, s.dictFile, {&s.writeFile, &s.nodesFile})) return RefuseShared(ui, s.dictFile, *other);
  std::unique_ptr<CDictionary> dict;
  try {
    dict = std::make_unique<CDictionary>(s.dictFile, fs, Engine(s));
  } catch (const FileError& e) {
    return Fail(ui, ErrorOpeningDictionary(e));
  }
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
  return RunJob(s, ui, fs, [&](UndoableAppends& reports) { return Build(s, ui, reports, AddWordLine, true); });
}

JobResult ListDictionary(const JobSettings& s, JobFrontEnd& ui, FileSystem& fs) {
  return RunJob(s, ui, fs, [&](UndoableAppends& reports) { return List(s, ui, reports); });
}

}  // namespace orrelin
