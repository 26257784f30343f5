/*
 * Checks the tables that CreateApplicationTables makes, using the new database that the AppTest
 * fixture builds before each test. The first test opens each expected table through a cursor of
 * its own, turns its definitions into lines of text with StructureOf and compares them with lists
 * written out here. The second reads the starting rows through the data module's open datasets.
 * The third runs the creation again on a filled database, for which the datasets must be closed
 * first and opened again before the data is read back.
 */
#include "app/app_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_test_fixture.h"
#include "engine/base/data_types.h"
#include "engine/cursor/cursor.h"

namespace app_tables_test {

using namespace morvat;

// A table's structure as lines of text: one per field ("Konto string 14
// required"), then one per index position ("KontoIdx(Konto) nocase full";
// the primary index without a name, "(RecordID)" for the record order).
std::vector<std::string> StructureOf(TMORVATDatabaseManager& Database, std::string_view Table) {
  // Reads the definitions from the opened table itself, so the lines describe what was stored on
  // disk and not what the creating code asked for. The table name must be set before the cursor is
  // opened.
  TMORVATCursor cursor(Database);
  cursor.SetTableName(Table);
  cursor.OpenCursor();
  std::vector<std::string> lines;
  // Field numbers run from 1 to FieldCount inclusive, and the values in KeyFields further down are
  // numbers of the same kind. Index positions and the slots of KeyFields start at 0.
  for (std::int32_t n = 1; n <= cursor.FieldCount(); ++n) {
    const TMORVATFieldDefinition& f = cursor.GetFieldDefinition(n);
    std::string line = f.FieldName.Str() + " ";
    // Type and subtype decide the word together where a subtype changes the meaning: an integer
    // with sbAutoInc gives "autoinc", with sbNone "integer". Any pair not named here ends up as
    // "type n/m", so an unexpected type shows its numbers in the failed comparison. Only strings
    // print their length.
    if (f.DataType == dtString && f.SubType == sbNone)
      line += "string " + std::to_string(f.Length);
    else if (f.DataType == dtInteger && f.SubType == sbNone)
      line += "integer";
    else if (f.DataType == dtInteger && f.SubType == sbAutoInc)
      line += "autoinc";
    else if (f.DataType == dtBoolean)
      line += "boolean";
    else if (f.DataType == dtDate)
      line += "date";
    else if (f.DataType == dtTime)
      line += "time";
    else if (f.DataType == dtFloat && f.SubType == sbMoney)
      line += "money";
    else if (f.DataType == dtBlob && f.SubType == sbMemo)
      line += "memo";
    else
      line += "type " + std::to_string(f.DataType) + "/" + std::to_string(f.SubType);
    // In the expected lists only Konto and PBSStatus of StamOpl carry this word, which is why the
    // fixture's AddCustomer fills both before it posts.
    if (f.Required) line += " required";
    lines.push_back(line);
  }
  // Position 0 is the primary index, so the loop runs up to and including IndexCount, which counts
  // the named indexes only. Ending one earlier would drop the last named index.
  for (std::int32_t pos = 0; pos <= cursor.IndexCount(); ++pos) {
    const TMORVATIndexDefinition& index = cursor.GetIndexDefinition(pos);
    // An index on two fields, traced: the name gives "KontoFaktIdx(", k = 0 adds "Konto", k = 1
    // adds ",FakturaNr", and the closing bracket and flags make "KontoFaktIdx(Konto,FakturaNr)
    // nocase full". The primary index has an empty name, so its line starts with the bracket.
    std::string line = index.IndexName.Str() + "(";
    for (std::size_t k = 0; k < index.KeyFieldCount; ++k) {
      if (k > 0) line += ",";
      const std::int16_t field = index.KeyFields[k];
      // The record ID is no entry among the numbered field definitions, so its number must be
      // caught before GetFieldDefinition is asked for it.
      line +=
          field == RecordIDFieldNum ? "RecordID" : cursor.GetFieldDefinition(field).FieldName.Str();
    }
    line += ")";
    if (index.KeyUnique) line += " unique";
    if (index.KeyCaseInsensitive) line += " nocase";
    // Only full compression is written out. An index with any other compression type has no word
    // for it, as in the record-order line, which ends at "unique".
    if (index.KeyCompressionType == icFull) line += " full";
    lines.push_back(line);
  }
  cursor.CloseCursor(false);
  return lines;
}

using AppTablesTest = mtest::AppTest;

TEST_F(AppTablesTest, EveryTableHasItsFieldsAndIndexes) {
  // One expected table: Structure holds the field lines in field order, then the index lines with
  // the primary index first. A new table needs an entry here, a higher count at the end of the
  // test and, if it is to be backed up, a name in BackupTableNames.
  struct TCase {
    const char* Table;
    std::vector<std::string> Structure;
  };
  // The primary line of a table that has no key of its own and is kept in record order. An autoinc
  // field does not imply a key: Hellig has RecId and UdskriftNr has LbNr, yet both expect this
  // line.
  const std::string autoPrimary = "(RecordID) unique";
  const TCase cases[] = {
      {"StamOpl",
       {"LbNr autoinc",
        "Konto string 14 required",
        "Navn string 30",
        "Adresse1 string 30",
        "Adresse2 string 30",
        "PostNr string 4",
        "ByNavn string 30",
        "CvrNummer string 10",
        "BankRegNr string 4",
        "BankKonto string 10",
        "PBSStatus string 10 required",
        "SidsteStatus string 200",
        "Notat memo",
        "Telefon string 20",
        "Telefax string 20",
        "Mobil string 20",
        "Email string 100",
        "Www string 100",
        "SendEmail boolean",
        "NytKundeNr string 20",
        "(LbNr) unique nocase full",
        "KontoIdx(Konto) nocase full",
        "NavnIdx(Navn) nocase full",
        "Adresse1Idx(Adresse1) nocase full",
        "Adresse2Idx(Adresse2) nocase full",
        "PostNrIdx(PostNr) nocase full"}},
      {"AdvisDeb",
       {"LbNr autoinc", "Konto string 14", "Tekst string 60", "FakturaNr string 10",
        "BilagsNr string 10", "Belob money", "Dato date", "Forfald date", "PBSOpkDato date",
        "Status string 8", "UnikID string 50", "(LbNr) unique nocase full",
        "KontoIdx(Konto) nocase full", "UnikIDIdx(UnikID) nocase full"}},
      {"AdvisLog",
       {"LbNr autoinc", "Konto string 14", "Tekst string 60", "FakturaNr string 10",
        "BilagsNr string 10", "Belob money", "Dato date", "Forfald date", "PBSOpkDato date",
        "SendtDato date", "BatchNr integer", "UnikID string 50", "(LbNr) unique nocase full",
        "KontoIdx(Konto) nocase full", "KontoFaktIdx(Konto,FakturaNr) nocase full",
        "UnikIDIdx(UnikID) nocase full", "KontoPBSIdx(Konto,PBSOpkDato) nocase full"}},
      {"DebJour",
       {"LbNr autoinc", "Konto string 14", "Dato date", "Bilag integer", "Tekst string 45",
        "Belob money", "Udlignet boolean", "Forfald date", "PostType integer", "Export boolean",
        "(LbNr) unique nocase full", "KontoIdx(Konto) nocase full"}},
      {"System",
       {"Password string 10",
        "BilagsNr integer",
        "FirmaNavn string 50",
        "BatchNr integer",
        "MailboxPath string 100",
        "NasteKundeNr integer",
        "Total string 14",
        "TotalTekst string 30",
        "EmailFra string 60",
        "EmailNavn string 30",
        "EmailBCC string 60",
        "EmailHost string 200",
        "EmailPort integer",
        "EmailUserID string 20",
        "EmailPassword string 50",
        "Adresse memo",
        "PBSDage integer",
        "LevSeNummer string 8",
        "KreditorNr string 10",
        "RegKontoNr string 14",
        "FinKontoIndb string 10",
        "IndbTxt string 30",
        "LevIdent string 15",
        "Version integer",
        "MappeInd string 200",
        "DatoIndbet boolean",
        "FakOpdat boolean",
        "MailboxPathAft string 100",
        "PlukIn01 string 100",
        "PlukIn02 string 100",
        "PlukIn03 string 100",
        "PlukIn01Navn string 20",
        "PlukIn02Navn string 20",
        "PlukIn03Navn string 20",
        "BenytPostTxt boolean",
        "MappeSend string 250",
        "MappeModtag string 250",
        "Filnavn string 30",
        "FilExt string 3",
        "FilExtArkiv string 3",
        "TmpFilnavn string 250",
        "FilFeltDel string 1",
        "FilFeltCh string 1",
        "FilDatoSep string 1",
        "FilDecSep string 1",
        "FilDatoFormat string 12",
        "BenytOutLook boolean",
        "BenytOutLookTxt memo",
        "FilOvskImpFaktura string 250",
        "FilOvskImpKunder string 250",
        "FilOvskExpKunder string 250",
        "FilOvskExpIndbet string 250",
        "MappeFilerDownload string 250",
        "KopierFilType_1 string 10",
        "KopierFilType_2 string 10",
        "KopierFilType_3 string 10",
        "KladdeChkUnikID boolean",
        "KladdeChkKtoFakt boolean",
        "DebExport string 250",
        "IndExport string 250",
        "DebImport string 250",
        "FakImport string 250",
        "AutoUdskriv boolean",
        autoPrimary}},
      {"PostNr", {"PostNr string 6", "Bynavn string 40", "(PostNr) unique nocase full"}},
      {"SqlAfg",
       {"LbNr autoinc",
        "Type string 1",
        "Navn string 50",
        "FraDato date",
        "TilDato date",
        "FraKlokken time",
        "TilKlokken time",
        "SQLTxt memo",
        "DataType string 30",
        "DataTypeNr integer",
        "Prompt1 string 30",
        "Prompt2 string 30",
        "AfgGen1 string 250",
        "AfgGen2 string 250",
        "PromptDato string 30",
        "PromptKl string 30",
        "SamFelt string 20",
        "StartPrompt boolean",
        "StartTekst memo",
        "RapportNavn string 20",
        "(LbNr) unique nocase full",
        "NavnIdx(Navn) nocase full"}},
      {"LogFil",
       {"LbNr autoinc", "Konto string 14", "Tekst string 200", "Belob money", "Status string 15",
        "Fejl boolean", "Dato date", "Klokken time", "(LbNr) unique nocase full"}},
      {"EmailLog",
       {"LbNr autoinc", "Dato date", "Klokken time", "Status string 15", "Konto string 10",
        "Initial string 3", "TilEmail string 60", "Vedr string 60", "Tekst memo",
        "(LbNr) unique nocase full", "KontoIdx(Konto) nocase full"}},
      {"Hellig",
       {"RecId autoinc", "Navn string 20", "Dato date", autoPrimary, "DatoIdx(Dato) nocase full"}},
      {"UdskriftNr",
       {"LbNr autoinc", "Nr integer", "Tekst string 30", "TilSkPrEm string 1", "PrinterNr integer",
        "VenstreMargin integer", "Notat string 50", autoPrimary, "NrIdx(Nr) nocase full"}},
      {"Printer",
       {"RecId autoinc", "ListePrinter string 100", "ListePrinterNr integer",
        "FormularPrinter string 100", "FormularPrinterNr integer", autoPrimary}},
      {"TempData",
       {"RecId autoinc", "Tekst string 200", "MemoTxt memo", "Nummer integer", autoPrimary}},
      {"FilLog",
       {"RecId autoinc", "FilType string 30", "FilNavn string 30", "Dato date", "Klokken time",
        "FilIndhold memo", autoPrimary, "DatoKlIdx(Dato,Klokken) nocase full",
        "FilDatoKlIdx(FilNavn,Dato,Klokken) nocase full"}},
  };
  for (const TCase& c : cases) {
    // Names the table in a failure message. The comparison below does not stop the loop, so one
    // run reports every table that differs.
    SCOPED_TRACE(c.Table);
    // The vectors must agree in length and order, so an extra field, a missing index or two
    // swapped fields fail as surely as a wrong type.
    EXPECT_EQ(StructureOf(*DM->Database->Handle(), c.Table), c.Structure);
  }
  // Exactly these fourteen tables.
  rtl::TWideStringList list;
  DefaultSession().GetTableNames(u"TOLVA", list);
  // The loop above cannot notice a table that no case names. Fourteen different tables opened
  // there and a total of fourteen here leave no room for another.
  EXPECT_EQ(list.Count(), 14);
}

TEST_F(AppTablesTest, SettingsRowAndPrinterRow) {
  morvat::TMORVATTable& system = *DM->TSystem;
  // Stops the test when the count is wrong, because the checks below read the current record and
  // mean something only with exactly one settings row.
  ASSERT_EQ(system.RecordCount(), 1);
  const auto text = [&](const char16_t* Name) { return system.FieldByName(Name)->AsString(); };
  const auto number = [&](const char16_t* Name) { return system.FieldByName(Name)->AsInteger(); };
  // Written as a number and not as DataVersion, so the stored value is checked independently;
  // raising the constant means changing this line too.
  EXPECT_EQ(number(u"Version"), 578);
  EXPECT_EQ(number(u"PBSDage"), 3);
  EXPECT_EQ(number(u"NasteKundeNr"), 1);
  EXPECT_EQ(number(u"BatchNr"), 1);
  EXPECT_TRUE(system.FieldByName(u"DatoIndbet")->AsBoolean());
  EXPECT_FALSE(system.FieldByName(u"FakOpdat")->AsBoolean());
  // The standard folders lie under the database folder and are stored with their closing slash: a
  // test folder "/tmp/a" gives "/tmp/a/PBSFiler/Send/".
  EXPECT_EQ(text(u"MappeSend"), FolderWithDelimiter() + u"PBSFiler/Send/");
  EXPECT_EQ(text(u"MappeModtag"), FolderWithDelimiter() + u"PBSFiler/Modtag/");
  EXPECT_EQ(text(u"Filnavn"), u"PBSDataSend");
  // File extensions are stored without the dot; FilExt and FilExtArkiv have room for three
  // characters.
  EXPECT_EQ(text(u"FilExt"), u"TXT");
  EXPECT_EQ(text(u"FilExtArkiv"), u"OLD");
  EXPECT_EQ(text(u"KopierFilType_1"), u"D*.LS*");
  EXPECT_EQ(text(u"KopierFilType_2"), u"V*.LS*");
  EXPECT_EQ(text(u"KopierFilType_3"), u"T*.LS*");
  EXPECT_EQ(text(u"FirmaNavn"), u"");

  ASSERT_EQ(DM->TPrinter->RecordCount(), 1);
  EXPECT_TRUE(DM->TPrinter->FieldByName(u"ListePrinter")->IsNull());
  // The row was posted without a printer name but still got its autoinc number, 1 as the first
  // record of a new table.
  EXPECT_EQ(DM->TPrinter->FieldByName(u"RecId")->AsInteger(), 1);
  for (morvat::TMORVATTable* empty : {DM->TStamOpl2, DM->TAdvisDeb2, DM->TAdvisLog2, DM->TDebJour2,
                                      DM->TPostNr, DM->THellig, DM->TFilLog, DM->TUdskriftNr})
    EXPECT_EQ(empty->RecordCount(), 0);
}

TEST_F(AppTablesTest, ATableThatExistsIsRefusedAndKept) {
  // Made once; a second run must not replace the user's tables.
  AddCustomer(u"7", u"AKTIV");
  // With the data module's datasets closed, the error expected next comes from the tables being
  // there and not from their being held open.
  DM->CloseDatasets();
  // Any engine error number satisfies this; 0 would mean that the second run went through.
  EXPECT_NE(mtest::EngineErrorOf([&] { tolva::CreateApplicationTables(*DM->Database); }), 0);
  DM->OpenDatasets();
  // "Kunde 7" is the name AddCustomer makes up from the number when none is given. Finding it
  // through the reopened datasets shows that the refused run left the customer's row in place.
  EXPECT_EQ(DM->DebtorName(u"7"), u"Kunde 7");
}

}  // namespace app_tables_test
