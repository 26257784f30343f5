#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/locale_compare.h"
#include "engine/base/text_helpers.h"
#include "engine/cursor/cursor.h"
#include "engine/expr/expr_evaluator.h"
#include "engine/expr/expr_parser.h"
#include "engine/expr/expr_tree.h"
#include "engine/sql/dml_clauses.h"
#include "engine/sql/joined_reader.h"
#include "engine/sql/source_table.h"
#include "engine/sql/sql_clauses.h"
#include "engine/sql/statement_types.h"
#include "engine/sql/sub_select_values.h"
#include "engine/sql/table_clauses.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/sql_services.h"

namespace morvat {

class TMORVATExprVerifier;
class TMORVATFilter;
class TMORVATSessionManager;
class TMORVATStatementManager;

// One parsed statement, sub-select or merged query of a statement.
//
// The statement manager makes one for its statement at every prepare; the
// parser makes one more for each IN (SELECT ...) sub-select (owned by the
// query it stands in, SubQueries) and for each UNION, INTERSECT or EXCEPT
// query (owned by the first query, MergeQueries). ParseQuery recognises the
// statement's kind by its leading keywords and parses its clauses into the
// lists below; names are resolved and types checked at preparation.
//
// Parsing (sql_parser.cpp: recognition and the rules all kinds share;
// select_parser.cpp: SELECT; dml_parser.cpp: INSERT, UPDATE, DELETE;
// table_parser.cpp: CREATE TABLE, ALTER TABLE, CREATE INDEX;
// maintenance_parser.cpp: the other table, index and transaction
// statements) reads the statement's expression parser token by
// token. Every grammar error is engine error 11949 with the statement's
// database, the message "... in <KIND> SQL statement" and the line and column
// of the offending token (the statement's line and column offsets applied).
//
// Used by the one thread that uses its statement.
class TMORVATQueryManager : public TMORVATQueryServices {
 public:
  template <class T>
  using TOwnedList = std::vector<std::unique_ptr<T>>;

  explicit TMORVATQueryManager(TMORVATStatementManager& Owner);
  ~TMORVATQueryManager() override;

  // ---- The SQL-engine services of the expression language (query_services.cpp)

  // Appends the sub-select (or INSERT source query) to SubQueries.
  void AddSubQuery(std::unique_ptr<TMORVATQueryServices> NewSubQuery) override;
  // Parses one statement from the parser's current token, CallingQuery being
  // the query this one stands in (none for the statement's own query). A
  // query that is part of another (a sub-select, a merged query) must be a
  // SELECT. Does nothing on a query whose result is open.
  void ParseQuery(TMORVATQueryServices* CallingQuery) override;
  void SetWantLiveResult(bool Value) override { FWantLiveResult = Value; }
  void SetSubSelectType(TMORVATSubSelectType Value) override { FSubSelectType = Value; }
  // The statement's text as read: from its first keyword (after "(") to the
  // end of its last token.
  std::string StatementText() const override { return FStatementText; }
  TMORVATBaseObject* AddExtraTable(std::string_view TableName) override;
  void BuildSubSelectFilter(TMORVATExprToken& InToken) override;
  std::int32_t ResultRecordCount() override;

  // Appends a UNION, INTERSECT or EXCEPT query to MergeQueries.
  void AddMergeQuery(std::unique_ptr<TMORVATQueryManager> NewMergeQuery);

  // ---- Owner and context

  TMORVATStatementManager& StatementManager() const { return FStatementManager; }
  TMORVATSessionManager& SessionManager() const;
  TMORVATDatabaseManager& DatabaseManager() const;
  TMORVATQueryManager* ParentQuery() const { return FParentQuery; }
  TMORVATStatementType QueryType() const { return FQueryType; }
  TMORVATSubSelectType SubSelectType() const { return FSubSelectType; }
  TMORVATMergeType MergeType() const { return FMergeType; }
  void SetMergeType(TMORVATMergeType Value) { FMergeType = Value; }
  bool UsingParentheses() const { return FUsingParentheses; }

  // ---- The parsed lists. Each owns its entries.

  const TOwnedList<TMORVATQueryManager>& SubQueries() const { return FSubQueries; }
  const TOwnedList<TMORVATQueryManager>& MergeQueries() const { return FMergeQueries; }
  // FROM and JOIN tables in order of appearance.
  const TOwnedList<TMORVATSourceTable>& SourceTables() const { return FSourceTables; }
  // The first source table; nil when none.
  TMORVATSourceTable* MasterSourceTable() const;
  const TOwnedList<TMORVATSourceTable>& ExtraTables() const { return FExtraTables; }
  const TOwnedList<TMORVATJoinExpression>& JoinExpressions() const { return FJoinExpressions; }
  const TOwnedList<TMORVATResultField>& ResultFields() const { return FResultFields; }
  // The hidden columns of the aggregates inside select-list expressions, in
  // the order met; resolution appends them to ResultFields.
  const TOwnedList<TMORVATResultField>& HiddenResultFields() const { return FHiddenResultFields; }
  const TOwnedList<TMORVATOrderByField>& OrderByFields() const { return FOrderByFields; }
  const TOwnedList<TMORVATGroupByField>& GroupByFields() const { return FGroupByFields; }
  TMORVATExprToken* WhereExpressionTokens() const { return FWhereExpressionTokens.get(); }
  TMORVATExprToken* HavingExpressionTokens() const { return FHavingExpressionTokens.get(); }

  // ---- What the SELECT clauses set

  bool IdentityOnly() const { return FIdentityOnly; }
  bool DistinctResult() const { return FDistinctResult; }
  bool SelectAllColumns() const { return FSelectAllColumns; }
  bool HasExpressions() const { return FHasExpressions; }
  bool HasAggregateCalcs() const { return FHasAggregateCalcs; }
  bool HasRunSums() const { return FHasRunSums; }
  bool HasAvgs() const { return FHasAvgs; }
  bool HasStdDevs() const { return FHasStdDevs; }
  // INTO's table (the statement's table for the table statements).
  const std::string& ResultTableName() const { return FResultTableName; }
  bool JoinedResult() const { return FJoinedResult; }
  bool HasWhereExpression() const { return FHasWhereExpression; }
  bool GroupedResult() const { return FGroupedResult; }
  bool HasHavingExpression() const { return FHasHavingExpression; }
  bool HavingResult() const { return FHavingResult; }
  bool OrderedResult() const { return FOrderedResult; }
  // The ordering a sub-select without ORDER BY gets: by its first column.
  bool AutoOrderedResult() const { return FAutoOrderedResult; }
  bool OrderByCaseInsensitive() const { return FOrderByCaseInsensitive; }
  // The position of ORDER, for the errors of the ORDER BY list found later.
  std::int32_t OrderByLine() const { return FOrderByLine; }
  std::int32_t OrderByColumn() const { return FOrderByColumn; }
  // TOP n; -1 when not given.
  std::int32_t TopRows() const { return FTopRows; }
  std::int32_t LocaleID() const { return FLocaleID; }
  bool LocaleIDSet() const { return FLocaleIDSet; }
  bool Encrypted() const { return FEncrypted; }
  const std::string& EncryptionPassword() const { return FEncryptionPassword; }
  bool EncryptedSet() const { return FEncryptedSet; }
  bool NoJoinOptimizations() const { return FNoJoinOptimizations; }
  bool JoinOptimizeCosts() const { return FJoinOptimizeCosts; }
  bool NoWhereJoins() const { return FNoWhereJoins; }
  // CREATE UNIQUE INDEX, CREATE NOCASE INDEX.
  bool UniqueIndex() const { return FUniqueIndex; }
  bool NoCaseIndex() const { return FNoCaseIndex; }

  // ---- What INSERT, UPDATE and DELETE set (dml_parser.cpp); the table they
  // change is the first source table. An INSERT ... SELECT's source query is
  // SubQueries()[0].

  // INSERT's column list, or the one column "*" for all columns; UPDATE's
  // SET columns.
  const TOwnedList<TMORVATUpdateField>& UpdateFields() const { return FUpdateFields; }
  // INSERT's VALUES, UPDATE's SET values, paired by position with
  // UpdateFields; none for INSERT ... SELECT.
  const TOwnedList<TMORVATUpdateValue>& UpdateValues() const { return FUpdateValues; }
  // COMMIT INTERVAL n.
  std::int32_t CommitInterval() const { return FCommitInterval; }
  bool CommitIntervalSet() const { return FCommitIntervalSet; }
  // COMMIT ... FLUSH of INSERT, UPDATE and DELETE, and COMMIT [WORK] FLUSH.
  bool CommitFlush() const { return FCommitFlush; }

  // ---- What the table, index, maintenance and transaction statements set
  // (table_parser.cpp, maintenance_parser.cpp). Their table is
  // ResultTableName; LOCALE and ENCRYPTED WITH set the fields SELECT's
  // options set. Each table option has a Set flag: ALTER TABLE keeps what
  // the statement does not name.

  // IF EXISTS, IF NOT EXISTS of the statement (a column clause has its own).
  bool OnlyIfExists() const { return FOnlyIfExists; }
  bool OnlyIfNotExists() const { return FOnlyIfNotExists; }
  // RENAME TABLE's new name.
  const std::string& NewResultTableName() const { return FNewResultTableName; }
  // OPTIMIZE TABLE ... ON's index; DROP INDEX's index ("" for DROP INDEX t:
  // the primary index).
  const std::string& ResultIndexName() const { return FResultIndexName; }
  // OPTIMIZE and ALTER TABLE ... NOBACKUP.
  bool NoBackups() const { return FNoBackups; }
  bool ForceIndexRebuild() const { return FForceIndexRebuild; }

  // EXPORT and IMPORT: the file, EXCLUSIVE and the transfer options.
  const std::string& ResultFile() const { return FResultFile; }
  bool ResultExclusive() const { return FResultExclusive; }
  char Delimiter() const { return FDelimiter; }
  bool Headers() const { return FHeaders; }
  // COLUMNS' names, in the order written.
  const std::vector<std::string>& Fields() const { return FFields; }
  const std::string& DateFormat() const { return FDateFormat; }
  const std::string& TimeFormat() const { return FTimeFormat; }
  char DecSeparator() const { return FDecSeparator; }

  // CREATE TABLE's columns, ALTER TABLE's ADD, REDEFINE and DROP columns.
  const TOwnedList<TMORVATCreateField>& CreateFields() const { return FCreateFields; }
  // Index clauses in the order written: column PRIMARY KEY and UNIQUE, the
  // table's PRIMARY KEY, ALTER TABLE's primary key changes, CREATE INDEX's
  // index.
  const TOwnedList<TMORVATCreateIndex>& CreateIndexes() const { return FCreateIndexes; }
  // TEXT INDEX; nil when not given.
  TMORVATCreateIndex* CreateTextIndex() const { return FCreateTextIndex.get(); }
  // STOP WORDS; nil when not given.
  const TMORVATLocaleStringList* StopWords() const { return FStopWords.get(); }
  bool StopWordsSet() const { return FStopWordsSet; }
  const TMORVATCharSet& SpaceChars() const { return FSpaceChars; }
  bool SpaceCharsSet() const { return FSpaceCharsSet; }
  const TMORVATCharSet& IncludeChars() const { return FIncludeChars; }
  bool IncludeCharsSet() const { return FIncludeCharsSet; }
  const std::string& Description() const { return FDescription; }
  bool DescriptionSet() const { return FDescriptionSet; }
  std::int32_t IndexPageSize() const { return FIndexPageSize; }
  bool IndexPageSizeSet() const { return FIndexPageSizeSet; }
  std::int32_t BlobBlockSize() const { return FBlobBlockSize; }
  bool BlobBlockSizeSet() const { return FBlobBlockSizeSet; }
  std::uint16_t UserMajorVersion() const { return FUserMajorVersion; }
  bool UserMajorVersionSet() const { return FUserMajorVersionSet; }
  std::uint16_t UserMinorVersion() const { return FUserMinorVersion; }
  bool UserMinorVersionSet() const { return FUserMinorVersionSet; }
  // LAST AUTOINC n; -1 keeps the table's counter.
  std::int32_t LastAutoInc() const { return FLastAutoInc; }
  // LAST AUTOINC was given (preparation of ALTER TABLE sets it further).
  bool StructureAltered() const { return FStructureAltered; }

  // ---- The stored definitions that the preparation of CREATE TABLE, ALTER
  // TABLE and CREATE INDEX makes from the clauses (table_definitions.cpp)

  // The columns in their order. CREATE TABLE numbers them 1..n; ALTER TABLE
  // keeps each existing column's number and numbers added ones after the
  // highest.
  const std::vector<TMORVATFieldDefinition>& FieldDefinitions() const { return FFieldDefinitions; }
  // Slot 0 the primary index, 1..IndexCount the secondary indexes, the
  // last slot the full-text index; CREATE INDEX's index is in slot
  // IndexCount (0).
  const TMORVATIndexDefinitions& IndexDefinitions() const;
  std::uint8_t IndexCount() const { return FIndexCount; }

  // START TRANSACTION WITH's tables; empty for the whole database.
  const std::vector<std::string>& TransactionTables() const { return FTransactionTables; }

  // ---- The caller's wishes and the outcome

  bool WantLiveResult() const { return FWantLiveResult; }
  // The row limit of a SELECT result; -1 for none.
  std::int32_t MaxNumOfRows() const { return FMaxNumOfRows; }
  void SetMaxNumOfRows(std::int32_t Value) { FMaxNumOfRows = Value; }
  bool IsOpen() const { return FIsOpen; }
  bool IsLiveResult() const { return FIsLiveResult; }
  // An INSERT ... VALUES whose values are constants and parameter markers.
  bool InsertsConstantValues() const;
  bool InPlaceResult() const { return FInPlaceResult; }
  TMORVATCursor* ResultCursor() const { return FResultCursor; }
  std::int32_t RowsAffected() const { return FRowsAffected; }
  double ExecutionTime() const { return FExecutionTime; }

  // ---- Preparation (query_preparation.cpp)

  // Turns the parsed statement into one that can run, once per prepare: its
  // sub-queries and merged queries first (depth first), then the statement
  // by its kind. A SELECT opens its source tables, resolves and checks its
  // lists, decides whether its result is live (the first table's own
  // cursor, CanBeLive) or canned (a result table), and for a canned one
  // builds its joins and makes its result table (an INTO table only at the
  // first execution: a prepare never touches a table that exists). Errors
  // of names and types are 11949 at the item.
  //
  // INSERT opens its tables; UPDATE and DELETE open theirs and build their
  // joins from FROM and WHERE as a canned SELECT does (the target the first
  // table); the resolution and checks of INSERT's and UPDATE's columns and
  // values come with their execution. EMPTY, OPTIMIZE, EXPORT, IMPORT,
  // VERIFY, REPAIR, UPGRADE, DROP and RENAME TABLE and DROP INDEX only open
  // the target's database and make a cursor on the table (the "result"
  // cursor, PrepareResultCursor); CREATE TABLE, ALTER TABLE and CREATE
  // INDEX also make their field and index definitions (FieldDefinitions,
  // IndexDefinitions); START TRANSACTION, ROLLBACK and COMMIT prepare
  // nothing.
  void PrepareQuery();
  // Whether the SELECT can deliver its first table's cursor in place: a live
  // result is wanted, and there is no INTO, DISTINCT, join, GROUP BY,
  // HAVING, TOP, merged query or sub-query, no BLOB expression column, an
  // ORDER BY only on an existing index of the first table without
  // expressions, and the query is the statement's own, an IN sub-select
  // without computed columns or the SELECT of an INSERT that does not read
  // the INSERT's table. An IN sub-select (at any depth) of an UPDATE or
  // DELETE that reads the table the statement changes is never live: its
  // rows are taken once before the first change, so that the changes do
  // not shrink or grow the set that later rows are tested against.
  bool CanBeLive() const;
  // Whether an index of the first table (positions 0 .. its index count,
  // the first that serves) gives the ORDER BY order: OrderByExistingIndex
  // and OrderByIndexPos. Computed columns in ORDER BY
  // (OrderByContainsExpressions) and a merged query never use one.
  void FindOrderByIndex();
  bool OrderByExistingIndex() const { return FOrderByExistingIndex; }
  std::uint8_t OrderByIndexPos() const { return FOrderByIndexPos; }
  bool OrderByContainsExpressions() const { return FOrderByContainsExpressions; }
  // Binds the ORDER BY items to result columns (each item's FieldNum
  // becomes the column's result number); 11949 at the item for more than
  // 1024 items, a number outside the columns, a name no column has, or a
  // BLOB column.
  void ResolveOrderByColumns();
  // The join ordering of an execution: while a smaller table than the
  // driver may drive the joins (up to one try per table), it is made the
  // driver; the new order stays when every join condition reads only tables
  // before its target and the join conditions' combined optimise level did
  // not fall (full to partial or none, partial to none), else the old
  // driver comes back and the next candidate is tried.
  void OrderJoins();

  // ---- Execution (query_execution.cpp)

  // Runs the statement; ResultSet becomes its result cursor (a SELECT) or
  // nil; false when the caller aborted the generation of the rows through
  // the progress event (the rows so far stay). A SELECT installs its WHERE
  // conditions as filters of the source cursors (and per-row tests), and
  // for a canned result empties its result table, orders the joins and
  // fills the table; its result is then positioned at its beginning on its
  // primary index (a live one on its order's index). INSERT, UPDATE and
  // DELETE change their target row by row; the table, index and
  // maintenance statements run as one operation of the target's cursor. A
  // failure leaves the statement prepared, to be executed again.
  //
  // The rows affected and the execution time are 0 and the result set nil
  // from the start, so that a sub-query that aborts leaves none of the last
  // run's figures behind. Sub-queries (IN sub-selects, INSERT's SELECT) and
  // merged queries run first, each once. START TRANSACTION (over
  // TransactionTables, or the whole database), ROLLBACK and COMMIT (FLUSH
  // forcing the files to disk) act on the statement's database; 11950
  // "Transaction already in progress for <name> database" or "No
  // transaction in progress for <name> database" when its state does not
  // allow them. With a plan wanted, the statement's banner and text open it
  // and the rows affected and seconds close it; each sub-query writes its
  // own banner and closing rule.
  bool ExecuteQuery(TMORVATCursor*& ResultSet);
  // Copies the result (a live result's cursor, else the result table) with
  // its indexes and records into a new table of the database (a directory,
  // "Memory", or empty for the result's own), reporting progress to
  // OnProgress. 11950 before the statement ran.
  void SaveResultToTable(std::string_view NewDatabaseName, std::string_view NewTableName,
                         bool SendProgress);
  // Engine error 11950 with the message, through the statement.
  [[noreturn]] void ExecuteError(std::string_view ErrorMessage) const;
  // A join tree left half turned round by "Internal error: join
  // optimization error": the statement cannot run it again.
  bool JoinTreeDamaged() const { return FJoinTreeDamaged; }
  // The filter of an IN sub-select on its result cursor; 0 while none. How
  // often the last run of the statement built it and reset it (once per
  // outer row after the first).
  std::int32_t SubSelectFilterHandle() const { return FSubSelectFilterHandle; }
  std::int32_t SubSelectFilterBuilds() const { return FSubSelectFilterBuilds; }
  std::int32_t SubSelectFilterResets() const { return FSubSelectFilterResets; }
  // The filter tree of an IN or NOT IN node on the sub-select's result
  // cursor: the result's column (a live result's source column, else the
  // result table's) = a constant folded from the outer value and linked to
  // it (ParamExpToken), so that a reset of the filter evaluates it again on
  // the outer tables' current rows. NOT IN gives the same equality (the
  // evaluator inverts the answer). Ignores case when the outer value and
  // the result column are the same UPPER or LOWER call of a column.
  TMORVATExprTree BuildSubSelectFilterTree(TMORVATExprToken& InToken) const;
  // Adds that filter to the result cursor and activates it.
  void AddSubSelectFilter(TMORVATExprToken& InToken);
  // The answer for the outer tables' current rows from FSubSelectValues
  // into FSubSelectFound; false when the filter must give it.
  bool FindSubSelectValue();
  // Sets FSubSelectOuterTable when the outer value is such a column.
  void FindStoredOuterColumn();
  // Forgets the filter, the values and the answer (the filter itself goes
  // with the cursor's others).
  void ForgetSubSelectFilter();

  // The events of the cursors the query works with fire the statement's
  // events (each only when assigned).
  void DoAbortProgress(std::uint8_t PercentDone, bool& Abort) const;
  void DoProgress(std::uint8_t PercentDone) const;
  void DoSteppedProgress(const std::string& Status, std::uint8_t PercentDone) const;
  void DoDataLost(TDataLossCause Cause, const std::string& ContextInfo, bool& Continue,
                  bool& StopAsking) const;
  void DoLog(const std::string& Line) const;

  // ==== The steps of preparation and execution. A canned SELECT's
  // preparation (PrepareQuery) runs OpenSourceTables, ResolveResultColumns,
  // ResolveOrderByColumns, FindOrderByIndex, ChainSourceTables,
  // AddJoinExpressions, ReverseRightOuterJoins, VerifyWhereConditions,
  // MoveWhereJoins, SortSourceTablesByJoinOrder, RenumberJoinOrders,
  // PruneCartesianJoins, VerifyScanConditions, VerifyAllJoins,
  // ReduceAllJoins, MoveWhereJoins again, PrepareResultCursor,
  // CreateResultTable and OpenExtraTables; each execution
  // ResetSourceFilters, RefreshSourceTables, ApplyWhereFilters (optimised
  // ones), OrderJoins, ApplyWhereFilters (the rest), BuildJoinFilters and
  // the rows from FirstRow into the result table (GeneratePlainRows).

  // ---- Source tables (source_tables.cpp)

  // Opens every source table in list order with the wish for a live result,
  // its join order its position + 1; without LOCALE the statement's locale
  // becomes the first table's. A failure leaves the tables opened so far to
  // be closed with the query.
  void OpenSourceTables();
  // Opens the tables of LASTAUTOINC() and IDENT_CURRENT(), never live.
  void OpenExtraTables();
  // Before each execution: every source cursor sees what others committed.
  void RefreshSourceTables();
  // 11950 "Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions" for an
  // extra table that is not open; else its cursor is refreshed.
  void RefreshExtraTables();
  // Whether a source table is the same table (database and name, any case).
  bool ReadsTable(const TMORVATSourceTable& Table) const;

  // ---- Columns (column_resolution.cpp)

  // Checks and completes the select list: the hidden aggregate columns
  // appended, stars expanded, every column typed, sized, bound to its table
  // and named (MakeResultName), and the list's rules checked. Errors are
  // 11949 at the offending item. The aggregate calls inside expressions keep
  // their hidden columns as data sources (turning them into references to
  // those columns is the grouping's step), and the merged queries' checks
  // are theirs.
  void ResolveResultColumns();
  // The columns of the table's non-hidden fields inserted at Position
  // (which moves past them), each with a column tree at Line, Column.
  void AddAllColumns(TMORVATSourceTable& Table, std::size_t& Position, std::int32_t Line,
                     std::int32_t Column);
  // The source table of a column: with AliasName the first table of that
  // correlation name that has the column, without the first table that has
  // it; "*" (or "" when EmptyMeansTable) names the table itself. Nil when
  // none; FieldNumber is the column's physical field number (0 for a table).
  TMORVATSourceTable* FindSourceColumn(std::string_view AliasName, std::string_view ColumnName,
                                       std::uint16_t& FieldNumber, bool EmptyMeansTable) const;
  // The first table of the correlation name (any case); without one the
  // first table. Nil when none.
  TMORVATSourceTable* FindSourceTable(std::string_view AliasName) const;
  // The first result column of the name (its column name, aggregate columns
  // only when AllowAggregates; without AliasName also its result name) and
  // its result field number; nil when none.
  TMORVATResultField* FindResultColumn(bool AllowAggregates, std::string_view ColumnName,
                                       std::uint16_t& ResultFieldNum,
                                       std::string_view AliasName) const;
  // The first result column whose tree equals Tree node by node.
  TMORVATResultField* FindResultExpression(const TMORVATExprToken* Tree) const;
  // The name of the result column at Position: the given name (its last 60
  // characters), else a default made of the column name and the
  // calculation, made unique against the columns before it and the record
  // ID and hash with "_" and a number, at most 60 characters in all.
  std::string MakeResultName(std::size_t Position, std::string_view ResultName,
                             std::string_view ColumnName,
                             TMORVATResultCalculation Calculation) const;

  // Field callbacks of the type checker: true when the column node was
  // resolved (table, field number, type, size). Select list and UPDATE
  // values; WHERE, scan and join conditions; the first and second pass of
  // HAVING.
  bool ResolveColumnField(TMORVATExprToken& FieldToken) const;
  bool ResolveConditionField(TMORVATExprToken& FieldToken) const;
  bool ResolveAggregateArgumentField(TMORVATExprToken& FieldToken) const;
  bool ResolveHavingField(TMORVATExprToken& FieldToken) const;
  // Value callbacks of the evaluator: the column's value from its source
  // table's current row (a string with its terminator, a BLOB read whole, a
  // memo zero-ended; a blank field or a column without a table NULL), or
  // from the result row RecordData (the field number a result field
  // number).
  static void GetSourceFieldValue(const void* RecordData, TMORVATExprToken& FieldToken);
  void GetResultFieldValue(const void* RecordData, TMORVATExprToken& FieldToken) const;
  static void GetResultFieldValue(TMORVATCursor& ResultCursor, const void* RecordData,
                                  TMORVATExprToken& FieldToken);
  // Evaluations with the statement's locale on the source tables' current
  // rows: the scan conditions (true when there are none), a condition's
  // Boolean value; a tree without columns (its value left in it).
  bool ScanConditionsTrue();
  bool TempScanConditionsTrue();
  bool EvaluateOnSourceRows(TMORVATExprToken* Tree);
  void EvaluateConstant(TMORVATExprToken* Tree);

  bool HasBlobFields() const { return FHasBlobFields; }
  bool HasBlobExpressions() const { return FHasBlobExpressions; }
  bool ContainsCalcFields() const { return FContainsCalcFields; }
  bool ContainsNonCalcFields() const { return FContainsNonCalcFields; }

  // ---- Conditions (where_conditions.cpp)

  // The correlation names an expression reads, separated by ";", into
  // Tables; true when it mixes tables (a comparison of two columns of two
  // tables does not).
  bool GetExpressionTables(const TMORVATExprToken* Expression, std::string& Tables) const;
  // Two table lists merged into Merged; true when they differ.
  static bool MergeTableNames(std::string_view First, std::string_view Second, std::string& Merged);
  // Whether the expression holds a condition that links two tables.
  bool IsJoinCondition(const TMORVATExprToken* Expression) const;
  // Type-check a condition with ResolveConditionField; it must be Boolean.
  void VerifyJoinCondition(TMORVATExprToken* Condition, bool AllowUnknownTypes,
                           bool SetupParameters);
  void VerifyWhereConditions(bool AllowUnknownTypes, bool SetupParameters);
  void VerifyScanConditions(bool AllowUnknownTypes, bool SetupParameters);
  // AND a condition onto the WHERE conditions, the statement's scan
  // conditions (tested on every joined row) or this execution's.
  void AddWhereCondition(TMORVATExprTree Condition);
  void AddScanCondition(TMORVATExprTree Condition);
  void AddTempScanCondition(TMORVATExprTree Condition);
  TMORVATExprToken* ScanExpressionTokens() const { return FScanExpressionTokens.get(); }
  bool HasScanExpressions() const { return FHasScanExpressions; }
  TMORVATExprToken* TempScanExpressionTokens() const { return FTempScanExpressionTokens.get(); }
  bool HasTempScanExpressions() const { return FHasTempScanExpressions; }
  void FreeTempScanConditions();

  // ---- WHERE conditions as joins, filters and per-row tests
  // (where_filters.cpp)

  // Sorts the WHERE conditions into their homes during preparation: a
  // comparison of two tables' columns becomes an inner join between them
  // (with NoWhereJoins, or when the joins forbid it, a scan condition); a
  // condition that mixes tables otherwise, a NOT or OR over a join
  // condition, becomes a scan condition; the rest stays in WHERE, each
  // comparison with its column on the left. What stays in WHERE is thus
  // made of ANDs over conditions that each read one table. 11949 "Internal
  // error: cannot validate table correlation names involved in join" for a
  // comparison whose tables are not found.
  void MoveWhereJoins(bool NoWhereJoins);
  // The start of every execution: the join filters and every filter of the
  // source cursors dropped, the costs reset and this execution's per-row
  // tests freed.
  void ResetSourceFilters();
  // Installs the WHERE conditions, each a condition on one table. A live
  // result's become filters of its cursor. A canned result's come in two
  // passes: with OptimizedOnly the conditions that an index serves become
  // filters (their costs summed in TotalWhereCost), so that the record
  // counts of the join ordering reflect them; then the rest become filters,
  // or per-row tests (TempScanExpressionTokens) when the statement reads one
  // table, when the table is the target of a LEFT OUTER join (whose NULL
  // row the filter would not test), or when the optimised filters already
  // cost less than the filter would. 11950 "Internal error: table filter
  // error" for a condition in WHERE that mixes tables (other than an AND of
  // such conditions), which the preparation never leaves there.
  void ApplyWhereFilters(bool OptimizedOnly);
  bool WhereCostSet() const { return FWhereCostSet; }
  std::int64_t TotalWhereCost() const { return FTotalWhereCost; }

  // ---- The join tree (join_tree.cpp)

  // Every table but the last gets a cartesian join to the next one.
  void ChainSourceTables();
  // Each JOIN clause becomes a join from its parent table (the table before
  // the target that its condition compares with); 11949 when there is none
  // or the clause reads a table after its target.
  void AddJoinExpressions(bool AllowUnknownTypes);
  // RIGHT OUTER joins become LEFT OUTER joins of the tree turned round.
  void ReverseRightOuterJoins();
  void SortSourceTablesByJoinOrder();
  void RenumberJoinOrders();
  // Drops cartesian joins to a table that a conditional join targets, or to
  // the first table; 11949 for a table that two conditional joins target.
  void PruneCartesianJoins();
  void ReduceAllJoins();
  void VerifyAllJoins(bool AllowUnknownTypes, bool SetupParameters);
  // Whether the joins form a tree from the first table that the joined
  // reading can walk: every table reached once, and every join condition
  // and table scan condition reading only tables placed before its own.
  bool JoinsFormTree() const;
  // When they do not (the joins that WHERE comparisons made may close a
  // cycle that the first table does not reach), grows such a tree from the
  // first table out of the same joins, turning inner and cartesian ones
  // round where needed, hanging the tables no join reaches from the first
  // table; the conditions of the joins left out, or that read tables placed
  // after their own, are tested on each joined row. The tables are then in
  // the tree's order. 11950 "Internal error: join optimization error" when
  // an outer join stands in the way.
  void MakeJoinTree();

  // Join ordering: the combined optimise level of the join conditions (each
  // join's own stored), whether a smaller table may drive, making it the
  // driver (the previous first table returned), going back, and whether
  // every join condition reads only tables up to its target.
  TMORVATOptimizeLevel GetJoinsOptimizeLevel();
  bool SmallerDriverExists() const;
  TMORVATSourceTable* MakeSmallestTableDriver();
  void RestoreDriver(TMORVATSourceTable& Table);
  bool JoinOrderIsValid() const;
  // The tables tried as driver in this ordering run.
  const std::vector<TMORVATSourceTable*>& LastSmallestTables() const { return FLastSmallestTable; }
  void ClearLastSmallestTables() { FLastSmallestTable.clear(); }

  // The table that has a join of that type to Table; nil when none.
  TMORVATSourceTable* GetJoinParent(TMORVATJoinType JoinType,
                                    const TMORVATSourceTable& Table) const;
  bool HasInnerParent(const TMORVATSourceTable& Table) const;
  // Table or one of its inner-join ancestors is the target of such a join.
  bool InOuterJoinTarget(TMORVATJoinType JoinType, const TMORVATSourceTable& Table) const;
  TMORVATSourceTable& GetJoinRoot(TMORVATSourceTable& Table) const;
  // Another join than Join, not cartesian, targets Table.
  bool IsJoinTarget(const TMORVATJoin& Join, const TMORVATSourceTable& Table) const;
  // First reaches Second through non-cartesian joins.
  bool JoinsReach(const TMORVATSourceTable& First, const TMORVATSourceTable& Second) const;
  // Turns the tree round so that Table has no parent (of the join type, or
  // inner for RIGHT OUTER, or cartesian). Without ThroughCartesian only the
  // chain of joins of the type above Table turns round, up to the table
  // that a cartesian join (or none) leads to: the tables above it keep
  // their places.
  void RerootJoins(TMORVATJoinType JoinType, TMORVATSourceTable& Table,
                   bool ThroughCartesian = true);
  // Table goes just before Before (Insert), or the two change places.
  void MoveSourceTable(TMORVATSourceTable& Table, TMORVATSourceTable& Before, bool Insert);

  // ---- The result table (result_table.cpp)

  // Opens the database of the result and makes its cursor (not open): the
  // INTO table's (its folder's, "Memory", or the statement's database for a
  // bare name), else a new temporary table of the session's private
  // directory, named "query (" + its name + ")" in errors. Exclusive,
  // temporary without INTO, a result set, triggers suppressed.
  void PrepareResultCursor();
  // Creates the result table and leaves its cursor open: one column per
  // result column (a source column's definition copied with its origin, a
  // computed one zeroed but for its type, number, name and hidden flag),
  // and a unique primary index on the ORDER BY columns (the first 127) or
  // else on the result columns that show the first table's primary-index
  // fields (at most 127), the record ID last. ENCRYPTED WITH's password is
  // the session's only for the creation.
  void CreateResultTable();
  // The live result's columns as the cursor's field mapping: a source
  // column's definition copied with its origin, a computed column an
  // expression field of its tree.
  void SetLiveFieldMapping();
  // The result database; nil before PrepareResultCursor.
  TMORVATDatabaseManager* ResultDatabaseManager() const { return FResultDatabaseManager; }

  // ---- Generating the rows (result_rows.cpp)

  // Fills the result table with the joined rows that pass the scan
  // conditions, each row's columns copied or computed, within TOP (kept in
  // the result's order) and MaxNumOfRows; a one-table result keyed on the
  // record ID alone keeps its source rows' record IDs. Progress goes to
  // OnAbortProgress (0..100, 100 last); false when it aborted, the rows so
  // far kept.
  bool GeneratePlainRows();
  // The one row of SELECT @@IDENTITY: the session's last auto-increment
  // value.
  bool GenerateIdentityRow();
  // Whether Count rows produced reach MaxNumOfRows, or TOP when the rows
  // come in the result's order.
  bool RowLimitReached(std::int32_t Count) const;

  // ==== Grouping, aggregates and DISTINCT (grouping.cpp, aggregates.cpp)

  // Every result column is an aggregate: the query gives one grouped row.
  bool IsSingleGroupedRow() const;
  // One table, no sub-query, no GROUP BY and one column that is COUNT(*),
  // or MIN or MAX of a column that an index of the table begins with
  // (SimpleFunctionIndexPos; a string column only through a case-sensitive
  // index): the row comes from the record count or the index's first key.
  bool IsSimpleFunction();
  bool SingleRowResult() const { return FSingleRowResult; }
  bool SimpleFunctionResult() const { return FSimpleFunctionResult; }
  std::uint8_t SimpleFunctionIndexPos() const { return FSimpleFunctionIndexPos; }
  // The aggregate calls inside select-list expressions become references to
  // the hidden columns that compute them, so that the expressions evaluate
  // on the group row.
  void ReplaceAggregateTokens();
  // Binds the GROUP BY items to result columns; 11949 at the item for more
  // than 127 items, a number outside the columns, a name no column has, or
  // a BLOB column.
  void ResolveGroupByColumns();
  // An ORDER BY or GROUP BY item bound to its result column (its FieldNum
  // the column's result number): by number within 1 .. the column count,
  // else "column number"; by name a column that is no aggregate, else
  // "column name"; never a BLOB column ("Invalid " Clause " BLOB column
  // number" or "name").
  void BindColumnItem(TMORVATColumnItem& Item, std::string_view Clause);
  // 11949 for more than 1024 columns or a BLOB column under DISTINCT.
  void CheckDistinctColumns();
  // HAVING's type check: pass 1 resolves the aggregates' arguments against
  // the source tables, pass 2 the rest against the result columns; then the
  // condition must be Boolean.
  void VerifyHavingCondition(bool SecondPass);
  // Every aggregate call of HAVING becomes a reference to the result column
  // that computes the same call; 11949 when none does.
  void PrepareHavingAggregates();
  // The generators of grouped and DISTINCT results (false when aborted
  // through the progress event, the rows so far kept).
  bool GenerateSingleGroupedRow();
  bool GenerateGroupedRows();
  bool GenerateDistinctRows();
  // The hidden columns after the result columns: each AVG column's count,
  // each STDDEV column's count and sum, and the marker of INTERSECT steps,
  // numbered at preparation.
  // The preparation steps of grouping after the select list is resolved,
  // and of a canned result before its table is made.
  void PrepareGrouping();
  void PrepareCannedGrouping();
  // The rows of a canned SELECT by its kind: a single grouped row, grouped
  // rows, distinct rows, @@IDENTITY's row or plain rows.
  bool GenerateRows();
  void NumberHiddenColumns();
  // Their definitions, and the "GroupBy" or "Distinct" index (and a grouped
  // result's primary index without ORDER BY), into the result table's.
  void AddGroupingDefinitions(std::vector<TMORVATFieldDefinition>& Fields,
                              TMORVATIndexDefinitions& Indexes) const;
  // The result table's secondary indexes: "GroupBy" or "Distinct".
  std::uint8_t GroupingIndexCount() const;
  std::uint16_t IntersectMarkNum() const { return FIntersectMarkNum; }

  // ==== Merged queries (merge_queries.cpp)

  // The checks of each merged query's columns against this query's: as
  // many visible columns, no BLOB column without ALL, compatible types.
  void CheckMergeQueries();
  // Folds every merged query's rows into this query's result table, left to
  // right, by their record hashes; 11950 for a value that does not convert.
  void MergeResults();
  // Some merged query is INTERSECT or INTERSECT ALL: the result table has
  // its marker column.
  bool HasIntersectMerges() const;

  // ==== Plan text (plan_text.cpp); each writes only when a plan is wanted.

  void PlanBanner();
  void PlanClosing();
  void PlanTablesInvolved();
  void PlanResultGeneration();
  // The heading of a WHERE pass and its notes; then each condition of the
  // pass by where it went: a filter of its table's cursor, a per-row test
  // of an outer join's target, or a per-row test.
  void PlanWhereSection(bool OptimizedOnly);
  enum class TPlanConditionHome : std::uint8_t { Filter, OuterTarget, PerRow };
  void PlanWhereCondition(const TMORVATExprToken& Condition, const TMORVATSourceTable& Table,
                          TPlanConditionHome Home, TMORVATOptimizeLevel Level,
                          const TMORVATFilter* Filter);
  // The notes of TEXTSEARCH and NOT in a condition.
  void PlanConditionNotes(const TMORVATExprToken* Condition);
  // Before the join ordering: the joins as declared; after it: the new
  // order, or why it stayed.
  void PlanJoinOrdering(bool Before, bool Changed);
  void PlanScanExpression();
  void PlanJoinExecution();
  void PlanSubQueryExecution(const TMORVATExprToken& Condition, TMORVATOptimizeLevel Level,
                             bool Rewritten, std::int64_t Cost);
  // The join order as one plan entry.
  std::string JoinOrderText() const;

  // ---- Reading (joined_reading.cpp)

  // The join filters of every table, built once per execution; dropped.
  void BuildJoinFilters();
  void ResetJoinFilters();
  // The joined rows (see TMORVATJoinedReader); FirstRow first evaluates
  // scan conditions without columns once and answers false when they fail.
  bool FirstRow();
  bool LastRow();
  bool NextRow();
  bool PriorRow();
  bool RefreshRow();

 private:
  // ---- sql_parser.cpp: recognition and what all kinds share

  TMORVATExprParser& Parser() const;
  TMORVATExprVerifier& Verifier() const;
  // Reads the leading keywords, sets the kind and the error context, and
  // runs the kind's clause parser.
  void ParseStatement();
  void SetErrorContext(const std::string& Context);
  // The statement ends at ";" (the token after it is not read) or at the end
  // of the text; anything else fails with "end of statement".
  void CheckEndOfStatement();
  // An expression parsed by one of the parser's levels (ParseExpression1: a
  // whole condition or value, ParseExpression8: one primary) with the
  // options, and its text into Literal when given; refuses the statement's
  // 1025th "?" at it.
  using TExprLevel = TMORVATExprToken* (TMORVATExprParser::*)(TMORVATParseOptions);
  TMORVATExprTree ParseExpression(TExprLevel Level, TMORVATParseOptions Options,
                                  std::string* Literal = nullptr);
  // A name, optionally followed by "\" (or "/") and a second name; else
  // "table name".
  std::string ParseTableName();
  // A name (an identifier, bracketed or quoted name) that is none of the
  // stop words, given without AS; "" when there is none.
  std::string ParseDirectName(std::span<const std::string_view> StopWords);
  // AS and a name (else "table correlation name"), or a direct name.
  std::string ParseCorrelationName(std::span<const std::string_view> StopWords);
  // A new source table of the next output order at the current token, named
  // by the table name read there; the 1025th table of the query is refused.
  TMORVATSourceTable& AddSourceTable();
  // A new source table with its correlation name (StopWords end one written
  // without AS) and EXCLUSIVE; its name may not repeat another table's.
  TMORVATSourceTable& ParseTableEntry(std::span<const std::string_view> StopWords);
  // The table list of FROM (SELECT, DELETE, and UPDATE's further tables):
  // entries separated by ",", each with its joins; StopWords end a
  // correlation name written without AS.
  void ParseTableList(std::span<const std::string_view> StopWords);
  // The JOIN clauses after a table-list entry, closing counted "(" after
  // each; then FULL is refused and "(" still open need ")".
  void ParseJoins(std::int32_t& OpenParentheses);
  // Fails when another table has the correlation name (any case), at that
  // table's position.
  void CheckDuplicateAlias(std::string_view AliasName, const TMORVATSourceTable& NewTable) const;

  // ---- select_parser.cpp

  void ParseSelect();
  void ParseSelectItem();
  void SetupAggregate(TMORVATResultField& Field, const TMORVATExprToken& Call,
                      std::string_view CallText);
  void AddAggregateColumns(TMORVATResultField& Field);
  void ParseColumnItem(TMORVATColumnItem& Item);
  void ParseGroupBy();
  void ParseOrderBy();
  void SetAutoOrder();
  void ParseTrailingOptions();
  void ParseLocale();
  // UNION, INTERSECT and EXCEPT queries while one follows; then ORDER BY
  // and the trailing options of the whole result.
  void ParseMergeQueries();
  bool IsMergeQuery() const { return FMergeType != mtNone; }

  // ASC, ASCENDING, DESC or DESCENDING after an ORDER BY item or an index
  // field; true for a descending one.
  bool ParseDescending();
  // ENCRYPTED WITH 'password' (also a table option).
  void ParseEncryption();
  // NOJOINOPTIMIZE, JOINOPTIMIZECOSTS, NOWHEREJOINS (also of UPDATE and
  // DELETE), each optional, in this order.
  void ParseJoinOptions();
  // Parses Query (a merged or source query of this one) with this query as
  // its calling query and as the parser's object context meanwhile.
  void ParseNestedQuery(TMORVATQueryManager& Query);

  // ---- dml_parser.cpp: INSERT, UPDATE, DELETE

  void ParseInsert();
  void ParseUpdate();
  void ParseDelete();
  // UPDATE's FROM list, whose first entry names the target again.
  void ParseUpdateFrom();
  void ParseUpdateFromTarget();
  // A target column of INSERT's list or UPDATE's SET.
  void ParseTargetColumn();
  // A value of INSERT's VALUES or UPDATE's SET.
  void ParseUpdateValue(TMORVATParseOptions Options);
  void ParseInsertSource(bool InParentheses);
  // COMMIT INTERVAL n [FLUSH] | COMMIT FLUSH.
  void ParseCommitOption();
  // WHERE of UPDATE and DELETE.
  void ParseWhere();

  // ---- table_parser.cpp: CREATE TABLE, ALTER TABLE, CREATE INDEX and the
  // pieces of all statements of kinds 5-20

  void ParseCreateTable();
  void ParseAlterTable();
  void ParseAlterChange();
  void ParseCreateIndex();
  // A column clause: its name and a type (required, optional, or read and
  // ignored), appended to CreateFields.
  enum class TColumnType : std::uint8_t { Required, Optional, Ignored };
  TMORVATCreateField& ParseColumnClause(TColumnType Type);
  // A type after a column name into Column and the clause, checked.
  void ParseColumnType(TMORVATCreateField& Field, TMORVATExprToken& Column, TColumnType Type);
  // A column's name: a plain column; its text into Literal.
  TMORVATExprTree ParseColumnName(std::string& Literal);
  // AT n and the column options of ADD and REDEFINE.
  void ParseColumnPosition(TMORVATCreateField& Field);
  void ParseColumnOptions(TMORVATCreateField& Field);
  // A one-column PRIMARY KEY or UNIQUE index of a CREATE TABLE column.
  void AddColumnIndex(const TMORVATCreateField& Field, bool Unique);
  // DEFAULT, MIN and MAX: a sign and a constant, as text.
  std::string ParseDefaultValue(std::string_view Expected);
  // [CONSTRAINT name] [UNIQUE] [NOCASE] PRIMARY KEY (fields) options.
  TMORVATCreateIndex& AddIndexClause();
  void ParseKeyClause(TMORVATCreateIndex& Index);
  void ParseIndexFields(TMORVATCreateIndex& Index, bool AllowEmpty);
  void ParseIndexOptions(TMORVATCreateIndex& Index);
  void ParseTableOptions();
  void ParseTextIndex();
  // The text of a constant string expression (STOP WORDS, SPACE CHARS,
  // INCLUDE CHARS, DELIMITER, DECIMAL): columns refused, typed as a string,
  // evaluated at once. NonEmpty: '' (NULL) fails with "String".
  std::string ParseConstantText(bool NonEmpty);
  // DESCRIPTION's text: a string or a name.
  std::string ParseDescription();
  // IF EXISTS, IF NOT EXISTS.
  bool ParseIfExists();
  bool ParseIfNotExists();
  // An integer token of at most Max, else "Integer" at it.
  std::uint64_t ParseIntegerValue(std::uint64_t Max);
  // A name (identifier, bracketed or quoted), else Expected at it.
  std::string ParseName(std::string_view Expected);

  // ---- maintenance_parser.cpp: the maintenance and transaction statements

  void ParseTableMaintenance();
  void ParseTransferOptions();
  void ParseTransaction();

  // ---- Fields

  TMORVATStatementManager& FStatementManager;
  TMORVATQueryManager* FParentQuery = nullptr;
  TMORVATStatementType FQueryType = sqlNone;
  TMORVATSubSelectType FSubSelectType = stNone;
  TMORVATMergeType FMergeType = mtNone;
  std::string FStatementText;
  bool FUsingParentheses = false;

  TOwnedList<TMORVATQueryManager> FSubQueries;
  TOwnedList<TMORVATQueryManager> FMergeQueries;
  TOwnedList<TMORVATSourceTable> FSourceTables;
  TOwnedList<TMORVATSourceTable> FExtraTables;
  TOwnedList<TMORVATJoinExpression> FJoinExpressions;
  TOwnedList<TMORVATResultField> FResultFields;
  TOwnedList<TMORVATResultField> FHiddenResultFields;
  TOwnedList<TMORVATOrderByField> FOrderByFields;
  TOwnedList<TMORVATGroupByField> FGroupByFields;
  TMORVATExprTree FWhereExpressionTokens;
  TMORVATExprTree FHavingExpressionTokens;

  bool FIdentityOnly = false;
  bool FDistinctResult = false;
  bool FSelectAllColumns = false;
  bool FHasExpressions = false;
  bool FHasAggregateCalcs = false;
  bool FHasRunSums = false;
  bool FHasAvgs = false;
  bool FHasStdDevs = false;
  std::string FResultTableName;
  bool FJoinedResult = false;
  bool FHasWhereExpression = false;
  bool FGroupedResult = false;
  bool FHasHavingExpression = false;
  bool FHavingResult = false;
  bool FOrderedResult = false;
  bool FAutoOrderedResult = false;
  bool FOrderByCaseInsensitive = false;
  std::int32_t FOrderByLine = 0;
  std::int32_t FOrderByColumn = 0;
  std::int32_t FTopRows = -1;
  std::int32_t FLocaleID = 0;
  bool FLocaleIDSet = false;
  bool FEncrypted = false;
  std::string FEncryptionPassword;
  bool FEncryptedSet = false;
  bool FNoJoinOptimizations = false;
  bool FJoinOptimizeCosts = false;
  bool FNoWhereJoins = false;
  bool FUniqueIndex = false;
  bool FNoCaseIndex = false;

  // INSERT, UPDATE, DELETE
  TOwnedList<TMORVATUpdateField> FUpdateFields;
  TOwnedList<TMORVATUpdateValue> FUpdateValues;
  std::int32_t FCommitInterval = 0;
  bool FCommitIntervalSet = false;
  bool FCommitFlush = false;
  // During an execution of INSERT ... SELECT, UPDATE or DELETE: whether it
  // runs its own transaction, and the rows between commits (0: none).
  bool FOwnTransaction = false;
  std::int32_t FCommitEvery = 0;
  std::int32_t FCommittedRows = 0;  // rows that a commit point has written

  // Table, index, maintenance and transaction statements
  bool FOnlyIfExists = false;
  bool FOnlyIfNotExists = false;
  std::string FNewResultTableName;
  std::string FResultIndexName;
  bool FNoBackups = false;
  bool FForceIndexRebuild = false;
  std::string FResultFile;
  bool FResultExclusive = false;
  char FDelimiter = ',';
  bool FHeaders = false;
  std::vector<std::string> FFields;
  std::string FDateFormat = "yyyy-mm-dd";
  std::string FTimeFormat = "hh:mm:ss.zzz ampm";
  char FDecSeparator = '.';
  TOwnedList<TMORVATCreateField> FCreateFields;
  TOwnedList<TMORVATCreateIndex> FCreateIndexes;
  std::unique_ptr<TMORVATCreateIndex> FCreateTextIndex;
  std::unique_ptr<TMORVATLocaleStringList> FStopWords;
  bool FStopWordsSet = false;
  TMORVATCharSet FSpaceChars{};
  bool FSpaceCharsSet = false;
  TMORVATCharSet FIncludeChars{};
  bool FIncludeCharsSet = false;
  std::string FDescription;
  bool FDescriptionSet = false;
  std::int32_t FIndexPageSize = DefaultIndexPageSize;
  bool FIndexPageSizeSet = false;
  std::int32_t FBlobBlockSize = DefaultBlobBlockSize;
  bool FBlobBlockSizeSet = false;
  std::uint16_t FUserMajorVersion = 1;
  bool FUserMajorVersionSet = false;
  std::uint16_t FUserMinorVersion = 0;
  bool FUserMinorVersionSet = false;
  std::int32_t FLastAutoInc = -1;
  bool FStructureAltered = false;
  std::vector<TMORVATFieldDefinition> FFieldDefinitions;
  // Some 14 KB, made by the table statements that build definitions (all
  // zero until then): a SELECT neither clears nor frees them.
  std::unique_ptr<TMORVATIndexDefinitions> FIndexDefinitions;
  TMORVATIndexDefinitions& BuiltIndexDefinitions();
  std::uint8_t FIndexCount = 0;
  // The index of a key violation that stopped an operation unanswered.
  std::optional<std::string> FKeyViolation;
  std::vector<std::string> FTransactionTables;

  bool FWantLiveResult = false;
  std::int32_t FMaxNumOfRows = -1;
  bool FIsOpen = false;
  bool FIsLiveResult = false;
  bool FInPlaceResult = false;
  TMORVATCursor* FResultCursor = nullptr;
  std::int32_t FRowsAffected = 0;
  double FExecutionTime = 0;

  // Where DISTINCT, GROUP BY and a merged query (its merge's keyword)
  // begin.
  struct TClausePosition {
    std::int32_t Line = 0;
    std::int32_t Column = 0;
  };
  TClausePosition FDistinctPosition;
  TClausePosition FGroupByPosition;
  TClausePosition FMergePosition;

  // ---- Preparation and execution

  bool FOrderByExistingIndex = false;
  std::uint8_t FOrderByIndexPos = 0;
  bool FOrderByContainsExpressions = false;
  bool FWhereCostSet = false;
  std::int64_t FTotalWhereCost = 0;
  // The result table's database (opened in the session) and cursor; a live
  // result's cursor is the first table's, FResultCursor then pointing to it.
  TMORVATDatabaseManager* FResultDatabaseManager = nullptr;
  std::unique_ptr<TMORVATCursor> FResultTableCursor;
  // A result table (INTO's: made at the first execution) exists.
  bool FResultTableCreated = false;
  // It was made since the last execution began: no rows to empty.
  bool FResultTableUnfilled = false;
  // An IN sub-select's filter on its result cursor, and the IN node it was
  // built from (whose outer value its constant is linked to).
  std::int32_t FSubSelectFilterHandle = 0;
  const TMORVATExprToken* FSubSelectInToken = nullptr;
  std::int32_t FSubSelectFilterBuilds = 0;
  std::int32_t FSubSelectFilterResets = 0;
  // In place of that filter where the result column's type allows: the
  // result's values, the tree whose constant takes the outer value (its
  // left operand the column), and the answer for the current outer row
  // (nothing while the filter answers).
  std::unique_ptr<TMORVATSubSelectValues> FSubSelectValues;
  TMORVATExprTree FSubSelectValueTree;
  std::optional<bool> FSubSelectFound;
  // An outer value that is a column of an outer table of the column's type
  // and size: its table, whose current row's stored field is looked up.
  const TMORVATSourceTable* FSubSelectOuterTable = nullptr;
  std::uint16_t FSubSelectOuterOffset = 0;
  mutable bool FJoinTreeDamaged = false;
  // The result table holds the rows of a run that ended without a failure.
  bool FResultRowsWhole = false;

  void PrepareSelect();
  void PrepareInsert();
  // UPDATE and DELETE: the joins of a canned SELECT, the target first.
  void PrepareUpdateDelete();
  // On a server, the user's right for the statement's kind on the database
  // of its target (the first source table); the session raises without it.
  void CheckTargetRight();
  // ---- Data changes (data_changes.cpp)

  // The target's columns: "*" (only where AllowStar) replaced by the
  // target's non-hidden columns in field order, each column bound to the
  // target (11949 for a column of another table) and typed; then as many
  // columns as values.
  void ResolveUpdateColumns(bool AllowStar);
  void AddAllUpdateColumns(std::size_t& Position, std::int32_t Line, std::int32_t Column);
  // Each value type-checked (INSERT's without columns, UPDATE's against the
  // source tables) and against its column; a parameter marker takes its
  // column's type.
  void VerifyUpdateValues(bool AllowUnknownTypes, bool SetupParameters);
  // INSERT ... SELECT: one value per visible column of the SELECT, read from
  // its result's current row.
  void AddSubQueryValues();
  // Evaluates each value (columns through Reader) and writes it into the
  // target's Record.
  // Trees, when given, stand in for the values' own.
  void WriteUpdateValues(std::uint8_t* Record, const TMORVATEvaluateFieldEvent& Reader,
                         const void* RecordData, std::span<TMORVATExprToken* const> Trees = {});
  void WriteUpdateValue(const TMORVATUpdateField& Column, const TMORVATExprToken& Value,
                        const std::string& Literal, std::uint8_t* Record);
  bool ExecuteInsertValues();
  bool ExecuteInsertSelect();
  // UPDATE and DELETE: every qualifying target row changed once.
  bool ExecuteRowChanges();
  // The WHERE filters installed (indexed ones first), the joins ordered
  // and their filters built, each step written to the plan.
  void StartRowScan();
  TMORVATSourceTable& TargetTable() const;
  // The rows between commits: COMMIT INTERVAL, else from the engine's
  // buffer settings and the target's record size (at least 1).
  std::int32_t ComputedCommitInterval() const;
  // The statement's own transaction on the target (unless the caller has
  // one), the commit after every FCommitEvery rows, and its end.
  void BeginRowChanges();
  void RowChanged(std::int32_t Count);
  void EndRowChanges(bool Done, std::int32_t Count);
  // After a failure: the own transaction rolled back, the rows affected
  // those of the last commit.
  void FailRowChanges() noexcept;
  // Change detection of the statement's cursors on the target table.
  void SetTargetChangeDetection(bool On);
  // The last steps of the joins' preparation: the scan conditions and the
  // join conditions type-checked, the joins' conditions split (what they
  // give to WHERE sorted into its homes again), and the joins made a tree
  // from the first table.
  void VerifyScanAndJoins();
  // An IN sub-select whose rows the statement (an UPDATE or DELETE) changes.
  bool ReadsChangedTable() const;
  // 11950 "<kind> statements are not supported yet".
  [[noreturn]] void RefuseKind() const;

  // ---- Table definitions (table_definitions.cpp)

  // CREATE TABLE: one definition per column clause, numbered by position;
  // a primary key clause in slot 0 and the other index clauses after it in
  // the order written (the automatic primary index when there are none);
  // TEXT INDEX in the full-text slot.
  void PrepareCreateTable();
  // CREATE INDEX: the index against the table's fields, the table opened
  // for the while.
  void PrepareCreateIndex();
  // ALTER TABLE: the table's structure and settings merged with the
  // changes; StructureAltered when any needs the table changed.
  void PrepareAlterTable();
  void ClearDefinitions();
  // ALTER TABLE's ADD, REDEFINE and DROP on the table's columns, added
  // columns numbered after HighestFieldNum; then its primary key changes on
  // the table's indexes (TablePrimary the table's own primary index).
  void MergeColumnClauses(std::int16_t HighestFieldNum);
  void MergePrimaryKeyClauses(const TMORVATIndexDefinition& TablePrimary);
  // The target cursor opened exclusively as the table statements open it
  // (a system open for the definitions).
  void OpenTargetCursor(bool SystemOpen);
  // A column's definition from its clause (CREATE TABLE, ALTER's ADD).
  TMORVATFieldDefinition FieldFromClause(const TMORVATCreateField& Field,
                                         std::int16_t FieldNum) const;
  // The position (0-based) of the column of the name (any case) among the
  // definitions; -1 when none.
  std::ptrdiff_t FindFieldDefinition(std::string_view Name) const;
  // The field number of an index clause's column among the definitions:
  // RecordID and RecordHash without a column of their name give the
  // pseudo-fields; else 11949 at the column.
  std::int16_t MapIndexField(const TMORVATCreateIndexField& Field) const;
  // Writes the clause's index into Definition (its key fields mapped).
  void BuildIndexDefinition(const TMORVATCreateIndex& Index,
                            TMORVATIndexDefinition& Definition) const;
  void BuildTextIndexDefinition(const TMORVATCreateIndex& Index,
                                TMORVATIndexDefinition& Definition) const;
  // 9492 past the most columns, 9487 past the most indexes or key fields:
  // refused before a definition is made.
  void CheckDefinitionLimits() const;
  [[noreturn]] void RaiseTargetError(TMORVATErrorCode ErrorCode) const;

  // ---- Table, index and maintenance statements (table_statements.cpp)

  // Runs the statement as one operation of the target cursor; a cursor the
  // statement opened is closed again, also after a failure.
  void ExecuteTableStatement();
  // The table settings and definitions of CREATE TABLE and ALTER TABLE.
  void SetNewTable(TMORVATNewTable& Table) const;
  void ExecuteCreateTable();
  void ExecuteAlterTable();
  void ExecuteCreateIndex();
  void ExecuteDropIndex();
  void ExecuteEmptyTable();
  void ExecuteOptimizeTable();
  void ExecuteTransferTable();
  void ExecuteVerifyTable();
  void ExecuteUpgradeTable();
  // The target table exists in its database.
  bool TargetExists() const;
  // The cursor's events forwarded to the statement's. A key violation that
  // nobody answers stops the operation (FKeyViolation names the index).
  void AttachTargetEvents(bool Progress, bool DataLost, bool SteppedAndLog);
  // START TRANSACTION, ROLLBACK, COMMIT.
  void ExecuteTransaction();
  // The result table without rows, before a canned SELECT fills it again.
  void EmptyResultTable();
  // The execution of a SELECT (ExecuteQuery's kind 1).
  bool ExecuteSelect();
  // The start of an execution: the filters, costs and per-row tests of the
  // last one gone; with parameters the conditions type-checked again now
  // that the parameters' types are known.
  void ResetWhereState();
  void ReverifyConditions();
  // The WHERE tree without the conditions moved to joins and scan
  // conditions (MoveWhereJoins), node by node; nil when all of it moved.
  TMORVATExprTree ExtractWhereJoins(TMORVATExprTree Node, bool NoWhereJoins);
  // A comparison of the columns of two tables: joined, kept, or a scan
  // condition (nil then).
  TMORVATExprTree MoveComparisonJoin(TMORVATExprTree Comparison, bool NoWhereJoins);
  // Each condition of the WHERE tree to the filter of its table.
  void SplitWhereByTable(bool OptimizedOnly, TMORVATExprToken& Node);
  void AddWhereFilter(bool OptimizedOnly, TMORVATExprToken& Condition, TMORVATSourceTable& Table);
  // The result table's field and index definitions; Indexes come as a new
  // table's (DefaultIndexDefinitions).
  void BuildResultDefinitions(std::vector<TMORVATFieldDefinition>& Fields,
                              TMORVATIndexDefinitions& Indexes) const;
  // Closes the result: a result table's cursor (its temporary files go),
  // then the result database. Never raises.
  void CloseResult() noexcept;
  // A generated row into the result table.
  void FillResultColumns(std::uint8_t* Row);
  void EvaluateResultExpressions(std::uint8_t* Row);
  void ReleaseSourceBlobs() noexcept;
  void AddTopRow(std::uint8_t* Row, std::uint8_t* Spare);

  // ==== Preparation and reading of the source tables

  // A condition type-checked with ResolveConditionField; Boolean.
  void VerifyCondition(TMORVATExprToken* Condition, bool AllowUnknownTypes, bool SetupParameters);
  // The query a column node belongs to (its source object), else this one.
  const TMORVATQueryManager& OwnQuery(const TMORVATExprToken& Token) const;
  // Frees every join of every table, before any table goes.
  void FreeJoins() noexcept;
  // The parent of a JOIN clause's target: nil when there is none.
  TMORVATSourceTable* FindJoinParent(TMORVATExprToken& Condition,
                                     const TMORVATSourceTable& Target) const;
  // The first column of the condition read from a table after Target in
  // join order; nil when none.
  const TMORVATExprToken* ColumnAfterTable(const TMORVATExprToken* Condition,
                                           const TMORVATSourceTable& Target) const;
  // A driver candidate of the join ordering; nil when none.
  TMORVATSourceTable* SmallestDriverCandidate() const;
  std::size_t SourceTablePosition(const TMORVATSourceTable& Table) const;
  [[noreturn]] void JoinOptimizationError() const;

  TMORVATExprTree FScanExpressionTokens;
  bool FHasScanExpressions = false;
  TMORVATExprTree FTempScanExpressionTokens;
  bool FHasTempScanExpressions = false;
  std::vector<TMORVATSourceTable*> FLastSmallestTable;
  bool FHasBlobFields = false;
  bool FHasBlobExpressions = false;
  bool FContainsCalcFields = false;
  bool FContainsNonCalcFields = false;
  TMORVATJoinedReader FJoinedReader;
  friend class TMORVATJoinedReader;

  // ---- Grouping, aggregates and DISTINCT (grouping.cpp, aggregates.cpp)

  bool FSingleRowResult = false;
  bool FSimpleFunctionResult = false;
  std::uint8_t FSimpleFunctionIndexPos = 0;
  std::uint16_t FIntersectMarkNum = 0;
  std::uint16_t FHiddenColumnCount = 0;
  // The sums of AVG columns whose result is a 32-bit type (INTEGER, DATE,
  // TIME), kept in 64 bits per group row (by its record ID) beside the
  // column's own running sum, so that a long group cannot wrap them.
  std::unordered_map<std::int32_t, std::vector<std::int64_t>> FWideAvgSums;
  std::vector<std::uint16_t> FWideAvgColumns;
  // A new candidate row's aggregate columns from the source rows; its wide
  // AVG sums into WideSums (one per FWideAvgColumns).
  void FillAggregateColumns(std::uint8_t* Row, std::vector<std::int64_t>& WideSums);
  // A new row merged into its group row (both result rows).
  void AccumulateRow(std::uint8_t* NewRow, std::uint8_t* GroupRow,
                     std::vector<std::int64_t>* GroupWideSums,
                     const std::vector<std::int64_t>& NewWideSums);
  void FinishAverages(std::uint8_t* Row, const std::vector<std::int64_t>* WideSums);
  void EvaluateAggregateExpressions(std::uint8_t* Row);
  bool HavingHolds(std::uint8_t* Row);
  // Running sums over the result in its primary order.
  void ApplyRunningSums();
  // Rows past TOP deleted from the end of the primary order.
  void TrimToTopRows();
  // Deletes the result's current row (Row its copy) and steps back, so that
  // a pass reading on meets the row that followed it.
  void DeleteResultRow(std::uint8_t* Row);
  // The candidate rows of the source tables, each built into Row (its
  // columns and aggregate values) and handed to OnRow, with the progress,
  // the scan conditions and the row limit of the plain generation; false
  // when aborted.
  template <class TOnRow>
  bool ForEachCandidateRow(std::uint8_t* Row, std::vector<std::int64_t>& WideSums, TOnRow&& OnRow);
  bool SimpleFunctionRow(std::uint8_t* Row, bool& Written);
};

}  // namespace morvat
