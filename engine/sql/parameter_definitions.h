#pragma once

// The checks that a statement's parameter definitions and their buffer of
// slots pass before anything reads a value from them; shared by the
// statement and by the components that build and read such buffers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/base/field_definition.h"
#include "engine/sql/statement_manager.h"
#include "engine/sql/statement_types.h"

namespace morvat {

// The text for a statement or a parameter collection with more than
// MaxStatementParameters parameters.
inline constexpr char MaxParametersExceeded[] = "Maximum number of parameters (1024) exceeded";
static_assert(MaxStatementParameters == 1024, "MaxParametersExceeded names the limit");

// The first definition of ParamDefinitions that does not describe a sound
// slot: its index and what is wrong with it.
struct TParameterDefinitionFault {
  std::size_t Index = 0;
  std::string Fault;
};

// Checks every definition: a known data type, a DataSize that suits it,
// slots back to back from offset 0 within RecordBuffer and within
// MaxParameterBufferSize bytes, and for a BLOB with a value a length of at
// most 2^31 - 1 (a memo's one less, for its terminating zero) and, when it
// has bytes, a holder in BlobHolders that is not nil (BLOB k's holder is
// BlobHolders[k], k counting the BLOB definitions from 0). Sums are 64-bit.
std::optional<TParameterDefinitionFault> FindParameterDefinitionFault(
    std::span<const TMORVATFieldDefinition> ParamDefinitions,
    std::span<const std::uint8_t> RecordBuffer, std::span<const TMORVATBlobHolder> BlobHolders);

}  // namespace morvat
