// KeyedRuns: entries of a key and a few bytes each, sorted by key out of
// memory. Entries gather in memory up to a budget, are sorted (entries of
// one key stay in the order added) and written as a run to a temporary file
// beside the dictionary; ForEach merges the runs as it reads them.
//
// The file (TemporaryStream: removed as it is made) takes 12 bytes an entry
// beside its bytes; memory is the budget while entries are added, and 256
// KiB a run while they are read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/strings.h"
#include "store/temporary_stream.h"

namespace orrelin {

class KeyedRuns {
 public:
  // Makes no file until a run is written. memoryBytes is below 4 GiB: a
  // run's entries are found by 32-bit offsets.
  KeyedRuns(FileSystem& fs, CString fileName, size_t memoryBytes);

  KeyedRuns(const KeyedRuns&) = delete;
  KeyedRuns& operator=(const KeyedRuns&) = delete;

  // Throws FileError when a run cannot be written.
  void Add(uint64_t key, std::string_view bytes);
  // The entries in key order, the runs merged as they are read. Nothing is
  // added once a reader is made; the runs outlive none of their readers.
  class Reader {
   public:
    explicit Reader(KeyedRuns& runs);
    // The next entry, false after the last. Throws FileError.
    bool Next(uint64_t& key, std::string& bytes);

   private:
    struct Later {
      const Reader& r;
      bool operator()(size_t a, size_t b) const;
    };
    bool Advance(size_t run);
    KeyedRuns& runs_;
    std::vector<TemporaryStream::Reader> readers_;
    std::vector<uint64_t> keys_;
    std::vector<std::string> heads_;
    std::vector<size_t> order_;  // a heap of the runs that have an entry, the least key on top
  };
  // Lets go of the entries and of the file.
  void Clear();

 private:
  struct Run {
    int64_t from, to;
  };
  void WriteRun();

  FileSystem& fs_;
  CString fileName_;
  size_t memoryBytes_;
  // The entries of the run being gathered, one after another as key (8),
  // length (4) and bytes, and each one's key beside where it begins: sorted
  // by both, the entries of a key stay in the order added, and the sort
  // reads no entry.
  std::string gathered_;
  std::vector<std::pair<uint64_t, uint32_t>> starts_;
  std::unique_ptr<TemporaryStream> file_;
  std::vector<Run> runs_;
};

}  // namespace orrelin
