#pragma once

// The plain Windows-1252 case tables live with the class library, whose
// string lists compare by them too; the engine uses them under its own names.
#include "platform/rtl/ansi_case.h"

namespace morvat {

using rtl::AnsiLowerCase;
using rtl::AnsiLowerChar;
using rtl::AnsiLowerInPlace;
using rtl::AnsiLowerTable;
using rtl::AnsiSameText;
using rtl::AnsiUpperCase;
using rtl::AnsiUpperChar;
using rtl::AnsiUpperInPlace;
using rtl::AnsiUpperTable;

}  // namespace morvat
