// The renames that exchange a table's files with a work table's, undone
// together on failure.

#include "engine/cursor/table_exchange.h"

#include <exception>

#include "engine/storage/database_manager.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/table_manager.h"

namespace morvat {

// Swaps a table's three files for a work table's by renaming them, keeping a log of the renames so
// that a failure part way can be reversed. ExchangeHeldTableFiles drives one TMORVATFileExchange:
// it clears the aside names, moves the old index and BLOB files out, moves the new ones in, then
// swaps the data files. Each successful rename adds an entry to FMoves, and the catch block has
// Undo walk that log backwards before the error is raised again. File arrays are ordered data,
// index, BLOB throughout, so index 0 is the data file.
std::array<std::string, 3> TableFileNamesWith(const TMORVATDatabaseManager& Database,
                                              std::string_view TableName,
                                              const std::array<std::string, 3>& Extensions) {
  const std::string base = Database.Directory() + BareTableName(TableName, /*IsTemporary=*/false);
  return {base + Extensions[0], base + Extensions[1], base + Extensions[2]};
}

bool TMORVATFileExchange::Move(const std::string& From, const std::string& To) {
  if (!GetEngineManager().FileExists(From, FInMemory, false)) return false;
  TMORVATEngineFile file;
  file.SetInMemory(FInMemory);
  file.SetFileName(From);
  file.RenameFile(To);
  // Logged only after RenameFile returns, so a rename that raises leaves no entry for Undo to
  // reverse. The null Held marks a file to be reopened by name.
  FMoves.push_back({nullptr, From, To});
  return true;
}

void TMORVATFileExchange::MoveHeld(TMORVATEngineFile& File, const std::string& To) {
  // Taken before the rename, since Undo needs the name the file had until now.
  std::string from = File.FileName();
  File.RenameHeldFile(To);
  FMoves.push_back({&File, std::move(from), To});
}

void TMORVATFileExchange::ExchangeHeld(TMORVATEngineFile& File, TMORVATEngineFile& Other) {
  std::string from = File.FileName();
  File.ExchangeHeldFile(Other);
  FMoves.push_back({&File, std::move(from), File.FileName(), &Other});
}

void TMORVATFileExchange::DeleteExisting(const std::string& Name) const {
  if (!GetEngineManager().FileExists(Name, FInMemory, false)) return;
  TMORVATEngineFile file;
  file.SetInMemory(FInMemory);
  file.SetFileName(Name);
  file.DeleteFile();
}

void TMORVATFileExchange::Undo() noexcept {
  // Newest first, because a later rename may use a name that an earlier one freed: the new index
  // file must leave names[1] before the old one can return to it from Aside[1].
  for (auto move = FMoves.rbegin(); move != FMoves.rend(); ++move) {
    try {
      if (move->Other != nullptr) {
        // Swapping the same pair again restores both names, so From and To are not needed here.
        move->Held->ExchangeHeldFile(*move->Other);
      } else if (move->Held != nullptr) {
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

void ExchangeHeldTableFiles(TMORVATTableManager& Old, TMORVATTableManager& New, bool InMemory,
                            const std::array<std::string, 3>& Names,
                            const std::array<std::string, 3>& Aside) {
  ExchangeHeldTableFiles({&Old.DataFile(), &Old.IndexFile(), &Old.BlobFile()},
                         {&New.DataFile(), &New.IndexFile(), &New.BlobFile()}, InMemory, Names,
                         Aside);
}

void ExchangeHeldTableFiles(const TMORVATTableFiles& Old, const TMORVATTableFiles& New,
                            bool InMemory, const std::array<std::string, 3>& Names,
                            const std::array<std::string, 3>& Aside) {
  // The new files take the names of the old ones as they stand.
  std::array<std::string, 3> names = Names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (Old[i]->IsOpen()) names[i] = Old[i]->FileName();
  TMORVATFileExchange exchange(InMemory);
  try {
    for (const std::string& aside : Aside)
      exchange.DeleteExisting(aside);
    // The BLOB and index files first, while the data file keeps the table.
    for (std::size_t i = Old.size(); i-- > 1;) {
      if (Old[i]->IsOpen())
        exchange.MoveHeld(*Old[i], Aside[i]);
      else
        exchange.Move(names[i], Aside[i]);
    }
    for (std::size_t i = New.size(); i-- > 1;) {
      // When the work table has no such file, names[i] stays vacant.
      if (New[i]->IsOpen()) exchange.MoveHeld(*New[i], names[i]);
    }
    exchange.ExchangeHeld(*Old[0], *New[0]);
    // After the swap Old[0] bears the work table's former data file name, and this moves it from
    // there to Aside[0].
    exchange.MoveHeld(*Old[0], Aside[0]);
  } catch (...) {
    exchange.Undo();
    throw;
  }
}

}  // namespace morvat
