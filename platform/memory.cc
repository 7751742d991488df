#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

namespace orrelin {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

size_t MachineMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return SIZE_MAX;
  return static_cast<size_t>(pages) * static_cast<size_t>(pageSize);
}

LargeBuffer::LargeBuffer(size_t bytes) {
  // A huge page more, so that the buffer can begin on a huge page's bound.
  m_nMapped = bytes + kHugePage;
  m_pMapping = ::mmap(nullptr, m_nMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m_pMapping == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(m_pMapping);
  m_pData = reinterpret_cast<unsigned char*>((start + kHugePage - 1) & ~(kHugePage - 1));
  // Only a request: a system without huge pages gives small ones.
  ::madvise(m_pData, bytes, MADV_HUGEPAGE);
}

LargeBuffer::~LargeBuffer() { ::munmap(m_pMapping, m_nMapped); }

}  // namespace orrelin
