// The list job and the verifier on the same arbitrary bytes must agree: a
// file that check calls damaged is never listed as complete, and a file it
// calls sound is listed as complete. A list job that fails leaves its
// reports as it found them (none here) and the dictionary file untouched.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/jobs.h"
#include "store/check.h"
#include "helpers/memenv/memory_file_system.h"

using namespace orrelin;

namespace {

class QuietFrontEnd : public JobFrontEnd {
 public:
  void Show(const JobMessage&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  MemoryFileSystem fs;
  fs.SetContent("fuzz.dic", bytes);
  const bool sound = CheckDictionary("fuzz.dic", fs).sound();

  JobSettings settings;
  settings.dictFile = "fuzz.dic";
  settings.writeFile = "list.txt";
  settings.nodesFile = "nodes.txt";
  settings.cacheMiB = 0;
  QuietFrontEnd ui;
  const bool listed = ListDictionary(settings, ui, fs) == JobResult::kCompleted;
  if (listed != sound) std::abort();
  if (fs.Content("fuzz.dic") != bytes) std::abort();
  if (!listed && (fs.Exists("list.txt") || fs.Exists("nodes.txt"))) std::abort();
  if (fs.OpenFiles() != 0) std::abort();
  return 0;
}
