#include "store/read_ahead.h"

#include <algorithm>

#include "platform/threads.h"

namespace orrelin {

namespace {

// The ring holds this many chunks for each thread: on the development
// machine a read of 128 KiB from the system's cache took a fifth of the
// time of 512 KiB a byte (the copy stays within the processor's caches),
// and the lookup of a token late in the root's chain a fifth less time
// with eight of them to a thread than with two of 512 KiB, in as much memory.
constexpr size_t kChunksPerThread = 8;

}  // namespace

ReadAhead::ReadAhead(const RecordFile& records, int64_t start, int32_t recordSize, size_t threads)
    : m_records(records),
      m_nStart(start),
      m_nRecordSize(recordSize),
      m_nChunks(start < records.length() ? (records.length() - start + kChunkBytes - 1) / kChunkBytes : 0),
      m_slots(std::max<size_t>(threads, 1) * kChunksPerThread) {
  // The helpers that start help; the reader reads the rest.
  for (size_t t = 1; t < threads; ++t) {
    std::thread helper = StartThread([this] { Help(); });
    if (!helper.joinable()) break;
    m_helpers.push_back(std::move(helper));
  }
}

ReadAhead::~ReadAhead() { Stop(); }

size_t ReadAhead::Threads(size_t wanted) {
  return std::min<size_t>(wanted, std::max(std::thread::hardware_concurrency(), 1u));
}

size_t ReadAhead::Bytes(size_t threads, int32_t recordSize) {
  // A slot of each chunk for every thread, and the reader's own.
  return (std::max<size_t>(threads, 1) * kChunksPerThread + 1) * static_cast<size_t>(kChunkBytes + recordSize - 1);
}

size_t ReadAhead::ThreadsWithin(size_t wanted, size_t bytes, int32_t recordSize) {
  size_t threads = Threads(wanted);
  while (threads > 1 && Bytes(threads, recordSize) > bytes) --threads;
  return threads;
}

void ReadAhead::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStop = true;
  }
  m_room.notify_all();
  for (std::thread& helper : m_helpers) helper.join();
  m_helpers.clear();
}

int64_t ReadAhead::ChunkStart(int64_t chunk) const { return m_nStart + chunk * kChunkBytes; }

void ReadAhead::Read(int64_t chunk, Slot& slot) const {
  const int64_t start = ChunkStart(chunk);
  const int64_t end = std::min(start + kChunkBytes + m_nRecordSize - 1, m_records.length());
  slot.filled = 0;
  slot.failed = false;
  try {
    slot.bytes.resize(static_cast<size_t>(kChunkBytes + m_nRecordSize - 1));
    slot.filled = m_records.ReadAlone(static_cast<int32_t>(start), slot.bytes.data(),
                                      static_cast<int32_t>(end - start), static_cast<int32_t>(start), 1,
                                      "milestone record");
  } catch (...) {
    // The reader reads the records of this chunk itself, and meets the fault there.
    slot.failed = true;
  }
}

void ReadAhead::Help() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    // The slot of the next chunk held one the reader has passed, unless a
    // read of that one is still under way.
    m_room.wait(lock, [&] {
      return m_bStop || m_nNext >= m_nChunks ||
             (m_nNext < m_nCurrent + static_cast<int64_t>(m_slots.size()) && !SlotOf(m_nNext).reading);
    });
    if (m_bStop || m_nNext >= m_nChunks) return;
    const int64_t chunk = m_nNext++;
    Slot& slot = SlotOf(chunk);
    slot.reading = true;
    slot.chunk = -1;
    lock.unlock();
    Read(chunk, slot);
    lock.lock();
    slot.chunk = chunk;
    slot.reading = false;
    m_room.notify_all();
  }
}

const unsigned char* ReadAhead::Record(int64_t offset) {
  if (offset < m_nStart || offset + m_nRecordSize > m_records.length()) return nullptr;
  const int64_t chunk = (offset - m_nStart) / kChunkBytes;
  if (m_pHeld == nullptr || m_pHeld->chunk != chunk) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (chunk < m_nCurrent) return nullptr;
    m_nCurrent = chunk;
    // The helpers go on past the chunk, and leave those it passed over.
    m_nNext = std::max(m_nNext, chunk + 1);
    Slot& slot = SlotOf(chunk);
    const bool read = !slot.reading && slot.chunk == chunk;
    lock.unlock();
    m_room.notify_all();
    if (read) {
      m_pHeld = &slot;
    } else {
      // Not read yet: rather than wait for a helper that may not run soon,
      // the reader reads the chunk itself, and is never slower than alone.
      Read(chunk, m_own);
      m_own.chunk = chunk;
      m_pHeld = &m_own;
    }
  }
  const int64_t at = offset - ChunkStart(chunk);
  if (m_pHeld->failed || at + m_nRecordSize > m_pHeld->filled) return nullptr;
  return &m_pHeld->bytes[static_cast<size_t>(at)];
}

}  // namespace orrelin
