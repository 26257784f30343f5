#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/sql_clauses.h"
#include "engine/storage/sql_services.h"

namespace morvat {

class TMORVATCursor;
class TMORVATDatabaseManager;
class TMORVATJoin;
class TMORVATQueryManager;

// A table that a statement reads or writes: a table of FROM or JOIN, the
// target of INSERT, UPDATE and DELETE, or a table that LASTAUTOINC() or
// IDENT_CURRENT() names. The parser gives it its name, correlation name,
// EXCLUSIVE flag, output order and position; preparation opens its database
// and cursor, execution reads its rows.
// On a server, the path of an SQL table name names a database of the
// server (the path without its delimiters). A path that cannot be such a
// name (delimiters or dot names inside) is a folder, which must lie inside
// the statement's database's folder: the session's name check raises
// otherwise, before anything is opened.
void CheckServerTablePath(const TMORVATDatabaseManager& StatementDatabase, std::string_view Path);

class TMORVATSourceTable : public TMORVATSourceTableServices {
 public:
  explicit TMORVATSourceTable(TMORVATQueryManager& Owner);
  ~TMORVATSourceTable() override;

  TMORVATQueryManager& QueryManager() const { return FQueryManager; }

  // The table's open cursor; nil while it is not open.
  TMORVATBaseObject* Cursor() const override;
  TMORVATDatabaseManager* DatabaseManager() const { return FDatabaseManager; }

  // The table's name without folder and data file extension.
  std::string TableName() const override { return FTableName; }
  // Ignored while the table is open. A name with a folder ("\" or "/" in
  // it, or ":") names the table's file: the database is that folder (the
  // in-memory database when the folder is "Memory" in any case; on a server
  // the folder as a database name). A bare name is a table of the
  // statement's database. The correlation name, while none is set, becomes
  // the table name.
  void SetTableName(std::string_view Value);
  // The database: a directory without its trailing delimiter, "Memory", or
  // on a server a database name.
  const std::string& DatabaseName() const { return FDatabaseName; }
  // The correlation name. Ignored while the table is open.
  const std::string& AliasName() const { return FAliasName; }
  void SetAliasName(std::string_view Value);

  // Position in the join order (1 = the first table) and in the order of
  // appearance in the statement (for "*" expansion).
  std::int32_t JoinOrder() const { return FJoinOrder; }
  void SetJoinOrder(std::int32_t Value) { FJoinOrder = Value; }
  std::int32_t OutputOrder() const { return FOutputOrder; }
  void SetOutputOrder(std::int32_t Value) { FOutputOrder = Value; }
  // EXCLUSIVE was written: the cursor opens the table exclusively.
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value) { FExclusive = Value; }
  // The position of the table's name in the statement, for errors.
  std::int32_t Line() const { return FLine; }
  void SetLine(std::int32_t Value) { FLine = Value; }
  std::int32_t Column() const { return FColumn; }
  void SetColumn(std::int32_t Value) { FColumn = Value; }

  // ==== Opening, joins and reading (source_tables.cpp, join_tree.cpp,
  // joined_reading.cpp)

  // Opens the table's database (the statement's keep-tables-open setting
  // passed on) and a cursor on the table, read-only unless WantLive,
  // exclusive when EXCLUSIVE was written, marked as a source table; then
  // reads the first record. A failure leaves the database to be closed with
  // the table.
  void Open(bool WantLive);
  // The open cursor; nil while not open.
  TMORVATCursor* TableCursor() const { return FCursor.get(); }
  // The physical field number of the column (any case); 0 when the table has
  // none of that name.
  std::uint16_t FindField(std::string_view SourceFieldName) const;
  // The number and name of physical field 1.
  void FindFirstFieldName(std::uint16_t& FieldNumber, std::string& FieldName) const;

  // The current row: RecordSize bytes, all zero (every column NULL) at the
  // end or beginning of the table.
  std::uint8_t* CurRecordBuffer() { return FCurRecordBuffer.data(); }
  const std::uint8_t* CurRecordBuffer() const { return FCurRecordBuffer.data(); }
  // The last backward (forward) read ran off the table.
  bool BeginOfTable() const { return FBeginOfTable; }
  void SetBeginOfTable(bool Value) { FBeginOfTable = Value; }
  bool EndOfTable() const { return FEndOfTable; }
  void SetEndOfTable(bool Value) { FEndOfTable = Value; }

  // The joins from this table, in evaluation order.
  const std::vector<std::unique_ptr<TMORVATJoin>>& Joins() const { return FJoins; }
  // Conditions tested on each of this table's rows during the joined
  // reading (nil: none).
  TMORVATExprToken* JoinScanTokens() const { return FJoinScanTokens.get(); }
  void AddJoinScanTokens(TMORVATExprTree NextJoinToken);

  // A condition for a join of that type to the target: added to a join to
  // the same target of the same type or cartesian (which takes the type),
  // else a new join appended.
  void AddJoin(TMORVATJoinType JoinType, TMORVATExprTree NextJoinToken,
               TMORVATSourceTable& NewTargetTable);
  bool IsJoinedTo(TMORVATJoinType NewJoinType, const TMORVATSourceTable& NewTargetTable) const;
  // The join of that type to the target; nil when none.
  TMORVATJoin* GetJoin(TMORVATJoinType NewJoinType, const TMORVATSourceTable& NewTargetTable) const;
  // Where a join that was turned round to start here goes among the joins:
  // after the last join whose target it depends upon (0: first).
  std::size_t GetJoinPosition(const TMORVATJoin& ExistingJoin) const;
  // Every target of a non-cartesian join, and theirs in turn, gets the join
  // order after its source's.
  void BumpJoinOrders();
  void ReduceJoins();
  void VerifyJoins(bool AllowUnknownTypes, bool SetupParameters);
  void BuildJoinFilters();
  void ResetJoinFilters();

  // Single-table reads with the scan conditions: rows whose conditions do
  // not hold are passed over. True when a row was read; at the end (the
  // beginning) the buffer is cleared and EndOfTable (BeginOfTable) set.
  bool FirstRecord();
  bool LastRecord();
  bool NextRecord();
  bool PriorRecord();
  // Reads on from the cursor's current position (after a delete).
  bool RefreshRecord();
  // No row: the buffer cleared (every column NULL), as at the end.
  void ClearRow();

 private:
  friend class TMORVATJoin;
  friend class TMORVATQueryManager;

  bool ScanConditionsHold();
  bool StepRecord(bool Forward);
  // The first (last) row of a table whose join into it seeks its key.
  bool StartSeek(bool Forward);
  void CloseTable() noexcept;

  std::vector<std::uint8_t> FCurRecordBuffer;
  std::vector<std::unique_ptr<TMORVATJoin>> FJoins;
  TMORVATExprTree FJoinScanTokens;
  // The join into the table when it reads the table by seeking its key
  // (TMORVATJoin::SeeksKey); nil otherwise.
  TMORVATJoin* FSeekJoin = nullptr;
  bool FBeginOfTable = false;
  bool FEndOfTable = false;

 private:
  bool IsOpen() const { return FCursor != nullptr; }

  TMORVATQueryManager& FQueryManager;
  TMORVATDatabaseManager* FDatabaseManager = nullptr;
  std::unique_ptr<TMORVATCursor> FCursor;
  std::int32_t FJoinOrder = 0;
  std::int32_t FOutputOrder = 0;
  std::string FDatabaseName;
  std::string FTableName;
  std::string FAliasName;
  bool FExclusive = false;
  std::int32_t FLine = 0;
  std::int32_t FColumn = 0;
};

}  // namespace morvat
