/*
 * Shows the original's bytes with later writes laid over them, leaving the original untouched and
 * putting off the copy while the changes fit in memory. Until then WriteAt keeps changes below the
 * original's length in 32-byte lines found through a hash table, and bytes past it in one appended
 * buffer; ReadAt merges both with what the original gives. WriteCopy makes the same merge over the
 * whole length in one pass, when room runs out, on Sync or Close, or when called, then lets go of
 * the original and the held changes. From there m_bWritten sends reads and writes to the copy.
 */
#include "store/pending_copy.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "store/page_cache.h"

namespace orrelin {

namespace {
// The pass that writes the copy moves it in pieces this large.
constexpr size_t kCopyChunk = size_t{1} << 20;
}  // namespace

static_assert(PendingCopy::kLineSize == 32, "a line's changed bytes are one 32-bit mask");

PendingCopy::PendingCopy(std::unique_ptr<BinaryFile> original, std::unique_ptr<BinaryFile> copy, size_t cacheBytes,
                         size_t changeBytes)
    : m_pOriginal(std::move(original)),
      m_pOriginalFile(m_pOriginal.get()),
      m_nOriginalLength(m_pOriginal->Length()),
      m_pCopy(std::move(copy)),
      m_nCacheBytes(cacheBytes),
      m_nChangeBytes(changeBytes),
      m_nLength(m_nOriginalLength),
      m_nMaxLines(LinesHeld(changeBytes)) {
  // The move changes only the file's owner, so m_pOriginalFile still points at it; ReadOriginal
  // and WriteCopy read through that pointer, past the cache.
  if (cacheBytes > 0) m_pOriginal = std::make_unique<PageCache>(std::move(m_pOriginal), cacheBytes);
  if (m_nMaxLines == 0) return;
  // All reserved, not taken: the system gives them memory as they are
  // used, and none ever moves to a larger block, which would hold both.
  const size_t slots = TableSlots(changeBytes);
  // Zeroed memory is a table of empty slots, as place 0 means empty.
  m_table.reset(static_cast<Slot*>(std::calloc(slots, sizeof(Slot))));
  if (!m_table) throw std::bad_alloc();
  m_nMask = slots - 1;
  // Home keeps the top bits of a 64-bit product: 1024 slots give a shift of 54 and homes 0 to
  // 1023. Below 4 slots LinesHeld answers 0 and the constructor has returned already, so the shift
  // stays under 64.
  m_nShift = 64 - std::countr_zero(slots);
  m_nRoomBytes = changeBytes - slots * sizeof(Slot);
  m_lines.reserve(m_nMaxLines);
  m_appended.reserve(m_nRoomBytes);
}

// Lines and appended bytes draw on the one budget m_nRoomBytes. The max keeps what is already
// appended in the count when a write ends before it.
bool PendingCopy::HasRoom(size_t newLines, int64_t end) const {
  const size_t lines = m_lines.size() + newLines;
  const int64_t appendedEnd = std::max(end, m_nOriginalLength + static_cast<int64_t>(m_appended.size()));
  const size_t appended = static_cast<size_t>(appendedEnd - m_nOriginalLength);
  return lines <= m_nMaxLines && lines * sizeof(Line) + appended <= m_nRoomBytes;
}

PendingCopy::~PendingCopy() = default;

void PendingCopy::Free::operator()(void* memory) const { std::free(memory); }

// A third of the budget, cut to a power of two so that a mask can wrap a probe: a third that fits
// 1000 slots gives 512. The max is there because bit_floor of 0 is 0.
size_t PendingCopy::TableSlots(size_t changeBytes) {
  return std::bit_floor(std::max<size_t>(changeBytes / 3 / sizeof(Slot), 1));
}

// At most three quarters of the slots fill, so the probe in Hold meets an empty one: 512 slots
// allow 384 lines, or fewer if the remaining bytes hold fewer. The check first keeps the unsigned
// subtraction from wrapping.
size_t PendingCopy::LinesHeld(size_t changeBytes) {
  const size_t slots = TableSlots(changeBytes);
  if (changeBytes < slots * sizeof(Slot)) return 0;
  return std::min(slots / 4 * 3, (changeBytes - slots * sizeof(Slot)) / sizeof(Line));
}

size_t PendingCopy::Home(uint32_t line) const {
  return static_cast<size_t>((static_cast<uint64_t>(line) * 0x9E3779B97F4A7C15ull) >> m_nShift);
}

const PendingCopy::Line* PendingCopy::Find(uint32_t line) const {
  if (!IsHeld(line)) return nullptr;
  for (size_t i = Home(line);; i = (i + 1) & m_nMask) {
    if (m_table[i].line == line && m_table[i].place != 0) return &m_lines[m_table[i].place - 1];
  }
}

// A new line needs HasRoom's consent beforehand: m_lines then stays within its reserve, and
// references to its lines stay valid.
PendingCopy::Line& PendingCopy::Hold(uint32_t line) {
  if (const Line* held = Find(line)) return const_cast<Line&>(*held);
  m_lines.emplace_back();
  if (line / 64 >= m_held.size()) m_held.resize(line / 64 + 1);
  m_held[line / 64] |= uint64_t{1} << (line % 64);
  size_t i = Home(line);
  while (m_table[i].place != 0) i = (i + 1) & m_nMask;
  m_table[i] = Slot{line, static_cast<uint32_t>(m_lines.size())};
  return m_lines.back();
}

void PendingCopy::PutChanged(const Line& held, int64_t lineStart, int64_t from, int64_t to, int64_t start,
                             unsigned char* out) {
  if (held.changed == UINT32_MAX) {
    std::memcpy(out + (from - start), held.bytes + (from - lineStart), static_cast<size_t>(to - from));
    return;
  }
  // The changed bytes in [from, to), run by run.
  const int first = static_cast<int>(from - lineStart);
  // Bytes 4 to 7 of the line give the mask 0xF0. The shift is done in 64 bits because a whole line
  // shifts by 32.
  uint32_t bits = held.changed & static_cast<uint32_t>(((uint64_t{1} << (to - from)) - 1) << first);
  while (bits != 0) {
    const int at = std::countr_zero(bits);
    const int run = std::countr_one(bits >> at);
    std::memcpy(out + (lineStart + at - start), held.bytes + at, static_cast<size_t>(run));
    bits &= ~static_cast<uint32_t>(((uint64_t{1} << run) - 1) << at);
  }
}

size_t PendingCopy::ReadAt(int64_t offset, void* data, size_t n) {
  if (m_bWritten) return m_pCopy->ReadAt(offset, data, n);
  if (offset >= m_nLength) return 0;
  n = static_cast<size_t>(std::min<int64_t>(n, m_nLength - offset));
  auto* out = static_cast<unsigned char*>(data);
  size_t fromOriginal = 0;
  if (offset < m_nOriginalLength) {
    fromOriginal = m_pOriginal->ReadAt(offset, out, static_cast<size_t>(std::min<int64_t>(n, m_nOriginalLength - offset)));
  }
  const int64_t end = offset + static_cast<int64_t>(n);
  // Splits the read where the original ends: with an original of 100 bytes, a read of 20 at 90
  // takes 10 from the original and 10 from the start of m_appended.
  const int64_t appendedFrom = std::clamp(m_nOriginalLength, offset, end);
  // A short read of the original leaves zeros, as a file that ends early reads.
  std::memset(out + fromOriginal, 0, static_cast<size_t>(appendedFrom - offset) - fromOriginal);
  if (appendedFrom < end) {
    // The copy's length is the original's plus what was appended, so the
    // appended bytes reach the end of the read.
    std::memcpy(out + (appendedFrom - offset), &m_appended[static_cast<size_t>(appendedFrom - m_nOriginalLength)],
                static_cast<size_t>(end - appendedFrom));
  }
  for (int64_t line = offset / kLineSize; offset < appendedFrom && line * kLineSize < appendedFrom; ++line) {
    if (const Line* held = Find(static_cast<uint32_t>(line))) {
      // The range may run past the original's end, but WriteAt marks no byte there as changed, so
      // the appended bytes copied above stay.
      PutChanged(*held, line * kLineSize, std::max(offset, line * kLineSize), std::min(end, (line + 1) * kLineSize),
                 offset, out);
    }
  }
  return n;
}

void PendingCopy::WriteAt(int64_t offset, const void* data, size_t n) {
  const int64_t end = offset + static_cast<int64_t>(n);
  // The bytes before the original's end go to the lines, [offset, linesEnd).
  const int64_t linesEnd = std::clamp(m_nOriginalLength, offset, end);
  if (!m_bWritten) {
    size_t newLines = 0;
    for (int64_t line = offset / kLineSize; offset < linesEnd && line * kLineSize < linesEnd; ++line) {
      if (!IsHeld(static_cast<uint32_t>(line))) ++newLines;
    }
    // Asked before anything is changed, so a write goes wholly to memory or wholly to the copy;
    // WriteCopy sets m_bWritten for the test that follows.
    if (!HasRoom(newLines, end)) WriteCopy();
  }
  if (m_bWritten) return m_pCopy->WriteAt(offset, data, n);
  const auto* in = static_cast<const unsigned char*>(data);
  if (end > m_nOriginalLength) {
    const int64_t from = std::max(offset, m_nOriginalLength);
    const size_t at = static_cast<size_t>(from - m_nOriginalLength);
    if (m_appended.size() < static_cast<size_t>(end - m_nOriginalLength)) {
      // A write that starts past the current end leaves zeros in the gap.
      m_appended.resize(static_cast<size_t>(end - m_nOriginalLength));
    }
    std::memcpy(&m_appended[at], in + (from - offset), static_cast<size_t>(end - from));
  }
  for (int64_t line = offset / kLineSize; offset < linesEnd && line * kLineSize < linesEnd; ++line) {
    Line& held = Hold(static_cast<uint32_t>(line));
    const int64_t from = std::max(offset, line * kLineSize) - line * kLineSize;
    const int64_t to = std::min(linesEnd, (line + 1) * kLineSize) - line * kLineSize;
    std::memcpy(held.bytes + from, in + (line * kLineSize + from - offset), static_cast<size_t>(to - from));
    held.changed |= static_cast<uint32_t>(((uint64_t{1} << (to - from)) - 1) << from);
  }
  m_nLength = std::max(m_nLength, end);
}

int64_t PendingCopy::Length() { return m_bWritten ? m_pCopy->Length() : m_nLength; }

size_t PendingCopy::ReadOriginal(int64_t offset, void* data, size_t n) {
  // Appended bytes do not matter here, as the read stops at the original's length.
  if (m_bWritten || !m_lines.empty()) throw std::logic_error("ReadOriginal: the original's bytes are changed");
  if (offset >= m_nOriginalLength) return 0;
  return m_pOriginalFile->ReadAt(offset, data, static_cast<size_t>(std::min<int64_t>(n, m_nOriginalLength - offset)));
}

void PendingCopy::WriteCopy(const Patch& patch, int64_t length) {
  if (m_bWritten) throw std::logic_error("WriteCopy: the copy is written");
  m_nLength = std::max(m_nLength, length);
  std::vector<unsigned char> chunk(kCopyChunk);
  for (int64_t start = 0; start < m_nLength; start += static_cast<int64_t>(kCopyChunk)) {
    const size_t size = static_cast<size_t>(std::min<int64_t>(kCopyChunk, m_nLength - start));
    size_t got = 0;
    if (start < m_nOriginalLength) {
      got = m_pOriginalFile->ReadAt(start, chunk.data(),
                                    static_cast<size_t>(std::min<int64_t>(size, m_nOriginalLength - start)));
    }
    // A short read of the original leaves zeros, as a file that ends early reads.
    const int64_t end = start + static_cast<int64_t>(size);
    const int64_t appendedFrom = std::clamp(m_nOriginalLength, start, end);
    std::memset(chunk.data() + got, 0, static_cast<size_t>(appendedFrom - start) - got);
    if (appendedFrom < end) {
      const size_t from = static_cast<size_t>(appendedFrom - m_nOriginalLength);
      // length may reach past what was appended, so from can exceed the buffer; the inner min
      // keeps the subtraction from wrapping, and the rest becomes zeros.
      const size_t held = std::min(static_cast<size_t>(end - appendedFrom), m_appended.size() - std::min(from, m_appended.size()));
      if (held > 0) std::memcpy(chunk.data() + (appendedFrom - start), &m_appended[from], held);
      std::memset(chunk.data() + (appendedFrom - start) + held, 0, static_cast<size_t>(end - appendedFrom) - held);
    }
    // A chunk holds whole lines; only the file's last line may end past it.
    const size_t lastWord = std::min(m_held.size(), static_cast<size_t>((end + kLineSize * 64 - 1) / (kLineSize * 64)));
    // One word of m_held covers 2048 bytes, so a full chunk is exactly 512 words and no line
    // straddles two chunks.
    for (size_t word = static_cast<size_t>(start / (kLineSize * 64)); word < lastWord; ++word) {
      for (uint64_t bits = m_held[word]; bits != 0; bits &= bits - 1) {
        const uint32_t line = static_cast<uint32_t>(word * 64 + std::countr_zero(bits));
        const int64_t lineStart = static_cast<int64_t>(line) * kLineSize;
        PutChanged(*Find(line), lineStart, lineStart, std::min(end, lineStart + kLineSize), start, chunk.data());
      }
    }
    // Runs once the chunk is fully merged and before it is written.
    if (patch) patch(start, chunk.data(), size);
    m_pCopy->WriteAt(start, chunk.data(), size);
    // The disk takes each piece while the next is made, so the sync after
    // the pass waits for the last pieces only.
    m_pCopy->StartWriteBack(start, size);
  }
  // Reached only when every chunk was written: an error in the loop leaves the original and the
  // changes held, and a later call starts again from 0.
  m_bWritten = true;
  m_pOriginal.reset();
  m_pOriginalFile = nullptr;
  std::vector<Line>().swap(m_lines);
  std::vector<uint64_t>().swap(m_held);
  m_table.reset();
  std::vector<unsigned char>().swap(m_appended);
  // The changes' memory is free by now, so half its budget goes to the cache: 8 MiB of cache and 6
  // MiB of changes give 11 MiB.
  if (m_nCacheBytes > 0) {
    m_pCopy = std::make_unique<PageCache>(std::move(m_pCopy), m_nCacheBytes + m_nChangeBytes / 2);
  }
}

void PendingCopy::Sync() {
  // Even with no change made, the copy has to be written before it can be synced.
  if (!m_bWritten) WriteCopy();
  m_pCopy->Sync();
}

bool PendingCopy::TryLock(LockMode mode) { return m_pCopy->TryLock(mode); }

bool PendingCopy::StillNamed() { return m_pCopy->StillNamed(); }

void PendingCopy::Close() {
  if (!m_bWritten) WriteCopy();
  m_pCopy->Close();
}

}  // namespace orrelin
