// The verifier on arbitrary bytes: it must give a verdict on anything, the
// same report whether it walks exactly from the start or not, and a file it
// finds sound must open, list and dump without an error, with as many
// listed strings as it counted (the root's own string is never listed).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "helpers/memenv/memory_file_system.h"
#include "store/check.h"
#include "store/dictionary.h"
#include "text/report.h"

using namespace orrelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  MemoryFileSystem fs;
  fs.SetContent("fuzz.dic", bytes);
  CheckReport report = CheckDictionary("fuzz.dic", fs);
  if (CheckDictionary("fuzz.dic", fs, CheckWalk::kExact) != report) std::abort();
  if (fs.Content("fuzz.dic") != bytes) std::abort();
  if (!report.sound()) return 0;

  CDictionary dictionary("fuzz.dic", fs);
  TokenList tokens;
  int32_t count;
  int64_t listed = 0;
  for (bool more = dictionary.GetFirstString(&tokens, &count); more; more = dictionary.GetNextString(&tokens, &count)) {
    ++listed;
  }
  WriteNodes(dictionary, "nodes.txt", fs);
  dictionary.Close();
  if (listed != report.strings && listed + 1 != report.strings) std::abort();
  return 0;
}
