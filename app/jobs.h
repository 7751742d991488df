// The three jobs behind the front ends: build a dictionary from a phrase
// file, list an existing dictionary, build one from a word-count file. A job
// talks to its front end only through the settings it is given and the
// JobFrontEnd it reports to; the dialog and the command line share them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/file.h"
#include "platform/strings.h"
#include "text/listing.h"

namespace orrelin {

struct JobSettings {
  CString readFile = "ReadStrings.txt";
  CString dictFile = "Dictionary.dic";
  CString writeFile = "WriteStrings.txt";
  CString nodesFile = "Nodes.txt";
  // The dictionaries a merge adds to dictFile.
  std::vector<CString> fromFiles;
  // When not negative, a listing by count holds only this many strings,
  // those with the greatest counts, and the list job lists by count.
  int64_t topStrings = -1;
  // Whether the list job appends the node dump to nodesFile.
  bool dumpNodes = true;
  // The strings a count looks up, as given; "-" stands for the lines of
  // standard input, one string a line.
  std::vector<CString> strings;
  // The list job lists only the strings that begin with this one.
  std::optional<CString> prefix;
  // Whether the strings of a count and the prefix are words, cut into one
  // token a byte, rather than phrases cut at "|".
  bool wordStrings = false;
  // The shape of a dictionary that a build job creates.
  int32_t stringLength = 10;
  int32_t nodeStrings = 2;
  int32_t transitionStrings = 2;
  // Memory a job keeps for its dictionary: a build makes it in memory up to
  // this much and goes on record by record past it; the record-by-record
  // engine keeps file pages and edges in it. 0: record by record, nothing kept.
  int32_t memoryMiB = 64;
  // The file pages' part of it, when set apart (-1: three eighths of memoryMiB).
  int32_t cacheMiB = -1;
  // When not 0, the memory in bytes instead of memoryMiB (negative: none),
  // so that a test can make a small input outgrow it.
  int64_t memoryBytes = 0;
  // The form of the listing (text/listing.h), and what joins the tokens of a
  // tsv row: when not given, "|" for phrases and listed dictionaries and
  // nothing for the one-byte tokens of the word-count job.
  ListingFormat format = ListingFormat::kListing;
  std::optional<CString> separator;
};

enum class MessageKind {
  kError,     // the job stops; shown with the error mark
  kSkipped,   // one input line was not stored; the job goes on
  kTally,     // after the last kSkipped of a job: how many lines were not stored
  kComplete,  // the job's final message when it completed
};

struct JobMessage {
  MessageKind kind;
  CString text;
  // The system's reason behind an error, or why a line was skipped; may be empty.
  CString detail;
  // For kSkipped: the input file and the 1-based number of the line.
  CString file;
  int64_t line = 0;
};

// The parts of a job, in the order they come; a job has some of them.
enum class JobPhase {
  kReading,   // the input file, line by line: done and total in bytes
  kListing,   // the listing: strings listed of the distinct string count
  kNodeDump,  // the node dump: nodes dumped of the node count
};

// How far a job is in its phase. total is 0 when unknown (input from a pipe);
// done may pass a total that the dictionary's counts only estimate.
struct JobProgress {
  JobPhase phase;
  int64_t done;
  int64_t total;
  int64_t lines = 0;  // while reading
};

class JobFrontEnd {
 public:
  virtual ~JobFrontEnd() = default;
  // Shows a message and returns once the user has acknowledged it. A job
  // shows exactly one kError or kComplete message, as its last.
  virtual void Show(const JobMessage& message) = 0;
  // Called every few thousand lines, strings or nodes, and at the end of
  // each phase, with done == total.
  virtual void Progress(const JobProgress& progress) { (void)progress; }
};

enum class JobResult { kCompleted, kFailed };

// Each job runs to its end and answers whether it completed; its last
// message says the same to the user.
JobResult BuildPhrases(const JobSettings& settings, JobFrontEnd& ui, FileSystem& fs = FileSystem::Posix());
JobResult ListDictionary(const JobSettings& settings, JobFrontEnd& ui, FileSystem& fs = FileSystem::Posix());
JobResult BuildWords(const JobSettings& settings, JobFrontEnd& ui, FileSystem& fs = FileSystem::Posix());

// The commands that change an existing dictionary, all at once or not at
// all: until one completes, dictFile keeps every byte it had, whatever
// stops it (an error, a full disk, a kill). The change is made on a copy
// that then takes the dictionary's place (see platform/replacement.h).
//
// AddPhrases and AddWords add the lines of readFile, with the line rules and
// messages of BuildPhrases and BuildWords, to the dictionary dictFile, which
// must exist; the file then holds exactly what one build of its lines
// followed by readFile's would have left. A line the dictionary refuses is
// skipped as in a build; a line that would take the file past 2 GiB fails
// the whole command.
JobResult AddPhrases(const JobSettings& settings, JobFrontEnd& ui, FileSystem& fs = FileSystem::Posix());
JobResult AddWords(const JobSettings& settings, JobFrontEnd& ui, FileSystem& fs = FileSystem::Posix());
// Adds every stored string of each of fromFiles, with its count, to
// dictFile, which is created with the shape of the first when it does not
// exist. A string that dictFile cannot store (a token longer than its token
// field, a count out of range) fails the whole merge, naming both files.
JobResult MergeDictionaries(const JobSettings& settings, JobFrontEnd& ui, FileSystem& fs = FileSystem::Posix());

// Looks each string up in dictFile, reading only the records on its path,
// and appends "count<TAB>string" for it to writeFile in the order given, 0
// for a string that is not stored; *absent is how many were not. Shows a
// message only when it fails: the answers are its report.
JobResult CountStrings(const JobSettings& settings, JobFrontEnd& ui, int64_t* absent,
                       FileSystem& fs = FileSystem::Posix());

// The error message for an existing dictionary that cannot be opened (the
// list job's), for commands that open one too.
JobMessage ErrorOpeningDictionary(const FileError& error);

}  // namespace orrelin
