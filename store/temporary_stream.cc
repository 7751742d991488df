/*
 * Writing gathers bytes in memory and puts them in the file at written_, which is both the length
 * flushed and the next write position. A Reader flushes the stream once, when it is made, then
 * slides a window over its own stretch: [start_, end_) is buffered but unread, next_ is the file
 * offset to fetch from.
 */
#include "store/temporary_stream.h"

#include <algorithm>
#include <cstring>

namespace orrelin {

TemporaryStream::TemporaryStream(FileSystem& fs, const CString& stem, size_t bufferBytes) : bufferBytes_(bufferBytes) {
  NamedFile made = CreateTemporaryBinary(fs, stem);
  name_ = std::move(made.name);
  file_ = std::move(made.file);
  buffer_.reserve(bufferBytes_);
}

void TemporaryStream::Append(const void* data, size_t size) {
  // Earlier bytes must land first, since a block too big for the buffer is written straight at
  // written_.
  if (buffer_.size() + size > bufferBytes_) Flush();
  if (size > bufferBytes_) {
    file_->WriteAt(written_, data, size);
    written_ += static_cast<int64_t>(size);
    return;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  buffer_.insert(buffer_.end(), bytes, bytes + size);
}

void TemporaryStream::Flush() {
  if (buffer_.empty()) return;
  file_->WriteAt(written_, buffer_.data(), buffer_.size());
  written_ += static_cast<int64_t>(buffer_.size());
  buffer_.clear();
}

TemporaryStream::Reader::Reader(TemporaryStream& stream, int64_t from, int64_t to, size_t bufferBytes)
    : stream_(stream), next_(from), to_(to), bufferBytes_(bufferBytes) {
  // What is still buffered must reach the file before it is read back.
  stream_.Flush();
}

bool TemporaryStream::Reader::Fill(size_t size) {
  // Refused before anything moves, so a false leaves the buffered bytes and next_ as they were.
  if (end_ - start_ + static_cast<size_t>(to_ - next_) < size) return false;
  if (buffer_.size() < std::max(size, bufferBytes_)) buffer_.resize(std::max(size, bufferBytes_));
  std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
  while (end_ < size) {
    // The check above leaves bytes to fetch while end_ is below size, so wanted is not 0 and a
    // read of 0 means the file itself ended.
    const size_t wanted = static_cast<size_t>(std::min<int64_t>(to_ - next_, static_cast<int64_t>(buffer_.size() - end_)));
    const size_t got = stream_.file_->ReadAt(next_, buffer_.data() + end_, wanted);
    if (got == 0) throw FileError(stream_.name_, "the file ended before the bytes written to it");
    next_ += static_cast<int64_t>(got);
    end_ += got;
  }
  return true;
}

}  // namespace orrelin
