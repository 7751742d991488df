// A copy of a file under change, held as the original's bytes and the
// changes made to them until it is written, once, from start to end.
//
// Adding strings to a large dictionary rewrites a few bytes in most of its
// pages. Copied first and then changed through a page cache, nearly every
// page of the copy would be written twice and read back in between, each
// change costing a write of its own. Here the original is only read, through
// a page cache of its own, and the changes wait in memory, in lines of
// kLineSize bytes, so that they cost memory by the bytes they change rather
// than by the pages they fall in. The first Sync writes the copy in one
// pass, the original's bytes with the changes in place and the bytes
// appended after them, then syncs it. From then on, and from the write that
// would take the changes past their budget (which writes the copy the same
// way first), the copy is read and written through a page cache as any file.
//
// The original is never written. Destroyed without Close, the copy holds
// whatever part of it had been written, as a killed process would leave it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/file.h"

namespace orrelin {

class PendingCopy final : public BinaryFile {
 public:
  // Reads the original through cacheBytes of pages and holds at most
  // changeBytes of changes; the copy's page cache takes both budgets once
  // the copy is written. No pages at all for 0: every read and write then
  // goes straight to a file. The copy file is expected empty.
  PendingCopy(std::unique_ptr<BinaryFile> original, std::unique_ptr<BinaryFile> copy, size_t cacheBytes,
              size_t changeBytes);
  ~PendingCopy() override;

  size_t ReadAt(int64_t offset, void* data, size_t n) override;
  void WriteAt(int64_t offset, const void* data, size_t n) override;
  int64_t Length() override;
  // Writes the copy whole the first time, then syncs it.
  void Sync() override;
  // The copy's lock: the original is the owner's to lock.
  bool TryLock(LockMode mode) override;
  void Close() override;

  // Whether the copy has been written and is now changed in place.
  bool written() const { return m_bWritten; }

  static constexpr int64_t kLineSize = 32;
  // Memory a line of changes takes at most: its bytes, its number and its
  // share of the table, which holds up to four slots a line.
  static constexpr size_t kLineCost = kLineSize + 4 + 4 * 4;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  bool IsHeld(uint32_t line) const { return line / 64 < m_held.size() && (m_held[line / 64] >> (line % 64) & 1); }
  // The held line with that number, or kNone.
  uint32_t Find(uint32_t line) const;
  // The held line with that number, made from the file's bytes when new.
  uint32_t Hold(uint32_t line);
  void Grow();
  size_t Home(uint32_t line) const;
  // Writes the copy whole and lets the original and the changes go.
  void WriteCopy();

  // Before the copy is written: the original, through its page cache
  // unless the budget is 0, and the file under it for the pass that writes
  // the copy. The copy: alone until it is written, then under its page cache.
  std::unique_ptr<BinaryFile> m_pOriginal;
  BinaryFile* m_pOriginalFile;
  int64_t m_nOriginalLength;
  std::unique_ptr<BinaryFile> m_pCopy;
  bool m_bWritten = false;
  size_t m_nCacheBytes;
  int64_t m_nLength;

  // The changes: the lines held, by number, with their bytes; a bit a line
  // of the file telling which are held, so that a line that is not costs no
  // search; and a table over them in open addressing, at most half full.
  size_t m_nMaxLines;
  std::vector<uint32_t> m_lineNumbers;
  std::vector<unsigned char> m_lineBytes;
  std::vector<uint64_t> m_held;
  std::vector<uint32_t> m_table;
  int m_nShift = 64;
};

}  // namespace orrelin
