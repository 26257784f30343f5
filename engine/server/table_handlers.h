#pragma once

#include <cstdint>

namespace morvat {

class TMORVATBaseServerThread;
class TMORVATServerSession;

// The database server's requests on a cursor's keys and on whole tables and
// their indexes: find, locate, set and reset a range (350-380); create,
// alter, repair, upgrade, empty, delete, rename, optimise and copy a table
// (470-550); add a primary or secondary index, delete one or all (600-630);
// the table's full-text parameters (710).
//
// The handler reads the request's parameters from the thread's codec (the
// request received and unpacked) and builds the reply there. Failures are
// raised for the dispatcher's error reply: 11308 for a cursor the session
// does not have and for counts out of range (field definitions over 1024,
// index definitions over 30 plus the two fixed ones, stop-word counts below
// -1 or beyond the message, locate field lists other than 1 to 128 stored
// fields, key field counts and partial lengths beyond the active index),
// 15002 for a key, record, position or definition of another width, 11288
// for a missing right (checked before the request's further parameters are
// read), 11294 for a copy into a database the server does not have.
//
// Table names, the new names of rename and copy included, are bare: a path
// in them is dropped, so that they always name a table of the request's
// database. A copy's target with a delimiter is a folder, confined below the
// cursor's database's folder; replacing a table (create with
// OverwriteExisting, copy over an existing table) needs the right to drop
// besides the right to create.
//
// Progress, stepped progress, log lines and data-loss questions go to the
// client as callbacks while the operation runs, as its flags ask; they are
// removed again after the operation, also when it fails.

// True for the codes that ServeTableRequest serves.
bool IsTableRequest(std::uint16_t RequestCode);
// Serves one of them for the logged-in session, locked by the dispatcher.
void ServeTableRequest(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session,
                       std::uint16_t RequestCode);

// The client versions (times 10000) from which a copy request carries
// CopyData and an add-index request its SendDataLost flag.
inline constexpr std::int64_t CopyDataClientVersion = 43500;
inline constexpr std::int64_t IndexDataLostClientVersion = 42500;

}  // namespace morvat
