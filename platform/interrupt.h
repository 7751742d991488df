// Names that a job makes for a while and removes however it ends, such as
// the scratch copy of a change: a Ctrl-C (SIGINT), a hang-up (SIGHUP) or a
// SIGTERM would end the process before the job can. Once the handlers are
// installed, such a signal first removes every name held, then ends the
// process as it would have ended. A kill that cannot be caught still
// leaves them behind.
#pragma once

#include <string>

namespace orrelin {

// Installs the handlers, for the signals that are not ignored (a job
// started in the background of a script ignores Ctrl-C); for a program's
// main, once.
void RemoveNamesOnInterrupt();

// While it lives, name is removed if the process is interrupted. A name too
// long to be kept, or more names than fit at once, are not.
class RemovedOnInterrupt {
 public:
  explicit RemovedOnInterrupt(const std::string& name);
  ~RemovedOnInterrupt();
  RemovedOnInterrupt(const RemovedOnInterrupt&) = delete;
  RemovedOnInterrupt& operator=(const RemovedOnInterrupt&) = delete;

 private:
  int slot_;
};

}  // namespace orrelin
