/*
 * Checks what is left in TEMPDATA, how often the rollback callback runs and whether a transaction
 * stays open after InOwnTransaction succeeds, fails, or runs within a transaction of the caller.
 * Run adds one row before it may throw, so a failure has something to undo.
 */
#include "app/own_transaction.h"

#include <gtest/gtest.h>

#include "app/app_test_fixture.h"
#include "platform/rtl/exceptions.h"

namespace own_transaction_test {

// Rows of the scratch table TEMPDATA written inside the transaction.
class OwnTransaction : public mtest::AppTest {
 protected:
  void AddRow(int Nummer) {
    morvat::TMORVATTable& t = *DM->TTempData;
    t.Append();
    t.FieldByName(u"Nummer")->SetAsInteger(Nummer);
    t.Post();
  }
  int Rows() {
    DM->TTempData->Refresh();
    return DM->TTempData->RecordCount();
  }
  int AfterRollbacks = 0;
  void Run(bool Fail) {
    tolva::InOwnTransaction(
        *DM->Database,
        [&] {
          AddRow(1);
          if (Fail) throw rtl::Exception("disk full");
        },
        [&] { ++AfterRollbacks; });
  }
};

TEST_F(OwnTransaction, CommittedOrRolledBackUnlessTheCallerHasOne) {
  Run(/*Fail=*/false);
  EXPECT_EQ(Rows(), 1);
  EXPECT_FALSE(DM->Database->InTransaction());

  EXPECT_THROW(Run(/*Fail=*/true), rtl::Exception);
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(AfterRollbacks, 1);
  EXPECT_FALSE(DM->Database->InTransaction());

  // Inside the caller's transaction the caller decides.
  DM->Database->StartTransaction();
  // The failed body's row stays in the caller's transaction, so the commit below keeps it: 1 row
  // from the first run and this one make 2.
  EXPECT_THROW(Run(/*Fail=*/true), rtl::Exception);
  EXPECT_TRUE(DM->Database->InTransaction());
  EXPECT_EQ(AfterRollbacks, 1);
  DM->Database->Commit();
  EXPECT_EQ(Rows(), 2);
}

}  // namespace own_transaction_test
