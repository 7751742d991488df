// A dictionary file of arbitrary bytes, opened, listed and dumped as the list
// job does, once record by record and once through a cache of a few pages
// with chain directories: any outcome but a crash, a hang, a sanitizer report
// or an error other than "damaged" is a finding, and so is any difference
// between the two (the engines promise the same results). A rejected file
// must be left as it was.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "helpers/memenv/memory_file_system.h"
#include "store/dictionary.h"
#include "store/page_cache.h"
#include "text/report.h"

using namespace orrelin;

namespace {

struct Outcome {
  std::optional<std::string> rejection;
  std::string file, listing, nodes;

  bool operator==(const Outcome&) const = default;
};

Outcome OpenListDump(const std::string& bytes, EngineOptions engine) {
  MemoryFileSystem fs;
  fs.SetContent("fuzz.dic", bytes);
  Outcome outcome;
  try {
    CDictionary dictionary("fuzz.dic", fs, engine);
    WriteStrings(dictionary, "list.txt", fs);
    WriteNodes(dictionary, "nodes.txt", fs);
    dictionary.Close();
  } catch (const FileError& e) {
    // Only the file's content can fail here: the file system is memory.
    if (!e.damaged() || e.file() != "fuzz.dic") std::abort();
    if (fs.Content("fuzz.dic") != bytes) std::abort();
    outcome.rejection = e.reason();
  }
  if (fs.OpenFiles() != 0) std::abort();
  outcome.file = fs.Content("fuzz.dic");
  if (fs.Exists("list.txt")) outcome.listing = fs.Content("list.txt");
  if (fs.Exists("nodes.txt")) outcome.nodes = fs.Content("nodes.txt");
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const EngineOptions tiny{4 * PageCache::kPageSize, 1, 16, 128};
  if (!(OpenListDump(bytes, kPlainEngine) == OpenListDump(bytes, tiny))) std::abort();
  return 0;
}
