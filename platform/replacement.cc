#include "platform/replacement.h"

#include <cerrno>

namespace orrelin {

namespace {

// How often the lock is taken again on what the name leads to before the
// original is taken for in use: each turn follows a writer that replaced it.
constexpr int kLockTurns = 8;

}  // namespace

FileReplacement::FileReplacement(FileSystem& fs, std::string original, bool createMissing)
    : fs_(fs), original_(std::move(original)) {
  LockOriginal(createMissing);
  NamedFile scratch = CreateUniqueBinary(fs_, original_ + kScratchSuffix);
  scratch_ = std::move(scratch.name);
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
  // Another writer may put its changed copy in the original's place between
  // the open and the lock, and let go of the lock on the file it replaced:
  // the lock taken then is on a file no name leads to, keeps no other writer
  // out, and a copy made from it would take back the other's change. So the
  // file locked must still be the one the name leads to.
  for (int turn = 1;; ++turn) {
    try {
      lock_ = fs_.OpenBinary(original_, false);
    } catch (const FileError& e) {
      if (!createMissing || e.systemError() != ENOENT) throw;
      created_ = true;
      return;
    }
    if (!lock_->TryLock(LockMode::kExclusive)) throw FileError::InUse(original_);
    if (lock_->StillNamed()) return;
    lock_.reset();
    if (turn == kLockTurns) throw FileError::InUse(original_);
  }
}

void FileReplacement::RemoveScratch() {
  try {
    fs_.Remove(scratch_);
  } catch (const FileError&) {
    // Left behind, as a kill would leave it.
  }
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
  }
  committed_ = true;
  // Closed without a word: only read, it has nothing to lose.
  lock_.reset();
}

}  // namespace orrelin
