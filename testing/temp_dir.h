#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace mtest {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder, without a trailing delimiter.
  const std::string& Path() const { return FPath; }
  // The full name of a file inside the folder.
  std::string File(std::string_view name) const;
  // Writes a file inside the folder and returns its full name.
  std::string WriteFile(std::string_view name, std::string_view content) const;
  // Reads a whole file (empty when it does not exist).
  static std::string ReadFile(const std::string& fileName);

 private:
  std::string FPath;
};

// A test fixture that gives each test its own temporary folder.
class TempDirTest : public ::testing::Test {
 protected:
  std::string File(std::string_view name) const { return FTemp.File(name); }
  const std::string& Dir() const { return FTemp.Path(); }

  TempDir FTemp;
};

}  // namespace mtest
