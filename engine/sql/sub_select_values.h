#pragma once

// The values of an IN sub-select's result column, gathered once per run of
// the outer statement, so that each outer row is answered by a lookup in
// place of building the result cursor's filter again for its value.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/base/data_types.h"

namespace morvat {

class TMORVATCursor;
class TMORVATExprToken;
struct TMORVATFieldDefinition;

class TMORVATSubSelectValues {
 public:
  // The values of the field that Column reads (its field number on Cursor)
  // in the visible records of Cursor; null when the field's type is not one
  // whose equal values are equal bytes (strings, BCD and floats compare by
  // rules of their own and stay with the cursor's filter).
  static std::unique_ptr<TMORVATSubSelectValues> Gather(TMORVATCursor& Cursor,
                                                        const TMORVATExprToken& Column);

  // Whether Value, folded to the column's type as a filter's constant is,
  // equals one of the values; a NULL equals a NULL. A value that kept a type
  // of its own because the column's cannot hold it equals none. Nothing
  // (the filter must answer) for an invalid value or one whose size is not
  // the field's.
  std::optional<bool> Contains(const TMORVATExprToken& Value) const;
  // The same for a stored field of the column's type and size (its null
  // flag, then its bytes), which needs no folding.
  bool ContainsStored(const std::uint8_t* Field) const;
  // Whether a stored field is of the column's type and size.
  bool SameField(const TMORVATFieldDefinition& Field) const;

 private:
  // The values' bytes as numbers, zero-extended, in a table of open
  // addressing whose empty slots hold 0 (a value of 0 is kept aside).
  void Build(std::vector<std::uint64_t>& Keys);
  bool HasKey(std::uint64_t Key) const;

  TMORVATDataType FDataType = dtUnknown;
  std::int32_t FDataSize = 0;
  std::vector<std::uint64_t> FSlots;
  std::int32_t FShift = 64;
  bool FHasZero = false;
  bool FHasNull = false;
};

}  // namespace morvat
