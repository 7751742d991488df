// Threads that a job starts beside its own to do its work sooner. The
// system may refuse one (a limit of threads or processes reached, no memory
// for its stack), which std::thread tells by throwing std::system_error: a
// job that met it would end the process. StartThread answers a thread that
// is not joinable instead, and the caller does that work itself, or with
// the threads it has: no job fails or ends for want of a thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace orrelin {

// False when a test has the system refuse the next thread (ThreadsRefused).
bool ThreadMayStart();

// Starts work on a thread of its own (std::thread or std::jthread), or
// answers a thread that is not joinable when the system refuses one; work
// then never runs.
template <class Thread = std::thread, class Work>
Thread StartThread(Work&& work) {
  if (!ThreadMayStart()) return Thread();
  try {
    return Thread(std::forward<Work>(work));
  } catch (const std::system_error&) {
    return Thread();
  }
}

// Calls work(i) for i below count, at once: 0 on the caller's thread, each
// other on a thread of its own, and returns when all are done. Those whose
// thread the system refused run on the caller's after 0.
template <typename Work>
void RunSideBySide(size_t count, const Work& work) {
  std::vector<std::jthread> threads;
  std::vector<size_t> refused;
  for (size_t i = 1; i < count; ++i) {
    std::jthread thread = StartThread<std::jthread>([&work, i] { work(i); });
    if (thread.joinable()) {
      threads.push_back(std::move(thread));
    } else {
      refused.push_back(i);
    }
  }
  work(0);
  for (size_t i : refused) work(i);
}

// For tests: while one lives, the system is taken to refuse every thread
// that StartThread is asked for after the first `allowed`, as under a limit
// of threads. Not to be nested, nor made while a job runs.
class ThreadsRefused {
 public:
  explicit ThreadsRefused(int64_t allowed);
  ~ThreadsRefused();
  // How many threads it has refused so far.
  int64_t refused() const;
  ThreadsRefused(const ThreadsRefused&) = delete;
  ThreadsRefused& operator=(const ThreadsRefused&) = delete;
};

}  // namespace orrelin
