// A FileSystem that wraps another and makes one of its operations fail, for
// proving that every I/O error reaches the user and none is taken for success.
//
// Every operation of the chosen kinds, on every file (or on the files whose
// name contains a given text), is counted from 1; the fault hits the N-th
// one, once or from then on, with the errno given. The wrapped file system
// does the real work, so the state a failure leaves behind can be inspected
// afterwards (a MemoryFileSystem below it is the usual choice).
//
// The loop over every operation of a job:
//
//   int64_t total;
//   {
//     MemoryFileSystem base;  Prepare(base);
//     FaultyFileSystem counting(base);          // no fault: only counts
//     RunJob(counting);
//     total = counting.operations();
//   }
//   for (int64_t n = 1; n <= total; ++n) {
//     SCOPED_TRACE(n);
//     MemoryFileSystem base;  Prepare(base);
//     FaultyFileSystem fs(base, Fault::At(n).Error(ENOSPC));
//     EXPECT_EQ(RunJob(fs), JobResult::kFailed);
//     EXPECT_TRUE(fs.injected());             // the fault was reached
//     EXPECT_EQ(base.OpenFiles(), 0);         // nothing leaked
//     ... fs.failure()->file names the file that failed ...
//   }
//
// A failed operation throws the FileError the POSIX file system would:
// "cannot write: No space left on device", naming the file. A failed open
// opens nothing; a failed close still closes the wrapped file, as close(2)
// does. A failed write writes nothing; a failed rename renames nothing. Locks, and StillNamed, are passed through, uncounted.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/file.h"

namespace orrelin {

// The operations a fault can hit, to be or-ed together.
enum FileOperation : unsigned {
  kOpenOperation = 1 << 0,    // CreateBinary, CreateNewBinary, OpenBinary, OpenSequential, OpenAppend
  kReadOperation = 1 << 1,    // BinaryFile::ReadAt, SequentialFile::Read
  kWriteOperation = 1 << 2,   // BinaryFile::WriteAt, AppendFile::Append, FileSystem::Truncate
  kLengthOperation = 1 << 3,  // BinaryFile::Length
  kSyncOperation = 1 << 4,    // BinaryFile::Sync
  kCloseOperation = 1 << 5,   // BinaryFile::Close, AppendFile::Close
  kRemoveOperation = 1 << 6,  // FileSystem::Remove
  kRenameOperation = 1 << 7,  // FileSystem::Rename and RenameIfAbsent, counted on the name given
  kAnyOperation = (1 << 8) - 1,
};

// Which operation fails, and how. Fault::At(5).Error(ENOSPC).FromThenOn()
// fails the fifth operation and every one after it with ENOSPC.
struct Fault {
  static Fault At(int64_t n) {
    Fault fault;
    fault.at = n;
    return fault;
  }
  Fault& Error(int e) {
    err = e;
    return *this;
  }
  Fault& FromThenOn() {
    persistent = true;
    return *this;
  }
  Fault& Only(unsigned kinds) {
    operations = kinds;
    return *this;
  }
  // The operation throws std::bad_alloc instead, as an allocation that
  // fails on its way would.
  Fault& OutOfMemory() {
    outOfMemory = true;
    return *this;
  }
  Fault& OnFilesContaining(std::string text) {
    fileContains = std::move(text);
    return *this;
  }

  // 1-based number of the counted operation that fails; 0: none fails.
  int64_t at = 0;
  // Which operations are counted (and can fail).
  unsigned operations = kAnyOperation;
  // Only operations on files whose name contains this text are counted; empty: all files.
  std::string fileContains;
  // Once: only the at-th operation fails. From then on: every counted operation from the at-th on.
  bool persistent = false;
  int err = EIO;
  bool outOfMemory = false;
};

// The operation that failed.
struct InjectedFailure {
  std::string file;
  FileOperation operation;
  int64_t number;
};

class FaultyFileSystem : public FileSystem {
 public:
  explicit FaultyFileSystem(FileSystem& base, Fault fault = {});

  // How many counted operations ran, failed ones included.
  int64_t operations() const { return operations_; }
  // How many operations failed.
  int64_t failures() const { return failures_; }
  bool injected() const { return failures_ > 0; }
  // The first operation that failed.
  const std::optional<InjectedFailure>& failure() const { return failure_; }

  std::unique_ptr<BinaryFile> CreateBinary(const std::string& name) override;
  std::unique_ptr<BinaryFile> CreateNewBinary(const std::string& name) override;
  std::unique_ptr<BinaryFile> OpenBinary(const std::string& name, bool writable) override;
  std::unique_ptr<SequentialFile> OpenSequential(const std::string& name) override;
  std::unique_ptr<AppendFile> OpenAppend(const std::string& name) override;
  void Remove(const std::string& name) override;
  void Truncate(const std::string& name, int64_t length) override;
  void Rename(const std::string& from, const std::string& to) override;
  void RenameIfAbsent(const std::string& from, const std::string& to) override;
  bool SameFile(const std::string& a, const std::string& b) override;

  // Counts the operation; throws the fault's FileError when it is to fail.
  // For the wrapped files.
  void Step(const std::string& file, FileOperation operation, std::string_view action);

 private:
  FileSystem& base_;
  Fault fault_;
  int64_t operations_ = 0;
  int64_t failures_ = 0;
  std::optional<InjectedFailure> failure_;
};

}  // namespace orrelin
