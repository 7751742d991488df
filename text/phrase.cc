#include "text/phrase.h"

#include <bit>
#include <cstring>

#include "store/coding.h"

namespace orrelin {

void SplitPhrase(std::string_view phrase, const TokenList& delimiters, std::vector<TokenSpan>& pieces) {
  if (phrase.empty()) return;
  if (delimiters.size() == 1 && delimiters[0].size() == 1) {
    // One delimiter of one byte, as the jobs cut at: eight bytes at a time,
    // each of them equal to the cut marked in its high bit, where a call
    // of memchr a token costs more than the short tokens of a line.
    const auto cut = static_cast<unsigned char>(delimiters[0][0]);
    const char* bytes = phrase.data();
    const size_t size = phrase.size();
    size_t begin = 0;
    auto cutAt = [&](size_t at) {
      pieces.push_back(TokenSpan{static_cast<uint32_t>(begin), static_cast<uint32_t>(at)});
      begin = at + 1;
    };
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    const uint64_t cuts = 0x0101010101010101ull * cut;
    size_t at = 0;
    for (; at + 8 <= size; at += 8) {
      // Byte i of the phrase is byte i of the word from the low end, a zero where the cut is.
      const uint64_t word = DecodeFixed64(reinterpret_cast<const unsigned char*>(bytes) + at) ^ cuts;
      // The high bit of each zero byte, and of no other: the sum of the low
      // seven bits and 0x7F reaches the high bit unless all seven are zero.
      uint64_t zero = ~(((word & kLow7) + kLow7) | word | kLow7);
      for (; zero != 0; zero &= zero - 1) cutAt(at + static_cast<size_t>(std::countr_zero(zero)) / 8);
    }
    for (; at < size; ++at) {
      if (static_cast<unsigned char>(bytes[at]) == cut) cutAt(at);
    }
    // A cut at the end leaves no piece after it.
    if (begin < size) cutAt(size);
    return;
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
