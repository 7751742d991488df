// The bulk builder against the plain record-by-record engine on arbitrary
// strings: the first byte picks L, N and T, the second the string from which
// the bulk build goes on record by record (0: never), the rest is lines of
// tokens cut at '|', each counted by its length (mod 5, less one). Both must
// leave the same file on every meaningful byte, listing, listing by count,
// node dump and refusals; so must the bulk build of the lines a tally of
// them tells, as the word-count job builds in memory. So must the word-count job's passes, over ranges
// that begin at the first token of every third line, the strings tallied
// when the second byte is odd; and again with the first token of every
// fourth line of two tokens or more split at its second token. The same lines counted once each, as the
// phrase job counts them, go through a build in passes too, its ranges cut
// before the first token of every third line, as many ranges a pass as the
// second byte says (mod 3, plus one). Each string cut to its first token,
// they go through a build of one-token strings out of memory.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tests/store/differential_build.h"

using namespace orrelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  BuildInput input;
  input.l = 2 + data[0] % 8;
  input.n = 1 + (data[0] >> 3) % 3;
  input.t = 1 + (data[0] >> 5) % 4;
  if (data[1] != 0) input.handOverAt = data[1] - 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    TokenList tokens;
    for (std::string_view left = line; !line.empty(); left.remove_prefix(left.find('|') + 1)) {
      tokens.emplace_back(left.substr(0, left.find('|')));
      if (left.find('|') == std::string_view::npos) break;
    }
    input.strings.push_back({tokens, static_cast<int32_t>(line.size() % 5) - 1});
  }
  const BuildOutcome plain = BuildPlain(input);
  if (!(BuildBulk(input) == plain)) std::abort();
  if (!(BuildBulkFromTally(input) == plain)) std::abort();
  std::vector<CString> boundaries;
  for (size_t i = 1; i < input.strings.size(); i += 3) {
    if (!input.strings[i].first.empty()) boundaries.push_back(input.strings[i].first[0]);
  }
  std::sort(boundaries.begin(), boundaries.end());
  boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
  // Up to three passes at once; the strings interned in one batch or in
  // batches of a few dozen bytes.
  const size_t workers = 1 + data[1] / 6 % 3;
  const size_t noteBatch = data[0] % 2 == 0 ? PartitionedBuild::kNoteBatchBytes : 1 + data[1] % 64;
  if (!(BuildCountedInPasses(input, boundaries, data[1] % 2 == 1, workers, noteBatch) == plain)) std::abort();
  std::vector<PartitionedBuild::SplitCut> splits;
  for (size_t i = 3; i < input.strings.size(); i += 4) {
    if (input.strings[i].first.size() > 1) splits.emplace_back(input.strings[i].first[0], input.strings[i].first[1]);
  }
  if (!(BuildCountedInPasses(input, boundaries, data[1] % 2 == 1, workers, noteBatch, splits) == plain)) std::abort();
  boundaries.clear();
  for (size_t i = 0; i < input.strings.size(); ++i) {
    input.strings[i].second = 1;
    if (i % 3 == 2 && !input.strings[i].first.empty()) boundaries.push_back(input.strings[i].first[0]);
  }
  std::sort(boundaries.begin(), boundaries.end());
  boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
  // A phrase build lists in token order only: it makes no listing by count.
  BuildOutcome phrases = BuildPlain(input);
  phrases.byCount.clear();
  if (!(BuildPartitioned(input, boundaries, 1 + data[1] % 3, workers, noteBatch) == phrases)) std::abort();
  // Each string cut to its first token, built out of memory, sorting in a
  // few KiB at a time.
  for (auto& string : input.strings) string.first.resize(std::min<size_t>(string.first.size(), 1));
  BuildOutcome leaves = BuildPlain(input);
  leaves.byCount.clear();
  if (!(BuildLeafRoot(input, 1024 + 64 * size_t{data[1]}) == leaves)) std::abort();
  return 0;
}
