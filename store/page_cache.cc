#include "store/page_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace orrelin {

PageCache::PageCache(std::unique_ptr<BinaryFile> file, size_t budgetBytes, size_t spareBytes)
    : file_(std::move(file)), length_(file_->Length()) {
  size_t budget = std::max<size_t>(budgetBytes / kPageSize, 4);
  spare_ = spareBytes / kPageSize;
  // The spare's memory is taken from the system only as its frames are used.
  memory_.reset(new unsigned char[(budget + spare_) * kPageSize]);
  SizeFrames(budget);
}

void PageCache::SizeFrames(size_t count) {
  frames_.resize(count);
  // Which frame holds which page, over twice as many slots as frames.
  std::vector<Slot> held(std::bit_ceil(count * 2));
  slots_.swap(held);
  shift_ = 64 - std::countr_zero(slots_.size());
  for (const Slot& slot : held) {
    if (slot.page != -1) Place(slot.page, slot.frame);
  }
}

void PageCache::TakeSpare() {
  // While the file fits the frames there are, more frames would stay empty.
  if (spare_ == 0 || length_ <= static_cast<int64_t>(frames_.size() * kPageSize)) return;
  SizeFrames(frames_.size() + spare_);
  spare_ = 0;
}

size_t PageCache::Home(int64_t page) const {
  // Fibonacci hashing: consecutive pages spread over the table.
  return static_cast<size_t>((static_cast<uint64_t>(page) * 0x9E3779B97F4A7C15ull) >> shift_);
}

uint32_t PageCache::Where(int64_t page) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = Home(page);; i = (i + 1) & mask) {
    if (slots_[i].page == page) return slots_[i].frame;
    if (slots_[i].page == -1) return kNoFrame;
  }
}

void PageCache::Place(int64_t page, uint32_t frame) {
  const size_t mask = slots_.size() - 1;
  size_t i = Home(page);
  while (slots_[i].page != -1) i = (i + 1) & mask;
  slots_[i] = Slot{page, frame};
}

void PageCache::Forget(int64_t page) {
  const size_t mask = slots_.size() - 1;
  size_t hole = Home(page);
  while (slots_[hole].page != page) hole = (hole + 1) & mask;
  // Close the hole: a later entry of the same probe run moves into it when
  // its home does not lie between the hole and itself.
  for (size_t next = (hole + 1) & mask; slots_[next].page != -1; next = (next + 1) & mask) {
    size_t home = Home(slots_[next].page);
    bool stays = hole < next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (!stays) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = Slot{};
}

uint32_t PageCache::Fetch(int64_t page) {
  if (page == lastPage_) return lastFrame_;
  uint32_t frame = Where(page);
  if (frame == kNoFrame) {
    frame = used_ < frames_.size() ? used_++ : Evict();
    unsigned char* data = Data(frame);
    int64_t start = page * static_cast<int64_t>(kPageSize);
    // Bytes past the end of the file are only ever written, never read.
    size_t got = start < length_ ? file_->ReadAt(start, data, kPageSize) : 0;
    std::memset(data + got, 0, kPageSize - got);
    frames_[frame] = Frame{page, false, false};
    Place(page, frame);
  }
  frames_[frame].referenced = true;
  lastPage_ = page;
  lastFrame_ = frame;
  return frame;
}

uint32_t PageCache::Evict() {
  // Clock: a page touched since the hand last passed gets another round.
  for (;;) {
    Frame& f = frames_[hand_];
    uint32_t frame = hand_;
    hand_ = (hand_ + 1) % frames_.size();
    if (f.referenced) {
      f.referenced = false;
      continue;
    }
    if (f.dirty) WriteBack(frame);
    Forget(f.page);
    if (lastPage_ == f.page) lastPage_ = -1;
    f.page = -1;
    return frame;
  }
}

uint32_t PageCache::DirtyFrame(int64_t page) const {
  if (page < 0) return kNoFrame;
  uint32_t frame = Where(page);
  return frame != kNoFrame && frames_[frame].dirty ? frame : kNoFrame;
}

void PageCache::WriteBack(uint32_t frame) {
  // The dirty pages next to it in the file go with it in one write: pages
  // appended one after the other are evicted one after the other.
  int64_t first = frames_[frame].page, last = first;
  while (last - first + 1 < kWriteRun && DirtyFrame(last + 1) != kNoFrame) ++last;
  while (last - first + 1 < kWriteRun && DirtyFrame(first - 1) != kNoFrame) --first;
  int64_t start = first * static_cast<int64_t>(kPageSize);
  size_t size = static_cast<size_t>(std::min<int64_t>((last - first + 1) * kPageSize, length_ - start));
  if (first == last) {
    file_->WriteAt(start, Data(frame), size);
  } else {
    staging_.resize(kWriteRun * kPageSize);
    for (int64_t page = first; page <= last; ++page) {
      std::memcpy(&staging_[(page - first) * kPageSize], Data(Where(page)), kPageSize);
    }
    file_->WriteAt(start, staging_.data(), size);
  }
  for (int64_t page = first; page <= last; ++page) frames_[Where(page)].dirty = false;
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

size_t PageCache::ReadAt(int64_t offset, void* data, size_t n) {
  if (offset >= length_) return 0;
  n = static_cast<size_t>(std::min<int64_t>(n, length_ - offset));
  auto* out = static_cast<unsigned char*>(data);
  ForEachPage(offset, n, [&](uint32_t frame, size_t within, size_t done, size_t part) {
    std::memcpy(out + done, Data(frame) + within, part);
  });
  return n;
}

void PageCache::WriteAt(int64_t offset, const void* data, size_t n) {
  // The new length comes first: a page of this write that is evicted by the
  // next one is written back whole.
  length_ = std::max<int64_t>(length_, offset + static_cast<int64_t>(n));
  const auto* in = static_cast<const unsigned char*>(data);
  ForEachPage(offset, n, [&](uint32_t frame, size_t within, size_t done, size_t part) {
    std::memcpy(Data(frame) + within, in + done, part);
    frames_[frame].dirty = true;
  });
}

void PageCache::WriteBackAll() {
  std::vector<std::pair<int64_t, uint32_t>> dirty;
  for (uint32_t frame = 0; frame < used_; ++frame) {
    if (frames_[frame].dirty) dirty.emplace_back(frames_[frame].page, frame);
  }
  std::sort(dirty.begin(), dirty.end());
  for (const auto& [page, frame] : dirty) {
    if (frames_[frame].dirty) WriteBack(frame);
  }
}

void PageCache::Sync() {
  WriteBackAll();
  file_->Sync();
}

void PageCache::Close() {
  WriteBackAll();
  file_->Close();
}

}  // namespace orrelin
