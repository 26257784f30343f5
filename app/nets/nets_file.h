#pragma once

#include <string>
#include <string_view>

#include "engine/storage/engine_file.h"

namespace tolva {

// The checked file layer of the Nets files: a file on disk reached through
// the engine manager's file registry (so that a test's faulty files can
// fail its calls), every write and the flush checked and a failure raised
// as the engine's error naming the file. Paths are the application's text;
// "\" and "/" both separate folders.
class TNetsFile : public morvat::TMORVATEngineFile {
 public:
  explicit TNetsFile(std::u16string_view Path);

  // Whether a file of the name exists on disk.
  static bool FileExists(std::u16string_view Path);
  // Deletes the file; false when that failed (or there was none).
  static bool TryDelete(std::u16string_view Path);

  // Writes all the bytes at the position; raises 9218 on a failed or short
  // write.
  void WriteBytes(std::string_view Bytes);
  // The system's flush of the file to the disk; raises 9218 when it fails.
  void FlushChecked();
};

}  // namespace tolva
