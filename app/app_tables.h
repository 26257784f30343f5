#pragma once

#include <cstdint>

namespace morvat {
class TMORVATDatabase;
}

namespace tolva {

// The data version this program keeps its tables at (5.78).
inline constexpr std::int32_t DataVersion = 578;

// Makes the application's fourteen tables in the folder of a connected
// database that has none of them: every field and named index (all
// case-insensitive and fully key-compressed), the settings row of SYSTEM
// (data version, 3 advice days, customer and batch number 1, payments on
// today's date, the standard folders, file names and file types) and one
// empty PRINTER row. The five tables that the schema upgrade makes are made
// with the upgrade's own definitions.
void CreateApplicationTables(morvat::TMORVATDatabase& Database);

}  // namespace tolva
