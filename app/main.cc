#include <unistd.h>

#include <iostream>

#include "app/cli.h"

int main(int argc, char** argv) {
  return orrelin::RunCommandLine(argc, argv, std::cin, std::cout, std::cerr, isatty(STDERR_FILENO) == 1);
}
