#include "app/nets/nets_file.h"

#include "engine/base/error_codes.h"
#include "engine/base/os_file.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/shared_file.h"
#include "platform/rtl/unicode_text.h"

namespace tolva {

namespace {

// The engine's form of a path: Windows-1252 text.
std::string EngineName(std::u16string_view Path) {
  return rtl::WideToAnsi(Path);
}

}  // namespace

TNetsFile::TNetsFile(std::u16string_view Path) {
  SetFileName(EngineName(Path));
  SetExclusive(true);
}

bool TNetsFile::FileExists(std::u16string_view Path) {
  return morvat::GetEngineManager().FileExists(EngineName(Path), /*IsMemory=*/false,
                                               /*IsHidden=*/false);
}

bool TNetsFile::TryDelete(std::u16string_view Path) {
  return morvat::GetEngineManager().DeleteFile(EngineName(Path), /*IsMemory=*/false) == 0;
}

void TNetsFile::WriteBytes(std::string_view Bytes) {
  // The engine file writes a block at a time; a block is at most 2 GB.
  constexpr std::size_t Block = 1 << 20;
  while (!Bytes.empty()) {
    const std::size_t count = std::min(Bytes.size(), Block);
    Write(Bytes.data(), static_cast<std::int32_t>(count));
    Bytes.remove_prefix(count);
  }
}

void TNetsFile::FlushChecked() {
  const std::shared_ptr<morvat::TMORVATFile> file = BaseFile();
  if (file == nullptr) RaiseFileError(morvat::ErrWritingFile);
  morvat::SetLastOSError(0);
  if (!file->Flush(Handle())) {
    if (morvat::GetLastOSError() != 0) file->EngineManager().OSError();
    RaiseFileError(morvat::ErrWritingFile);
  }
}

}  // namespace tolva
