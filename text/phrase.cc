#include "text/phrase.h"

namespace orrelin {

void SplitPhrase(std::string_view phrase, const TokenList& delimiters, TokenList& tokens, TokenList& found) {
  std::string_view rest = phrase;
  if (rest.empty()) return;
  for (;;) {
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
      tokens.emplace_back(rest);
      return;
    }
    tokens.emplace_back(rest.substr(0, chosenAt));
    found.push_back(*chosen);
    size_t after = chosenAt + chosen->size();
    if (after == rest.size()) return;
    rest.remove_prefix(after);
  }
}

}  // namespace orrelin
