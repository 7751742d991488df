#include "store/page_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <thread>

#include "platform/threads.h"

namespace orrelin {

namespace {

size_t BudgetPages(size_t budgetBytes) { return std::max<size_t>(budgetBytes / PageCache::kPageSize, 4); }

}  // namespace

PageCache::PageCache(std::unique_ptr<BinaryFile> file, size_t budgetBytes, size_t spareBytes)
    : m_pFile(std::move(file)),
      m_nLength(m_pFile->Length()),
      // The spare's memory is taken from the system only as its frames are used.
      m_memory((BudgetPages(budgetBytes) + spareBytes / kPageSize) * kPageSize),
      m_nSpare(spareBytes / kPageSize) {
  SizeFrames(BudgetPages(budgetBytes));
}

void PageCache::SizeFrames(size_t count) {
  m_frames.resize(count);
  // Which frame holds which page, over twice as many slots as frames.
  std::vector<Slot> held(std::bit_ceil(count * 2));
  m_slots.swap(held);
  m_nShift = 64 - std::countr_zero(m_slots.size());
  for (const Slot& slot : held) {
    if (slot.page != -1) Place(slot.page, slot.frame);
  }
}

void PageCache::TakeSpare() {
  // While the file fits the frames there are, more frames would stay empty.
  if (m_nSpare == 0 || m_nLength <= static_cast<int64_t>(m_frames.size() * kPageSize)) return;
  SizeFrames(m_frames.size() + m_nSpare);
  m_nSpare = 0;
}

size_t PageCache::Home(int64_t page) const {
  // Fibonacci hashing: consecutive pages spread over the table.
  return static_cast<size_t>((static_cast<uint64_t>(page) * 0x9E3779B97F4A7C15ull) >> m_nShift);
}

uint32_t PageCache::Where(int64_t page) const {
  const size_t mask = m_slots.size() - 1;
  for (size_t i = Home(page);; i = (i + 1) & mask) {
    if (m_slots[i].page == page) return m_slots[i].frame;
    if (m_slots[i].page == -1) return kNoFrame;
  }
}

void PageCache::Place(int64_t page, uint32_t frame) {
  const size_t mask = m_slots.size() - 1;
  size_t i = Home(page);
  while (m_slots[i].page != -1) i = (i + 1) & mask;
  m_slots[i] = Slot{static_cast<PageNumber>(page), frame};
}

void PageCache::Forget(int64_t page) {
  const size_t mask = m_slots.size() - 1;
  size_t hole = Home(page);
  while (m_slots[hole].page != page) hole = (hole + 1) & mask;
  // Close the hole: a later entry of the same probe run moves into it when
  // its home does not lie between the hole and itself.
  for (size_t next = (hole + 1) & mask; m_slots[next].page != -1; next = (next + 1) & mask) {
    size_t home = Home(m_slots[next].page);
    bool stays = hole < next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (!stays) {
      m_slots[hole] = m_slots[next];
      hole = next;
    }
  }
  m_slots[hole] = Slot{};
}

uint32_t PageCache::Fetch(int64_t page) {
  if (page == m_nLastPage) return m_nLastFrame;
  uint32_t frame = Where(page);
  if (frame == kNoFrame) frame = Load(page);
  m_frames[frame].referenced = true;
  m_nLastPage = page;
  m_nLastFrame = frame;
  return frame;
}

uint32_t PageCache::Load(int64_t page) {
  const int64_t start = page * static_cast<int64_t>(kPageSize);
  uint32_t first;
  size_t pages = 1;
  if (m_nUsed < m_frames.size()) {
    // Free frames follow each other in memory: the pages after this one go
    // to the frames after its own, as long as none of them is held already.
    const size_t room = std::min<size_t>(m_nReadAhead, m_frames.size() - m_nUsed);
    while (pages < room && start + static_cast<int64_t>(pages * kPageSize) < m_nLength &&
           Where(page + static_cast<int64_t>(pages)) == kNoFrame) {
      ++pages;
    }
    first = m_nUsed;
  } else {
    first = Evict();
  }
  unsigned char* data = Data(first);
  // Bytes past the end of the file are only ever written, never read.
  size_t got = start < m_nLength ? m_pFile->ReadAt(start, data, pages * kPageSize) : 0;
  std::memset(data + got, 0, pages * kPageSize - got);
  // Taken only once they hold their pages: a failed read leaves them free.
  if (first == m_nUsed) m_nUsed += static_cast<uint32_t>(pages);
  for (size_t i = 0; i < pages; ++i) {
    m_frames[first + i] = Frame{static_cast<PageNumber>(page + static_cast<int64_t>(i)), false, false};
    Place(page + static_cast<int64_t>(i), first + static_cast<uint32_t>(i));
  }
  return first;
}

uint32_t PageCache::Evict() {
  // Clock: a page touched since the hand last passed gets another round.
  for (;;) {
    Frame& f = m_frames[m_nHand];
    uint32_t frame = m_nHand;
    m_nHand = (m_nHand + 1) % m_frames.size();
    if (f.referenced) {
      f.referenced = false;
      continue;
    }
    if (f.dirty) WriteBack(frame);
    Forget(f.page);
    if (m_nLastPage == f.page) m_nLastPage = -1;
    f.page = -1;
    return frame;
  }
}

uint32_t PageCache::DirtyFrame(int64_t page) const {
  if (page < 0) return kNoFrame;
  uint32_t frame = Where(page);
  return frame != kNoFrame && m_frames[frame].dirty ? frame : kNoFrame;
}

void PageCache::WriteBack(uint32_t frame) {
  // The dirty pages next to it in the file go with it in one write: pages
  // appended one after the other are evicted one after the other.
  int64_t first = m_frames[frame].page, last = first;
  while (last - first + 1 < kWriteRun && DirtyFrame(last + 1) != kNoFrame) ++last;
  while (last - first + 1 < kWriteRun && DirtyFrame(first - 1) != kNoFrame) --first;
  int64_t start = first * static_cast<int64_t>(kPageSize);
  size_t size = static_cast<size_t>(std::min<int64_t>((last - first + 1) * kPageSize, m_nLength - start));
  if (first == last) {
    m_pFile->WriteAt(start, Data(frame), size);
  } else {
    m_staging.resize(kWriteRun * kPageSize);
    for (int64_t page = first; page <= last; ++page) {
      std::memcpy(&m_staging[(page - first) * kPageSize], Data(Where(page)), kPageSize);
    }
    m_pFile->WriteAt(start, m_staging.data(), size);
  }
  for (int64_t page = first; page <= last; ++page) m_frames[Where(page)].dirty = false;
}

template <typename CopyPart>
void PageCache::ForEachPage(int64_t offset, size_t n, CopyPart copy) {
  // Most records lie within one page: they take one lookup and one copy.
  const size_t start = static_cast<size_t>(offset % static_cast<int64_t>(kPageSize));
  if (start + n <= kPageSize) {
    copy(Fetch(offset / static_cast<int64_t>(kPageSize)), start, 0, n);
    return;
  }
  size_t done = 0;
  while (done < n) {
    int64_t at = offset + static_cast<int64_t>(done);
    size_t within = static_cast<size_t>(at % static_cast<int64_t>(kPageSize));
    size_t part = std::min(n - done, kPageSize - within);
    copy(Fetch(at / static_cast<int64_t>(kPageSize)), within, done, part);
    done += part;
  }
}

bool PageCache::HoldWhole() {
  if (m_pWhole != nullptr) return true;
  const size_t pages = static_cast<size_t>((m_nLength + static_cast<int64_t>(kPageSize) - 1) / kPageSize);
  if (pages > m_frames.size()) return false;
  for (uint32_t frame = 0; frame < m_nUsed; ++frame) {
    if (m_frames[frame].dirty) return false;
  }
  // Emptied first: the file held whole takes the frames' memory, and a read
  // that fails leaves no frame holding bytes other than its page's.
  for (uint32_t frame = 0; frame < m_nUsed; ++frame) {
    Forget(m_frames[frame].page);
    m_frames[frame] = Frame{};
  }
  m_nUsed = 0;
  m_nHand = 0;
  m_nLastPage = -1;
  const size_t length = static_cast<size_t>(m_nLength);
  const size_t stretches =
      m_pFile->ReadsInParallel() ? std::clamp<size_t>(length / kLeastStretch, 1, kWholeThreads) : 1;
  std::vector<std::exception_ptr> failures(stretches);
  auto readStretch = [&](size_t stretch) {
    const size_t end = length / stretches * (stretch + 1) + (stretch + 1 == stretches ? length % stretches : 0);
    size_t done = length / stretches * stretch;
    try {
      while (done < end) {
        const size_t got =
            m_pFile->ReadAt(static_cast<int64_t>(done), m_memory.data() + done, std::min(kWholeRead, end - done));
        if (got == 0) break;
        done += got;
      }
    } catch (...) {
      failures[stretch] = std::current_exception();
    }
    // As in Load: bytes the file did not give read as zero.
    std::memset(m_memory.data() + done, 0, end - done);
  };
  RunSideBySide(stretches, readStretch);
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  std::memset(m_memory.data() + length, 0, pages * kPageSize - length);
  for (size_t page = 0; page < pages; ++page) {
    m_frames[page] = Frame{static_cast<PageNumber>(page), false, false};
    Place(static_cast<int64_t>(page), static_cast<uint32_t>(page));
  }
  m_nUsed = static_cast<uint32_t>(pages);
  m_pWhole = m_memory.data();
  return true;
}

size_t PageCache::ReadAt(int64_t offset, void* data, size_t n) {
  if (offset >= m_nLength) return 0;
  n = static_cast<size_t>(std::min<int64_t>(n, m_nLength - offset));
  if (m_pWhole != nullptr) {
    std::memcpy(data, m_pWhole + offset, n);
    return n;
  }
  auto* out = static_cast<unsigned char*>(data);
  ForEachPage(offset, n, [&](uint32_t frame, size_t within, size_t done, size_t part) {
    std::memcpy(out + done, Data(frame) + within, part);
  });
  return n;
}

size_t PageCache::ReadPast(int64_t offset, void* data, size_t n) {
  if (offset >= m_nLength) return 0;
  n = static_cast<size_t>(std::min<int64_t>(n, m_nLength - offset));
  auto* out = static_cast<unsigned char*>(data);
  if (m_pWhole != nullptr) {
    std::memcpy(out, m_pWhole + offset, n);
    return n;
  }
  const size_t got = m_pFile->ReadAt(offset, out, n);
  // As in Load: bytes past the end of the file read as zero.
  std::memset(out + got, 0, n - got);
  if (!m_bWritten) return n;
  const int64_t page = static_cast<int64_t>(kPageSize);
  for (int64_t at = offset / page * page; at < offset + static_cast<int64_t>(n); at += page) {
    const uint32_t frame = DirtyFrame(at / page);
    if (frame == kNoFrame) continue;
    const int64_t from = std::max(at, offset), to = std::min(at + page, offset + static_cast<int64_t>(n));
    std::memcpy(out + (from - offset), Data(frame) + (from - at), static_cast<size_t>(to - from));
  }
  return n;
}

void PageCache::ViewPast(int64_t offset, size_t n, FileView& view) {
  if (offset >= m_nLength) return view.Release();
  n = static_cast<size_t>(std::min<int64_t>(n, m_nLength - offset));
  if (m_pWhole == nullptr && !m_bWritten) {
    m_pFile->View(offset, n, view);
    if (view.size() == n) return;
  }
  // A file that became shorter reads as ReadPast has it read.
  unsigned char* into = view.ReadInto(n);
  view.Arrived(ReadPast(offset, into, n));
}

void PageCache::WritePast(int64_t offset, const void* data, size_t n) {
  if (m_pWhole != nullptr || offset + static_cast<int64_t>(n) > m_nLength) return WriteAt(offset, data, n);
  m_pFile->WriteAt(offset, data, n);
  const auto* in = static_cast<const unsigned char*>(data);
  const int64_t page = static_cast<int64_t>(kPageSize);
  for (int64_t at = offset / page * page; at < offset + static_cast<int64_t>(n); at += page) {
    const uint32_t frame = Where(at / page);
    if (frame == kNoFrame) continue;
    const int64_t from = std::max(at, offset), to = std::min(at + page, offset + static_cast<int64_t>(n));
    std::memcpy(Data(frame) + (from - at), in + (from - offset), static_cast<size_t>(to - from));
  }
}

void PageCache::WriteAt(int64_t offset, const void* data, size_t n) {
  // The new length comes first: a page of this write that is evicted by the
  // next one is written back whole.
  m_nLength = std::max<int64_t>(m_nLength, offset + static_cast<int64_t>(n));
  // The frames, empty or holding every page, take over from the file held whole.
  m_pWhole = nullptr;
  m_bWritten = true;
  const auto* in = static_cast<const unsigned char*>(data);
  ForEachPage(offset, n, [&](uint32_t frame, size_t within, size_t done, size_t part) {
    std::memcpy(Data(frame) + within, in + done, part);
    m_frames[frame].dirty = true;
  });
}

void PageCache::WriteBackAll() {
  std::vector<std::pair<int64_t, uint32_t>> dirty;
  for (uint32_t frame = 0; frame < m_nUsed; ++frame) {
    if (m_frames[frame].dirty) dirty.emplace_back(m_frames[frame].page, frame);
  }
  std::sort(dirty.begin(), dirty.end());
  for (const auto& [page, frame] : dirty) {
    if (m_frames[frame].dirty) WriteBack(frame);
  }
}

void PageCache::Sync() {
  WriteBackAll();
  m_pFile->Sync();
}

void PageCache::Close() {
  WriteBackAll();
  m_pFile->Close();
}

}  // namespace orrelin
