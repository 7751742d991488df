// A copy of a file under change, held as the original's bytes and the
// changes made to them until it is written, once, from start to end.
//
// Adding strings to a large dictionary rewrites a few bytes in most of its
// pages. Copied first and then changed through a page cache, nearly every
// page of the copy would be written twice and read back in between, each
// change costing a write of its own. Here the original is only read, through
// a page cache of its own, and the changes wait in memory, in lines of
// kLineSize bytes with a bit a byte telling which are changed, so that they
// cost memory by the bytes they change rather than by the pages they fall
// in, and no read of the original. The bytes appended after the original
// wait in one piece of memory of their own, read and written in place: most
// of what an add writes is new records, and so is most of what it reads
// back. Both count against the changes' budget. The first Sync writes the
// copy in one pass, the original's bytes with the changes in place and the
// bytes appended after them, then syncs it. From then on, and from the
// write that would take the changes past their budget (which writes the
// copy the same way first), the copy is read and written through a page
// cache as any file.
//
// The original is never written. Destroyed without Close, the copy holds
// whatever part of it had been written, as a killed process would leave it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/file.h"

namespace orrelin {

class PendingCopy final : public BinaryFile {
 public:
  // Reads the original through cacheBytes of pages and holds at most
  // changeBytes of changes and appended bytes; once the copy is written,
  // its page cache takes the first budget and half the second (the other half made room for the
  // table of the changes and the system's share in it). No pages at all for 0: every read and write then
  // goes straight to a file. The copy file is expected empty.
  PendingCopy(std::unique_ptr<BinaryFile> original, std::unique_ptr<BinaryFile> copy, size_t cacheBytes,
              size_t changeBytes);
  ~PendingCopy() override;

  size_t ReadAt(int64_t offset, void* data, size_t n) override;
  void WriteAt(int64_t offset, const void* data, size_t n) override;
  int64_t Length() override;
  // Writes the copy whole the first time, then syncs it.
  void Sync() override;
  // The copy's lock and name: the original is the owner's to lock.
  bool TryLock(LockMode mode) override;
  bool StillNamed() override;
  void Close() override;

  // Whether the copy has been written and is now changed in place.
  bool written() const { return m_bWritten; }

  // Reads the original's bytes past its page cache, for a reader that
  // keeps windows of the file itself: only while no byte before the
  // original's end is changed, and before the copy is written.
  size_t ReadOriginal(int64_t offset, void* data, size_t n);
  // Whether ReadOriginal may be called on several threads at once.
  bool ReadsOriginalInParallel() const { return m_pOriginalFile != nullptr && m_pOriginalFile->ReadsInParallel(); }
  // Writes the copy whole now, as the first Sync would, length bytes long
  // (at least its length so far; the bytes past those written are zero),
  // letting patch put the owner's changes and records into each piece
  // before it is written: patch(start, bytes, n) is given the copy's n
  // bytes from start on. Only before the copy is written.
  using Patch = std::function<void(int64_t start, unsigned char* bytes, size_t n)>;
  void WriteCopy(const Patch& patch, int64_t length);

  static constexpr int64_t kLineSize = 32;
  // How many lines of changes changeBytes hold: their table, fixed and at
  // most three quarters full, takes up to a third of it, the lines the rest.
  static size_t LinesHeld(size_t changeBytes);

 private:
  // A line of the file held changed: its bytes, and a bit a byte changed.
  struct Line {
    uint32_t changed = 0;
    unsigned char bytes[kLineSize] = {};
  };
  // A slot of the table: which line of the file, held where (place is one
  // more than its index among the lines; 0 in an empty slot, so that the
  // table's memory is taken from the system only as slots are used).
  struct Slot {
    uint32_t line;
    uint32_t place;
  };
  struct Free {
    void operator()(void* memory) const;
  };
  static size_t TableSlots(size_t changeBytes);

  bool IsHeld(uint32_t line) const { return line / 64 < m_held.size() && (m_held[line / 64] >> (line % 64) & 1); }
  // The held line with that number, or nullptr.
  const Line* Find(uint32_t line) const;
  // The held line with that number, none of its bytes changed when new.
  Line& Hold(uint32_t line);
  // Copies the changed bytes of the held line that lie in [from, to) of the
  // file to out, which holds the file's bytes from start on.
  static void PutChanged(const Line& held, int64_t lineStart, int64_t from, int64_t to, int64_t start,
                         unsigned char* out);
  size_t Home(uint32_t line) const;
  // Writes the copy whole and lets the original and the changes go.
  void WriteCopy() { WriteCopy(Patch(), m_nLength); }
  // Whether the changes can take newLines more lines and the appended bytes
  // reach end, within their budget.
  bool HasRoom(size_t newLines, int64_t end) const;

  // Before the copy is written: the original, through its page cache
  // unless the budget is 0, and the file under it for the pass that writes
  // the copy. The copy: alone until it is written, then under its page cache.
  std::unique_ptr<BinaryFile> m_pOriginal;
  BinaryFile* m_pOriginalFile;
  int64_t m_nOriginalLength;
  std::unique_ptr<BinaryFile> m_pCopy;
  bool m_bWritten = false;
  size_t m_nCacheBytes;
  size_t m_nChangeBytes;
  int64_t m_nLength;

  // The changes to the original's bytes: the lines held, at most
  // m_nMaxLines; a bit a line of the file telling which are held (a bit per
  // 32 bytes of the file, outside the budget), so that one that is not costs
  // no search; and a table in open addressing that finds a held line.
  size_t m_nMaxLines;
  std::vector<Line> m_lines;
  std::vector<uint64_t> m_held;
  std::unique_ptr<Slot[], Free> m_table;
  size_t m_nMask = 0;
  int m_nShift = 64;
  // The bytes from the original's end to the copy's, before it is written;
  // the lines only ever hold bytes of the original's length. What the
  // budget leaves for both once the table has its share.
  std::vector<unsigned char> m_appended;
  size_t m_nRoomBytes = 0;
};

}  // namespace orrelin
