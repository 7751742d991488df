#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "app/cli.h"
#include "platform/interrupt.h"

int main(int argc, char** argv) {
  // A report whose reader has gone is a write that fails, reported as any
  // other, and the dictionary is still finished.
  signal(SIGPIPE, SIG_IGN);
  // A Ctrl-C takes the scratch copy of a change with it.
  orrelin::RemoveNamesOnInterrupt();

  // A build in passes frees its state pass after pass: chunks that large
  // are mapped and given back to the system, instead of the allocator
  // raising its threshold and keeping freed chunks in the heap.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  return orrelin::RunCommandLine(argc, argv, std::cin, std::cout, std::cerr, isatty(STDERR_FILENO) == 1);
}
