// The renames that exchange a table's files with a work table's, undone
// together on failure.

#include "engine/cursor/table_exchange.h"

#include <exception>

#include "engine/storage/engine_file.h"
#include "engine/storage/engine_manager.h"

namespace morvat {

bool TMORVATFileExchange::Move(const std::string& From, const std::string& To) {
  if (!GetEngineManager().FileExists(From, FInMemory, false)) return false;
  TMORVATEngineFile file;
  file.SetInMemory(FInMemory);
  file.SetFileName(From);
  file.RenameFile(To);
  FMoves.push_back({nullptr, From, To});
  return true;
}

void TMORVATFileExchange::MoveHeld(TMORVATEngineFile& File, const std::string& To) {
  std::string from = File.FileName();
  File.RenameHeldFile(To);
  FMoves.push_back({&File, std::move(from), To});
}

void TMORVATFileExchange::DeleteExisting(const std::string& Name) const {
  if (!GetEngineManager().FileExists(Name, FInMemory, false)) return;
  TMORVATEngineFile file;
  file.SetInMemory(FInMemory);
  file.SetFileName(Name);
  file.DeleteFile();
}

void TMORVATFileExchange::Undo() noexcept {
  for (auto move = FMoves.rbegin(); move != FMoves.rend(); ++move) {
    try {
      if (move->Held != nullptr) {
        move->Held->RenameHeldFile(move->From);
      } else {
        TMORVATEngineFile back;
        back.SetInMemory(FInMemory);
        back.SetFileName(move->To);
        back.RenameFile(move->From);
      }
    } catch (const std::exception&) {
      // The error that made the exchange go back is the one raised.
    }
  }
  FMoves.clear();
}

}  // namespace morvat
