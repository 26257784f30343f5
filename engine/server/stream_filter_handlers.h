#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/base/handle_objects.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/record_stream.h"
#include "engine/remote/message_codec.h"

namespace morvat {

class TMORVATDatabaseManager;
class TMORVATExprToken;

// One request of a database server session on a cursor's files, streams,
// BLOB values, text-index rules or filters, as the session's dispatch hands
// it over: the request received (its parameters unpacked from the first
// on), the reply being built (result 0 and the parameters begun before,
// ended after), the session's cursors by their handles, and what the
// session supplies: its user's rights, its file-name check and the
// callbacks to its client.
struct TMORVATStreamFilterRequest {
  TMORVATMessageCodec& Request;
  TMORVATMessageCodec& Reply;
  TMORVATHandleObjects& Cursors;
  // The user's rights on the database: bit n the right of ordinal n
  // (insert 1, update 2, delete 3).
  std::function<std::uint32_t(TMORVATDatabaseManager& Database)> RightsOf;
  // A server file name the client chose, resolved and confined to the
  // database's folder; raises 11288 for any other (and for the in-memory
  // database, which has no folder).
  std::function<std::string(TMORVATDatabaseManager& Database, std::string_view FileName)>
      ConfineFileName;
  // The client's engine version (times 10000).
  std::int64_t ClientVersion = 0;
  // The callbacks to the client, each installed for the one operation that
  // asks for it: progress (SendProgress of 560 to 590), the cache error of a
  // mode-2 load (SendErrors of 580).
  TMORVATProgressEvent Progress;
  TMORVATCacheErrorEvent CacheError;
  // The judge of a callback filter (730); it stays with the filter, so it
  // must reach the client over whatever connection serves the session when
  // it is asked (and answer false when none can). Empty: every record fails.
  TMORVATFilterEvent FilterRecord;
};

// The codes HandleStreamFilterRequest serves: 560 to 590, 670 to 760.
bool IsStreamFilterRequest(std::uint16_t RequestCode);

// Serves one of them: reads the parameters, checks them all before the
// cursor or a file is touched, runs the cursor's operation and packs the
// results. False for any other code (nothing read or packed). Failures are
// raised as engine errors: 11308 for a cursor the session lacks, for
// negative sizes, counts and offsets and counts beyond their limits; 15002
// for a parameter of another width, a stream or BLOB byte count unlike its
// bytes, a damaged expression tree; 11288 for a missing right or a file
// name outside the database's folder or an export over a file of the
// engine's tables or the folder's lock file; 11313 for a BLOB value or a stream
// that would not fit in one message; 10051 for an expression tree that
// does not fit the cursor's fields; and the cursor's own errors.
bool HandleStreamFilterRequest(const TMORVATStreamFilterRequest& Request);

// Checks a filter tree that came from a peer against the cursor it is to
// filter: every column node names a stored field of the cursor (10051 for
// another name) with that field's number, type, sub-type and size; every
// node is of a kind and operator that a filter evaluates, with the operands
// and arguments its kind takes; the root gives a boolean. Raises 10051
// naming the table and database otherwise.
void CheckRemoteFilterTree(const TMORVATCursor& Cursor, const TMORVATExprToken& Tree);

}  // namespace morvat
