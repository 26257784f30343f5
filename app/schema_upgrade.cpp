/*
 * Brings an existing database up to the current data version, one step at a time. UpgradeSchema
 * walks a fixed table of steps in order and reads the version stored in SYSTEM anew before each
 * one, because the step before may have raised it. A step that applies runs its statements through
 * the shared TempQuery, logs them in the window and writes its new version last. A failure on the
 * way therefore leaves the old version in place, and the step is tried again at the next upgrade.
 * Statements must be written so that such a repeat does no harm, which is why they say IF NOT
 * EXISTS or IF EXISTS wherever something is added or dropped.
 */
#include "app/schema_upgrade.h"

#include <string>

#include "app/app_clock.h"
#include "app/data_module.h"
#include "app/forms/konv_form.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/wait.h"

namespace tolva {

namespace {

// The statements of the steps that do not make a table or an index (those
// are shared with the making of a new database).
constexpr std::u16string_view AddDebJourExport[] = {u"ALTER TABLE DebJour",
                                                    u"ADD IF NOT EXISTS Export Boolean"};
// The four folders start with 60 characters here and are widened to 250 by AddSystemDraftChecks in
// a later step.
constexpr std::u16string_view AddSystemExportFolders[] = {
    u"ALTER TABLE System", u"ADD IF NOT EXISTS DebExport VarChar(60),",
    u"ADD IF NOT EXISTS IndExport VarChar(60),", u"ADD IF NOT EXISTS DebImport VarChar(60),",
    u"ADD IF NOT EXISTS FakImport VarChar(60)"};
// Has no WHERE: every existing row gets False, as the new column holds no value in them. Run
// later, it would wipe the marks set since then.
constexpr std::u16string_view ClearDebJourExport[] = {u"UPDATE DebJour", u"SET Export = False"};
constexpr std::u16string_view AddSystemDatoIndbet[] = {u"ALTER TABLE System",
                                                       u"ADD IF NOT EXISTS DatoIndbet Boolean"};
constexpr std::u16string_view SetSystemDatoIndbet[] = {u"UPDATE System", u"SET DatoIndbet = True"};
constexpr std::u16string_view AddSystemFakOpdat[] = {u"ALTER TABLE System",
                                                     u"ADD IF NOT EXISTS FakOpdat Boolean"};
constexpr std::u16string_view SetSystemFakOpdat[] = {u"UPDATE System", u"SET FakOpdat = False"};
constexpr std::u16string_view AddSystemMailboxPathAft[] = {
    u"ALTER TABLE System", u"ADD IF NOT EXISTS MailboxPathAft VarChar(100)"};
// Existing installations start with the path they already use; the two columns are independent
// afterwards.
constexpr std::u16string_view SetSystemMailboxPathAft[] = {u"UPDATE System",
                                                           u"SET MailboxPathAft = MailboxPath"};
constexpr std::u16string_view AddSystemPlugIns[] = {u"ALTER TABLE System",
                                                    u"ADD IF NOT EXISTS PlukIn01 VarChar(100),",
                                                    u"ADD IF NOT EXISTS PlukIn02 VarChar(100),",
                                                    u"ADD IF NOT EXISTS PlukIn03 VarChar(100),",
                                                    u"ADD IF NOT EXISTS PlukIn01Navn VarChar(20),",
                                                    u"ADD IF NOT EXISTS PlukIn02Navn VarChar(20),",
                                                    u"ADD IF NOT EXISTS PlukIn03Navn VarChar(20)"};
constexpr std::u16string_view AddSystemEmailUserID[] = {
    u"ALTER TABLE System", u"ADD IF NOT EXISTS EmailUserID VarChar(20)"};
constexpr std::u16string_view AddAdvisDebStatus[] = {u"ALTER TABLE AdvisDeb",
                                                     u"ADD IF NOT EXISTS Status VarChar(8)"};
constexpr std::u16string_view AddSystemMappeInd[] = {u"ALTER TABLE System",
                                                     u"ADD IF NOT EXISTS MappeInd VarChar(200),",
                                                     u"ADD IF NOT EXISTS AutoUdskriv Boolean"};
// EmailUserID was already added by the 1.50 step. IF NOT EXISTS lets this statement pass whether
// the column is there or not.
constexpr std::u16string_view AddSystemEmailLogin[] = {
    u"ALTER TABLE System", u"ADD IF NOT EXISTS EmailUserID VarChar(20),",
    u"ADD IF NOT EXISTS EmailPassword VarChar(50),", u"ADD IF NOT EXISTS BenytPostTxt Boolean"};
constexpr std::u16string_view AddStamOplNytKundeNr[] = {
    u"ALTER TABLE StamOpl", u"ADD IF NOT EXISTS NytKundeNr VarChar(20)"};
constexpr std::u16string_view AddSqlAfgRapportNavn[] = {
    u"ALTER TABLE SqlAfg", u"ADD IF NOT EXISTS RapportNavn VarChar(20)"};
// Adds and drops in one statement. What the dropped columns held is lost, since nothing copies it
// first.
constexpr std::u16string_view AddSystemSendFolders[] = {
    u"ALTER TABLE System",
    u"ADD IF NOT EXISTS MappeSend VarChar(250),",
    u"ADD IF NOT EXISTS MappeModtag VarChar(250),",
    u"ADD IF NOT EXISTS Filnavn VarChar(30),",
    u"ADD IF NOT EXISTS FilExt VarChar(3),",
    u"ADD IF NOT EXISTS FilExtArkiv VarChar(3),",
    u"ADD IF NOT EXISTS TmpFilnavn VarChar(250),",
    u"DROP IF EXISTS PBSFilnavn,",
    u"DROP IF EXISTS PBSFilnavnInd,"};
constexpr std::u16string_view AddSystemFileFormat[] = {
    u"ALTER TABLE System",
    u"ADD IF NOT EXISTS FilFeltDel VarChar(1),",
    u"ADD IF NOT EXISTS FilFeltCh VarChar(1),",
    u"ADD IF NOT EXISTS FilDatoFormat VarChar(12),",
    u"ADD IF NOT EXISTS FilDatoSep VarChar(1),",
    u"ADD IF NOT EXISTS FilDecSep VarChar(1),"};
constexpr std::u16string_view AddSystemOutLook[] = {u"ALTER TABLE System",
                                                    u"ADD IF NOT EXISTS BenytOutLook Boolean,",
                                                    u"ADD IF NOT EXISTS BenytOutLookTxt Memo,"};
constexpr std::u16string_view AddSystemHeadings[] = {
    u"ALTER TABLE System", u"ADD IF NOT EXISTS FilOvskImpFaktura VarChar(250),",
    u"ADD IF NOT EXISTS FilOvskImpKunder VarChar(250),",
    u"ADD IF NOT EXISTS FilOvskExpKunder VarChar(250),",
    u"ADD IF NOT EXISTS FilOvskExpIndbet VarChar(250),"};
constexpr std::u16string_view AddSystemDownload[] = {
    u"ALTER TABLE System", u"ADD IF NOT EXISTS MappeFilerDownload VarChar(250),",
    u"ADD IF NOT EXISTS KopierFilType_1 VarChar(10),",
    u"ADD IF NOT EXISTS KopierFilType_2 VarChar(10),",
    u"ADD IF NOT EXISTS KopierFilType_3 VarChar(10),"};
constexpr std::u16string_view WidenSystemEmailHost[] = {u"ALTER TABLE System",
                                                        u"REDEFINE EmailHost VarChar(200),"};
// REDEFINE changes columns that exist already, so this step must come after 1.02, which adds the
// four folder columns.
constexpr std::u16string_view AddSystemDraftChecks[] = {
    u"ALTER TABLE System",
    u"ADD IF NOT EXISTS KladdeChkKtoFakt Boolean,",
    u"ADD IF NOT EXISTS KladdeChkUnikID Boolean,",
    u"REDEFINE DebExport VarChar(250),",
    u"REDEFINE IndExport VarChar(250),",
    u"REDEFINE DebImport VarChar(250),",
    u"REDEFINE FakImport VarChar(250),",
    u"DROP IF EXISTS FilImpUID_Faktura,",
    u"DROP IF EXISTS PBSTest,",
    u"DROP IF EXISTS FilOverskrift,"};
constexpr std::u16string_view AddAdvisDebUnikID[] = {u"ALTER TABLE AdvisDeb",
                                                     u"ADD IF NOT EXISTS UnikID VarChar(50)"};
// Needs the UnikID column, so it stands after AddAdvisDebUnikID in the same group. The same order
// holds for the AdvisLog statements below.
constexpr std::u16string_view CreateAdvisDebUnikIDIdx[] = {
    u"CREATE NOCASE INDEX IF NOT EXISTS \"UnikIDIdx\"", u"ON AdvisDeb(UnikID) COMPRESS FULL"};
constexpr std::u16string_view AddAdvisLogUnikID[] = {u"ALTER TABLE AdvisLog",
                                                     u"ADD IF NOT EXISTS UnikID VarChar(50)"};
constexpr std::u16string_view CreateAdvisLogKontoFaktIdx[] = {
    u"CREATE NOCASE INDEX IF NOT EXISTS \"KontoFaktIdx\"",
    u"ON AdvisLog(Konto,FakturaNr) COMPRESS FULL"};
constexpr std::u16string_view CreateAdvisLogUnikIDIdx[] = {
    u"CREATE NOCASE INDEX IF NOT EXISTS \"UnikIDIdx\"", u"ON AdvisLog(UnikID) COMPRESS FULL"};

// Log texts that several steps share.
constexpr std::u16string_view SystemFieldsText = u"Opretter felter på system oplysninger.";
constexpr std::u16string_view SystemFieldText = u"Opretter felt i system.";
constexpr std::u16string_view UpdateFieldsText = u"Opdaterer felter.";

// The steps must stand in rising order of version, since UpgradeSchema goes through them only
// once. A new step goes at the end with a higher number; put earlier, it would raise the version
// past the steps after it, and these could then be skipped.
std::vector<TUpgradeStep> MakeUpgradeSteps() {
  // A step that adds SYSTEM fields and gives them their first value.
  const auto systemFields = [](std::int32_t Version, std::u16string_view Name,
                               TStatementLines Alter, TStatementLines Update) {
    // For version 103 the limit is 102: the step runs on 102 or lower and not again once 103 is
    // stored. A repeat would set the field back to its first value and undo what the user has
    // chosen since. The column is added in the first group because the UPDATE in the second one
    // needs it.
    return TUpgradeStep{/*AtMost=*/true,
                        Version - 1,
                        Name,
                        Name,
                        {{SystemFieldsText, {Alter}}, {UpdateFieldsText, {Update}}},
                        Version,
                        3000};
  };
  // A version is stored as its number without the dot, 5.51 as 551. A group with an empty text
  // runs without being announced, and a step without groups, such as 2.00 or 5.75, does nothing
  // but store its version. The last number of a step is its pause in milliseconds.
  return {
      {true,
       100,
       u"1.01",
       u"1.01",
       {{u"Opretter ny tabel til skæve helligdage.", {CreateHelligTable}},
        {u"Opretter nyt index til skæve helligdage.", {CreateHelligDatoIdx}}},
       101,
       3000},
      {true,
       101,
       u"1.02",
       u"1.02",
       {{u"Opretter felt på indbetalinger.", {AddDebJourExport}},
        {SystemFieldsText, {AddSystemExportFolders}},
        {UpdateFieldsText, {ClearDebJourExport}}},
       102,
       3000},
      systemFields(103, u"1.03", AddSystemDatoIndbet, SetSystemDatoIndbet),
      systemFields(104, u"1.04", AddSystemFakOpdat, SetSystemFakOpdat),
      systemFields(105, u"1.05", AddSystemMailboxPathAft, SetSystemMailboxPathAft),
      // Up to and including 106, so that 106 runs it again.
      {true, 106, u"1.06", u"1.06", {{SystemFieldsText, {AddSystemPlugIns}}}, 106, 3000},
      {true, 150, u"1.50", u"1.50", {{SystemFieldsText, {AddSystemEmailUserID}}}, 150, 3000},
      {true, 200, u"2.00", u"2.00", {}, 200, 5000},
      {false,
       300,
       u"3.00",
       u"3.00",
       {{u"Opretter felt i kladde.", {AddAdvisDebStatus}}},
       300,
       5000},
      {false, 301, u"3.01", u"3.01", {{SystemFieldText, {AddSystemMappeInd}}}, 301, 5000},
      {false, 402, u"4.02", u"4.02", {{SystemFieldText, {AddSystemEmailLogin}}}, 402, 5000},
      {false,
       403,
       u"4.03",
       u"4.03",
       {{u"Opretter felt i StamOpl.", {AddStamOplNytKundeNr}}},
       403,
       5000},
      {false,
       501,
       u"5.00",
       u"5.01",
       {{u"Opretter felt i StamOpl.", {AddSqlAfgRapportNavn}},
        {u"Opretter ny tabel: UdskriftNr", {CreateUdskriftNrTable, CreateUdskriftNrNrIdx}},
        {u"Opretter ny tabel: Printer", {CreatePrinterTable}},
        {u"Opretter ny tabel: TempData", {CreateTempDataTable}},
        {u"", {AddSystemSendFolders}}},
       501,
       5000},
      {false, 502, u"5.02", u"5.02", {{u"", {AddSystemFileFormat}}}, 502, 5000},
      {false, 511, u"5.11", u"5.11", {{u"", {AddSystemOutLook}}}, 511, 5000},
      {false, 525, u"5.25", u"5.25", {{u"", {AddSystemHeadings}}}, 525, 5000},
      {false,
       551,
       u"5.51",
       u"5.51",
       {{u"", {AddSystemDownload}},
        {u"Opretter ny tabel: FilLog",
         {CreateFilLogTable, CreateFilLogDatoKlIdx, CreateFilLogFilDatoKlIdx}}},
       551,
       5000},
      {false, 575, u"5.75", u"5.75", {}, 575, 5000},
      {false, 576, u"5.76", u"5.76", {{u"", {WidenSystemEmailHost}}}, 576, 5000},
      {false,
       578,
       u"5.78",
       u"5.78",
       {{u"", {AddSystemDraftChecks}},
        {u"Opretter felt i kladde.", {AddAdvisDebUnikID, CreateAdvisDebUnikIDIdx}},
        {u"Opretter felt i AdvisLog.",
         {AddAdvisLogUnikID, CreateAdvisLogKontoFaktIdx, CreateAdvisLogUnikIDIdx}}},
       578,
       5000},
  };
}

// Whether a statement restructures SYSTEM (its first line).
bool AltersSystem(TStatementLines Lines) {
  // Lines[0] below needs at least one line.
  if (Lines.empty()) return false;
  // The whole first line is compared, upper and lower case alike. A statement that restructures
  // SYSTEM must therefore have "ALTER TABLE System" alone on its first line; with more text on
  // that line it would run while the table is open. An UPDATE of SYSTEM does not count and leaves
  // the table open.
  return rtl::WideSameText(Lines[0], u"ALTER TABLE System");
}

// Closes the upgrade-log window and puts the cursor back when the upgrade
// ends normally; after a failure the window stays open.
void RunStep(TDM& DM, TKonvForm& KonvForm, const TUpgradeStep& Step) {
  // The window shows one step at a time; the lines of the step before are removed here.
  KonvForm.ClearLog();
  KonvForm.AddUpgradeLogLine(u"Opdatering af TOLVA til version " + std::u16string(Step.Title));
  // Stays true until a group has been announced. Silent groups do not change it, so no blank line
  // appears before the first announcement.
  bool first = true;
  for (const TUpgradeGroup& group : Step.Groups) {
    if (!group.Announcement.empty()) {
      // Empty lines separate the announced groups.
      if (!first) KonvForm.AddUpgradeLogLine(u"");
      KonvForm.AddUpgradeLogLine(group.Announcement);
      first = false;
    }
    // An error in a statement leaves this function at once, before the version is written below.
    // The statements already run are not undone here.
    for (const TStatementLines statement : group.Statements)
      RunUpgradeStatement(DM, statement);
  }
  KonvForm.AddUpgradeLogLine(u"TOLVA filsystem er opdateret til version " +
                             std::u16string(Step.Done));
  KonvForm.AddUpgradeLogLine(u"");
  KonvForm.AddUpgradeLogLine(u"");

  // The version comes after all the statements, because it is what marks the step as done.
  morvat::TMORVATTable& system = *DM.TSystem2;
  if (!system.Active()) system.Open();
  // The statements change SYSTEM through the query and not through this table, so the row is read
  // again before it is edited. Otherwise the edit would start from the values held before the
  // step.
  system.Refresh();
  system.First();
  system.Edit();
  system.FieldByName(u"Version")->SetAsInteger(Step.NewVersion);
  system.Post();
  KonvForm.AddUpgradeLogLine(u"Opdatering er færdig, start igen og kontroller data.");
  // Leaves time to read the log before the next step clears it or the window closes.
  Pause(Step.PauseMs);
}

}  // namespace

// The table is built at the first call and kept until the program ends, so the returned reference
// stays valid.
const std::vector<TUpgradeStep>& UpgradeSteps() {
  static const std::vector<TUpgradeStep> steps = MakeUpgradeSteps();
  return steps;
}

// TempQuery is shared with the rest of the data module: a result open on it is closed and its
// statement replaced. The caller must not be reading from it.
void RunUpgradeStatement(TDM& DM, TStatementLines Lines) {
  morvat::TMORVATQuery& query = *DM.TempQuery;
  query.Close();
  query.SQL().Clear();
  // Holds back the change notices of the list while the lines are added, so the query handles the
  // finished text once and not each half-built statement.
  query.SQL().BeginUpdate();
  for (const std::u16string_view line : Lines)
    query.SQL().Add(std::u16string(line));
  query.SQL().EndUpdate();
  // Statements on other tables, and updates of SYSTEM, run without touching TSystem2.
  if (!AltersSystem(Lines)) {
    query.ExecSQL();
    return;
  }
  // SYSTEM must not be open while it is restructured.
  DM.TSystem2->Close();
  query.ExecSQL();
  // Reached only when the statement succeeded. TSystem2 is open afterwards even if it was closed
  // before. After an error it stays closed, and StoredDataVersion opens it when it is next asked.
  DM.TSystem2->Open();
}

std::int32_t StoredDataVersion(TDM& DM) {
  morvat::TMORVATTable& system = *DM.TSystem2;
  // Either way the row is current: opening reads it, and a table already open is read again, since
  // its version may have changed since it was opened.
  if (!system.Active())
    system.Open();
  else
    system.Refresh();
  system.First();
  // Without a row there is no version to compare with the steps. Raising here stops UpgradeSchema
  // before it has run a statement on a database it cannot place.
  if (system.IsEmpty())
    throw rtl::Exception(
        rtl::WideToAnsi(u"Tabellen SYSTEM har ingen række med programmets indstillinger."));
  return system.FieldByName(u"Version")->AsInteger();
}

void UpgradeSchema(TDM& DM, TKonvForm& KonvForm) {
  KonvForm.show();
  KonvForm.raise();
  // The steps run without going back to the event loop, so the window is painted now instead of
  // staying blank while they work.
  ui::RepaintNow(&KonvForm);
  // Tied to the scope: the cursor is put back when the function ends, also when a step raises.
  ui::TWaitCursor hourglass;
  // A database at 105 skips 1.01 to 1.05. The 1.06 step applies and stores 106, which lets 1.50
  // apply and store 150, then 2.00 store 200, and so on through the table. With the version read
  // only once before the loop, each step would be judged by the old 105 instead.
  for (const TUpgradeStep& step : UpgradeSteps())
    if (step.AppliesTo(StoredDataVersion(DM))) RunStep(DM, KonvForm, step);
  // Not reached when a step raises, so the log stays on the screen and shows how far the upgrade
  // came.
  KonvForm.close();
}

}  // namespace tolva
