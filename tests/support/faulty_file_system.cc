/*
 * Puts a step in front of the operations of a wrapped file system: Step counts the operation and
 * throws if the fault picks it, and the wrapped object does the work only once Step has returned.
 * Opened files come back in wrappers that hold a reference to the same FaultyFileSystem, so a
 * single count runs across the file system and its files. That object must therefore outlive every
 * file it hands out. Close differs from the rest, as an injected FileError there still lets the
 * wrapped file be closed.
 */
#include "tests/support/faulty_file_system.h"

#include <new>

namespace orrelin {

namespace {

// A failed close still closes the wrapped file, as close(2) does.
template <typename File>
void CloseCounted(FaultyFileSystem& fs, const std::string& name, File& base) {
  try {
    fs.Step(name, kCloseOperation, "close");
  } catch (const FileError&) {
    // Closed before the rethrow, so the caller gets the injected error but no wrapped file stays
    // open. Should this Close throw too, its error leaves in place of the injected one.
    base.Close();
    throw;
  }
  base.Close();
}

class FaultyBinaryFile final : public BinaryFile {
 public:
  FaultyBinaryFile(FaultyFileSystem& fs, std::string name, std::unique_ptr<BinaryFile> base)
      : fs_(fs), name_(std::move(name)), base_(std::move(base)) {}

  size_t ReadAt(int64_t offset, void* data, size_t n) override {
    fs_.Step(name_, kReadOperation, "read");
    return base_->ReadAt(offset, data, n);
  }
  void WriteAt(int64_t offset, const void* data, size_t n) override {
    // The step throws before base_ is touched, so a failed write leaves no part of the data
    // behind.
    fs_.Step(name_, kWriteOperation, "write");
    base_->WriteAt(offset, data, n);
  }
  int64_t Length() override {
    fs_.Step(name_, kLengthOperation, "find the length");
    return base_->Length();
  }
  void Sync() override {
    fs_.Step(name_, kSyncOperation, "sync");
    base_->Sync();
  }
  bool TryLock(LockMode mode) override { return base_->TryLock(mode); }
  bool StillNamed() override { return base_->StillNamed(); }
  void Close() override {
    if (closed_) return;
    // Set before the step, so a Close repeated after a failed one returns at once: closing takes
    // one number and throws at most once.
    closed_ = true;
    CloseCounted(fs_, name_, *base_);
  }

 private:
  FaultyFileSystem& fs_;
  std::string name_;
  std::unique_ptr<BinaryFile> base_;
  bool closed_ = false;
};

class FaultySequentialFile final : public SequentialFile {
 public:
  FaultySequentialFile(FaultyFileSystem& fs, std::string name, std::unique_ptr<SequentialFile> base)
      : fs_(fs), name_(std::move(name)), base_(std::move(base)) {}

  size_t Read(void* data, size_t n) override {
    fs_.Step(name_, kReadOperation, "read");
    return base_->Read(data, n);
  }
  // Not counted, so no fault hits it; kLengthOperation stands for BinaryFile::Length alone.
  int64_t Size() override { return base_->Size(); }

 private:
  FaultyFileSystem& fs_;
  std::string name_;
  std::unique_ptr<SequentialFile> base_;
};

class FaultyAppendFile final : public AppendFile {
 public:
  FaultyAppendFile(FaultyFileSystem& fs, std::string name, std::unique_ptr<AppendFile> base)
      : fs_(fs), name_(std::move(name)), base_(std::move(base)) {}

  AppendStart Start() const override { return base_->Start(); }

  void Append(std::string_view text) override {
    fs_.Step(name_, kWriteOperation, "write");
    base_->Append(text);
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    CloseCounted(fs_, name_, *base_);
  }

 private:
  FaultyFileSystem& fs_;
  std::string name_;
  std::unique_ptr<AppendFile> base_;
  bool closed_ = false;
};

}  // namespace

// Keeps a reference to base, which must outlive this object. With the default fault, at is 0:
// everything is counted and nothing fails.
FaultyFileSystem::FaultyFileSystem(FileSystem& base, Fault fault) : base_(base), fault_(std::move(fault)) {}

// Operations of another kind or on another file return before the count and take no number. For a
// fault at 3, operations 1 and 2 pass and 3 throws; 4 passes again unless the fault is persistent.
void FaultyFileSystem::Step(const std::string& file, FileOperation operation, std::string_view action) {
  if ((fault_.operations & operation) == 0) return;
  if (!fault_.fileContains.empty() && file.find(fault_.fileContains) == std::string::npos) return;
  // Counted before the verdict, so a retry gets a number of its own: after a single fault at 3,
  // the retry is operation 4 and goes through.
  const int64_t number = ++operations_;
  // Numbers start at 1, so without the test for at > 0 a persistent fault at 0 would fail every
  // counted operation.
  const bool fails = fault_.at > 0 && (number == fault_.at || (fault_.persistent && number > fault_.at));
  if (!fails) return;
  ++failures_;
  // Only the first failure is kept, so those that follow from a persistent fault do not hide where
  // it began. It is noted before either throw, hence also for bad_alloc.
  if (!failure_) failure_ = InjectedFailure{file, operation, number};
  if (fault_.outOfMemory) throw std::bad_alloc();
  ThrowFileError(file, action, fault_.err);
}

std::unique_ptr<BinaryFile> FaultyFileSystem::CreateBinary(const std::string& name) {
  // Must come before base_.CreateBinary, so that a failed create neither makes a file nor touches
  // one already there.
  Step(name, kOpenOperation, "create");
  return std::make_unique<FaultyBinaryFile>(*this, name, base_.CreateBinary(name));
}

std::unique_ptr<BinaryFile> FaultyFileSystem::CreateNewBinary(const std::string& name) {
  Step(name, kOpenOperation, "create");
  return std::make_unique<FaultyBinaryFile>(*this, name, base_.CreateNewBinary(name));
}

std::unique_ptr<BinaryFile> FaultyFileSystem::OpenBinary(const std::string& name, bool writable) {
  Step(name, kOpenOperation, "open");
  return std::make_unique<FaultyBinaryFile>(*this, name, base_.OpenBinary(name, writable));
}

std::unique_ptr<SequentialFile> FaultyFileSystem::OpenSequential(const std::string& name) {
  Step(name, kOpenOperation, "open");
  return std::make_unique<FaultySequentialFile>(*this, name, base_.OpenSequential(name));
}

std::unique_ptr<AppendFile> FaultyFileSystem::OpenAppend(const std::string& name) {
  Step(name, kOpenOperation, "open");
  return std::make_unique<FaultyAppendFile>(*this, name, base_.OpenAppend(name));
}

void FaultyFileSystem::Remove(const std::string& name) {
  Step(name, kRemoveOperation, "remove");
  base_.Remove(name);
}

void FaultyFileSystem::Truncate(const std::string& name, int64_t length) {
  Step(name, kWriteOperation, "truncate");
  base_.Truncate(name, length);
}

void FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  // Counted on the target: a fault limited by fileContains has to match to, and from is not looked
  // at.
  Step(to, kRenameOperation, "replace");
  base_.Rename(from, to);
}

void FaultyFileSystem::RenameIfAbsent(const std::string& from, const std::string& to) {
  Step(to, kRenameOperation, "create");
  base_.RenameIfAbsent(from, to);
}

bool FaultyFileSystem::SameFile(const std::string& a, const std::string& b) { return base_.SameFile(a, b); }

}  // namespace orrelin
