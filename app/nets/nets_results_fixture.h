#pragma once

// Test fixture of the Nets result files: the application fixture with the
// folders "Modtag" (where the user puts the files) and "FilKopi" (the
// archive) in the program folder, the reader on the data module with its
// receive-page hooks recorded, and helpers that put a file into the receive
// folder, read it, and list what the logs hold.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/app_test_fixture.h"
#include "app/nets/result_files.h"
#include "platform/rtl/unicode_text.h"
#include "testing/ui/ui_fixture.h"

namespace mtest {

class NetsResultsTest : public AppTest {
 public:
  void SetUp() override {
    AppTest::SetUp();
    std::filesystem::create_directories(Dir() + "/Modtag");
    std::filesystem::create_directories(Dir() + "/FilKopi");
    Results = std::make_unique<tolva::TNetsResults>(*DM);
    tolva::TReceivePageHooks& hooks = Results->Hooks;
    hooks.SetMemoLines = [this](const std::vector<std::u16string>& Lines) {
      Memo = Lines;
      ++MemoSets;
    };
    hooks.SetUpperPanel = [this](const std::u16string& Text) { UpperPanel = Text; };
    hooks.SetLowerPanel = [this](const std::u16string& Text) { LowerPanel = Text; };
    hooks.SetButtonEnabled = [this](tolva::TReceiveButton Button, bool Enabled) {
      Buttons[Button] = Enabled;
    };
  }
  void TearDown() override {
    Results.reset();
    AppTest::TearDown();
  }

  std::string ReceivePath(const std::string& Name) const { return Dir() + "/Modtag/" + Name; }

  // Writes the bytes as a file of the receive folder and names it in
  // TmpFilnavn.
  void PutFile(const std::string& Name, const std::string& Bytes) {
    std::ofstream(ReceivePath(Name), std::ios::binary) << Bytes;
    SetSystem(u"TmpFilnavn", rtl::AnsiToWide(ReceivePath(Name)));
  }
  // Puts the file and reads it.
  bool Read(const std::string& Name, const std::string& Bytes) {
    PutFile(Name, Bytes);
    return Results->ReadNetsFile();
  }

  bool Exists(const std::string& Name) const { return std::filesystem::exists(ReceivePath(Name)); }
  // The archive's file names, sorted.
  std::vector<std::string> Archived() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Dir() + "/FilKopi"))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string Content(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // One row of the result log.
  struct TRow {
    std::u16string Konto, Tekst, Status;
    rtl::Currency Belob;
    rtl::TDateTime Dato;
    bool operator==(const TRow&) const = default;
  };
  std::vector<TRow> ResultRows() {
    std::vector<TRow> rows;
    morvat::TMORVATTable& t = *DM->TLogFil2;
    t.Refresh();
    for (t.First(); !t.Eof(); t.Next())
      rows.push_back({t.FieldByName(u"Konto")->AsString(), t.FieldByName(u"Tekst")->AsString(),
                      t.FieldByName(u"Status")->AsString(), t.FieldByName(u"Belob")->AsCurrency(),
                      t.FieldByName(u"Dato")->AsDateTime()});
    return rows;
  }
  // The file log's rows as type and name.
  std::vector<std::pair<std::u16string, std::u16string>> FileLog() {
    std::vector<std::pair<std::u16string, std::u16string>> rows;
    morvat::TMORVATTable& t = *DM->TFilLog;
    t.Refresh();
    for (t.First(); !t.Eof(); t.Next())
      rows.emplace_back(t.FieldByName(u"FilType")->AsString(),
                        t.FieldByName(u"FilNavn")->AsString());
    return rows;
  }

  std::unique_ptr<tolva::TNetsResults> Results;
  std::vector<std::u16string> Memo{u"(untouched)"};
  int MemoSets = 0;
  std::u16string UpperPanel = u"(untouched)";
  std::u16string LowerPanel = u"(untouched)";
  std::map<tolva::TReceiveButton, bool> Buttons;
};

// Currency of a value in øre.
constexpr rtl::Currency Ore(std::int64_t Value) {
  return Value * 100;
}

}  // namespace mtest
