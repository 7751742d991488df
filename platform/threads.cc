#include "platform/threads.h"

#include <atomic>

namespace orrelin {

namespace {

// The threads that may still start; negative: as many as the system gives.
std::atomic<int64_t> threadsAllowed{-1};
std::atomic<int64_t> threadsRefused{0};

}  // namespace

bool ThreadMayStart() {
  int64_t allowed = threadsAllowed.load(std::memory_order_relaxed);
  while (allowed >= 0) {
    if (allowed == 0) {
      threadsRefused.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (threadsAllowed.compare_exchange_weak(allowed, allowed - 1, std::memory_order_relaxed)) return true;
  }
  return true;
}

ThreadsRefused::ThreadsRefused(int64_t allowed) {
  threadsRefused.store(0);
  threadsAllowed.store(allowed);
}

ThreadsRefused::~ThreadsRefused() { threadsAllowed.store(-1); }

int64_t ThreadsRefused::refused() const { return threadsRefused.load(); }

}  // namespace orrelin
