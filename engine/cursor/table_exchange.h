#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace morvat {

class TMORVATDatabaseManager;
class TMORVATEngineFile;
class TMORVATTableManager;

// The names of a table's data, index and BLOB files in its database's
// directory with the given extensions.
std::array<std::string, 3> TableFileNamesWith(const TMORVATDatabaseManager& Database,
                                              std::string_view TableName,
                                              const std::array<std::string, 3>& Extensions);

// The renames that exchange a table's files with those of a work table made
// beside them, as one change: each file renamed is remembered, and Undo puts
// them all back, the last first, so that the table is found under its name
// as it was. A file may be renamed by name while closed, or while this
// process holds it open exclusively (its holder keeps everyone else out under
// both names). A rename never replaces an existing file.
class TMORVATFileExchange {
 public:
  explicit TMORVATFileExchange(bool InMemory) : FInMemory(InMemory) {}

  // Renames the closed file From to To; false, with nothing done, when From
  // does not exist.
  bool Move(const std::string& From, const std::string& To);
  // Renames the open file that this process holds exclusively to To.
  void MoveHeld(TMORVATEngineFile& File, const std::string& To);
  // Exchanges the names of two open files that this process holds
  // exclusively, in one step.
  void ExchangeHeld(TMORVATEngineFile& File, TMORVATEngineFile& Other);
  // Deletes the closed file of the name when it exists (a backup in the way).
  void DeleteExisting(const std::string& Name) const;
  // Puts every file renamed back under its old name; never raises.
  void Undo() noexcept;

 private:
  struct TMove {
    TMORVATEngineFile* Held;  // null for a closed file
    std::string From;
    std::string To;
    TMORVATEngineFile* Other = nullptr;  // set for an exchange of Held's name with it
  };
  bool FInMemory;
  std::vector<TMove> FMoves;
};

// A table's data, index and BLOB files; an index or BLOB file that is not
// open is one the table does not use.
using TMORVATTableFiles = std::array<TMORVATEngineFile*, 3>;

// Gives the table of Old the files of New, the data files of both open and
// every open file held exclusively by this process, all or none. Names are
// the table's data, index and BLOB file names (an open file of the table
// keeps the name it has), Aside the names its own files take (a file
// already there gives way). The index and BLOB files go aside and the new
// ones take their names; then the two data files exchange names in one
// step, and the old one goes aside too. The table's data file name thus
// always stands for a held file: every other open of the table, which
// begins with the data file, is refused (11013) throughout and never finds
// the table missing or half exchanged. A file of the table's names that is
// not open goes aside too. A failure puts every file back and raises.
void ExchangeHeldTableFiles(const TMORVATTableFiles& Old, const TMORVATTableFiles& New,
                            bool InMemory, const std::array<std::string, 3>& Names,
                            const std::array<std::string, 3>& Aside);
// The same for the files of two open tables.
void ExchangeHeldTableFiles(TMORVATTableManager& Old, TMORVATTableManager& New, bool InMemory,
                            const std::array<std::string, 3>& Names,
                            const std::array<std::string, 3>& Aside);

}  // namespace morvat
