// Tests of the data module's draft validation and its file and result logs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_test_fixture.h"
#include "platform/rtl/unicode_text.h"

namespace draft_validation_test {

using morvat::TMORVATTable;

// The fixture fills the draft and the sent log through the data module's second table objects,
// while validation walks TAdvisKladde. A test that adds lines may therefore refresh TAdvisKladde
// before validating, and Statuses refreshes its own table before it reads back what validation
// posted.
class DraftValidationTest : public mtest::AppTest {
 public:
  void SetUp() override {
    AppTest::SetUp();
    // Customers 1 and 4 are active, so only their lines reach the duplicate checks. Lines of 2 and
    // 3 take the customer's PBSStatus as their status and do not make the result false.
    AddCustomer(u"1", u"AKTIV");
    AddCustomer(u"2", u"OPRET");
    AddCustomer(u"3", u"PASSIV");
    AddCustomer(u"4", u"AKTIV");
    // Sent before: customer 1's invoice F1 with identifier U1, and a line of
    // customer 1 with neither.
    AddSent(u"1", u"F1", u"U1");
    // This row gives a lookup of an empty invoice number or identifier something to find. Without
    // it, the empty-value cases would pass even if ValidateDraftLines stopped skipping empty
    // values.
    AddSent(u"1", u"", u"");
  }

  // A sent line (ADVISLOG) or a draft line (ADVISDEB).
  void AddSent(const std::u16string& Konto, const std::u16string& FakturaNr,
               const std::u16string& UnikID) {
    AddTo(*DM->TAdvisLog2, Konto, FakturaNr, UnikID);
  }
  void AddLine(const std::u16string& Konto, const std::u16string& FakturaNr,
               const std::u16string& UnikID) {
    AddTo(*DM->TAdvisKladde2, Konto, FakturaNr, UnikID);
  }
  // Serves both tables because they share these three fields. Status is not set, so a new draft
  // line starts with an empty one, which the rollback test relies on.
  static void AddTo(TMORVATTable& Table, const std::u16string& Konto,
                    const std::u16string& FakturaNr, const std::u16string& UnikID) {
    Table.Insert();
    Table.FieldByName(u"Konto")->SetAsString(Konto);
    Table.FieldByName(u"FakturaNr")->SetAsString(FakturaNr);
    Table.FieldByName(u"UnikID")->SetAsString(UnikID);
    Table.Post();
  }

  void ClearDraft() {
    DM->TAdvisKladde2->First();
    while (!DM->TAdvisKladde2->IsEmpty())
      DM->TAdvisKladde2->Delete();
    // The deletes went through TAdvisKladde2; the view that validation walks has to be brought up
    // to date separately.
    DM->TAdvisKladde->Refresh();
  }

  std::vector<std::u16string> Statuses() {
    std::vector<std::u16string> statuses;
    TMORVATTable& t = *DM->TAdvisKladde2;
    t.Refresh();
    for (t.First(); !t.Eof(); t.Next())
      statuses.push_back(t.FieldByName(u"Status")->AsString());
    return statuses;
  }
};

TEST_F(DraftValidationTest, StatusOfALine) {
  struct TCase {
    const char* Name;
    bool CheckInvoice;
    bool CheckUniqueID;
    const char16_t* Konto;
    const char16_t* FakturaNr;
    const char16_t* UnikID;
    const char16_t* Status;
    bool Result;
  };
  // The rows also pin the keys of the lookups. An invoice is sought together with its customer, so
  // F1 sent for customer 1 leaves customer 4 at OK, but an identifier is sought alone, so U1
  // blocks customer 4 too. With both checks failing, FEJL_KF is set first and then replaced by
  // FEJL_ID.
  const TCase cases[] = {
      {"unknown customer", false, false, u"9", u"F9", u"", u"FEJL", false},
      {"unknown customer, checks on", true, true, u"9", u"F1", u"U1", u"FEJL", false},
      {"agreement being made", true, true, u"2", u"F1", u"U1", u"OPRET", true},
      {"agreement cancelled", false, false, u"3", u"", u"", u"PASSIV", true},
      {"active, checks off", false, false, u"1", u"F1", u"U1", u"OK", true},
      {"invoice sent before", true, false, u"1", u"F1", u"", u"FEJL_KF", false},
      {"invoice sent before, other case", true, false, u"1", u"f1", u"", u"FEJL_KF", false},
      {"invoice of another customer", true, false, u"4", u"F1", u"", u"OK", true},
      {"new invoice", true, false, u"1", u"F2", u"", u"OK", true},
      {"empty invoice number never a duplicate", true, false, u"1", u"", u"", u"OK", true},
      {"identifier sent before", false, true, u"4", u"F7", u"U1", u"FEJL_ID", false},
      {"identifier overrides invoice", true, true, u"1", u"F1", u"U1", u"FEJL_ID", false},
      {"empty identifier never a duplicate", false, true, u"1", u"F1", u"", u"OK", true},
      {"new identifier", true, true, u"1", u"F2", u"U2", u"OK", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SetSystem(u"KladdeChkKtoFakt", c.CheckInvoice);
    SetSystem(u"KladdeChkUnikID", c.CheckUniqueID);
    // Each case needs a draft of exactly one line, since the statuses are compared with a
    // one-element list.
    ClearDraft();
    AddLine(c.Konto, c.FakturaNr, c.UnikID);
    EXPECT_EQ(DM->ValidateDraft(), c.Result);
    EXPECT_EQ(Statuses(), std::vector<std::u16string>{c.Status});
  }
}

TEST_F(DraftValidationTest, EveryLineIsMarkedAndTheCustomerViewLeftOnTheLast) {
  SetSystem(u"KladdeChkKtoFakt", true);
  AddLine(u"1", u"F1", u"");  // duplicate
  AddLine(u"4", u"F2", u"");
  AddLine(u"2", u"F3", u"");
  AddLine(u"3", u"F4", u"");
  DM->TAdvisKladde->Refresh();
  EXPECT_FALSE(DM->ValidateDraft());
  EXPECT_EQ(Statuses(), (std::vector<std::u16string>{u"FEJL_KF", u"OK", u"OPRET", u"PASSIV"}));
  // The last draft line belongs to customer 3, and its key search is the last one made, so the
  // customer view stays there after the walk.
  EXPECT_EQ(DM->TStamOpl->FieldByName(u"Konto")->AsString(), u"3");
  EXPECT_EQ(DM->TStamOpl->IndexName(), u"KontoIdx");
  // Validating again writes nothing; an empty draft is valid.
  int posts = 0;
  // BeforePost runs once for each line written, which makes rewrites of unchanged lines visible.
  DM->TAdvisKladde->BeforePost = [&](dataset::TDataSet*) { ++posts; };
  EXPECT_FALSE(DM->ValidateDraft());
  EXPECT_EQ(posts, 0);
  EXPECT_EQ(Statuses(), (std::vector<std::u16string>{u"FEJL_KF", u"OK", u"OPRET", u"PASSIV"}));
  // Only the lines whose status changes are written; a status longer than
  // the field is kept as the field holds it.
  DM->TStamOpl2->FindKey({dataset::Variant(u"4")});
  DM->TStamOpl2->Edit();
  // Ten characters go in and the draft's field holds eight, so the line gets SENDT_NE. The verdict
  // is cut before it is compared with the stored status; compared at full length it would differ
  // on every run and the line would be posted again, where the second run below expects no further
  // post.
  DM->TStamOpl2->FieldByName(u"PBSStatus")->SetAsString(u"SENDT_NETS");
  DM->TStamOpl2->Post();
  DM->TStamOpl->Refresh();
  EXPECT_FALSE(DM->ValidateDraft());
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(Statuses(),
            (std::vector<std::u16string>{u"FEJL_KF", u"SENDT_NE", u"OPRET", u"PASSIV"}));
  EXPECT_FALSE(DM->ValidateDraft());
  EXPECT_EQ(posts, 1);
  // The handler refers to the local counter, so it must be gone before the test returns.
  DM->TAdvisKladde->BeforePost = nullptr;
  ClearDraft();
  EXPECT_TRUE(DM->ValidateDraft());
}

TEST_F(DraftValidationTest, LinesLeavingAFilteredDraftAreNotSkipped) {
  // The draft page may show only the lines in error; lines that become
  // valid leave that view while the validation walks it.
  SetSystem(u"KladdeChkKtoFakt", true);
  // F1 is already in the sent log from SetUp, so all four draft lines start as duplicates.
  for (const char16_t* invoice : {u"F2", u"F3", u"F4"})
    AddSent(u"1", invoice, u"");
  for (const char16_t* invoice : {u"F1", u"F2", u"F3", u"F4"})
    AddLine(u"1", invoice, u"");
  DM->TAdvisKladde->Refresh();
  EXPECT_FALSE(DM->ValidateDraft());
  DM->TAdvisKladde->SetFilter(u"Status <> 'OK'");
  DM->TAdvisKladde->SetFiltered(true);
  EXPECT_EQ(DM->TAdvisKladde->RecordCount(), 4);
  // Invoice checks off: every line shown becomes valid.
  SetSystem(u"KladdeChkKtoFakt", false);
  EXPECT_TRUE(DM->ValidateDraft());
  EXPECT_EQ(Statuses(), (std::vector<std::u16string>{u"OK", u"OK", u"OK", u"OK"}));
}

TEST_F(DraftValidationTest, AFailedPostLeavesTheDraftAsItWas) {
  AddLine(u"1", u"F7", u"");
  AddLine(u"9", u"F8", u"");
  AddLine(u"4", u"F9", u"");
  DM->TAdvisKladde->Refresh();
  int posts = 0;
  DM->TAdvisKladde->BeforePost = [&](dataset::TDataSet*) {
    // The first line has been posted by then, so the empty statuses expected below show that it
    // was rolled back, not just that the second was never written.
    if (++posts == 2) throw rtl::Exception("disk full");
  };
  EXPECT_THROW(DM->ValidateDraft(), rtl::Exception);
  DM->TAdvisKladde->BeforePost = nullptr;
  // The throw comes while the line is in edit; the cancel on leaving ValidateDraftLines brings the
  // dataset back to browsing.
  EXPECT_EQ(DM->TAdvisKladde->State(), dataset::dsBrowse);
  EXPECT_FALSE(DM->Database->InTransaction());
  EXPECT_EQ(Statuses(), (std::vector<std::u16string>{u"", u"", u""}));
  // In the caller's transaction the caller decides.
  DM->Database->StartTransaction();
  EXPECT_FALSE(DM->ValidateDraft());
  // Validation joined the open transaction and did not commit it, so the caller's rollback also
  // takes back the statuses.
  EXPECT_TRUE(DM->Database->InTransaction());
  DM->Database->Rollback();
  EXPECT_EQ(Statuses(), (std::vector<std::u16string>{u"", u"", u""}));
  EXPECT_FALSE(DM->ValidateDraft());
  EXPECT_EQ(Statuses(), (std::vector<std::u16string>{u"OK", u"FEJL", u"OK"}));
}

class FileLogTest : public mtest::AppTest {
 public:
  std::u16string Path(const std::string& Name) { return rtl::AnsiToWide(File(Name)); }
};

TEST_F(FileLogTest, WaitsThenStoresTheFileAsItIs) {
  // Code page 865 bytes (æ, Ø) and line ends, kept as they are.
  const std::string content = "0 Opkr\x91vning \x9D\x92\r\nslut\r\n";
  const std::string name = "PBSDataSend_med_et_meget_langt_navn.TXT";
  // The file is written while the log waits for its writer.
  auto stepping = std::make_shared<mtest::TSteppingClock>();
  stepping->FClock.SetNow(rtl::EncodeDate(2025, 3, 5) + 0.5);
  bool written = false;
  // The file comes into being only during the pause, so a read made before waiting would fail. The
  // flag keeps later sleeps from writing it again.
  stepping->OnSleep = [&] {
    if (!written) FTemp.WriteFile(name, content);
    written = true;
  };
  Engine().SetClock(stepping);
  DM->AddFileLogRow(Path(name), u"Opkrævninger dannet");
  EXPECT_EQ(stepping->FClock.Elapsed(), 500u);

  TMORVATTable& log = *DM->TFilLog;
  ASSERT_EQ(log.RecordCount(), 1);
  EXPECT_EQ(log.FieldByName(u"FilType")->AsString(), u"Opkrævninger dannet");
  // The name has 39 characters; the log keeps the first 30, which drops "_navn.TXT".
  EXPECT_EQ(log.FieldByName(u"FilNavn")->AsString(), rtl::AnsiToWide(name.substr(0, 30)));
  EXPECT_EQ(log.FieldByName(u"Dato")->AsDateTime(), rtl::EncodeDate(2025, 3, 5));
  // The time is taken after the pause: noon is 0.5 of a day, plus 500 of its 86,400,000
  // milliseconds.
  EXPECT_DOUBLE_EQ(log.FieldByName(u"Klokken")->AsDateTime(), 0.5 + 500.0 / 86400000.0);
  EXPECT_EQ(rtl::WideToAnsi(log.FieldByName(u"FilIndhold")->AsString()), content);

  // The grid goes to the newest row.
  FTemp.WriteFile("Aftaler.TXT", "A");
  DM->AddFileLogRow(Path("Aftaler.TXT"), u"Aftaler dannet");
  EXPECT_EQ(log.RecordCount(), 2);
  EXPECT_EQ(log.FieldByName(u"FilNavn")->AsString(), u"Aftaler.TXT");
  // Also when the clock was set back: the new row is then not the last.
  stepping->FClock.SetNow(rtl::EncodeDate(2025, 3, 4) + 0.5);
  FTemp.WriteFile("Tidligere.TXT", "T");
  DM->AddFileLogRow(Path("Tidligere.TXT"), u"Aftaler sendt");
  EXPECT_EQ(log.FieldByName(u"FilNavn")->AsString(), u"Tidligere.TXT");
  EXPECT_EQ(log.RecNo(), 1);
}

TEST_F(FileLogTest, AFileThatCannotBeReadPostsNoRow) {
  const std::string big = File("big.TXT");
  { std::ofstream out(big); }
  // Truncating upwards gives the file its size without writing the content. One byte over the
  // limit is refused from the reported size, before anything is read.
  ASSERT_EQ(::truncate(big.c_str(), tolva::MaxLoggedFileSize + 1), 0);
  FTemp.WriteFile("exact.TXT", "");
  ASSERT_EQ(::truncate(File("exact.TXT").c_str(), 1000), 0);
  struct TCase {
    const char* Name;
    std::string File;
  };
  const TCase cases[] = {
      {"missing", "missing.TXT"},
      {"a folder", ""},
      {"over 64 MB", "big.TXT"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // An empty name stands for the test's own folder. A folder can be opened for reading, so it is
    // the check of the file's kind that refuses it.
    const std::string path = c.File.empty() ? Dir() : File(c.File);
    try {
      DM->AddFileLogRow(rtl::AnsiToWide(path), u"Opkrævninger sendt");
      ADD_FAILURE() << "no error";
    } catch (const rtl::Exception& E) {
      EXPECT_NE(E.Message().find(path), std::string::npos) << E.Message();
    }
    // The file is read before the row is inserted, so a failure leaves no half-made row to cancel.
    EXPECT_EQ(DM->TFilLog2->State(), dataset::dsBrowse);
    EXPECT_EQ(DM->TFilLog2->RecordCount(), 0);
  }
  DM->AddFileLogRow(Path("exact.TXT"), u"Opkrævninger sendt");
  EXPECT_EQ(DM->TFilLog2->RecordCount(), 1);
}

TEST_F(FileLogTest, ResultLog) {
  // The amount is a scaled integer, and the same integer is expected back from AsCurrency.
  DM->AddResultLogRow(u"10", u"Indbetaling", u"INDBETALT", 1234 * 10000,
                      rtl::EncodeDate(2025, 3, 3));
  DM->AddResultLogRow(u"11", u"Aftale", u"TILGANG", 0, rtl::EncodeDate(2025, 3, 4));
  TMORVATTable& log = *DM->TLogFil2;
  ASSERT_EQ(log.RecordCount(), 2);
  log.First();
  EXPECT_EQ(log.FieldByName(u"Konto")->AsString(), u"10");
  EXPECT_EQ(log.FieldByName(u"Tekst")->AsString(), u"Indbetaling");
  EXPECT_EQ(log.FieldByName(u"Status")->AsString(), u"INDBETALT");
  EXPECT_EQ(log.FieldByName(u"Belob")->AsCurrency(), 1234 * 10000);
  EXPECT_EQ(log.FieldByName(u"Dato")->AsDateTime(), rtl::EncodeDate(2025, 3, 3));
  // Dato is the caller's date, but Klokken is the time of day from the clock, here noon.
  EXPECT_DOUBLE_EQ(log.FieldByName(u"Klokken")->AsDateTime(), 0.5);
  DM->ClearResultLog();
  EXPECT_EQ(log.RecordCount(), 0);
}

}  // namespace draft_validation_test
