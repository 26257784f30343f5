// Datasets bound to a database by name, and the usage flags through which
// they hold it.

#include "engine/components/db_dataset.h"

#include <algorithm>
#include <utility>

#include "engine/components/component_messages.h"
#include "engine/components/components_unit.h"
#include "engine/components/engine_instance.h"
#include "engine/components/session_component.h"

namespace morvat {

using namespace dataset;

TMORVATDBDataSet::TMORVATDBDataSet(TComponent* AOwner) : TMORVATDataSet(AOwner) {}

TMORVATDBDataSet::~TMORVATDBDataSet() {
  // In a destructor, virtual calls reach no class below this one. A derived class that overrides
  // the cursor methods therefore closes in its own destructor, and the Close here finds the
  // dataset closed already.
  NotifyDestruction();
  try {
    Close();
  } catch (...) {
    // A dataset that goes cannot report its close.
  }
  // A flag an operation left set (it cannot be: each puts its own back)
  // would keep the database registered with a dataset that is gone.
  if (FDatabase != nullptr) {
    // The fields are emptied before the calls, so the dataset is unbound even when one of them
    // raises.
    TMORVATDatabase* database = std::exchange(FDatabase, nullptr);
    FDBFlags = 0;
    try {
      database->UnRegisterClient(this);
      CloseDatabase(database);
    } catch (...) {
    }
  }
}

TMORVATDatabaseManager* TMORVATDBDataSet::DBHandle() const {
  return FDatabase != nullptr ? FDatabase->Handle() : nullptr;
}

TMORVATSession* TMORVATDBDataSet::DBSession() const {
  if (FDatabase != nullptr && FDatabase->Session() != nullptr) return FDatabase->Session();
  TMORVATEngineInstance* instance = GetEngineInstance();
  if (instance != nullptr) {
    if (TMORVATSession* named = instance->FindSession(FSessionName)) return named;
  }
  // A session name that is not found also ends here, whereas OpenDatabase raises for it.
  return GetDefaultSession();
}

TMORVATDatabase* TMORVATDBDataSet::OpenDatabase() {
  TMORVATEngineInstance* instance = GetEngineInstance();
  if (instance == nullptr)
    DatabaseErrorFmt(messages::SessionNameInvalid, {MessageText(FSessionName)}, this);
  return instance->GetSessionByName(FSessionName)->OpenDatabase(FDatabaseName);
}

void TMORVATDBDataSet::CloseDatabase(TMORVATDatabase* Database) {
  if (Database == nullptr) return;
  if (TMORVATSession* session = Database->Session()) session->CloseDatabase(Database);
}

bool TMORVATDBDataSet::SetDatabaseFlag(int Flag, bool Value) {
  // The mask keeps the shift within the 16 bits of FDBFlags: dbfTable (3) gives 8, and 16 would
  // act as flag 0.
  const auto bit = static_cast<std::uint16_t>(1u << (static_cast<unsigned>(Flag) & 15u));
  const bool previous = (FDBFlags & bit) != 0;
  if (Value) {
    if (previous) return true;
    // Only the step from no flag to one opens the database. With dbfTable and then dbfOpened set,
    // FDBFlags goes 0, 8, 9 with one open. The bit is stored last, so a failed open or
    // registration leaves it at 0.
    if (FDBFlags == 0) {
      RepairSessionBinding();
      TMORVATDatabase* database = OpenDatabase();
      FDatabase = database;
      try {
        database->RegisterClient(this);
      } catch (...) {
        FDatabase = nullptr;
        CloseDatabase(database);
        throw;
      }
    }
    FDBFlags = static_cast<std::uint16_t>(FDBFlags | bit);
  } else if (previous) {
    FDBFlags = static_cast<std::uint16_t>(FDBFlags & ~bit);
    if (FDBFlags == 0) {
      // The dataset unregisters before the release, because the session may free a temporary
      // database once its last user lets go.
      TMORVATDatabase* database = std::exchange(FDatabase, nullptr);
      database->UnRegisterClient(this);
      CloseDatabase(database);
    }
  }
  return previous;
}

void TMORVATDBDataSet::RepairSessionBinding() {
  if (FSessionName.empty() || FDatabaseName.empty()) return;
  TMORVATEngineInstance* instance = GetEngineInstance();
  if (instance == nullptr) return;
  TMORVATSession* session = instance->FindSession(FSessionName);
  TMORVATSession* fallback = GetDefaultSession();
  if (session == nullptr || fallback == nullptr || session == fallback) return;
  // A database of that name in the named session wins, and the one in the default session stays
  // where it is.
  if (session->FindDatabase(FDatabaseName) != nullptr) return;
  if (TMORVATDatabase* database = fallback->FindDatabase(FDatabaseName))
    database->BindToNamedSession();
}

void TMORVATDBDataSet::SetDatabaseName(const std::u16string& Value) {
  // A loading dataset takes the name as it was stored, without conversion or checks.
  if (Loading()) {
    FDatabaseName = Value;
    return;
  }
  std::u16string name = Value;
  std::replace(name.begin(), name.end(), u'/', u'\\');
  if (name == FDatabaseName) return;
  CheckInactive();
  // Runs ahead of the check below: a prepared statement would otherwise hold the database through
  // its flag and block the change.
  ReleaseNameBindings();
  if (FDatabase != nullptr) DatabaseError(messages::DatabaseOpen, this);
  FDatabaseName = std::move(name);
  DataEvent(dePropertyChange, 0);
}

void TMORVATDBDataSet::SetSessionName(const std::u16string& Value) {
  if (Value == FSessionName) return;
  CheckInactive();
  ReleaseNameBindings();
  FSessionName = Value;
  DataEvent(dePropertyChange, 0);
}

void TMORVATDBDataSet::OpenCursor(bool InfoQuery) {
  // Comes first because making the cursor needs the handle of an open database.
  SetDatabaseFlag(dbfOpened, true);
  TMORVATDataSet::OpenCursor(InfoQuery);
}

void TMORVATDBDataSet::CloseCursor() {
  // The first argument is the release and runs last, also when closing the cursor fails.
  RunThenRelease([this] { SetDatabaseFlag(dbfOpened, false); },
                 [this] { TMORVATDataSet::CloseCursor(); });
}

void TMORVATDBDataSet::CloseForDatabase() {
  Close();
}

void TMORVATDBDataSet::DetachDatabase() noexcept {
  // The database unregisters the dataset itself.
  FDBFlags = 0;
  FDatabase = nullptr;
}

}  // namespace morvat
