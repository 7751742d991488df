/*
 * Makes a folder of its own for a test and clears it away at the end, and handles whole files in
 * binary mode so that bytes compare exactly.
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orrelin {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orrelin-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's in place, so pattern holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken away access to the folder, and without it remove_all could not empty it.
  // The error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  // Fails the test but does not stop it; the caller gets an empty string.
  if (!in) ADD_FAILURE() << "cannot read " << name;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& name, const std::string& content) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + name);
}

bool FileExists(const std::string& name) { return std::filesystem::exists(name); }

}  // namespace orrelin
