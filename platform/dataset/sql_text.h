#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/dataset/field_defs.h"

namespace dataset {

// The framework's reading of SQL text for a data provider: words outside
// quotes ('..', "..") and brackets ([..]) and comments ("--" to the line's
// end, "/*" to "*/"), compared without regard to case.

// The one table a statement reads or changes: the name after FROM (SELECT,
// DELETE), INTO (INSERT) or UPDATE, without its quotes or brackets; empty
// when the statement names no table or several (a "," or JOIN after it).
std::u16string GetTableNameFromSQL(std::u16string_view SQL);

// An index definition standing for the statement's ORDER BY: its fields
// (";"-separated, a qualifying table name dropped), the DESC ones also as
// descending fields with ixDescending; null without ORDER BY or when it
// orders by anything but plain names.
std::unique_ptr<TIndexDef> GetIndexForOrderBy(std::u16string_view SQL);

}  // namespace dataset
