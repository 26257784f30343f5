// Tests of applying agreement and payment results to customers and journal.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/nets/nets_results_fixture.h"
#include "app/nets/result_files.h"
#include "platform/ui/dialogs.h"

namespace result_apply_test {

using mtest::Ore;

// Puts result rows straight into the log, without a file, runs the apply methods and reads
// customers, rows, journal and settings back from the tables.
class ResultApplyTest : public mtest::NetsResultsTest {
 public:
  // The row's text is the customer's name at this moment, so a customer must be added before its
  // row when the test expects the name in Tekst.
  void AddRow(const std::u16string& Konto, const std::u16string& Status, rtl::Currency Belob = 0,
              rtl::TDateTime Dato = rtl::EncodeDate(2025, 3, 10)) {
    DM->AddResultLogRow(Konto, DM->DebtorName(Konto), Status, Belob, Dato);
  }

  // Compared as a whole, so a test also notices a change in a field it did not mean to touch.
  struct TCustomer {
    std::u16string Navn, PBSStatus, SidsteStatus;
    bool operator==(const TCustomer&) const = default;
  };
  // The customer of the number; a Navn "(none)" when there is none.
  TCustomer Customer(const std::u16string& Konto) {
    // This is the table the apply itself uses, so its index and position are changed here; call it
    // between applies, not during one.
    morvat::TMORVATTable& t = *DM->TStamOpl2;
    t.SetIndexName(u"KontoIdx");
    t.Refresh();
    if (!t.FindKey({dataset::Variant(Konto)})) return {u"(none)", u"", u""};
    return {t.FieldByName(u"Navn")->AsString(), t.FieldByName(u"PBSStatus")->AsString(),
            t.FieldByName(u"SidsteStatus")->AsString()};
  }
  // Tests index the result by the order in which they called AddRow.
  std::vector<std::u16string> Statuses() {
    std::vector<std::u16string> statuses;
    for (const TRow& row : ResultRows())
      statuses.push_back(row.Status);
    return statuses;
  }

  // Takes in Udlignet and Export too, which the apply never sets, so the expected rows pin their
  // values after an insert.
  struct TJournalRow {
    std::u16string Konto;
    rtl::TDateTime Dato;
    std::int32_t Bilag;
    std::u16string Tekst;
    rtl::Currency Belob;
    rtl::TDateTime Forfald;
    std::int32_t PostType;
    bool Udlignet, Export;
    bool operator==(const TJournalRow&) const = default;
  };
  // Reads the journal of all customers, so an empty result proves that nobody was booked.
  std::vector<TJournalRow> Journal() {
    std::vector<TJournalRow> rows;
    morvat::TMORVATTable& t = *DM->TDebJour2;
    t.Refresh();
    for (t.First(); !t.Eof(); t.Next())
      rows.push_back(
          {t.FieldByName(u"Konto")->AsString(), t.FieldByName(u"Dato")->AsDateTime(),
           t.FieldByName(u"Bilag")->AsInteger(), t.FieldByName(u"Tekst")->AsString(),
           t.FieldByName(u"Belob")->AsCurrency(), t.FieldByName(u"Forfald")->AsDateTime(),
           t.FieldByName(u"PostType")->AsInteger(), t.FieldByName(u"Udlignet")->AsBoolean(),
           t.FieldByName(u"Export")->AsBoolean()});
    return rows;
  }
  // Refreshes first, because the apply raises the batch number through its own edit of the first
  // settings record.
  std::int32_t SystemInteger(std::u16string_view Field) {
    DM->TSystem->Refresh();
    DM->TSystem->First();
    return DM->TSystem->FieldByName(Field)->AsInteger();
  }
  // Passes the expected text through the same line break conversion as a dialog, so a "\r" in the
  // source compares equal to what was shown.
  static QString Shown(const char* Text) { return ui::LineBreaks(QString::fromUtf8(Text)); }
};

// One row for each outcome: agreement confirmed, new and ended, a status without a rule, and two
// numbers that no customer has.
TEST_F(ResultApplyTest, AgreementResults) {
  AddCustomer(u"1", u"VENT");
  AddCustomer(u"2", u"OPRET");
  AddCustomer(u"3", u"AKTIV");
  AddCustomer(u"4", u"SLET");
  AddRow(u"1", u"AKTIV");
  AddRow(u"2", u"TILGANG");
  AddRow(u"3", u"AFGANG");
  // The text of an already applied row, so this also covers what a second run meets.
  AddRow(u"4", u"OK - OPDATERET");
  AddRow(u"5", u"AKTIV");
  AddRow(u"6", u"AFGANG");
  // Taken before the apply, to show afterwards that customers made automatically leave the counter
  // alone.
  const std::int32_t nextNumber = SystemInteger(u"NasteKundeNr");

  {
    // No changes nothing.
    mtest::TDialogAnswerer answers;
    answers.Press("Nej");
    EXPECT_FALSE(Results->ApplyAgreementResults());
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].Text, Shown("Opdater aftaler på kunder.."));
    EXPECT_EQ(Customer(u"1"), (TCustomer{u"Kunde 1", u"VENT", u""}));
    // Customer 5 would be created by the apply, so its absence shows that the question comes
    // before any change.
    EXPECT_EQ(Customer(u"5").Navn, u"(none)");
    EXPECT_EQ(Statuses()[0], u"AKTIV");
  }

  mtest::TDialogAnswerer answers;
  // "Ja" answers the question and "OK" closes the final message.
  answers.Press("Ja");
  answers.Press("OK");
  EXPECT_TRUE(Results->ApplyAgreementResults());
  ASSERT_EQ(answers.Seen().size(), 2u);
  EXPECT_EQ(answers.Seen()[1].Text, Shown("Aftaler er opdateret. "));
  struct TCase {
    const char16_t* Konto;
    TCustomer Customer;
    const char16_t* Status;
  };
  const TCase cases[] = {
      {u"1", {u"Kunde 1", u"AKTIV", u"Aftale er OK hos Nets"}, u"OK - OPDATERET"},
      {u"2", {u"Kunde 2", u"AKTIV", u"Aftale er OK hos Nets"}, u"OK - OPDATERET"},
      {u"3", {u"Kunde 3", u"PASSIV", u"Aftale er slettet hos Nets"}, u"OK - OPDATERET"},
      // Another status: the customer stays, the row is marked all the same.
      {u"4", {u"Kunde 4", u"SLET", u""}, u"OK - OPDATERET"},
      // "KONTO ER OPRETTET" as the 15 characters of the status field
      // keep it.
      {u"5", {u"AUTOMATISK OPRETTET", u"AKTIV", u""}, u"KONTO ER OPRETT"},
      // Also a customer Nets reports as gone is made active.
      {u"6", {u"AUTOMATISK OPRETTET", u"AKTIV", u""}, u"KONTO ER OPRETT"},
  };
  const std::vector<std::u16string> statuses = Statuses();
  // An assertion that stops the test, since the loop below indexes statuses by the number of
  // cases.
  ASSERT_EQ(statuses.size(), std::size(cases));
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const TCase& c = cases[n];
    // Names the customer number in a failure message, as the checks in the loop are the same for
    // each case.
    SCOPED_TRACE(rtl::WideToAnsi(c.Konto));
    EXPECT_EQ(Customer(c.Konto), c.Customer);
    EXPECT_EQ(statuses[n], c.Status);
  }
  // The customers made take no number.
  EXPECT_EQ(SystemInteger(u"NasteKundeNr"), nextNumber);
}

// Six rows: four that are booked, one refusal and one number without a customer. The apply is then
// run a second time on the same rows.
TEST_F(ResultApplyTest, PaymentResults) {
  for (const char16_t* konto : {u"4711", u"55", u"1234", u"88", u"77"})
    AddCustomer(konto, u"AKTIV");
  const auto day = [](int Day) { return rtl::EncodeDate(2025, 3, Day); };
  // The amounts carry the sign the file reader gives them, positive for money in and negative for
  // money out or taken back.
  AddRow(u"4711", u"INDBETALT", Ore(12345), day(10));
  AddRow(u"55", u"UDBETALT", Ore(-5000), day(11));
  AddRow(u"1234", u"AFVIST", Ore(-2500), day(12));
  AddRow(u"88", u"TILBAGEFØRT", Ore(-100), day(13));
  AddRow(u"77", u"AFMELDT", 0, day(14));
  // No customer 9999 was added above, so this row must end as "FEJL I KONTO" without a journal
  // row.
  AddRow(u"9999", u"INDBETALT", Ore(700), day(15));
  const std::int32_t batch = SystemInteger(u"BatchNr");

  {
    mtest::TDialogAnswerer answers;
    answers.Press("Nej");
    EXPECT_FALSE(Results->ApplyPaymentResults());
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].Text,
              Shown("Bogfør kladden og opdater indbetalinger på kunderne.."));
    // Saying no must leave both the journal and the batch number alone.
    EXPECT_TRUE(Journal().empty());
    EXPECT_EQ(SystemInteger(u"BatchNr"), batch);
  }

  mtest::TDialogAnswerer answers;
  answers.Press("Ja");
  // Two messages to close: the warning caused by customer 77, then the closing one.
  answers.Press("OK");
  answers.Press("OK");
  EXPECT_TRUE(Results->ApplyPaymentResults());
  ASSERT_EQ(answers.Seen().size(), 3u);
  EXPECT_EQ(answers.Seen()[1].Text,
            Shown("Der er fejl i en eller flere indbetalinger, de er IKKE opdateret.\r"
                  "Fejlene SKAL rettes manuelt på den enkelte kunde."));
  EXPECT_EQ(answers.Seen()[2].Text, Shown("Opdatering af indbetalinger er færdig."));

  // Signs are turned compared with the result rows, and the rejected collection of 1234 is booked
  // with 0 although its row says Ore(-2500). Customers 77 and 9999 have no journal row.
  const std::vector<TJournalRow> journal = {
      {u"4711", day(10), batch, u"Indbetaling", Ore(-12345), day(10), 2, false, false},
      {u"55", day(11), batch, u"Udbetaling", Ore(5000), day(11), 2, false, false},
      {u"1234", day(12), batch, u"Afvist/Tilbageført", 0, day(12), 2, false, false},
      {u"88", day(13), batch, u"Afvist/Tilbageført", Ore(100), day(13), 2, false, false},
  };
  EXPECT_EQ(Journal(), journal);
  EXPECT_EQ(Customer(u"4711").SidsteStatus, u"Indbetaling er opdateret.");
  EXPECT_EQ(Customer(u"55").SidsteStatus, u"Udbetaling er opdateret.");
  EXPECT_EQ(Customer(u"1234").SidsteStatus, u"Afvist/Tilbageførsel er opdateret.");
  EXPECT_EQ(Customer(u"88").SidsteStatus, u"Afvist/Tilbageførsel er opdateret.");
  // The refusal still reaches the customer as a text, though nothing is booked.
  EXPECT_EQ(Customer(u"77").SidsteStatus, u"Kunden er afmeldt.");
  EXPECT_EQ(Statuses(),
            (std::vector<std::u16string>{u"OK - OPDATERET", u"OK - OPDATERET", u"OK - OPDATERET",
                                         u"OK - OPDATERET", u"AFMELDT", u"FEJL I KONTO"}));
  EXPECT_EQ(ResultRows()[4].Tekst, u"*** IKKE OK ***   Kunde 77");
  EXPECT_EQ(SystemInteger(u"BatchNr"), batch + 1);

  // Again: nothing posted twice, the refusal marked again, a new batch.
  mtest::TDialogAnswerer again;
  again.Press("Ja");
  again.Press("OK");
  again.Press("OK");
  EXPECT_TRUE(Results->ApplyPaymentResults());
  EXPECT_EQ(again.Seen().size(), 3u);
  EXPECT_EQ(Journal(), journal);
  // The mark is there twice because the row kept its AFMELDT status and was handled again.
  EXPECT_EQ(ResultRows()[4].Tekst, u"*** IKKE OK ***   *** IKKE OK ***   Kunde 77");
  EXPECT_EQ(Statuses()[5], u"FEJL I KONTO");
  // The second run booked nothing and still used up a batch number.
  EXPECT_EQ(SystemInteger(u"BatchNr"), batch + 2);
}

// Without an AFMELDT row the warning is left out, so one "OK" is enough.
TEST_F(ResultApplyTest, PaymentsWithoutRefusalsEndWithOneMessage) {
  AddCustomer(u"4711", u"AKTIV");
  AddRow(u"4711", u"INDBETALT", Ore(100));
  mtest::TDialogAnswerer answers;
  answers.Press("Ja");
  answers.Press("OK");
  EXPECT_TRUE(Results->ApplyPaymentResults());
  ASSERT_EQ(answers.Seen().size(), 2u);
  EXPECT_EQ(answers.Seen()[1].Text, Shown("Opdatering af indbetalinger er færdig."));
  // Would be above zero if the warning had come up without a prepared answer.
  EXPECT_EQ(answers.Unexpected(), 0);
}

// Stops a payment apply and then an agreement apply halfway, and expects that even the rows
// finished before the failure are undone.
TEST_F(ResultApplyTest, FailedApplyChangesNothing) {
  for (const char16_t* konto : {u"1", u"2", u"3"})
    AddCustomer(konto, u"AKTIV");
  AddRow(u"1", u"INDBETALT", Ore(100));
  AddRow(u"2", u"INDBETALT", Ore(200));
  AddRow(u"3", u"AFMELDT");
  const std::int32_t batch = SystemInteger(u"BatchNr");
  // Kept whole, so texts and statuses are both compared after the rollback.
  const auto rows = ResultRows();
  // The second journal row fails to post.
  int posts = 0;
  DM->TDebJour2->BeforePost = [&](dataset::TDataSet*) {
    // Failing at the second post matters: the first row has by then been booked, its customer
    // updated and its status marked, so there is something to undo.
    if (++posts == 2) throw std::runtime_error("disk failure");
  };
  {
    mtest::TDialogAnswerer answers;
    // No "OK" is prepared, as the exception must leave before any closing message.
    answers.Press("Ja");
    EXPECT_THROW(Results->ApplyPaymentResults(), std::runtime_error);
  }
  EXPECT_TRUE(Journal().empty());
  EXPECT_EQ(ResultRows(), rows);
  // Customer 1 had its text posted before the failure, so the empty text proves the rollback.
  EXPECT_EQ(Customer(u"1").SidsteStatus, u"");
  EXPECT_EQ(SystemInteger(u"BatchNr"), batch);
  // Once the failure is gone every row is applied once.
  DM->TDebJour2->BeforePost = nullptr;
  mtest::TDialogAnswerer answers;
  answers.Press("Ja");
  answers.Press("OK");
  answers.Press("OK");
  EXPECT_TRUE(Results->ApplyPaymentResults());
  // Two payments are booked; the third row is a refusal and adds none. A row left over from the
  // failed run would make it three.
  EXPECT_EQ(Journal().size(), 2u);
  EXPECT_EQ(SystemInteger(u"BatchNr"), batch + 1);

  // An agreement apply stopped by a failed customer insert leaves the
  // customers and rows as they were.
  DM->ClearResultLog();
  // Customer 1 is set to PASSIV before row 9 fails, which gives the rollback a change to take
  // back.
  AddRow(u"1", u"AFGANG");
  AddRow(u"9", u"AKTIV");
  DM->TStamOpl2->BeforePost = [](dataset::TDataSet* D) {
    // Only inserts fail, so the edit of customer 1 goes through and the making of customer 9 does
    // not.
    if (D->State() == dataset::dsInsert) throw std::runtime_error("disk failure");
  };
  {
    mtest::TDialogAnswerer failing;
    failing.Press("Ja");
    EXPECT_THROW(Results->ApplyAgreementResults(), std::runtime_error);
  }
  DM->TStamOpl2->BeforePost = nullptr;
  // Back from PASSIV to the status it was added with.
  EXPECT_EQ(Customer(u"1").PBSStatus, u"AKTIV");
  EXPECT_EQ(Customer(u"9").Navn, u"(none)");
  EXPECT_EQ(Statuses(), (std::vector<std::u16string>{u"AFGANG", u"AKTIV"}));
}

}  // namespace result_apply_test
