// The table component: opening by table and index name, the index choice,
// GotoCurrent, locks and the table's properties.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/name_helpers.h"
#include "engine/base/run_then_release.h"
#include "engine/base/text_helpers.h"
#include "engine/components/component_messages.h"
#include "engine/components/engine_instance.h"
#include "engine/components/engine_text.h"
#include "engine/components/session_component.h"
#include "engine/components/table_component.h"
#include "engine/components/table_extensions.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "platform/rtl/ansi_case.h"
#include "platform/rtl/strings.h"
#include "platform/rtl/unicode_text.h"

namespace morvat {

using namespace dataset;

// ---------------------------------------------------------------------------
// Settings

void TMORVATTable::SetTableName(const std::u16string& Value) {
  // While loading, the name is kept exactly as given: it is not split, an open table is not
  // refused and no event is sent.
  if (Loading()) {
    FTableName = Value;
    return;
  }
  std::u16string name = Value;
  // With one kind of delimiter left, the comparison and the split below need to look for the
  // backslash only.
  std::replace(name.begin(), name.end(), u'/', u'\\');
  if (name == FTableName) return;
  CheckInactive();
  const std::size_t slash = name.find_last_of(u'\\');
  // A path in the name moves to the database name, with its last backslash kept: "C:/data/orders"
  // sets the database to "C:\data\" and leaves "orders" as the table name.
  if (slash != std::u16string::npos) {
    SetDatabaseName(name.substr(0, slash + 1));
    name.erase(0, slash + 1);
  }
  FTableName = std::move(name);
  DataEvent(dePropertyChange, 0);
}

void TMORVATTable::SetExclusive(bool Value) {
  // The comparison comes before CheckInactive, so setting the value already held is allowed on an
  // open table.
  if (Value == FExclusive) return;
  CheckInactive();
  FExclusive = Value;
}

void TMORVATTable::SetReadOnly(bool Value) {
  if (Value == FReadOnly) return;
  CheckInactive();
  FReadOnly = Value;
}

std::u16string TMORVATTable::EngineVersion() const {
  return EngineVersionText;
}

bool TMORVATTable::GetCanModify() {
  // FReadOnly may have been changed by opening: CreateCursor overwrites it with what the cursor
  // reports.
  return TMORVATDBDataSet::GetCanModify() && !FReadOnly;
}

void TMORVATTable::PropertyChanged() {
  TMORVATDBDataSet::PropertyChanged();
  // Both lists may describe another table now, so they are marked stale and read again at their
  // next update.
  FFieldDefs.SetUpdated(false);
  FIndexDefs.SetUpdated(false);
}

void TMORVATTable::DefChanged(TObject* Sender) {
  TMORVATDBDataSet::DefChanged(Sender);
  // The table's own definitions changed by someone other than the table.
  if (Sender != &FFieldDefs && Sender != &FIndexDefs) return;
  // Changes made while the table itself adds or clears definitions don't count as definitions to
  // be stored.
  if (!FAddingTableDef && !FClearingTableDef) FStoreDefs = true;
}

// ---------------------------------------------------------------------------
// Opening

TMORVATCursor* TMORVATTable::CreateCursor() {
  if (FTableName.empty()) DatabaseError(messages::TableNameMissing, this);
  // Definitions read before this opening may be out of date, so the next update has to read them
  // again.
  FIndexDefs.SetUpdated(false);
  auto cursor = std::make_unique<TMORVATCursor>(*DBHandle());
  cursor->SetTableName(EngineText(FTableName, "TableName"));
  cursor->SetExclusive(FExclusive);
  cursor->SetReadOnly(FReadOnly);
  cursor->OpenCursor();
  // The cursor decides in the end whether the table is read-only, and the property follows its
  // answer.
  FReadOnly = cursor->ReadOnly();
  // Until the cursor is the table's, a failure frees it here.
  TMORVATCursor* const previous = std::exchange(FHandle, cursor.get());
  // ResolveIndex looks at FHandle, so the new cursor stands there while the index is resolved. The
  // previous handle is put back afterwards, and the caller receives the cursor as the return
  // value.
  RunThenRelease([&] { FHandle = previous; },
                 [&] {
                   const std::string index = ResolveIndex(FIndexName, FFieldsIndex);
                   if (!index.empty()) cursor->SetIndexName(index);
                 });
  return cursor.release();
}

void TMORVATTable::CursorOpened() {
  TMORVATDBDataSet::CursorOpened();
  ResolveIndex(FIndexName, FFieldsIndex);
  // The range comes last because the master's values are placed in the key fields of the index now
  // in use.
  ApplyMasterRange();
}

void TMORVATTable::InitFieldDefs() {
  UseDatabaseFlag(dbfFieldList, [this] {
    if (FTableName.empty()) DatabaseError(messages::TableNameMissing, this);
    // An open table describes itself through its own cursor; a closed one needs a temporary
    // cursor, opened for the reading.
    if (FHandle != nullptr) {
      InternalInitFieldDefs();
      return;
    }
    ReadThroughCursor(dbfFieldList, /*Open=*/true, [this](TMORVATCursor& Cursor) {
      // The framework's reading of the definitions goes by the table's
      // cursor; the temporary one stands in for it meanwhile.
      FHandle = &Cursor;
      // FHandle was null on this path, so null is the value to return to. It must be reset before
      // the temporary cursor goes out of scope, or it would dangle.
      RunThenRelease([this] { FHandle = nullptr; }, [this] { InternalInitFieldDefs(); });
    });
  });
}

void TMORVATTable::ReadThroughCursor(int Flag, bool Open,
                                     const std::function<void(TMORVATCursor&)>& Read) {
  UseDatabaseFlag(Flag, [&] {
    // The table's own cursor serves when there is one, and Open then has no effect. Otherwise the
    // cursor lives only for this call, so Read must not keep the reference.
    if (FHandle != nullptr) {
      Read(*FHandle);
      return;
    }
    TMORVATCursor cursor(*DBHandle());
    cursor.SetTableName(EngineText(FTableName, "TableName"));
    // The temporary cursor asks for shared access whatever the table's Exclusive property says,
    // since it only reads.
    cursor.SetExclusive(false);
    if (!Open) {
      Read(cursor);
      return;
    }
    cursor.OpenCursor();
    // The cursor is closed after Read has run, while the database is still held by the flag.
    RunThenRelease([&] { cursor.CloseCursor(/*FreeIfTemporary=*/false); }, [&] { Read(cursor); });
  });
}

// ---------------------------------------------------------------------------
// The index

std::string TMORVATTable::ResolveIndex(const std::u16string& Value, bool FieldsIndex) {
  // An empty result stands for no chosen index, which callers treat as primary order.
  if (Value.empty()) return std::string();
  if (FieldsIndex) {
    // The definitions are marked stale first so that the field list is matched against the indexes
    // as they are now, not as they were last read.
    FIndexDefs.SetUpdated(false);
    UpdateIndexDefinitions();
    return EngineText(FIndexDefs.FindIndexForFields(Value)->Name(), "IndexFieldNames");
  }
  const std::string name = EngineText(Value, "IndexName");
  // An unknown name raises the cursor's error before anything changes.
  if (FHandle != nullptr && !FHandle->IndexExists(name)) FHandle->SetIndexName(name);
  return name;
}

void TMORVATTable::SetIndexName(const std::u16string& Value) {
  SetIndex(Value, /*FieldsIndex=*/false);
}

void TMORVATTable::SetIndexFieldNames(const std::u16string& Value) {
  // An empty field list is stored as an empty index name, so clearing either property leaves the
  // same state. FIndexName holds whichever text was set last and FFieldsIndex tells which kind it
  // is.
  SetIndex(Value, /*FieldsIndex=*/!Value.empty());
}

void TMORVATTable::SetIndex(const std::u16string& Value, bool FieldsIndex) {
  // Pending edits are settled before the comparison, so this happens even when the index turns out
  // to be unchanged.
  if (Active()) CheckBrowseMode();
  // The flag is compared too: the text "Name" as an index and "Name" as a field list are different
  // choices.
  if (Value == FIndexName && FieldsIndex == FFieldsIndex) return;
  if (Active()) {
    // Checked first: the switch drops the range before it changes the index.
    SwitchToIndex(ResolveIndex(Value, FieldsIndex));
    // The switch dropped the range, so a detail table needs its master's values applied again, now
    // to the new index.
    ApplyMasterRange();
  }
  // The properties are stored after the cursor has switched, so an error above leaves them naming
  // the old index.
  FIndexName = Value;
  FFieldsIndex = FieldsIndex;
  // The record buffers were filled in the old order and have to be fetched again.
  if (Active()) Resync(0);
}

void TMORVATTable::GetIndexNames(rtl::TStrings& List) {
  // The definitions are refreshed before the list is touched, so an error here leaves its contents
  // as they were.
  UpdateIndexDefinitions();
  List.BeginUpdate();
  RunThenRelease([&] { List.EndUpdate(); },
                 [&] {
                   List.Clear();
                   for (int i = 0; i < FIndexDefs.Count(); ++i)
                     List.Add(FIndexDefs.Items(i)->Name());
                 });
}

// ---------------------------------------------------------------------------
// GotoCurrent

void TMORVATTable::GotoCurrent(TMORVATTable& Table) {
  CheckActive();
  // Both tables must be out of edit and insert before one cursor is placed by the other.
  CheckBrowseMode();
  Table.CheckBrowseMode();
  const std::string database = EngineText(DatabaseName(), "DatabaseName");
  const std::string other = EngineText(Table.DatabaseName(), "DatabaseName");
  bool same = false;
  // Folder names are compared without their trailing delimiters, so "C:\Data\" and "c:\data" are
  // the same database. Memory databases and plain database names are compared as they stand.
  if (NameIncludesPath(database) && !IsMemoryDatabaseName(database))
    same =
        rtl::AnsiSameText(DropTrailingPathDelimiters(database), DropTrailingPathDelimiters(other));
  else
    same = rtl::AnsiSameText(database, other);
  const std::string extension = EngineTableExtension(GetEngineManager(), teData);
  const auto withExtension = [&](const std::u16string& Name) {
    std::string name = EngineText(Name, "TableName");
    const std::string_view file = ExtractFileName(name);
    // A name without a dot gets the engine's data extension, so with ".abc" as that extension
    // "orders" and "ORDERS.abc" match. Only the file part is searched, as a folder may contain a
    // dot.
    if (file.find('.') == std::string_view::npos) name += extension;
    return name;
  };
  if (!same || !rtl::AnsiSameText(withExtension(FTableName), withExtension(Table.TableName())))
    DatabaseError(messages::TablesIncompatible, this);
  // The other table's cursor may stand elsewhere than on its active record because of buffering,
  // so it is moved there before its position is taken over.
  Table.UpdateCursorPos();
  FHandle->SetToCursor(*Table.Handle());
  // The scroll events go around the resync, which is the step that shows the new record.
  DoBeforeScroll();
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

// ---------------------------------------------------------------------------
// Locks

void TMORVATTable::CheckCursorActive() const {
  CheckActive();
}

void TMORVATTable::LockTable() {
  CheckCursorActive();
  // An active table can still lack a cursor; the lock methods then do nothing, or answer false.
  if (FHandle != nullptr) FHandle->LockTable();
}

void TMORVATTable::UnlockTable() {
  CheckCursorActive();
  if (FHandle != nullptr) FHandle->UnlockTable();
}

bool TMORVATTable::RecordIsLocked() {
  CheckCursorActive();
  if (FHandle == nullptr) return false;
  // The question is put to the cursor's current record, so the cursor must first stand on the
  // record the dataset shows.
  UpdateCursorPos();
  return FHandle->RecordIsLocked();
}

bool TMORVATTable::TableIsLocked() {
  CheckCursorActive();
  return FHandle != nullptr && FHandle->TableIsLocked();
}

bool TMORVATTable::LockSemaphore(std::int32_t Value) {
  CheckCursorActive();
  return FHandle != nullptr && FHandle->LockSemaphore(Value);
}

bool TMORVATTable::UnlockSemaphore(std::int32_t Value) {
  CheckCursorActive();
  return FHandle != nullptr && FHandle->UnlockSemaphore(Value);
}

// ---------------------------------------------------------------------------
// Properties

bool TMORVATTable::Exists() {
  // An open table is known to exist, and an empty name can't, so neither case has to reach the
  // database.
  if (Active()) return true;
  if (FTableName.empty()) return false;
  bool exists = false;
  UseDatabaseFlag(dbfTable, [&] {
    if (DBHandle() != nullptr)
      exists = DBHandle()->TableExists(EngineText(FTableName, "TableName"), /*OpenOnly=*/false,
                                       /*IsTemporary=*/false);
  });
  return exists;
}

std::u16string TMORVATTable::FullTableName() {
  CheckActive();
  std::string folder;
  TMORVATDatabaseManager* database = DBHandle();
  if (database != nullptr) {
    // For a remote session the first part is the remote database's name, not a folder. The table
    // name is appended as it stands, with no extension added.
    if (Database()->Session() != nullptr && Database()->Session()->SessionType() == stRemote)
      folder = EngineText(Database()->RemoteDatabase(), "RemoteDatabase");
    else
      folder = database->Directory();
  }
  return FrameworkText(AppendPathDelimiter(folder)) + FTableName;
}

std::int64_t TMORVATTable::TableSize() {
  CheckActive();
  return FHandle != nullptr ? FHandle->TableSize() : 0;
}

std::int32_t TMORVATTable::PhysicalRecordCount() {
  CheckActive();
  return FHandle != nullptr ? FHandle->TotalRecordCount() : 0;
}

// Read through the table's cursor or a temporary one that is not opened
// (the cursor reads the data file's header).
#define MORVAT_TABLE_PROPERTY(Type, Name, Expression)                      \
  Type TMORVATTable::Name() {                                              \
    Type Value{};                                                          \
    ReadThroughCursor(dbfTable, /*Open=*/false,                            \
                      [&](TMORVATCursor& Cursor) { Value = Expression; }); \
    return Value;                                                          \
  }

// Each line below defines one method. Nothing is cached: while the table has no cursor, each call
// makes a temporary one, and the value starts at zero or empty.
MORVAT_TABLE_PROPERTY(std::u16string, VersionNum, FrameworkText(Cursor.VersionNum()))
MORVAT_TABLE_PROPERTY(std::uint16_t, UserMajorVersion, Cursor.UserMajorVersion())
MORVAT_TABLE_PROPERTY(std::uint16_t, UserMinorVersion, Cursor.UserMinorVersion())
MORVAT_TABLE_PROPERTY(std::int32_t, LocaleID, Cursor.LocaleID())
MORVAT_TABLE_PROPERTY(std::u16string, Description, FrameworkText(Cursor.Description()))
MORVAT_TABLE_PROPERTY(rtl::TDateTime, LastUpdated, rtl::TDateTime(Cursor.LastUpdated()))
MORVAT_TABLE_PROPERTY(std::int32_t, IndexPageSize, Cursor.IndexPageSize())
MORVAT_TABLE_PROPERTY(std::int32_t, BlobBlockSize, Cursor.BlobBlockSize())
MORVAT_TABLE_PROPERTY(std::int32_t, LastAutoIncValue, Cursor.LastAutoIncID())

#undef MORVAT_TABLE_PROPERTY

std::u16string TMORVATTable::TextIndexFields() {
  std::u16string fields;
  ReadThroughCursor(dbfTable, /*Open=*/true, [&](TMORVATCursor& Cursor) {
    // The names are collected in physical order, so the field at position 1 is names[0] when the
    // index definition is turned back into field names.
    std::vector<std::u16string> names;
    for (std::int32_t pos = 1; pos <= Cursor.PhysicalFieldCount(); ++pos)
      names.push_back(FrameworkText(Cursor.GetPhysicalFieldDefinitionByPos(pos).FieldName.View()));
    fields =
        ReadIndexDefinition(Cursor.GetIndexDefinition(TextIndexPos), TextIndexPos, names).Fields;
  });
  return fields;
}

rtl::TStrings& TMORVATTable::TextIndexStopWords() {
  // The list belongs to the table and is filled again by each call, so a caller that keeps the
  // reference sees its contents change.
  ReadThroughCursor(dbfTable, /*Open=*/true, [this](TMORVATCursor& Cursor) {
    SetFrameworkList(FTempStopWords, Cursor.TextStopWords());
  });
  return FTempStopWords;
}

std::u16string TMORVATTable::TextIndexSpaceChars() {
  std::u16string text;
  ReadThroughCursor(dbfTable, /*Open=*/true, [&](TMORVATCursor& Cursor) {
    text = FrameworkText(CharSetToStr(Cursor.TextSpaceChars()));
  });
  return text;
}

std::u16string TMORVATTable::TextIndexIncludeChars() {
  std::u16string text;
  ReadThroughCursor(dbfTable, /*Open=*/true, [&](TMORVATCursor& Cursor) {
    text = FrameworkText(CharSetToStr(Cursor.TextIncludeChars()));
  });
  return text;
}

bool TMORVATTable::Encrypted() {
  bool value = false;
  // The flag is taken around the choice as well, so the database is held while either cursor is
  // asked.
  UseDatabaseFlag(dbfTable, [&] {
    // While caching updates the table's own cursor is asked, not the cache's.
    if (FCachingUpdates && FCachedHandle != nullptr)
      value = FCachedHandle->Encrypted();
    else
      ReadThroughCursor(dbfTable, /*Open=*/false,
                        [&](TMORVATCursor& Cursor) { value = Cursor.Encrypted(); });
  });
  return value;
}

std::u16string TMORVATTable::Password() {
  std::u16string value;
  UseDatabaseFlag(dbfTable, [&] {
    // The same choice of cursor as in Encrypted, so the two answers describe the same table while
    // updates are cached.
    if (FCachingUpdates && FCachedHandle != nullptr)
      value = FrameworkText(FCachedHandle->Password());
    else
      ReadThroughCursor(dbfTable, /*Open=*/false,
                        [&](TMORVATCursor& Cursor) { value = FrameworkText(Cursor.Password()); });
  });
  return value;
}

}  // namespace morvat
