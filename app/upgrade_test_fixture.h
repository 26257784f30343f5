#pragma once

// Test fixture of the schema upgrade and the start: the application's test
// fixture with the datasets closed, a clock that tells each sleep to the test,
// the upgrade-log window, and helpers that read a database's schema, run a
// statement and set the stored version.

#include <QApplication>
#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/app_test_fixture.h"
#include "app/forms/konv_form.h"
#include "app/schema_upgrade.h"
#include "engine/base/data_types.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/database_manager.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/qt_text.h"

namespace mtest {

// A fake engine clock that tells each sleep to OnSleep before it sleeps.
class TTellingClock final : public morvat::TMORVATClock {
 public:
  std::uint32_t TickCount() override { return FClock.TickCount(); }
  void Sleep(std::uint32_t Milliseconds) override {
    if (OnSleep) OnSleep(Milliseconds);
    FClock.Sleep(Milliseconds);
  }
  void Yield() override { FClock.Yield(); }
  rtl::TDateTime Now() override { return FClock.Now(); }

  std::function<void(std::uint32_t Milliseconds)> OnSleep;
  TFakeClock FClock;
};

// A database's schema: per table (upper case) its fields as "name type/sub
// length" and its indexes as "name(fields) flags", each set ordered by name,
// so that fields added at the end compare equal to fields made in place.
using TSchema = std::map<std::string, std::set<std::string>>;

class UpgradeFixture : public AppTest {
 public:
  void SetUp() override {
    AppTest::SetUp();
    Telling->FClock.SetNow(rtl::EncodeDate(2025, 3, 5) + 0.5);
    Engine().SetClock(Telling);
    // The start opens the datasets after the version check and the upgrade.
    DM->CloseDatasets();
    // Each step logs its title first and pauses last: the pause's sleeps
    // are counted for the step whose log shows the finished line.
    Telling->OnSleep = [this](std::uint32_t Milliseconds) {
      const QStringList lines = KonvForm.LogLines();
      if (lines.isEmpty() || lines.back() != FinishedLine) return;
      const QString title =
          lines.front().mid(QStringLiteral("Opdatering af TOLVA til version ").size());
      if (Paused.empty() || Paused.back().first != title) {
        Paused.emplace_back(title, 0);
        Logs.push_back(lines);
      }
      Paused.back().second += Milliseconds;
    };
  }
  void TearDown() override {
    Telling->OnSleep = nullptr;
    AppTest::TearDown();
  }

  // Runs a statement of lines through the data module's TempQuery.
  void Exec(std::initializer_list<std::u16string_view> Lines) {
    tolva::RunUpgradeStatement(*DM, std::span(Lines.begin(), Lines.size()));
  }

  void SetStoredVersion(std::int32_t Version) {
    Exec({u"UPDATE System", rtl::WideOf("SET Version = " + std::to_string(Version))});
  }

  std::int32_t StoredVersion() { return tolva::StoredDataVersion(*DM); }

  // The schema of every table of the folder.
  TSchema SchemaOf() {
    morvat::TMORVATDatabaseManager& database = *DM->Database->Handle();
    rtl::TStringList names;
    database.ListTableNames(names);
    TSchema schema;
    for (int n = 0; n < names.Count(); ++n) {
      std::string key = names[n];
      std::transform(key.begin(), key.end(), key.begin(),
                     [](unsigned char C) { return static_cast<char>(std::toupper(C)); });
      schema[key] = TableSchema(database, names[n]);
    }
    return schema;
  }

  // The titles of the steps that paused, in order, and their pauses.
  std::vector<QString> StepsRun() const {
    std::vector<QString> titles;
    for (const auto& [title, ms] : Paused)
      titles.push_back(title);
    return titles;
  }

  std::shared_ptr<TTellingClock> Telling = std::make_shared<TTellingClock>();
  tolva::TKonvForm KonvForm;
  std::vector<std::pair<QString, std::uint64_t>> Paused;
  std::vector<QStringList> Logs;  // each step's log at its pause
  const QString FinishedLine =
      QString::fromUtf8("Opdatering er færdig, start igen og kontroller data.");

 private:
  static std::set<std::string> TableSchema(morvat::TMORVATDatabaseManager& Database,
                                           const std::string& Table) {
    morvat::TMORVATCursor cursor(Database);
    cursor.SetTableName(Table);
    cursor.OpenCursor();
    std::set<std::string> lines;
    const auto fieldName = [&](std::int16_t Number) {
      return Number == morvat::RecordIDFieldNum ? std::string("RecordID")
                                                : cursor.GetFieldDefinition(Number).FieldName.Str();
    };
    for (std::int32_t n = 1; n <= cursor.FieldCount(); ++n) {
      const morvat::TMORVATFieldDefinition& f = cursor.GetFieldDefinition(n);
      lines.insert("field " + f.FieldName.Str() + " " + std::to_string(f.DataType) + "/" +
                   std::to_string(f.SubType) + " " + std::to_string(f.Length) +
                   (f.Required ? " required" : ""));
    }
    for (std::int32_t pos = 0; pos <= cursor.IndexCount(); ++pos) {
      const morvat::TMORVATIndexDefinition& index = cursor.GetIndexDefinition(pos);
      std::string line = "index " + index.IndexName.Str() + "(";
      for (std::size_t k = 0; k < index.KeyFieldCount; ++k)
        line += (k > 0 ? "," : "") + fieldName(index.KeyFields[k]);
      line += ")" + std::string(index.KeyUnique ? " unique" : "") +
              (index.KeyCaseInsensitive ? " nocase" : "") + " compression " +
              std::to_string(index.KeyCompressionType);
      lines.insert(line);
    }
    cursor.CloseCursor(false);
    return lines;
  }
};

}  // namespace mtest
