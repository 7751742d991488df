#include "platform/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace orrelin {

namespace {

// The names held, each in a slot of its own that the handler reads without
// a lock: a name is written while its slot is kFilling, and read only once
// it is kHeld.
constexpr int kSlots = 8;
enum SlotState : int { kFree, kFilling, kHeld };

struct Slot {
  std::atomic<int> state{kFree};
  char name[PATH_MAX];
};

Slot slots[kSlots];

constexpr int kSignals[] = {SIGINT, SIGHUP, SIGTERM};

void RemoveAndEnd(int signal) {
  for (Slot& slot : slots) {
    if (slot.state.load() == kHeld) ::unlink(slot.name);
  }
  // The handler was reset to the default as it ran: the signal, blocked
  // until it returns, then ends the process as it would have.
  ::raise(signal);
}

}  // namespace

void RemoveNamesOnInterrupt() {
  for (int signal : kSignals) {
    struct sigaction now;
    if (::sigaction(signal, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = RemoveAndEnd;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

RemovedOnInterrupt::RemovedOnInterrupt(const std::string& name) : slot_(-1) {
  if (name.size() >= PATH_MAX) return;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(slots[i].name, name.c_str(), name.size() + 1);
    slots[i].state.store(kHeld);
    slot_ = i;
    return;
  }
}

RemovedOnInterrupt::~RemovedOnInterrupt() {
  if (slot_ >= 0) slots[slot_].state.store(kFree);
}

}  // namespace orrelin
