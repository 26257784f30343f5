#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/locale_compare.h"
#include "engine/base/text_helpers.h"
#include "engine/cursor/cursor.h"
#include "engine/expr/expr_parser.h"
#include "engine/expr/expr_tree.h"
#include "engine/sql/dml_clauses.h"
#include "engine/sql/source_table.h"
#include "engine/sql/sql_clauses.h"
#include "engine/sql/statement_types.h"
#include "engine/sql/table_clauses.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/sql_services.h"

namespace morvat {

class TMORVATExprVerifier;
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

  // START TRANSACTION WITH's tables; empty for the whole database.
  const std::vector<std::string>& TransactionTables() const { return FTransactionTables; }

  // ---- The caller's wishes and the outcome

  bool WantLiveResult() const { return FWantLiveResult; }
  // The row limit of a SELECT result; -1 for none.
  std::int32_t MaxNumOfRows() const { return FMaxNumOfRows; }
  void SetMaxNumOfRows(std::int32_t Value) { FMaxNumOfRows = Value; }
  bool IsOpen() const { return FIsOpen; }
  bool IsLiveResult() const { return FIsLiveResult; }
  bool InPlaceResult() const { return FInPlaceResult; }
  TMORVATCursor* ResultCursor() const { return FResultCursor; }
  std::int32_t RowsAffected() const { return FRowsAffected; }
  double ExecutionTime() const { return FExecutionTime; }

  // ---- Execution

  // Runs the statement; ResultSet becomes its result cursor (a SELECT) or
  // nil. The execution of the statement kinds comes with the execution
  // side of the engine; until then this raises the execution error.
  bool ExecuteQuery(TMORVATCursor*& ResultSet);
  // Copies the result into a new table; see ExecuteQuery.
  void SaveResultToTable(std::string_view NewDatabaseName, std::string_view NewTableName,
                         bool SendProgress);
  // Engine error 11950 with the message, through the statement.
  [[noreturn]] void ExecuteError(std::string_view ErrorMessage) const;

  // The events of the cursors the query works with fire the statement's
  // events (each only when assigned).
  void DoAbortProgress(std::uint8_t PercentDone, bool& Abort) const;
  void DoProgress(std::uint8_t PercentDone) const;
  void DoSteppedProgress(const std::string& Status, std::uint8_t PercentDone) const;
  void DoDataLost(TDataLossCause Cause, const std::string& ContextInfo, bool& Continue,
                  bool& StopAsking) const;
  void DoLog(const std::string& Line) const;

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
  std::vector<std::string> FTransactionTables;

  bool FWantLiveResult = false;
  std::int32_t FMaxNumOfRows = -1;
  bool FIsOpen = false;
  bool FIsLiveResult = false;
  bool FInPlaceResult = false;
  TMORVATCursor* FResultCursor = nullptr;
  std::int32_t FRowsAffected = 0;
  double FExecutionTime = 0;
};

}  // namespace morvat
