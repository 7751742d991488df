#include "app/jobs.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <memory>
#include <optional>

#include "store/bulk_build.h"
#include "store/dictionary.h"
#include "text/phrase.h"
#include "text/report.h"

namespace orrelin {

namespace {

constexpr char kComplete[] = "Read Write operation complete!";
constexpr char kTabNotFound[] = "Error. Tab not found.";
constexpr int64_t kProgressEvery = 4096;

size_t MemoryBytes(const JobSettings& s) {
  if (s.memoryBytes != 0) return s.memoryBytes < 0 ? 0 : static_cast<size_t>(s.memoryBytes);
  return static_cast<size_t>(s.memoryMiB) << 20;
}

// The record-by-record engine's share of the job's memory: three eighths
// for file pages (unless the page cache is set apart), an eighth for edges.
EngineOptions Engine(const JobSettings& s) {
  EngineOptions engine;
  engine.cacheBytes = s.cacheMiB >= 0 ? static_cast<size_t>(s.cacheMiB) << 20 : MemoryBytes(s) / 8 * 3;
  engine.edgeCacheBytes = MemoryBytes(s) / 8;
  return engine;
}

// Shows the job's one final message and answers the job's result.
JobResult Fail(JobFrontEnd& ui, CString text, CString detail = {}) {
  ui.Show(JobMessage{MessageKind::kError, std::move(text), std::move(detail), {}, 0});
  return JobResult::kFailed;
}

JobResult Complete(JobFrontEnd& ui) {
  ui.Show(JobMessage{MessageKind::kComplete, kComplete, {}, {}, 0});
  return JobResult::kCompleted;
}

void Skip(JobFrontEnd& ui, const CString& file, int64_t line, CString text, CString detail = {}) {
  ui.Show(JobMessage{MessageKind::kSkipped, std::move(text), std::move(detail), file, line});
}

// The message for an error of the dictionary file.
JobResult FailDictionary(JobFrontEnd& ui, const FileError& e) {
  if (e.inUse()) return Fail(ui, Format("Dictionary file %s is in use.", {e.file()}));
  if (e.damaged()) return Fail(ui, Format("Dictionary file %s is damaged: %s.", {e.file(), e.reason()}));
  return Fail(ui, Format("Dictionary file %s cannot be used.", {e.file()}), e.reason());
}

// The message for an error of a file that a build in passes keeps beside the dictionary.
JobResult FailTemporary(JobFrontEnd& ui, const FileError& e) {
  return Fail(ui, Format("Temporary file %s cannot be used.", {e.file()}), e.reason());
}

JobResult FailReport(JobFrontEnd& ui, const FileError& e) {
  return Fail(ui, Format("Text file %s cannot be written.", {e.file()}), e.reason());
}

// One report of a job: the file it goes to, and how it is written.
struct Report {
  const CString& file;
  std::function<void()> write;
};

// Writes the reports in order, going on past one that cannot be written, and
// closes the dictionary. The final message tells a failure of the dictionary
// if there was one, else the first report that could not be written.
template <class Dictionary>
JobResult FinishJob(Dictionary& dict, JobFrontEnd& ui, std::initializer_list<Report> reports) {
  std::optional<FileError> unwritten;
  try {
    for (const Report& report : reports) {
      try {
        report.write();
      } catch (const FileError& e) {
        if (e.file() != report.file) throw;
        if (!unwritten) unwritten = e;
      }
    }
    dict.Close();
  } catch (const FileError& e) {
    if (e.file() != dict.fileName()) return FailTemporary(ui, e);
    return FailDictionary(ui, e);
  }
  if (unwritten) return FailReport(ui, *unwritten);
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
  // While the input is read for the passes.
  bool noting = false;
  int64_t bulkTokens = 0;

  void AddString(const TokenList& tokens, int32_t count) {
    if (noting) {
      // A string that does not fit is refused as the build refuses it.
      if (!bulk->Fits(tokens)) bulk->AddString(tokens, count);
      passes->Note(tokens);
    } else if (records) {
      records->AddString(tokens, count);
    } else {
      bulk->AddString(tokens, count);
      bulkTokens += static_cast<int64_t>(tokens.size());
    }
  }
};

// What a line rule works with besides the line: where the line came from,
// where its string goes, and token lists kept from line to line so that a
// line costs no allocation of them. Lines up to quietThrough were told
// about by an earlier reading: a skipped one is not told again.
struct LineContext {
  BuildTarget& dict;
  JobFrontEnd& ui;
  const CString& file;
  int64_t line = 0;
  TokenList tokens;
  TokenList found;
  int64_t quietThrough = 0;
};

void SkipLine(LineContext& c, CString text, CString detail = {}) {
  if (c.line > c.quietThrough) Skip(c.ui, c.file, c.line, std::move(text), std::move(detail));
}

// Adds the line's string; a refused string is reported and skipped.
// Answers false when the dictionary can take no new string at all.
bool AddTokens(LineContext& c, int32_t count) {
  try {
    c.dict.AddString(c.tokens, count);
  } catch (const FileLimitReached&) {
    return false;
  } catch (const RefusedString& e) {
    SkipLine(c, "Line not stored.", e.what());
  }
  return true;
}

// The listings of a dictionary read back from its file, or held in memory.
void ListInOrder(CDictionary& d, const CString& file, FileSystem& fs) { WriteStrings(d, file, fs); }
void ListInOrder(const BulkDictionary& d, const CString& file, FileSystem& fs) { WriteBuiltStrings(d, file, fs); }
void ListInOrder(PartitionedBuild& d, const CString& file, FileSystem& fs) { WritePartitionedStrings(d, file, fs); }
void ListByCount(CDictionary& d, const CString& file, FileSystem& fs) { WriteStringsByCount(d, file, fs); }
void ListByCount(const BulkDictionary& d, const CString& file, FileSystem& fs) {
  WriteBuiltStringsByCount(d, file, fs);
}

// The reports of a build job, then the dictionary closed.
template <class Dictionary>
JobResult FinishBuild(Dictionary& dict, const JobSettings& s, JobFrontEnd& ui, FileSystem& fs, bool byCount) {
  if (byCount) {
    return FinishJob(dict, ui, {{s.writeFile, [&] { ListByCount(dict, s.writeFile, fs); }},
                                {s.nodesFile, [&] { dict.WriteNodes(s.nodesFile, fs); }}});
  }
  return FinishJob(dict, ui, {{s.writeFile, [&] { ListInOrder(dict, s.writeFile, fs); }}});
}

JobResult FinishBuild(PartitionedBuild& dict, const JobSettings& s, JobFrontEnd& ui, FileSystem& fs) {
  return FinishJob(dict, ui, {{s.writeFile, [&] { ListInOrder(dict, s.writeFile, fs); }}});
}

// The build jobs differ only in how a line becomes a string and which
// reports follow; this is the rest.
using LineRule = bool (*)(const CString& text, LineContext& context);

JobResult StopAtTwoGiB(JobFrontEnd& ui, const JobSettings& s, int64_t line) {
  return Fail(ui, Format("Dictionary file %s has reached the 2 GiB limit of its format.", {s.dictFile}),
              Format("The build stopped at line %d of %s; the lines before it are stored.", {line, s.readFile}));
}

// How far a build has read, over all its readings of the input.
struct Progress {
  int64_t done = 0;
  int64_t total = 0;
};

// Reads the input once more, from its first line, through the line rule.
// Answers the line at which the 2 GiB limit stopped it, or 0.
int64_t ReadAgain(const JobSettings& s, FileSystem& fs, LineContext& c, LineRule addLine, Progress& progress) {
  LineReader reader(s.readFile, fs.OpenSequential(s.readFile));
  CString text;
  for (c.line = 1; reader.ReadLine(&text); ++c.line) {
    if (!addLine(text, c)) return c.line;
    if (c.line % kProgressEvery == 0) c.ui.Progress(progress.done + reader.BytesRead(), progress.total, c.line);
  }
  progress.done += reader.BytesRead();
  return 0;
}

// A phrase build that has used its memory at line `line` starts over in
// passes over ranges of first tokens, each within the memory: a reading of
// the input notes its strings, then the passes build them. A build that
// could reach 2 GiB goes record by record instead.
JobResult BuildInPasses(const JobSettings& s, JobFrontEnd& ui, FileSystem& fs, BuildTarget& dict, LineRule addLine,
                        int64_t line, int64_t inputSize) {
  const double bytesPerToken =
      static_cast<double>(dict.bulk->MemoryUsed()) / static_cast<double>(std::max<int64_t>(dict.bulkTokens, 1));
  dict.passes = std::make_unique<PartitionedBuild>(*dict.bulk);
  LineContext context{dict, ui, s.readFile, 0, {}, {}, line - 1};
  Progress progress{inputSize, inputSize * 3};
  dict.noting = true;
  ReadAgain(s, fs, context, addLine, progress);
  dict.noting = false;
  if (dict.passes->LongestFile() > kMaxFileLength || dict.passes->StringsNoted() >= INT32_MAX) {
    dict.records = dict.passes->StartRecordByRecord(Engine(s));
    context.quietThrough = INT64_MAX;
    progress.total = progress.done + inputSize;
    if (int64_t stop = ReadAgain(s, fs, context, addLine, progress)) {
      dict.records->Close();
      return StopAtTwoGiB(ui, s, stop);
    }
    return FinishBuild(*dict.records, s, ui, fs, false);
  }
  // Each pass within three quarters of the memory less the four bytes kept
  // for every string.
  const double memory = static_cast<double>(MemoryBytes(s));
  const double room = std::max(memory * 3 / 4 - 4.0 * static_cast<double>(dict.passes->StringsNoted()), memory / 8);
  dict.passes->PlanForMemory(static_cast<size_t>(room), bytesPerToken);
  dict.passes->RunPasses([&](const BulkDictionary& pass) { AppendPassStrings(pass, *dict.passes); },
                         [&](int64_t done, int64_t total) {
                           ui.Progress(progress.done + done * inputSize / std::max<int64_t>(total, 1),
                                       progress.done + inputSize, context.line);
                         });
  return FinishBuild(*dict.passes, s, ui, fs);
}

// Whether a phrase build is sure to pass its memory before the end of the
// input, as its memory so far grows with the bytes read: then it goes to
// passes early rather than on the way. Strings repeat more as the input
// goes on, so only a clear excess counts.
bool WillOutgrow(const BulkDictionary& bulk, const LineReader& reader, const JobSettings& s, bool byCount) {
  constexpr int64_t kEnoughRead = int64_t{4} << 20;
  if (byCount || reader.BytesRead() < kEnoughRead || reader.Size() <= 0) return false;
  const double projected = static_cast<double>(bulk.MemoryUsed()) * static_cast<double>(reader.Size()) /
                           static_cast<double>(reader.BytesRead());
  return projected > 2.0 * static_cast<double>(MemoryBytes(s));
}

JobResult Build(const JobSettings& s, JobFrontEnd& ui, FileSystem& fs, LineRule addLine, bool byCount) {
  CString reason;
  std::unique_ptr<LineReader> reader = OpenReadFile(s.readFile, fs, &reason);
  if (!reader) return Fail(ui, Format("Text file %s cannot be opened.", {s.readFile}), reason);
  if (auto other = SharedWith(fs, s.dictFile, {&s.readFile, &s.writeFile, &s.nodesFile})) {
    return RefuseShared(ui, s.dictFile, *other);
  }

  BuildTarget dict;
  try {
    dict.bulk = std::make_unique<BulkDictionary>(s.dictFile, s.stringLength, s.nodeStrings, s.transitionStrings,
                                                 MemoryBytes(s), fs);
  } catch (const std::invalid_argument& e) {
    return Fail(ui, "The dictionary's parameters are out of range.", e.what());
  } catch (const FileError& e) {
    if (e.inUse()) return FailDictionary(ui, e);
    return Fail(ui, Format("Dictionary file %s cannot be created.", {s.dictFile}), e.reason());
  }

  try {
    CString text;
    LineContext context{dict, ui, s.readFile, 0, {}, {}, 0};
    while (reader->ReadLine(&text)) {
      ++context.line;
      if (!dict.records && (dict.bulk->Full() || WillOutgrow(*dict.bulk, *reader, s, byCount))) {
        // A phrase file is read again in passes; the word-count job, whose
        // counts need the record-by-record checks, goes on record by record.
        if (!byCount && MemoryBytes(s) > 0) {
          const int64_t size = reader->Size();
          reader.reset();
          return BuildInPasses(s, ui, fs, dict, addLine, context.line, size);
        }
        dict.records = dict.bulk->GoOnRecordByRecord(Engine(s));
      }
      if (!addLine(text, context)) {
        if (dict.records) {
          dict.records->Close();
        } else {
          dict.bulk->Close();
        }
        return StopAtTwoGiB(ui, s, context.line);
      }
      if (context.line % kProgressEvery == 0) ui.Progress(reader->BytesRead(), reader->Size(), context.line);
    }
    ui.Progress(reader->BytesRead(), reader->Size(), context.line);
  } catch (const FileError& e) {
    if (e.file() == s.readFile) return Fail(ui, Format("Text file %s cannot be read.", {s.readFile}), e.reason());
    if (e.file() != s.dictFile) return FailTemporary(ui, e);
    return FailDictionary(ui, e);
  }
  reader.reset();

  if (dict.records) return FinishBuild(*dict.records, s, ui, fs, byCount);
  return FinishBuild(*dict.bulk, s, ui, fs, byCount);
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
    SkipLine(c, kTabNotFound);
    return true;
  }
  std::optional<int32_t> count = ParseCount(TrimRight(TrimLeft(std::string_view(line).substr(tab))));
  if (!count) {
    SkipLine(c, "Line not stored.", "the count does not fit a 32-bit signed integer");
    return true;
  }
  c.tokens.resize(tab);
  for (int64_t i = 0; i < tab; ++i) c.tokens[i].assign(1, line[i]);
  return AddTokens(c, *count);
}

}  // namespace

JobResult BuildPhrases(const JobSettings& settings, JobFrontEnd& ui, FileSystem& fs) {
  return Build(settings, ui, fs, AddPhraseLine, false);
}

JobResult BuildWords(const JobSettings& settings, JobFrontEnd& ui, FileSystem& fs) {
  return Build(settings, ui, fs, AddWordLine, true);
}

JobResult ListDictionary(const JobSettings& s, JobFrontEnd& ui, FileSystem& fs) {
  if (auto other = SharedWith(fs, s.dictFile, {&s.writeFile, &s.nodesFile})) return RefuseShared(ui, s.dictFile, *other);
  std::unique_ptr<CDictionary> dict;
  try {
    dict = std::make_unique<CDictionary>(s.dictFile, fs, Engine(s));
  } catch (const FileError& e) {
    if (e.damaged() || e.inUse()) return FailDictionary(ui, e);
    return Fail(ui, Format("Dictionary file %s cannot be opened.", {s.dictFile}), e.reason());
  }
  return FinishJob(*dict, ui, {{s.writeFile, [&] { WriteStrings(*dict, s.writeFile, fs); }},
                               {s.nodesFile, [&] { dict->WriteNodes(s.nodesFile, fs); }}});
}

}  // namespace orrelin
