// The line rules of the two build jobs on arbitrary text: the first byte picks
// the job and a small shape, the rest is the file read. A build that completes
// must leave a dictionary that the verifier finds sound and that lists again.
// Adding the same file to it must leave the trie of one build of the file
// read twice, and merging the result into a new dictionary must leave sound
// files whose strings and counts list alike.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/jobs.h"
#include "helpers/memenv/memory_file_system.h"
#include "store/check.h"

using namespace orrelin;

namespace {

class SilentFrontEnd : public JobFrontEnd {
 public:
  void Show(const JobMessage&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  MemoryFileSystem fs;
  fs.SetContent("read.txt", std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  JobSettings settings;
  settings.readFile = "read.txt";
  settings.dictFile = "fuzz.dic";
  settings.writeFile = "write.txt";
  settings.nodesFile = "nodes.txt";
  // Small shapes split blocks and grow chains within a few lines.
  settings.stringLength = 2 + (choice >> 1) % 8;
  settings.nodeStrings = 1 + (choice >> 4) % 3;
  settings.transitionStrings = 1 + (choice >> 6) % 3;
  // A small cache, or none: both record paths must build the same sound file.
  settings.cacheMiB = static_cast<int32_t>(size % 2);
  SilentFrontEnd ui;
  const bool words = choice & 1;
  JobResult built = words ? BuildWords(settings, ui, fs) : BuildPhrases(settings, ui, fs);
  if (built != JobResult::kCompleted) std::abort();
  if (!CheckDictionary(settings.dictFile, fs).sound()) std::abort();
  if (ListDictionary(settings, ui, fs) != JobResult::kCompleted) std::abort();
  if (fs.OpenFiles() != 0) std::abort();

  if ((words ? AddWords(settings, ui, fs) : AddPhrases(settings, ui, fs)) != JobResult::kCompleted) std::abort();
  if (!CheckDictionary(settings.dictFile, fs).sound()) std::abort();
  // The add must leave the trie that one build of the lines read twice leaves:
  // the same listing, and the same node dump, which gives every node's offset.
  // (A last line of a lone CR would end in CRLF once a newline follows it.)
  const std::string text = fs.Content("read.txt");
  const bool ended = text.empty() || text.back() == '\n';
  const bool comparable = ended || text.back() != '\r';
  fs.SetContent("twice.txt", text + (ended ? "" : "\n") + text);
  JobSettings twice = settings;
  twice.readFile = "twice.txt";
  twice.dictFile = "twice.dic";
  twice.writeFile = "twice-build.txt";
  if ((words ? BuildWords(twice, ui, fs) : BuildPhrases(twice, ui, fs)) != JobResult::kCompleted) std::abort();
  for (JobSettings* listed : {&settings, &twice}) {
    listed->writeFile = listed->dictFile + ".listing";
    listed->nodesFile = listed->dictFile + ".nodes";
    if (ListDictionary(*listed, ui, fs) != JobResult::kCompleted) std::abort();
  }
  for (auto report : {&JobSettings::writeFile, &JobSettings::nodesFile}) {
    const std::string& added = settings.*report;
    const std::string& built = twice.*report;
    if (comparable && fs.Exists(added) != fs.Exists(built)) std::abort();
    if (comparable && fs.Exists(added) && fs.Content(added) != fs.Content(built)) std::abort();
  }
  JobSettings merged = settings;
  merged.dictFile = "merged.dic";
  merged.nodesFile = "merged.nodes";
  merged.fromFiles = {settings.dictFile};
  if (MergeDictionaries(merged, ui, fs) != JobResult::kCompleted) std::abort();
  if (!CheckDictionary(merged.dictFile, fs).sound()) std::abort();
  // The rows alone: a string added twice with count 0 counts twice among the distinct strings.
  for (JobSettings* listed : {&settings, &merged}) {
    listed->format = ListingFormat::kTsv;
    listed->writeFile = listed->dictFile + ".tsv";
    if (ListDictionary(*listed, ui, fs) != JobResult::kCompleted) std::abort();
  }
  if (fs.Content(settings.writeFile) != fs.Content(merged.writeFile)) std::abort();
  if (fs.OpenFiles() != 0) std::abort();
  return 0;
}
