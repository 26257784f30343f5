#include "app/delimited_file.h"

#include <algorithm>
#include <cstring>

#include "engine/base/error_codes.h"
#include "engine/base/os_file.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/shared_file.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/unicode_text.h"

namespace tolva {

namespace {

constexpr std::size_t BufferBytes = 64 * 1024;
// The bytes written after which the system is asked to start writing them
// to the disk.
constexpr std::size_t StartFlushBytes = 1024 * 1024;

// The folder of a path with its delimiter, or empty.
std::string FolderOf(const std::string& Path) {
  const std::size_t at = Path.find_last_of("/\\");
  return at == std::string::npos ? std::string() : Path.substr(0, at + 1);
}

// The system's flush of an open file; raises 9218 naming the file when it
// fails.
void FlushToDisk(morvat::TMORVATEngineFile& File) {
  const std::shared_ptr<morvat::TMORVATFile> file = File.BaseFile();
  morvat::TMORVATEngineManager& engine = morvat::GetEngineManager();
  if (file == nullptr) engine.RaiseError(morvat::ErrWritingFile, {}, {}, {}, File.FileName());
  morvat::SetLastOSError(0);
  if (!file->Flush(File.Handle())) {
    if (morvat::GetLastOSError() != 0) engine.OSError();
    engine.RaiseError(morvat::ErrWritingFile, {}, {}, {}, File.FileName());
  }
}

}  // namespace

std::string EnginePath(std::u16string_view Path) {
  return rtl::WideToAnsi(Path);
}

// ---- TReplacingFile

TReplacingFile::TReplacingFile(std::u16string_view TargetPath) : FTarget(EnginePath(TargetPath)) {}

TReplacingFile::~TReplacingFile() {
  try {
    Discard();
  } catch (...) {
    // Nothing of the target was touched; a temporary file left behind is
    // harmless.
  }
}

void TReplacingFile::Discard() {
  FOld.reset();
  if (FNew == nullptr) return;
  FNew->CloseFile();
  const std::string name = FNew->FileName();
  FNew.reset();
  morvat::GetEngineManager().DeleteFile(name, /*IsMemory=*/false);
}

void TReplacingFile::Create() {
  Discard();
  FBuffer.clear();
  FNotStarted = 0;
  morvat::TMORVATEngineManager& engine = morvat::GetEngineManager();
  try {
    // The name is claimed by an empty file, which the creation reuses.
    const std::string temporary =
        engine.GetTempFileName(FolderOf(FTarget), ".tmp", /*IsMemory=*/false, /*IsHidden=*/false);
    FNew = std::make_unique<morvat::TMORVATEngineFile>();
    FNew->SetFileName(temporary);
    FNew->SetExclusive(true);
    try {
      FNew->CreateFile();
    } catch (...) {
      FNew.reset();
      engine.DeleteFile(temporary, /*IsMemory=*/false);
      throw;
    }
    if (engine.FileExists(FTarget, /*IsMemory=*/false, /*IsHidden=*/false)) {
      FOld = std::make_unique<morvat::TMORVATEngineFile>();
      FOld->SetFileName(FTarget);
      FOld->SetExclusive(true);
      FOld->OpenFile();
    }
  } catch (...) {
    Discard();
    throw;
  }
}

void TReplacingFile::WriteBuffer() {
  if (FBuffer.empty()) return;
  WriteBytes(FBuffer);
  FBuffer.clear();
}

void TReplacingFile::WriteBytes(std::string_view Bytes) {
  FNew->Write(Bytes.data(), static_cast<std::int32_t>(Bytes.size()));
  // The system starts writing what has come so far, so that the flush of
  // Replace has less left to wait for.
  FNotStarted += Bytes.size();
  if (FNotStarted < StartFlushBytes) return;
  FNotStarted = 0;
  if (const std::shared_ptr<morvat::TMORVATFile> file = FNew->BaseFile())
    file->StartFlush(FNew->Handle());
}

void TReplacingFile::Write(std::string_view Bytes) {
  // A piece of a buffer's size or more goes straight to the file when
  // nothing waits before it.
  if (FBuffer.empty() && Bytes.size() >= BufferBytes) {
    WriteBytes(Bytes);
    return;
  }
  while (!Bytes.empty()) {
    if (FBuffer.size() >= BufferBytes) WriteBuffer();
    const std::size_t count = std::min(Bytes.size(), BufferBytes - FBuffer.size());
    FBuffer.append(Bytes.substr(0, count));
    Bytes.remove_prefix(count);
  }
}

void TReplacingFile::Replace() {
  if (FNew == nullptr)
    morvat::GetEngineManager().RaiseError(morvat::ErrWritingFile, {}, {}, {}, FTarget);
  WriteBuffer();
  FlushToDisk(*FNew);
  if (FOld != nullptr) {
    // One step: the target's name never stands without a whole file.
    FNew->ExchangeHeldFile(*FOld);
    FNew->CloseFile();
    FNew.reset();
    FOld->CloseFile();
    const std::string oldContents = FOld->FileName();
    FOld.reset();
    morvat::GetEngineManager().DeleteFile(oldContents, /*IsMemory=*/false);
    return;
  }
  FNew->RenameHeldFile(FTarget);
  FNew->CloseFile();
  FNew.reset();
}

// ---- TTextLineReader

TTextLineReader::TTextLineReader(std::u16string_view Path) : FPath(Path) {
  FFile.SetFileName(EnginePath(Path));
  FFile.SetReadOnly(true);
}

TTextLineReader::~TTextLineReader() {
  FFile.CloseFile();
}

void TTextLineReader::Open() {
  FFile.OpenFile();
}

bool TTextLineReader::Fill() {
  if (FEnd) return false;
  FBuffer.erase(0, FAt);
  FAt = 0;
  const std::size_t kept = FBuffer.size();
  FBuffer.resize(kept + BufferBytes);
  const std::int32_t count =
      FFile.Read(FBuffer.data() + kept, static_cast<std::int32_t>(BufferBytes), true);
  FBuffer.resize(kept + static_cast<std::size_t>(std::max(count, 0)));
  if (count < static_cast<std::int32_t>(BufferBytes)) FEnd = true;
  return count > 0;
}

bool TTextLineReader::ReadLine(std::string& Line) {
  // Bytes after FAt already searched for a line end.
  std::size_t scanned = 0;
  for (;;) {
    if (FAfterCR && FAt < FBuffer.size()) {
      if (FBuffer[FAt] == '\n') ++FAt;
      FAfterCR = false;
    }
    if (!FAfterCR) {
      const auto begin = FBuffer.begin() + static_cast<std::ptrdiff_t>(FAt + scanned);
      const auto end =
          std::find_if(begin, FBuffer.end(), [](char C) { return C == '\r' || C == '\n'; });
      const std::size_t length = static_cast<std::size_t>(end - FBuffer.begin()) - FAt;
      if (length > MaxLineBytes) {
        throw rtl::Exception(
            rtl::WideToAnsi(u"Linje " + rtl::WideOf(std::to_string(FLineNumber + 1)) +
                            u" i filen " + FPath + u" er længere end 64 KB og indlæses ikke."));
      }
      if (end != FBuffer.end()) {
        Line.assign(FBuffer, FAt, length);
        FAfterCR = *end == '\r';
        FAt += length + 1;
        ++FLineNumber;
        return true;
      }
      scanned = length;
    }
    if (!Fill()) {
      FAfterCR = false;
      if (FAt >= FBuffer.size()) return false;
      // A last line without a line end.
      Line.assign(FBuffer, FAt, std::string::npos);
      FAt = FBuffer.size();
      ++FLineNumber;
      return true;
    }
  }
}

}  // namespace tolva
