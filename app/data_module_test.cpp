/*
 * Exercises the data module by moving, inserting, posting and deleting records, then reading what
 * its master links and event handlers did to other tables. The fixture writes detail rows through
 * table components that have no master, so the tables that follow the current customer are
 * refreshed before they are read. The handler checks are named functions held as data; a
 * parameterized test hands each one the fixture. Steps inside a test depend on their order,
 * because moving TStamOpl moves its details and each new customer advances the stored customer
 * number.
 */
#include "app/data_module.h"

#include <gtest/gtest.h>

#include <QString>
#include <cctype>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "app/app_test_fixture.h"

namespace data_module_test {

using morvat::TMORVATTable;

class DataModuleTest : public mtest::AppTest {
 public:
  // Adds a row to a table dataset: field name, value pairs.
  static void AddRow(TMORVATTable& Table,
                     std::initializer_list<std::pair<const char16_t*, dataset::Variant>> Values) {
    // Insert runs the table's OnNewRecord handler, where one is attached, before the values below
    // are assigned, so a value given by the caller replaces a handler's default.
    Table.Insert();
    for (const auto& [name, value] : Values)
      Table.FieldByName(name)->SetValue(value);
    Table.Post();
  }

  // A draft line, a sent line, a journal row and an e-mail log row for the
  // customer.
  void AddCustomerRows(const char16_t* Konto, int Amount) {
    // Currency values are whole numbers scaled by 10000: an Amount of 100 is stored as 1000000.
    // The "2" tables have no master, so the row keeps the Konto given here whichever customer
    // TStamOpl stands on.
    AddRow(*DM->TAdvisDeb2,
           {{u"Konto", Konto}, {u"Belob", dataset::Variant::FromCurrency(Amount * 10000)}});
    AddRow(*DM->TAdvisLog2, {{u"Konto", Konto}, {u"FakturaNr", u"F1"}});
    AddRow(*DM->TDebJour2, {{u"Konto", Konto}, {u"Tekst", u"Opkrævning"}});
    AddRow(*DM->TEmailLog2, {{u"Konto", Konto}, {u"Status", u"OK"}});
  }

  // The Konto of every record a dataset shows, in its order.
  static std::vector<std::u16string> Kontos(dataset::TDataSet& DataSet) {
    // Walking moves the dataset's own cursor and leaves it at the end, so a caller that needs a
    // certain current record must position it again. Duplicates are kept, and an empty dataset
    // gives an empty vector.
    std::vector<std::u16string> kontos;
    DataSet.First();
    while (!DataSet.Eof()) {
      kontos.push_back(DataSet.FieldByName(u"Konto")->AsString());
      DataSet.Next();
    }
    return kontos;
  }

  std::int32_t NextCustomerNumber() {
    // Reads the counter again from the table, so a test sees the number that was posted rather
    // than a value held since an earlier read.
    DM->TSystem->Refresh();
    return DM->TSystem->FieldByName(u"NasteKundeNr")->AsInteger();
  }

  // Customer 10 with one row in each detail table (draft amount 100),
  // customer 20 with two (200 and 300).
  void AddTwoCustomers() {
    AddCustomer(u"10", u"AKTIV");
    AddCustomer(u"20", u"AKTIV");
    // The draft amounts add up to 500 for customer 20 and 600 for both customers, which the sum
    // query test relies on.
    AddCustomerRows(u"10", 100);
    AddCustomerRows(u"20", 200);
    AddCustomerRows(u"20", 300);
    RefreshAll();
  }

  void RefreshAll() {
    // TStamOpl comes before the four tables that follow it through DSStamOpl, so they are read
    // again after their master.
    for (TMORVATTable* t : {DM->TStamOpl, DM->TAdvisDeb, DM->TAdvisLog, DM->TDebJour, DM->TEmailLog,
                            DM->TAdvisKladde})
      t->Refresh();
  }
};

TEST_F(DataModuleTest, DatasetsOpenOnTheirTablesAndIndexes) {
  struct TCase {
    TMORVATTable* Table;
    const char16_t* TableName;
    const char16_t* IndexName;
  };
  // An empty IndexName stands for a table on its primary order, since MakeDatasets then sets no
  // index. TStamOpl2 is not listed: DebtorName and the new-record handler set its index, so its
  // value depends on what ran before.
  const TCase cases[] = {
      {DM->TStamOpl, u"STAMOPL", u"KontoIdx"},
      {DM->TStamOplLU, u"STAMOPL", u"KontoIdx"},
      {DM->TStamOplKladde, u"STAMOPL", u"KontoIdx"},
      {DM->TStamOplSog, u"STAMOPL", u""},
      {DM->TAdvisDeb, u"ADVISDEB", u"KontoIdx"},
      {DM->TAdvisKladde, u"ADVISDEB", u""},
      {DM->TDebJour, u"DEBJOUR", u"KontoIdx"},
      {DM->TSqlAfg, u"SQLAFG", u"NavnIdx"},
      {DM->THellig, u"HELLIG", u"DatoIdx"},
      {DM->TUdskriftNr, u"UDSKRIFTNR", u"NrIdx"},
      {DM->TFilLog, u"FILLOG", u"DatoKlIdx"},
      {DM->TFilLog2, u"FILLOG", u"FilDatoKlIdx"},
      {DM->TPostNr, u"POSTNR", u""},
      {DM->TSystem, u"SYSTEM", u""},
  };
  for (const TCase& c : cases) {
    // Adds the table name to a failure message, as the expectations themselves don't tell which
    // row of the list they belong to.
    SCOPED_TRACE(QString::fromStdU16String(c.TableName).toStdString());
    EXPECT_TRUE(c.Table->Active());
    EXPECT_EQ(c.Table->TableName(), c.TableName);
    EXPECT_EQ(c.Table->IndexName(), c.IndexName);
  }
  // These two are ordered by a field name instead of a named index, so they are checked through
  // the other property.
  EXPECT_EQ(DM->TAdvisLog->IndexFieldNames(), u"Konto");
  EXPECT_EQ(DM->TEmailLog->IndexFieldNames(), u"Konto");
  // The sum queries wait for their grids.
  EXPECT_FALSE(DM->wwSumAdvisQuery->Active());
  EXPECT_FALSE(DM->wwSumDebJourQuery->Active());
  EXPECT_EQ(DM->DSStamOpl->DataSet(), DM->TStamOpl);
  EXPECT_FALSE(DM->DSStamOpl->AutoEdit);
  EXPECT_FALSE(DM->DSDebJour->AutoEdit);
  EXPECT_FALSE(DM->DSPostNr->AutoEdit);
  EXPECT_TRUE(DM->DSAdvisKladde->AutoEdit);
}

TEST_F(DataModuleTest, MovingTheCustomerMovesItsFourDetails) {
  AddTwoCustomers();
  // TStamOpl is in KontoIdx order, so First lands on customer 10 and Next on customer 20.
  DM->TStamOpl->First();
  for (TMORVATTable* detail : {DM->TAdvisDeb, DM->TAdvisLog, DM->TDebJour, DM->TEmailLog})
    EXPECT_EQ(Kontos(*detail), std::vector<std::u16string>{u"10"});
  DM->TStamOpl->Next();
  for (TMORVATTable* detail : {DM->TAdvisDeb, DM->TAdvisLog, DM->TDebJour, DM->TEmailLog})
    EXPECT_EQ(Kontos(*detail), (std::vector<std::u16string>{u"20", u"20"}));
  // The draft's customer view follows the current draft line.
  DM->TAdvisKladde->First();
  EXPECT_EQ(DM->TStamOplKladde->FieldByName(u"Konto")->AsString(), u"10");
  // The draft lines are 10, 20, 20, so one step is enough to change the customer.
  DM->TAdvisKladde->Next();
  EXPECT_EQ(DM->TStamOplKladde->FieldByName(u"Konto")->AsString(), u"20");
  // Two customers exist; a count of one shows that the master link restricts the table to the
  // draft line's customer rather than just moving its cursor.
  EXPECT_EQ(DM->TStamOplKladde->RecordCount(), 1);
}

TEST_F(DataModuleTest, QueryTextsAreLinesAndTheirSumsFollowTheCustomer) {
  // Each line ends in a line break, the last one too. Run together, the text would read "FROM
  // AdvisDebWHERE".
  EXPECT_EQ(DM->wwSumAdvisQuery->SQL().Text(),
            u"SELECT Sum(Belob)  \r\nFROM AdvisDeb\r\nWHERE AdvisDeb.Konto = :Konto\r\n");
  EXPECT_EQ(
      DM->wwSumDebJourQuery->SQL().Text(),
      u"SELECT Sum(Belob)  \r\nFROM DebJour\r\nWHERE Upper(DebJour.Konto) = Upper(:Konto)\r\n");
  EXPECT_EQ(DM->QuerySumKladde->SQL().Text(), u"SELECT Sum(Belob) Belob\r\nFROM AdvisDeb\r\n");
  EXPECT_EQ(DM->wwSumAdvisQuery->DataSource(), DM->DSAdvisDeb);
  EXPECT_EQ(DM->wwSumDebJourQuery->DataSource(), DM->DSDebJour);

  AddTwoCustomers();
  DM->TStamOpl->Last();
  // The :Konto parameter comes through a chain: TStamOpl selects customer 20, TAdvisDeb follows
  // it, and DSAdvisDeb passes on its current Konto. The total is 200 + 300 = 500. The sum has no
  // alias, so it is read by position.
  DM->wwSumAdvisQuery->Open();
  EXPECT_EQ(DM->wwSumAdvisQuery->Fields()[0]->AsCurrency(), 500 * 10000);
  // This query has no parameter and adds up the whole draft: 100 + 200 + 300 = 600.
  DM->QuerySumKladde->Open();
  EXPECT_EQ(DM->QuerySumKladde->FieldByName(u"Belob")->AsCurrency(), 600 * 10000);
}

// One handler check. Run gets the fixture as an argument because a lambda outside the class has no
// access to it otherwise.
struct THandlerCase {
  const char* Name;
  std::function<void(DataModuleTest& T)> Run;
};

const THandlerCase HandlerCases[] = {
    {"a cancelled new customer uses its number up",
     [](DataModuleTest& T) {
       // The new-record handler takes number 1 and posts 2 to the settings row at once. Cancel
       // drops only the customer record, so the next insert gets 2.
       T.DM->TStamOpl->Insert();
       EXPECT_EQ(T.DM->TStamOpl->FieldByName(u"Konto")->AsString(), u"1");
       EXPECT_FALSE(T.DM->TStamOpl->FieldByName(u"SendEmail")->AsBoolean());
       T.DM->TStamOpl->Cancel();
       EXPECT_EQ(T.NextCustomerNumber(), 2);
       T.DM->TStamOpl->Insert();
       EXPECT_EQ(T.DM->TStamOpl->FieldByName(u"Konto")->AsString(), u"2");
       T.DM->TStamOpl->Cancel();
     }},
    {"numbers that customers hold are passed over",
     [](DataModuleTest& T) {
       T.AddCustomer(u"1", u"AKTIV");
       T.AddCustomer(u"2", u"AKTIV");
       T.AddCustomer(u"4", u"AKTIV");
       // The search passes 1 and 2, stops at the free 3 and stores 4.
       T.DM->TStamOpl->Insert();
       EXPECT_EQ(T.DM->TStamOpl->FieldByName(u"Konto")->AsString(), u"3");
       T.DM->TStamOpl->FieldByName(u"PBSStatus")->SetAsString(u"AKTIV");
       T.DM->TStamOpl->Post();
       // The stored number is simply the last one plus one, even though customer 4 exists. The
       // next insert skips it, takes 5 and stores 6.
       EXPECT_EQ(T.NextCustomerNumber(), 4);
       T.DM->TStamOpl->Insert();
       EXPECT_EQ(T.DM->TStamOpl->FieldByName(u"Konto")->AsString(), u"5");
       T.DM->TStamOpl->Cancel();
       EXPECT_EQ(T.NextCustomerNumber(), 6);
     }},
    {"the largest number is refused and nothing is inserted",
     [](DataModuleTest& T) {
       T.SetSystem(u"NasteKundeNr", INT32_MAX);
       // The handler throws before it writes Konto or the settings row, since the number after
       // this one would not fit in 32 bits. The counter therefore stays as it was.
       EXPECT_THROW(T.DM->TStamOpl->Insert(), rtl::Exception);
       EXPECT_EQ(T.DM->TStamOpl->State(), dataset::dsBrowse);
       EXPECT_EQ(T.NextCustomerNumber(), INT32_MAX);
       // The highest number that can be given out is 2147483646; storing its successor,
       // 2147483647, makes the next insert fail.
       T.SetSystem(u"NasteKundeNr", INT32_MAX - 1);
       T.DM->TStamOpl->Insert();
       EXPECT_EQ(T.DM->TStamOpl->FieldByName(u"Konto")->AsString(), u"2147483646");
       T.DM->TStamOpl->Cancel();
       EXPECT_EQ(T.NextCustomerNumber(), INT32_MAX);
     }},
    {"the city follows the postcode, an unknown one empties it",
     [](DataModuleTest& T) {
       T.AddRow(*T.DM->TPostNr, {{u"PostNr", u"8000"}, {u"Bynavn", u"Aarhus C"}});
       T.DM->TStamOpl->Insert();
       T.DM->TStamOpl->FieldByName(u"PostNr")->SetAsString(u"8000");
       EXPECT_EQ(T.DM->TStamOpl->FieldByName(u"ByNavn")->AsString(), u"Aarhus C");
       // The failed look-up returns the empty text, which overwrites "Aarhus C", so no city of the
       // former postcode remains.
       T.DM->TStamOpl->FieldByName(u"PostNr")->SetAsString(u"9999");
       EXPECT_EQ(T.DM->TStamOpl->FieldByName(u"ByNavn")->AsString(), u"");
       T.DM->TStamOpl->Cancel();
     }},
    {"deleting a customer takes its draft, sent lines and journal, not its mails",
     [](DataModuleTest& T) {
       T.AddTwoCustomers();
       // Finding the customer also moves the detail tables to it. The delete handler removes
       // whatever those tables show, so this position decides whose rows go.
       ASSERT_TRUE(T.DM->TStamOpl->FindKey({dataset::Variant(u"10")}));
       T.DM->TStamOpl->Delete();
       // Read through the tables without a master, which also show rows that no longer belong to
       // the current customer.
       for (TMORVATTable* rows : {T.DM->TAdvisDeb2, T.DM->TAdvisLog2, T.DM->TDebJour2})
         EXPECT_EQ(T.Kontos(*rows), (std::vector<std::u16string>{u"20", u"20"}));
       EXPECT_EQ(T.Kontos(*T.DM->TEmailLog2), (std::vector<std::u16string>{u"10", u"20", u"20"}));
       EXPECT_EQ(T.Kontos(*T.DM->TStamOpl), std::vector<std::u16string>{u"20"});
     }},
    {"an OPRET customer without CVR, registration and account gets three notices",
     [](DataModuleTest& T) {
       mtest::TDialogAnswerer answers;
       // The answers are queued beforehand because the notices appear inside Post, before it
       // returns.
       for (int n = 0; n < 3; ++n)
         answers.Press(QStringLiteral("OK"));
       T.DM->TStamOpl->Insert();
       T.DM->TStamOpl->FieldByName(u"PBSStatus")->SetAsString(u"OPRET");
       T.DM->TStamOpl->Post();
       // Stops the case here on a wrong count, as the lines below index into the list.
       ASSERT_EQ(answers.Seen().size(), 3u);
       EXPECT_EQ(answers.Seen()[0].Text,
                 QStringLiteral("CVR Nummer skal være udfyldt ved oprettelse af aftaler."));
       EXPECT_EQ(
           answers.Seen()[1].Text,
           QStringLiteral("Bank registreringsnummer skal være udfyldt ved oprettelse af aftaler."));
       EXPECT_EQ(answers.Seen()[2].Text,
                 QStringLiteral("Bank kontonummer skal være udfyldt ved oprettelse af aftaler."));
       EXPECT_EQ(answers.Unexpected(), 0);
       // The notices don't hold the post back: the customer is stored under the number the handler
       // gave it.
       EXPECT_EQ(T.Kontos(*T.DM->TStamOpl), std::vector<std::u16string>{u"1"});
       // Filled in, no notice; another status, none either.
       T.DM->TStamOpl->Edit();
       T.DM->TStamOpl->FieldByName(u"CvrNummer")->SetAsString(u"12345678");
       T.DM->TStamOpl->FieldByName(u"BankRegNr")->SetAsString(u"1234");
       T.DM->TStamOpl->FieldByName(u"BankKonto")->SetAsString(u"1234567890");
       T.DM->TStamOpl->Post();
       T.AddCustomer(u"30", u"AKTIV");
       EXPECT_EQ(answers.Seen().size(), 3u);
     }},
    {"a new or posted draft line closes the computed collection",
     [](DataModuleTest& T) {
       T.DM->QueryOpk->SQL().Add(u"SELECT Konto FROM AdvisDeb");
       T.DM->QueryOpk->Open();
       T.DM->TAdvisKladde->Insert();
       EXPECT_FALSE(T.DM->QueryOpk->Active());
       T.DM->TAdvisKladde->FieldByName(u"Konto")->SetAsString(u"10");
       // Opened again while the line is still being inserted, so that the close after Post can be
       // credited to AfterPost and not to the new-record handler.
       T.DM->QueryOpk->Open();
       T.DM->TAdvisKladde->Post();
       EXPECT_FALSE(T.DM->QueryOpk->Active());
       T.DM->QueryOpk->Open();
       // A cancelled edit changes no draft line and neither handler runs, so the computed result
       // is still valid and stays open.
       T.DM->TAdvisKladde->Edit();
       T.DM->TAdvisKladde->Cancel();
       EXPECT_TRUE(T.DM->QueryOpk->Active());
     }},
    {"a new journal row is neither settled nor exported",
     [](DataModuleTest& T) {
       for (TMORVATTable* journal : {T.DM->TDebJour, T.DM->TDebJour2}) {
         journal->Insert();
         // Tells a false that was written from a field left without a value, which AsBoolean alone
         // may not show.
         EXPECT_FALSE(journal->FieldByName(u"Udlignet")->IsNull());
         EXPECT_FALSE(journal->FieldByName(u"Udlignet")->AsBoolean());
         EXPECT_FALSE(journal->FieldByName(u"Export")->IsNull());
         EXPECT_FALSE(journal->FieldByName(u"Export")->AsBoolean());
         journal->Cancel();
       }
     }},
    {"the main window's number edit and RET fields follow the customer",
     [](DataModuleTest& T) {
       std::vector<std::string> calls;
       T.DM->OnCustomerNumberReadOnly = [&](bool ReadOnly) {
         calls.push_back(ReadOnly ? "read-only" : "editable");
       };
       T.DM->OnShowNewCustomerNumber = [&](bool Visible) {
         calls.push_back(Visible ? "shown" : "hidden");
       };
       T.AddCustomer(u"10", u"AKTIV");
       T.AddCustomer(u"20", u"RET");
       T.DM->TStamOpl->Refresh();
       // Drops the calls made while the customers were set up, so the list holds just the steps
       // below.
       calls.clear();
       T.DM->TStamOpl->First();
       T.DM->TStamOpl->Next();
       T.DM->TStamOpl->Edit();
       T.DM->TStamOpl->Post();
       T.DM->TStamOpl->Insert();
       T.DM->TStamOpl->Cancel();
       // Customer 10 hides the fields and 20, with RET, shows them; Edit gives "read-only" and
       // Post "shown" again. Insert gives "editable". The last "hidden" comes from a scroll onto a
       // record whose status isn't RET, since the post handler can only show.
       EXPECT_EQ(calls, (std::vector<std::string>{"hidden", "shown", "read-only", "shown",
                                                  "editable", "hidden"}));
       // The hooks hold references to the local list and the module outlives this function, so
       // they are removed before the list is gone.
       T.DM->OnCustomerNumberReadOnly = nullptr;
       T.DM->OnShowNewCustomerNumber = nullptr;
     }},
};

class EventHandlerTest : public DataModuleTest, public testing::WithParamInterface<THandlerCase> {};

TEST_P(EventHandlerTest, Case) {
  GetParam().Run(*this);
}

INSTANTIATE_TEST_SUITE_P(DataModule, EventHandlerTest, testing::ValuesIn(HandlerCases),
                         [](const testing::TestParamInfo<THandlerCase>& Info) {
                           // Test names may hold only letters and digits here, so spaces and
                           // punctuation are dropped. Two case names that differ only in those
                           // would collide.
                           std::string name;
                           for (const char* c = Info.param.Name; *c != 0; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           // The cast above matters for isalnum, which is undefined for negative
                           // char values.
                           return name;
                         });

TEST_F(DataModuleTest, DebtorName) {
  AddCustomer(u"100", u"AKTIV", u"Jensen");
  // DebtorName sets KontoIdx on TStamOpl2 itself before searching, so the result doesn't depend on
  // the index an earlier operation left there.
  EXPECT_EQ(DM->DebtorName(u"100"), u"Jensen");
  EXPECT_EQ(DM->DebtorName(u"101"), u"Debitor er IKKE fundet.");
  // An empty number is looked up like any other and gives the same text when no customer has it.
  EXPECT_EQ(DM->DebtorName(u""), u"Debitor er IKKE fundet.");
}

}  // namespace data_module_test
