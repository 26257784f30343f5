/*
 * Checks the engine manager from the outside: the text and data of the errors it raises, its
 * default settings, the lock offsets it works out, its start and reset, and the single instance a
 * process may hold. Tests on the fixture raise through Engine() and inspect the exception that
 * comes back, while most of the others build a manager of their own on the stack. An error number
 * is first noted as pending, a raise then moves it into the exception and into the last-error
 * record, and later message lookups read that record. Most expected values are written out as
 * literals, so a change to a message, default or offset has to be made here as well.
 */
#include "engine/storage/engine_manager.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/import_parser.h"
#include "engine/base/md5.h"
#include "engine/base/os_file.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/shared_file.h"
#include "engine/storage/test_engine.h"

namespace morvat {
namespace {

using EngineManagerTest = mtest::EngineTest;

// Names that tell every place of a message apart.
TMORVATErrorNames AllNames() {
  TMORVATErrorNames names;
  names.RemoteName = "Srv";
  names.UserName = "Usr";
  names.DatabaseName = "Db";
  names.TableName = "Tbl";
  names.FieldName = "Fld";
  names.IndexName = "Idx";
  names.Message = "Msg";
  names.ProcedureName = "Proc";
  names.EventName = "Evt";
  names.Line = 7;
  names.Column = 9;
  names.SessionID = 42;
  return names;
}

// Raises through the engine manager and hands back the exception.
template <class TRaise>
EMORVATEngineError Caught(TRaise Raise) {
  // Only engine errors are caught here. An exception of another type passes through to the test
  // framework and fails the test there.
  try {
    Raise();
  } catch (const EMORVATEngineError& E) {
    return E;
  }
  // ADD_FAILURE records the failure and carries on, which is needed because FAIL contains a plain
  // return and would not compile in a function that returns a value.
  ADD_FAILURE() << "no engine error raised";
  return EMORVATEngineError(0, "", {}, 0, 0);
}

// One row pairs a code with its bare text. The "MORVAT Engine Error # n " prefix is left out
// because the exception's message carries it and GetErrorString does not, so both can be checked
// against the same row.
struct TErrorCase {
  TMORVATErrorCode Code;
  const char* Text;  // with the names of AllNames and operating-system error 13
};

// Every code of the engine's message table.
const TErrorCase ErrorCases[] = {
    {ErrBeginningOfTable, "Beginning of table 'Tbl' unexpectedly encountered"},
    {ErrEndOfTable, "End of table 'Tbl' unexpectedly encountered"},
    {ErrRecordChanged,
     "Record has been changed or deleted by another user, session, or table cursor in the table "
     "'Tbl'"},
    {ErrNoCurrentRecord, "No current record in the table 'Tbl'"},
    {ErrRecordNotFound, "Record not found in the table 'Tbl'"},
    {ErrEndOfBlob, "End of BLOB field in the table 'Tbl' reached prematurely"},
    {ErrHeaderCorrupt, "Header information corrupt in the table 'Tbl'"},
    {ErrDataRecordsCorrupt, "Data record buffers corrupt in the table 'Tbl'"},
    {ErrBlobBlocksCorrupt, "BLOB block buffers corrupt in the table 'Tbl'"},
    {ErrIndexPagesCorrupt, "Index page buffers corrupt in the table 'Tbl'"},
    {ErrReadingFile, "Error reading from the table or backup file 'Tbl'"},
    {ErrWritingFile, "Error writing to the table or backup file 'Tbl'"},
    {ErrMaxRecordSize, "Maximum record size exceeded in the table 'Tbl'"},
    {ErrTableFull, "The table 'Tbl' is full and cannot contain any more data"},
    {ErrDatabaseFull, "The database 'Db' is full and cannot contain any more tables"},
    {ErrTooManyFilters, "Too many filters defined for the table 'Tbl'"},
    {ErrIndexLimits,
     "Maximum or minimum limits on the index page size, the number of indexes, or the number of "
     "fields in an index exceeded in the table 'Tbl'"},
    {ErrFieldLimits, "Maximum or minimum limits on number of fields exceeded in the table 'Tbl'"},
    {ErrTooManyBlobsOpen, "Too many BLOBs opened in the table 'Tbl'"},
    {ErrBlobLimits,
     "Too many BLOB fields or invalid BLOB block size specified for the table 'Tbl'"},
    {ErrDuplicateKey, "Duplicate key found in the index 'Idx' of the table 'Tbl'"},
    {ErrBelowMinimum,
     "The value for the field 'Fld' in the table 'Tbl' is below the minimum allowable value"},
    {ErrAboveMaximum,
     "The value for the field 'Fld' in the table 'Tbl' is above the maximum allowable value"},
    {ErrValueRequired, "A value must be provided for the field 'Fld' in the table 'Tbl'"},
    {ErrInvalidFieldName, "Invalid field number or name 'Fld' specified for the table 'Tbl'"},
    {ErrPrimaryIndexExists,
     "A primary index is already defined for the table 'Tbl' and cannot be added again"},
    {ErrInvalidBlobOffset, "Invalid BLOB offset into the table 'Tbl' specified"},
    {ErrInvalidFieldDefinition,
     "Invalid field definition specified for the field 'Fld' in the table 'Tbl'"},
    {ErrInvalidFieldConstraint,
     "Invalid default expression or min/max constraint specified for the field 'Fld' in the table "
     "'Tbl'"},
    {ErrIndexNameMissing,
     "The secondary index name is missing or not specified for the table 'Tbl'"},
    {ErrInvalidPassword, "Password provided for the table 'Tbl' is invalid"},
    {ErrInvalidIndexName, "Invalid secondary index name 'Idx' specified for the table 'Tbl'"},
    {ErrInvalidIndexFieldNumber,
     "Invalid field number 'Fld' specified in the index 'Idx' for the table 'Tbl'"},
    {ErrInvalidKeySize, "Invalid key size specified in the index 'Idx' for the table 'Tbl'"},
    {ErrIndexExists, "The secondary index 'Idx' already exists for the table 'Tbl'"},
    {ErrInvalidBlobLength, "Invalid BLOB length in the table 'Tbl'"},
    {ErrInvalidBlobHandle, "Invalid BLOB handle for the table 'Tbl' specified"},
    {ErrTableInUse, "The table 'Tbl' is already in use"},
    {ErrDuplicateFieldName, "Invalid or duplicate field name 'Fld' specified for the table 'Tbl'"},
    {ErrInvalidFilterHandle, "Invalid filter handle specified for the table 'Tbl'"},
    {ErrFilterError, "Filter error for the table 'Tbl' - Msg at line 7, column 9"},
    {ErrLockFileReadLock, "Cannot read lock the lock file for the database 'Db'"},
    {ErrLockFileReadUnlock, "Cannot read unlock the lock file for the database 'Db'"},
    {ErrLockFileWriteLock, "Cannot write lock the lock file for the database 'Db'"},
    {ErrLockFileWriteUnlock, "Cannot write unlock the lock file for the database 'Db'"},
    {ErrTableReadLock, "Cannot read lock the table 'Tbl'"},
    {ErrTableReadUnlock, "Cannot read unlock the table 'Tbl'"},
    {ErrTableWriteLock, "Cannot write lock the table 'Tbl'"},
    {ErrTableWriteUnlock, "Cannot write unlock the table 'Tbl'"},
    {ErrTransactionLock, "Transaction cannot lock the database 'Db'"},
    {ErrTransactionUnlock, "Transaction cannot unlock the database 'Db'"},
    {ErrTableLock, "Cannot lock the table 'Tbl'"},
    {ErrTableUnlock, "Cannot unlock the table or record in the table 'Tbl'"},
    {ErrSessionLock, "Cannot lock the session (ID: 42)"},
    {ErrExclusiveRequired, "The table 'Tbl' must be opened exclusively"},
    {ErrRecordLock, "Cannot lock record in the table 'Tbl'"},
    {ErrPasswordRequired, "Insufficient rights to the table 'Tbl', a password is required"},
    {ErrInvalidBlobField, "Invalid BLOB field 'Fld' specified for the table 'Tbl'"},
    {ErrFileNotFound, "Table or backup file 'Tbl' does not exist"},
    {ErrTooManyFilesOpen,
     "Too many operating system files open while attempting to open the table 'Tbl'"},
    {ErrAccessDenied, "Access denied to table or backup file 'Tbl'"},
    {ErrInvalidFileHandle, "Invalid operating system file handle for the table 'Tbl'"},
    {ErrOutOfMemory,
     "There is insufficient operating system memory available for the current operation"},
    {ErrDeviceAccessDenied, "Access denied to logical operating system device for the table 'Tbl'"},
    {ErrFileMoved, "The table or backup file 'Tbl' has been moved"},
    {ErrUnknownOSError,
     "An unknown operating system error 13 occurred with the table or backup file 'Tbl'"},
    {ErrConnectionLost, "The connection to the database server at 'Srv' has been lost"},
    {ErrEncryptionRequired, "The database server at 'Srv' requires an encrypted connection"},
    {ErrUnknownConnectionError,
     "An unknown error ('Msg') occurred with the connection to the database server at 'Srv', "
     "please check the server log"},
    {ErrConnectFailed, "A connection to the database server at 'Srv' cannot be established"},
    {ErrServerDeniesLogins,
     "A connection to the database server at 'Srv' cannot be established, the server is not "
     "accepting new logins"},
    {ErrMaxConnections,
     "A connection to the database server at 'Srv' cannot be established, the maximum number of "
     "server or user connections has been reached"},
    {ErrAddressBlocked,
     "A connection to the database server at 'Srv' cannot be established, the client address is "
     "blocked"},
    {ErrServerCallback, "A server callback error occurred for the database server at 'Srv'"},
    {ErrVersionMismatch,
     "A call to the database server at 'Srv' failed, the client engine version does not match the "
     "server"},
    {ErrInvalidLogin,
     "A connection to the database server at 'Srv' cannot be established, the login information "
     "provided is invalid"},
    {ErrNotAuthorized,
     "The user 'Usr' is not authorized to perform this operation with the database 'Db' on the "
     "database server at 'Srv'"},
    {ErrNotAdministrator,
     "The user 'Usr' is not authorized to perform administration functions on the database server "
     "at 'Srv'"},
    {ErrUserNameInvalid, "The user name is either invalid or blank"},
    {ErrUserNotFound, "The user 'Usr' does not exist on the database server at 'Srv'"},
    {ErrUserExists, "The user 'Usr' already exists on the database server at 'Srv'"},
    {ErrDatabaseNameInvalid, "The database name or directory is either invalid or blank"},
    {ErrDatabaseNotFound, "The database 'Db' does not exist on the database server at 'Srv'"},
    {ErrDatabaseExists, "The database 'Db' already exists on the database server at 'Srv'"},
    {ErrDatabaseUserNameInvalid, "The database user name is either invalid or blank"},
    {ErrDatabaseUserNotFound,
     "The database user 'Usr' does not exist for the database 'Db' on the database server at "
     "'Srv'"},
    {ErrDatabaseUserExists,
     "The database user 'Usr' already exists for the database 'Db' on the database server at "
     "'Srv'"},
    {ErrProcedureNameInvalid, "The procedure name is either invalid or blank"},
    {ErrProcedureNotFound, "The procedure 'Proc' does not exist on the database server at 'Srv'"},
    {ErrProcedureExists, "The procedure 'Proc' already exists on the database server at 'Srv'"},
    {ErrProcedureUserNameInvalid, "The procedure user name is either invalid or blank"},
    {ErrProcedureUserNotFound,
     "The procedure user 'Usr' does not exist for the procedure 'Proc' on the database server at "
     "'Srv'"},
    {ErrProcedureUserExists,
     "The procedure user 'Usr' already exists for the procedure 'Proc' on the database server at "
     "'Srv'"},
    {ErrEventNameInvalid, "The event name is either invalid or blank"},
    {ErrEventNotFound, "The event 'Evt' does not exist on the database server at 'Srv'"},
    {ErrEventExists, "The event 'Evt' already exists on the database server at 'Srv'"},
    {ErrInvalidRequest, "An invalid or unknown request was made to the database server at 'Srv'"},
    {ErrImport, "An error occurred during the import into the table 'Tbl' - Msg"},
    {ErrExport, "An error occurred during the export from the table 'Tbl' - Msg"},
    {ErrLoadStream, "An error occurred during the loading of a stream into the table 'Tbl' - Msg"},
    {ErrSaveStream, "An error occurred during the saving of the table 'Tbl' to a stream - Msg"},
    {ErrTrigger, "An error occurred during a trigger on the table 'Tbl' - Msg"},
    {ErrTransactionTrigger,
     "An error occurred during a transaction trigger on the database 'Db' - Msg"},
    {ErrSQLParse, "SQL parsing error - Msg at line 7, column 9"},
    {ErrSQLExecution, "SQL execution error - Msg"},
    {ErrTableVersion, "The table 'Tbl' is not the correct version"},
    {ErrInvalidTableFile, "The table or backup file 'Tbl' is not valid"},
    {ErrInvalidIndexField, "Invalid field 'Fld' specified for the index 'Idx' in the table 'Tbl'"},
    {ErrTableExists, "The table 'Tbl' already exists"},
    {ErrCompressing, "Error compressing data"},
    {ErrUncompressing, "Error uncompressing data"},
    {ErrLocaleNotAvailable, "The locale support for the table 'Tbl' is not available or installed"},
};

// Checks each row by two routes: the message of a raised exception, and GetErrorString called
// afterwards, which fills in the names and numbers left by that raise. The lookup therefore has to
// come after the raise in the same pass.
TEST_F(EngineManagerTest, EveryErrorCodeHasItsTextWithTheNamesInPlace) {
  // The count is fixed on purpose, so a row added to or dropped from the table fails here until
  // this number is changed too.
  ASSERT_EQ(std::size(ErrorCases), 112u);
  for (const TErrorCase& c : ErrorCases) {
    // Adds the code to any failure reported in this pass, since the checks below look the same for
    // every row.
    SCOPED_TRACE(c.Code);
    // Error 13 has to be set and noted again in each pass, because the raise clears the pending
    // number. Without this, the ErrUnknownOSError row would show 0 instead of 13.
    SetLastOSError(13);
    Engine().OSError();
    const EMORVATEngineError e = Caught([&] { Engine().RaiseError(c.Code, AllNames()); });
    EXPECT_EQ(e.ErrorCode(), c.Code);
    EXPECT_EQ(e.Message(), "MORVAT Engine Error # " + std::to_string(c.Code) + " " + c.Text);
    char buffer[256];
    Engine().GetErrorString(c.Code, buffer);
    EXPECT_STREQ(buffer, c.Text);
  }
}

// A code with no text of its own still raises and keeps its number in the exception. The names
// passed along do not appear, because the fallback text has no place for them.
TEST_F(EngineManagerTest, UnknownCodeGivesTheFallbackText) {
  for (TMORVATErrorCode code : {0, 8707, 11316, 65535}) {
    const EMORVATEngineError e = Caught([&] { Engine().RaiseError(code, AllNames()); });
    EXPECT_EQ(e.ErrorCode(), code);
    EXPECT_EQ(e.Message(),
              "MORVAT Engine Error # " + std::to_string(code) + " An unknown error occurred");
  }
}

// The limit applies to the text after the prefix, not to the whole message. The prefix for code
// 9487 is 27 characters long, so the full message comes to 27 + 254 = 281.
TEST_F(EngineManagerTest, MessagesAreCutAt254Characters) {
  // The text up to and including the quote before the table name takes 132 characters, so 254 -
  // 132 = 122 of the 300 letters fit. The cut falls inside the name and the closing quote is lost,
  // which is why the last character must be 'T'.
  const std::string longName(300, 'T');
  const EMORVATEngineError e =
      Caught([&] { Engine().RaiseError(ErrIndexLimits, "", "", "", longName); });
  const std::string prefix = "MORVAT Engine Error # 9487 ";
  // This is an ASSERT because the lines below take characters from the message, and back() on an
  // empty string is undefined.
  ASSERT_EQ(e.Message().size(), prefix.size() + 254);
  EXPECT_EQ(e.Message().substr(0, prefix.size() + 20), prefix + "Maximum or minimum l");
  EXPECT_EQ(e.Message().back(), 'T');
  EXPECT_EQ(e.ErrorTableName(), longName);  // the exception keeps the whole name

  // A name holding format characters is put in as it is.
  const EMORVATEngineError f =
      Caught([&] { Engine().RaiseError(ErrTableFull, "", "", "", "%s%u%n"); });
  EXPECT_EQ(f.Message(),
            "MORVAT Engine Error # 9479 The table '%s%u%n' is full and cannot contain any more "
            "data");
}

// The last-error record is replaced as a whole by each raise. The first raise fills the names, and
// the second, given none, must leave them empty in the exception, in the record and in texts
// looked up later.
TEST_F(EngineManagerTest, ASecondRaiseCarriesNoNamesOfTheFirst) {
  // The returned exception is dropped; the call is made only for what it leaves in the last-error
  // record.
  Caught([&] { Engine().RaiseError(ErrFilterError, AllNames()); });
  EXPECT_EQ(Engine().LastErrorTableName(), "Tbl");
  const EMORVATEngineError e = Caught([&] { Engine().RaiseError(ErrOutOfMemory); });
  EXPECT_EQ(e.Message(),
            "MORVAT Engine Error # 11016 There is insufficient operating system memory available "
            "for the current operation");
  // The list holds pointers because an initializer list cannot hold references. They point into e,
  // which outlives the loop.
  for (const std::string* name : {&e.ErrorRemoteName(), &e.ErrorUserName(), &e.ErrorDatabaseName(),
                                  &e.ErrorTableName(), &e.ErrorFieldName(), &e.ErrorIndexName(),
                                  &e.ErrorMessage(), &e.ErrorProcedureName(), &e.ErrorEventName()})
    EXPECT_EQ(*name, "");
  EXPECT_EQ(e.ErrorLine(), 0);
  EXPECT_EQ(e.ErrorColumn(), 0);
  // Reads the record in one piece, so the number and the names checked below come from the same
  // moment.
  const TMORVATLastError last = Engine().LastError();
  EXPECT_EQ(last.ErrorNumber, ErrOutOfMemory);
  EXPECT_EQ(last.Names.TableName, "");
  EXPECT_EQ(last.Names.SessionID, 0);
  // A table error raised now shows an empty name, not the first raise's.
  char buffer[256];
  // GetErrorString raises nothing and takes its names from the last raise. That was ErrOutOfMemory
  // without names, so the table name between the quotes is empty.
  Engine().GetErrorString(ErrTableFull, buffer);
  EXPECT_STREQ(buffer, "The table '' is full and cannot contain any more data");
}

// Follows the pending numbers through their whole life: noted, readable while they wait, moved
// into the next exception and the last-error values, then set back to 0 so that a later, unrelated
// raise does not report them.
TEST_F(EngineManagerTest, ARaiseTakesAndClearsThePendingNumbers) {
  SetLastOSError(EIO);
  // OSError does two things at once: it translates the system's last error into an engine code and
  // notes the raw number as pending. EIO has no engine code of its own, so the general one comes
  // back.
  EXPECT_EQ(Engine().OSError(), ErrUnknownOSError);
  Engine().SetSocketErrorNumber(10054);
  EXPECT_EQ(Engine().OSErrorNumber(), EIO);
  EXPECT_EQ(Engine().SocketErrorNumber(), 10054);

  const EMORVATEngineError first =
      Caught([&] { Engine().RaiseError(ErrUnknownOSError, "", "", "", "a.dat"); });
  EXPECT_EQ(first.OSErrorCode(), EIO);
  EXPECT_EQ(first.SocketErrorCode(), 10054);
  EXPECT_EQ(first.Message(), "MORVAT Engine Error # 11047 An unknown operating system error " +
                                 std::to_string(EIO) +
                                 " occurred with the table or backup file 'a.dat'");
  // After the raise the numbers can still be read through the Last... methods, while the pending
  // ones are back at 0.
  EXPECT_EQ(Engine().LastOSErrorNumber(), EIO);
  EXPECT_EQ(Engine().LastSocketErrorNumber(), 10054);
  EXPECT_EQ(Engine().OSErrorNumber(), 0);
  EXPECT_EQ(Engine().SocketErrorNumber(), 0);

  // Nothing was noted since the first raise, so this exception carries zeros, and the last-error
  // values drop to 0 with it instead of keeping EIO.
  const EMORVATEngineError second = Caught([&] { Engine().RaiseError(ErrTableInUse); });
  EXPECT_EQ(second.OSErrorCode(), 0);
  EXPECT_EQ(second.SocketErrorCode(), 0);
  EXPECT_EQ(Engine().LastOSErrorNumber(), 0);
}

// Shows the usual sequence after a failed system call: the open returns an invalid handle instead
// of throwing, OSError translates and notes the number, and the raise attaches it. OSError has to
// come soon after the failure, before another system call can replace the number.
TEST_F(EngineManagerTest, AFailedOpenRaisesWithTheSystemsErrorNumber) {
  EXPECT_EQ(OpenPhysicalFile(File("missing.dat"), false, false, false, false), InvalidOSFileHandle);
  EXPECT_EQ(Engine().OSError(), ErrFileNotFound);
  const EMORVATEngineError e =
      Caught([&] { Engine().RaiseError(ErrFileNotFound, "", "", "", "missing.dat"); });
  EXPECT_EQ(e.OSErrorCode(), ENOENT);
  EXPECT_EQ(e.Message(),
            "MORVAT Engine Error # 11010 Table or backup file 'missing.dat' does not exist");
}

TEST_F(EngineManagerTest, PendingNumbersBelongToTheirThread) {
  // One thread's pending number never reaches another thread's exception.
  SetLastOSError(EIO);
  Engine().OSError();
  // A placeholder that the thread overwrites, since the result has to outlive the thread to be
  // checked here.
  EMORVATEngineError other(0, "", {}, 0, 0);
  // The join makes the thread's write to other visible before the checks below read it, so no lock
  // is needed.
  std::thread([&] {
    Engine().SetSocketErrorNumber(7);
    other = Caught([&] { Engine().RaiseError(ErrConnectionLost, "host"); });
  }).join();
  EXPECT_EQ(other.OSErrorCode(), 0);
  EXPECT_EQ(other.SocketErrorCode(), 7);
  // This thread's EIO is still pending although the other thread has raised in the meantime: a
  // raise clears only the numbers of its own thread.
  const EMORVATEngineError own = Caught([&] { Engine().RaiseError(ErrUnknownOSError); });
  EXPECT_EQ(own.OSErrorCode(), EIO);
  EXPECT_EQ(own.SocketErrorCode(), 0);
}

// Each thread raises with its own table name and socket number and checks that exactly those come
// back. Thread 2, for example, uses "table2" and 3, so context leaking from a neighbour would be
// counted as wrong.
TEST_F(EngineManagerTest, ExceptionsOfThreadsRaisingTogetherKeepTheirOwnContext) {
  constexpr int ThreadCount = 4;
  constexpr int Raises = 200;
  // Each thread writes only its own element and the elements are read after the joins, so no lock
  // is needed. Keep the element type int: the elements of a std::vector<bool> share storage, and
  // neighbouring threads would then race.
  std::vector<int> wrong(ThreadCount, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < ThreadCount; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The other
    // captures are references to objects that live until after the joins.
    threads.emplace_back([&, t] {
      const std::string table = "table" + std::to_string(t);
      for (int i = 0; i < Raises; ++i) {
        // Using t + 1 keeps thread 0 away from 0, the value of a number that was never set, so a
        // lost number cannot pass as a correct one.
        Engine().SetSocketErrorNumber(t + 1);
        const EMORVATEngineError e =
            Caught([&] { Engine().RaiseError(ErrTableInUse, "", "", "", table); });
        if (e.ErrorTableName() != table || e.SocketErrorCode() != t + 1 ||
            e.Message() !=
                "MORVAT Engine Error # 10031 The table '" + table + "' is already in use")
          ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int t = 0; t < ThreadCount; ++t)
    EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// An engine error gives back its own code and the other two exception types give the general one.
// Note that std::bad_alloc is not turned into ErrOutOfMemory.
TEST_F(EngineManagerTest, ConvertExceptionToCode) {
  const EMORVATEngineError e = Caught([&] { Engine().RaiseError(ErrDuplicateKey); });
  EXPECT_EQ(TMORVATEngineManager::ConvertExceptionToCode(e), ErrDuplicateKey);
  EXPECT_EQ(TMORVATEngineManager::ConvertExceptionToCode(rtl::EConvertError("x")),
            ErrUnknownOSError);
  EXPECT_EQ(TMORVATEngineManager::ConvertExceptionToCode(std::bad_alloc()), ErrUnknownOSError);
}

// The manager is const and never initialized, so these values come from construction alone, and
// the accessors used here must stay const. The locale list is still empty because Initialize is
// what fills it.
TEST(EngineManagerSettings, DefaultsOfANewEngineManager) {
  const TMORVATEngineManager m;
  EXPECT_FALSE(m.Initialized());
  EXPECT_FALSE(m.IsServer());
  EXPECT_EQ(m.Server(), nullptr);
  EXPECT_EQ(m.LockFileName(), "morvat.lck");
  EXPECT_EQ(m.Signature(), DefaultEngineSignature);
  EXPECT_EQ(m.Signature().size(), 10u);
  EXPECT_TRUE(MD5DigestsEqual(m.SignatureDigest(), MD5DigestString(DefaultEngineSignature)));
  // The temporary extensions match the plain ones (.dat, .idx, .blb), while backup and upgrade
  // files each have their own.
  const std::pair<std::string, std::string> extensions[] = {
      {m.DataExtension(), ".dat"},        {m.IndexExtension(), ".idx"},
      {m.BlobExtension(), ".blb"},        {m.DataBackupExtension(), ".dbk"},
      {m.IndexBackupExtension(), ".ibk"}, {m.BlobBackupExtension(), ".bbk"},
      {m.DataUpgradeExtension(), ".dup"}, {m.IndexUpgradeExtension(), ".iup"},
      {m.BlobUpgradeExtension(), ".bup"}, {m.DataTempExtension(), ".dat"},
      {m.IndexTempExtension(), ".idx"},   {m.BlobTempExtension(), ".blb"}};
  for (const auto& [value, expected] : extensions)
    EXPECT_EQ(value, expected);
  EXPECT_FALSE(m.TempTablesInDatabase());
  EXPECT_EQ(m.MaxDataBufferSize(), 32768);
  EXPECT_EQ(m.MaxDataBufferCount(), 8192);
  EXPECT_EQ(m.MaxIndexBufferSize(), 65536);
  EXPECT_EQ(m.MaxIndexBufferCount(), 8192);
  EXPECT_EQ(m.MaxBlobBufferSize(), 32768);
  EXPECT_EQ(m.MaxBlobBufferCount(), 8192);
  EXPECT_EQ(m.FilterIndexThreshhold(), 1);
  EXPECT_EQ(m.ReadLockTimeout(), 90);
  EXPECT_EQ(m.WriteLockTimeout(), 90);
  EXPECT_EQ(m.TransLockTimeout(), 90);
  EXPECT_EQ(m.MaxReadLockCount(), 100);
  EXPECT_EQ(m.FunctionCount(), 0);
  EXPECT_EQ(m.LocaleList().Count(), 0);
  EXPECT_EQ(m.LastErrorNumber(), 0);
}

// The digest must follow the signature without a call to Initialize. The last check makes sure the
// digest of the default signature has not simply been left in place.
TEST(EngineManagerSettings, SettingTheSignatureRecomputesItsDigestAtOnce) {
  TMORVATEngineManager m;
  m.SetSignature("OTHERSIGN1");
  EXPECT_EQ(m.Signature(), "OTHERSIGN1");
  EXPECT_EQ(MD5DigestToHex(m.SignatureDigest()), MD5DigestToHex(MD5DigestString("OTHERSIGN1")));
  EXPECT_FALSE(MD5DigestsEqual(m.SignatureDigest(), MD5DigestString(DefaultEngineSignature)));
}

// The offsets are 0 until Initialize works them out. They count downwards from
// 9223372036854775807, the largest signed 64-bit value, so a position is found by subtracting from
// a base; adding would overflow.
TEST(EngineManagerSettings, LockLayoutIsComputedByInitializeAndKeptAcrossReset) {
  TMORVATEngineManager m;
  EXPECT_EQ(m.MaximumFileSize(), 0);
  EXPECT_EQ(m.FileLockByte(), 0);
  EXPECT_EQ(m.SemaphoreLockByte(), 0);
  m.Initialize("test.lck");
  EXPECT_EQ(m.LockFileName(), "test.lck");
  // The second pass runs after the Reset at the end of the first, with no new Initialize, and so
  // proves that the layout survives. It also calls Reset on a manager that has already been reset.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(m.MaximumFileSize(), 128000000000);
    EXPECT_EQ(m.MaximumNumRecords(), 1000000000);
    EXPECT_EQ(m.FileLockByte(), 9223372036854775807);
    EXPECT_EQ(m.RecordLockByte(), 9223372036854775807);
    EXPECT_EQ(m.FileLockRange(), 65535);
    EXPECT_EQ(m.TransLockRange(), 4096);
    EXPECT_EQ(m.ReadLockRange(), 65535);
    EXPECT_EQ(m.WriteLockRange(), 65535);
    // This equals 4096 * 65535, the transaction lock range times the read lock range.
    EXPECT_EQ(m.TransWriteLockRange(), 268431360);
    EXPECT_EQ(m.RecordLockRange(), 1000000000);
    // Each base lies directly below the region before it: FileLockByte - 65535 gives this one, and
    // taking off the transaction range of 4096 gives the ...706176 shared by the read, write and
    // transaction write bases.
    EXPECT_EQ(m.TransLockByte(), 9223372036854710272);
    EXPECT_EQ(m.ReadLockByte(), 9223372036854706176);
    EXPECT_EQ(m.WriteLockByte(), 9223372036854706176);
    EXPECT_EQ(m.TransWriteLockByte(), 9223372036854706176);
    // This is RecordLockByte less the record range of 1000000000, the same offset as the table
    // lock checked below. Semaphores are subtracted from it, so semaphore 1 lies one below.
    EXPECT_EQ(m.SemaphoreLockByte(), 9223372035854775807);
    EXPECT_EQ(m.SemaphoreLockRange(), 1024);
    // The worked offsets of the regions.
    EXPECT_EQ(m.RecordLockByte() - 1, 9223372036854775806);                    // record 1
    EXPECT_EQ(m.RecordLockByte() - m.RecordLockRange(), 9223372035854775807);  // table lock
    EXPECT_EQ(m.SemaphoreLockByte() - 1024, 9223372035854774783);              // semaphore 1024
    EXPECT_EQ(m.FileLockByte() - m.FileLockRange(), 9223372036854710272);      // lock file
    // The factor moves the position down by a whole range of 65535 at a time: factor 1 gives
    // ...640641, and factor 2 would give ...575106.
    EXPECT_EQ(m.ReadLockByte() - 1 * m.ReadLockRange(), 9223372036854640641);  // table ID 1
    EXPECT_EQ(m.TransWriteLockByte() - m.TransWriteLockRange(), 9223372036586274816);
    m.Reset();
  }
}

// A file of a registry that counts its destruction.
class TCountedFile : public TMORVATMemoryFile {
 public:
  TCountedFile(TMORVATEngineManager& Owner, int& Freed)
      : TMORVATMemoryFile(Owner, "counted"), FFreed(Freed) {}
  ~TCountedFile() override { ++FFreed; }

 private:
  // Refers to a counter owned by the test, which must still exist when the file is destroyed.
  int& FFreed;
};

// Two passes show that a manager can be initialized again after Reset. Everything is checked in
// the second pass as in the first, so nothing may be left over from the earlier round.
TEST(EngineManagerLifeCycle, ResetEmptiesWhatInitializeAndTheEngineBuilt) {
  TMORVATEngineManager m;
  int freed = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    m.Initialize("morvat.lck");
    EXPECT_TRUE(m.Initialized());
    EXPECT_GT(m.LocaleList().Count(), 1);
    TMORVATSessionManager* session = nullptr;
    // The pointer is filled in by the call, while the session itself is kept in the manager's
    // list. Reset empties that list, so session must not be used after it.
    m.StartSession(session);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(&session->EngineManager(), &m);
    // The test keeps no shared_ptr of its own, so once Reset empties the lists the files are
    // destroyed and counted.
    m.PhysicalFileList().Insert(0, std::make_shared<TCountedFile>(m, freed));
    m.MemoryFileList().Insert(0, std::make_shared<TCountedFile>(m, freed));
    m.Reset();
    EXPECT_FALSE(m.Initialized());
    EXPECT_EQ(m.SessionManagerList().Count(), 0);
    EXPECT_EQ(m.PhysicalFileList().Count(), 0);
    EXPECT_EQ(m.MemoryFileList().Count(), 0);
    EXPECT_EQ(m.LocaleList().Count(), 0);
    // Both files of each pass must be gone by now: 2 after the first pass and 4 after the second.
    EXPECT_EQ(freed, 2 * (round + 1));
  }
}

// Sessions can be started without Initialize. Closing the first takes it out of the list, and the
// second moves up to index 0.
TEST(EngineManagerLifeCycle, SessionsStartAndClose) {
  TMORVATEngineManager m;
  TMORVATSessionManager* first = nullptr;
  TMORVATSessionManager* second = nullptr;
  m.StartSession(first);
  m.StartSession(second);
  EXPECT_EQ(m.SessionManagerList().Count(), 2);
  m.CloseSession(first);
  // An ASSERT, since the next line reads index 0 and needs the list to hold an entry.
  ASSERT_EQ(m.SessionManagerList().Count(), 1);
  EXPECT_EQ(m.SessionManagerList().GetObject(0), second);
}

// A server with no behaviour beyond a name, which is public so that the test can see which
// settings reached the factory.
class TTestServer : public TMORVATServer {
 public:
  explicit TTestServer(std::string Name) : FName(std::move(Name)) {}
  std::string FName;
};

// Server mode and the factory are both set before Initialize, which is the step that creates the
// server. The first attempt has no factory and must fail cleanly enough that the same manager can
// be initialized afterwards.
TEST(EngineManagerLifeCycle, AServerEngineMakesItsServerAtInitialize) {
  TMORVATEngineManager m;
  m.SetIsServer(true);
  TMORVATServerSettings settings;
  settings.ServerName = "MORVATSRV";
  settings.MainPort = 12005;
  // Without the server code the engine cannot start as a server.
  const EMORVATEngineError e = Caught([&] { m.Initialize("morvat.lck", settings); });
  EXPECT_EQ(e.ErrorCode(), ErrConnectFailed);
  // The failed start leaves no half-built state: the manager is not marked as initialized and its
  // locale list is empty.
  EXPECT_FALSE(m.Initialized());
  EXPECT_EQ(m.LocaleList().Count(), 0);

  // The factory builds the name from the settings passed to Initialize, here "MORVATSRV" and
  // 12005, giving "MORVATSRV:12005". It returns a unique_ptr, so the manager takes ownership of
  // the server.
  m.SetServerFactory([](TMORVATEngineManager&, const TMORVATServerSettings& s) {
    return std::make_unique<TTestServer>(s.ServerName + ":" + std::to_string(s.MainPort));
  });
  m.Initialize("morvat.lck", settings);
  ASSERT_NE(m.Server(), nullptr);
  // The downcast is valid because the factory above makes nothing but TTestServer objects.
  EXPECT_EQ(static_cast<TTestServer*>(m.Server())->FName, "MORVATSRV:12005");
  m.Reset();
  EXPECT_EQ(m.Server(), nullptr);
}

// Needs a process with no engine manager at the start, so a test that creates one has to free it
// again. A second create throws instead of replacing the first, which would leave existing
// references dangling.
TEST(EngineManagerHolder, OneEngineManagerPerProcess) {
  EXPECT_THROW(GetEngineManager(), rtl::Exception);
  TMORVATEngineManager& created = CreateEngineManager();
  EXPECT_EQ(&GetEngineManager(), &created);
  EXPECT_THROW(CreateEngineManager(), rtl::Exception);
  // The reference created is invalid from here on.
  FreeEngineManager();
  EXPECT_THROW(GetEngineManager(), rtl::Exception);
  FreeEngineManager();  // nothing to free
}

// While the process's engine manager exists, an import parser's error is an
// engine error with the parser's code, names, message, line and column.
TEST_F(EngineManagerTest, ImportParserErrorsAreRaisedAsEngineErrors) {
  // The quote after the comma is never closed, so the parser reaches the end of the text while
  // still inside the second field.
  const char text[] = "a,'b";
  TMORVATImportParser parser(nullptr);
  parser.SetFieldDelimiter(',');
  // The code, names and context are set before parsing starts, because the error is raised from
  // inside NextToken and can only carry what the parser has by then.
  parser.SetErrorCode(ErrImport);
  parser.SetErrorDBName("shop");
  parser.SetErrorTableName("customers");
  parser.SetErrorContext("import data");
  parser.SetExpression(text);
  try {
    // The body is empty because NextToken does the work. The loop is expected to end by exception;
    // getting to the end token means the open quote went unnoticed, and FAIL reports it.
    while (parser.NextToken() != ImportTokenEnd) {
    }
    FAIL() << "an unclosed quote was accepted";
  } catch (const EMORVATEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), ErrImport);
    EXPECT_EQ(e.ErrorDatabaseName(), "shop");
    EXPECT_EQ(e.ErrorTableName(), "customers");
    EXPECT_NE(e.ErrorMessage().find("import data"), std::string::npos) << e.ErrorMessage();
    // The text has a single line, so this shows that lines are counted from 1. The column is only
    // required to be above 0, which leaves its exact position open.
    EXPECT_EQ(e.ErrorLine(), 1);
    EXPECT_GT(e.ErrorColumn(), 0);
    EXPECT_NE(e.Message().find("during the import into the table 'customers'"), std::string::npos)
        << e.Message();
  }
}

// The version byte is an index into the texts, so 3 gives "1.08" and 4 gives "2.00". A new version
// needs a new text here, a higher loop bound, and a change to the invalid values below, where 7 is
// the first one past the end.
TEST(EngineManagerVersions, ValidVersionAndVersionToStr) {
  const char* const texts[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00", "4.00"};
  for (std::uint8_t v = 0; v < 7; ++v) {
    EXPECT_TRUE(TMORVATEngineManager::ValidVersion(v));
    EXPECT_EQ(TMORVATEngineManager::VersionToStr(v), texts[v]);
  }
  // An unknown version gives an empty string instead of raising; 255 is the largest value the byte
  // can hold.
  for (std::uint8_t v : {7, 8, 255}) {
    EXPECT_FALSE(TMORVATEngineManager::ValidVersion(v));
    EXPECT_EQ(TMORVATEngineManager::VersionToStr(v), "");
  }
}

}  // namespace
}  // namespace morvat
