// FirstTokenRanks: the first tokens of a build's strings ranked in token
// order without holding them in memory, for a root with more children than
// the memory could name.
//
// The tokens noted are kept in memory up to a budget, then sorted and
// written as a run (a token once, with the first string that had it and how
// many strings had it) to a temporary file beside the dictionary. Finish
// merges the runs into the vocabulary, every distinct token in token order
// with its rank, first string and number of strings, and sorts the first
// strings back into the order of the strings, each with its token's rank,
// the same way: runs of a budget each, merged as they are read.
//
// The files are DICT.first-tokens (the runs of tokens, let go once merged),
// DICT.vocabulary and DICT.first-strings (TemporaryStream, KeyedRuns:
// removed as they are made). The first takes about the bytes of the tokens
// noted and 12 bytes a token of every run; the other two about the bytes of
// the distinct tokens and 32 bytes a distinct token. Memory: the budget, and 256 KiB a run while runs are merged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/strings.h"
#include "store/keyed_runs.h"
#include "store/temporary_stream.h"

namespace orrelin {

class FirstTokenRanks {
 public:
  // Makes no file until it needs one. memoryBytes, below 4 GiB (a run's
  // tokens are found by 32-bit offsets), bounds what a run holds.
  FirstTokenRanks(FileSystem& fs, CString dictFile, size_t memoryBytes);
  ~FirstTokenRanks();

  FirstTokenRanks(const FirstTokenRanks&) = delete;
  FirstTokenRanks& operator=(const FirstTokenRanks&) = delete;

  // Notes the first token of string number `string`; strings are noted in
  // increasing number. Throws FileError when a run cannot be written.
  void Note(uint32_t string, std::string_view token);
  // Merges the runs. Throws FileError. Once only, and nothing is noted after it.
  void Finish();

  // The distinct tokens, once finished.
  uint32_t tokens() const { return tokens_; }
  // Every distinct token in token order, its rank counted from 0: its
  // text, the first string that had it and how many strings had it, until
  // visit answers false. Throws FileError.
  void ForEachToken(const std::function<bool(uint32_t rank, std::string_view token, uint32_t first, uint32_t strings)>& visit);
  // The first string of every distinct token, in increasing number, with
  // the token's rank and how many strings had it. Throws FileError.
  void ForEachFirstString(const std::function<void(uint32_t string, uint32_t rank, uint32_t strings)>& visit);

 private:
  struct Run {
    int64_t from, to;
  };
  void WriteTokenRun();

  FileSystem& fs_;
  CString dictFile_;
  size_t memoryBytes_;
  // The tokens of the run being gathered: per token its string's number,
  // its length and its bytes, one after another, and each one's first
  // eight bytes (big-endian, so that they compare in token order) beside
  // where it begins: most comparisons of the sort read no token.
  std::string gathered_;
  std::vector<std::pair<uint64_t, uint32_t>> starts_;
  std::unique_ptr<TemporaryStream> tokenRuns_;
  std::vector<Run> tokenRunList_;
  std::unique_ptr<TemporaryStream> vocabulary_;
  // By first string: the rank and the number of strings of its token.
  KeyedRuns firstStrings_;
  uint32_t tokens_ = 0;
};

}  // namespace orrelin
