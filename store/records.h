// The dictionary file as records: whole records read, written and appended
// at their offsets, each read checked against the file's bounds and each
// append against the 2 GiB reach of the offsets. A page cache may sit
// beneath; what the file ends up holding is the same either way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

#include "platform/file.h"
#include "platform/strings.h"
#include "store/format.h"

namespace orrelin {

class PageCache;
class RecordScan;
class PendingCopy;

// A string that the dictionary refused to store; nothing was written.
class RefusedString : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The refusal of a string that would take the file past the 2 GiB reach of
// its offsets: no further new string can be stored.
class FileLimitReached : public RefusedString {
 public:
  using RefusedString::RefusedString;
};

class RecordFile {
 public:
  // Creates the file, or empties it, and takes its lock. Throws FileError,
  // in use when another job holds the file.
  static RecordFile Create(FileSystem& fs, const CString& name);
  // Opens the file, for writing or for reading only, and takes its lock
  // before anything is read: an exclusive one for writing, a shared one for
  // reading. Throws FileError, in use when another job holds a lock that
  // conflicts.
  static RecordFile Open(FileSystem& fs, const CString& name, bool writable);
  // Opens the file named original for reading, without a lock (its owner
  // holds it locked), and creates the file named copy, locked, which takes
  // the original's records and every change to them (store/pending_copy.h):
  // cacheBytes of pages for reading, changeBytes of changes held in memory
  // until the copy is written. Throws FileError, in use when another job
  // holds the copy.
  static RecordFile OpenCopy(FileSystem& fs, const CString& original, const CString& copy, size_t cacheBytes,
                             size_t changeBytes);

  // A file not yet created or opened.
  RecordFile();
  RecordFile(RecordFile&&);
  RecordFile& operator=(RecordFile&&);
  // Destroying an open file drops what the cache has not written.
  ~RecordFile();

  const CString& name() const { return m_strName; }
  bool writable() const { return m_bWritable; }
  bool open() const { return m_file != nullptr; }
  // The file's length as its records make it.
  int64_t length() const { return m_nLength; }
  // The copy that OpenCopy made, beneath any page cache; nullptr for other files.
  PendingCopy* pendingCopy() const { return m_pCopy; }
  // Writes that copy whole now, growth bytes longer, which patch fills
  // with the rest of the records (PendingCopy::WriteCopy). Throws
  // FileLimitReached, writing nothing, past the 2 GiB reach.
  void WriteCopy(int64_t growth, const std::function<void(int64_t start, unsigned char* bytes, size_t n)>& patch);

  // Puts a cache of budgetBytes of file pages in front of the file (none
  // for 0), with spareBytes more once TakeSpare is called.
  void UseCache(size_t budgetBytes, size_t spareBytes);
  // True when TakeSpare turns memory the owner gives up into file pages.
  bool CanTakeSpare() const { return m_pCache != nullptr; }
  void TakeSpare();
  // Lets the cache read up to pages file pages at once while it fills (PageCache::ReadAhead).
  void ReadAhead(size_t pages);
  // Reads the whole file into the cache when it fits (PageCache::HoldWhole);
  // answers whether it did.
  bool HoldWhole();
  // For a walk of the whole trie of a file larger than the cache: from now
  // on, until the next write, records are taken from scans of the file in
  // the cache's memory (store/record_scan.h), and a record they do not hold
  // is read alone, taking no page. Answers whether they are; not when there
  // is no cache, or the root's own records would take too much of it.
  bool ScanForWalk(int32_t nodeStrings, int32_t transitionStrings, RecordSizes sizes);
  // Records are taken from those scans.
  bool scanned() const { return m_pScan != nullptr; }
  // Asks for the record at offset ahead of its read (PageCache::Prefetch).
  void Prefetch(int32_t offset) const;
  // The bytes of the record at offset when the file is held whole and it
  // lies inside, for a look ahead that counts as no read; else nullptr.
  const unsigned char* Held(int32_t offset, int32_t size) const;

  // The header's bytes at offset 0; a file that ends inside it is damaged.
  void ReadHeader(unsigned char* header, int32_t size);
  void WriteHeader(const unsigned char* header, int32_t size);

  // Reads the record of size bytes at offset. An offset comes from the file
  // itself: one that lies outside it, or a record the file ends inside,
  // throws FileError marked damaged.
  void Read(int32_t offset, unsigned char* buffer, int32_t size, const char* kind);
  // Reads up to size bytes from the record at offset on, fewer where the
  // file ends, in one transfer that takes no page of the cache: for a reader
  // that keeps a window of the file itself. Answers how many arrived; throws
  // as Read does when the record of recordSize bytes lies outside the file.
  int32_t PeekWindow(int32_t offset, unsigned char* buffer, int32_t size, int32_t recordSize, const char* kind);
  // True when ReadAlone may be called on several threads at once, while
  // one more reads through the cache: the file is open for reading only and
  // reads in parallel.
  bool ReadsAloneInParallel() const;
  // Reads up to size bytes from start on, fewer where the file ends, in a
  // read of its own that neither the cache nor the scans take part in, for
  // the record of recordSize bytes at offset that they must hold: throws
  // as Read does for that record. Answers how many arrived.
  int32_t ReadAlone(int32_t start, unsigned char* buffer, int32_t size, int32_t offset, int32_t recordSize,
                    const char* kind) const;
  void Write(int32_t offset, const unsigned char* buffer, int32_t size);
  // Writes size bytes inside the file in one transfer that takes no page of
  // the cache (PageCache::WritePast): for a writer that keeps a window of
  // the file, read with PeekWindow, and writes it back.
  void WriteWindow(int32_t offset, const unsigned char* buffer, int32_t size);
  // Writes the record at the end of the file and answers its offset. Throws
  // FileLimitReached, writing nothing, when it would end past the 2 GiB reach.
  int32_t Append(const unsigned char* buffer, int32_t size);
  // Throws FileLimitReached when growth more bytes would pass the 2 GiB reach.
  void CheckRoom(int64_t growth) const;

  // Makes every record written durable.
  void Sync();
  // Starts the disk on n bytes of records written at offset, so that the
  // Sync after them waits less (BinaryFile::StartWriteBack).
  void StartWriteBack(int64_t offset, size_t n);
  // Writes what the cache holds and closes the file.
  void Close();
  // Closes the file without writing what the cache holds, as a killed
  // process would leave it.
  void Abandon();

 private:
  RecordFile(CString name, std::unique_ptr<BinaryFile> file, bool writable, int64_t length);
  // The file changed: what the scans hold is stale.
  void DropScans();

  CString m_strName;
  std::unique_ptr<BinaryFile> m_file;
  bool m_bWritable = false;
  int64_t m_nLength = 0;
  // The page cache in front of the file, when there is one.
  PageCache* m_pCache = nullptr;
  // The scans a walk takes its records from, when it does; or they were
  // refused for this file as it is.
  std::unique_ptr<RecordScan> m_pScan;
  bool m_bScansRefused = false;
  PendingCopy* m_pCopy = nullptr;
};

}  // namespace orrelin
