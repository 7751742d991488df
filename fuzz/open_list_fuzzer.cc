// A dictionary file of arbitrary bytes, opened, listed and dumped as the list
// job does: any outcome but a crash, a hang, a sanitizer report or an error
// other than "damaged" is a finding. A rejected file must be left as it was.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/dictionary.h"
#include "tests/support/memory_file_system.h"
#include "text/report.h"

using namespace orrelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  MemoryFileSystem fs;
  fs.SetContent("fuzz.dic", bytes);
  try {
    CDictionary dictionary("fuzz.dic", fs);
    WriteStrings(dictionary, "list.txt", fs);
    dictionary.WriteNodes("nodes.txt", fs);
    dictionary.Close();
  } catch (const FileError& e) {
    // Only the file's content can fail here: the file system is memory.
    if (!e.damaged() || e.file() != "fuzz.dic") std::abort();
    if (fs.Content("fuzz.dic") != bytes) std::abort();
  }
  if (fs.OpenFiles() != 0) std::abort();
  return 0;
}
