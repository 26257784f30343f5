/*
 * Gathers fixed error texts as inline constants, so all files that include them share one
 * definition of each. Texts without a "%s" can be raised as they stand, while the others need one
 * string for each "%s", in the order of the text. Changing the number or order of the places
 * therefore means changing the callers too.
 */
#pragma once

// The texts of the database errors that the engine, session and database
// components and the engine datasets raise (dataset::DatabaseError and DatabaseErrorFmt). A "%s"
// stands for a name.

namespace morvat::messages {

inline constexpr char EngineActive[] = "Cannot perform this operation when the engine is active";
inline constexpr char EngineNotActive[] =
    "Cannot perform this operation when the engine is not active";

inline constexpr char SessionNameInvalid[] = "Session name '%s' is not valid";
inline constexpr char SessionNameMissing[] = "Session name is missing";
inline constexpr char SessionNameExists[] = "Session name '%s' already exists";
inline constexpr char SessionActive[] = "Cannot perform this operation on an active session";
inline constexpr char SessionInactive[] = "Cannot perform this operation on an inactive session";
inline constexpr char AutoSessionActive[] =
    "Cannot perform this operation on the active auto-session";
inline constexpr char AutoSessionOnly[] = "The active auto-session can be the only active session";
inline constexpr char AutoSessionExists[] = "This auto-session already exists";

inline constexpr char DatabaseNameMissing[] = "Database name is missing";
inline constexpr char DatabaseNameInvalid[] = "Database name '%s' is not valid";
inline constexpr char DatabaseNameExists[] = "Database name '%s' already exists";
inline constexpr char DatabaseClosed[] = "Cannot perform this operation on a closed database";
inline constexpr char DatabaseOpen[] = "Cannot perform this operation on an open database";
// The two transaction texts are opposites: this one is for work that needs a running transaction,
// the next for starting a second one.
inline constexpr char NoActiveTransaction[] = "Database '%s' has no active transaction";
inline constexpr char ActiveTransaction[] = "Database '%s' already has an active transaction";

inline constexpr char CursorNotCreated[] = "Error creating table handle";
inline constexpr char TableNameMissing[] = "Missing table name";
inline constexpr char TablesIncompatible[] = "Source and destination tables are incompatible";
inline constexpr char NoSQLStatement[] = "No SQL statement available";
// Takes three strings in this order: the value, the field's name and the number of decimals. The
// number has to be turned into text first, since its place is a "%s" as well.
inline constexpr char BcdValueTooLarge[] = "%s does not fit the BCD field '%s' with %s decimals";

}  // namespace morvat::messages
