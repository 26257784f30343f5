#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolva {

class TDM;
class TKonvForm;
class TMainForm;

// The folders the program keeps under its program folder, made at start in
// this order.
inline constexpr std::u16string_view ProgramFolders[] = {
    u"PBSFiler", u"PBSFiler/Modtag", u"PBSFiler/Send", u"Sikkerhedskopi",
    u"FilKopi",  u"Rapport",         u"RapportSQL",    u"EmailTemp"};

// The application's tables; a folder holding none of them gets a new
// database at start.
inline constexpr std::string_view ApplicationTableNames[] = {
    "StamOpl", "AdvisDeb", "AdvisLog", "DebJour",    "System",  "PostNr",   "SqlAfg",
    "LogFil",  "EmailLog", "Hellig",   "UdskriftNr", "Printer", "TempData", "FilLog"};

// Makes the program folders that are missing, in order; an existing one is
// left as it is. A folder that cannot be made raises a failure with
// "Kan ikke oprette mappen " and its full path; the later ones are not made.
void CreateProgramFolders(const std::u16string& ProgramFolder);

// Connects the data module's database to the program folder (making the
// application's tables when the folder holds none of them), checks the
// stored data version and opens the datasets. A version other than the
// program's asks twice whether to upgrade: No gives "Opdatering af TOLVA er
// afbrudt." and returns at once; Yes runs the schema upgrade and says that
// the program ends. True when the program is to end.
bool OpenDatabase(TDM& DM, TKonvForm& KonvForm, const std::u16string& ProgramFolder);

// The data module's creation: the program folders, then OpenDatabase. A
// failure is shown by the default error display; the datasets stay closed
// and the program goes on. True when the program is to end.
bool DataModuleCreate(TDM& DM, TKonvForm& KonvForm, const std::u16string& ProgramFolder);

// The windows and the data module of one run, made in the start order.
class TProgram {
 public:
  // ProgramFolder ends with "/".
  explicit TProgram(std::u16string ProgramFolder);
  ~TProgram();

  // Makes the windows and the data module and runs the data module's
  // creation. True when the main window is to be shown (no end asked for).
  bool Start();

  std::unique_ptr<TMainForm> MainForm;
  std::unique_ptr<TKonvForm> KonvForm;
  std::unique_ptr<TDM> DM;

 private:
  std::u16string FProgramFolder;
};

// The one instance of the program per program folder: an exclusive flock on
// "tolva.lock" in the folder, held while the object lives (the system drops
// it when the process ends). The descriptor is not inherited by programs
// started from the program.
class TInstanceLock {
 public:
  enum TState { Taken, HeldElsewhere };
  // Opens (making when missing) the lock file of the folder (ending with
  // "/") and tries the lock. Raises a failure with the system's error text
  // when the file cannot be opened or locked.
  explicit TInstanceLock(const std::string& Folder);
  ~TInstanceLock();
  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;

  TState State() const { return FState; }

 private:
  int FHandle = -1;
  TState FState = HeldElsewhere;
};

// The command line: "--folder DIR" names the program folder (the
// executable's folder otherwise).
struct TProgramArguments {
  std::optional<std::string> Folder;
};
// The arguments after the program name; nothing for an unknown option.
std::optional<TProgramArguments> ParseProgramArguments(std::span<char* const> Arguments);
inline constexpr std::string_view ProgramUsage = "usage: tolva [--folder DIR]";

// The program folder, absolute, ending with "/", from the arguments or the
// executable's folder. Raises a failure with the system's error text when
// it names no folder.
std::string ResolveProgramFolder(const TProgramArguments& Arguments);

// The program: returns the exit code (0 after a normal end or a second
// start, 1 when the program folder cannot be used, 2 for a wrong command
// line).
int RunTolva(int argc, char** argv);

}  // namespace tolva
