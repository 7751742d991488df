// A file changed all at once or not at all, for the commands that change a
// dictionary that already holds strings.
//
// The original is locked for the whole change, the lock taken on the file
// its name leads to once the lock is held, and a scratch file is made
// beside it, in the same folder so that the rename stays on one file system. The
// scratch is named after the original, kScratchSuffix, a dot and 8 letters
// and digits of its own (d.dic.orrelin-new.k3v09qzt), and made only where no
// file had that name, so that no file of the user's is ever emptied or
// replaced by it. Its owner writes the changed file to it under that name
// (the original with the changes in place) and makes it durable; Commit
// then puts it in the original's place in one rename and syncs the folder.
// Until Commit has returned, whatever happens (an error, a full disk, a
// kill), the original keeps every byte it had: it is only ever read. A
// replacement that is destroyed without Commit removes its scratch file, and
// so does a Ctrl-C where the program removes names on interrupt
// (platform/interrupt.h); one that a kill stopped leaves it behind, for the
// user to remove.
//
// A copy costs a read and a write of the whole file, and its sync at the end
// writes it to the disk; a journal of the bytes a change overwrites would
// cost less on a large file, but would leave the original half-changed after
// a kill until the next opener rolled it back, and every reader would have
// to know how.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/file.h"
#include "platform/interrupt.h"

namespace orrelin {

class FileReplacement {
 public:
  static constexpr char kScratchSuffix[] = ".orrelin-new";

  // Locks the original and makes the scratch file, empty. When the original
  // does not exist and createMissing is true, nothing is locked (created()
  // is then true). Throws FileError::InUse when another job holds the
  // original (or keeps replacing it while it is being locked), FileError
  // naming the original when it cannot be opened or does not exist, and
  // FileError naming the scratch file when that cannot be made; the scratch
  // file is removed then.
  FileReplacement(FileSystem& fs, std::string original, bool createMissing);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  const std::string& original() const { return original_; }
  const std::string& scratch() const { return scratch_; }
  bool created() const { return created_; }

  // Puts the scratch file, which the owner has closed and made durable, in
  // the original's place and releases the lock. Throws FileError naming the
  // original when the rename fails, and FileError::InUse when the original
  // was missing and another job has made it since.
  void Commit();
  // After Commit: why the scratch name, which the system linked into the
  // original's place rather than renamed, could not be removed; it is then
  // left behind as a second name of the new file, which the user may remove.
  const std::optional<FileError>& leftover() const { return leftover_; }

 private:
  void LockOriginal(bool createMissing);
  void RemoveScratch();

  FileSystem& fs_;
  std::string original_;
  std::string scratch_;
  // The original, open for reading only, and locked while it is open.
  std::unique_ptr<BinaryFile> lock_;
  bool created_ = false;
  bool committed_ = false;
  std::optional<FileError> leftover_;
  // The scratch name, removed on a Ctrl-C until it takes the original's place.
  std::optional<RemovedOnInterrupt> interrupted_;
};

}  // namespace orrelin
