// The file system of this machine, over POSIX calls.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/file.h"

namespace orrelin {

namespace {

int OpenOrThrow(const std::string& name, int flags, std::string_view action) {
  int fd;
  do {
    fd = ::open(name.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) ThrowFileError(name, action, errno);
  return fd;
}

[[noreturn]] void RejectNotRegular(const std::string& name, const struct stat& st) {
  throw FileError(name, S_ISDIR(st.st_mode) ? "cannot open: is a folder" : "cannot open: is not a regular file");
}

// A dictionary must be a regular file: a pipe or a device would block or
// answer without end. The name is looked at before it is opened, since
// opening a pipe waits for its other end; the open does not wait either
// (O_NONBLOCK), for a pipe put in its place meanwhile, and what was opened
// is looked at again.
int OpenRegularFile(const std::string& name, int flags, std::string_view action) {
  struct stat st;
  if (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) RejectNotRegular(name, st);
  int fd = OpenOrThrow(name, flags | O_NONBLOCK, action);
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    ThrowFileError(name, action, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    RejectNotRegular(name, st);
  }
  return fd;
}

void CloseOrThrow(int* fd, const std::string& name) {
  if (*fd < 0) return;
  int rc = ::close(*fd);
  *fd = -1;
  // After EINTR the descriptor is gone on Linux; nothing is to be retried.
  if (rc != 0 && errno != EINTR) ThrowFileError(name, "close", errno);
}

void Unmap(void* mapping, size_t length) { ::munmap(mapping, length); }

class PosixBinaryFile final : public BinaryFile {
 public:
  PosixBinaryFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~PosixBinaryFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  size_t ReadAt(int64_t offset, void* data, size_t n) override {
    char* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < n) {
      ssize_t got = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        ThrowFileError(name_, "read", errno);
      }
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }

  bool ReadsInParallel() const override { return true; }

  // Maps what the file holds now, and no byte past it: a mapping's page
  // past the end of the file faults (SIGBUS) when touched, so a file found
  // shorter is shown shorter, as a read would come back short. A file cut
  // while it is mapped would still fault: the dictionaries are mapped by
  // readers that hold the file's shared lock, and every writer waits for
  // it, so only a process that ignores the lock can cut one. Where the
  // system will not map the file, the bytes are read.
  void View(int64_t offset, size_t n, FileView& view) override {
    view.Release();
    const int64_t length = Length();
    if (offset >= length || n == 0) return;
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), length - offset));
    const int64_t page = ::sysconf(_SC_PAGESIZE);
    const int64_t start = offset / page * page;
    const size_t mapped = static_cast<size_t>(offset - start) + n;
    void* mapping = ::mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE, fd_, static_cast<off_t>(start));
    if (mapping == MAP_FAILED) return BinaryFile::View(offset, n, view);
    view.ShowMapped(mapping, mapped, Unmap, static_cast<const unsigned char*>(mapping) + (offset - start), n);
  }

  void WriteAt(int64_t offset, const void* data, size_t n) override {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < n) {
      ssize_t put = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(offset + done));
      if (put < 0) {
        if (errno == EINTR) continue;
        ThrowFileError(name_, "write", errno);
      }
      done += static_cast<size_t>(put);
    }
  }

  int64_t Length() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) ThrowFileError(name_, "find the length", errno);
    return st.st_size;
  }

  void Sync() override {
    if (::fsync(fd_) != 0) ThrowFileError(name_, "sync", errno);
  }

  void StartWriteBack(int64_t offset, size_t n) override {
#ifdef SYNC_FILE_RANGE_WRITE
    ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)n;
#endif
  }

  bool TryLock(LockMode mode) override {
    if (::flock(fd_, (mode == LockMode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    ThrowFileError(name_, "lock", errno);
  }

  bool StillNamed() override {
    struct stat opened, named;
    if (::fstat(fd_, &opened) != 0) ThrowFileError(name_, "find the file", errno);
    if (::stat(name_.c_str(), &named) != 0) {
      if (errno == ENOENT) return false;
      ThrowFileError(name_, "find the file", errno);
    }
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
  }

  void Close() override { CloseOrThrow(&fd_, name_); }

 private:
  std::string name_;
  int fd_;
};

class PosixSequentialFile final : public SequentialFile {
 public:
  PosixSequentialFile(std::string name, int fd, int64_t size) : name_(std::move(name)), fd_(fd), size_(size) {}
  ~PosixSequentialFile() override { ::close(fd_); }

  size_t Read(void* data, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, data, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) ThrowFileError(name_, "read", errno);
    }
  }

  int64_t Size() override { return size_; }

 private:
  std::string name_;
  int fd_;
  int64_t size_;
};

class PosixAppendFile final : public AppendFile {
 public:
  PosixAppendFile(std::string name, int fd, AppendStart start) : name_(std::move(name)), fd_(fd), start_(start) {}
  AppendStart Start() const override { return start_; }
  ~PosixAppendFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void Append(std::string_view text) override {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t put = ::write(fd_, text.data() + done, text.size() - done);
      if (put < 0) {
        if (errno == EINTR) continue;
        ThrowFileError(name_, "write", errno);
      }
      done += static_cast<size_t>(put);
    }
  }

  void Close() override { CloseOrThrow(&fd_, name_); }

 private:
  std::string name_;
  int fd_;
  AppendStart start_;
};

// The path at which opening name with O_CREAT makes or finds the file:
// every link along the way followed, those that lead nowhere yet included,
// up to the kernel's own limit of links in a row.
std::filesystem::path WhereCreated(const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  fs::path path = fs::weakly_canonical(fs::absolute(name, ignored), ignored);
  for (int links = 0; links < 40; ++links) {
    // weakly_canonical resolves every link that leads somewhere; one left
    // at the end leads to a file not made yet.
    if (!fs::is_symlink(fs::symlink_status(path, ignored))) break;
    fs::path target = fs::read_symlink(path, ignored);
    if (target.empty()) break;
    path = fs::weakly_canonical(path.parent_path() / target, ignored);
  }
  return path;
}

// A name made or changed is durable only once the folder that holds it is.
void SyncFolderOf(const std::string& name) {
  std::string folder = std::filesystem::path(name).parent_path().string();
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) ThrowFileError(name, "sync its folder", errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) ThrowFileError(name, "sync its folder", err);
}

class PosixFileSystem final : public FileSystem {
 public:
  std::unique_ptr<BinaryFile> CreateBinary(const std::string& name) override {
    // Emptied only once locked: another job may be building it.
    int fd = OpenRegularFile(name, O_RDWR | O_CREAT, "create");
    auto file = std::make_unique<PosixBinaryFile>(name, fd);
    if (!file->TryLock(LockMode::kExclusive)) throw FileError::InUse(name);
    // A file that is empty already is left as it is: emptying it anyway
    // would have ext4 take it for a file rewritten in place and write out
    // its pages when it is closed, hundreds of MB for a build's temporary
    // files, which are removed unread.
    if (file->Length() != 0 && ::ftruncate(fd, 0) != 0) ThrowFileError(name, "create", errno);
    return file;
  }

  std::unique_ptr<BinaryFile> CreateNewBinary(const std::string& name) override {
    // O_EXCL fails on any name that exists, a link included, without
    // following it.
    int fd = OpenOrThrow(name, O_RDWR | O_CREAT | O_EXCL, "create");
    return std::make_unique<PosixBinaryFile>(name, fd);
  }

  std::unique_ptr<BinaryFile> OpenBinary(const std::string& name, bool writable) override {
    int fd = OpenRegularFile(name, writable ? O_RDWR : O_RDONLY, "open");
    return std::make_unique<PosixBinaryFile>(name, fd);
  }

  std::unique_ptr<SequentialFile> OpenSequential(const std::string& name) override {
    int fd = OpenOrThrow(name, O_RDONLY, "open");
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      ThrowFileError(name, "open", err);
    }
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      ThrowFileError(name, "open", EISDIR);
    }
    return std::make_unique<PosixSequentialFile>(name, fd, S_ISREG(st.st_mode) ? st.st_size : 0);
  }

  std::unique_ptr<AppendFile> OpenAppend(const std::string& name) override {
    // Opened as it is if it exists, else made by this open, so that the
    // appends can be taken back either way; a file made meanwhile by
    // another is opened on the next turn.
    AppendStart start;
    int fd = -1;
    for (int turn = 0; fd < 0; ++turn) {
      fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd >= 0 || errno == EINTR) continue;
      if (errno != ENOENT || turn == 3) ThrowFileError(name, "open", errno);
      fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        start.created = true;
      } else if (errno != EEXIST && errno != EINTR) {
        ThrowFileError(name, "open", errno);
      }
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) start.length = st.st_size;
    return std::make_unique<PosixAppendFile>(name, fd, start);
  }

  void Truncate(const std::string& name, int64_t length) override {
    int rc;
    do {
      rc = ::truncate(name.c_str(), static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) ThrowFileError(name, "truncate", errno);
  }

  void Remove(const std::string& name) override {
    if (::unlink(name.c_str()) != 0) ThrowFileError(name, "remove", errno);
  }

  void Rename(const std::string& from, const std::string& to) override {
    // Who may read and write the file replaced may do so with its successor.
    struct stat st;
    if (::stat(to.c_str(), &st) == 0 && ::chmod(from.c_str(), st.st_mode & 07777) != 0) {
      ThrowFileError(to, "replace", errno);
    }
    if (::rename(from.c_str(), to.c_str()) != 0) ThrowFileError(to, "replace", errno);
    SyncFolderOf(to);
  }

  void RenameIfAbsent(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) ThrowFileError(to, "create", errno);
      // A file system that cannot rename so: a link, too, is made only
      // where no name was.
      if (::link(from.c_str(), to.c_str()) != 0) ThrowFileError(to, "create", errno);
      if (::unlink(from.c_str()) != 0) ThrowFileError(from, "remove", errno);
    }
    SyncFolderOf(to);
  }

  bool SameFile(const std::string& a, const std::string& b) override {
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
      return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    // One of them does not exist yet: two names still lead to one file once
    // it is made when they spell one path, or link to one.
    return WhereCreated(a) == WhereCreated(b);
  }
};

}  // namespace

FileSystem& FileSystem::Posix() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace orrelin
