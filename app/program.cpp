/*
 * Takes a run from the command line to the exit code: the arguments give a folder, the folder a
 * lock, and the holder of the lock builds the windows and the data module. Start then makes the
 * subfolders, connects the database and compares its data version with the program's before the
 * datasets open. Failures up to the lock go to standard error, as no window exists yet; later ones
 * in the data module's creation are shown and leave the datasets closed. The lock lives in
 * RunTolva's outer scope and so outlasts the windows and the engine.
 */
#include "app/program.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "app/app_clock.h"
#include "app/app_helpers.h"
#include "app/app_tables.h"
#include "app/data_module.h"
#include "app/forms/konv_form.h"
#include "app/forms/main_form.h"
#include "app/schema_upgrade.h"
#include "app/user_messages.h"
#include "engine/components/components_unit.h"
#include "engine/storage/database_manager.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/application.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/forms.h"
#include "platform/ui/qt_text.h"

namespace tolva {

namespace {

std::string Utf8Of(std::u16string_view Text) {
  const QByteArray bytes = ui::QStr(Text).toUtf8();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::string SystemErrorText(int Error) {
  std::array<char, 256> buffer{};
  // This strerror_r returns the text, which need not lie in the buffer, so the returned pointer is
  // used and not the buffer.
  return strerror_r(Error, buffer.data(), buffer.size());
}

[[noreturn]] void RaiseFailure(std::u16string_view Text) {
  throw rtl::Exception(rtl::WideToAnsi(Text));
}

bool IsFolder(const std::string& Path) {
  struct stat status {};
  // False for a plain file and also when stat fails, as on a missing path; a link to a folder
  // counts as a folder.
  return ::stat(Path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Whether the folder holds some of the application's tables.
bool HoldsApplicationTables(TDM& DM) {
  morvat::TMORVATDatabaseManager& database = *DM.Database->Handle();
  for (const std::string_view name : ApplicationTableNames)
    if (database.TableExists(name, /*OpenOnly=*/false, /*IsTemporary=*/false)) return true;
  return false;
}

// The confirmation of the upgrade; Question is the middle sentence.
bool ConfirmUpgrade(std::int32_t Stored, std::u16string_view Question) {
  const std::u16string text =
      u"TOLVA datafiler er version: " + rtl::WideOf(std::to_string(Stored)) + u"\r\r" +
      std::u16string(Question) + rtl::WideOf(std::to_string(DataVersion)) +
      u"\r\rBEMÆRK! Det er MEGET VIGTIGT at tage en komplet sikkerhedskopi før opdateringen.";
  // Any result but Yes counts as No.
  return ui::MessageDlg(ui::QStr(text), ui::mtConfirmation, {ui::mbYes, ui::mbNo}) == ui::mrYes;
}

}  // namespace

void CreateProgramFolders(const std::u16string& ProgramFolder) {
  for (const std::u16string_view name : ProgramFolders) {
    const std::u16string path = ProgramFolder + std::u16string(name);
    const std::string bytes = Utf8Of(path);
    if (IsFolder(bytes)) continue;
    // mkdir makes one level only, so a parent must stand before its child in ProgramFolders. A
    // plain file in the folder's place also ends here, since mkdir refuses a name that exists.
    if (::mkdir(bytes.c_str(), 0777) != 0) RaiseFailure(u"Kan ikke oprette mappen " + path);
  }
}

bool OpenDatabase(TDM& DM, TKonvForm& KonvForm, const std::u16string& ProgramFolder) {
  // This can run again on a data module that is already open, so it starts from closed datasets.
  DM.CloseDatasets();
  DM.Connect(ProgramFolder);
  // A first start in an empty folder makes a new database at the program's
  // version, so that it asks nothing. A folder with only some of the tables
  // fails below, on the first table missing.
  if (!HoldsApplicationTables(DM)) CreateApplicationTables(*DM.Database);

  const std::int32_t stored = StoredDataVersion(DM);
  bool ending = false;
  if (stored != DataVersion) {
    // The second question comes only after Yes to the first. After a No to either, the return
    // below skips OpenDatasets. Newer data asks too: 600 against 578 is a difference like 577.
    if (!ConfirmUpgrade(stored, u"Skal datafiler opdateres til version: ") ||
        !ConfirmUpgrade(stored, u"Er du sikker på at datafiler skal opdateres til version: ")) {
      ui::ShowMessage(QStringLiteral("Opdatering af TOLVA er afbrudt."));
      return true;
    }
    UpgradeSchema(DM, KonvForm);
    ui::ShowMessage(
        QStringLiteral("TOLVA filsystem er opdateret, programmet afsluttes, start igen."));
    ending = true;
  }
  DM.OpenDatasets();
  return ending;
}

bool DataModuleCreate(TDM& DM, TKonvForm& KonvForm, const std::u16string& ProgramFolder) {
  bool ending = false;
  // A failure leaves the block before ending is assigned, so it stays false and Start still lets
  // the main window show.
  ui::Guarded([&] {
    CreateProgramFolders(ProgramFolder);
    ending = OpenDatabase(DM, KonvForm, ProgramFolder);
  });
  return ending;
}

TProgram::TProgram(std::u16string ProgramFolder) : FProgramFolder(std::move(ProgramFolder)) {}

// Left alone, the members would go in reverse order of declaration, DM before MainForm; the
// explicit resets turn that round.
TProgram::~TProgram() {
  // The window's pages unhook themselves from the data module's datasets,
  // so the window goes first.
  MainForm.reset();
  DM.reset();
  KonvForm.reset();
}

bool TProgram::Start() {
  ui::SetApplicationTitle(ApplicationCaption());
  ui::SetProgramFolder(ui::QStr(FProgramFolder));
  SetProgramLogFolder(FProgramFolder);
  InstallUserMessages();
  // The main window first: the data module does not exist while it is made.
  MainForm = std::make_unique<TMainForm>();
  KonvForm = std::make_unique<TKonvForm>();
  DM = std::make_unique<TDM>();
  ui::PopupForm();
  ui::InfoForm();
  // The window gets a plain pointer, DM stays the owner. It is set before the database opens, so
  // the window has it even when the creation fails.
  MainForm->SetDataModule(DM.get());
  return !DataModuleCreate(*DM, *KonvForm, FProgramFolder);
}

TInstanceLock::TInstanceLock(const std::string& Folder) {
  const std::string path = Folder + "tolva.lock";
  FHandle = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (FHandle < 0) {
    const int error = errno;
    throw rtl::Exception("Kan ikke oprette " + path + ": " + SystemErrorText(error));
  }
  if (::flock(FHandle, LOCK_EX | LOCK_NB) == 0) {
    FState = Taken;
    return;
  }
  // The destructor does not run when a constructor throws, so the descriptor is closed here, and
  // errno is read before that close can change it. A lock held elsewhere is no failure: the object
  // stays with its initial HeldElsewhere.
  const int error = errno;
  if (error == EWOULDBLOCK) return;
  ::close(FHandle);
  FHandle = -1;
  throw rtl::Exception("Kan ikke låse " + path + ": " + SystemErrorText(error));
}

TInstanceLock::~TInstanceLock() {
  if (FHandle >= 0) ::close(FHandle);
}

std::optional<TProgramArguments> ParseProgramArguments(std::span<char* const> Arguments) {
  TProgramArguments result;
  for (std::size_t n = 0; n < Arguments.size(); ++n) {
    const std::string_view argument = Arguments[n];
    // A "--folder" as the last argument, or a folder named twice, falls through to the empty
    // result. "--folder=" gives an empty name, which ResolveProgramFolder refuses.
    if (argument == "--folder" && n + 1 < Arguments.size() && !result.Folder) {
      result.Folder = Arguments[++n];
    } else if (argument.starts_with("--folder=") && !result.Folder) {
      result.Folder = std::string(argument.substr(9));
    } else {
      return std::nullopt;
    }
  }
  return result;
}

std::string ResolveProgramFolder(const TProgramArguments& Arguments) {
  std::string folder;
  if (Arguments.Folder) {
    folder = *Arguments.Folder;
    if (folder.empty()) throw rtl::Exception("Mappen er ikke angivet.");
  } else {
    std::array<char, 4096> exe{};
    const ssize_t length = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    if (length <= 0) {
      const int error = errno;
      throw rtl::Exception("Programmets mappe findes ikke: " + SystemErrorText(error));
    }
    // readlink writes no end mark, so the length it returns sets the size. Cutting after the last
    // slash turns /opt/x/tolva into /opt/x/.
    folder.assign(exe.data(), static_cast<std::size_t>(length));
    folder.erase(folder.find_last_of('/') + 1);
  }
  char* real = ::realpath(folder.c_str(), nullptr);
  if (real == nullptr) {
    const int error = errno;
    throw rtl::Exception("Kan ikke bruge mappen " + folder + ": " + SystemErrorText(error));
  }
  std::string result = real;
  std::free(real);
  // realpath also accepts a plain file, so the kind is checked here, with ENOTDIR given by hand as
  // no call has set it.
  if (!IsFolder(result))
    throw rtl::Exception("Kan ikke bruge mappen " + folder + ": " + SystemErrorText(ENOTDIR));
  if (result.back() != '/') result += '/';
  return result;
}

int RunTolva(int argc, char** argv) {
  const std::optional<TProgramArguments> arguments =
      ParseProgramArguments(std::span<char* const>(argv + 1, argc > 1 ? argc - 1 : 0));
  if (!arguments) {
    std::cerr << ProgramUsage << '\n';
    return 2;
  }
  std::string folder;
  std::unique_ptr<TInstanceLock> lock;
  try {
    folder = ResolveProgramFolder(*arguments);
    // Before any window: one instance per program folder.
    lock = std::make_unique<TInstanceLock>(folder);
  } catch (const rtl::Exception& E) {
    std::cerr << "tolva: " << E.Message() << '\n';
    return 1;
  }

  // Started only after the early returns, which therefore need no FinalizeComponents.
  morvat::InitializeComponents();
  int result = 0;
  {
    // The block makes the program and the application end before FinalizeComponents runs.
    ui::TApplication application(argc, argv);
    UseEngineClock();
    // The program is Danish whatever the system's own formats.
    rtl::SetFormatSettings(DanishFormatSettings(*rtl::FormatSettings()));
    if (lock->State() == TInstanceLock::HeldElsewhere) {
      ShowPopup(u"TOLVA programmet er allerede startet...", 2000);
    } else {
      TProgram program(ui::U16(QString::fromUtf8(folder.c_str())));
      // When Start asks for an end, the event loop is never entered and the exit code stays 0.
      if (program.Start()) {
        program.MainForm->show();
        result = application.exec();
      }
    }
    ui::SetClock(nullptr);
  }
  morvat::FinalizeComponents();
  return result;
}

}  // namespace tolva
