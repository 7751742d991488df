// A dictionary file of arbitrary bytes, asked many strings at once and then
// one at a time: the strings are made of the tokens its own bytes hold, so
// that many of them lead somewhere. Any outcome but a crash, a hang, a
// sanitizer report or an error other than "damaged" is a finding, and so is
// any difference between the two: the lookup of many strings reads the
// records on the paths of the strings, as the lookups of one do, so either
// both fail on a damaged record or both answer the same. The file must be
// left as it was.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "helpers/memenv/memory_file_system.h"
#include "store/dictionary.h"

using namespace orrelin;

namespace {

// The runs of non-NUL bytes that a NUL ends, as token fields hold them, up
// to a few dozen; then strings of one, two and three of them in a row, the
// string of no tokens, and each token cut into one-byte tokens.
std::vector<TokenList> Asked(const std::string& bytes) {
  std::vector<std::string> tokens;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size() && tokens.size() < 48; ++i) {
    if (bytes[i] != '\0') continue;
    if (i > start && i - start < 16) tokens.push_back(bytes.substr(start, i - start));
    start = i + 1;
  }
  std::vector<TokenList> asked = {{}};
  for (size_t i = 0; i < tokens.size(); ++i) {
    asked.push_back({tokens[i]});
    if (i + 1 < tokens.size()) asked.push_back({tokens[i], tokens[i + 1]});
    if (i + 2 < tokens.size()) asked.push_back({tokens[i], tokens[i + 1], tokens[i + 2]});
    TokenList bytesOf;
    for (char byte : tokens[i]) bytesOf.emplace_back(1, byte);
    asked.push_back(bytesOf);
  }
  return asked;
}

struct Outcome {
  bool damaged = false;
  std::vector<std::optional<int32_t>> answers;
};

template <typename Ask>
Outcome Answer(const std::string& bytes, Ask ask) {
  MemoryFileSystem fs;
  fs.SetContent("fuzz.dic", bytes);
  Outcome outcome;
  try {
    CDictionary dictionary("fuzz.dic", fs, kPlainEngine);
    outcome.answers = ask(dictionary);
    dictionary.Close();
  } catch (const FileError& e) {
    // Only the file's content can fail here: the file system is memory.
    if (!e.damaged() || e.file() != "fuzz.dic") std::abort();
    outcome.damaged = true;
  }
  if (fs.OpenFiles() != 0 || fs.Content("fuzz.dic") != bytes) std::abort();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<TokenList> asked = Asked(bytes);
  const Outcome many = Answer(bytes, [&](CDictionary& d) { return d.FindStrings(asked); });
  const Outcome one = Answer(bytes, [&](CDictionary& d) {
    std::vector<std::optional<int32_t>> answers;
    for (const TokenList& s : asked) answers.push_back(d.FindString(s));
    return answers;
  });
  if (many.damaged != one.damaged || many.answers != one.answers) std::abort();
  return 0;
}
