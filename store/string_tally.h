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
#pragma once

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
  // to any of them, leaves the 32-bit range. Answers whether the string is
  // new to the tally.
  bool Add(TokenView tokens, int32_t count);
  // A braced list of tokens is a TokenList.
  bool Add(const TokenList& tokens, int32_t count) { return Add(TokenView(tokens), count); }

  // The lines that stand for the lines added, in order (see above); a
  // string's sum must fit 32 bits.
  void ForEachLine(const std::function<void(const TokenList& tokens, int32_t count)>& visit) const;

  size_t strings() const { return entries_.size(); }
  size_t MemoryUsed() const;
  // Forgets every string.
  void Clear();

 private:
  // A string's key in keys_: a 1 and its tokens' bytes when every token is
  // one byte (a word), else a 0 and its tokens, each followed by a NUL.
  struct Entry {
    uint32_t start;
    uint32_t length;
    int32_t sum;     // no count leaves the 32-bit range, as the owner sees to
    uint32_t zeros;  // lines that found the count at zero
  };
  std::string_view Key(const Entry& e) const { return std::string_view(keys_).substr(e.start, e.length); }
  void Grow();

  std::string keys_;
  std::string key_;  // the key of the line being added
  std::vector<Entry> entries_;
  std::vector<uint32_t> table_;  // open addressing over entries
};

}  // namespace orrelin
