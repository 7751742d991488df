// Cutting a phrase into the tokens of one stored string.
#pragma once

#include <string_view>

#include "platform/strings.h"

namespace orrelin {

// Cuts phrase from left to right at the earliest occurrence of any delimiter,
// the longest one when several start there, and appends the pieces to tokens
// and each delimiter that made a cut to found. Nothing is trimmed. An empty
// phrase appends nothing; a delimiter at the very end yields no empty token
// after it. Empty delimiters are skipped. The output lists are only appended to.
void SplitPhrase(std::string_view phrase, const TokenList& delimiters, TokenList& tokens, TokenList& found);

}  // namespace orrelin
