/*
 * Creates the tables of a new application database and gives them their starting rows. The base
 * tables are described as plain data, turned into engine field and index definitions and created
 * through a cursor; the remaining tables come from the upgrade's SQL statements.
 * CreateApplicationTables runs these stages in a fixed order, because the rows added last need
 * tables from both sources. Errors are not caught here, so a failure part way leaves the later
 * stages undone.
 */
#include "app/app_tables.h"

#include <initializer_list>
#include <string>
#include <vector>

#include "app/upgrade_statements.h"
#include "engine/base/data_types.h"
#include "engine/base/field_definition.h"
#include "engine/base/index_definition.h"
#include "engine/components/database_component.h"
#include "engine/components/query_component.h"
#include "engine/components/table_component.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/table_manager.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/unicode_text.h"

namespace tolva {

namespace {

using namespace morvat;

// The field types of the application's tables.
enum class TKind { String, Integer, AutoInc, Boolean, Date, Time, Money, Memo };

// Length counts for strings only; FieldDefinitionOf ignores it for the other kinds. The defaults
// let most entries give just a name and a kind.
struct TFieldSpec {
  const char* Name;
  TKind Kind;
  std::uint16_t Length = 0;  // characters of a string
  bool Required = false;
};

// Fields stand in key order, the leading one first. Each name must be spelt exactly as in the
// table's field list, because IndexDefinitionOf compares them character by character.
struct TIndexSpec {
  const char* Name;
  std::vector<const char*> Fields;
};

// A field's place in Fields decides its number, starting at 1, so inserting or moving an entry
// renumbers the fields after it. The index definitions follow along, since they look up their
// numbers by name.
struct TTableSpec {
  const char* Name;
  std::vector<TFieldSpec> Fields;
  // The field of the unique primary index; null: the record order.
  const char* PrimaryField;
  std::vector<TIndexSpec> Indexes;
};

// Short names of the kinds for the tables below.
namespace app_table_kinds {
// These one-letter names have a namespace of their own, and only the functions that list fields
// bring them in, which keeps them out of the rest of the file.
constexpr TKind S = TKind::String;
constexpr TKind I = TKind::Integer;
constexpr TKind A = TKind::AutoInc;
constexpr TKind B = TKind::Boolean;
constexpr TKind D = TKind::Date;
constexpr TKind T = TKind::Time;
constexpr TKind M = TKind::Money;
constexpr TKind Memo = TKind::Memo;
}  // namespace app_table_kinds

// The fields that a draft line keeps when it is sent.
std::vector<TFieldSpec> DraftLineFields() {
  using namespace app_table_kinds;
  // AdvisDeb and AdvisLog both begin with this list, so these nine fields have the numbers 1 to 9
  // in both tables. Each table's own fields start at 10.
  return {{"LbNr", A},          {"Konto", S, 14},    {"Tekst", S, 60},
          {"FakturaNr", S, 10}, {"BilagsNr", S, 10}, {"Belob", M},
          {"Dato", D},          {"Forfald", D},      {"PBSOpkDato", D}};
}

std::vector<TFieldSpec> Concat(std::vector<TFieldSpec> First, const std::vector<TFieldSpec>& Then) {
  // First is taken by value, so the caller's list stays as it was and the extended copy is
  // returned.
  First.insert(First.end(), Then.begin(), Then.end());
  return First;
}

// The tables that come with an installed database (no upgrade step makes
// them).
std::vector<TTableSpec> BaseTables() {
  using namespace app_table_kinds;
  // Each entry gives the table's name, its fields, its primary field and then its other indexes.
  // The primary field is not repeated among the indexes, as CreateTable builds that one
  // separately. System has neither, being meant for a single row.
  return {
      {"StamOpl",
       {{"LbNr", A},          {"Konto", S, 14, true},     {"Navn", S, 30},
        {"Adresse1", S, 30},  {"Adresse2", S, 30},        {"PostNr", S, 4},
        {"ByNavn", S, 30},    {"CvrNummer", S, 10},       {"BankRegNr", S, 4},
        {"BankKonto", S, 10}, {"PBSStatus", S, 10, true}, {"SidsteStatus", S, 200},
        {"Notat", Memo},      {"Telefon", S, 20},         {"Telefax", S, 20},
        {"Mobil", S, 20},     {"Email", S, 100},          {"Www", S, 100},
        {"SendEmail", B},     {"NytKundeNr", S, 20}},
       "LbNr",
       {{"KontoIdx", {"Konto"}},
        {"NavnIdx", {"Navn"}},
        {"Adresse1Idx", {"Adresse1"}},
        {"Adresse2Idx", {"Adresse2"}},
        {"PostNrIdx", {"PostNr"}}}},
      {"AdvisDeb",
       Concat(DraftLineFields(), {{"Status", S, 8}, {"UnikID", S, 50}}),
       "LbNr",
       {{"KontoIdx", {"Konto"}}, {"UnikIDIdx", {"UnikID"}}}},
      {"AdvisLog",
       Concat(DraftLineFields(), {{"SendtDato", D}, {"BatchNr", I}, {"UnikID", S, 50}}),
       "LbNr",
       {{"KontoIdx", {"Konto"}},
        {"KontoFaktIdx", {"Konto", "FakturaNr"}},
        {"UnikIDIdx", {"UnikID"}},
        {"KontoPBSIdx", {"Konto", "PBSOpkDato"}}}},
      {"DebJour",
       {{"LbNr", A},
        {"Konto", S, 14},
        {"Dato", D},
        {"Bilag", I},
        {"Tekst", S, 45},
        {"Belob", M},
        {"Udlignet", B},
        {"Forfald", D},
        {"PostType", I},
        {"Export", B}},
       "LbNr",
       {{"KontoIdx", {"Konto"}}}},
      {"System",
       {{"Password", S, 10},
        {"BilagsNr", I},
        {"FirmaNavn", S, 50},
        {"BatchNr", I},
        {"MailboxPath", S, 100},
        {"NasteKundeNr", I},
        {"Total", S, 14},
        {"TotalTekst", S, 30},
        {"EmailFra", S, 60},
        {"EmailNavn", S, 30},
        {"EmailBCC", S, 60},
        {"EmailHost", S, 200},
        {"EmailPort", I},
        {"EmailUserID", S, 20},
        {"EmailPassword", S, 50},
        {"Adresse", Memo},
        {"PBSDage", I},
        {"LevSeNummer", S, 8},
        {"KreditorNr", S, 10},
        {"RegKontoNr", S, 14},
        {"FinKontoIndb", S, 10},
        {"IndbTxt", S, 30},
        {"LevIdent", S, 15},
        {"Version", I},
        {"MappeInd", S, 200},
        {"DatoIndbet", B},
        {"FakOpdat", B},
        {"MailboxPathAft", S, 100},
        {"PlukIn01", S, 100},
        {"PlukIn02", S, 100},
        {"PlukIn03", S, 100},
        {"PlukIn01Navn", S, 20},
        {"PlukIn02Navn", S, 20},
        {"PlukIn03Navn", S, 20},
        {"BenytPostTxt", B},
        {"MappeSend", S, 250},
        {"MappeModtag", S, 250},
        {"Filnavn", S, 30},
        {"FilExt", S, 3},
        {"FilExtArkiv", S, 3},
        {"TmpFilnavn", S, 250},
        {"FilFeltDel", S, 1},
        {"FilFeltCh", S, 1},
        {"FilDatoSep", S, 1},
        {"FilDecSep", S, 1},
        {"FilDatoFormat", S, 12},
        {"BenytOutLook", B},
        {"BenytOutLookTxt", Memo},
        {"FilOvskImpFaktura", S, 250},
        {"FilOvskImpKunder", S, 250},
        {"FilOvskExpKunder", S, 250},
        {"FilOvskExpIndbet", S, 250},
        {"MappeFilerDownload", S, 250},
        {"KopierFilType_1", S, 10},
        {"KopierFilType_2", S, 10},
        {"KopierFilType_3", S, 10},
        {"KladdeChkUnikID", B},
        {"KladdeChkKtoFakt", B},
        {"DebExport", S, 250},
        {"IndExport", S, 250},
        {"DebImport", S, 250},
        {"FakImport", S, 250},
        {"AutoUdskriv", B}},
       nullptr,
       {}},
      {"PostNr", {{"PostNr", S, 6}, {"Bynavn", S, 40}}, "PostNr", {}},
      {"SqlAfg",
       {{"LbNr", A},         {"Type", S, 1},      {"Navn", S, 50},       {"FraDato", D},
        {"TilDato", D},      {"FraKlokken", T},   {"TilKlokken", T},     {"SQLTxt", Memo},
        {"DataType", S, 30}, {"DataTypeNr", I},   {"Prompt1", S, 30},    {"Prompt2", S, 30},
        {"AfgGen1", S, 250}, {"AfgGen2", S, 250}, {"PromptDato", S, 30}, {"PromptKl", S, 30},
        {"SamFelt", S, 20},  {"StartPrompt", B},  {"StartTekst", Memo},  {"RapportNavn", S, 20}},
       "LbNr",
       {{"NavnIdx", {"Navn"}}}},
      {"LogFil",
       {{"LbNr", A},
        {"Konto", S, 14},
        {"Tekst", S, 200},
        {"Belob", M},
        {"Status", S, 15},
        {"Fejl", B},
        {"Dato", D},
        {"Klokken", T}},
       "LbNr",
       {}},
      {"EmailLog",
       {{"LbNr", A},
        {"Dato", D},
        {"Klokken", T},
        {"Status", S, 15},
        {"Konto", S, 10},
        {"Initial", S, 3},
        {"TilEmail", S, 60},
        {"Vedr", S, 60},
        {"Tekst", Memo}},
       "LbNr",
       {{"KontoIdx", {"Konto"}}}},
  };
}

TMORVATFieldDefinition FieldDefinitionOf(const TFieldSpec& Spec, std::int16_t Number) {
  // Number is the field's place counted from 1, the same numbering that IndexDefinitionOf uses for
  // keys.
  TMORVATFieldDefinition field{.FieldNum = Number, .FieldName = TFieldName(Spec.Name)};
  switch (Spec.Kind) {
    case TKind::String:
      field.DataType = dtString;
      // The only kind that takes its length from the table description.
      field.Length = Spec.Length;
      break;
    case TKind::Integer:
      field.DataType = dtInteger;
      break;
    case TKind::AutoInc:
      field.DataType = dtInteger;
      // An ordinary integer to the engine's data type; the subtype is what makes it number the
      // rows.
      field.SubType = sbAutoInc;
      break;
    case TKind::Boolean:
      field.DataType = dtBoolean;
      break;
    case TKind::Date:
      field.DataType = dtDate;
      break;
    case TKind::Time:
      field.DataType = dtTime;
      break;
    case TKind::Money:
      field.DataType = dtFloat;
      // Amounts are stored as floating point and marked as money by the subtype alone.
      field.SubType = sbMoney;
      break;
    case TKind::Memo:
      field.DataType = dtBlob;
      // A memo is a blob whose subtype says that it holds text.
      field.SubType = sbMemo;
      break;
  }
  // Set for all kinds alike. In the base tables only Konto and PBSStatus of StamOpl ask for it.
  field.Required = Spec.Required;
  return field;
}

// A case-insensitive, fully compressed index on the named fields.
TMORVATIndexDefinition IndexDefinitionOf(const TTableSpec& Table, const char* Name,
                                         const std::vector<const char*>& Fields, bool Unique) {
  // Case is ignored in the keys, so in a unique index two texts that differ only in case count as
  // duplicates.
  TMORVATIndexDefinition index{.IndexName = TIndexName(Name),
                               .KeyCaseInsensitive = true,
                               .KeyUnique = Unique,
                               .KeyCompressionType = icFull};
  for (const char* name : Fields) {
    // Each name must occur in Table.Fields: real numbers start at 1, and a name that is not found
    // leaves 0 in the key.
    std::int16_t number = 0;
    // The string_view makes this a comparison of the characters; comparing the two pointers would
    // depend on where the literals are stored.
    for (std::size_t n = 0; n < Table.Fields.size(); ++n)
      if (std::string_view(Table.Fields[n].Name) == name) number = static_cast<std::int16_t>(n + 1);
    // The count serves as the next free place and is then raised. For KontoFaktIdx of AdvisLog the
    // key fields become 2 and 4, for Konto and FakturaNr.
    index.KeyFields[index.KeyFieldCount++] = number;
  }
  return index;
}

void CreateTable(TMORVATDatabaseManager& Database, const TTableSpec& Spec) {
  std::vector<TMORVATFieldDefinition> fields;
  // The definitions are made in list order with numbers from 1, which the key fields computed
  // below rely on.
  for (std::size_t n = 0; n < Spec.Fields.size(); ++n)
    fields.push_back(FieldDefinitionOf(Spec.Fields[n], static_cast<std::int16_t>(n + 1)));
  TMORVATNewTable table;
  table.FieldDefinitions = fields;
  // Place 0 belongs to the primary index. A table without a primary field leaves that place as the
  // new table description had it.
  if (Spec.PrimaryField != nullptr)
    table.IndexDefinitions[0] = IndexDefinitionOf(Spec, "", {Spec.PrimaryField}, /*Unique=*/true);
  // The number is raised before it is used, so the first of these indexes lands in place 1 and
  // never overwrites the primary one. NumberOfIndexes thus leaves the primary index out of its
  // count.
  for (const TIndexSpec& index : Spec.Indexes)
    table.IndexDefinitions[++table.NumberOfIndexes] =
        IndexDefinitionOf(Spec, index.Name, index.Fields, /*Unique=*/false);
  TMORVATCursor cursor(Database);
  cursor.SetTableName(Spec.Name);
  // The table's name and exclusive use are set on the cursor before it is asked to create the
  // table.
  cursor.SetExclusive(true);
  cursor.CreateTable(table);
}

// Runs one statement of the upgrade on the database.
void RunStatement(TMORVATDatabase& Database, TStatementLines Lines) {
  TMORVATQuery query(nullptr);
  // The query finds its database by name within a session, so both names are taken from Database
  // to make it work on that same one.
  query.SetSessionName(Database.SessionName());
  query.SetDatabaseName(Database.DatabaseName());
  // The bracket makes the lines arrive as one change to the SQL text, so the query does not react
  // to a half-built statement.
  query.SQL().BeginUpdate();
  for (const std::u16string_view line : Lines)
    query.SQL().Add(std::u16string(line));
  query.SQL().EndUpdate();
  query.ExecSQL();
}

// Adds one row to a table through a table dataset; Fill sets its fields.
void AddRow(TMORVATDatabase& Database, const char16_t* TableName,
            const std::function<void(dataset::TDataSet&)>& Fill) {
  TMORVATTable table(nullptr);
  table.SetDatabaseName(Database.DatabaseName());
  table.SetSessionName(Database.SessionName());
  table.SetTableName(TableName);
  table.Open();
  // Fill has to run between Insert and Post, while the new row is being edited. If it throws, Post
  // is not reached and the row is not stored.
  table.Insert();
  Fill(table);
  table.Post();
  table.Close();
}

}  // namespace

void CreateApplicationTables(morvat::TMORVATDatabase& Database) {
  // Opened first, because the handle used for creating the tables is taken from the open database.
  Database.Open();
  TMORVATDatabaseManager& database = *Database.Handle();
  for (const TTableSpec& spec : BaseTables())
    CreateTable(database, spec);
  // The upgrade's own statements make the others, so that an upgraded and
  // a new database agree.
  for (const TStatementLines statement : UpgradeTableStatements)
    RunStatement(Database, statement);

  std::u16string folder = Database.Directory();
  // Either kind of slash at the end is accepted, and one is added only when missing: "/data/x"
  // becomes "/data/x/". An empty directory stays empty, so the folders below become relative paths
  // instead of starting at the root.
  if (!folder.empty() && folder.back() != u'/' && folder.back() != u'\\') folder += u'/';
  // This is the one settings row that the application's readers count on; SystemText, for example,
  // goes straight to the first row. Adding a second one here would leave its values unread there.
  AddRow(Database, u"System", [&](dataset::TDataSet& System) {
    const auto set = [&](const char16_t* Name, const std::u16string& Value) {
      System.FieldByName(Name)->SetAsString(Value);
    };
    const auto setInt = [&](const char16_t* Name, std::int32_t Value) {
      System.FieldByName(Name)->SetAsInteger(Value);
    };
    // Written only after the upgrade statements have run, so the row does not claim a version
    // whose tables are still to be made.
    setInt(u"Version", DataVersion);
    setInt(u"PBSDage", 3);
    setInt(u"NasteKundeNr", 1);
    setInt(u"BatchNr", 1);
    // While this is on, ParseNetsDate with a TDM gives today instead of the date in the text.
    System.FieldByName(u"DatoIndbet")->SetAsBoolean(true);
    // Written as false rather than left without a value. With DatoIndbet above, this covers each
    // Boolean field that BaseTables gives System.
    for (const char16_t* name : {u"FakOpdat", u"BenytPostTxt", u"BenytOutLook", u"KladdeChkUnikID",
                                 u"KladdeChkKtoFakt", u"AutoUdskriv"})
      System.FieldByName(name)->SetAsBoolean(false);
    set(u"MappeSend", folder + u"PBSFiler/Send/");
    set(u"MappeModtag", folder + u"PBSFiler/Modtag/");
    set(u"Filnavn", u"PBSDataSend");
    set(u"FilExt", u"TXT");
    set(u"FilExtArkiv", u"OLD");
    set(u"KopierFilType_1", u"D*.LS*");
    set(u"KopierFilType_2", u"V*.LS*");
    set(u"KopierFilType_3", u"T*.LS*");
  });
  // Posts a row with no field set by this code. Printer is not among the base tables, so the
  // upgrade statements have to run before this line.
  AddRow(Database, u"Printer", [](dataset::TDataSet&) {});
}

}  // namespace tolva
