/*
 * Sorts entries by key through a file. Add packs them into a buffer, which WriteRun sorts and
 * appends as one run once the budget is reached. A Reader first writes out what is left, then
 * keeps the head entry of each unfinished run in memory; Next takes the least by a heap and
 * refills from the same run.
 */
#include "store/keyed_runs.h"

#include <algorithm>

#include "store/coding.h"

namespace orrelin {

KeyedRuns::KeyedRuns(FileSystem& fs, CString fileName, size_t memoryBytes)
    : fs_(fs), fileName_(std::move(fileName)), memoryBytes_(std::max<size_t>(memoryBytes, 1)) {}

void KeyedRuns::Add(uint64_t key, std::string_view bytes) {
  starts_.emplace_back(key, static_cast<uint32_t>(gathered_.size()));
  unsigned char head[12];
  EncodeFixed64(head, key);
  EncodeFixed32(head + 8, static_cast<int32_t>(bytes.size()));
  gathered_.append(reinterpret_cast<const char*>(head), 12);
  gathered_.append(bytes);
  // Tested after the entry is in, so a run can pass the budget by its last entry.
  if (gathered_.size() + starts_.size() * sizeof(starts_[0]) >= memoryBytes_) WriteRun();
}

void KeyedRuns::WriteRun() {
  if (starts_.empty()) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(gathered_.data());
  std::sort(starts_.begin(), starts_.end());
  if (!file_) file_ = std::make_unique<TemporaryStream>(fs_, fileName_);
  const int64_t from = file_->length();
  for (const auto& [key, start] : starts_) {
    file_->Append(bytes + start, 12 + static_cast<uint32_t>(DecodeFixed32(bytes + start + 8)));
  }
  runs_.push_back(Run{from, file_->length()});
  gathered_.clear();
  starts_.clear();
}

KeyedRuns::Reader::Reader(KeyedRuns& runs) : runs_(runs) {
  runs_.WriteRun();
  // Swapping with an empty string gives the memory back before the merge, where clear() may keep
  // the capacity.
  std::string().swap(runs_.gathered_);
  decltype(runs_.starts_)().swap(runs_.starts_);
  if (!runs_.file_) return;
  readers_.reserve(runs_.runs_.size());
  keys_.resize(runs_.runs_.size());
  heads_.resize(runs_.runs_.size());
  for (size_t r = 0; r < runs_.runs_.size(); ++r) {
    readers_.emplace_back(*runs_.file_, runs_.runs_[r].from, runs_.runs_[r].to);
    if (Advance(r)) order_.push_back(r);
  }
  std::make_heap(order_.begin(), order_.end(), Later{*this});
}

// The standard heap keeps its greatest element on top, so the comparison is reversed to bring up
// the least key.
bool KeyedRuns::Reader::Later::operator()(size_t a, size_t b) const {
  // Of equal keys, the earlier run's entries come first.
  return r.keys_[a] != r.keys_[b] ? r.keys_[a] > r.keys_[b] : a > b;
}

bool KeyedRuns::Reader::Advance(size_t run) {
  unsigned char head[12];
  if (!readers_[run].Read(head, 12)) return false;
  keys_[run] = DecodeFixed64(head);
  heads_[run].resize(static_cast<uint32_t>(DecodeFixed32(head + 8)));
  if (!readers_[run].Read(heads_[run].data(), heads_[run].size())) {
    throw FileError(runs_.fileName_, "the file ended before the bytes written to it");
  }
  return true;
}

bool KeyedRuns::Reader::Next(uint64_t& key, std::string& bytes) {
  if (order_.empty()) return false;
  // The run leaves the heap before Advance replaces its key, since changing a key in place would
  // break the heap's order. With heads 5, 3 and 9, run 1 moves to the back and rejoins if it has
  // another entry.
  std::pop_heap(order_.begin(), order_.end(), Later{*this});
  const size_t r = order_.back();
  key = keys_[r];
  bytes.swap(heads_[r]);
  if (Advance(r)) {
    std::push_heap(order_.begin(), order_.end(), Later{*this});
  } else {
    order_.pop_back();
  }
  return true;
}

void KeyedRuns::Clear() {
  std::string().swap(gathered_);
  decltype(starts_)().swap(starts_);
  file_.reset();
  runs_.clear();
}

}  // namespace orrelin
