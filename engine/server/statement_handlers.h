#pragma once

#include <cstdint>
#include <string>

namespace morvat {

class TMORVATBaseServerThread;
class TMORVATServerSession;

// The database server's requests on SQL statements: create a statement in
// one of the session's databases (790), prepare it with its text (800), run
// it with its parameters (810), free it (820) and save its result into a
// table (830).
//
// The handler reads the request's parameters from the thread's codec and
// builds the reply there. Failures are raised for the dispatcher's error
// reply: 11308 for a statement or database the session does not have (a
// freed statement among them) and for a negative SQL length, 15002 for SQL
// text of another length than the one given, 11288 for a missing right; the
// engine's own errors otherwise (SQL errors 11949 and 11950 with line and
// column).
//
// A SELECT's result cursor joins the session's cursors, so that the client
// reads it with the cursor requests; it stays the statement's (a close or
// free of it is refused) and leaves the session's cursors with its
// statement.
//
// Progress, abort-progress, stepped progress, log lines and data-loss
// questions go to the client as callbacks while a statement runs, as its
// flags and the statement's kind ask; they are removed again after the run,
// also when it fails.

// True for the codes that ServeStatementRequest serves.
bool IsStatementRequest(std::uint16_t RequestCode);
// Serves one of them for the logged-in session, locked by the dispatcher.
// SQLText becomes the statement's SQL as soon as it is known, for the log
// line of a failure.
void ServeStatementRequest(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session,
                           std::uint16_t RequestCode, std::string& SQLText);

// The last client versions (times 10000) whose prepare reply has no
// parameter count, and none of the parameters' expressions.
inline constexpr std::int64_t LastNoParameterCountVersion = 40300;
inline constexpr std::int64_t LastNoParameterTreesVersion = 44600;
// The client versions from which: a prepare carries the line and column
// offsets; its reply a live result's database handle; an execute carries
// GeneratePlan (and its reply the plan); a START TRANSACTION's reply
// carries the table list and is logged.
inline constexpr std::int64_t PrepareOffsetsClientVersion = 40900;
inline constexpr std::int64_t ResultDatabaseHandleClientVersion = 42400;
inline constexpr std::int64_t GeneratePlanClientVersion = 41100;
inline constexpr std::int64_t TransactionListClientVersion = 40600;

}  // namespace morvat
