#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "app/cli.h"

int main(int argc, char** argv) {
  // A report whose reader has gone is a write that fails, reported as any
  // other, and the dictionary is still finished.
  signal(SIGPIPE, SIG_IGN);
  return orrelin::RunCommandLine(argc, argv, std::cin, std::cout, std::cerr, isatty(STDERR_FILENO) == 1);
}
