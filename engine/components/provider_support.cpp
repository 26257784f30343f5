// The engine datasets' answers to a data provider's questions (the
// framework's provider operations): SQL execution and transactions on the
// database, the table's name, keys, indexes and parameter ranges, the
// query's table, order and parameters, update errors and records, and the
// link between a dataset and its update object.

#include "engine/components/provider_support.h"

#include <memory>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/run_then_release.h"
#include "engine/components/components_unit.h"
#include "engine/components/database_component.h"
#include "engine/components/engine_instance.h"
#include "engine/components/params.h"
#include "engine/components/query_component.h"
#include "engine/components/session_component.h"
#include "engine/components/table_component.h"
#include "platform/dataset/errors.h"
#include "platform/dataset/params.h"
#include "platform/dataset/sql_text.h"
#include "platform/rtl/strings.h"

namespace morvat {

using namespace dataset;

TMORVATDataSetUpdateObject::TMORVATDataSetUpdateObject(TComponent* AOwner) : TComponent(AOwner) {}

// The descendant's part is already gone when this body runs, so the pure virtual GetDataSet and
// SetDataSet can't be called here. The link is undone from the dataset's side, in
// TMORVATDataSet::Notification.
TMORVATDataSetUpdateObject::~TMORVATDataSetUpdateObject() {
  // The dataset that points here lets go while this object is whole.
  NotifyDestruction();
}

// ---------------------------------------------------------------------------
// TMORVATDataSet: the update object, update errors and records

void TMORVATDataSet::SetUpdateObject(TMORVATDataSetUpdateObject* Value) {
  if (Value == FUpdateObject) return;
  // FUpdateObject is cleared before the old object is told, so a SetDataSet that calls back with
  // null ends at the equality test above. The GetDataSet check leaves an object alone if it
  // already points at another dataset.
  if (TMORVATDataSetUpdateObject* old = FUpdateObject) {
    old->RemoveFreeNotification(this);
    FUpdateObject = nullptr;
    if (old->GetDataSet() == this) old->SetDataSet(nullptr);
  }
  if (Value == nullptr) return;
  // An object serving another dataset is taken from it first.
  if (auto* other = dynamic_cast<TMORVATDataSet*>(Value->GetDataSet());
      other != nullptr && other != this)
    other->SetUpdateObject(nullptr);
  // The field is set before SetDataSet for the same reason: a call back with the same Value
  // returns at once instead of recursing.
  FUpdateObject = Value;
  Value->FreeNotification(this);
  Value->SetDataSet(this);
}

void TMORVATDataSet::Notification(TComponent* AComponent, TOperation Operation) {
  TMORVATBaseDataSet::Notification(AComponent, Operation);
  // Only the pointer is dropped. Calling SetDataSet here would reach into an object that may be
  // halfway through its destruction.
  if (Operation == opRemove && AComponent != nullptr && AComponent == FUpdateObject)
    FUpdateObject = nullptr;
}

// Rethrows E to learn its type. An engine error keeps its message and code and travels on as a
// copy in the result, with the previous error's code or 0 beside it; anything else is left to the
// base class. E must hold an exception, since rethrowing a null pointer is undefined.
std::shared_ptr<EUpdateError> TMORVATDataSet::ProviderGetUpdateException(
    std::exception_ptr E, const EUpdateError* Previous) {
  try {
    std::rethrow_exception(E);
  } catch (const EMORVATEngineError& engine) {
    return std::make_shared<EUpdateError>(engine.Message(), "", engine.ErrorCode(),
                                          Previous != nullptr ? Previous->ErrorCode() : 0,
                                          std::make_exception_ptr(EMORVATEngineError(engine)));
  } catch (...) {
    return TMORVATBaseDataSet::ProviderGetUpdateException(E, Previous);
  }
}

void TMORVATDataSet::ProviderReset() {
  TMORVATBaseDataSet::ProviderReset();
  if (FHandle != nullptr) FHandle->Refresh();
}

bool TMORVATDataSet::ProviderUpdateRecord(TUpdateKind UpdateKind, TDataSet* Delta) {
  if (!OnUpdateRecord) return false;
  // Starting from uaFail means a handler that leaves the action untouched counts as not having
  // applied the record.
  TUpdateAction action = uaFail;
  OnUpdateRecord(Delta, UpdateKind, action);
  return action == uaApplied;
}

// ---------------------------------------------------------------------------
// TMORVATDBDataSet: statements and transactions on the database

int TMORVATDBDataSet::ProviderExecuteStatement(const std::u16string& SQL, TParams* Params,
                                               TDataSet** ResultSet) {
  int rows = 0;
  UseDatabaseFlag(dbfProvider, [&] {
    std::unique_ptr<TMORVATParams> engineParams;
    // A null or empty list leaves engineParams null, which Execute takes as no parameters to set.
    if (Params != nullptr && Params->Count() > 0) {
      engineParams = std::make_unique<TMORVATParams>(nullptr);
      for (int i = 0; i < Params->Count(); ++i)
        engineParams->AddParam()->Assign(Params->Items(i));
    }
    if (ResultSet == nullptr) {
      rows = FDatabase->Execute(SQL, engineParams.get());
      return;
    }
    // The query stays owned here until Execute returns, so a failing statement frees it and leaves
    // *ResultSet unwritten. On success the caller owns the query.
    auto query = std::make_unique<TMORVATQuery>(nullptr);
    rows = FDatabase->Execute(SQL, engineParams.get(), query.get());
    *ResultSet = query.release();
  });
  return rows;
}

void TMORVATDBDataSet::ProviderStartTransaction() {
  // On success the flag stays set after the return, holding the database until
  // ProviderEndTransaction clears it.
  const bool was = SetDatabaseFlag(dbfProvider, true);
  try {
    FDatabase->StartTransaction();
  } catch (...) {
    // A start beside one that holds the flag keeps the database for it.
    if (!was) SetDatabaseFlag(dbfProvider, false);
    throw;
  }
}

void TMORVATDBDataSet::ProviderEndTransaction(bool Commit) {
  SetDatabaseFlag(dbfProvider, true);
  // The release is passed first and the work second. The flag must outlast the commit or rollback,
  // because both go through FDatabase.
  RunThenRelease([this] { SetDatabaseFlag(dbfProvider, false); },
                 [&] {
                   if (Commit)
                     FDatabase->Commit(/*ForceFlush=*/true);
                   else
                     FDatabase->Rollback();
                 });
}

// Looks the database up by session and database name instead of using FDatabase, so asking neither
// sets the provider flag nor opens anything itself. A missing instance, session or database means
// no transaction.
bool TMORVATDBDataSet::ProviderInTransaction() {
  TMORVATEngineInstance* instance = GetEngineInstance();
  if (instance == nullptr) return false;
  TMORVATSession* session = instance->FindSession(SessionName());
  if (session == nullptr) return false;
  TMORVATDatabase* database = session->FindDatabase(DatabaseName());
  return database != nullptr && database->InTransaction();
}

// ---------------------------------------------------------------------------
// The database component's Execute

std::int32_t TMORVATDatabase::Execute(const std::u16string& SQL, const TMORVATParams* Params,
                                      TMORVATQuery* Query) {
  Open();
  // Owns the temporary query when the caller passes none; it is freed on return, after
  // RowsAffected has been read.
  std::unique_ptr<TMORVATQuery> own;
  if (Query == nullptr) {
    own = std::make_unique<TMORVATQuery>(nullptr);
    Query = own.get();
  }
  // A query passed in may still be open, so it is closed before its session, database and SQL are
  // replaced.
  Query->Close();
  Query->SetSessionName(SessionName());
  Query->SetDatabaseName(DatabaseName());
  rtl::TWideStringList lines;
  lines.SetText(SQL);
  Query->SetSQL(lines);
  if (Params != nullptr) Query->SetParams(*Params);
  Query->ExecSQL();
  return Query->RowsAffected();
}

// ---------------------------------------------------------------------------
// TMORVATTable: name, keys, indexes and parameter ranges

bool TMORVATTable::AllDataSetFields(const std::u16string& Fields) {
  // An index that lists no fields can't serve as a key or an order, so it doesn't qualify.
  if (Fields.empty()) return false;
  std::size_t start = 0;
  // For "ID;Name" (size 7) the first pass reads up to 2 and moves start to 3; the second finds no
  // separator, takes end as 7 and sets start to 8, which ends the loop.
  while (start <= Fields.size()) {
    std::size_t end = Fields.find(u';', start);
    if (end == std::u16string::npos) end = Fields.size();
    if (FindField(std::u16string_view(Fields).substr(start, end - start)) == nullptr) return false;
    start = end + 1;
  }
  return true;
}

std::u16string TMORVATTable::ProviderGetKeyFields() {
  std::u16string keys = TMORVATDBDataSet::ProviderGetKeyFields();
  // The base class's keys win. Index definitions are read only when it has none and the table
  // exists.
  if (!keys.empty() || !Exists()) return keys;
  UpdateIndexDefinitions();
  for (int i = 0; i < FIndexDefs.Count(); ++i) {
    const TMORVATIndexDef& index = *FIndexDefs.Items(i);
    // The first unique index whose fields are all in the dataset supplies the keys; if none fits,
    // the empty string is returned.
    if ((index.Options() & ixUnique) != 0 && AllDataSetFields(index.Fields()))
      return index.Fields();
  }
  return keys;
}

void TMORVATTable::ProviderSetCommandText(const std::u16string& Text) {
  if (!Text.empty()) SetTableName(Text);
}

std::unique_ptr<TIndexDef> TMORVATTable::FrameworkIndexDef(const TMORVATIndexDef& Index) const {
  auto copy = std::make_unique<TIndexDef>();
  copy->SetName(Index.Name());
  copy->SetFields(Index.Fields());
  copy->SetDescFields(Index.DescFields());
  copy->SetOptions(Index.Options());
  return copy;
}

// Picks the order from IndexName, then IndexFieldNames, then a primary index, then a unique one.
// The caller owns the returned copy; null means no index was found.
std::unique_ptr<TIndexDef> TMORVATTable::ProviderGetDefaultOrder() {
  UpdateIndexDefinitions();
  const TMORVATIndexDef* chosen = nullptr;
  try {
    if (!IndexName().empty())
      chosen = FIndexDefs.Find(IndexName());
    else if (!IndexFieldNames().empty())
      chosen = FIndexDefs.GetIndexForFields(IndexFieldNames(), /*CaseInsensitive=*/false);
  } catch (const rtl::Exception&) {
    // A failed lookup isn't an error here; it falls through to the scan below.
    chosen = nullptr;
  }
  // The primary pass finishes before the unique one starts, so a primary index at position 3 beats
  // a unique one at position 0.
  for (const TIndexOptions wanted : {TIndexOptions{ixPrimary}, TIndexOptions{ixUnique}}) {
    for (int i = 0; chosen == nullptr && i < FIndexDefs.Count(); ++i) {
      const TMORVATIndexDef* index = FIndexDefs.Items(i);
      if ((index->Options() & wanted) != 0 && AllDataSetFields(index->Fields())) chosen = index;
    }
  }
  return chosen != nullptr ? FrameworkIndexDef(*chosen) : nullptr;
}

std::unique_ptr<TIndexDefs> TMORVATTable::ProviderGetIndexDefs(TIndexOptions Types) {
  UpdateIndexDefinitions();
  auto defs = std::make_unique<TIndexDefs>(this);
  for (int i = 0; i < FIndexDefs.Count(); ++i) {
    const TMORVATIndexDef& index = *FIndexDefs.Items(i);
    // Types of 0 asks for every index; otherwise sharing one option bit is enough.
    if (Types != 0 && (index.Options() & Types) == 0) continue;
    defs->AddIndexDef()->Assign(FrameworkIndexDef(index).get());
  }
  return defs;
}

void TMORVATTable::ProviderSetParams(const TParams& Params) {
  if (Params.Count() > 0) {
    Open();
    // Named parameters go to their fields, unnamed ones to the key field at
    // their position; a field outside the index is refused in dsSetKey.
    const auto assign = [&] {
      for (int i = 0; i < Params.Count(); ++i) {
        const TParam* param = Params.Items(i);
        // Position counts named parameters too: an unnamed one at i = 1 takes index field 1 even
        // if parameter 0 was named.
        TField* field = param->Name().empty() ? GetIndexField(i) : FieldByName(param->Name());
        field->SetValue(param->Value());
      }
    };
    // Both ends get the same values, so a single key parameter of 42 gives the range 42 to 42, the
    // records equal to it. ApplyRange comes last, once both ends are filled.
    SetRangeStart();
    assign();
    SetRangeEnd();
    assign();
    ApplyRange();
  } else if (Active()) {
    // No parameters means no restriction, so an open table loses its range; a closed one is not
    // opened for this.
    CancelRange();
  }
  ProviderReset();
}

// ---------------------------------------------------------------------------
// TMORVATQuery: the table, order and parameters of its SQL

std::u16string TMORVATQuery::ProviderGetTableName() {
  return GetTableNameFromSQL(FSQL.Text());
}

std::unique_ptr<TIndexDef> TMORVATQuery::ProviderGetDefaultOrder() {
  // An order from the base class takes precedence; the SQL's ORDER BY is consulted only when there
  // is none.
  if (std::unique_ptr<TIndexDef> framework = TMORVATDBDataSet::ProviderGetDefaultOrder())
    return framework;
  return GetIndexForOrderBy(FSQL.Text());
}

// Rebuilds a framework copy of FParams on each call. The dataset owns the list, and the next call
// replaces its contents. Changes made to it don't reach FParams unless handed back through
// ProviderSetParams.
TParams* TMORVATQuery::ProviderGetParams() {
  if (FPSParams == nullptr) FPSParams = std::make_unique<TParams>(this);
  FPSParams->Clear();
  for (int i = 0; i < FParams.Count(); ++i)
    FPSParams->AddParam()->Assign(FParams.Items(i));
  return FPSParams.get();
}

void TMORVATQuery::ProviderSetParams(const TParams& Params) {
  // An empty list keeps the current values, but the query is closed either way, so the next
  // opening runs with the values then in FParams.
  if (Params.Count() > 0) FParams.AssignValues(Params);
  Close();
}

void TMORVATQuery::ProviderSetCommandText(const std::u16string& Text) {
  // Empty text keeps the present SQL rather than clearing it.
  if (Text.empty()) return;
  rtl::TWideStringList lines;
  lines.SetText(Text);
  SetSQL(lines);
}

}  // namespace morvat
