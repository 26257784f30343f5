/*
 * Checks the schema upgrade on a real database, from the version it starts at to the schema and
 * rows it ends with. Tests reach an older state in two ways: by truly taking the schema back to
 * version 0, or by changing just the stored number while the schema stays current. The second way
 * works because a statement already applied must change nothing. Results are read from the
 * fixture's record of pauses and log snapshots, from a schema dump compared with one taken before
 * the run, and from the tables themselves.
 */
#include "app/schema_upgrade.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/old_schema.h"
#include "app/upgrade_test_fixture.h"
#include "engine/base/engine_error.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/table_manager.h"
#include "testing/child_process.h"

namespace schema_upgrade_test {

using mtest::TSchema;

std::vector<QString> Titles(std::initializer_list<const char*> Titles) {
  std::vector<QString> result;
  for (const char* title : Titles)
    result.push_back(QString::fromLatin1(title));
  return result;
}

class SchemaUpgradeTest : public mtest::UpgradeFixture {
 public:
  // The database of version 0 that the upgrade starts from, rows kept.
  void MakeVersionZero() {
    // The lines are views into the strings of the current statement, so they may be used only
    // within this pass of the loop.
    for (const std::vector<std::u16string>& statement : tolva_old_schema::VersionZeroStatements()) {
      const std::vector<std::u16string_view> lines(statement.begin(), statement.end());
      tolva::RunUpgradeStatement(*DM, lines);
    }
  }

  // Fills the tables through the current schema, so call it before MakeVersionZero. The rows must
  // then survive both the way back and the upgrade.
  void AddRows() {
    Exec(
        {u"INSERT INTO StamOpl (Konto, Navn, PBSStatus)", u"VALUES ('100', 'Kunde 100', 'AKTIV')"});
    Exec(
        {u"INSERT INTO StamOpl (Konto, Navn, PBSStatus)", u"VALUES ('200', 'Kunde 200', 'AKTIV')"});
    Exec({u"INSERT INTO AdvisDeb (Konto, Tekst, Belob)", u"VALUES ('100', 'Faktura', 125.50)"});
    Exec({u"INSERT INTO AdvisLog (Konto, FakturaNr, Belob)", u"VALUES ('200', 'F1', 80)"});
    Exec({u"INSERT INTO DebJour (Konto, Tekst, Belob)", u"VALUES ('100', 'Betaling', 50)"});
    Exec({u"INSERT INTO DebJour (Konto, Tekst, Belob)", u"VALUES ('200', 'Betaling', 60)"});
    Exec({u"UPDATE System", u"SET MailboxPath = 'C:\\Post\\Nets', FirmaNavn = 'Firma'"});
  }

  // The rows of a table.
  int RowsOf(morvat::TMORVATTable& Table) {
    // Leaves the table open with its cursor past the last row; a caller that goes on to read rows
    // must call First again.
    Table.Open();
    int rows = 0;
    for (Table.First(); !Table.Eof(); Table.Next())
      ++rows;
    return rows;
  }

  // Tests index into this list, so its order counts: entry 5 is 1.06, entry 7 is 2.00 and entry 12
  // is 5.00.
  const std::vector<QString> AllSteps =
      Titles({"1.01", "1.02", "1.03", "1.04", "1.05", "1.06", "1.50", "2.00", "3.00", "3.01",
              "4.02", "4.03", "5.00", "5.02", "5.11", "5.25", "5.51", "5.75", "5.76", "5.78"});
};

TEST_F(SchemaUpgradeTest, FromVersionZeroEveryStepRunsAndTheSchemaEqualsANewDatabases) {
  // Taken before the schema is changed, as the reference for the comparison after the upgrade.
  const TSchema fresh = SchemaOf();
  AddRows();
  MakeVersionZero();
  const TSchema old = SchemaOf();
  // Without this check the final comparison would prove nothing: had the way back changed nothing,
  // the schemas would be equal even if no step ran.
  ASSERT_NE(old, fresh);
  ASSERT_EQ(old.count("HELLIG"), 0u);
  ASSERT_EQ(StoredVersion(), 0);

  tolva::UpgradeSchema(*DM, KonvForm);

  EXPECT_EQ(StoredVersion(), 578);
  EXPECT_FALSE(KonvForm.isVisible());
  std::vector<QString> expectedSteps;
  for (const QString& title : AllSteps)
    expectedSteps.push_back(title);
  EXPECT_EQ(StepsRun(), expectedSteps);
  int short_ = 0, long_ = 0;
  // The first seven steps, 1.01 to 1.50, pause for 3000 ms and the other thirteen for 5000 ms,
  // which accounts for all twenty.
  for (std::size_t n = 0; n < Paused.size(); ++n) {
    EXPECT_EQ(Paused[n].second, n < 7 ? 3000u : 5000u) << Paused[n].first.toStdString();
    (Paused[n].second == 3000 ? short_ : long_) += 1;
  }
  EXPECT_EQ(short_, 7);
  EXPECT_EQ(long_, 13);
  EXPECT_EQ(SchemaOf(), fresh);

  EXPECT_EQ(RowsOf(*DM->TStamOpl2), 2);
  EXPECT_EQ(RowsOf(*DM->TAdvisDeb2), 1);
  EXPECT_EQ(RowsOf(*DM->TAdvisLog2), 1);
  morvat::TMORVATTable& journal = *DM->TDebJour2;
  EXPECT_EQ(RowsOf(journal), 2);
  // RowsOf has left the cursor at the end, hence the new First. Rows older than the upgrade must
  // hold false in Export, not null.
  for (journal.First(); !journal.Eof(); journal.Next()) {
    EXPECT_FALSE(journal.FieldByName(u"Export")->IsNull());
    EXPECT_FALSE(journal.FieldByName(u"Export")->AsBoolean());
  }
  morvat::TMORVATTable& system = *DM->TSystem;
  system.Open();
  system.First();
  EXPECT_TRUE(system.FieldByName(u"DatoIndbet")->AsBoolean());
  EXPECT_FALSE(system.FieldByName(u"FakOpdat")->AsBoolean());
  // The path was stored in MailboxPath before the upgrade; the upgrade must have carried it over
  // to MailboxPathAft.
  EXPECT_EQ(system.FieldByName(u"MailboxPathAft")->AsString(), u"C:\\Post\\Nets");
  EXPECT_EQ(system.FieldByName(u"FirmaNavn")->AsString(), u"Firma");
}

TEST_F(SchemaUpgradeTest, TheStepsThatRunDependOnTheStoredVersion) {
  struct TCase {
    std::int32_t Stored;
    std::vector<QString> Steps;
    std::int32_t Final;
  };
  // Steps 1.06 and 2.00 run again at their own version, 106 and 200, whereas 5.75, 5.76 and 5.78
  // do not run at 575, 576 and 578.
  std::vector<QString> from106 = Titles({"1.06", "1.50"});
  for (std::size_t n = 7; n < AllSteps.size(); ++n)
    from106.push_back(AllSteps[n]);
  // The last two cases run no step: 578 is current, and 600 is above every threshold and must not
  // be lowered to 578.
  const TCase cases[] = {
      {576, Titles({"5.78"}), 578},
      {575, Titles({"5.76", "5.78"}), 578},
      {106, from106, 578},
      {200, std::vector<QString>(AllSteps.begin() + 7, AllSteps.end()), 578},
      {578, {}, 578},
      {600, {}, 600},
  };
  const TSchema fresh = SchemaOf();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Stored);
    // The cases share one fixture, so the pauses of the case before must not count in this one.
    Paused.clear();
    SetStoredVersion(c.Stored);
    tolva::UpgradeSchema(*DM, KonvForm);
    EXPECT_EQ(StepsRun(), c.Steps);
    EXPECT_EQ(StoredVersion(), c.Final);
    // A database already at the program's schema keeps it.
    EXPECT_EQ(SchemaOf(), fresh);
  }
}

TEST_F(SchemaUpgradeTest, EachStepLogsItsGroupsAndItsEnd) {
  // At 100 all twenty steps run, so the index into Logs is also the index into AllSteps.
  SetStoredVersion(100);
  tolva::UpgradeSchema(*DM, KonvForm);
  ASSERT_GE(Logs.size(), 2u);
  const QStringList expected = {QStringLiteral("Opdatering af TOLVA til version 1.01"),
                                QString::fromUtf8("Opretter ny tabel til skæve helligdage."),
                                QString(),
                                QString::fromUtf8("Opretter nyt index til skæve helligdage."),
                                QStringLiteral("TOLVA filsystem er opdateret til version 1.01"),
                                QString(),
                                QString(),
                                FinishedLine};
  // The empty line stands between the two groups; the done line is followed by two empty lines and
  // the finishing line.
  EXPECT_EQ(Logs[0], expected);
  // A step without announcements; one whose done version differs.
  EXPECT_EQ(Logs[7], QStringList({QStringLiteral("Opdatering af TOLVA til version 2.00"),
                                  QStringLiteral("TOLVA filsystem er opdateret til version 2.00"),
                                  QString(), QString(), FinishedLine}));
  EXPECT_EQ(Logs[12][0], QStringLiteral("Opdatering af TOLVA til version 5.00"));
  // The done line is the fourth from the end, before two empty lines and the finishing line. Step
  // 5.00 announces 5.01 there.
  EXPECT_EQ(Logs[12][Logs[12].size() - 4],
            QStringLiteral("TOLVA filsystem er opdateret til version 5.01"));
}

// A step that fails halfway is run again from its first statement, so each statement must tolerate
// having been applied already. Comparing after each one lets the trace name the statement that
// breaks this.
TEST_F(SchemaUpgradeTest, EveryStatementRunTwiceLeavesTheSchemaUnchanged) {
  const TSchema fresh = SchemaOf();
  for (const tolva::TUpgradeStep& step : tolva::UpgradeSteps())
    for (const tolva::TUpgradeGroup& group : step.Groups)
      for (const tolva::TStatementLines statement : group.Statements) {
        SCOPED_TRACE(rtl::WideToAnsi(tolva::StatementText(statement)));
        tolva::RunUpgradeStatement(*DM, statement);
        tolva::RunUpgradeStatement(*DM, statement);
        EXPECT_EQ(SchemaOf(), fresh);
      }
}

TEST_F(SchemaUpgradeTest, SystemIsRestructuredWithItsVersionDatasetClosedAroundIt) {
  // Opened on purpose: the statement has to close it for the restructuring and open it again,
  // after which it must know the new field.
  DM->TSystem2->Open();
  Exec({u"ALTER TABLE System", u"ADD IF NOT EXISTS Prove VarChar(5)"});
  EXPECT_TRUE(DM->TSystem2->Active());
  EXPECT_NE(DM->TSystem2->FindField(u"Prove"), nullptr);
  EXPECT_EQ(StoredVersion(), 578);
  // Another dataset open on SYSTEM keeps it from being restructured.
  DM->TSystem->Open();
  EXPECT_ANY_THROW(Exec({u"ALTER TABLE System", u"DROP IF EXISTS Prove"}));
}

TEST_F(SchemaUpgradeTest, AFailingStepStopsTheUpgradeAndTheNextRunResumesAtIt) {
  MakeVersionZero();
  // Copied before the child starts, because the child's function captures it by value.
  const std::string folder = Dir();
  // The child must share no open file of this process: a lock on a file
  // description that it inherits would stay its own.
  DM->CloseDatasets();
  DM->Database->Close();
  // Another process holds the customer table open, so step 4.03 cannot
  // restructure it. (A step "at most" a version runs again at that version;
  // 4.02 stores a version that no longer meets its condition.)
  mtest::ChildProcess other([folder](mtest::ChildProcess& Self) {
    morvat::TMORVATSessionManager session(morvat::GetEngineManager());
    morvat::TMORVATDatabaseManager* database = session.OpenDatabase("Data", folder, false, false);
    database->OpenTable("StamOpl", "", {});
    Self.SignalParent();
    return Self.WaitForParent() ? 0 : 2;
  });
  // Blocks until the child has the table open; upgrading earlier would let step 4.03 succeed.
  ASSERT_TRUE(other.WaitForChild());
  DM->Connect(FolderWithDelimiter());

  std::string error;
  try {
    tolva::UpgradeSchema(*DM, KonvForm);
  } catch (const morvat::EMORVATEngineError& E) {
    error = E.Message();
    EXPECT_EQ(E.ErrorCode(), 11013) << error;
  }
  // Fails when nothing was thrown, since the text is then still empty.
  EXPECT_NE(error, "");
  EXPECT_EQ(StoredVersion(), 402);
  EXPECT_EQ(StepsRun().back(), QStringLiteral("4.02"));
  EXPECT_TRUE(KonvForm.isVisible());
  // The failing step got as far as announcing its group, so its log has a title and an
  // announcement but no done line.
  EXPECT_EQ(KonvForm.LogLines(),
            QStringList({QStringLiteral("Opdatering af TOLVA til version 4.03"),
                         QStringLiteral("Opretter felt i StamOpl.")}));
  // MappeSend serves as the mark of step 5.00: its absence from SYSTEM shows that no later step
  // ran after the failure.
  const std::set<std::string> system = SchemaOf()["SYSTEM"];
  EXPECT_TRUE(std::none_of(system.begin(), system.end(), [](const std::string& Line) {
    return Line.starts_with("field MappeSend ");
  })) << "step 5.00 ran";

  other.SignalChild();
  // Waiting for the child to end makes sure the customer table is released before the upgrade is
  // tried again.
  ASSERT_EQ(other.Join(), 0);
  Paused.clear();
  tolva::UpgradeSchema(*DM, KonvForm);
  ASSERT_FALSE(StepsRun().empty());
  EXPECT_EQ(StepsRun().front(), QStringLiteral("4.03"));
  // From 4.03 to 5.78 there are nine steps, entries 11 to 19 of AllSteps.
  EXPECT_EQ(StepsRun().size(), 9u);
  EXPECT_EQ(StoredVersion(), 578);
}

}  // namespace schema_upgrade_test
