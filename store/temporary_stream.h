// TemporaryStream: a file that a build keeps beside its dictionary while it
// runs, written at its end and read back in stretches. It is made under a
// name no file has (CreateTemporaryBinary), so that a user's file of a like
// name is never touched, and that name is removed as soon as it is made: the
// file lives on while open and goes however the job ends, on Ctrl-C or a
// crash too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/file.h"
#include "platform/strings.h"

namespace orrelin {

class TemporaryStream {
 public:
  // What is appended goes to the file through a buffer of this size
  // unless the stream is given another.
  static constexpr size_t kWriteBuffer = size_t{1} << 20;

  // Creates the file, named stem and a suffix of its own, and removes its
  // name. Throws FileError.
  TemporaryStream(FileSystem& fs, const CString& stem, size_t bufferBytes = kWriteBuffer);

  TemporaryStream(const TemporaryStream&) = delete;
  TemporaryStream& operator=(const TemporaryStream&) = delete;

  // Appends through a buffer; throws FileError when a write fails.
  void Append(const void* data, size_t size);
  // Bytes appended so far.
  int64_t length() const { return written_ + static_cast<int64_t>(buffer_.size()); }
  const CString& name() const { return name_; }

  // A reader's buffer unless it is given another size.
  static constexpr size_t kReadBuffer = size_t{256} << 10;

  // Reads the bytes [from, to) in order, through a buffer of its own of
  // bufferBytes (or of the longest read, when that is longer): a merge of
  // many stretches at once gives each a share of its memory.
  class Reader {
   public:
    Reader(TemporaryStream& stream, int64_t from, int64_t to, size_t bufferBytes = kReadBuffer);
    // Fills size bytes, answering false when the stretch has ended before
    // them. Throws FileError when the file ends before the bytes written.
    bool Read(void* out, size_t size) {
      if (end_ - start_ < size && !Fill(size)) return false;
      std::memcpy(out, buffer_.data() + start_, size);
      start_ += size;
      return true;
    }

   private:
    // Only when fewer than size bytes are buffered: reads until they are,
    // or answers false when the stretch ends first.
    bool Fill(size_t size);
    TemporaryStream& stream_;
    int64_t next_, to_;
    std::vector<unsigned char> buffer_;
    size_t bufferBytes_;
    size_t start_ = 0, end_ = 0;
  };

 private:
  void Flush();

  CString name_;
  std::unique_ptr<BinaryFile> file_;
  int64_t written_ = 0;
  size_t bufferBytes_;
  std::vector<unsigned char> buffer_;
};

}  // namespace orrelin
