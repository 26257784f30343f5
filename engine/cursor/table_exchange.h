#pragma once

#include <string>
#include <vector>

namespace morvat {

class TMORVATEngineFile;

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
  // Deletes the closed file of the name when it exists (a backup in the way).
  void DeleteExisting(const std::string& Name) const;
  // Puts every file renamed back under its old name; never raises.
  void Undo() noexcept;

 private:
  struct TMove {
    TMORVATEngineFile* Held;  // null for a closed file
    std::string From;
    std::string To;
  };
  bool FInMemory;
  std::vector<TMove> FMoves;
};

}  // namespace morvat
