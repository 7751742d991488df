// Compares two dictionary files on every byte that has a meaning (the token
// field of an unused slot, and what follows the NUL of a used one, have
// none): exit 0 when they are equal, 1 when they differ, 2 when one cannot
// be read. bench/run checks each file of a bulk build against the
// record-by-record engine's with it.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "tests/store/raw_dictionary.h"

namespace {

bool Read(const char* name, std::string* bytes) {
  std::ifstream in(name, std::ios::binary);
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad() && in.is_open();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: compare_dictionaries A B\n";
    return 2;
  }
  std::string a, b;
  if (!Read(argv[1], &a) || !Read(argv[2], &b)) {
    std::cerr << "compare_dictionaries: cannot read " << argv[1] << " or " << argv[2] << "\n";
    return 2;
  }
  if (a.size() != b.size()) {
    std::cerr << argv[1] << " is " << a.size() << " bytes, " << argv[2] << " " << b.size() << "\n";
    return 1;
  }
  a = orrelin::MeaningfulBytes(a);
  b = orrelin::MeaningfulBytes(b);
  if (a != b) {
    size_t at = 0;
    while (a[at] == b[at]) ++at;
    std::cerr << argv[1] << " and " << argv[2] << " differ at offset " << at << "\n";
    return 1;
  }
  return 0;
}
