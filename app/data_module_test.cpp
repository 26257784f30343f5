#include "app/data_module.h"

#include <gtest/gtest.h>

#include "app/app_test_fixture.h"

namespace data_module_test {

using mtest::AppTest;

TEST_F(AppTest, DebtorNameOfKnownAndUnknownCustomers) {
  AddCustomer(u"100", u"AKTIV", u"Jensen");
  EXPECT_EQ(DM->DebtorName(u"100"), u"Jensen");
  EXPECT_EQ(DM->DebtorName(u"101"), u"Debitor er IKKE fundet.");
}

}  // namespace data_module_test
