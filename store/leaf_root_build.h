// LeafRootBuild: a phrase build whose strings each hold one token or none,
// made out of memory, for a root with more children than a build in passes
// can hold: its file equals the record-by-record path's on every byte that
// has a meaning.
//
// Such a file is the root, then, string by string, the node of each first
// token new to the root and the block and milestone record the root then
// appends. The first tokens are ranked out of memory (FirstTokenRanks);
// the root's layout is run in the order of the strings on the ranks alone
// (RootLayout), and notes where each child and each block lies by rank, and
// where each milestone record lies in chain order. A sweep of the ranks in
// token order then makes the root, its blocks and its milestone records,
// which are sorted by offset, and the file is written in one sequential
// sweep, the children's nodes in the order of the strings between them,
// checking that every record lands where its offset says.
//
// Temporary files beside the dictionary (KeyedRuns, FirstTokenRanks: each
// removed as it is made, and let go once read): the tokens (about the bytes
// of the strings read), the vocabulary and first strings (about 30 bytes a
// child), the places (about 25 bytes a child) and the records (about the
// dictionary's blocks and milestone records, half the dictionary). Memory:
// the budget, two bits a child, and 256 KiB a run of a file being read.
//
// Preconditions, for the owner to rule out with StringsNoted and
// LongestFile: fewer than 2^31 strings, and the file cannot reach 2 GiB.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/strings.h"
#include "store/dictionary.h"
#include "store/first_token_ranks.h"
#include "store/keyed_runs.h"
#include "store/format.h"
#include "store/records.h"
#include "store/temporary_stream.h"

namespace orrelin {

class BulkDictionary;
class PartitionedBuild;

class LeafRootBuild {
 public:
  // Takes over the file of bulk, whose strings are dropped, or of passes,
  // which has noted strings but run no pass; memoryBytes (up to a GiB)
  // bounds what each step sorts in memory.
  LeafRootBuild(BulkDictionary& bulk, size_t memoryBytes);
  LeafRootBuild(PartitionedBuild& passes, size_t memoryBytes);
  ~LeafRootBuild();

  LeafRootBuild(const LeafRootBuild&) = delete;
  LeafRootBuild& operator=(const LeafRootBuild&) = delete;

  // Notes the next string, of one token or none, counted once. Throws
  // std::logic_error for a string of more tokens, FileError.
  void Note(TokenView tokens);
  int64_t StringsNoted() const { return m_nStrings; }
  // The longest the file could grow, every token of every string new.
  int64_t LongestFile() const { return m_nLongest; }
  // Hands the file, with nothing in it, to the record-by-record path instead.
  std::unique_ptr<CDictionary> StartRecordByRecord(EngineOptions engine);

  // Told, as the work goes, how many of its steps are done of how many:
  // the sort of the ranks, then a step a child in each of the root's
  // layout, its records and the file's sweep.
  using WriteProgress = std::function<void(int64_t done, int64_t all)>;

  // Lays the root out and writes every record without syncing, telling
  // progress if given. Throws FileError. Later calls do nothing.
  void WriteMerged(const WriteProgress& progress = {});
  // Writes the records unless WriteMerged did, then finishes the
  // dictionary as CDictionary::Close does. Throws FileError.
  void Close();

  // Once merged: every stored string but the empty one, in token order,
  // with its count, until visit answers false. Throws FileError.
  void ForEachString(const std::function<bool(std::string_view token, int32_t count)>& visit);

  // The figures the reports read, as CDictionary's.
  const DictionaryStatistics& Statistics() const { return m_statistics; }
  const CString& fileName() const { return m_strFileName; }

 private:
  LeafRootBuild(const DictionaryStatistics& shape, CString fileName, FileSystem& fs, RecordFile dictionary,
                size_t memoryBytes);
  // Each step tells step() once a child; answers where the file ends.
  int64_t LayOutRoot(KeyedRuns& places, TemporaryStream& chain, const std::function<void()>& step);
  // Answers the root's record.
  std::vector<unsigned char> MakeRootRecords(KeyedRuns& places, TemporaryStream& chain, KeyedRuns& records,
                                             const std::function<void()>& step);
  void WriteFile(const std::vector<unsigned char>& root, KeyedRuns& records, int64_t end,
                 const std::function<void()>& step);

  DictionaryStatistics m_statistics;
  CString m_strFileName;
  FileSystem& m_fs;
  size_t m_nMemory;
  RecordFile m_dictionary;
  FirstTokenRanks m_ranks;
  int64_t m_nStrings = 0;
  int64_t m_nEmpty = 0;
  int64_t m_nLongest = HEADER_SIZE;
  bool m_bMerged = false;
};

}  // namespace orrelin
