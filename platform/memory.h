// Memory for a large buffer that is taken into use from its start on, such
// as the page cache's frames: asked of the system in huge pages where it
// gives them on request, so that filling it costs a fault per 2 MiB instead
// of one per 4 KiB, and reads all over it miss the address translation
// cache less. The system gives the memory only as it is touched.
#pragma once

#include <cstddef>

namespace orrelin {

// The memory of this machine in bytes, or SIZE_MAX when the system does not
// tell: a budget larger than it buys nothing, and memory reserved past it is
// refused by the system at once, for a job of any size.
size_t MachineMemoryBytes();

class LargeBuffer {
 public:
  // Throws std::bad_alloc when the system has no room for it.
  explicit LargeBuffer(size_t bytes);
  ~LargeBuffer();
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  // Zero until written.
  unsigned char* data() const { return m_pData; }

 private:
  void* m_pMapping;
  size_t m_nMapped;
  unsigned char* m_pData;
};

}  // namespace orrelin
