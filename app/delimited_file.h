#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/storage/engine_file.h"

namespace tolva {

// The files of the delimited imports and exports, reached through the
// engine manager's file registry (so that a test's faulty files can fail
// their calls), every failure raised as the engine's error naming the file.
// Paths are the application's text; "\" and "/" both separate folders.

// A file written under a temporary name beside its target and put in the
// target's place only once it is whole: Create takes a new temporary file in
// the target's folder and, when the target exists, holds the target
// exclusively, so that nobody opens it meanwhile; Replace flushes the new
// file to the disk, closes it and exchanges it with the target in one step
// (or gives it the target's name when there was none), then deletes the old
// contents. Until Replace has succeeded the target keeps what it held; a
// writer destroyed before that removes its temporary file.
class TReplacingFile {
 public:
  explicit TReplacingFile(std::u16string_view TargetPath);
  ~TReplacingFile();
  TReplacingFile(const TReplacingFile&) = delete;
  TReplacingFile& operator=(const TReplacingFile&) = delete;

  // Raises the engine's error when the temporary file cannot be made or
  // the target is in use; nothing is left behind then.
  void Create();
  // Appends bytes (kept in a buffer of 64 KB, written as it fills).
  void Write(std::string_view Bytes);
  // Writes the rest, flushes, and puts the file in the target's place.
  void Replace();

 private:
  void WriteBuffer();
  void WriteBytes(std::string_view Bytes);
  void Discard();

  std::string FTarget;
  std::string FBuffer;
  // Bytes written since the system was last asked to start writing.
  std::size_t FNotStarted = 0;
  std::unique_ptr<morvat::TMORVATEngineFile> FNew;
  std::unique_ptr<morvat::TMORVATEngineFile> FOld;
};

// A text file read line by line. A line ends at CR LF, CR or LF; its bytes
// come without the line end. A line longer than MaxLineBytes is refused with
// an rtl::Exception naming its number and the file; nothing past the line
// being read is read from the file.
class TTextLineReader {
 public:
  static constexpr std::size_t MaxLineBytes = 64 * 1024;

  explicit TTextLineReader(std::u16string_view Path);
  ~TTextLineReader();
  TTextLineReader(const TTextLineReader&) = delete;
  TTextLineReader& operator=(const TTextLineReader&) = delete;

  // Opens the file for reading (shared); raises the engine's error.
  void Open();
  // The next line; false at the end of the file.
  bool ReadLine(std::string& Line);
  // The number of the line read last, from 1.
  std::int64_t LineNumber() const { return FLineNumber; }

 private:
  bool Fill();

  std::u16string FPath;
  morvat::TMORVATEngineFile FFile;
  std::string FBuffer;
  std::size_t FAt = 0;
  bool FEnd = false;
  // A CR ended the last line: a LF right after it belongs to that end.
  bool FAfterCR = false;
  std::int64_t FLineNumber = 0;
};

// The engine's form of a path (Windows-1252 text).
std::string EnginePath(std::u16string_view Path);

}  // namespace tolva
