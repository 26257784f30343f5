#pragma once

#include <string_view>

#include "engine/base/base_object.h"

namespace morvat {

// The SQL engine's side of LASTAUTOINC and IDENT_CURRENT: a query that opens
// extra tables besides its source tables, so that those functions can read
// the named table's cursor. The SQL engine's query manager implements it;
// the expression type checker only calls it, and finds it as the object
// behind its column callback.
class TMORVATQueryExtraTables {
 public:
  virtual ~TMORVATQueryExtraTables() = default;

  // Creates a source table owned by this query, gives it TableName (a file
  // or table name: the source table drops the path and the data file
  // extension and takes the database from the path), appends it to the
  // query's extra tables, which the query opens with its other tables, and
  // returns it. The caller keeps it as a node's data source without owning
  // it.
  virtual TMORVATBaseObject* AddExtraTable(std::string_view TableName) = 0;
};

}  // namespace morvat
