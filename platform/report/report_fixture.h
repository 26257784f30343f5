#pragma once

// What the report layer's tests share beside testing/report's samples: a
// test with the Qt application, Danish formats and a fake clock, and the
// poppler tools run as child processes.

#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/dataset/component.h"
#include "platform/report/report.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/clock.h"
#include "testing/dataset/memory_dataset.h"
#include "testing/report/sample_reports.h"
#include "testing/temp_dir.h"
#include "testing/ui/ui_fixture.h"

// Qt's texts in test messages.
inline void PrintTo(const QString& Text, std::ostream* Out) {
  *Out << '"' << Text.toStdString() << '"';
}

namespace rtest {

// A test with the Qt application, a temporary folder, Danish formats and a
// fake clock on 2025-03-20.
class TReportTest : public mtest::TempDirTest {
 protected:
  TReportTest() {
    Clock->SetNow(rtl::EncodeDate(2025, 3, 20) + 0.5);
    ui::SetClock(Clock);
  }
  ~TReportTest() override { ui::SetClock(nullptr); }

  // A dataset over the store, open, owned by the test.
  mtest::TMemoryDataSet* OpenData(std::shared_ptr<mtest::TMemoryStore> Store) {
    auto* data = new mtest::TMemoryDataSet(&Owner, std::move(Store));
    data->Open();
    return data;
  }

  QString Path(const char* Name) const { return QString::fromStdString(File(Name)); }

  TDanishFormats Formats;
  std::shared_ptr<mtest::TFakeUiClock> Clock = std::make_shared<mtest::TFakeUiClock>();
  dataset::TComponent Owner{nullptr};
};

// A tool's standard output, its exit code 0 expected (QProcess, no shell).
inline QString RunTool(const QString& Program, const QStringList& Arguments) {
  QProcess process;
  process.start(Program, Arguments);
  EXPECT_TRUE(process.waitForFinished(120000)) << Program.toStdString();
  EXPECT_EQ(process.exitCode(), 0)
      << Program.toStdString() << ": " << process.readAllStandardError().toStdString();
  return QString::fromUtf8(process.readAllStandardOutput());
}

// The texts of a prepared page, in item order.
inline QStringList PageTexts(const report::TPreparedReport& Report, int Page) {
  QStringList texts;
  for (const report::TPreparedItem& item : Report.Pages[static_cast<std::size_t>(Page)].Items)
    if (item.Kind == report::TObjectKind::Text || item.Kind == report::TObjectKind::Memo)
      texts.append(item.Text);
  return texts;
}

}  // namespace rtest
