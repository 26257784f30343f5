#pragma once

// The statements that turn a new database of the application into one of
// data version 0, as the schema upgrade starts from: the tables, indexes and
// fields that the upgrade's steps make are gone, the SYSTEM fields that the
// steps drop are there, and EmailHost is narrower. Rows are kept. For the
// upgrade's tests and benchmark (header only, not part of the program).

#include <string>
#include <utility>
#include <vector>

namespace tolva_old_schema {

// The fields that the upgrade's steps add, by table.
inline const std::vector<std::pair<std::u16string, std::vector<std::u16string>>>& AddedFields() {
  static const std::vector<std::pair<std::u16string, std::vector<std::u16string>>> fields = {
      {u"DebJour", {u"Export"}},
      {u"AdvisDeb", {u"Status", u"UnikID"}},
      {u"AdvisLog", {u"UnikID"}},
      {u"StamOpl", {u"NytKundeNr"}},
      {u"SqlAfg", {u"RapportNavn"}},
      {u"System",
       {u"DebExport",        u"IndExport",        u"DebImport",        u"FakImport",
        u"DatoIndbet",       u"FakOpdat",         u"MailboxPathAft",   u"PlukIn01",
        u"PlukIn02",         u"PlukIn03",         u"PlukIn01Navn",     u"PlukIn02Navn",
        u"PlukIn03Navn",     u"EmailUserID",      u"MappeInd",         u"AutoUdskriv",
        u"EmailPassword",    u"BenytPostTxt",     u"MappeSend",        u"MappeModtag",
        u"Filnavn",          u"FilExt",           u"FilExtArkiv",      u"TmpFilnavn",
        u"FilFeltDel",       u"FilFeltCh",        u"FilDatoFormat",    u"FilDatoSep",
        u"FilDecSep",        u"BenytOutLook",     u"BenytOutLookTxt",  u"FilOvskImpFaktura",
        u"FilOvskImpKunder", u"FilOvskExpKunder", u"FilOvskExpIndbet", u"MappeFilerDownload",
        u"KopierFilType_1",  u"KopierFilType_2",  u"KopierFilType_3",  u"KladdeChkKtoFakt",
        u"KladdeChkUnikID"}},
  };
  return fields;
}

// The statements, each as its lines, in order.
inline std::vector<std::vector<std::u16string>> VersionZeroStatements() {
  std::vector<std::vector<std::u16string>> statements;
  for (const char16_t* table : {u"Hellig", u"UdskriftNr", u"Printer", u"TempData", u"FilLog"})
    statements.push_back({u"DROP TABLE " + std::u16string(table)});
  for (const char16_t* index :
       {u"AdvisDeb.UnikIDIdx", u"AdvisLog.UnikIDIdx", u"AdvisLog.KontoFaktIdx"})
    statements.push_back({u"DROP INDEX " + std::u16string(index)});
  for (const auto& [table, fields] : AddedFields()) {
    std::vector<std::u16string> lines{u"ALTER TABLE " + table};
    for (const std::u16string& field : fields)
      lines.push_back(u"DROP IF EXISTS " + field + u",");
    if (table == u"System") {
      lines.push_back(u"ADD PBSFilnavn VarChar(60),");
      lines.push_back(u"ADD PBSFilnavnInd VarChar(60),");
      lines.push_back(u"ADD FilImpUID_Faktura Boolean,");
      lines.push_back(u"ADD PBSTest Boolean,");
      lines.push_back(u"ADD FilOverskrift Boolean,");
      lines.push_back(u"REDEFINE EmailHost VarChar(60)");
    }
    statements.push_back(std::move(lines));
  }
  statements.push_back({u"UPDATE System", u"SET Version = 0"});
  return statements;
}

}  // namespace tolva_old_schema
