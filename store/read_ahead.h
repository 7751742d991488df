// ReadAhead: a long stretch of a file opened for reading only, read ahead
// of a reader that goes forward through it a record at a time, as a lookup
// down the milestone chain of a node with many children does. The stretch
// is read in chunks, in order, each by a positioned read of its own
// (RecordFile::ReadAlone): by helper threads ahead of the reader, and by
// the reader itself when it comes to a chunk that no helper has read yet,
// so that it never waits for a helper, and is no slower than it would be
// reading the chunks alone, as on a busy machine whose helpers do not run.
//
// It holds a ring of chunks, eight for each thread, and one more of its
// own, and reads no further ahead than the ring holds. It reports no error: a record it does not
// hold, for whatever reason, the reader reads itself as it would without it,
// and so meets any damage or fault of the file just as it would.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "store/records.h"

namespace orrelin {

class ReadAhead {
 public:
  // A chunk is this long, and reaches a record's length less a byte further
  // into the next, so that every record that begins inside it is whole in it.
  static constexpr int64_t kChunkBytes = 128 << 10;

  // Whether a reader that has gone steps records and span bytes through
  // the file from where it began should have the rest read ahead, on the
  // threads that Threads answers: a chain this long and this spread is
  // mostly the root's, whose records lie a few KiB apart through the whole
  // file, so that the reader would otherwise make a transfer for every few
  // records, and a lookup of a token late in it thousands of them.
  static bool Worthwhile(const RecordFile& records, int64_t steps, int64_t span, size_t threads) {
    return steps >= 64 && span > (int64_t{1} << 20) && threads > 1 && records.ReadsAloneInParallel();
  }
  // The threads wanted, but no more than the machine's processors.
  static size_t Threads(size_t wanted);
  // The same, and no more than the chunks that bytes hold for records of recordSize.
  static size_t ThreadsWithin(size_t wanted, size_t bytes, int32_t recordSize);
  // What the chunks of that many threads hold at most.
  static size_t Bytes(size_t threads, int32_t recordSize);

  // Reads from start to the end of the file on the reader's thread and
  // threads - 1 helpers (none for 1). Precondition:
  // records.ReadsAloneInParallel(), and the file stays unchanged while this lives.
  ReadAhead(const RecordFile& records, int64_t start, int32_t recordSize, size_t threads);
  // Stops the helpers and waits for them.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The bytes of the record of recordSize bytes at offset, valid until the
  // next call; nullptr when the chunks do not hold it: it lies outside the
  // file or before the chunk of the record asked before it, or that
  // chunk's read failed. The chunks before the one that holds it are let go.
  const unsigned char* Record(int64_t offset);

 private:
  struct Slot {
    std::vector<unsigned char> bytes;
    int64_t chunk = -1;  // the chunk read into it, once read
    int64_t filled = 0;
    bool failed = false;
    bool reading = false;
  };

  int64_t ChunkStart(int64_t chunk) const;
  Slot& SlotOf(int64_t chunk) { return m_slots[static_cast<size_t>(chunk) % m_slots.size()]; }
  // Reads the chunk into the slot, but for its chunk field.
  void Read(int64_t chunk, Slot& slot) const;
  // A helper: takes the next chunk that no one has, while the ring has room.
  void Help();
  void Stop();

  const RecordFile& m_records;
  const int64_t m_nStart;
  const int32_t m_nRecordSize;
  const int64_t m_nChunks;
  std::vector<Slot> m_slots;
  std::mutex m_mutex;
  // The reader went on, or a slot came free.
  std::condition_variable m_room;
  // The chunk the reader is in, and the first chunk no one has taken: the
  // chunks are taken in order, none before the reader's (those it passed
  // over are never read) and none as far as the ring's length past it.
  int64_t m_nCurrent = 0;
  int64_t m_nNext = 0;
  // The reader's own: the chunk it found read last, which nothing else
  // touches until it goes on, so that its records take no lock; and the
  // chunk it read itself last.
  const Slot* m_pHeld = nullptr;
  Slot m_own;
  bool m_bStop = false;
  std::vector<std::thread> m_helpers;
};

}  // namespace orrelin
