// The engine exception as the components' callers see it: raised by the
// engine manager of the engine instance.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/components/components_test_fixture.h"
#include "engine/storage/engine_manager.h"

namespace {

using namespace morvat;

class EngineExceptionTest : public mtest::ComponentsTest {
 protected:
  // Raises through the engine manager and hands back a copy of the caught exception, so that a
  // test can inspect it after the handler has ended. An exception of another type is not caught
  // here and fails the test by itself.
  static EMORVATEngineError Raised(TMORVATErrorCode Code, const TMORVATErrorNames& Names = {}) {
    try {
      Engine().RaiseError(Code, Names);
    } catch (const EMORVATEngineError& E) {
      return E;
    }
    // Reached only when RaiseError returns normally. ADD_FAILURE records the failure without
    // leaving the function, so a value must still be returned; its code 0 matches none of the
    // codes the tests expect.
    ADD_FAILURE() << "no exception";
    return EMORVATEngineError(0, "", {}, 0, 0);
  }
};

TEST_F(EngineExceptionTest, TheMessageIsTheCodeAndTheEnginesTextWithTheNames) {
  const EMORVATEngineError e = Raised(ErrRecordChanged, {.TableName = "Kunder"});
  EXPECT_EQ(e.ErrorCode(), 8708);
  EXPECT_EQ(e.Message(),
            "MORVAT Engine Error # 8708 Record has been changed or deleted by another user, "
            "session, or table cursor in the table 'Kunder'");
  EXPECT_EQ(e.ErrorTableName(), "Kunder");
  // A database error of the framework's kind.
  EXPECT_NE(dynamic_cast<const rtl::EDatabaseError*>(&e), nullptr);
  // The static conversion gets the number back from the exception object alone, without a manager
  // instance.
  EXPECT_EQ(TMORVATEngineManager::ConvertExceptionToCode(e), 8708);
}

TEST_F(EngineExceptionTest, AnUnknownCodeKeepsItsCodeAndTheGenericText) {
  // The generic text has no place for a name, yet the database name must still be kept in the
  // exception.
  const EMORVATEngineError e = Raised(12345, {.DatabaseName = "Data"});
  EXPECT_EQ(e.ErrorCode(), 12345);
  EXPECT_EQ(e.Message(), "MORVAT Engine Error # 12345 An unknown error occurred");
  EXPECT_EQ(e.ErrorDatabaseName(), "Data");
}

TEST_F(EngineExceptionTest, OperatingSystemAndSocketNumbersAreZeroUnlessSaved) {
  EMORVATEngineError e = Raised(ErrFileNotFound, {.TableName = "Kunder"});
  EXPECT_EQ(e.OSErrorCode(), 0);
  EXPECT_EQ(e.SocketErrorCode(), 0);
  // Must come before the raise that is to carry it: the next raise takes the number and clears it.
  Engine().SetSocketErrorNumber(104);
  e = Raised(ErrConnectionLost, {.RemoteName = "vaert"});
  EXPECT_EQ(e.SocketErrorCode(), 104);
  EXPECT_EQ(e.ErrorRemoteName(), "vaert");
  // Taken by that raise: the next one carries none.
  EXPECT_EQ(Raised(ErrConnectionLost).SocketErrorCode(), 0);
}

TEST_F(EngineExceptionTest, EveryContextFieldComesFromItsOwnRaise) {
  const EMORVATEngineError e = Raised(11949, {.RemoteName = "r",
                                              .UserName = "u",
                                              .DatabaseName = "d",
                                              .TableName = "t",
                                              .FieldName = "f",
                                              .IndexName = "i",
                                              .Message = "m",
                                              .ProcedureName = "p",
                                              .EventName = "e",
                                              .Line = 3,
                                              .Column = 7});
  EXPECT_EQ(e.Message(), "MORVAT Engine Error # 11949 SQL parsing error - m at line 3, column 7");
  // Each name is a different letter, so the joined string shows a mix-up as well as a loss: table
  // and field swapped would give "rudftimpe".
  EXPECT_EQ(e.ErrorRemoteName() + e.ErrorUserName() + e.ErrorDatabaseName() + e.ErrorTableName() +
                e.ErrorFieldName() + e.ErrorIndexName() + e.ErrorMessage() +
                e.ErrorProcedureName() + e.ErrorEventName(),
            "rudtfimpe");
  EXPECT_EQ(e.ErrorLine(), 3);
  EXPECT_EQ(e.ErrorColumn(), 7);
}

// The record of the last error is one per process; each exception still
// carries the names of its own raise.
TEST_F(EngineExceptionTest, ThreadsRaisingAtOnceEachGetTheirOwnNames) {
  constexpr int Rounds = 2000;
  std::atomic<int> wrong{0};
  // Runs on both threads at once. It counts mismatches in the atomic instead of asserting in the
  // loop, so up to 4000 raises end in one check.
  const auto raise = [&](const std::string& Table) {
    for (int i = 0; i < Rounds; ++i) {
      try {
        Engine().RaiseError(ErrRecordChanged, {.TableName = Table});
      } catch (const EMORVATEngineError& E) {
        // Both the stored name and the formatted text must be this thread's own: the thread
        // raising for Alfa must find 'Alfa', quotes included, in its message.
        if (E.ErrorTableName() != Table || E.Message().find("'" + Table + "'") == std::string::npos)
          ++wrong;
      }
    }
  };
  std::thread a(raise, "Alfa");
  std::thread b(raise, "Bravo");
  // Both joins must precede the check and the end of the test, since the threads use wrong by
  // reference.
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
