// A FileSystem held in memory, for tests and fuzzers: no disk, no clean-up,
// and a file's bytes can be set and read back whole.
//
//   MemoryFileSystem fs;
//   fs.SetContent("in.txt", "a|b\n");
//   BuildPhrases(settings, ui, fs);
//   EXPECT_EQ(fs.Content("out.txt"), "...");
//   EXPECT_EQ(fs.OpenFiles(), 0);        // every file the job opened was released
//
// It behaves as the POSIX one does where a job can tell: opening a missing
// file fails with ENOENT, writing through a file opened for reading only fails
// with EBADF, a removed or replaced file stays readable through the files already open
// on it, two names lead to one file only through Link, a file opened before its name was
// removed or replaced is no longer StillNamed, and a lock is held by one open file
// until it is closed. Sync does nothing: nothing here is ever lost. Errors are
// FileErrors with the system's text, as the real ones are. Not thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"

namespace orrelin {

class MemoryFileSystem : public FileSystem {
 public:
  MemoryFileSystem();
  ~MemoryFileSystem() override;

  // Creates the file, or replaces its content.
  void SetContent(const std::string& name, std::string content);
  // The file's bytes; throws FileError (ENOENT) when there is no such file.
  std::string Content(const std::string& name) const;
  bool Exists(const std::string& name) const;
  // The names of all files, in order.
  std::vector<std::string> Names() const;
  // How many files of any kind are open now: 0 once a job has released all it opened.
  int OpenFiles() const;
  // Gives the file from the name to as well, as a hard link does; to must not exist.
  void Link(const std::string& from, const std::string& to);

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

  // The bytes and the lock of one file, shared by its name and its open files.
  struct Node;

 protected:
  // Called when a binary file has just been opened, or created, before its
  // opener does anything with it (a created file is not yet locked or
  // emptied): a test puts another job's work here, as a process of its own
  // could run in between.
  virtual void Opened(const std::string& /*name*/, bool /*created*/) {}

 private:
  std::shared_ptr<Node> Find(const std::string& name, std::string_view action) const;

  std::map<std::string, std::shared_ptr<Node>> files_;
  std::shared_ptr<int> openFiles_;
};

}  // namespace orrelin
