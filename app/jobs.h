// The three jobs behind the front ends: build a dictionary from a phrase
// file, list an existing dictionary, build one from a word-count file. A job
// talks to its front end only through the settings it is given and the
// JobFrontEnd it reports to; the dialog and the command line share them.
#pragma once

#include <cstdint>

#include "platform/file.h"
#include "platform/strings.h"

namespace orrelin {

struct JobSettings {
  CString readFile = "ReadStrings.txt";
  CString dictFile = "Dictionary.dic";
  CString writeFile = "WriteStrings.txt";
  CString nodesFile = "Nodes.txt";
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
};

enum class MessageKind {
  kError,     // the job stops; shown with the error mark
  kSkipped,   // one input line was not stored; the job goes on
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

class JobFrontEnd {
 public:
  virtual ~JobFrontEnd() = default;
  // Shows a message and returns once the user has acknowledged it. A job
  // shows exactly one kError or kComplete message, as its last.
  virtual void Show(const JobMessage& message) = 0;
  // How far the job has read its input: bytes of bytesTotal (0 when the
  // size is unknown) and lines. Called every few thousand lines.
  virtual void Progress(int64_t bytesRead, int64_t bytesTotal, int64_t lines) {
    (void)bytesRead, (void)bytesTotal, (void)lines;
  }
};

enum class JobResult { kCompleted, kFailed };

// Each job runs to its end and answers whether it completed; its last
// message says the same to the user.
JobResult BuildPhrases(const JobSettings& settings, JobFrontEnd& ui, FileSystem& fs = FileSystem::Posix());
JobResult ListDictionary(const JobSettings& settings, JobFrontEnd& ui, FileSystem& fs = FileSystem::Posix());
JobResult BuildWords(const JobSettings& settings, JobFrontEnd& ui, FileSystem& fs = FileSystem::Posix());

}  // namespace orrelin
