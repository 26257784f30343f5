/*
 * Checks that replacing the process-wide settings leaves earlier snapshots unchanged, and that the
 * default name tables are in calendar order.
 */
#include "platform/rtl/format_settings.h"

#include <gtest/gtest.h>

namespace rtl {
namespace {

// Restores the process's settings when a test ends.
class FormatSettingsTest : public testing::Test {
 protected:
  void TearDown() override { SetFormatSettings(FSaved); }

 private:
  // Copied while the fixture is constructed, before the test body can replace the settings.
  TFormatSettings FSaved = *FormatSettings();
};

TEST_F(FormatSettingsTest, SwapLeavesTakenSnapshotsAlone) {
  // Holding this pointer keeps the old record alive after the swap.
  const auto before = FormatSettings();
  TFormatSettings danish;
  danish.DecimalSeparator = ',';
  danish.ThousandSeparator = '.';
  danish.LongMonthNames[0] = "januar";
  SetFormatSettings(danish);

  const auto after = FormatSettings();
  EXPECT_EQ(after->DecimalSeparator, ',');
  EXPECT_EQ(after->ThousandSeparator, '.');
  EXPECT_EQ(after->LongMonthNames[0], "januar");
  EXPECT_EQ(before->DecimalSeparator, '.');
  EXPECT_EQ(before->LongMonthNames[0], "January");
}

// Needs no fixture, as it reads only a local default record.
TEST(FormatSettingsDefaultsTest, NamesInOrder) {
  const TFormatSettings settings;
  EXPECT_EQ(settings.ShortMonthNames[11], "Dec");
  EXPECT_EQ(settings.LongMonthNames[8], "September");
  EXPECT_EQ(settings.ShortDayNames[0], "Sun");
  EXPECT_EQ(settings.LongDayNames[6], "Saturday");
}

}  // namespace
}  // namespace rtl
