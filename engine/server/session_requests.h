#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/storage/database_manager.h"
#include "engine/storage/server_log_record.h"

namespace morvat {

class TMORVATBaseServerThread;
class TMORVATServerSession;

// The database server's requests on sessions and databases: connect,
// reconnect, login, logout, the session's settings, its in-memory tables,
// its databases (table names, open, close, passwords, transactions, backup
// and restore), the user's own password, databases, procedures and rights,
// and the server's name, description and time.
//
// Each handler reads the request's parameters from the thread's codec (the
// request received and unpacked: BeginUnpack done) in the order the request
// gives them and builds the reply there (result 0 and the results, or a
// refusal's bare result code). A failure is raised: the dispatcher answers
// it with the error reply. Handlers other than connect, reconnect and logout
// run with the session locked by the dispatcher.

// What a backup or restore passes back to the client while it runs (the
// stepped-progress and log callbacks); empty members pass nothing on.
struct TMORVATSessionRequestCallbacks {
  TMORVATSteppedProgressEvent SteppedProgress;
  TMORVATLogEvent Log;
};

// The clients from these versions on (times 10000) get the build number
// and the unique id in the connect reply; send the table count of request
// 110 and KeepSharedTablesOpen of 60.
inline constexpr std::int64_t BuildNumberClientVersion = 42300;
inline constexpr std::int64_t TransactionTablesClientVersion = 40600;
inline constexpr std::int64_t KeepTablesOpenClientVersion = 41700;
// The server's build number and tag in the connect reply.
inline constexpr std::int32_t ServerBuildNumber = 1;
inline constexpr std::string_view ServerTag = "MORVAT Server 4.51 Build 1";
// The longest login block a client sends: two lengths, 255 characters each,
// in whole 8-byte blocks.
inline constexpr std::int32_t MaxLoginBlockSize = 512;

// 0. False when the connect was refused (11286, 11277, 11282, 11283) or
// failed: the connection closes after the reply.
bool ServeConnect(TMORVATBaseServerThread& Thread);
// 10. False when refused (11277, 11282, 11283, 11280, 11282 for the user's
// limit) or failed, as connect.
bool ServeReconnect(TMORVATBaseServerThread& Thread);
// 20. Refusals 11281, 11287 and 11282 are answered as bare codes; the
// connection stays open. True for a login.
bool ServeLogin(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session);
// 30. Logs the session out and frees it, which closes the connection; no
// reply.
void ServeLogout(TMORVATBaseServerThread& Thread);

// One log record about the connection's current request.
void LogRequest(TMORVATBaseServerThread& Thread, TLogCategory Category, TLogEventType EventType,
                std::int32_t SessionHandle, std::string_view UserName, std::string_view Text);

// True for the codes that ServeSessionRequest serves: 40, 41, 50, 60, 70,
// 80, 90, 100, 110, 120, 130, 131, 132, 133, 840, 900, 901, 990, 1090,
// 1100, 1240, 1250.
bool IsSessionRequest(std::uint16_t RequestCode);
// Serves one of them for the logged-in session.
void ServeSessionRequest(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session,
                         std::uint16_t RequestCode,
                         const TMORVATSessionRequestCallbacks& Callbacks = {});

// A server file name that a client chose for an operation on the database:
// with "/" and "\" as delimiters, relative to the database's folder, links
// followed, it must lie below that folder; else (also for the in-memory
// database) 11288 naming the session's user and the database. Returns the
// name resolved.
std::string ConfineServerFileName(TMORVATServerSession& Session,
                                  const TMORVATDatabaseManager& Database,
                                  std::string_view FileName);

// A server folder that a client chose for a table of an operation on the
// database: as ConfineServerFileName, but the database's folder itself is
// allowed too. Returns the folder resolved, without a trailing delimiter.
std::string ConfineServerFolder(TMORVATServerSession& Session,
                                const TMORVATDatabaseManager& Database,
                                std::string_view FolderName);

// Whether the file name is one that the engine keeps in a database's folder:
// a table's data, index or BLOB file (also their backup, upgrade and
// temporary forms) or the folder's lock file. An export never writes over
// one: a user who may only read would destroy a table.
bool IsEngineFileName(std::string_view Path);

}  // namespace morvat
