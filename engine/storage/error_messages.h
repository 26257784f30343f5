#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"

namespace morvat {

// Engine error messages are cut to this many characters.
inline constexpr std::size_t MaxErrorTextLength = 254;

// The message of an engine error code with the names and numbers of the
// error put in, at most MaxErrorTextLength characters. A code without a
// message gives "An unknown error occurred".
std::string FormatEngineErrorText(TMORVATErrorCode ErrorCode, const TMORVATErrorNames& Names,
                                  std::int32_t OSErrorNumber);

}  // namespace morvat
