#pragma once

#include <array>
#include <string>
#include <string_view>

namespace morvat {

class TMORVATDatabaseManager;

// The names of a table's data, index and BLOB files in its database's
// directory with the given extensions.
std::array<std::string, 3> TableFileNamesWith(const TMORVATDatabaseManager& Database,
                                              std::string_view TableName,
                                              const std::array<std::string, 3>& Extensions);

// Gives the table TableName the files of the table WorkName of the same
// database, all or none: each existing file of the table takes its name in
// Aside (data, index, BLOB; a file already there is replaced), then the
// work table's files take the table's names. Only renames within the
// directory, so that nothing is copied while the table has no files. A
// failure renames every file moved so far back and raises.
void SwapTableFiles(TMORVATDatabaseManager& Database, std::string_view TableName,
                    std::string_view WorkName, const std::array<std::string, 3>& Aside);

}  // namespace morvat
