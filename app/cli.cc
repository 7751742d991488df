#include "app/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>

#include "app/check_command.h"
#include "app/jobs.h"
#include "app/standard_streams.h"
#include "store/dictionary.h"
#include "text/listing.h"

namespace orrelin {

namespace {

constexpr char kDescription[] = "Orrelin builds a counted dictionary of strings in a file on disk and lists it back.";

// The main help's closing sections: a line of example per command, and what
// the exit status says.
constexpr char kFooter[] =
    "Examples:\n"
    "  orrelin phrases phrases.txt d.dic listing.txt     build from a phrase file, append the listing\n"
    "  orrelin list d.dic - --format tsv | sort -t$'\\t' -k1,1nr | head\n"
    "                                                    the most frequent strings of a dictionary\n"
    "  orrelin words - d.dic - < words.txt               word counts from standard input, by count\n"
    "  orrelin check d.dic                               verify a dictionary file\n"
    "  orrelin stats d.dic --format jsonl                its statistics as one JSON object\n"
    "  orrelin count d.dic - < strings.txt               the count of each string, one a line\n"
    "  orrelin add more.txt d.dic                        add a phrase file, all of it or nothing\n"
    "  orrelin help phrases                              the options of one command\n"
    "\n"
    "Exit status:\n"
    "  0  the job completed, also when it skipped some lines; check: the file is sound\n"
    "  1  the job stopped on an error or could not write a report; check: the file is damaged\n"
    "  2  the command line is wrong\n"
    "  count, as grep: 0 every string is stored, 1 one is not, 2 it cannot tell\n";

// The commands, in the order of the help.
constexpr const char* kCommands[] = {"phrases", "list", "words", "check", "stats", "count", "add", "merge", "help"};

// The names of the phases on the progress line.
const char* PhaseName(JobPhase phase) {
  switch (phase) {
    case JobPhase::kReading: return "reading";
    case JobPhase::kListing: return "listing";
    case JobPhase::kNodeDump: return "node dump";
  }
  return "";
}

// Messages as lines of text: the final message on standard output unless a
// report goes there, errors and skipped lines on standard error, "FILE:LINE: "
// before a message about a line. Progress, when shown, is one line on
// standard error that each report rewrites.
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

  void Progress(const JobProgress& p) override {
    if (!showProgress_) return;
    auto now = std::chrono::steady_clock::now();
    // A new phase and the end of one show at once; between, a few times a second is enough.
    const bool ends = p.total > 0 && p.done == p.total;
    if (p.phase == phase_ && !ends && now - lastShown_ < std::chrono::milliseconds(200)) return;
    if (p.phase != phase_) phaseStart_ = now;
    phase_ = p.phase;
    lastShown_ = now;
    CString line = PhaseName(p.phase);
    if (p.total > 0) AppendFormat(line, " %d%%", {std::min<int64_t>(p.done * 100 / p.total, 100)});
    if (p.phase == JobPhase::kReading) {
      double seconds = std::chrono::duration<double>(now - phaseStart_).count();
      int64_t perSecond = seconds > 0 ? static_cast<int64_t>(p.lines / seconds) : 0;
      AppendFormat(line, ", %d lines, %d lines/s", {p.lines, perSecond});
    } else {
      const char* unit = p.phase == JobPhase::kListing ? "strings" : "nodes";
      AppendFormat(line, ", %d of %d %s", {p.done, p.total, unit});
    }
    err_ << '\r' << line << "\033[K" << std::flush;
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
  std::optional<JobPhase> phase_;
  std::chrono::steady_clock::time_point phaseStart_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastShown_{};
};

// A whole number from min to max; tells a text that is no number from one out of range.
CLI::Validator Number(int32_t min, int32_t max) {
  return CLI::Validator(
      [min, max](std::string& text) -> std::string {
        int64_t value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc::invalid_argument || end != text.data() + text.size()) {
          return "'" + text + "' is not a number";
        }
        if (error != std::errc() || value < min || value > max) {
          return Format("%s is not in %d to %d", {text, min, max});
        }
        return {};
      },
      "");
}

// An option of a number, named by the letter its help uses for it.
void AddNumberOption(CLI::App* command, const char* name, const char* value, int32_t& target, int32_t min,
                     int32_t max, const char* help) {
  command->add_option(name, target, Format("%s: %d to %d (default %d)", {help, min, max, target}))
      ->check(Number(min, max))
      ->option_text(value);
}

// A file name argument, with the default a front end gives it.
void AddFileArgument(CLI::App* command, const char* name, CString& target, const CString& help) {
  command->add_option(name, target, Format("%s (default %s)", {help, target}))->type_name("");
}

void AddShapeOptions(CLI::App* command, JobSettings& s) {
  AddNumberOption(command, "--token-bytes", "L", s.stringLength, 2, kMaxParameter,
                  "Token field bytes, NUL included, so tokens of L-1 bytes");
  AddNumberOption(command, "--index-slots", "N", s.nodeStrings, 1, kMaxParameter,
                  "Index slots per node and milestone record");
  AddNumberOption(command, "--block-slots", "T", s.transitionStrings, 1, kMaxParameter,
                  "String slots per transition block");
}

void AddMemoryOptions(CLI::App* command, JobSettings& s) {
  AddNumberOption(command, "--memory-mib", "M", s.memoryMiB, 0, 65536,
                  "MiB of memory for the dictionary: a build makes it there, the record-by-record engine keeps "
                  "file pages and edges there; 0 for none");
  command->add_option("--cache-mib", s.cacheMiB,
                      "MiB of it for the dictionary file's pages (default three eighths; five for list, which keeps "
                      "no edges)")
      ->check(Number(0, 4096))
      ->option_text("M");
}

void AddNodesOption(CLI::App* command, JobSettings& s) {
  command
      ->add_option("--nodes", s.nodesFile,
                   Format("File to append the node dump to, - for standard output (default %s)", {s.nodesFile}))
      ->option_text("FILE");
}

// The form of a listing, as text until parsed, and its separator, given or not.
struct FormatChoice {
  CString format = "listing";
  CString separator;
  bool separatorGiven = false;
};

void AddFormatOption(CLI::App* command, FormatChoice& f, const char* help) {
  command->add_option("--format", f.format, Format("%s (default listing)", {help}))
      ->check(CLI::IsMember({"listing", "tsv", "jsonl"}))
      ->option_text("F");
}

void AddListingOptions(CLI::App* command, FormatChoice& f, const char* defaultSeparator) {
  AddFormatOption(command, f, "Form of the listing: listing (the report), tsv or jsonl");
  command
      ->add_option("--separator", f.separator,
                   Format("What joins the tokens of a tsv row (default %s)",
                          {*defaultSeparator ? Format("\"%s\"", {defaultSeparator}) : CString("nothing")}))
      ->option_text("S")
      ->each([&f](const std::string&) { f.separatorGiven = true; });
}

CLI::App* AddCommand(CLI::App& app, const char* name, const char* help, const char* example) {
  CLI::App* command = app.add_subcommand(name, help);
  command->group("Commands");
  command->footer(Format("Example:\n  %s\n", {example}));
  return command;
}

// The edits that turn a into b: an insertion, a removal or a change of one byte each.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool IsCommand(std::string_view name) {
  return std::find(std::begin(kCommands), std::end(kCommands), name) != std::end(kCommands);
}

// The command a typo or an unfinished name most likely stands for; null when none does.
const char* NearestCommand(std::string_view name) {
  const char* nearest = nullptr;
  size_t best = 3;  // more edits than two is no typo
  for (const char* command : kCommands) {
    const size_t distance = EditDistance(name, command);
    if (distance < best) {
      best = distance;
      nearest = command;
    }
  }
  for (const char* command : kCommands) {
    if (nearest == nullptr && !name.empty() && std::string_view(command).starts_with(name)) nearest = command;
  }
  return nearest;
}

int RefuseCommand(std::string_view name, std::ostream& err) {
  err << "orrelin: '" << name << "' is not an orrelin command";
  if (const char* nearest = NearestCommand(name)) {
    err << "; did you mean '" << nearest << "'?\n";
  } else {
    err << "; 'orrelin help' lists them.\n";
  }
  return 2;
}

// The status of a command whose product is what it wrote to out (a help, a
// check's summary): no success when out could not take it all, a full disk
// or a closed pipe.
int Written(int status, std::ostream& out, std::ostream& err) {
  if (out.flush()) return status;
  err << "orrelin: The standard output cannot be written.\n";
  return status == 0 ? 1 : status;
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
  CLI::App* add = AddCommand(app, "add",
                             "Add a phrase file (or a word-count file) to an existing dictionary, all of it or nothing",
                             "orrelin add more.txt d.dic");
  add->add_option("READ", s.readFile, "Phrase file, or word-count file with --words; - for standard input")
      ->required()
      ->type_name("");
  add->add_option("DICT", s.dictFile, "Dictionary file to add to")->required()->type_name("");
  add->add_flag("--words", words, "READ is a word-count file (word, tab, count a line)");
  AddMemoryOptions(add, s);
  return add;
}

// "orrelin merge DICT FROM...": the strings of other dictionaries, with their counts.
CLI::App* AddMergeCommand(CLI::App& app, JobSettings& s) {
  CLI::App* merge = AddCommand(app, "merge",
                               "Add every string of the FROM dictionaries to DICT, created when missing; all or nothing",
                               "orrelin merge all.dic monday.dic tuesday.dic");
  merge->add_option("DICT", s.dictFile, "Dictionary file to add to")->required()->type_name("");
  merge->add_option("FROM", s.fromFiles, "Dictionary files whose strings are added")->required()->type_name("");
  AddMemoryOptions(merge, s);
  return merge;
}

// "--top K": the listing by count bounded to the K greatest counts.
void AddTopOption(CLI::App* command, JobSettings& s) {
  command->add_option("--top", s.topStrings, "List only the K greatest counts, by count (ties in token order)")
      ->check(Number(0, INT32_MAX))
      ->option_text("K");
}

// "orrelin count DICT STRING...": the count of each string.
CLI::App* AddCountCommand(CLI::App& app, JobSettings& s) {
  CLI::App* count = AddCommand(app, "count",
                               "Print \"count<TAB>string\" for each string (exit 0 when all are stored, 1 when one is not)",
                               "orrelin count d.dic 'north|wind' - < more-strings.txt");
  count->add_option("DICT", s.dictFile, "Dictionary file to read")->required()->type_name("");
  count->add_option("STRING", s.strings, "Strings to look up; - for one a line from standard input")
      ->required()
      ->type_name("");
  count->add_flag("--words", s.wordStrings, "The strings are words, one token a byte, not phrases cut at \"|\"");
  AddMemoryOptions(count, s);
  // A count keeps no file pages or edges: its memory holds the strings it looks up together.
  count->get_option("--memory-mib")
      ->description(
          "MiB of memory for the lookup: three quarters of it hold the strings looked up together; 0 for one at a time");
  count->get_option("--cache-mib")->description("Kept for scripts: a count holds no file pages");
  return count;
}

// "--prefix P": the list job's listing of the strings that begin with P.
void AddPrefixOptions(CLI::App* command, JobSettings& s) {
  command->add_option("--prefix", s.prefix, "List only the strings whose tokens begin with those of this one")
      ->option_text("P");
  command->add_flag("--words", s.wordStrings,
                    "The prefix is a word, one token a byte, not a phrase cut at \"|\"; tsv rows join nothing");
}

}  // namespace

int RunCommandLine(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err,
                   bool errIsTerminal, FileSystem& base) {
  // The command is the first argument that is not an option: the program's
  // own options take no values.
  bool commandGiven = false, helpOrVersion = false;
  for (int i = 1; i < argc && !commandGiven; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("-")) {
      helpOrVersion = helpOrVersion || arg == "-h" || arg == "--help" || arg == "-V" || arg == "--version";
      continue;
    }
    if (!IsCommand(arg)) return RefuseCommand(arg, err);
    commandGiven = true;
  }
  if (!commandGiven && !helpOrVersion) {
    err << "orrelin: a command is required; 'orrelin help' lists them.\n";
    return 2;
  }

  StandardStreams fs(base, in, out);
  JobSettings s;
  FormatChoice f;
  CLI::App app{kDescription, "orrelin"};
  app.set_version_flag("-V,--version", CString("orrelin ") + ORRELIN_VERSION);
  app.require_subcommand(1);
  app.get_formatter()->label("SUBCOMMAND", "COMMAND");
  app.get_formatter()->label("Positionals", "Arguments");
  app.get_formatter()->column_width(26);
  app.failure_message([](const CLI::App* top, const CLI::Error& e) {
    CString command;
    for (const CLI::App* sub : top->get_subcommands()) command = " " + sub->get_name();
    return Format("orrelin: %s\n'orrelin help%s' tells more.\n", {e.what(), command});
  });

  CLI::App* phrases = AddCommand(app, "phrases", "Build a dictionary from a phrase file (tokens cut at \"|\") and list it",
                                 "orrelin phrases phrases.txt d.dic listing.txt --format tsv");
  AddFileArgument(phrases, "READ", s.readFile, "Phrase file to read, - for standard input");
  AddFileArgument(phrases, "DICT", s.dictFile, "Dictionary file to create");
  AddFileArgument(phrases, "WRITE", s.writeFile, "File to append the listing to, - for standard output");
  AddListingOptions(phrases, f, "|");
  AddShapeOptions(phrases, s);
  AddMemoryOptions(phrases, s);

  CLI::App* list = AddCommand(app, "list", "List an existing dictionary file and dump its nodes",
                              "orrelin list d.dic - --format tsv | sort -t$'\\t' -k1,1nr | head");
  AddFileArgument(list, "DICT", s.dictFile, "Dictionary file to read");
  AddFileArgument(list, "WRITE", s.writeFile, "File to append the listing to, - for standard output");
  AddListingOptions(list, f, "|");
  AddNodesOption(list, s);
  AddMemoryOptions(list, s);
  AddTopOption(list, s);
  AddPrefixOptions(list, s);

  CLI::App* words = AddCommand(app, "words",
                               "Build a dictionary from a word-count file, list it by count and dump its nodes",
                               "orrelin words - d.dic - < words.txt");
  AddFileArgument(words, "READ", s.readFile,
                  "Word-count file to read, - for standard input");
  AddFileArgument(words, "DICT", s.dictFile, "Dictionary file to create");
  AddFileArgument(words, "WRITE", s.writeFile, "File to append the listing to, - for standard output");
  AddListingOptions(words, f, "");
  AddNodesOption(words, s);
  AddShapeOptions(words, s);
  AddMemoryOptions(words, s);

  CLI::App* check = AddCommand(app, "check", "Verify a dictionary file without changing it (exit 1 when damaged)",
                               "orrelin check d.dic");
  check->add_option("DICT", s.dictFile, "Dictionary file to verify")->required()->type_name("");

  CLI::App* stats = AddCommand(app, "stats", "Print the statistics of a dictionary file", "orrelin stats d.dic --format tsv");
  stats->add_option("DICT", s.dictFile, "Dictionary file to read")->required()->type_name("");
  AddFormatOption(stats, f, "Form of the figures: listing (the report's), tsv or jsonl");

  CLI::App* count = AddCountCommand(app, s);
  bool wordFile = false;
  CLI::App* add = AddAddCommand(app, s, wordFile);
  CLI::App* merge = AddMergeCommand(app, s);

  CString helpTopic;
  CLI::App* help = AddCommand(app, "help", "Show this help, or the help of one command", "orrelin help words");
  help->add_option("COMMAND", helpTopic, "The command to tell of")->type_name("");

  app.footer(kFooter);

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
    return code == 0 ? Written(0, out, err) : 2;
  }

  if (help->parsed()) {
    if (helpTopic.empty()) {
      // Not app.help(): once a command is chosen, that tells the command's help.
      out << app.get_formatter()->make_help(&app, "orrelin", CLI::AppFormatMode::Normal);
      return Written(0, out, err);
    }
    if (!IsCommand(helpTopic)) return RefuseCommand(helpTopic, err);
    out << app.get_subcommand(helpTopic)->help("orrelin");
    return Written(0, out, err);
  }

  s.format = *ParseListingFormat(f.format);
  const bool reportOnOut =
      IsStandardOutput(s.writeFile, fs) || (!phrases->parsed() && IsStandardOutput(s.nodesFile, fs));
  ConsoleFrontEnd ui(out, err, errIsTerminal, reportOnOut);
  if (check->parsed()) return Written(RunCheck(s.dictFile, out, err, fs), out, err);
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
