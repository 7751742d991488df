#include "store/pending_copy.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "store/page_cache.h"

namespace orrelin {

namespace {
// The pass that writes the copy moves it in pieces this large.
constexpr size_t kCopyChunk = size_t{1} << 20;
// The table starts at this many slots and doubles as it fills.
constexpr size_t kFirstSlots = 1024;
}  // namespace

PendingCopy::PendingCopy(std::unique_ptr<BinaryFile> original, std::unique_ptr<BinaryFile> copy, size_t cacheBytes,
                         size_t changeBytes)
    : m_pOriginal(std::move(original)),
      m_pOriginalFile(m_pOriginal.get()),
      m_nOriginalLength(m_pOriginal->Length()),
      m_pCopy(std::move(copy)),
      m_nCacheBytes(cacheBytes),
      m_nLength(m_nOriginalLength),
      m_nMaxLines(changeBytes / kLineCost) {
  if (cacheBytes > 0) m_pOriginal = std::make_unique<PageCache>(std::move(m_pOriginal), cacheBytes);
  m_lineNumbers.reserve(m_nMaxLines);
  m_lineBytes.reserve(m_nMaxLines * kLineSize);
}

PendingCopy::~PendingCopy() = default;

size_t PendingCopy::Home(uint32_t line) const {
  return static_cast<size_t>((static_cast<uint64_t>(line) * 0x9E3779B97F4A7C15ull) >> m_nShift);
}

uint32_t PendingCopy::Find(uint32_t line) const {
  if (!IsHeld(line)) return kNone;
  const size_t mask = m_table.size() - 1;
  for (size_t i = Home(line);; i = (i + 1) & mask) {
    const uint32_t held = m_table[i];
    if (held == kNone || m_lineNumbers[held] == line) return held;
  }
}

void PendingCopy::Grow() {
  std::vector<uint32_t> table(std::max(kFirstSlots, m_table.size() * 2), kNone);
  m_table.swap(table);
  m_nShift = 64 - std::countr_zero(m_table.size());
  const size_t mask = m_table.size() - 1;
  for (uint32_t held = 0; held < m_lineNumbers.size(); ++held) {
    size_t i = Home(m_lineNumbers[held]);
    while (m_table[i] != kNone) i = (i + 1) & mask;
    m_table[i] = held;
  }
}

uint32_t PendingCopy::Hold(uint32_t line) {
  if (uint32_t held = Find(line); held != kNone) return held;
  if ((m_lineNumbers.size() + 1) * 2 > m_table.size()) Grow();
  const uint32_t held = static_cast<uint32_t>(m_lineNumbers.size());
  m_lineNumbers.push_back(line);
  if (line / 64 >= m_held.size()) m_held.resize(line / 64 + 1);
  m_held[line / 64] |= uint64_t{1} << (line % 64);
  m_lineBytes.resize(m_lineBytes.size() + kLineSize);
  // A new line starts as the file holds it: the original's bytes, zero past them.
  unsigned char* bytes = &m_lineBytes[static_cast<size_t>(held) * kLineSize];
  const int64_t start = static_cast<int64_t>(line) * kLineSize;
  size_t got = start < m_nOriginalLength ? m_pOriginal->ReadAt(start, bytes, kLineSize) : 0;
  std::memset(bytes + got, 0, kLineSize - got);
  const size_t mask = m_table.size() - 1;
  size_t i = Home(line);
  while (m_table[i] != kNone) i = (i + 1) & mask;
  m_table[i] = held;
  return held;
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
  std::memset(out + fromOriginal, 0, n - fromOriginal);
  const int64_t end = offset + static_cast<int64_t>(n);
  for (int64_t line = offset / kLineSize; line * kLineSize < end; ++line) {
    const uint32_t held = Find(static_cast<uint32_t>(line));
    if (held == kNone) continue;
    const int64_t from = std::max(offset, line * kLineSize);
    const int64_t to = std::min(end, (line + 1) * kLineSize);
    std::memcpy(out + (from - offset), &m_lineBytes[static_cast<size_t>(held) * kLineSize + (from - line * kLineSize)],
                static_cast<size_t>(to - from));
  }
  return n;
}

void PendingCopy::WriteAt(int64_t offset, const void* data, size_t n) {
  if (!m_bWritten) {
    const int64_t end = offset + static_cast<int64_t>(n);
    size_t newLines = 0;
    for (int64_t line = offset / kLineSize; line * kLineSize < end; ++line) {
      if (Find(static_cast<uint32_t>(line)) == kNone) ++newLines;
    }
    if (m_lineNumbers.size() + newLines > m_nMaxLines) WriteCopy();
  }
  if (m_bWritten) return m_pCopy->WriteAt(offset, data, n);
  const auto* in = static_cast<const unsigned char*>(data);
  const int64_t end = offset + static_cast<int64_t>(n);
  for (int64_t line = offset / kLineSize; line * kLineSize < end; ++line) {
    const uint32_t held = Hold(static_cast<uint32_t>(line));
    const int64_t from = std::max(offset, line * kLineSize);
    const int64_t to = std::min(end, (line + 1) * kLineSize);
    std::memcpy(&m_lineBytes[static_cast<size_t>(held) * kLineSize + (from - line * kLineSize)], in + (from - offset),
                static_cast<size_t>(to - from));
  }
  m_nLength = std::max(m_nLength, end);
}

int64_t PendingCopy::Length() { return m_bWritten ? m_pCopy->Length() : m_nLength; }

void PendingCopy::WriteCopy() {
  std::vector<unsigned char> chunk(kCopyChunk);
  for (int64_t start = 0; start < m_nLength; start += static_cast<int64_t>(kCopyChunk)) {
    const size_t size = static_cast<size_t>(std::min<int64_t>(kCopyChunk, m_nLength - start));
    size_t got = 0;
    if (start < m_nOriginalLength) {
      got = m_pOriginalFile->ReadAt(start, chunk.data(),
                                    static_cast<size_t>(std::min<int64_t>(size, m_nOriginalLength - start)));
    }
    std::memset(chunk.data() + got, 0, size - got);
    // A chunk holds whole lines; only the file's last line may end past it.
    const int64_t end = start + static_cast<int64_t>(size);
    const size_t lastWord = std::min(m_held.size(), static_cast<size_t>((end + kLineSize * 64 - 1) / (kLineSize * 64)));
    for (size_t word = static_cast<size_t>(start / (kLineSize * 64)); word < lastWord; ++word) {
      for (uint64_t bits = m_held[word]; bits != 0; bits &= bits - 1) {
        const uint32_t line = static_cast<uint32_t>(word * 64 + std::countr_zero(bits));
        const int64_t lineStart = static_cast<int64_t>(line) * kLineSize;
        std::memcpy(chunk.data() + (lineStart - start), &m_lineBytes[static_cast<size_t>(Find(line)) * kLineSize],
                    static_cast<size_t>(std::min<int64_t>(kLineSize, end - lineStart)));
      }
    }
    m_pCopy->WriteAt(start, chunk.data(), size);
  }
  m_bWritten = true;
  m_pOriginal.reset();
  m_pOriginalFile = nullptr;
  std::vector<uint32_t>().swap(m_lineNumbers);
  std::vector<unsigned char>().swap(m_lineBytes);
  std::vector<uint64_t>().swap(m_held);
  std::vector<uint32_t>().swap(m_table);
  if (m_nCacheBytes > 0) {
    m_pCopy = std::make_unique<PageCache>(std::move(m_pCopy), m_nCacheBytes + m_nMaxLines * kLineCost);
  }
}

void PendingCopy::Sync() {
  if (!m_bWritten) WriteCopy();
  m_pCopy->Sync();
}

bool PendingCopy::TryLock(LockMode mode) { return m_pCopy->TryLock(mode); }

void PendingCopy::Close() {
  if (!m_bWritten) WriteCopy();
  m_pCopy->Close();
}

}  // namespace orrelin
