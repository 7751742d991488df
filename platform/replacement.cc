#include "platform/replacement.h"

#include <cerrno>

namespace orrelin {

FileReplacement::FileReplacement(FileSystem& fs, std::string original, bool createMissing)
    : fs_(fs), original_(std::move(original)) {
  try {
    lock_ = fs_.OpenBinary(original_, false);
  } catch (const FileError& e) {
    if (!createMissing || e.systemError() != ENOENT) throw;
    created_ = true;
  }
  if (lock_ && !lock_->TryLock(LockMode::kExclusive)) throw FileError::InUse(original_);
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

void FileReplacement::RemoveScratch() {
  try {
    fs_.Remove(scratch_);
  } catch (const FileError&) {
    // Left behind, as a kill would leave it.
  }
}

void FileReplacement::Commit() {
  fs_.Rename(scratch_, original_);
  committed_ = true;
  // Closed without a word: only read, it has nothing to lose.
  lock_.reset();
}

}  // namespace orrelin
