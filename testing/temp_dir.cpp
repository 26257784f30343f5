/*
 * Makes a uniquely named folder when an object is built and deletes the whole tree when it goes,
 * so that tests can write files without meeting each other's. The path found at construction is
 * the only state, and the file helpers build their names from it.
 */
#include "testing/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace mtest {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
  if (pattern.back() != '/') pattern += '/';
  pattern += "morvat-test-XXXXXX";
  // mkdtemp overwrites the six X's in place, so it needs a writable, zero-terminated copy of the
  // pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr)
    throw std::runtime_error("cannot create a temporary folder");
  FPath = buffer.data();
}

TempDir::~TempDir() {
  // With an error code, a failed removal is not thrown out of the destructor, which would end the
  // program.
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

std::string TempDir::File(std::string_view name) const {
  std::string result = FPath;
  result += '/';
  result += name;
  return result;
}

std::string TempDir::WriteFile(std::string_view name, std::string_view content) const {
  std::string fileName = File(name);
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + fileName);
  return fileName;
}

std::string TempDir::ReadFile(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace mtest
