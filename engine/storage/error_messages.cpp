/*
 * Turns an engine error code into a readable sentence. A constant table pairs each code with its
 * text and with the kinds of value that fill the places in it. FormatEngineErrorText finds the row
 * by binary search, copies the text and asks ArgText for the value of each place it meets. ArgText
 * reads these from the caller's TMORVATErrorNames, except for the operating system error number,
 * which is passed separately. Rows must stay in ascending code order, and the values of a row in
 * the order of its places. No state is kept between calls.
 */
#include "engine/storage/error_messages.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace morvat {

namespace {

// What fills a place of a message, in the order of the places.
enum class TArg : std::uint8_t {
  // Must keep the value 0. A row that lists fewer than four values has the rest zero-initialised,
  // and those slots have to read as None.
  None,
  // Also used by the sentences about backup files, so TableName must then hold the file name to be
  // shown.
  Table,
  Database,
  // Filled from RemoteName, not from a member with a matching name.
  Server,
  // Free text from the caller, such as the reason in a filter or SQL error. It is inserted like a
  // name, and a "%" in it has no effect.
  Message,
  // The one kind whose value does not come from TMORVATErrorNames but from the OSErrorNumber
  // argument.
  OSError,
  SessionID,
  // Filled from FieldName as text even where the sentence speaks of a field number, so the caller
  // must put the number there as text.
  Field,
  Index,
  // Serves server users, database users and procedure users alike; the sentence around it says
  // which is meant.
  User,
  Procedure,
  Event,
  // Used together with Column in the filter and SQL parsing messages, where both follow the
  // message text.
  Line,
  Column,
};

// One row of the table. A new row needs a code in its sorted position and one value for each place
// in its text.
struct TErrorMessage {
  // The search key. If a code stood in two rows, the search would stop at the first and the second
  // would never be used.
  TMORVATErrorCode Code;
  // A view does not own its characters. The rows refer to string literals, which last as long as
  // the program; a view of a temporary string would dangle.
  std::string_view Text;     // "%s" and "%u" mark the places
  // Four slots are enough for the longest row, ErrFilterError, which uses table, message, line and
  // column. A fifth value in a row would not compile.
  std::array<TArg, 4> Args;  // None after the last
};

// In code order.
const TErrorMessage ErrorMessages[] = {
    {ErrBeginningOfTable, "Beginning of table '%s' unexpectedly encountered", {TArg::Table}},
    {ErrEndOfTable, "End of table '%s' unexpectedly encountered", {TArg::Table}},
    {ErrRecordChanged,
     "Record has been changed or deleted by another user, session, or table cursor in the table "
     "'%s'",
     {TArg::Table}},
    {ErrNoCurrentRecord, "No current record in the table '%s'", {TArg::Table}},
    {ErrRecordNotFound, "Record not found in the table '%s'", {TArg::Table}},
    {ErrEndOfBlob, "End of BLOB field in the table '%s' reached prematurely", {TArg::Table}},
    {ErrHeaderCorrupt, "Header information corrupt in the table '%s'", {TArg::Table}},
    {ErrDataRecordsCorrupt, "Data record buffers corrupt in the table '%s'", {TArg::Table}},
    {ErrBlobBlocksCorrupt, "BLOB block buffers corrupt in the table '%s'", {TArg::Table}},
    {ErrIndexPagesCorrupt, "Index page buffers corrupt in the table '%s'", {TArg::Table}},
    {ErrReadingFile, "Error reading from the table or backup file '%s'", {TArg::Table}},
    {ErrWritingFile, "Error writing to the table or backup file '%s'", {TArg::Table}},
    {ErrMaxRecordSize, "Maximum record size exceeded in the table '%s'", {TArg::Table}},
    {ErrTableFull, "The table '%s' is full and cannot contain any more data", {TArg::Table}},
    {ErrDatabaseFull,
     "The database '%s' is full and cannot contain any more tables",
     {TArg::Database}},
    {ErrTooManyFilters, "Too many filters defined for the table '%s'", {TArg::Table}},
    {ErrIndexLimits,
     "Maximum or minimum limits on the index page size, the number of indexes, or the number of "
     "fields in an index exceeded in the table '%s'",
     {TArg::Table}},
    {ErrFieldLimits,
     "Maximum or minimum limits on number of fields exceeded in the table '%s'",
     {TArg::Table}},
    {ErrTooManyBlobsOpen, "Too many BLOBs opened in the table '%s'", {TArg::Table}},
    {ErrBlobLimits,
     "Too many BLOB fields or invalid BLOB block size specified for the table '%s'",
     {TArg::Table}},
    {ErrDuplicateKey,
     "Duplicate key found in the index '%s' of the table '%s'",
     {TArg::Index, TArg::Table}},
    {ErrBelowMinimum,
     "The value for the field '%s' in the table '%s' is below the minimum allowable value",
     {TArg::Field, TArg::Table}},
    {ErrAboveMaximum,
     "The value for the field '%s' in the table '%s' is above the maximum allowable value",
     {TArg::Field, TArg::Table}},
    {ErrValueRequired,
     "A value must be provided for the field '%s' in the table '%s'",
     {TArg::Field, TArg::Table}},
    {ErrInvalidFieldName,
     "Invalid field number or name '%s' specified for the table '%s'",
     {TArg::Field, TArg::Table}},
    {ErrPrimaryIndexExists,
     "A primary index is already defined for the table '%s' and cannot be added again",
     {TArg::Table}},
    {ErrInvalidBlobOffset, "Invalid BLOB offset into the table '%s' specified", {TArg::Table}},
    {ErrInvalidFieldDefinition,
     "Invalid field definition specified for the field '%s' in the table '%s'",
     {TArg::Field, TArg::Table}},
    {ErrInvalidFieldConstraint,
     "Invalid default expression or min/max constraint specified for the field '%s' in the table "
     "'%s'",
     {TArg::Field, TArg::Table}},
    {ErrIndexNameMissing,
     "The secondary index name is missing or not specified for the table '%s'",
     {TArg::Table}},
    {ErrInvalidPassword, "Password provided for the table '%s' is invalid", {TArg::Table}},
    {ErrInvalidIndexName,
     "Invalid secondary index name '%s' specified for the table '%s'",
     {TArg::Index, TArg::Table}},
    {ErrInvalidIndexFieldNumber,
     "Invalid field number '%s' specified in the index '%s' for the table '%s'",
     {TArg::Field, TArg::Index, TArg::Table}},
    {ErrInvalidKeySize,
     "Invalid key size specified in the index '%s' for the table '%s'",
     {TArg::Index, TArg::Table}},
    {ErrIndexExists,
     "The secondary index '%s' already exists for the table '%s'",
     {TArg::Index, TArg::Table}},
    {ErrInvalidBlobLength, "Invalid BLOB length in the table '%s'", {TArg::Table}},
    {ErrInvalidBlobHandle, "Invalid BLOB handle for the table '%s' specified", {TArg::Table}},
    {ErrTableInUse, "The table '%s' is already in use", {TArg::Table}},
    {ErrDuplicateFieldName,
     "Invalid or duplicate field name '%s' specified for the table '%s'",
     {TArg::Field, TArg::Table}},
    {ErrInvalidFilterHandle, "Invalid filter handle specified for the table '%s'", {TArg::Table}},
    {ErrFilterError,
     "Filter error for the table '%s' - %s at line %u, column %u",
     {TArg::Table, TArg::Message, TArg::Line, TArg::Column}},
    {ErrLockFileReadLock, "Cannot read lock the lock file for the database '%s'", {TArg::Database}},
    {ErrLockFileReadUnlock,
     "Cannot read unlock the lock file for the database '%s'",
     {TArg::Database}},
    {ErrLockFileWriteLock,
     "Cannot write lock the lock file for the database '%s'",
     {TArg::Database}},
    {ErrLockFileWriteUnlock,
     "Cannot write unlock the lock file for the database '%s'",
     {TArg::Database}},
    {ErrTableReadLock, "Cannot read lock the table '%s'", {TArg::Table}},
    {ErrTableReadUnlock, "Cannot read unlock the table '%s'", {TArg::Table}},
    {ErrTableWriteLock, "Cannot write lock the table '%s'", {TArg::Table}},
    {ErrTableWriteUnlock, "Cannot write unlock the table '%s'", {TArg::Table}},
    {ErrTransactionLock, "Transaction cannot lock the database '%s'", {TArg::Database}},
    {ErrTransactionUnlock, "Transaction cannot unlock the database '%s'", {TArg::Database}},
    {ErrTableLock, "Cannot lock the table '%s'", {TArg::Table}},
    {ErrTableUnlock, "Cannot unlock the table or record in the table '%s'", {TArg::Table}},
    {ErrSessionLock, "Cannot lock the session (ID: %u)", {TArg::SessionID}},
    {ErrExclusiveRequired, "The table '%s' must be opened exclusively", {TArg::Table}},
    {ErrRecordLock, "Cannot lock record in the table '%s'", {TArg::Table}},
    {ErrPasswordRequired,
     "Insufficient rights to the table '%s', a password is required",
     {TArg::Table}},
    {ErrInvalidBlobField,
     "Invalid BLOB field '%s' specified for the table '%s'",
     {TArg::Field, TArg::Table}},
    {ErrFileNotFound, "Table or backup file '%s' does not exist", {TArg::Table}},
    {ErrTooManyFilesOpen,
     "Too many operating system files open while attempting to open the table '%s'",
     {TArg::Table}},
    {ErrAccessDenied, "Access denied to table or backup file '%s'", {TArg::Table}},
    {ErrInvalidFileHandle,
     "Invalid operating system file handle for the table '%s'",
     {TArg::Table}},
    {ErrOutOfMemory,
     "There is insufficient operating system memory available for the current operation",
     {}},
    {ErrDeviceAccessDenied,
     "Access denied to logical operating system device for the table '%s'",
     {TArg::Table}},
    {ErrFileMoved, "The table or backup file '%s' has been moved", {TArg::Table}},
    {ErrUnknownOSError,
     "An unknown operating system error %u occurred with the table or backup file '%s'",
     {TArg::OSError, TArg::Table}},
    {ErrConnectionLost,
     "The connection to the database server at '%s' has been lost",
     {TArg::Server}},
    {ErrEncryptionRequired,
     "The database server at '%s' requires an encrypted connection",
     {TArg::Server}},
    {ErrUnknownConnectionError,
     "An unknown error ('%s') occurred with the connection to the database server at '%s', please "
     "check the server log",
     {TArg::Message, TArg::Server}},
    {ErrConnectFailed,
     "A connection to the database server at '%s' cannot be established",
     {TArg::Server}},
    {ErrServerDeniesLogins,
     "A connection to the database server at '%s' cannot be established, the server is not "
     "accepting new logins",
     {TArg::Server}},
    {ErrMaxConnections,
     "A connection to the database server at '%s' cannot be established, the maximum number of "
     "server or user connections has been reached",
     {TArg::Server}},
    {ErrAddressBlocked,
     "A connection to the database server at '%s' cannot be established, the client address is "
     "blocked",
     {TArg::Server}},
    {ErrServerCallback,
     "A server callback error occurred for the database server at '%s'",
     {TArg::Server}},
    {ErrVersionMismatch,
     "A call to the database server at '%s' failed, the client engine version does not match the "
     "server",
     {TArg::Server}},
    {ErrInvalidLogin,
     "A connection to the database server at '%s' cannot be established, the login information "
     "provided is invalid",
     {TArg::Server}},
    {ErrNotAuthorized,
     "The user '%s' is not authorized to perform this operation with the database '%s' on the "
     "database server at '%s'",
     {TArg::User, TArg::Database, TArg::Server}},
    {ErrNotAdministrator,
     "The user '%s' is not authorized to perform administration functions on the database server "
     "at '%s'",
     {TArg::User, TArg::Server}},
    {ErrUserNameInvalid, "The user name is either invalid or blank", {}},
    {ErrUserNotFound,
     "The user '%s' does not exist on the database server at '%s'",
     {TArg::User, TArg::Server}},
    {ErrUserExists,
     "The user '%s' already exists on the database server at '%s'",
     {TArg::User, TArg::Server}},
    {ErrDatabaseNameInvalid, "The database name or directory is either invalid or blank", {}},
    {ErrDatabaseNotFound,
     "The database '%s' does not exist on the database server at '%s'",
     {TArg::Database, TArg::Server}},
    {ErrDatabaseExists,
     "The database '%s' already exists on the database server at '%s'",
     {TArg::Database, TArg::Server}},
    {ErrDatabaseUserNameInvalid, "The database user name is either invalid or blank", {}},
    {ErrDatabaseUserNotFound,
     "The database user '%s' does not exist for the database '%s' on the database server at '%s'",
     {TArg::User, TArg::Database, TArg::Server}},
    {ErrDatabaseUserExists,
     "The database user '%s' already exists for the database '%s' on the database server at '%s'",
     {TArg::User, TArg::Database, TArg::Server}},
    {ErrProcedureNameInvalid, "The procedure name is either invalid or blank", {}},
    {ErrProcedureNotFound,
     "The procedure '%s' does not exist on the database server at '%s'",
     {TArg::Procedure, TArg::Server}},
    {ErrProcedureExists,
     "The procedure '%s' already exists on the database server at '%s'",
     {TArg::Procedure, TArg::Server}},
    {ErrProcedureUserNameInvalid, "The procedure user name is either invalid or blank", {}},
    {ErrProcedureUserNotFound,
     "The procedure user '%s' does not exist for the procedure '%s' on the database server at '%s'",
     {TArg::User, TArg::Procedure, TArg::Server}},
    {ErrProcedureUserExists,
     "The procedure user '%s' already exists for the procedure '%s' on the database server at '%s'",
     {TArg::User, TArg::Procedure, TArg::Server}},
    {ErrEventNameInvalid, "The event name is either invalid or blank", {}},
    {ErrEventNotFound,
     "The event '%s' does not exist on the database server at '%s'",
     {TArg::Event, TArg::Server}},
    {ErrEventExists,
     "The event '%s' already exists on the database server at '%s'",
     {TArg::Event, TArg::Server}},
    {ErrInvalidRequest,
     "An invalid or unknown request was made to the database server at '%s'",
     {TArg::Server}},
    {ErrImport,
     "An error occurred during the import into the table '%s' - %s",
     {TArg::Table, TArg::Message}},
    {ErrExport,
     "An error occurred during the export from the table '%s' - %s",
     {TArg::Table, TArg::Message}},
    {ErrLoadStream,
     "An error occurred during the loading of a stream into the table '%s' - %s",
     {TArg::Table, TArg::Message}},
    {ErrSaveStream,
     "An error occurred during the saving of the table '%s' to a stream - %s",
     {TArg::Table, TArg::Message}},
    {ErrTrigger,
     "An error occurred during a trigger on the table '%s' - %s",
     {TArg::Table, TArg::Message}},
    {ErrTransactionTrigger,
     "An error occurred during a transaction trigger on the database '%s' - %s",
     {TArg::Database, TArg::Message}},
    {ErrSQLParse,
     "SQL parsing error - %s at line %u, column %u",
     {TArg::Message, TArg::Line, TArg::Column}},
    {ErrSQLExecution, "SQL execution error - %s", {TArg::Message}},
    {ErrTableVersion, "The table '%s' is not the correct version", {TArg::Table}},
    {ErrInvalidTableFile, "The table or backup file '%s' is not valid", {TArg::Table}},
    {ErrInvalidIndexField,
     "Invalid field '%s' specified for the index '%s' in the table '%s'",
     {TArg::Field, TArg::Index, TArg::Table}},
    {ErrTableExists, "The table '%s' already exists", {TArg::Table}},
    {ErrCompressing, "Error compressing data", {}},
    {ErrUncompressing, "Error uncompressing data", {}},
    {ErrLocaleNotAvailable,
     "The locale support for the table '%s' is not available or installed",
     {TArg::Table}},
};

// Has no places, so it is returned directly without passing through the filling loop.
constexpr std::string_view UnknownErrorText = "An unknown error occurred";

// Gives the text for one place. Names are returned as they are, so an empty name leaves an empty
// pair of quotes, as in "Cannot lock the table ''".
std::string ArgText(TArg Arg, const TMORVATErrorNames& Names, std::int32_t OSErrorNumber) {
  switch (Arg) {
    case TArg::None:
      // Leaves the switch for the empty string at the end, so a place without a listed value
      // vanishes from the sentence.
      break;
    case TArg::Table:
      return Names.TableName;
    case TArg::Database:
      return Names.DatabaseName;
    case TArg::Server:
      return Names.RemoteName;
    case TArg::Message:
      return Names.Message;
    case TArg::Field:
      return Names.FieldName;
    case TArg::Index:
      return Names.IndexName;
    case TArg::User:
      return Names.UserName;
    case TArg::Procedure:
      return Names.ProcedureName;
    case TArg::Event:
      return Names.EventName;
    // Numbers are printed unsigned in decimal.
    case TArg::OSError:
      // The cast keeps the bits and drops the sign: 5 prints as "5", but -1 prints as
      // "4294967295".
      return std::to_string(static_cast<std::uint32_t>(OSErrorNumber));
    case TArg::SessionID:
      // The same conversion as for the operating system error, which suits the "%u" in the session
      // lock message.
      return std::to_string(static_cast<std::uint32_t>(Names.SessionID));
    case TArg::Line:
      return std::to_string(static_cast<std::uint32_t>(Names.Line));
    case TArg::Column:
      return std::to_string(static_cast<std::uint32_t>(Names.Column));
  }
  // Reached for None. The switch has no default case, so compilers can warn when a new kind is
  // added to TArg but not handled above.
  return std::string();
}

}  // namespace

// Returns the finished sentence, never longer than MaxErrorTextLength. Members of Names that the
// row does not ask for are not read, so callers need to fill just those its sentence uses.
std::string FormatEngineErrorText(TMORVATErrorCode ErrorCode, const TMORVATErrorNames& Names,
                                  std::int32_t OSErrorNumber) {
  const auto* end = std::end(ErrorMessages);
  // Finds the first row whose code is not below ErrorCode. This is a binary search, so a row
  // placed out of order can make its own code, or others, impossible to find.
  const auto* entry = std::lower_bound(
      std::begin(ErrorMessages), end, ErrorCode,
      [](const TErrorMessage& Message, TMORVATErrorCode Code) { return Message.Code < Code; });
  // The end test must come first, because end cannot be dereferenced. The second test is needed
  // because the search stops at the next higher row when a code is missing: with rows 10 and 20, a
  // search for 15 lands on 20, and the unknown error text is returned instead.
  if (entry == end || entry->Code != ErrorCode) return std::string(UnknownErrorText);

  // The places are filled by hand, so that names holding "%" stay as they are.
  std::string text;
  // Counts the places filled so far, not characters, and so selects the next entry of Args.
  std::size_t arg = 0;
  const std::string_view format = entry->Text;
  // The length is tested before each step, so a long value ends the loop early. A single step may
  // still pass the limit, because a whole value is added at once.
  for (std::size_t i = 0; i < format.size() && text.size() < MaxErrorTextLength; ++i) {
    // The letter after "%" is not examined; Args alone decides what is inserted, so "%s" and "%u"
    // act alike here. Even "%%" would count as a place. A "%" at the very end, or one after all
    // four slots are used, is copied as an ordinary character.
    if (format[i] == '%' && i + 1 < format.size() && arg < entry->Args.size()) {
      // The index moves on after each use. For ErrDuplicateKey with index "ByName" and table
      // "Orders", the first place takes "ByName" and the second "Orders", giving "Duplicate key
      // found in the index 'ByName' of the table 'Orders'".
      text += ArgText(entry->Args[arg++], Names, OSErrorNumber);
      // Skips the letter after "%", and the loop's own step then moves past it. With "%" at
      // position 5, i becomes 6 here and 7 for the next turn.
      ++i;
    } else {
      // Ordinary characters are copied one at a time, so each adds one to the length that the loop
      // condition tests.
      text += format[i];
    }
  }
  // Cuts off what the last inserted value added beyond the limit. If the limit were 10, a text of
  // 8 characters plus a name of 5 would reach 13 and be cut back to 10.
  if (text.size() > MaxErrorTextLength) text.resize(MaxErrorTextLength);
  return text;
}

}  // namespace morvat
