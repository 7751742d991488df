// StringTally: the distinct strings of a run of lines, in the order each
// first came, with what their lines add up to, so that a build can make
// each string once instead of once a line.
//
// A line of a string that is stored already only adds to its count: the
// records of a dictionary, and where they lie, follow from the order in
// which the distinct strings first came. The count adds up; the distinct
// count grows by one for every line that finds its string's count at zero
// (the first line of each string does), so the tally keeps how many times
// that happened and tells each string as that many lines: a line of count
// zero for each time but the last, then one with the sum. Told in order,
// those lines leave the dictionary that the lines themselves leave, when no
// count could leave the 32-bit range on the way (the owner rules that out,
// e.g. by the sum of the counts' magnitudes) and no line was refused.
//
// The lines added wait in a window of a few, whose places in the table are
// fetched from memory while the next lines are read, and are tallied in
// order once the window is full or the tally is read: a tally far larger
// than the processor's caches costs a line about one wait for memory
// rather than two in a row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/strings.h"

namespace orrelin {

class StringTally {
 public:
  StringTally();

  // Tokens hold no NUL byte; no sum of the counts of a string's lines, up
  // to any of them, leaves the 32-bit range.
  void Add(TokenView tokens, int32_t count);
  // A braced list of tokens is a TokenList.
  void Add(const TokenList& tokens, int32_t count) { Add(TokenView(tokens), count); }

  // The lines that stand for the lines added, in order (see above); a
  // string's sum must fit 32 bits. The tokens lie in the tally, valid
  // while it is not changed.
  void ForEachLine(const std::function<void(TokenView tokens, int32_t count)>& visit);

  // The distinct strings, those of one token or more, and their tokens added up.
  size_t strings();
  size_t nonEmptyStrings();
  int64_t tokens();
  // Of the lines added but the few in the window.
  size_t MemoryUsed() const;
  // Forgets every string.
  void Clear();

 private:
  // A string's key: a 1 and its tokens' bytes when every token is one byte
  // (a word), else a 0 and its tokens, each followed by a NUL.
  //
  // The strings lie one after another in entries_, in the order they first
  // came, each as its sum, the lines that found its count at zero, the
  // key's length and the key: a line of a string met before reads one
  // place of the table and the one entry, whose figures lie beside its key.
  static constexpr size_t kSum = 0;      // int32; no count leaves the 32-bit range, as the owner sees to
  static constexpr size_t kZeros = 4;    // uint32: lines that found the count at zero
  static constexpr size_t kLength = 8;   // uint32: the key's bytes
  static constexpr size_t kHead = 12;    // the key follows
  std::string_view Key(size_t entry) const {
    return std::string_view(entries_).substr(entry + kHead, Get(entry + kLength));
  }
  uint32_t Get(size_t at) const;
  void Put(size_t at, uint32_t value);
  void Grow();
  // Tallies the lines in the window, in order.
  void Settle();
  void Tally(std::string_view key, uint64_t hash, int32_t count, size_t tokens);

  std::string entries_;
  size_t strings_ = 0;
  size_t nonEmpty_ = 0;
  int64_t tokens_ = 0;
  // Open addressing: a place holds the high 32 bits of its key's hash
  // above the offset of its entry, or kEmpty. A key's first place is the
  // top bits of its hash, which those 32 hold: the table doubles without
  // reading a key, and a probe of another key's place seldom reads its
  // entry.
  std::vector<uint64_t> table_;
  size_t shift_ = 0;  // the hash's bits below a key's first place

  // The window: the lines' keys one after another in waitingKeys_.
  struct Waiting {
    uint64_t hash;
    size_t keyEnd;
    int32_t count;
    size_t tokens;
  };
  static constexpr size_t kWindow = 16;
  std::array<Waiting, kWindow> waiting_;
  size_t waitingLines_ = 0;
  std::string waitingKeys_;
};

}  // namespace orrelin
