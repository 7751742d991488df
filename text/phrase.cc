#include "text/phrase.h"

#include <cstring>

namespace orrelin {

void SplitPhrase(std::string_view phrase, const TokenList& delimiters, std::vector<TokenSpan>& pieces) {
  if (phrase.empty()) return;
  if (delimiters.size() == 1 && delimiters[0].size() == 1) {
    // One delimiter of one byte, as the jobs cut at: a scan for the byte.
    const char cut = delimiters[0][0];
    for (size_t begin = 0;;) {
      const void* at = std::memchr(phrase.data() + begin, cut, phrase.size() - begin);
      const size_t end = at ? static_cast<size_t>(static_cast<const char*>(at) - phrase.data()) : phrase.size();
      pieces.push_back(TokenSpan{static_cast<uint32_t>(begin), static_cast<uint32_t>(end)});
      begin = end + 1;
      if (begin >= phrase.size()) return;
    }
  }
  for (size_t begin = 0;;) {
    const std::string_view rest = phrase.substr(begin);
    const CString* chosen = nullptr;
    size_t chosenAt = 0;
    for (const auto& delimiter : delimiters) {
      if (delimiter.empty()) continue;
      int64_t where = Find(rest, delimiter);
      if (where < 0) continue;
      size_t at = static_cast<size_t>(where);
      if (!chosen || at < chosenAt || (at == chosenAt && delimiter.size() > chosen->size())) {
        chosen = &delimiter;
        chosenAt = at;
      }
    }
    if (!chosen) {
      pieces.push_back(TokenSpan{static_cast<uint32_t>(begin), static_cast<uint32_t>(phrase.size())});
      return;
    }
    pieces.push_back(TokenSpan{static_cast<uint32_t>(begin), static_cast<uint32_t>(begin + chosenAt)});
    begin += chosenAt + chosen->size();
    if (begin == phrase.size()) return;
  }
}

}  // namespace orrelin
