// Files, behind one narrow interface so that tests can put a faulty file in
// place of a real one. Every failure is a FileError carrying the file's name
// and the system's reason; nothing here reports an error any other way,
// except TextAppender, which keeps its first failure for its owner to ask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orrelin {

// The one error type of the file layer: which file, and why. A file whose
// content is not what its format promises is "damaged"; a file another job
// holds locked is "in use"; every other error comes from the system.
class FileError : public std::runtime_error {
 public:
  FileError(std::string file, std::string reason, bool damaged = false);
  static FileError InUse(std::string file);
  // A file read from start to end that became shorter meanwhile.
  static FileError Changed(std::string file);
  // A failure the system reported with the error number err.
  static FileError System(std::string file, std::string reason, int err);

  const std::string& file() const { return file_; }
  const std::string& reason() const { return reason_; }
  bool damaged() const { return damaged_; }
  bool inUse() const { return inUse_; }
  bool changed() const { return changed_; }
  // The system's error number behind the failure; 0 when the system reported none.
  int systemError() const { return systemError_; }

 private:
  std::string file_;
  std::string reason_;
  bool damaged_;
  bool inUse_ = false;
  bool changed_ = false;
  int systemError_ = 0;
};

// Throws a FileError whose reason is "cannot ACTION: <system's text for err>".
[[noreturn]] void ThrowFileError(const std::string& file, std::string_view action, int err);

// Readers of a file share it; a writer holds it alone.
enum class LockMode { kShared, kExclusive };

// A stretch of a file's bytes, for reading only: mapped from the file where
// the file maps, else read into memory the view keeps for the next stretch.
// What data() shows stays valid until the view shows another stretch, is
// released or is destroyed; a view is used on one thread at a time.
class FileView {
 public:
  FileView() = default;
  ~FileView() { Release(); }
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;

  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  // Lets go of the stretch shown: a mapping is undone, so that its pages
  // stop counting in the process's memory.
  void Release();

  // For the files that show stretches. n bytes of the view's own memory to
  // read into, shown once Arrived says how many came.
  unsigned char* ReadInto(size_t n);
  void Arrived(size_t n) { size_ = n; }
  // Shows size bytes at data, inside length bytes mapped at mapping, which
  // Release undoes with unmap(mapping, length).
  void ShowMapped(void* mapping, size_t length, void (*unmap)(void*, size_t), const unsigned char* data,
                  size_t size);

 private:
  std::vector<unsigned char> buffer_;
  void* mapping_ = nullptr;
  size_t mappingLength_ = 0;
  void (*unmap_)(void*, size_t) = nullptr;
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// A file of bytes read and written at absolute offsets.
class BinaryFile {
 public:
  virtual ~BinaryFile() = default;
  // Reads up to n bytes at offset and answers how many arrived: fewer only
  // at the end of the file. The rest of data is left as it was.
  virtual size_t ReadAt(int64_t offset, void* data, size_t n) = 0;
  // Writes all n bytes at offset; writing past the end extends the file.
  virtual void WriteAt(int64_t offset, const void* data, size_t n) = 0;
  virtual int64_t Length() = 0;
  // True when ReadAt may be called from several threads at once, each call
  // standing alone, as the system's positioned reads can: a large file is
  // then read in stretches side by side.
  virtual bool ReadsInParallel() const { return false; }
  // Shows the n bytes at offset in view, fewer where the file ends, as
  // ReadAt would answer them: by default read into the view's memory
  // through ReadAt, so that a file a test puts in place fails them as it
  // fails reads. A file of the system maps them instead, which copies
  // nothing; their pages count in the process's memory until the view lets
  // go of them. Only bytes written before the call are shown. May be called
  // from several threads at once, each with its own view, where ReadAt may.
  virtual void View(int64_t offset, size_t n, FileView& view);
  // Makes everything written so far durable.
  virtual void Sync() = 0;
  // Asks the system to begin writing the n bytes at offset, written
  // already, to the disk without waiting for them: a file written in one
  // long pass then has its disk writes under way while the rest is written,
  // and Sync waits for less. A hint that may do nothing and fails silently:
  // only Sync makes anything durable.
  virtual void StartWriteBack(int64_t /*offset*/, size_t /*n*/) {}
  // Takes an advisory lock without waiting, or changes the one this file
  // holds; false when another open file description holds a lock that
  // conflicts: any lock for an exclusive one, an exclusive one for a shared one.
  virtual bool TryLock(LockMode mode) = 0;
  // True when the name the file was opened or created by still leads to it;
  // false once that name was removed or another file was renamed into its
  // place. A writer asks once it holds its lock: the file it opened may have
  // been replaced meanwhile by a job that held the lock until then, and a
  // lock on a file that no name leads to any more keeps nobody out.
  virtual bool StillNamed() = 0;
  // Closes the file; later calls do nothing. Destroying an open file closes
  // it and ignores a failure.
  virtual void Close() = 0;
};

// A file read from start to end.
class SequentialFile {
 public:
  virtual ~SequentialFile() = default;
  // Reads up to n bytes; 0 only at the end of the file.
  virtual size_t Read(void* data, size_t n) = 0;
  // The file's size when it was opened, for progress reports.
  virtual int64_t Size() = 0;
};

// What a file opened for appending was before the open, so that what is
// appended can be taken back.
struct AppendStart {
  // The open made the file.
  bool created = false;
  // Its length then; none when it is not a regular file (a pipe, a
  // terminal), whose writes cannot be taken back.
  std::optional<int64_t> length;
};

// A file written only at its end.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  virtual AppendStart Start() const = 0;
  virtual void Append(std::string_view text) = 0;
  // Closes the file, reporting a failure of the last writes; later calls do nothing.
  virtual void Close() = 0;
};

// Where files come from. All operations throw FileError on failure.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates the file, or empties it if it exists, for reading and writing.
  // Where files can be locked, the lock is taken first, and a file locked by
  // another open file is left as it is (FileError::InUse).
  virtual std::unique_ptr<BinaryFile> CreateBinary(const std::string& name) = 0;
  // Creates a file that did not exist, for reading and writing, and never
  // opens one that does: when the name exists already, whatever it leads to
  // (a dangling link too), it is left as it is and the FileError's
  // systemError() is EEXIST.
  virtual std::unique_ptr<BinaryFile> CreateNewBinary(const std::string& name) = 0;
  // Opens an existing file, for reading and writing or for reading only.
  virtual std::unique_ptr<BinaryFile> OpenBinary(const std::string& name, bool writable) = 0;
  virtual std::unique_ptr<SequentialFile> OpenSequential(const std::string& name) = 0;
  // Opens the file for appending, creating it when missing; never truncates.
  virtual std::unique_ptr<AppendFile> OpenAppend(const std::string& name) = 0;
  virtual void Remove(const std::string& name) = 0;
  // Cuts a regular file back to length bytes.
  virtual void Truncate(const std::string& name, int64_t length) = 0;
  // Puts the file from in the place of the file to, replacing it in one step
  // (a reader sees one or the other, never a mix) and with to's permissions,
  // and makes the change durable. When it throws, to may still name either
  // file.
  virtual void Rename(const std::string& from, const std::string& to) = 0;
  // Gives the file from the name to, which must not exist: when it does,
  // whatever it leads to, nothing is changed and the FileError's
  // systemError() is EEXIST; the check and the rename are one step. The
  // new name is made durable.
  virtual void RenameIfAbsent(const std::string& from, const std::string& to) = 0;
  // True when both names lead to one existing file (through links too).
  virtual bool SameFile(const std::string& a, const std::string& b) = 0;

  // The real file system of this machine.
  static FileSystem& Posix();
};

// A file made under a name of its own, and that name.
struct NamedFile {
  std::string name;
  std::unique_ptr<BinaryFile> file;
};

// Creates a new file named stem, a dot and a suffix of 8 letters and digits
// drawn at random ("d.dic.strings.k3v09qzt"), drawing again while a file of
// that name exists: beside the user's files, it never opens, empties or
// removes one of them, whatever their names. Throws FileError naming the
// file that could not be made.
NamedFile CreateUniqueBinary(FileSystem& fs, const std::string& stem);

// The same, with its name removed at once: the file lives on while it is
// open and goes however the job ends, on Ctrl-C or a crash too. When the
// name cannot be removed, the file is closed and left behind and the
// FileError is thrown.
NamedFile CreateTemporaryBinary(FileSystem& fs, const std::string& stem);

// Opens a file with open and takes the exclusive lock on it, the writer's.
// A job that held the lock until then may have renamed its changed copy
// into the name's place after the open and let go of the file it replaced:
// a lock on that file keeps no other writer out, and what is written to it
// or copied from it is lost. So the file is opened again while the one
// locked is not the one the name leads to. Throws what open throws, and
// FileError::InUse when another holds the lock (or the name is replaced at
// every turn).
std::unique_ptr<BinaryFile> OpenForWriting(const std::string& name,
                                           const std::function<std::unique_ptr<BinaryFile>()>& open);

// A FileSystem that passes everything on to another and keeps a note of each
// file opened for appending through it, so that a job that fails can take
// its reports back and leave every file as it found it: a file the job
// created is removed, one that existed is cut back to the length it had.
// Text that went to a pipe or a terminal cannot be taken back.
class UndoableAppends final : public FileSystem {
 public:
  explicit UndoableAppends(FileSystem& base) : base_(base) {}

  // Takes back every append made through it, the last first, and forgets
  // them. Answers the first failure to do so, after trying them all.
  std::optional<FileError> Undo();

  std::unique_ptr<BinaryFile> CreateBinary(const std::string& name) override { return base_.CreateBinary(name); }
  std::unique_ptr<BinaryFile> CreateNewBinary(const std::string& name) override {
    return base_.CreateNewBinary(name);
  }
  std::unique_ptr<BinaryFile> OpenBinary(const std::string& name, bool writable) override {
    return base_.OpenBinary(name, writable);
  }
  std::unique_ptr<SequentialFile> OpenSequential(const std::string& name) override {
    return base_.OpenSequential(name);
  }
  std::unique_ptr<AppendFile> OpenAppend(const std::string& name) override;
  void Remove(const std::string& name) override { base_.Remove(name); }
  void Truncate(const std::string& name, int64_t length) override { base_.Truncate(name, length); }
  void Rename(const std::string& from, const std::string& to) override { base_.Rename(from, to); }
  void RenameIfAbsent(const std::string& from, const std::string& to) override {
    base_.RenameIfAbsent(from, to);
  }
  bool SameFile(const std::string& a, const std::string& b) override { return base_.SameFile(a, b); }

 private:
  struct Opened {
    std::string name;
    AppendStart start;
  };

  FileSystem& base_;
  std::vector<Opened> opened_;
};

// Reads the lines of a text file. A line ends at a line feed, and a carriage
// return just before it belongs to the line end; a last line without a line
// end is still a line. There is no limit on a line's length.
class LineReader {
 public:
  LineReader(std::string name, std::unique_ptr<SequentialFile> file);
  // Replaces *line by the next line; false at the end of the file. Throws
  // FileError::Changed when the file ends before the size it had when it
  // was opened: it was cut short while it was read.
  bool ReadLine(std::string* line);
  int64_t BytesRead() const { return consumed_; }
  int64_t Size() const { return size_; }

 private:
  bool Refill();

  std::string name_;
  std::unique_ptr<SequentialFile> file_;
  std::string buffer_;
  size_t start_ = 0;
  bool eof_ = false;
  int64_t consumed_ = 0;
  int64_t arrived_ = 0;
  int64_t size_ = 0;
};

// Appends text to a file through a buffer, so that a report of millions of
// lines costs a few system calls; the bytes in the file are those that
// appending each piece by itself would give. A failure (the file cannot be
// opened, a write fails) is kept, later text is dropped, and the owner asks
// for it with error() after Close().
class TextAppender {
 public:
  TextAppender(FileSystem& fs, std::string name);
  ~TextAppender();
  TextAppender(const TextAppender&) = delete;
  TextAppender& operator=(const TextAppender&) = delete;

  void Append(std::string_view text);
  // Writes what is buffered and closes the file; answers whether every
  // piece reached the file.
  bool Close();
  const std::optional<FileError>& error() const { return error_; }
  const std::string& name() const { return name_; }

 private:
  void Flush();

  std::string name_;
  std::unique_ptr<AppendFile> file_;
  std::string buffer_;
  std::optional<FileError> error_;
};

}  // namespace orrelin
