/*
 * Runs the three steps of the collection (compute the draft, build the file, move the draft to the
 * log) against a test database, with a clock that the tests set and dialogs answered from a
 * script. CollectionTest adds a draft of nine lines whose expected file is spelled out once and
 * compared byte for byte. A build needs a computation before it and a move needs a built file, so
 * the tests take the steps in that order and change data between them. The parameterised suites
 * hold changes that must stop a step or must make no difference.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/nets/nets_test_fixture.h"
#include "testing/engine/faulty_file.h"

namespace mtest {
namespace {

namespace fs = std::filesystem;

// Two dates a week apart, so that the example file gets two sections.
const rtl::TDateTime March10 = rtl::EncodeDate(2025, 3, 10);
const rtl::TDateTime March17 = rtl::EncodeDate(2025, 3, 17);

const QString CollectionFailure = Shown(
    u"Fejl ved dannelse af opkrævningsfil til Nets.\rKontroller filnavn, mappe på harddisk og "
    u"prøv igen.\rDer er ikke dannet data til Nets.");

// The draft of the collection example: active customers 1234, 55, 77, 88
// and 4711 with lines on 10 and 17 March, a waiting customer and a line of
// an unknown customer.
class CollectionTest : public NetsTest {
 public:
  // The order of the lines counts: the cases that change or delete a line find it by its position,
  // and the two lines that are not collected come last. The final argument is the invoice number.
  void AddExample() {
    for (const char16_t* konto : {u"1234", u"55", u"77", u"88", u"4711"})
      AddCustomer(konto, u"AKTIV");
    AddCustomer(u"99", u"VENT");
    // This line and the next share customer and date and become one record of 1000.00 + 500.00 =
    // 1500.00.
    AddDraftLine(u"1234", March10, 1000.00, u"1");
    AddDraftLine(u"1234", March10, 500.00, u"2");
    AddDraftLine(u"55", March10, 12.34, u"3");
    // Below zero, so it must come out as a "585" credit of 25000 øre; the 0.00 after it is still a
    // "580" debit.
    AddDraftLine(u"77", March10, -250.00, u"4");
    AddDraftLine(u"88", March10, 0.00, u"5");
    AddDraftLine(u"1234", March17, 99.99, u"6");
    AddDraftLine(u"4711", March17, 0.01, u"7");
    // This line and the next may not reach the file: 99 is not active, and 66 is not among the
    // customers.
    AddDraftLine(u"99", March10, 40.00, u"8");
    AddDraftLine(u"66", March10, 30.00, u"9");
  }

  // The file log's rows as (type, name, content).
  std::vector<std::tuple<std::u16string, std::u16string, std::string>> FileLog() {
    std::vector<std::tuple<std::u16string, std::u16string, std::string>> rows;
    morvat::TMORVATTable& log = *DM->TFilLog2;
    // Rereads first, because the sending may have added rows since the table was last read.
    log.Refresh();
    for (log.First(); !log.Eof(); log.Next())
      rows.emplace_back(log.FieldByName(u"FilType")->AsString(),
                        log.FieldByName(u"FilNavn")->AsString(),
                        rtl::WideToAnsi(log.FieldByName(u"FilIndhold")->AsString()));
    return rows;
  }
};

// The bars part the fields, and 0×22 stands for 22 zeros. A payment record is 3 + 5 + 15 + 22 + 11
// + 24 = 80 characters. The first end record counts 4 records with debits of 150000 + 1234 + 0 =
// 151234 øre and credits of 25000; the second counts 2 with 9999 + 1 = 10000.
const std::string ExampleFile = Golden(
    {StartRecord, "001|12345|0×15|250310|12340001234567|␣37",
     "580|12345|000000000001234|0×22|00000150000|␣24",
     "580|12345|000000000000055|0×22|00000001234|␣24",
     "585|12345|000000000000077|0×22|00000025000|␣24",
     "580|12345|000000000000088|0×22|00000000000|␣24",
     "999|12345|999999999999999|0000004|0000000151234|0000000025000|␣24",
     "001|12345|0×15|250317|12340001234567|␣37", "580|12345|000000000001234|0×22|00000009999|␣24",
     "580|12345|000000000004711|0×22|00000000001|␣24",
     "999|12345|999999999999999|0000002|0000000010000|0×13|␣24"});

TEST_F(CollectionTest, FileOfTheExampleIsArchivedAndLogged) {
  AddExample();
  Compute();
  // An older file of the name is replaced, not appended to.
  std::ofstream(DeliveryPath()) << std::string(2000, 'x');
  Clock->SetNow(rtl::EncodeDate(2025, 3, 5) + rtl::EncodeTime(14, 30, 10, 0));
  TDialogAnswerer answers;
  ASSERT_TRUE(BuildCollection(answers));

  EXPECT_EQ(FileText(DeliveryPath()), ExampleFile);
  // 500 ms before creating, 200 before the try and 500 after closing: the
  // copy is stamped 14:30:11.
  EXPECT_EQ(FileText(ArchiveFolder() / "20250305_143011_PBSDataSend.OLD"), ExampleFile);
  // The log keeps the whole content of the file, which is what a move after a restart relies on.
  EXPECT_EQ(FileLog(), (std::vector<std::tuple<std::u16string, std::u16string, std::string>>{
                           {u"Opkrævninger dannet", u"PBSDataSend.TXT", ExampleFile}}));
  EXPECT_TRUE(SystemFlag(u"FakOpdat"));
  // The question and the closing message, and no dialog besides.
  ASSERT_EQ(answers.Seen().size(), 2u);
  EXPECT_EQ(answers.Seen()[0].Text, "Udlæs faktura og kreditnotaer til Nets.");
  EXPECT_EQ(answers.Seen()[0].Buttons, (QStringList{"Ja", "Nej"}));
  EXPECT_EQ(answers.Seen()[1].Text,
            Shown(u"Udlæsning af fakturaer er færdig. \r\rSend/overfør filen: " +
                  DeliveryPathText() + u" til Nets via Internettet."));
  EXPECT_EQ(answers.Unexpected(), 0);
  // The counters are those of the last section: the two debits of 17 March with 9999 + 1 øre.
  EXPECT_EQ(Sending->Counters().Count580, 2);
  EXPECT_EQ(Sending->Counters().Total580, 10000);
}

// 0.125 kroner is 12.5 øre and becomes 12, while 0.575 is 57.5 and becomes 58: a half goes to the
// even øre. The section total is 12 + 12 = 24, the sum of the rounded records, and not the 25 øre
// that the two amounts add up to.
TEST_F(CollectionTest, AmountsAreExactOreAndTotalsTheirRecordsSum) {
  for (const char16_t* konto : {u"55", u"66", u"4711"})
    AddCustomer(konto, u"AKTIV");
  AddDraftLine(u"55", March10, 0.125);
  AddDraftLine(u"66", March10, 0.125);
  AddDraftLine(u"4711", March17, 0.575);
  Compute();
  TDialogAnswerer answers;
  ASSERT_TRUE(BuildCollection(answers));
  EXPECT_EQ(FileText(DeliveryPath()),
            Golden({StartRecord, "001|12345|0×15|250310|12340001234567|␣37",
                    "580|12345|000000000000055|0×22|00000000012|␣24",
                    "580|12345|000000000000066|0×22|00000000012|␣24",
                    "999|12345|999999999999999|0000002|0000000000024|0×13|␣24",
                    "001|12345|0×15|250317|12340001234567|␣37",
                    "580|12345|000000000004711|0×22|00000000058|␣24",
                    "999|12345|999999999999999|0000001|0000000000058|0×13|␣24"}));
}

// The one customer is waiting, so the computation has no rows and no "001" section is started. The
// counters set to zero before the loop give the end record its zeros.
TEST_F(CollectionTest, EmptyCollectionHasTheStartAndOneEndRecord) {
  AddCustomer(u"99", u"VENT");
  AddDraftLine(u"99", March10, 40.00);
  Compute();
  TDialogAnswerer answers;
  ASSERT_TRUE(BuildCollection(answers));
  EXPECT_EQ(FileText(DeliveryPath()),
            Golden({StartRecord, "999|12345|999999999999999|0000000|0×13|0×13|␣24"}));
}

// The folder setting may hold backslashes: the file still lands in the same folder, and the
// message shows the path in its usual form.
TEST_F(CollectionTest, BackslashesOfTheSendFolderReadAsSlashes) {
  AddExample();
  std::u16string folder = FolderWithDelimiter() + u"PBSFiler\\Send\\";
  SetSystem(u"MappeSend", dataset::Variant(folder));
  Compute();
  TDialogAnswerer answers;
  ASSERT_TRUE(BuildCollection(answers));
  EXPECT_EQ(FileText(DeliveryPath()), ExampleFile);
  EXPECT_EQ(answers.Seen()[1].Text,
            Shown(u"Udlæsning af fakturaer er færdig. \r\rSend/overfør filen: " +
                  DeliveryPathText() + u" til Nets via Internettet."));
}

// A no returns before the settings are even read, so file, log and flag must be as they were.
TEST_F(CollectionTest, QuestionAnsweredNoChangesNothing) {
  AddExample();
  Compute();
  TDialogAnswerer answers;
  answers.Press("Nej");
  EXPECT_FALSE(Sending->BuildCollectionFile());
  EXPECT_FALSE(fs::exists(DeliveryPath()));
  EXPECT_TRUE(FileLog().empty());
  EXPECT_FALSE(SystemFlag(u"FakOpdat"));
}

TEST_F(CollectionTest, TenFailedCreationsChangeNothing) {
  AddExample();
  Compute();
  // This folder does not exist, so each attempt to create the file fails.
  SetSystem(u"MappeSend", dataset::Variant(FolderWithDelimiter() + u"Mangler/"));
  TDialogAnswerer answers;
  answers.Press("Ja");
  // One OK for the message about the file that could not be created, one for the general failure
  // after it.
  answers.Press("OK");
  answers.Press("OK");
  const std::uint64_t before = Clock->Elapsed();
  EXPECT_FALSE(Sending->BuildCollectionFile());
  // 500 ms, then ten tries 200 ms apart.
  EXPECT_EQ(Clock->Elapsed() - before, 2500u);
  ASSERT_EQ(answers.Seen().size(), 3u);
  EXPECT_EQ(answers.Seen()[1].Text,
            "Fejl ved oprettelse af opkrævnings fil, kontroller setup og rettigheder på disk.");
  EXPECT_EQ(answers.Seen()[2].Text, CollectionFailure);
  EXPECT_TRUE(FileLog().empty());
  EXPECT_FALSE(SystemFlag(u"FakOpdat"));
  EXPECT_TRUE(fs::is_empty(ArchiveFolder()));
  // With nothing carried, the draft cannot be moved on the strength of a file that was not made.
  EXPECT_FALSE(Sending->Carried().has_value());
}

// A write, flush or close of the delivery file that fails.
TEST_F(CollectionTest, FailedWriteDeletesThePartialFileAndLogsNothing) {
  struct TCase {
    TFileCall Call;
    TFileFault Fault;
  } cases[] = {{TFileCall::Write, TFileFault::DiskFull},
               {TFileCall::Write, TFileFault::Short},
               {TFileCall::Flush, TFileFault::IOError}};
  AddExample();
  for (const TCase& c : cases) {
    // Puts call and fault into one number, so that a failing round can be told from the others.
    SCOPED_TRACE(static_cast<int>(c.Call) * 10 + static_cast<int>(c.Fault));
    Compute();
    auto faults = std::make_shared<TFileFaults>();
    // Limits the faults to the delivery file, so that the database's own files go on working.
    faults->SetFilter([](std::string_view Name) { return Name.ends_with("PBSDataSend.TXT"); });
    faults->FailCall(c.Call, 1, c.Fault);
    Engine().SetFileFactory(FaultyFileFactory(faults));
    TDialogAnswerer answers;
    answers.Press("Ja");
    answers.Press("OK");
    EXPECT_FALSE(Sending->BuildCollectionFile());
    // Back to ordinary files before the checks below, which read tables, and before the next round
    // computes.
    Engine().SetFileFactory(nullptr);
    // Shows that the refusal came from the planned fault and from no more than one.
    EXPECT_EQ(faults->Injected(), 1);
    ASSERT_EQ(answers.Seen().size(), 2u);
    EXPECT_TRUE(
        answers.Seen()[1].Text.startsWith(CollectionFailure + "\nDer kunne ikke skrives til filen"))
        << answers.Seen()[1].Text.toStdString();
    // What was written before the fault has to be deleted, or part of a file could be taken for a
    // whole one.
    EXPECT_FALSE(fs::exists(DeliveryPath()));
    EXPECT_TRUE(fs::is_empty(ArchiveFolder()));
    EXPECT_TRUE(FileLog().empty());
    EXPECT_FALSE(SystemFlag(u"FakOpdat"));
    EXPECT_FALSE(Sending->Carried().has_value());
  }
}

TEST_F(CollectionTest, FailedArchiveCopyIsReportedAndTheBuildGoesOn) {
  AddExample();
  Compute();
  // Without the folder the copy fails, while the delivery file itself is complete. The failure
  // gets a dialog between the question and the closing message, and the build still logs the file
  // and sets the flag.
  fs::remove_all(ArchiveFolder());
  TDialogAnswerer answers;
  answers.Press("Ja");
  answers.Press("OK");
  answers.Press("OK");
  ASSERT_TRUE(Sending->BuildCollectionFile());
  ASSERT_EQ(answers.Seen().size(), 3u);
  EXPECT_EQ(answers.Seen()[1].Text,
            "Fejl ved kopiering af opkrævnings fil til FilKopi mappen, kontroller setup og "
            "rettigheder på disk.");
  EXPECT_EQ(FileText(DeliveryPath()), ExampleFile);
  EXPECT_EQ(FileLog().size(), 1u);
  EXPECT_TRUE(SystemFlag(u"FakOpdat"));
}

TEST_F(CollectionTest, ArchiveCopyNeverOverwritesAnother) {
  AddExample();
  Compute();
  // Two earlier copies hold this second's and the next second's stamps.
  std::ofstream(ArchiveFolder() / "20250305_143011_PBSDataSend.OLD") << "first";
  std::ofstream(ArchiveFolder() / "20250305_143012_PBSDataSend.OLD") << "second";
  Clock->SetNow(rtl::EncodeDate(2025, 3, 5) + rtl::EncodeTime(14, 30, 10, 0));
  TDialogAnswerer answers;
  ASSERT_TRUE(BuildCollection(answers));
  EXPECT_EQ(FileText(ArchiveFolder() / "20250305_143011_PBSDataSend.OLD"), "first");
  EXPECT_EQ(FileText(ArchiveFolder() / "20250305_143012_PBSDataSend.OLD"), "second");
  // Both earlier stamps are taken, so the copy's stamp moves on a second at a time, from 14:30:11
  // over 14:30:12 to 14:30:13.
  EXPECT_EQ(FileText(ArchiveFolder() / "20250305_143013_PBSDataSend.OLD"), ExampleFile);
}

// The first draft line's amount (1234's 1000.00) changed.
void ChangeTheFirstLinesAmount(CollectionTest& T) {
  morvat::TMORVATTable& draft = *T.DM->TAdvisDeb2;
  draft.SetIndexName(u"");
  draft.First();
  draft.Edit();
  // One øre is enough: the customer's group still has two lines, but its sum is 1500.01 instead of
  // 1500.00, so the comparison of sums has to notice it.
  draft.FieldByName(u"Belob")->SetAsFloat(1000.01);
  draft.Post();
}

// A file that cannot be right is refused before it is made.
struct TRefusalCase {
  // Becomes part of the test's name, so it is kept to letters and digits, which GoogleTest accepts
  // there.
  const char* Name;
  // True where the computation itself must contain the arranged data, as with an amount that is
  // too wide; false where the build has to notice something that changed after computing.
  bool BeforeComputing;
  std::function<void(CollectionTest&)> Arrange;
  const char* Refusal;
};

// GoogleTest calls this to print a case in its messages; without it the struct would appear as raw
// bytes.
void PrintTo(const TRefusalCase& Case, std::ostream* Out) {
  *Out << Case.Name;
}

class CollectionRefusalTest : public CollectionTest,
                              public testing::WithParamInterface<TRefusalCase> {};

// Two dialogs are expected, the question and the refusal. Afterwards there must be no file, no log
// row and no flag, whichever check refused.
TEST_P(CollectionRefusalTest, ComesBeforeTheFile) {
  AddExample();
  if (GetParam().BeforeComputing) GetParam().Arrange(*this);
  Compute();
  if (!GetParam().BeforeComputing) GetParam().Arrange(*this);
  TDialogAnswerer answers;
  answers.Press("Ja");
  answers.Press("OK");
  EXPECT_FALSE(Sending->BuildCollectionFile());
  ASSERT_EQ(answers.Seen().size(), 2u);
  EXPECT_EQ(answers.Seen()[1].Text, QString::fromUtf8(GetParam().Refusal));
  EXPECT_FALSE(fs::exists(DeliveryPath()));
  EXPECT_TRUE(FileLog().empty());
  EXPECT_FALSE(SystemFlag(u"FakOpdat"));
}

// Different changes end in this one message, since CarriedByQuery gives back no reason when it
// finds a mismatch.
const char* const Changed = "Kladden er ændret efter beregningen. Tryk på Beregn data igen.";

// The line added for 88 changes the count and the sum of its group; the closed query is refused
// before any comparison. The 1,000,000,000.00 kroner come on top of 4711's 0.01 and make
// 100,000,000,001 øre, 12 digits where the field has 11.
INSTANTIATE_TEST_SUITE_P(
    Cases, CollectionRefusalTest,
    testing::Values(
        TRefusalCase{"RegKontoNrOf13Characters", false,
                     [](CollectionTest& T) {
                       T.SetSystem(u"RegKontoNr",
                                   dataset::Variant(std::u16string(u"1234000123456")));
                     },
                     "Reg. + kontonummer skal være 14 cifre."},
        TRefusalCase{"DraftLineChangedAfterComputing", false, ChangeTheFirstLinesAmount, Changed},
        TRefusalCase{"DraftLineAddedAfterComputing", false,
                     [](CollectionTest& T) { T.AddDraftLine(u"88", March10, 1.00); }, Changed},
        TRefusalCase{"ComputationClosedByTheDraftGrid", false,
                     [](CollectionTest& T) { T.DM->QueryOpk->Close(); }, Changed},
        TRefusalCase{"AmountWiderThanItsField", true,
                     [](CollectionTest& T) { T.AddDraftLine(u"4711", March17, 1'000'000'000.00); },
                     "Beløbet for kunde 4711 er for stort til en fil til Nets."},
        TRefusalCase{"SectionTotalWiderThanItsField", true,
                     [](CollectionTest& T) {
                       // With the example's 100.00 on the day, the hundredth record
                       // of 999,999,999.99 kroner passes 13 digits of øre.
                       for (int n = 1; n <= 101; ++n) {
                         // T sorts after the digits, so these customers follow 1234 and 4711 in
                         // the section, T1001 first. The hundredth, T1100, brings the debits to
                         // 10000 + 100 × 99,999,999,999 = 10,000,000,009,900 øre and is the one
                         // named; T1101 is not reached.
                         const std::u16string konto = rtl::WideOf("T" + std::to_string(1000 + n));
                         T.AddCustomer(konto, u"AKTIV");
                         T.AddDraftLine(konto, March17, 999'999'999.99);
                       }
                     },
                     "Beløbet for kunde T1100 er for stort til en fil til Nets."}),
    [](const testing::TestParamInfo<TRefusalCase>& Info) { return std::string(Info.param.Name); });

// ---- "Beregn data"

TEST_F(CollectionTest, ComputeDraftPostsFakOpdatFirstAndValidatesOnlyWithACheckOn) {
  AddExample();
  // Set beforehand, to show that computing clears it.
  SetSystem(u"FakOpdat", dataset::Variant(true));
  std::vector<std::pair<tolva::TCollectionButton, bool>> buttons;
  Sending->Hooks.SetButtonEnabled = [&](tolva::TCollectionButton B, bool On) {
    buttons.emplace_back(B, On);
  };
  std::u16string status;
  Sending->Hooks.SetStatusText = [&](const std::u16string& Text) { status = Text; };
  // Both checks off: the unknown customer's line is not validated.
  ASSERT_TRUE(Sending->ComputeDraft());
  EXPECT_FALSE(SystemFlag(u"FakOpdat"));
  EXPECT_TRUE(DM->QueryOpk->Active());
  // Six rows from nine lines: 1234, 55, 77 and 88 on 10 March, 1234 and 4711 on 17 March.
  EXPECT_EQ(DM->QueryOpk->RecordCount(), 6);
  EXPECT_EQ(status, u"Data er klar til at blive sendt til Nets.");
  using enum tolva::TCollectionButton;
  // The first five calls come before the checks, the last four after the queries are open. SendFil
  // is off both times, because the second call follows FakOpdat, which was cleared at the start.
  EXPECT_EQ(buttons, (std::vector<std::pair<tolva::TCollectionButton, bool>>{{Udskriv, false},
                                                                             {SendFil, false},
                                                                             {SendEmail, false},
                                                                             {OpdaterKladde, false},
                                                                             {DanFil, true},
                                                                             {Udskriv, true},
                                                                             {SendFil, false},
                                                                             {SendEmail, true},
                                                                             {DanFil, true}}));
  morvat::TMORVATTable& draft = *DM->TAdvisDeb2;
  // No validation ran and no line lacks an amount or a date, so no status was written.
  for (draft.First(); !draft.Eof(); draft.Next())
    EXPECT_EQ(draft.FieldByName(u"Status")->AsString(), u"");
}

TEST_F(CollectionTest, FailedValidationShowsTheDubletMessageAndOpensNoQuery) {
  AddExample();
  // With a check on, the line of the unknown customer 66 makes the validation fail.
  SetSystem(u"KladdeChkKtoFakt", dataset::Variant(true));
  SetSystem(u"FakOpdat", dataset::Variant(true));
  bool draftShown = false;
  Sending->Hooks.ShowDraftPage = [&] { draftShown = true; };
  TDialogAnswerer answers;
  answers.Press("OK");
  EXPECT_FALSE(Sending->ComputeDraft());
  ASSERT_EQ(answers.Seen().size(), 1u);
  EXPECT_EQ(answers.Seen()[0].Text,
            "Der er fundet DUBLET status på en eller flere posteringer. Kontroller kladden og "
            "prøv igen.");
  EXPECT_TRUE(draftShown);
  EXPECT_FALSE(DM->QueryOpk->Active());
  // Cleared although the computation was refused: a file written earlier must not be booked after
  // that.
  EXPECT_FALSE(SystemFlag(u"FakOpdat"));
}

// ---- "Opdater kladde"

TEST_F(CollectionTest, MoveDraftToLogBooksTheLinesTheFileCarried) {
  AddExample();
  Compute();
  TDialogAnswerer answers;
  ASSERT_TRUE(BuildCollection(answers));
  answers.Press("Ja");
  answers.Press("OK");
  ASSERT_TRUE(Sending->MoveDraftToLog());
  EXPECT_EQ(answers.Seen().back().Text, "Opdatering af fakturaer er færdig.");
  // The build took the first two dialogs, so the question of the move is the third.
  EXPECT_EQ(answers.Seen()[2].Text, "Opdater fakturaer, så de flyttes til Advis log.");

  // The lines of the waiting and of the unknown customer stay.
  morvat::TMORVATTable& draft = *DM->TAdvisDeb2;
  std::vector<std::u16string> left;
  draft.Refresh();
  for (draft.First(); !draft.Eof(); draft.Next())
    left.push_back(draft.FieldByName(u"Konto")->AsString());
  EXPECT_EQ(left, (std::vector<std::u16string>{u"99", u"66"}));

  // The sent lines with their fields, the day and the batch.
  morvat::TMORVATTable& sent = *DM->TAdvisLog2;
  // This index lets FindKey take customer and invoice number together.
  sent.SetIndexName(u"KontoFaktIdx");
  ASSERT_TRUE(sent.FindKey(
      {dataset::Variant(std::u16string(u"77")), dataset::Variant(std::u16string(u"4"))}));
  EXPECT_EQ(sent.FieldByName(u"Tekst")->AsString(), u"Faktura 4");
  EXPECT_EQ(sent.FieldByName(u"BilagsNr")->AsString(), u"B4");
  EXPECT_EQ(sent.FieldByName(u"Belob")->AsFloat(), -250.00);
  EXPECT_EQ(sent.FieldByName(u"Dato")->AsDateTime(), rtl::EncodeDate(2025, 3, 1));
  EXPECT_EQ(sent.FieldByName(u"Forfald")->AsDateTime(), March10 - 2);
  EXPECT_EQ(sent.FieldByName(u"PBSOpkDato")->AsDateTime(), March10);
  EXPECT_EQ(sent.FieldByName(u"UnikID")->AsString(), u"U4");
  EXPECT_EQ(sent.FieldByName(u"SendtDato")->AsDateTime(), rtl::EncodeDate(2025, 3, 5));
  EXPECT_EQ(sent.FieldByName(u"BatchNr")->AsInteger(), 1);
  // Nine lines less the two that were not collected.
  EXPECT_EQ(RowCount(sent), 7);

  // One journal row per customer and date.
  struct TRow {
    std::u16string Konto;
    rtl::TDateTime Forfald;
    double Belob;
    bool operator==(const TRow&) const = default;
  };
  std::vector<TRow> rows;
  morvat::TMORVATTable& journal = *DM->TDebJour2;
  journal.SetIndexName(u"");
  journal.Refresh();
  for (journal.First(); !journal.Eof(); journal.Next()) {
    rows.push_back({journal.FieldByName(u"Konto")->AsString(),
                    journal.FieldByName(u"Forfald")->AsDateTime(),
                    journal.FieldByName(u"Belob")->AsFloat()});
    EXPECT_EQ(journal.FieldByName(u"Dato")->AsDateTime(), rtl::EncodeDate(2025, 3, 5));
    EXPECT_EQ(journal.FieldByName(u"Bilag")->AsInteger(), 1);
    EXPECT_EQ(journal.FieldByName(u"Tekst")->AsString(), u"Nets opkrævning.");
    EXPECT_EQ(journal.FieldByName(u"PostType")->AsInteger(), 1);
    EXPECT_FALSE(journal.FieldByName(u"Udlignet")->AsBoolean());
  }
  // The order is that of the file's records: by date, then by number as text, where "1234" comes
  // before "55". The two lines of 1234 on 10 March are one row.
  EXPECT_EQ(rows, (std::vector<TRow>{{u"1234", March10, 1500.00},
                                     {u"55", March10, 12.34},
                                     {u"77", March10, -250.00},
                                     {u"88", March10, 0.00},
                                     {u"1234", March17, 99.99},
                                     {u"4711", March17, 0.01}}));
  // The rows above carry batch 1; the next collection will get 2.
  EXPECT_EQ(SystemNumber(u"BatchNr"), 2);
  EXPECT_FALSE(SystemFlag(u"FakOpdat"));
  // The build and the move each add a row, and the move's has a text of its own.
  const auto log = FileLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(std::get<0>(log[1]), u"Opkrævninger opdateret");
  EXPECT_FALSE(Sending->Carried().has_value());
}

TEST_F(CollectionTest, MoveDraftToLogMovesOnlyWhatTheFileCarried) {
  AddExample();
  Compute();
  TDialogAnswerer answers;
  ASSERT_TRUE(BuildCollection(answers));
  // Activated since the file: its line was never collected.
  morvat::TMORVATTable& customers = *DM->TStamOpl2;
  customers.SetIndexName(u"KontoIdx");
  ASSERT_TRUE(customers.FindKey({dataset::Variant(std::u16string(u"99"))}));
  customers.Edit();
  customers.FieldByName(u"PBSStatus")->SetAsString(u"AKTIV");
  customers.Post();
  // No longer active: its collected lines are booked all the same.
  ASSERT_TRUE(customers.FindKey({dataset::Variant(std::u16string(u"4711"))}));
  customers.Edit();
  customers.FieldByName(u"PBSStatus")->SetAsString(u"SLET");
  customers.Post();
  answers.Press("Ja");
  answers.Press("OK");
  ASSERT_TRUE(Sending->MoveDraftToLog());
  // The lines of 99 and 66 are left. A move that went by the present statuses would have taken
  // 99's line and left 4711's.
  EXPECT_EQ(RowCount(*DM->TAdvisDeb2), 2);
  EXPECT_EQ(RowCount(*DM->TAdvisLog2), 7);
  EXPECT_EQ(RowCount(*DM->TDebJour2), 6);
}

// MoveRefusalTest compares its parameter with the second entry to know how many lines to expect,
// so the order of the cases counts.
void (*const MoveRefusalCases[])(CollectionTest&) = {
    // The amount of the last carried line (4711's 0.01) changed.
    [](CollectionTest& T) {
      morvat::TMORVATTable& draft = *T.DM->TAdvisDeb2;
      draft.SetIndexName(u"");
      draft.Last();
      // Steps back from 66 over 99 to 4711, which the move reaches last. The six lines before it
      // have already been moved when the change is found, so this case puts the rollback to the
      // test.
      draft.Prior();
      draft.Prior();
      draft.Edit();
      draft.FieldByName(u"Belob")->SetAsFloat(0.02);
      draft.Post();
    },
    // The first carried line deleted.
    [](CollectionTest& T) {
      morvat::TMORVATTable& draft = *T.DM->TAdvisDeb2;
      draft.SetIndexName(u"");
      draft.First();
      draft.Delete();
    },
    // Its collection date moved.
    [](CollectionTest& T) {
      morvat::TMORVATTable& draft = *T.DM->TAdvisDeb2;
      draft.SetIndexName(u"");
      draft.First();
      draft.Edit();
      // The amount stays the same, so the day alone has to give the change away.
      draft.FieldByName(u"PBSOpkDato")->SetAsDateTime(March17);
      draft.Post();
    },
};

// A carried line changed or gone after the file was written.
class MoveRefusalTest : public CollectionTest,
                        public testing::WithParamInterface<void (*)(CollectionTest&)> {};

TEST_P(MoveRefusalTest, ChangesNothing) {
  AddExample();
  Compute();
  TDialogAnswerer answers;
  ASSERT_TRUE(BuildCollection(answers));
  GetParam()(*this);
  answers.Press("Ja");
  answers.Press("OK");
  EXPECT_FALSE(Sending->MoveDraftToLog());
  EXPECT_EQ(answers.Seen().back().Text,
            "Kladden er ændret efter at filen til Nets er dannet. Opdatering er ikke foretaget.");
  EXPECT_EQ(RowCount(*DM->TAdvisLog2), 0);
  EXPECT_EQ(RowCount(*DM->TDebJour2), 0);
  // The deleting case leaves eight lines in the draft, the other two leave nine.
  EXPECT_EQ(RowCount(*DM->TAdvisDeb2), 9 - (GetParam() == MoveRefusalCases[1] ? 1 : 0));
  EXPECT_EQ(SystemNumber(u"BatchNr"), 1);
  // The file still waits: a refused move leaves the flag and the batch number as they were.
  EXPECT_TRUE(SystemFlag(u"FakOpdat"));
  EXPECT_EQ(FileLog().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MoveRefusalTest, testing::ValuesIn(MoveRefusalCases));

// Computing alone makes no file. Nothing is carried in memory and FakOpdat is false, so the move
// does not turn to the file log either.
TEST_F(CollectionTest, MoveDraftToLogWithoutAFileWaitingIsRefused) {
  AddExample();
  Compute();
  TDialogAnswerer answers;
  answers.Press("Ja");
  answers.Press("OK");
  EXPECT_FALSE(Sending->MoveDraftToLog());
  EXPECT_EQ(answers.Seen().back().Text,
            "Der er ikke dannet en fil til Nets, som kladden kan opdateres efter. Opdatering er "
            "ikke foretaget.");
  EXPECT_EQ(RowCount(*DM->TAdvisDeb2), 9);
}

// "Opdater kladde" after the program was closed and started again between
// the file and the update: the file as the file log keeps it tells what it
// carried. Customers activated or passivated since, and lines of customers
// the file does not name, change nothing; a carried sum that changed is
// said truly and nothing is booked.
struct TRestartCase {
  const char* Name;
  void (*Change)(CollectionTest& T);
  bool Booked;
  // Rows expected in the draft at the end: after a move the lines that were not carried, after a
  // refusal whatever the case left there.
  int DraftLeft;
};

class MoveAfterRestartTest : public CollectionTest,
                             public testing::WithParamInterface<TRestartCase> {};

TEST_P(MoveAfterRestartTest, BooksWhatTheLoggedFileCarried) {
  const TRestartCase& c = GetParam();
  AddExample();
  Compute();
  TDialogAnswerer answers;
  ASSERT_TRUE(BuildCollection(answers));
  // A new run of the program: nothing of the last one is in memory.
  DM->QueryOpk->Close();
  // The new object holds no carried lines, so MoveDraftToLog has to work them out from the file
  // log.
  Sending = std::make_unique<tolva::TNetsSending>(*DM);
  c.Change(*this);
  answers.Press("Ja");
  answers.Press("OK");
  EXPECT_EQ(Sending->MoveDraftToLog(), c.Booked);
  EXPECT_EQ(answers.Seen().back().Text,
            c.Booked ? "Opdatering af fakturaer er færdig."
                     : "Kladden er ændret efter at filen til Nets er dannet. Opdatering er ikke "
                       "foretaget.");
  EXPECT_EQ(RowCount(*DM->TAdvisDeb2), c.DraftLeft);
  EXPECT_EQ(RowCount(*DM->TAdvisLog2), c.Booked ? 7 : 0);
  EXPECT_EQ(RowCount(*DM->TDebJour2), c.Booked ? 6 : 0);
  EXPECT_EQ(SystemNumber(u"BatchNr"), c.Booked ? 2 : 1);
  // Cleared by a move and kept by a refusal, so that the file can still be booked later.
  EXPECT_EQ(SystemFlag(u"FakOpdat"), !c.Booked);
}

// A move of the example leaves 9 - 7 = 2 lines, or 3 with the one added for 99. The 1.00 added for
// 55 makes its sum 13.34 where the file says 12.34, so nothing is moved and 9 + 1 = 10 lines
// remain.
INSTANTIATE_TEST_SUITE_P(
    Cases, MoveAfterRestartTest,
    testing::Values(TRestartCase{"NothingChanged", [](CollectionTest&) {}, true, 2},
                    TRestartCase{"StatusesChangedAndALineOfAnotherCustomerAdded",
                                 [](CollectionTest& T) {
                                   morvat::TMORVATTable& customers = *T.DM->TStamOpl2;
                                   customers.SetIndexName(u"KontoIdx");
                                   for (const auto& [konto, status] :
                                        {std::pair{u"99", u"AKTIV"}, std::pair{u"4711", u"SLET"}}) {
                                     ASSERT_TRUE(customers.FindKey(
                                         {dataset::Variant(std::u16string(konto))}));
                                     customers.Edit();
                                     customers.FieldByName(u"PBSStatus")->SetAsString(status);
                                     customers.Post();
                                   }
                                   T.AddDraftLine(u"99", March17, 5.00);
                                 },
                                 true, 3},
                    TRestartCase{"ALineAddedToACarriedSum",
                                 [](CollectionTest& T) { T.AddDraftLine(u"55", March10, 1.00); },
                                 false, 10},
                    TRestartCase{"ACarriedLinesAmountChanged", ChangeTheFirstLinesAmount, false, 9},
                    TRestartCase{"ACarriedLineDeleted",
                                 [](CollectionTest& T) {
                                   morvat::TMORVATTable& draft = *T.DM->TAdvisDeb2;
                                   draft.SetIndexName(u"");
                                   draft.First();
                                   // Six steps on from the first is the seventh line, the one line
                                   // of 4711, so the file has a record for which the draft holds
                                   // no group.
                                   draft.MoveBy(6);
                                   draft.Delete();
                                 },
                                 false, 8}),
    [](const testing::TestParamInfo<TRestartCase>& Info) { return std::string(Info.param.Name); });

// "Beregn data" refuses a draft line without an amount or without a
// collection date, whether the draft checks are on or off: the line is
// marked, the draft shown, no computation opened; once mended the mark
// goes and the collection is computed and written.
TEST_F(CollectionTest, ComputeDraftRefusesLinesWithoutAmountOrDate) {
  for (const char16_t* konto : {u"1234", u"55"})
    AddCustomer(konto, u"AKTIV");
  AddCustomer(u"99", u"VENT");
  AddDraftLine(u"1234", March10, 1000.00, u"1");
  AddDraftLine(u"55", March10, 12.34, u"2");
  AddDraftLine(u"1234", March17, 99.99, u"3");
  AddDraftLine(u"99", March10, 40.00, u"4");
  morvat::TMORVATTable& draft = *DM->TAdvisDeb2;
  draft.SetIndexName(u"");
  // Changes one field of a line, counted from 0 in the order in which the lines were added.
  const auto setField = [&](int Line, const char16_t* Field, const dataset::Variant& Value) {
    draft.First();
    draft.MoveBy(Line);
    draft.Edit();
    draft.FieldByName(Field)->SetValue(Value);
    draft.Post();
  };
  const auto statuses = [&] {
    std::vector<std::u16string> result;
    draft.Refresh();
    for (draft.First(); !draft.Eof(); draft.Next())
      result.push_back(draft.FieldByName(u"Status")->AsString());
    return result;
  };
  setField(1, u"Belob", dataset::Variant());
  setField(2, u"PBSOpkDato", dataset::Variant());
  bool draftShown = false;
  Sending->Hooks.ShowDraftPage = [&] { draftShown = true; };
  // The refusal must be the same with the validation off and on. In the second round it runs
  // before the marking and may not take the marks away.
  for (const bool check : {false, true}) {
    SCOPED_TRACE(check);
    SetSystem(u"KladdeChkKtoFakt", dataset::Variant(check));
    draftShown = false;
    TDialogAnswerer answers;
    answers.Press("OK");
    EXPECT_FALSE(Sending->ComputeDraft());
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].Text,
              Shown(u"Der er linjer i kladden uden beløb. De er markeret FEJL_BEL: ret dem og tryk "
                    u"på Beregn data igen.\rDer er linjer i kladden uden Nets trækdato. De er "
                    u"markeret FEJL_DAT: tryk på Kontroller dato eller ret linjerne, og tryk på "
                    u"Beregn data igen."));
    EXPECT_TRUE(draftShown);
    EXPECT_FALSE(DM->QueryOpk->Active());
    // With the check on, the two complete lines get statuses from the validation, "OK" and, for
    // the waiting customer, "VENT"; with it off they stay empty.
    EXPECT_EQ(statuses(), (std::vector<std::u16string>{check ? u"OK" : u"", u"FEJL_BEL",
                                                       u"FEJL_DAT", check ? u"VENT" : u""}));
  }
  // Mended: the marks go and the collection is computed and written.
  SetSystem(u"KladdeChkKtoFakt", dataset::Variant(false));
  setField(1, u"Belob", dataset::Variant(12.34));
  setField(2, u"PBSOpkDato", dataset::Variant(March17));
  Compute();
  // No validation runs this time. The two marks are cleared, while "OK" and "VENT" remain from the
  // round before, since ComputeDraft takes back just its own marks.
  EXPECT_EQ(statuses(), (std::vector<std::u16string>{u"OK", u"", u"", u"VENT"}));
  TDialogAnswerer answers;
  ASSERT_TRUE(BuildCollection(answers));
  // The first section adds up to 100000 + 1234 = 101234 øre; the waiting customer's 40.00 is in
  // neither section.
  EXPECT_EQ(FileText(DeliveryPath()),
            Golden({StartRecord, "001|12345|0×15|250310|12340001234567|␣37",
                    "580|12345|000000000001234|0×22|00000100000|␣24",
                    "580|12345|000000000000055|0×22|00000001234|␣24",
                    "999|12345|999999999999999|0000002|0000000101234|0×13|␣24",
                    "001|12345|0×15|250317|12340001234567|␣37",
                    "580|12345|000000000001234|0×22|00000009999|␣24",
                    "999|12345|999999999999999|0000001|0000000009999|0×13|␣24"}));
}

}  // namespace
}  // namespace mtest
