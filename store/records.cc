/*
 * Reads and writes the records of one dictionary file by offset, through files that each own the
 * one beneath: the plain file or a pending copy, and a page cache on top when UseCache is given a
 * budget. Read checks offsets against the length kept here, then asks the walk's scans when there
 * are some, else the cache or file. Write, Append and WriteHeader drop the scans first, as those
 * hold bytes read earlier. ScanForWalk works only after UseCache, since the scans read through the
 * cache and take its capacity as their budget.
 */
#include "store/records.h"

#include <algorithm>
#include <cstring>

#include "store/format.h"
#include "store/page_cache.h"
#include "store/pending_copy.h"
#include "store/record_scan.h"

namespace orrelin {

namespace {

[[noreturn]] void RefuseTwoGiB() {
  throw FileLimitReached("the dictionary file has reached the 2 GiB limit of its format");
}

}  // namespace

RecordFile::RecordFile(CString name, std::unique_ptr<BinaryFile> file, bool writable, int64_t length)
    : m_strName(std::move(name)), m_file(std::move(file)), m_bWritable(writable), m_nLength(length) {}

RecordFile::RecordFile() = default;
RecordFile::~RecordFile() = default;
// m_pCache and m_pCopy stay good across a move: they point at heap objects that m_file owns, and
// moving the owner does not move those.
RecordFile::RecordFile(RecordFile&&) = default;
RecordFile& RecordFile::operator=(RecordFile&&) = default;

RecordFile RecordFile::Create(FileSystem& fs, const CString& name) {
  std::unique_ptr<BinaryFile> file = OpenForWriting(name, [&] { return fs.CreateBinary(name); });
  return RecordFile(name, std::move(file), true, 0);
}

RecordFile RecordFile::Open(FileSystem& fs, const CString& name, bool writable) {
  // Nothing is read before the lock: another job may be writing the file.
  // Readers share it; a writer holds it alone. A reader that locks a file
  // replaced meanwhile reads what it held, whole.
  std::unique_ptr<BinaryFile> file;
  if (writable) {
    file = OpenForWriting(name, [&] { return fs.OpenBinary(name, true); });
  } else {
    file = fs.OpenBinary(name, false);
    if (!file->TryLock(LockMode::kShared)) throw FileError::InUse(name);
  }
  int64_t length = file->Length();
  return RecordFile(name, std::move(file), writable, length);
}

RecordFile RecordFile::OpenCopy(FileSystem& fs, const CString& original, const CString& copy, size_t cacheBytes,
                                size_t changeBytes) {
  std::unique_ptr<BinaryFile> source = fs.OpenBinary(original, false);
  std::unique_ptr<BinaryFile> target = fs.CreateBinary(copy);
  if (!target->TryLock(LockMode::kExclusive)) throw FileError::InUse(copy);
  auto file = std::make_unique<PendingCopy>(std::move(source), std::move(target), cacheBytes, changeBytes);
  // Asked for before the move below, which leaves file empty.
  const int64_t length = file->Length();
  // WriteCopy needs the PendingCopy itself, while m_file knows it only as a BinaryFile.
  PendingCopy* pending = file.get();
  RecordFile records(copy, std::move(file), true, length);
  records.m_pCopy = pending;
  return records;
}

void RecordFile::UseCache(size_t budgetBytes, size_t spareBytes) {
  // With no budget m_pCache stays null, and reads and writes go straight to the file.
  if (budgetBytes == 0) return;
  auto cache = std::make_unique<PageCache>(std::move(m_file), budgetBytes, spareBytes);
  // The cache now owns the file and m_file owns the cache, so m_pCache is a second, non-owning way
  // to the same object.
  m_pCache = cache.get();
  m_file = std::move(cache);
}

void RecordFile::TakeSpare() {
  if (m_pCache) m_pCache->TakeSpare();
}

void RecordFile::ReadAhead(size_t pages) {
  if (m_pCache) m_pCache->ReadAhead(pages);
}

bool RecordFile::HoldWhole() { return m_pCache && m_pCache->HoldWhole(); }

bool RecordFile::ScanForWalk(int32_t nodeStrings, int32_t transitionStrings, RecordSizes sizes) {
  if (m_pScan) return true;
  if (!m_pCache || m_bScansRefused) return false;
  // The callbacks capture the cache and not this, so they still work after the RecordFile is
  // moved.
  PageCache* cache = m_pCache;
  auto scan = std::make_unique<RecordScan>(
      [cache](int64_t offset, unsigned char* data, size_t n) { return cache->ReadPast(offset, data, n); }, m_nLength,
      nodeStrings, transitionStrings, sizes, cache->Capacity(),
      cache->ReadsPastInParallel() ? PageCache::kWholeThreads : 1,
      [cache](int64_t offset, size_t n, FileView& view) { cache->ViewPast(offset, n, view); });
  // Not tried again by the next walk, which would hold the memory of both.
  m_bScansRefused = !scan->Prepare();
  if (m_bScansRefused) return false;
  m_pScan = std::move(scan);
  return true;
}

void RecordFile::DropScans() {
  m_pScan.reset();
  // The refusal goes with the scans, so the next ScanForWalk prepares afresh, on the file as it is
  // then.
  m_bScansRefused = false;
}

void RecordFile::Prefetch(int32_t offset) const {
  if (m_pScan) {
    m_pScan->Prefetch(offset);
  } else if (m_pCache) {
    m_pCache->Prefetch(offset);
  }
}

const unsigned char* RecordFile::Held(int32_t offset, int32_t size) const {
  // While there are scans their answer is final: null here does not mean that the cache was asked.
  if (m_pScan) return m_pScan->Held(offset, size);
  return m_pCache ? m_pCache->Held(offset, static_cast<size_t>(size)) : nullptr;
}

void RecordFile::ReadHeader(unsigned char* header, int32_t size) {
  if (m_file->ReadAt(0, header, size) != static_cast<size_t>(size)) {
    throw FileError(m_strName, "the file ended inside its header", true);
  }
}

void RecordFile::WriteHeader(const unsigned char* header, int32_t size) {
  DropScans();
  m_file->WriteAt(0, header, size);
  // On a file just created the length goes from 0 to size, so the first Append lands right behind
  // the header. Rewriting the header of a longer file leaves the length alone.
  if (m_nLength < size) m_nLength = size;
}

void RecordFile::Read(int32_t offset, unsigned char* buffer, int32_t size, const char* kind) {
  // The sum is taken in 64 bits: 2147483000 + 1000 would overflow an int32_t and could pass as
  // small. A record that ends exactly at the file's end is accepted.
  if (offset < HEADER_SIZE || static_cast<int64_t>(offset) + size > m_nLength) {
    throw FileError(m_strName, Format("a %s at offset %d lies outside the file", {kind, offset}), true);
  }
  if (m_pScan) {
    // Unlike Held, Fetch may first read in the whole group of a child of the root, so this call
    // can replace the records held before it.
    if (const unsigned char* held = m_pScan->Fetch(offset, size)) {
      std::memcpy(buffer, held, static_cast<size_t>(size));
      return;
    }
    // The scans' memory is the cache's: a record they do not hold takes no page.
    if (m_pCache->ReadPast(offset, buffer, size) != static_cast<size_t>(size)) {
      throw FileError(m_strName, Format("the file ended inside a %s at offset %d", {kind, offset}), true);
    }
    return;
  }
  // A file held whole is copied from without asking the cache.
  if (const unsigned char* held = Held(offset, size)) {
    std::memcpy(buffer, held, static_cast<size_t>(size));
    return;
  }
  if (m_file->ReadAt(offset, buffer, size) != static_cast<size_t>(size)) {
    throw FileError(m_strName, Format("the file ended inside a %s at offset %d", {kind, offset}), true);
  }
}

bool RecordFile::ReadsAloneInParallel() const {
  return !m_bWritable && (m_pCache ? m_pCache->ReadsPastInParallel() : m_file->ReadsInParallel());
}

// Reads up to size bytes from start, a window that must begin at or before the record and reach
// past its end. With start 1000, size 4096 and a file of 3000 bytes, 2000 are asked for; a record
// of 100 bytes at 1500 then needs at least 600 of them. The answer is how many bytes of buffer are
// filled, which may be fewer than size.
int32_t RecordFile::ReadAlone(int32_t start, unsigned char* buffer, int32_t size, int32_t offset, int32_t recordSize,
                              const char* kind) const {
  if (offset < HEADER_SIZE || static_cast<int64_t>(offset) + recordSize > m_nLength) {
    throw FileError(m_strName, Format("a %s at offset %d lies outside the file", {kind, offset}), true);
  }
  const size_t n = static_cast<size_t>(std::min<int64_t>(size, m_nLength - start));
  const size_t got = m_pCache ? m_pCache->ReadPast(start, buffer, n) : m_file->ReadAt(start, buffer, n);
  if (static_cast<int64_t>(got) < static_cast<int64_t>(offset) - start + recordSize) {
    throw FileError(m_strName, Format("the file ended inside a %s at offset %d", {kind, offset}), true);
  }
  return static_cast<int32_t>(got);
}

// As ReadAlone, but the window begins at the record itself, so the count returned is at least
// recordSize. Scans are not asked and stay as they are.
int32_t RecordFile::PeekWindow(int32_t offset, unsigned char* buffer, int32_t size, int32_t recordSize,
                               const char* kind) {
  if (offset < HEADER_SIZE || static_cast<int64_t>(offset) + recordSize > m_nLength) {
    throw FileError(m_strName, Format("a %s at offset %d lies outside the file", {kind, offset}), true);
  }
  const size_t n = static_cast<size_t>(std::min<int64_t>(size, m_nLength - offset));
  const size_t got = m_pCache ? m_pCache->ReadPast(offset, buffer, n) : m_file->ReadAt(offset, buffer, n);
  if (got < static_cast<size_t>(recordSize)) {
    throw FileError(m_strName, Format("the file ended inside a %s at offset %d", {kind, offset}), true);
  }
  return static_cast<int32_t>(got);
}

// Leaves m_nLength alone, so it is for bytes inside the file; growth goes through Append.
void RecordFile::Write(int32_t offset, const unsigned char* buffer, int32_t size) {
  DropScans();
  m_file->WriteAt(offset, buffer, size);
}

void RecordFile::WriteWindow(int32_t offset, const unsigned char* buffer, int32_t size) {
  if (m_pCache) {
    m_pCache->WritePast(offset, buffer, static_cast<size_t>(size));
  } else {
    m_file->WriteAt(offset, buffer, static_cast<size_t>(size));
  }
}

int32_t RecordFile::Append(const unsigned char* buffer, int32_t size) {
  // Checked before anything changes: a refusal leaves the scans, the file and the length as they
  // were.
  CheckRoom(size);
  int32_t offset = static_cast<int32_t>(m_nLength);
  DropScans();
  m_file->WriteAt(offset, buffer, size);
  // Moved on only after the write, so if that throws, the next Append takes the same offset.
  m_nLength += size;
  return offset;
}

// Growth up to exactly kMaxFileLength is allowed.
void RecordFile::CheckRoom(int64_t growth) const {
  if (m_nLength + growth > kMaxFileLength) RefuseTwoGiB();
}

void RecordFile::WriteCopy(int64_t growth,
                           const std::function<void(int64_t start, unsigned char* bytes, size_t n)>& patch) {
  CheckRoom(growth);
  // m_pCopy is set by OpenCopy alone, so only a file opened there may come here. The length
  // follows once the copy is written.
  m_pCopy->WriteCopy(patch, m_nLength + growth);
  m_nLength += growth;
}

void RecordFile::Sync() { m_file->Sync(); }

void RecordFile::StartWriteBack(int64_t offset, size_t n) { m_file->StartWriteBack(offset, n); }

void RecordFile::Close() {
  // If this throws, Abandon is not reached and the file is still held.
  m_file->Close();
  Abandon();
}

void RecordFile::Abandon() {
  // The scans go before m_file, as their callbacks point into the cache it owns. With the plain
  // pointers cleared, HoldWhole and the like find no cache, but reads and writes need m_file and
  // may not follow.
  m_pScan.reset();
  m_file.reset();
  m_pCache = nullptr;
  m_pCopy = nullptr;
}

}  // namespace orrelin
