// Opening, refreshing and closing the source tables of a query, and the
// statement checks on them.

#include <exception>
#include <string>
#include <utility>

#include "engine/base/locale_compare.h"
#include "engine/base/name_helpers.h"
#include "engine/cursor/cursor.h"
#include "engine/sql/join.h"
#include "engine/sql/query_manager.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/session_manager.h"

namespace morvat {

namespace {

// The read right of a server session's user (bit 0 of the rights).
constexpr std::uint8_t ReadRight = 0;

}  // namespace

// ---------------------------------------------------------------------------
// A source table

void TMORVATSourceTable::Open(bool WantLive) {
  if (IsOpen()) return;
  TMORVATDatabaseManager& statementDatabase = FQueryManager.DatabaseManager();
  TMORVATSessionManager& session = statementDatabase.SessionManager();
  const bool keepTablesOpen = statementDatabase.KeepTablesOpen();
  if (FDatabaseManager == nullptr) {
    if (session.IsServer()) {
      std::string path;
      session.DoGetPath(FDatabaseName, path);
      FDatabaseManager =
          session.OpenDatabase(FDatabaseName, path, keepTablesOpen, /*CompareNames=*/true);
      session.DoCheckRights(FDatabaseManager, ReadRight);
    } else if (IsMemoryDatabaseName(FDatabaseName)) {
      std::string path;
      session.DoGetPath(FDatabaseName, path);
      FDatabaseManager =
          session.OpenDatabase(FDatabaseName, path, keepTablesOpen, /*CompareNames=*/false);
    } else {
      FDatabaseManager = session.OpenDatabase(FDatabaseName, FDatabaseName, keepTablesOpen,
                                              /*CompareNames=*/false);
    }
  }
  // A cursor that fails to open closes itself and leaves the database's
  // list as it goes; the database is closed with the table.
  auto cursor = std::make_unique<TMORVATCursor>(*FDatabaseManager);
  cursor->SetTableName(FTableName);
  cursor->SetReadOnly(!WantLive);
  cursor->SetExclusive(FExclusive);
  cursor->SetSourceTable(true);
  cursor->OpenCursor();
  FCurRecordBuffer.assign(static_cast<std::size_t>(cursor->RecordSize()), 0);
  FCursor = std::move(cursor);
  // A local cursor stands at its beginning once opened.
  if (FCursor->IsRemote()) FCursor->SetToBegin();
  FEndOfTable = FCursor->GetNextRecord(FCurRecordBuffer.data()) != 0;
  FBeginOfTable = false;
}

void TMORVATSourceTable::CloseTable() noexcept {
  // The joins first: they drop their filters from their targets' cursors.
  FJoins.clear();
  FJoinScanTokens.reset();
  FCursor.reset();
  FCurRecordBuffer.clear();
  if (FDatabaseManager != nullptr) {
    TMORVATDatabaseManager* database = std::exchange(FDatabaseManager, nullptr);
    try {
      database->SessionManager().CloseDatabase(database);
    } catch (const std::exception&) {
      // The session's handler of the close failed; the table is gone all
      // the same.
    }
  }
}

std::uint16_t TMORVATSourceTable::FindField(std::string_view SourceFieldName) const {
  if (!IsOpen()) return 0;
  const std::uint16_t count = FCursor->PhysicalFieldCount();
  for (std::uint16_t number = 1; number <= count; ++number) {
    if (SameTextNoCase(FCursor->GetPhysicalFieldDefinition(number).FieldName.View(),
                       SourceFieldName))
      return number;
  }
  return 0;
}

void TMORVATSourceTable::FindFirstFieldName(std::uint16_t& FieldNumber,
                                            std::string& FieldName) const {
  FieldNumber = 0;
  FieldName.clear();
  if (!IsOpen() || FCursor->PhysicalFieldCount() == 0) return;
  FieldNumber = 1;
  FieldName = FCursor->GetPhysicalFieldDefinition(1).FieldName.Str();
}

// ---------------------------------------------------------------------------
// The query's tables

void TMORVATQueryManager::OpenSourceTables() {
  for (std::size_t i = 0; i < FSourceTables.size(); ++i) {
    TMORVATSourceTable& table = *FSourceTables[i];
    table.SetJoinOrder(static_cast<std::int32_t>(i + 1));
    table.Open(FWantLiveResult);
    if (i == 0 && !FLocaleIDSet) FLocaleID = table.TableCursor()->LocaleID();
  }
}

void TMORVATQueryManager::OpenExtraTables() {
  for (const auto& table : FExtraTables)
    table->Open(/*WantLive=*/false);
}

void TMORVATQueryManager::RefreshSourceTables() {
  for (const auto& table : FSourceTables)
    if (table->TableCursor() != nullptr) table->TableCursor()->Refresh();
}

void TMORVATQueryManager::RefreshExtraTables() {
  for (const auto& table : FExtraTables) {
    if (table->TableCursor() == nullptr)
      ExecuteError("Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions");
    table->TableCursor()->Refresh();
  }
}

bool TMORVATQueryManager::ReadsTable(const TMORVATSourceTable& Table) const {
  for (const auto& table : FSourceTables) {
    if (SameTextNoCase(table->DatabaseName(), Table.DatabaseName()) &&
        SameTextNoCase(table->TableName(), Table.TableName()))
      return true;
  }
  return false;
}

void TMORVATQueryManager::FreeJoins() noexcept {
  // A join drops its filter from its target's cursor: every join goes
  // before any table does.
  for (const auto& table : FSourceTables)
    table->FJoins.clear();
}

}  // namespace morvat
