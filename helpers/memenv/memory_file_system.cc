/*
 * Keeps each file as a shared node of bytes and lock state, with a map from names to nodes.
 * Opening a file hands that same node to a reader or writer object, so a write through one is seen
 * at once by the others, and removing or renaming changes only the map. The node lives until the
 * last name and the last open object let go of it. Open objects also share one counter with the
 * file system, raised when they are made and lowered when they are closed or destroyed.
 */
#include "helpers/memenv/memory_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orrelin {

struct MemoryFileSystem::Node {
  std::string bytes;
  // The open file that holds the exclusive lock, and how many hold a shared one.
  const void* lockHolder = nullptr;
  int sharedLocks = 0;
};

namespace {

using Node = MemoryFileSystem::Node;
using Names = std::map<std::string, std::shared_ptr<Node>>;

// Counts itself among the open files while it lives; the count outlives the
// file system, so that a file destroyed after it does no harm.
class OpenCounter {
 public:
  explicit OpenCounter(std::shared_ptr<int> count) : count_(std::move(count)) { ++*count_; }
  ~OpenCounter() { Release(); }
  // Dropping the pointer makes a second call do nothing, so an explicit Close followed by the
  // destructor lowers the count once.
  void Release() {
    if (count_) --*count_;
    count_.reset();
  }
  bool open() const { return count_ != nullptr; }

 private:
  std::shared_ptr<int> count_;
};

class MemoryBinaryFile final : public BinaryFile {
 public:
  MemoryBinaryFile(std::string name, std::shared_ptr<Node> node, bool writable, const Names& names,
                   std::shared_ptr<int> openFiles)
      : name_(std::move(name)),
        node_(std::move(node)),
        writable_(writable),
        names_(names),
        counter_(std::move(openFiles)) {}
  // The lock is a raw pointer to this object kept in the node, which may live on, so it must be
  // cleared here even if Close was never called. Only the node is touched, not names_, which may
  // be gone by now.
  ~MemoryBinaryFile() override { Unlock(); }

  size_t ReadAt(int64_t offset, void* data, size_t n) override {
    RequireOpen("read");
    if (offset < 0) ThrowFileError(name_, "read", EINVAL);
    const std::string& bytes = node_->bytes;
    if (static_cast<uint64_t>(offset) >= bytes.size()) return 0;
    // A read across the end is cut short: with 10 bytes, offset 8 and n 5, it gives 2. The test
    // above keeps the subtraction from wrapping.
    size_t got = std::min(n, bytes.size() - static_cast<size_t>(offset));
    std::memcpy(data, bytes.data() + offset, got);
    return got;
  }

  void WriteAt(int64_t offset, const void* data, size_t n) override {
    RequireOpen("write");
    if (!writable_) ThrowFileError(name_, "write", EBADF);
    if (offset < 0) ThrowFileError(name_, "write", EINVAL);
    std::string& bytes = node_->bytes;
    size_t end = static_cast<size_t>(offset) + n;
    // Writing past the end fills the gap with zeros: 3 bytes at offset 10 of a 4-byte file make it
    // 13 long, with bytes 4 to 9 zero.
    if (end > bytes.size()) bytes.resize(end, '\0');
    std::memcpy(bytes.data() + offset, data, n);
  }

  int64_t Length() override {
    RequireOpen("find the length");
    return static_cast<int64_t>(node_->bytes.size());
  }

  void Sync() override { RequireOpen("sync"); }

  // Both refusals come before Unlock, so a failed attempt leaves the lock this object already
  // holds in place. An object can change its own mode: going from shared to exclusive succeeds
  // when sharedLocks is 1 and that one is its own, but fails at 2.
  bool TryLock(LockMode mode) override {
    RequireOpen("lock");
    if (node_->lockHolder != nullptr && node_->lockHolder != this) return false;
    if (mode == LockMode::kExclusive && node_->sharedLocks > (sharedHeld_ ? 1 : 0)) return false;
    Unlock();
    if (mode == LockMode::kExclusive) {
      node_->lockHolder = this;
    } else {
      ++node_->sharedLocks;
      sharedHeld_ = true;
    }
    return true;
  }

  // Compares nodes, not bytes: a name removed and created again leads to a new node, so the answer
  // is false even if the content is equal. SetContent on an existing name keeps the node.
  bool StillNamed() override {
    RequireOpen("find the file");
    auto at = names_.find(name_);
    return at != names_.end() && at->second == node_;
  }

  void Close() override {
    Unlock();
    counter_.Release();
  }

 private:
  void RequireOpen(std::string_view action) {
    if (!counter_.open()) ThrowFileError(name_, action, EBADF);
  }
  // Gives up only what this object holds, so it may be called repeatedly and without a lock.
  void Unlock() {
    if (node_->lockHolder == this) node_->lockHolder = nullptr;
    if (sharedHeld_) --node_->sharedLocks;
    sharedHeld_ = false;
  }

  std::string name_;
  std::shared_ptr<Node> node_;
  bool writable_;
  // The file system's names: asked only while the file system lives.
  const Names& names_;
  bool sharedHeld_ = false;
  OpenCounter counter_;
};

class MemorySequentialFile final : public SequentialFile {
 public:
  // size_ is read through node_, not the parameter, which has been moved from by then; this relies
  // on node_ being declared first.
  MemorySequentialFile(std::shared_ptr<Node> node, std::shared_ptr<int> openFiles)
      : node_(std::move(node)), size_(static_cast<int64_t>(node_->bytes.size())), counter_(std::move(openFiles)) {}

  size_t Read(void* data, size_t n) override {
    const std::string& bytes = node_->bytes;
    // The bytes are live and may have shrunk below position_ since the last read; that counts as
    // the end of the file.
    if (position_ >= bytes.size()) return 0;
    size_t got = std::min(n, bytes.size() - position_);
    std::memcpy(data, bytes.data() + position_, got);
    position_ += got;
    return got;
  }

  // The length at opening, which Read may pass or fall short of if the file changes meanwhile.
  int64_t Size() override { return size_; }

 private:
  std::shared_ptr<Node> node_;
  int64_t size_;
  size_t position_ = 0;
  OpenCounter counter_;
};

class MemoryAppendFile final : public AppendFile {
 public:
  MemoryAppendFile(std::string name, std::shared_ptr<Node> node, bool created, std::shared_ptr<int> openFiles)
      : name_(std::move(name)),
        node_(std::move(node)),
        start_{created, static_cast<int64_t>(node_->bytes.size())},
        counter_(std::move(openFiles)) {}

  AppendStart Start() const override { return start_; }

  void Append(std::string_view text) override {
    if (!counter_.open()) ThrowFileError(name_, "write", EBADF);
    // Goes to the current end, not to the end recorded in start_, so text from several open
    // appenders lands in the order of the calls.
    node_->bytes += text;
  }

  void Close() override { counter_.Release(); }

 private:
  std::string name_;
  std::shared_ptr<Node> node_;
  AppendStart start_;
  OpenCounter counter_;
};

}  // namespace

MemoryFileSystem::MemoryFileSystem() : openFiles_(std::make_shared<int>(0)) {}
MemoryFileSystem::~MemoryFileSystem() = default;

void MemoryFileSystem::SetContent(const std::string& name, std::string content) {
  auto& node = files_[name];
  if (!node) node = std::make_shared<Node>();
  // Replaces the bytes inside the existing node, so open files and linked names see the new
  // content; locks are not consulted.
  node->bytes = std::move(content);
}

std::string MemoryFileSystem::Content(const std::string& name) const { return Find(name, "read")->bytes; }

bool MemoryFileSystem::Exists(const std::string& name) const { return files_.count(name) != 0; }

std::vector<std::string> MemoryFileSystem::Names() const {
  std::vector<std::string> names;
  for (const auto& entry : files_) names.push_back(entry.first);
  return names;
}

int MemoryFileSystem::OpenFiles() const { return *openFiles_; }

std::shared_ptr<Node> MemoryFileSystem::Find(const std::string& name, std::string_view action) const {
  auto at = files_.find(name);
  if (at == files_.end()) ThrowFileError(name, action, ENOENT);
  return at->second;
}

std::unique_ptr<BinaryFile> MemoryFileSystem::CreateBinary(const std::string& name) {
  std::shared_ptr<Node>& named = files_[name];
  if (!named) named = std::make_shared<Node>();
  // A copy of the pointer, because Opened may remove or replace the name, which would leave the
  // reference named dangling or leading to another node.
  const std::shared_ptr<Node> node = named;
  auto file = std::make_unique<MemoryBinaryFile>(name, node, true, files_, openFiles_);
  Opened(name, true);
  // As the system's: emptied only once locked, whatever the name leads to by now.
  if (!file->TryLock(LockMode::kExclusive)) throw FileError::InUse(name);
  node->bytes.clear();
  return file;
}

std::unique_ptr<BinaryFile> MemoryFileSystem::CreateNewBinary(const std::string& name) {
  if (Exists(name)) ThrowFileError(name, "create", EEXIST);
  return CreateBinary(name);
}

std::unique_ptr<BinaryFile> MemoryFileSystem::OpenBinary(const std::string& name, bool writable) {
  auto file = std::make_unique<MemoryBinaryFile>(name, Find(name, "open"), writable, files_, openFiles_);
  Opened(name, false);
  return file;
}

std::unique_ptr<SequentialFile> MemoryFileSystem::OpenSequential(const std::string& name) {
  return std::make_unique<MemorySequentialFile>(Find(name, "open"), openFiles_);
}

std::unique_ptr<AppendFile> MemoryFileSystem::OpenAppend(const std::string& name) {
  auto& node = files_[name];
  // Must be read before the node is made, since the pointer is the only sign that the name was
  // new.
  const bool created = !node;
  if (created) node = std::make_shared<Node>();
  return std::make_unique<MemoryAppendFile>(name, node, created, openFiles_);
}

void MemoryFileSystem::Truncate(const std::string& name, int64_t length) {
  std::shared_ptr<Node> node = Find(name, "truncate");
  if (length < 0) ThrowFileError(name, "truncate", EINVAL);
  // Also lengthens: a length beyond the end adds zeros.
  node->bytes.resize(static_cast<size_t>(length), '\0');
}

void MemoryFileSystem::Remove(const std::string& name) {
  Find(name, "remove");
  files_.erase(name);
}

void MemoryFileSystem::Rename(const std::string& from, const std::string& to) {
  std::shared_ptr<Node> node = Find(from, "replace");
  // Erasing before assigning keeps the file when from and to are the same name; the other order
  // would lose it.
  files_.erase(from);
  files_[to] = std::move(node);
}

void MemoryFileSystem::Link(const std::string& from, const std::string& to) {
  std::shared_ptr<Node> node = Find(from, "link");
  if (Exists(to)) ThrowFileError(to, "link", EEXIST);
  files_[to] = std::move(node);
}

void MemoryFileSystem::RenameIfAbsent(const std::string& from, const std::string& to) {
  // Called only for its error, so that a missing source is reported before an existing target.
  Find(from, "create");
  if (Exists(to)) ThrowFileError(to, "create", EEXIST);
  Rename(from, to);
}

bool MemoryFileSystem::SameFile(const std::string& a, const std::string& b) {
  auto first = files_.find(a);
  auto second = files_.find(b);
  // Two missing names are not the same file, even when the names are equal.
  return first != files_.end() && second != files_.end() && first->second == second->second;
}

}  // namespace orrelin
