#include "app/cli.h"

#include <CLI/CLI.hpp>
#include <chrono>

#include "app/check_command.h"
#include "app/jobs.h"
#include "app/standard_streams.h"
#include "store/dictionary.h"
#include "text/listing.h"

namespace orrelin {

namespace {

// Messages as lines of text: the final message on standard output unless a
// report goes there, errors and skipped lines on standard error, "FILE:LINE: "
// before a message about a line.
class ConsoleFrontEnd : public JobFrontEnd {
 public:
  ConsoleFrontEnd(std::ostream& out, std::ostream& err, bool showProgress, bool reportOnOut)
      : out_(out), err_(err), showProgress_(showProgress), reportOnOut_(reportOnOut) {}

  void Show(const JobMessage& m) override {
    ClearProgress();
    std::ostream& to = m.kind == MessageKind::kComplete && !reportOnOut_ ? out_ : err_;
    if (m.kind == MessageKind::kSkipped) {
      to << m.file << ':' << m.line << ": ";
    } else if (m.kind == MessageKind::kError) {
      to << "orrelin: ";
    }
    to << m.text;
    if (!m.detail.empty()) to << " (" << m.detail << ')';
    to << '\n' << std::flush;
  }

  void Progress(int64_t bytesRead, int64_t bytesTotal, int64_t lines) override {
    if (!showProgress_) return;
    auto now = std::chrono::steady_clock::now();
    if (now - lastShown_ < std::chrono::milliseconds(200)) return;
    lastShown_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    int64_t perSecond = seconds > 0 ? static_cast<int64_t>(lines / seconds) : 0;
    CString percent = bytesTotal > 0 ? Format("%d%% ", {bytesRead * 100 / bytesTotal}) : CString();
    err_ << '\r' << Format("%sread, %d lines, %d lines/s", {percent, lines, perSecond}) << "\033[K" << std::flush;
    shown_ = true;
  }

 private:
  void ClearProgress() {
    if (shown_) err_ << "\r\033[K" << std::flush;
    shown_ = false;
  }

  std::ostream& out_;
  std::ostream& err_;
  bool showProgress_;
  bool reportOnOut_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastShown_{};
};

void AddShapeOptions(CLI::App* command, JobSettings& s) {
  command->add_option("--token-bytes", s.stringLength, "Bytes of a token field, its NUL included (L)")
      ->check(CLI::Range(2, 4096))
      ->capture_default_str();
  command->add_option("--index-slots", s.nodeStrings, "Index slots per node and milestone record (N)")
      ->check(CLI::Range(1, 4096))
      ->capture_default_str();
  command->add_option("--block-slots", s.transitionStrings, "String slots per transition block (T)")
      ->check(CLI::Range(1, 4096))
      ->capture_default_str();
}

void AddCacheOption(CLI::App* command, JobSettings& s) {
  command->add_option("--cache-mib", s.cacheMiB, "Memory for the dictionary file's pages, in MiB (0: none)")
      ->check(CLI::Range(0, 4096))
      ->capture_default_str();
}

void AddNodesOption(CLI::App* command, JobSettings& s) {
  command->add_option("--nodes", s.nodesFile, "File the node dump is appended to (-: standard output)")
      ->capture_default_str();
}

// The form of a listing, as text until parsed, and its separator, given or not.
struct FormatChoice {
  CString format = "listing";
  CString separator;
  bool separatorGiven = false;
};

void AddFormatOptions(CLI::App* command, FormatChoice& f, const char* defaultSeparator) {
  command->add_option("--format", f.format, "Form of the listing: listing (the report), tsv or jsonl")
      ->check(CLI::IsMember({"listing", "tsv", "jsonl"}))
      ->capture_default_str();
  command
      ->add_option("--separator", f.separator,
                   Format("What joins the tokens of a tsv row (default: %s)",
                          {*defaultSeparator ? defaultSeparator : "nothing"}))
      ->each([&f](const std::string&) { f.separatorGiven = true; });
}

// Whether the report file is standard output, by name or as the file it leads to.
bool IsStandardOutput(const CString& name, FileSystem& fs) {
  return name == kStandardStream || fs.SameFile(name, "/dev/stdout");
}

// Prints the statistics of a dictionary, in the form asked for, on standard output.
int RunStats(const CString& dictFile, ListingFormat format, JobFrontEnd& ui, FileSystem& fs) {
  try {
    CDictionary dict(dictFile, fs, kPlainEngine);
    TextAppender out(fs, kStandardStream);
    WriteStatistics(out, dict, format);
    if (!out.Close()) {
      ui.Show(JobMessage{MessageKind::kError, "The standard output cannot be written.", out.error()->reason(), {}, 0});
      return 1;
    }
    dict.Close();
  } catch (const FileError& e) {
    ui.Show(ErrorOpeningDictionary(e));
    return 1;
  }
  return 0;
}

// "orrelin add READ DICT": the lines of a phrase file, or of a word-count
// file with --words, added to an existing dictionary.
CLI::App* AddAddCommand(CLI::App& app, JobSettings& s, bool& words) {
  CLI::App* add = app.add_subcommand("add", "Add a phrase file (or a word-count file) to an existing dictionary, all at once or not at all");
  add->add_option("READ", s.readFile, "Phrase file to read, or word-count file with --words")->required();
  add->add_option("DICT", s.dictFile, "Dictionary file to add to")->required();
  add->add_flag("--words", words, "Read a word-count file (word, tab, count on each line)");
  AddCacheOption(add, s);
  return add;
}

// "orrelin merge DICT FROM...": the strings of other dictionaries, with their counts.
CLI::App* AddMergeCommand(CLI::App& app, JobSettings& s) {
  CLI::App* merge = app.add_subcommand("merge", "Add every string of the FROM dictionaries to DICT (created when missing), all at once or not at all");
  merge->add_option("DICT", s.dictFile, "Dictionary file to add to")->required();
  merge->add_option("FROM", s.fromFiles, "Dictionary files whose strings are added")->required();
  AddCacheOption(merge, s);
  return merge;
}

// "--top K": the listing by count bounded to the K greatest counts.
void AddTopOption(CLI::App* command, JobSettings& s) {
  command->add_option("--top", s.topStrings, "List only the K greatest counts, by count (ties in token order)")
      ->check(CLI::NonNegativeNumber);
}

// "orrelin count DICT STRING...": the count of each string.
CLI::App* AddCountCommand(CLI::App& app, JobSettings& s) {
  CLI::App* count = app.add_subcommand(
      "count", "Print \"count<TAB>string\" for each string (exit 0 when all are stored, 1 when one is not)");
  count->add_option("DICT", s.dictFile, "Dictionary file to read")->required();
  count->add_option("STRING", s.strings, "Strings to look up (-: one a line from standard input)")->required();
  count->add_flag("--words", s.wordStrings, "The strings are words, one token a byte, not phrases cut at \"|\"");
  AddCacheOption(count, s);
  return count;
}

// "--prefix P": the list job's listing of the strings that begin with P.
void AddPrefixOptions(CLI::App* command, JobSettings& s) {
  command->add_option("--prefix", s.prefix, "List only the strings whose tokens begin with those of this one");
  command->add_flag("--words", s.wordStrings,
                    "The prefix is a word, one token a byte, not a phrase cut at \"|\"; tsv rows join nothing");
}

}  // namespace

int RunCommandLine(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err,
                   bool errIsTerminal, FileSystem& base) {
  StandardStreams fs(base, in, out);
  JobSettings s;
  FormatChoice f;
  CLI::App app{"Orrelin builds a counted dictionary of strings in a file on disk and lists it back.", "orrelin"};
  app.set_version_flag("--version", CString("orrelin ") + ORRELIN_VERSION);
  app.require_subcommand(1);

  CLI::App* phrases = app.add_subcommand("phrases", "Build a dictionary from a phrase file (tokens cut at \"|\") and list it");
  phrases->add_option("READ", s.readFile, "Phrase file to read (-: standard input)")->capture_default_str();
  phrases->add_option("DICT", s.dictFile, "Dictionary file to create")->capture_default_str();
  phrases->add_option("WRITE", s.writeFile, "Text file the listing is appended to (-: standard output)")
      ->capture_default_str();
  AddFormatOptions(phrases, f, "|");
  AddShapeOptions(phrases, s);
  AddCacheOption(phrases, s);

  CLI::App* list = app.add_subcommand("list", "List an existing dictionary file and dump its nodes");
  list->add_option("DICT", s.dictFile, "Dictionary file to read")->capture_default_str();
  list->add_option("WRITE", s.writeFile, "Text file the listing is appended to (-: standard output)")
      ->capture_default_str();
  AddFormatOptions(list, f, "|");
  AddNodesOption(list, s);
  AddCacheOption(list, s);
  AddTopOption(list, s);
  AddPrefixOptions(list, s);

  CLI::App* words = app.add_subcommand("words", "Build a dictionary from a word-count file, list it by count and dump its nodes");
  words->add_option("READ", s.readFile, "Word-count file to read (word, tab, count on each line; -: standard input)")
      ->capture_default_str();
  words->add_option("DICT", s.dictFile, "Dictionary file to create")->capture_default_str();
  words->add_option("WRITE", s.writeFile, "Text file the listing is appended to (-: standard output)")
      ->capture_default_str();
  AddFormatOptions(words, f, "");
  AddNodesOption(words, s);
  AddShapeOptions(words, s);
  AddCacheOption(words, s);
  AddTopOption(words, s);

  CLI::App* check = app.add_subcommand("check", "Verify a dictionary file without changing it (exit 1 when damaged)");
  check->add_option("DICT", s.dictFile, "Dictionary file to verify")->required();

  bool wordFile = false;
  CLI::App* add = AddAddCommand(app, s, wordFile);
  CLI::App* merge = AddMergeCommand(app, s);
  CLI::App* count = AddCountCommand(app, s);

  CLI::App* stats = app.add_subcommand("stats", "Print the statistics of a dictionary file");
  stats->add_option("DICT", s.dictFile, "Dictionary file to read")->required();
  stats->add_option("--format", f.format, "Form of the figures: listing (as in the report), tsv or jsonl")
      ->check(CLI::IsMember({"listing", "tsv", "jsonl"}))
      ->capture_default_str();

  try {
    app.parse(argc, argv);
    if (s.dictFile == kStandardStream) {
      throw CLI::ValidationError("DICT", "a dictionary is a file of its own, never the standard input or output");
    }
    if (f.separatorGiven) {
      CString problem = CheckSeparator(f.separator);
      if (!problem.empty()) throw CLI::ValidationError("--separator", problem);
      s.separator = f.separator;
    }
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e, out, err);
    return code == 0 ? 0 : 2;
  }
  s.format = *ParseListingFormat(f.format);

  const bool reportOnOut = IsStandardOutput(s.writeFile, fs) || (!phrases->parsed() && IsStandardOutput(s.nodesFile, fs));
  ConsoleFrontEnd ui(out, err, errIsTerminal, reportOnOut);
  if (check->parsed()) return RunCheck(s.dictFile, out, err, fs);
  if (stats->parsed()) return RunStats(s.dictFile, s.format, ui, fs);
  // A part of the listing comes without the dump of every node, unless it is asked for.
  if (list->parsed() && (s.topStrings >= 0 || s.prefix) && list->get_option("--nodes")->count() == 0) {
    s.dumpNodes = false;
  }
  if (count->parsed()) {
    // As grep answers: 0 when every string is stored, 1 when one is not, 2 when it cannot tell.
    s.writeFile = kStandardStream;
    int64_t absent = 0;
    if (CountStrings(s, ui, &absent, fs) != JobResult::kCompleted) return 2;
    return absent == 0 ? 0 : 1;
  }

  JobResult result;
  if (phrases->parsed()) {
    result = BuildPhrases(s, ui, fs);
  } else if (list->parsed()) {
    result = ListDictionary(s, ui, fs);
  } else if (add->parsed()) {
    result = wordFile ? AddWords(s, ui, fs) : AddPhrases(s, ui, fs);
  } else if (merge->parsed()) {
    result = MergeDictionaries(s, ui, fs);
  } else {
    result = BuildWords(s, ui, fs);
  }
  return result == JobResult::kCompleted ? 0 : 1;
}

}  // namespace orrelin
