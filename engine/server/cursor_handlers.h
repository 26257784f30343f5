#pragma once

#include <cstdint>
#include <functional>

#include "engine/base/handle_objects.h"
#include "engine/remote/message_codec.h"

namespace morvat {

class TMORVATCursor;
class TMORVATDatabaseManager;

// A user's rights on a server database, a bit per right: read, insert,
// update and delete are bits 0 to 3.
inline constexpr std::uint32_t CursorRightRead = 1u << 0;
inline constexpr std::uint32_t CursorRightInsert = 1u << 1;
inline constexpr std::uint32_t CursorRightUpdate = 1u << 2;
inline constexpr std::uint32_t CursorRightDelete = 1u << 3;
inline constexpr std::uint32_t CursorRightsToWrite =
    CursorRightInsert | CursorRightUpdate | CursorRightDelete;

// One cursor request of a database server session, as the session's
// dispatch hands it over: the request received (its parameters unpacked from
// the first on), the reply being built (the dispatch sets result 0 and
// begins the parameters before, ends it after, and packs the error reply of
// an exception instead), the session's cursor table and its databases by
// handle, and the rights of the session's user on a database.
struct TMORVATCursorRequest {
  TMORVATMessageCodec& Request;
  TMORVATMessageCodec& Reply;
  // The session's cursors by the handles its client uses. Cursors made here
  // are stored in it; a cursor freed here leaves it and is deleted.
  TMORVATHandleObjects& Cursors;
  // The session's open database of that handle; null when it has none.
  std::function<TMORVATDatabaseManager*(std::int32_t Handle)> FindDatabase;
  // The user's rights on the database (CursorRight... bits).
  std::function<std::uint32_t(TMORVATDatabaseManager& Database)> RightsOf;
  // The client's engine version (times 10000).
  std::int64_t ClientVersion = 0;
};

// Serves a request of codes 140 to 451 (but 350 to 380),
// 640 to 660 and 1270 to 1360 on the session's cursors: reads the
// parameters, runs the operation on the engine's local cursor and packs the
// results. False for any other code (nothing read or packed). Failures are
// raised as engine errors: 11308 for a cursor or database the session does
// not have (also a result set's cursor in 160 and 170) and for counts and
// sizes out of range, 11288 for a missing right, 15002 for a record,
// bookmark or value of another width, 10030 for a BLOB buffer the cursor
// lacks, 11312 for a BLOB value whose reply would pass the frame cap; every
// check of a request is made before the cursor is touched.
bool HandleCursorRequest(const TMORVATCursorRequest& Request);

}  // namespace morvat
