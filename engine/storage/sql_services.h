#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/base_object.h"
#include "engine/base/handle_objects.h"
#include "engine/base/object_list.h"

namespace morvat {

class TMORVATExprToken;
struct TMORVATDatabaseEventHandlers;

// What the expression language and the database manager ask of the SQL
// engine, which implements these interfaces: its statement manager derives
// from TMORVATStatementServices, its query manager from TMORVATQueryServices
// and its source table from TMORVATSourceTableServices. The expression parser
// reaches them through its owner (a statement) and its object context (the
// query being parsed), so that IN (SELECT ...) is handed to the SQL engine
// without this layer knowing the SQL engine's classes; the evaluator through
// the nodes (a sub-select node's SourceObject, a node's DataSource).

// How a query is used inside another statement.
enum TMORVATSubSelectType : std::uint8_t {
  stNone = 0,
  stInsertSelect = 1,
  stSubSelect = 2,
};

// One parsed SELECT of a statement.
class TMORVATQueryServices : public TMORVATBaseObject {
 public:
  ~TMORVATQueryServices() override;

  // Appends the query to this query's sub-queries, which own it from then on
  // for this query's life (also when the call raises).
  virtual void AddSubQuery(std::unique_ptr<TMORVATQueryServices> NewSubQuery) = 0;
  // Records CallingQuery as the parent and parses one SELECT from the current
  // token of the statement's expression parser (the parser that called it):
  // the current token is SELECT, or "(" followed by SELECT. Returns with the
  // parser on the first token after the SELECT; parse failures are raised as
  // the parser's errors. Does nothing when the query is already open.
  virtual void ParseQuery(TMORVATQueryServices* CallingQuery) = 0;
  // A sub-select wants a live result and is marked stSubSelect.
  virtual void SetWantLiveResult(bool Value) = 0;
  virtual void SetSubSelectType(TMORVATSubSelectType Value) = 0;
  // The source text of the parsed statement.
  virtual std::string StatementText() const = 0;
  // LASTAUTOINC and IDENT_CURRENT read the named table's cursor: creates a
  // source table owned by this query, gives it TableName (a file or table
  // name: the source table drops the path and the data file extension and
  // takes the database from the path), appends it to the query's extra
  // tables, which the query opens with its other tables, and returns it. The
  // caller keeps it as a node's data source without owning it.
  virtual TMORVATBaseObject* AddExtraTable(std::string_view TableName) = 0;

  // ---- A sub-select's side of IN (SELECT ...), called by the evaluator on
  // the sub-select's query for each evaluation of the IN node.

  // InToken is the IN or NOT IN node: argument 0 the outer value, argument 1
  // the sub-select. The first call builds a filter on the query's result
  // cursor that keeps the rows matching the outer value and activates it;
  // every later call resets that filter so that its constants, the outer
  // value among them, are evaluated again for the current record. Failures
  // pass to the evaluator's caller.
  virtual void BuildSubSelectFilter(TMORVATExprToken& InToken) = 0;
  // The records of the result cursor that the filter keeps.
  virtual std::int32_t ResultRecordCount() = 0;
};

// A table that a query opens with its other tables (a source of its FROM
// clause, or an extra table of LASTAUTOINC and IDENT_CURRENT).
class TMORVATSourceTableServices : public TMORVATBaseObject {
 public:
  ~TMORVATSourceTableServices() override;

  // The table's open cursor; nil while it is not open. The evaluator asks it
  // for the expression services of cursors (expr_evaluator.h).
  virtual TMORVATBaseObject* Cursor() const = 0;
  // The table's name (the names of custom-function arguments that are
  // columns of it are made from it).
  virtual std::string TableName() const = 0;
};

// One prepared SQL statement, the owner of the expression parser that
// parses its text. It has a handle in its database's table of statements.
class TMORVATStatementServices : public TMORVATHandleObject {
 public:
  ~TMORVATStatementServices() override;

  // A new, empty query belonging to the statement.
  virtual std::unique_ptr<TMORVATQueryServices> CreateQueryManager() = 0;
  // The statement's parameter marker nodes in the order the parser met them.
  // The list does not own them (the trees do); the parser appends each "?"
  // node, and takes back those it appended during a parse that fails.
  virtual TMORVATObjectList& ConstantParameters() = 0;
  // Appends a "?" node that the parser met to ConstantParameters; a
  // statement that takes a limited number of parameters refuses the first
  // one too many here, so that the rest of its text is not parsed.
  virtual void AddConstantParameter(TMORVATExprToken& Node) = 0;
  // Frees the statement's prepared state (its query, parser, verifier and
  // plan text, and its constant parameters); a remote statement first asks
  // the server to free its own, ignoring a failure of that request. Its
  // database calls it when it is reset.
  virtual void Reset() = 0;
  // The handlers take the place of the statement's installed events
  // (database_events.h). Nothing here.
  virtual void SetEventHandlers(const TMORVATDatabaseEventHandlers& Handlers);
};

}  // namespace morvat
