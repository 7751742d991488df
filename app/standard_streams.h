// The file name "-" as the command line means it: standard input where a
// file is read, standard output where one is appended to.
#pragma once

#include <istream>
#include <ostream>

#include "platform/file.h"

namespace orrelin {

constexpr char kStandardStream[] = "-";

// Every other name, and every binary file, goes to base. in, out and base
// must outlive the file system and the files it opens. Output to out is
// flushed when its file is closed, and a failure of out is a FileError.
class StandardStreams : public FileSystem {
 public:
  StandardStreams(FileSystem& base, std::istream& in, std::ostream& out) : base_(base), in_(in), out_(out) {}

  std::unique_ptr<BinaryFile> CreateBinary(const std::string& name) override { return base_.CreateBinary(name); }
  std::unique_ptr<BinaryFile> CreateNewBinary(const std::string& name) override {
    return base_.CreateNewBinary(name);
  }
  std::unique_ptr<BinaryFile> OpenBinary(const std::string& name, bool writable) override {
    return base_.OpenBinary(name, writable);
  }
  std::unique_ptr<SequentialFile> OpenSequential(const std::string& name) override;
  std::unique_ptr<AppendFile> OpenAppend(const std::string& name) override;
  void Remove(const std::string& name) override { base_.Remove(name); }
  void Truncate(const std::string& name, int64_t length) override { base_.Truncate(name, length); }
  void Rename(const std::string& from, const std::string& to) override { base_.Rename(from, to); }
  void RenameIfAbsent(const std::string& from, const std::string& to) override {
    base_.RenameIfAbsent(from, to);
  }
  // "-" is no file of the file system: the same as nothing but itself.
  bool SameFile(const std::string& a, const std::string& b) override;

 private:
  FileSystem& base_;
  std::istream& in_;
  std::ostream& out_;
};

}  // namespace orrelin
