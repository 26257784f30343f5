#pragma once

#include <cstdint>
#include <iterator>
#include <string_view>

namespace morvat {

// The kind of an SQL statement, one byte (the SQL trigger and the remote
// protocol carry it); 0 before the first prepare.
using TMORVATStatementType = std::uint8_t;

inline constexpr TMORVATStatementType sqlNone = 0;
inline constexpr TMORVATStatementType sqlSelect = 1;
inline constexpr TMORVATStatementType sqlInsert = 2;
inline constexpr TMORVATStatementType sqlUpdate = 3;
inline constexpr TMORVATStatementType sqlDelete = 4;
inline constexpr TMORVATStatementType sqlCreateTable = 5;
inline constexpr TMORVATStatementType sqlAlterTable = 6;
inline constexpr TMORVATStatementType sqlEmptyTable = 7;
inline constexpr TMORVATStatementType sqlOptimizeTable = 8;
inline constexpr TMORVATStatementType sqlExportTable = 9;
inline constexpr TMORVATStatementType sqlImportTable = 10;
inline constexpr TMORVATStatementType sqlVerifyTable = 11;
inline constexpr TMORVATStatementType sqlRepairTable = 12;
inline constexpr TMORVATStatementType sqlUpgradeTable = 13;
inline constexpr TMORVATStatementType sqlDropTable = 14;
inline constexpr TMORVATStatementType sqlRenameTable = 15;
inline constexpr TMORVATStatementType sqlCreateIndex = 16;
inline constexpr TMORVATStatementType sqlDropIndex = 17;
inline constexpr TMORVATStatementType sqlStartTransaction = 18;
inline constexpr TMORVATStatementType sqlRollback = 19;
inline constexpr TMORVATStatementType sqlCommit = 20;

// The leading keywords of a kind ("DROP TABLE"); "" for none.
constexpr std::string_view StatementKindName(TMORVATStatementType Kind) {
  constexpr std::string_view names[] = {"",
                                        "SELECT",
                                        "INSERT",
                                        "UPDATE",
                                        "DELETE",
                                        "CREATE TABLE",
                                        "ALTER TABLE",
                                        "EMPTY TABLE",
                                        "OPTIMIZE TABLE",
                                        "EXPORT TABLE",
                                        "IMPORT TABLE",
                                        "VERIFY TABLE",
                                        "REPAIR TABLE",
                                        "UPGRADE TABLE",
                                        "DROP TABLE",
                                        "RENAME TABLE",
                                        "CREATE INDEX",
                                        "DROP INDEX",
                                        "START TRANSACTION",
                                        "ROLLBACK",
                                        "COMMIT"};
  return Kind < std::size(names) ? names[Kind] : std::string_view{};
}

// The right a server session's user needs on a database for a statement of
// the kind (the bit of the user's rights: read 0, insert 1, update 2,
// delete 3, create 4, alter 5, drop 6, rename 7, maintain 8); -1 for the
// transaction statements, which need none.
constexpr std::int32_t StatementRight(TMORVATStatementType Kind) {
  switch (Kind) {
    case sqlSelect:
    case sqlExportTable:
      return 0;
    case sqlInsert:
    case sqlImportTable:
      return 1;
    case sqlUpdate:
      return 2;
    case sqlDelete:
    case sqlEmptyTable:
      return 3;
    case sqlCreateTable:
    case sqlCreateIndex:
      return 4;
    case sqlAlterTable:
      return 5;
    case sqlDropTable:
    case sqlDropIndex:
      return 6;
    case sqlRenameTable:
      return 7;
    case sqlOptimizeTable:
    case sqlVerifyTable:
    case sqlRepairTable:
    case sqlUpgradeTable:
      return 8;
    default:
      return -1;
  }
}
// The rights to create and to drop a table.
inline constexpr std::int32_t CreateTableRight = 4;
inline constexpr std::int32_t DropTableRight = 6;

// The limits of one statement: "?" markers (each is one slot of the
// parameter buffer, whose offsets are 16-bit), the bytes of that buffer, and
// the tables of one query (FROM and JOIN).
inline constexpr std::int32_t MaxStatementParameters = 1024;
inline constexpr std::int32_t MaxParameterBufferSize = 65535;
inline constexpr std::int32_t MaxQueryTables = 1024;

}  // namespace morvat
