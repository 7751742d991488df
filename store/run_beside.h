// Work on a second thread beside the caller's, joined however either ends.
#pragma once

#include <exception>
#include <functional>
#include <thread>

#include "platform/threads.h"

namespace orrelin {

// Runs work on a thread of its own while alongside runs on the caller's,
// and joins it however alongside ends, so that nothing work uses goes
// before it is done. Throws what alongside threw, or else what work threw,
// once both are done. When the system refuses the thread, alongside runs
// first and then work, on the caller's thread: neither may wait for the other.
inline void RunBeside(const std::function<void()>& work, const std::function<void()>& alongside) {
  std::exception_ptr workFailure;
  std::thread worker = StartThread([&] {
    try {
      work();
    } catch (...) {
      workFailure = std::current_exception();
    }
  });
  if (!worker.joinable()) {
    alongside();
    work();
    return;
  }
  try {
    alongside();
  } catch (...) {
    worker.join();
    throw;
  }
  worker.join();
  if (workFailure) std::rethrow_exception(workFailure);
}

}  // namespace orrelin
