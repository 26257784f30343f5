#pragma once

// Test fixture of the application: the components' start-up and shutdown,
// the test's own folder holding a new database made by
// CreateApplicationTables, the data module connected to it with its
// datasets open, and a fake engine clock (today Wednesday 5 March 2025,
// noon) that drives the application's waits and dates.
//
//   TEST_F(AppTest, Something) {
//     AddCustomer(u"100", u"AKTIV");
//     EXPECT_EQ(DM->DebtorName(u"100"), u"Kunde 100");
//   }

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "app/app_clock.h"
#include "app/app_tables.h"
#include "app/data_module.h"
#include "app/user_messages.h"
#include "engine/components/components_test_fixture.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/format_settings.h"
#include "platform/ui/application.h"
#include "platform/ui/clock.h"
#include "testing/engine/fake_clock.h"
#include "testing/ui/ui_fixture.h"

namespace mtest {

// The Qt application of the test process (offscreen), for the popup and the
// message dialogs.
inline testing::Environment* const AppQtEnvironment =
    testing::AddGlobalTestEnvironment(new TQtEnvironment);

// Its helpers are public, so that tables of cases can call them.
class AppTest : public ComponentsTest {
 public:
  void SetUp() override {
    ComponentsTest::SetUp();
    SavedFormats = *rtl::FormatSettings();
    Clock->SetNow(rtl::EncodeDate(2025, 3, 5) + 0.5);
    Engine().SetClock(Clock);
    tolva::UseEngineClock();
    // Errors reach the windows' display in Danish, the originals the log.
    tolva::InstallUserMessages();
    tolva::SetProgramLogFolder(FolderWithDelimiter());
    DM = std::make_unique<tolva::TDM>();
    DM->Connect(FolderWithDelimiter());
    tolva::CreateApplicationTables(*DM->Database);
    DM->OpenDatasets();
  }
  void TearDown() override {
    DM.reset();
    ui::SetExceptionText(nullptr);
    tolva::SetProgramLogFolder({});
    ui::SetClock(nullptr);
    Engine().SetClock(nullptr);
    rtl::SetFormatSettings(SavedFormats);
    ComponentsTest::TearDown();
  }

  std::u16string FolderWithDelimiter() const {
    std::u16string folder = Folder();
    if (folder.empty() || folder.back() != u'/') folder += u'/';
    return folder;
  }

  // Posts a customer with a number, status and name ("Kunde " + number
  // unless given).
  void AddCustomer(const std::u16string& Konto, const std::u16string& Status,
                   std::u16string Navn = {}) {
    morvat::TMORVATTable& t = *DM->TStamOpl2;
    t.Insert();
    t.FieldByName(u"Konto")->SetAsString(Konto);
    t.FieldByName(u"PBSStatus")->SetAsString(Status);
    t.FieldByName(u"Navn")->SetAsString(Navn.empty() ? u"Kunde " + Konto : Navn);
    t.Post();
  }

  // Changes one field of the settings row.
  void SetSystem(std::u16string_view Field, const dataset::Variant& Value) {
    DM->TSystem->First();
    DM->TSystem->Edit();
    DM->TSystem->FieldByName(Field)->SetValue(Value);
    DM->TSystem->Post();
  }

  // Changes the process's formats (put back after the test): dates as the
  // application shows them, "dd.mm.yyyy", and whatever Change sets.
  void UseDanishDates(const std::function<void(rtl::TFormatSettings&)>& Change = {}) {
    rtl::TFormatSettings settings = *rtl::FormatSettings();
    settings.ShortDateFormat = "dd.mm.yyyy";
    settings.DateSeparator = '.';
    if (Change) Change(settings);
    rtl::SetFormatSettings(settings);
  }

  rtl::TFormatSettings SavedFormats;
  std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();
  std::unique_ptr<tolva::TDM> DM;
};

}  // namespace mtest
