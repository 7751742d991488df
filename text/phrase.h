// Cutting a phrase into the tokens of one stored string.
#pragma once

#include <string_view>
#include <vector>

#include "platform/strings.h"

namespace orrelin {

// Cuts phrase, shorter than 4 GiB, from left to right at the earliest
// occurrence of any delimiter, the longest one when several start there,
// and appends where each piece lies in phrase to pieces: the delimiter that
// made a cut is what lies between a piece and the next, or after the last.
// Nothing is trimmed. An empty phrase appends nothing; a delimiter at the
// very end yields no empty token after it. Empty delimiters are skipped.
// pieces is only appended to.
void SplitPhrase(std::string_view phrase, const TokenList& delimiters, std::vector<TokenSpan>& pieces);

}  // namespace orrelin
