#include "platform/replacement.h"

#include <cerrno>

namespace orrelin {

FileReplacement::FileReplacement(FileSystem& fs, std::string original, bool createMissing)
    : fs_(fs), original_(std::move(original)) {
  LockOriginal(createMissing);
  NamedFile scratch = CreateUniqueBinary(fs_, original_ + kScratchSuffix);
  scratch_ = std::move(scratch.name);
  interrupted_.emplace(scratch_);
  try {
    scratch.file->Close();
  } catch (const FileError&) {
    scratch.file.reset();
    RemoveScratch();
    throw;
  }
}

FileReplacement::~FileReplacement() {
  if (!committed_) RemoveScratch();
}

void FileReplacement::LockOriginal(bool createMissing) {
  // A copy made from a file that another writer had replaced would take
  // back that writer's change: the file locked is the one the name leads to.
  try {
    lock_ = OpenForWriting(original_, [&] { return fs_.OpenBinary(original_, false); });
  } catch (const FileError& e) {
    if (!createMissing || e.systemError() != ENOENT) throw;
    created_ = true;
  }
}

void FileReplacement::RemoveScratch() {
  try {
    fs_.Remove(scratch_);
  } catch (const FileError&) {
    // Left behind, as a kill would leave it.
  }
  interrupted_.reset();
}

void FileReplacement::Commit() {
  if (!created_) {
    fs_.Rename(scratch_, original_);
  } else {
    // Nothing was locked: another job may have made the original meanwhile,
    // and what it put there is not to be replaced.
    try {
      fs_.RenameIfAbsent(scratch_, original_);
    } catch (const FileError& e) {
      if (e.systemError() == EEXIST) throw FileError::InUse(original_);
      throw;
    }
    // Linked into place, the scratch name may still lead to the new file:
    // the change is made, and that name is only in the way.
    if (fs_.SameFile(scratch_, original_)) {
      try {
        fs_.Remove(scratch_);
      } catch (const FileError& e) {
        leftover_ = e;
      }
    }
  }
  committed_ = true;
  interrupted_.reset();
  // Closed without a word: only read, it has nothing to lose.
  lock_.reset();
}

}  // namespace orrelin
