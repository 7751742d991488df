// A fixed budget of file pages held in memory in front of a BinaryFile, so
// that the store's many small record reads and writes become few large
// transfers. The bytes seen through the cache are those the file would hold
// had every write gone straight through.
//
// Dirty pages reach the file when they are evicted and on Sync; a failure
// there is raised as the file's FileError from the call that caused it.
// Destroying the cache without Sync or Close drops what was not written,
// as a killed process would.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/file.h"
#include "platform/memory.h"

namespace orrelin {

class PageCache final : public BinaryFile {
 public:
  // Holds at most budgetBytes of pages (at least a few pages), and
  // spareBytes more once TakeSpare is called while the file is larger than
  // the budget: memory that the owner uses elsewhere until then.
  PageCache(std::unique_ptr<BinaryFile> file, size_t budgetBytes, size_t spareBytes = 0);

  void TakeSpare();
  // The memory its pages may take, the spare included.
  size_t Capacity() const { return (m_frames.size() + m_nSpare) * kPageSize; }
  // From now on, a miss while frames are still free reads up to `pages`
  // pages in one read: its own and those after it that are not held. A walk
  // of a file that fits then costs a few large reads, not one a page. 1,
  // the default, reads a page at a time.
  void ReadAhead(size_t pages) { m_nReadAhead = std::max<size_t>(pages, 1); }
  // When the whole file fits the frames and no page is dirty: holds it
  // whole, read in a few large reads into frames, page i into frame i (not
  // mapped: a file shortened under a mapping kills its reader); until the
  // next write, a read is then a copy from there without a lookup, and the
  // records a reader will need can be fetched ahead. Answers whether it
  // does; a failed read leaves the cache empty and raises its FileError.
  bool HoldWhole();
  // Asks the processor for the bytes at offset ahead of their read, when
  // the file is held whole; else does nothing.
  void Prefetch(int64_t offset) const {
    if (m_pWhole != nullptr && offset >= 0 && offset < m_nLength) __builtin_prefetch(m_pWhole + offset);
  }
  // The n bytes at offset where the file is held whole, for a look that
  // reads nothing; nullptr when it is not, or they are not all in the file.
  const unsigned char* Held(int64_t offset, size_t n) const {
    if (m_pWhole == nullptr || offset < 0 || offset + static_cast<int64_t>(n) > m_nLength) return nullptr;
    return m_pWhole + offset;
  }

  size_t ReadAt(int64_t offset, void* data, size_t n) override;
  // Answers what ReadAt would, in one read of the file that takes no frame,
  // for a reader that keeps what it reads itself: the dirty pages held give
  // their bytes over the file's.
  size_t ReadPast(int64_t offset, void* data, size_t n);
  // Shows in view what ReadPast would answer: mapped from the file beneath
  // (BinaryFile::View) while no page was ever written and the file is not
  // held whole, else read into the view's memory.
  void ViewPast(int64_t offset, size_t n, FileView& view);
  // True when ReadPast may run on other threads while this one reads: no
  // page was ever written, so it touches nothing the cache changes, and the
  // file beneath reads in parallel.
  bool ReadsPastInParallel() const { return !m_bWritten && m_pFile->ReadsInParallel(); }
  void WriteAt(int64_t offset, const void* data, size_t n) override;
  // Writes n bytes inside the file in one write that takes no frame, for a
  // writer that keeps a window of the file itself: the pages held take the
  // bytes too, so that what they give stays the file's.
  void WritePast(int64_t offset, const void* data, size_t n);
  int64_t Length() override { return m_nLength; }
  // Writes every dirty page, in file order, then syncs the file.
  void Sync() override;
  bool TryLock(LockMode mode) override { return m_pFile->TryLock(mode); }
  bool StillNamed() override { return m_pFile->StillNamed(); }
  // Writes every dirty page and closes the file.
  void Close() override;

  static constexpr size_t kPageSize = 1024;
  static constexpr uint32_t kNoFrame = UINT32_MAX;
  // Pages written back together at most.
  static constexpr int64_t kWriteRun = 64;
  // The largest read of HoldWhole.
  static constexpr size_t kWholeRead = size_t{4} << 20;
  // HoldWhole reads a file that can be read in parallel in stretches of at
  // least this many bytes, at most kWholeThreads at once: the copies, and
  // the system's zeroing of the fresh memory they fill, take a processor
  // each.
  static constexpr size_t kLeastStretch = size_t{4} << 20;
  static constexpr size_t kWholeThreads = 4;

 private:
  // A page's number as the frames and the table hold it: the dictionary's
  // offsets are 32-bit, so its pages number below 2^21, and in four bytes a
  // frame and a slot of the table take eight, half as many cache lines.
  using PageNumber = int32_t;
  struct Frame {
    PageNumber page = -1;
    bool dirty = false;
    bool referenced = false;
  };

  // Calls copy(frame, offset within the page, bytes done, bytes in this page)
  // for each page that n bytes from offset touch, in order.
  template <typename CopyPart>
  void ForEachPage(int64_t offset, size_t n, CopyPart copy);
  // The frame holding the page, read from the file when it is not held.
  uint32_t Fetch(int64_t page);
  // Reads the page, with what ReadAhead allows after it, into frames of its
  // own, and answers the page's frame.
  uint32_t Load(int64_t page);
  uint32_t Evict();
  // Makes room for count frames, keeping what the frames in use hold.
  void SizeFrames(size_t count);
  // Writes the frame's page, with the dirty pages held next to it.
  void WriteBack(uint32_t frame);
  // The frame holding the page when it is held and dirty, else kNoFrame.
  uint32_t DirtyFrame(int64_t page) const;
  // Writes every dirty page, in file order.
  void WriteBackAll();
  unsigned char* Data(uint32_t frame) { return m_memory.data() + static_cast<size_t>(frame) * kPageSize; }

  std::unique_ptr<BinaryFile> m_pFile;
  int64_t m_nLength;
  // The system gives it memory only as pages are used, so a small
  // dictionary costs little of the budget.
  LargeBuffer m_memory;
  std::vector<Frame> m_frames;
  // Where a run of pages is gathered to be written back in one piece.
  std::vector<unsigned char> m_staging;
  // Which frame holds which page: open addressing with linear probing over
  // twice as many slots as frames, so that its size is fixed by the budget.
  struct Slot {
    PageNumber page = -1;
    uint32_t frame = kNoFrame;
  };
  size_t Home(int64_t page) const;
  uint32_t Where(int64_t page) const;
  void Place(int64_t page, uint32_t frame);
  void Forget(int64_t page);
  std::vector<Slot> m_slots;
  int m_nShift;
  uint32_t m_nHand = 0;
  uint32_t m_nUsed = 0;
  // Pages of the spare, until it is taken.
  size_t m_nSpare = 0;
  size_t m_nReadAhead = 1;
  // Nothing was written through the cache: no page can be dirty.
  bool m_bWritten = false;
  // The whole file, held by HoldWhole: the frames with page i in frame i.
  const unsigned char* m_pWhole = nullptr;
  // The last page touched: most accesses fall on it or near it.
  int64_t m_nLastPage = -1;
  uint32_t m_nLastFrame = 0;
};

}  // namespace orrelin
