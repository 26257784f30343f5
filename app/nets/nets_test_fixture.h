#pragma once

// Test fixture of the Nets delivery files: the application fixture with the
// creditor's settings (creditor 12345, CVR 1234567, registration and account
// 12340001234567), the send and archive folders made, a TNetsSending on the
// data module, and helpers that write expected files by hand:
//
//   Golden({"000|0×5|0×15|␣13|40|250305|␣6|DAN|␣9|01234567|X|␣9", ...})
//
// "|" separates fields, "0×n" stands for n zeros, "␣n" for n spaces; every
// other field is copied as it stands; each line gets CR LF.

#include <QString>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_test_fixture.h"
#include "app/nets/nets_sending.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/dialogs.h"
#include "testing/file_bytes.h"
#include "testing/ui/ui_fixture.h"

namespace mtest {

// One line of a golden file as bytes (see above), without its line end.
inline std::string GoldenLine(std::string_view Line) {
  std::string out;
  const std::string_view zeros = "0×";
  const std::string_view blanks = "␣";
  while (true) {
    const std::size_t bar = Line.find('|');
    const std::string_view field = Line.substr(0, bar);
    if (field.starts_with(zeros))
      out.append(std::stoul(std::string(field.substr(zeros.size()))), '0');
    else if (field.starts_with(blanks))
      out.append(std::stoul(std::string(field.substr(blanks.size()))), ' ');
    else
      out.append(field);
    if (bar == std::string_view::npos) break;
    Line.remove_prefix(bar + 1);
  }
  return out;
}

inline std::string Golden(const std::vector<std::string_view>& Lines) {
  std::string out;
  for (const std::string_view line : Lines)
    out += GoldenLine(line) + "\r\n";
  return out;
}

// The start record of the fixture's files (today 5 March 2025).
inline constexpr std::string_view StartRecord =
    "000|0×5|0×15|␣13|40|250305|␣6|DAN|␣9|01234567|X|␣9";

inline std::string FileText(const std::filesystem::path& Path) {
  const TBytes bytes = ReadBytes(Path.string());
  return std::string(bytes.begin(), bytes.end());
}

// A message text as the dialog shows it: each CR a line break.
inline QString Shown(const std::u16string& Text) {
  return ui::LineBreaks(QString::fromStdU16String(Text));
}

class NetsTest : public AppTest {
 public:
  void SetUp() override {
    AppTest::SetUp();
    SetSystem(u"KreditorNr", dataset::Variant(std::u16string(u"12345")));
    SetSystem(u"LevSeNummer", dataset::Variant(std::u16string(u"1234567")));
    SetSystem(u"RegKontoNr", dataset::Variant(std::u16string(u"12340001234567")));
    std::filesystem::create_directories(SendFolder());
    std::filesystem::create_directories(ArchiveFolder());
    Sending = std::make_unique<tolva::TNetsSending>(*DM);
  }
  void TearDown() override {
    Sending.reset();
    Engine().SetFileFactory(nullptr);
    AppTest::TearDown();
  }

  std::filesystem::path SendFolder() const {
    return std::filesystem::path(Dir()) / "PBSFiler" / "Send";
  }
  std::filesystem::path ArchiveFolder() const { return std::filesystem::path(Dir()) / "FilKopi"; }
  std::filesystem::path DeliveryPath() const { return SendFolder() / "PBSDataSend.TXT"; }
  std::u16string DeliveryPathText() const {
    return FolderWithDelimiter() + u"PBSFiler/Send/PBSDataSend.TXT";
  }

  // Posts a draft line.
  void AddDraftLine(const std::u16string& Konto, rtl::TDateTime CollectionDate, double Amount,
                    const std::u16string& FakturaNr = {}) {
    morvat::TMORVATTable& t = *DM->TAdvisDeb2;
    t.Insert();
    t.FieldByName(u"Konto")->SetAsString(Konto);
    t.FieldByName(u"Tekst")->SetAsString(u"Faktura " + FakturaNr);
    t.FieldByName(u"FakturaNr")->SetAsString(FakturaNr);
    t.FieldByName(u"BilagsNr")->SetAsString(u"B" + FakturaNr);
    t.FieldByName(u"Belob")->SetAsFloat(Amount);
    t.FieldByName(u"Dato")->SetAsDateTime(rtl::EncodeDate(2025, 3, 1));
    t.FieldByName(u"Forfald")->SetAsDateTime(CollectionDate - 2);
    t.FieldByName(u"PBSOpkDato")->SetAsDateTime(CollectionDate);
    t.FieldByName(u"UnikID")->SetAsString(u"U" + FakturaNr);
    t.Post();
    DM->TAdvisKladde->Refresh();
  }

  bool SystemFlag(std::u16string_view Field) {
    DM->TSystem->Refresh();
    DM->TSystem->First();
    return DM->TSystem->FieldByName(Field)->AsBoolean();
  }
  std::int32_t SystemNumber(std::u16string_view Field) {
    DM->TSystem->Refresh();
    DM->TSystem->First();
    return DM->TSystem->FieldByName(Field)->AsInteger();
  }
  int RowCount(morvat::TMORVATTable& Table) {
    Table.Refresh();
    int count = 0;
    for (Table.First(); !Table.Eof(); Table.Next())
      ++count;
    return count;
  }

  // "Beregn data" with both duplicate checks off (the popup needs no
  // answer).
  void Compute() { ASSERT_TRUE(Sending->ComputeDraft()); }

  // "Dan fil til Nets" answered Yes, its closing message taken.
  bool BuildCollection(TDialogAnswerer& Answers) {
    Answers.Press("Ja");
    Answers.Press("OK");
    return Sending->BuildCollectionFile();
  }

  std::unique_ptr<tolva::TNetsSending> Sending;
};

}  // namespace mtest
