// The reports of a word-count build in passes: each pass leaves its part of
// them in temporary files beside the dictionary as it ends, so that no
// report holds more than one pass's strings.
//
// The listing by descending count: each pass's strings sorted by count, a
// run; the runs merged. Ranges of first tokens follow in token order, so
// equal counts keep enumeration order when the earlier run goes first.
// The node dump: each pass's nodes in its order, with the positions that
// the pass gave them, written as text once the merge of the dictionary has
// turned positions into offsets.
//
// The files are DICT.by-count and DICT.node-dump (TemporaryStream); together
// they take about the listing's and the node dump's size.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/strings.h"
#include "store/bulk_build.h"
#include "store/temporary_stream.h"
#include "text/listing.h"
#include "text/report.h"

namespace orrelin {

class PassReports {
 public:
  // The files are made by the first pass. The buffers that read the runs
  // back share bufferBytes, so that a small memory budget is kept however
  // many passes there were. Nothing is thrown here.
  PassReports(FileSystem& fs, CString dictFile, ListingStyle style,
              size_t bufferBytes = size_t{16} << 20);

  // The parts of a pass that has all its strings, in two steps:
  // MakePassPart makes its strings sorted by count, a run, and its nodes'
  // entries in memory and touches no file, so it may run on a thread of its
  // own beside the pass's records being written; AddPass keeps that part,
  // and keeps the memory of part for a later pass's, leaving part empty.
  // Passes come in order, the root pass with an empty part, whose nodes
  // AddPass then takes from the pass itself. AddPass throws FileError
  // naming a temporary file.
  std::string MakePassPart(const BulkDictionary& pass) const;
  void AddPass(const BulkDictionary& pass, std::string& part);

  // Appends the listing by descending count, in the style given at the
  // start, as WriteStringsByCount does for the dictionary. Throws FileError
  // naming the output file, or a temporary one when reading it back fails.
  void WriteByCount(const DictionaryStatistics& statistics, const CString& outputFile, FileSystem& fs,
                    const ListingProgress& progress = {});

  // Appends the node dump, as WriteNodes does for the dictionary. The
  // merge gives its offsets: the dump is made on a thread of its own while
  // this one merges build (WriteMerged) unless it is merged, and its files
  // are read and written between the merge's steps. Fails as WriteByCount,
  // or with the merge's FileError.
  void WriteNodes(PartitionedBuild& build, const CString& outputFile, FileSystem& fs);

 private:
  std::string CountRun(const BulkDictionary& pass) const;

  FileSystem& fs_;
  CString dictFile_;
  ListingStyle style_;
  size_t bufferBytes_;
  std::unique_ptr<TemporaryStream> byCount_;
  std::vector<int64_t> runEnds_;  // in byCount_, a run a pass
  std::unique_ptr<TemporaryStream> nodes_;
  // Parts that were added, emptied, whose memory the next passes take
  // instead of having it anew from the system, page by page: a few
  // megabytes a pass. Passes at work at once share them.
  mutable std::mutex sparesMutex_;
  mutable std::vector<std::string> spares_;
};

}  // namespace orrelin
