/*
 * Holds the parts of the file layer that make no system calls of their own: errors, views of a
 * file's bytes, unique names, the writer's lock, line reading and buffered or undoable appends.
 * They work through the FileSystem and file interfaces, so any implementation can stand behind
 * them. Failures travel as FileError exceptions up to TextAppender, which stores the first one and
 * turns later work into no-ops. LineReader and TextAppender each own their file and a buffer
 * between it and the caller.
 */
#include "platform/file.h"

#include <cerrno>
#include <cstring>
#include <random>

namespace orrelin {

namespace {
// Large enough that a report costs few system calls, small enough to stay
// unnoticed in the memory budget.
constexpr size_t kAppendBufferSize = 64 * 1024;
constexpr size_t kReadChunkSize = 64 * 1024;
}  // namespace

FileError::FileError(std::string file, std::string reason, bool damaged)
    : std::runtime_error(file + ": " + reason),
      file_(std::move(file)),
      reason_(std::move(reason)),
      damaged_(damaged) {}

FileError FileError::InUse(std::string file) {
  FileError error(std::move(file), "the file is in use by another job");
  error.inUse_ = true;
  return error;
}

FileError FileError::Changed(std::string file) {
  FileError error(std::move(file), "the file became shorter while it was read");
  error.changed_ = true;
  return error;
}

FileError FileError::System(std::string file, std::string reason, int err) {
  FileError error(std::move(file), std::move(reason));
  error.systemError_ = err;
  return error;
}

// buffer_ keeps its memory for the next ReadInto. Clearing mapping_ makes a second call harmless,
// so the destructor may follow an explicit release.
void FileView::Release() {
  if (mapping_ != nullptr) unmap_(mapping_, mappingLength_);
  mapping_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

unsigned char* FileView::ReadInto(size_t n) {
  // Also sets the size to 0, so if the read that follows throws, the view shows no bytes rather
  // than stale ones.
  Release();
  buffer_.resize(n);
  data_ = buffer_.data();
  return buffer_.data();
}

void FileView::ShowMapped(void* mapping, size_t length, void (*unmap)(void*, size_t), const unsigned char* data,
                          size_t size) {
  // Must come before the assignments: the old mapping has to be undone with its own length and
  // unmap function.
  Release();
  mapping_ = mapping;
  mappingLength_ = length;
  unmap_ = unmap;
  data_ = data;
  size_ = size;
}

void BinaryFile::View(int64_t offset, size_t n, FileView& view) {
  unsigned char* into = view.ReadInto(n);
  view.Arrived(ReadAt(offset, into, n));
}

void ThrowFileError(const std::string& file, std::string_view action, int err) {
  std::string reason = "cannot ";
  reason += action;
  reason += ": ";
  reason += std::strerror(err);
  throw FileError::System(file, reason, err);
}

namespace {

// A suffix no file is likely to have: 36^8, some 2.8e12, of them, drawn
// afresh by each thread.
std::string RandomSuffix() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 random{std::random_device{}()};
  // Both bounds are inclusive. The array holds 36 digits and a terminating zero, 37 bytes, so the
  // last index drawn is 35, the 'z'.
  std::uniform_int_distribution<size_t> pick(0, sizeof kDigits - 2);
  std::string suffix(8, '0');
  for (char& c : suffix) c = kDigits[pick(random)];
  return suffix;
}

}  // namespace

NamedFile CreateUniqueBinary(FileSystem& fs, const std::string& stem) {
  // Names taken sixteen times in a row mean a file system that answers
  // EEXIST whatever the name; the last draw's error is then thrown.
  for (int draw = 1;; ++draw) {
    std::string name = stem + "." + RandomSuffix();
    try {
      std::unique_ptr<BinaryFile> file = fs.CreateNewBinary(name);
      return NamedFile{std::move(name), std::move(file)};
    } catch (const FileError& e) {
      if (e.systemError() != EEXIST || draw == 16) throw;
    }
  }
}

NamedFile CreateTemporaryBinary(FileSystem& fs, const std::string& stem) {
  NamedFile made = CreateUniqueBinary(fs, stem);
  fs.Remove(made.name);
  return made;
}

std::unique_ptr<BinaryFile> OpenForWriting(const std::string& name,
                                           const std::function<std::unique_ptr<BinaryFile>()>& open) {
  // Each turn follows a writer that replaced the file; so many in a row are
  // taken for a file in use.
  constexpr int kTurns = 8;
  for (int turn = 1;; ++turn) {
    std::unique_ptr<BinaryFile> file = open();
    if (!file->TryLock(LockMode::kExclusive)) throw FileError::InUse(name);
    // Otherwise the file is destroyed at the end of the turn, which closes it before the next
    // open.
    if (file->StillNamed()) return file;
    if (turn == kTurns) throw FileError::InUse(name);
  }
}

LineReader::LineReader(std::string name, std::unique_ptr<SequentialFile> file)
    : name_(std::move(name)), file_(std::move(file)), size_(file_->Size()) {}

// Drops the lines already handed out, then appends one chunk behind the unread rest. Positions
// into buffer_ held by the caller are therefore stale afterwards, except start_, which is reset
// here.
bool LineReader::Refill() {
  if (eof_) return false;
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  size_t old_size = buffer_.size();
  buffer_.resize(old_size + kReadChunkSize);
  size_t got = file_->Read(buffer_.data() + old_size, kReadChunkSize);
  buffer_.resize(old_size + got);
  arrived_ += static_cast<int64_t>(got);
  if (got == 0) {
    eof_ = true;
    // A size of 0 never trips this, and a file that grew while it was read passes too.
    if (arrived_ < size_) throw FileError::Changed(name_);
  }
  return got > 0;
}

// Searches only bytes not searched before, so a line spanning many chunks is not rescanned. With
// "ab\r\ncd" buffered, the line feed is at 3: 4 bytes are consumed, the line is "ab" and start_
// becomes 4. The next call finds no line feed, sets scanned to 2, and Refill moves "cd" to the
// front, so the search resumes just behind it.
bool LineReader::ReadLine(std::string* line) {
  size_t scanned = start_;
  for (;;) {
    size_t end = buffer_.find('\n', scanned);
    if (end != std::string::npos) {
      size_t length = end - start_;
      consumed_ += static_cast<int64_t>(length + 1);
      // The length check keeps an empty line from looking at the byte before its own start.
      if (length > 0 && buffer_[end - 1] == '\r') --length;
      line->assign(buffer_, start_, length);
      start_ = end + 1;
      return true;
    }
    // Refill moves the unread rest to the front of the buffer.
    scanned = buffer_.size() - start_;
    if (!Refill()) break;
  }
  if (start_ == buffer_.size()) return false;
  line->assign(buffer_, start_, std::string::npos);
  consumed_ += static_cast<int64_t>(buffer_.size() - start_);
  start_ = buffer_.size();
  return true;
}

std::unique_ptr<AppendFile> UndoableAppends::OpenAppend(const std::string& name) {
  std::unique_ptr<AppendFile> file = base_.OpenAppend(name);
  opened_.push_back(Opened{name, file->Start()});
  return file;
}

std::optional<FileError> UndoableAppends::Undo() {
  std::optional<FileError> failure;
  // Order matters when one file was opened twice: created first, then reopened at length 10, it is
  // cut to 10 and then removed. The other way round, the cut would find no file.
  for (auto at = opened_.rbegin(); at != opened_.rend(); ++at) {
    try {
      if (at->start.created) {
        base_.Remove(at->name);
      } else if (at->start.length) {
        base_.Truncate(at->name, *at->start.length);
      }
    } catch (const FileError& e) {
      if (!failure) failure = e;
    }
  }
  opened_.clear();
  return failure;
}

TextAppender::TextAppender(FileSystem& fs, std::string name) : name_(std::move(name)) {
  try {
    file_ = fs.OpenAppend(name_);
  } catch (const FileError& e) {
    error_ = e;
  }
}

TextAppender::~TextAppender() {
  try {
    Close();
  } catch (...) {
    // Only an owner that did not close it gets here, and it is unwinding
    // from a failure of its own already.
  }
}

void TextAppender::Append(std::string_view text) {
  // Also guards file_, which stays null when the open failed.
  if (error_) return;
  buffer_ += text;
  if (buffer_.size() >= kAppendBufferSize) Flush();
}

void TextAppender::Flush() {
  if (error_ || buffer_.empty()) return;
  try {
    file_->Append(buffer_);
  } catch (const FileError& e) {
    error_ = e;
  }
  // Cleared after a failure too: part of the text may have been written, and trying again could
  // write it twice.
  buffer_.clear();
}

bool TextAppender::Close() {
  Flush();
  if (file_) {
    try {
      file_->Close();
    } catch (const FileError& e) {
      // A failed write comes before a failed close, so the earlier cause is the one kept.
      if (!error_) error_ = e;
    }
    file_.reset();
  }
  return !error_;
}

}  // namespace orrelin
