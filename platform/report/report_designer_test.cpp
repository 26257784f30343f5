/*
 * Drives the report designer through its public calls, its named child widgets and simulated mouse
 * input, then checks the template in memory, the file on disk and the pages prepared from both.
 * The fixture supplies the dataset, the file name and a list that collects error messages. Widget
 * edits act on the selected object, so an AddObject or Select has to come before the edits meant
 * for it. Modal dialogs block their caller, so their answers are queued before the call that opens
 * them.
 */
#include "platform/report/report_designer.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QGraphicsItem>
#include <QGraphicsView>
#include <QPlainTextEdit>
#include <QTest>

#include "platform/report/report_fixture.h"
#include "platform/ui/application.h"

namespace report_designer_test {

using namespace report;

class Designer : public rtest::TReportTest {
 protected:
  Designer() {
    DataSets.Attach("Data", OpenData(rtest::MakeLines(rtest::SampleLines())));
    ui::SetExceptionDisplay([this](const QString& Message) { Errors.append(Message); });
  }
  // The handler captures this fixture, so it is taken down before Errors goes away.
  ~Designer() override { ui::SetExceptionDisplay(nullptr); }

  template <typename T>
  T* Widget(TReportDesigner& D, const char* Name) {
    // The lookup is by object name and type, through nested children too. EXPECT is used because
    // gtest's ASSERT macros need a function returning void.
    T* widget = D.findChild<T*>(QLatin1String(Name));
    EXPECT_NE(widget, nullptr) << Name;
    return widget;
  }
  void SetText(TReportDesigner& D, const QString& Text) {
    Widget<QPlainTextEdit>(D, "Text")->setPlainText(Text);
  }
  QByteArray FileBytes() {
    QFile f(FileName);
    // A file that cannot be opened reads as empty, so a test comparing bytes saves a template
    // first.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  // The designer keeps references to these two, so they must outlive it; designers are locals of
  // the test bodies.
  TReportDataSets DataSets;
  TReportVariables Variables;
  QString FileName = Path("110.fr3");
  QStringList Errors;
};

// A list grouped by date made in the designer from an empty template; the
// file it saves loads again and prepares the same pages.
TEST_F(Designer, BuildsAListThatSavesAndLoadsToTheSamePages) {
  TReportDesigner d(TReportTemplate{}, FileName, DataSets, Variables);
  EXPECT_EQ(d.AddObject(TObjectKind::Text), -1);  // no band yet

  EXPECT_EQ(d.AddBand(TBandKind::PageHeader), 0);
  d.AddObject(TObjectKind::Text);
  SetText(d, "Opkrævninger");

  EXPECT_EQ(d.AddBand(TBandKind::MasterData), 1);
  EXPECT_EQ(d.Template().Bands[1].DataSet, "Data");
  d.AddObject(TObjectKind::Text);
  // A new text object starts with the text "Tekst"; clearing it leaves only the inserted field.
  SetText(d, "");
  d.InsertField("Data.\"Navn\"");
  d.AddObject(TObjectKind::Text);
  SetText(d, "[Data.\"Belob\"]");
  Widget<QComboBox>(d, "Format")->setCurrentText("###,###,##0.00");
  Widget<QComboBox>(d, "Align")->setCurrentIndex(2);
  Widget<QDoubleSpinBox>(d, "Left")->setValue(120);

  // A group header goes before its data band, on the first field.
  d.Select(1);
  // The new band takes index 1 and pushes the data band to 2, which is why the footer added later
  // lands at 3.
  EXPECT_EQ(d.AddBand(TBandKind::GroupHeader), 1);
  EXPECT_EQ(d.Template().Bands[1].Group, "Data.\"Dato\"");
  d.AddObject(TObjectKind::Text);
  SetText(d, "[Data.\"Dato\"]");
  Widget<QComboBox>(d, "Format")->setCurrentText("dd.mm.yyyy");
  // A group footer goes after the data band.
  EXPECT_EQ(d.AddBand(TBandKind::GroupFooter), 3);
  d.AddObject(TObjectKind::Text);
  SetText(d, "[SUM(Data.\"Belob\")]");
  Widget<QComboBox>(d, "Format")->setCurrentText("###,###,##0.00");
  Widget<QDoubleSpinBox>(d, "Left")->setValue(120);
  // A line has no text, so it adds nothing to the expected texts; the template and item
  // comparisons cover it.
  d.AddObject(TObjectKind::Line);
  EXPECT_TRUE(d.Modified());

  ASSERT_TRUE(d.Save()) << Errors.join(u'\n').toStdString();
  EXPECT_TRUE(d.Saved());
  EXPECT_FALSE(d.Modified());
  const TReportTemplate loaded = LoadTemplate(FileName);
  EXPECT_EQ(loaded, d.Template());

  const TPreparedReport fromDesigner = PrepareReport(d.Template(), FileName, DataSets, Variables);
  const TPreparedReport fromFile = PrepareReport(loaded, FileName, DataSets, Variables);
  EXPECT_EQ(rtest::PageTexts(fromFile, 0), rtest::PageTexts(fromDesigner, 0));
  // The sums restart with each date: 1.500,00 + 250,50 - 75,25 = 1.675,25, then 1.234.567,89 +
  // 10,00 = 1.234.577,89.
  EXPECT_EQ(rtest::PageTexts(fromFile, 0),
            (QStringList{"Opkrævninger", "10.03.2025", "Bødker Å/S", "1.500,00", "Jens Ærø",
                         "250,50", "Søren; Østergaard", "-75,25", "1.675,25", "17.03.2025",
                         "Bødker Å/S", "1.234.567,89", "Åse Møller", "10,00", "1.234.577,89"}));
  // Must stop the test when the counts differ, since the loop indexes both lists with the same i.
  ASSERT_EQ(fromFile.Pages[0].Items.size(), fromDesigner.Pages[0].Items.size());
  for (std::size_t i = 0; i < fromFile.Pages[0].Items.size(); ++i)
    EXPECT_EQ(fromFile.Pages[0].Items[i].Rect, fromDesigner.Pages[0].Items[i].Rect) << i;
}

// Objects move with the mouse and size by their bottom right corner; the
// template follows in millimetres.
TEST_F(Designer, MouseMovesAndSizesObjects) {
  TReportTemplate t;
  t.Bands.push_back(rtest::Band(TBandKind::Summary, 20, {rtest::Text(10, 5, 40, "Total")}));
  TReportDesigner d(t, FileName, DataSets, Variables);
  // The view needs its final size before scene points can be mapped to viewport pixels.
  d.show();
  QApplication::processEvents();
  QGraphicsView* view = d.View();
  QGraphicsItem* item = d.ObjectItem(0, 0);
  ASSERT_NE(item, nullptr);
  auto at = [&](QPointF ScenePoint) { return view->mapFromScene(ScenePoint); };

  const QPointF centre = item->sceneBoundingRect().center();
  QTest::mousePress(view->viewport(), Qt::LeftButton, {}, at(centre));
  // A halfway step: the result must follow the total distance from the press, 40 by 8 units, not
  // the sum of the moves.
  QTest::mouseMove(view->viewport(), at(centre + QPointF(20, 4)));
  QTest::mouseMove(view->viewport(), at(centre + QPointF(40, 8)));
  QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, at(centre + QPointF(40, 8)));
  const TReportObject& moved = d.Template().Bands[0].Objects[0];
  EXPECT_EQ(d.SelectedObject(), 0);
  EXPECT_DOUBLE_EQ(moved.Left, 20);  // 40 scene units are 10 mm
  // 8 scene units at 4 per millimetre are 2 mm, so the top goes from 5 to 7.
  EXPECT_DOUBLE_EQ(moved.Top, 7);
  EXPECT_DOUBLE_EQ(moved.Width, 40);
  EXPECT_DOUBLE_EQ(Widget<QDoubleSpinBox>(d, "Left")->value(), 20);

  // Two units inside the corner, so the press hits the item where it is sized, not moved.
  const QPointF corner = item->sceneBoundingRect().bottomRight() - QPointF(2, 2);
  QTest::mousePress(view->viewport(), Qt::LeftButton, {}, at(corner));
  QTest::mouseMove(view->viewport(), at(corner + QPointF(40, 20)));
  QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, at(corner + QPointF(40, 20)));
  const TReportObject& sized = d.Template().Bands[0].Objects[0];
  EXPECT_DOUBLE_EQ(sized.Left, 20);
  // 40 units add 10 mm to the width of 40. The tolerance of 0.5 mm equals the 2 units between the
  // press and the corner.
  EXPECT_NEAR(sized.Width, 50, 0.5);
  EXPECT_NEAR(sized.Height, 10, 0.5);
  EXPECT_TRUE(d.Modified());
}

// A template that does not make sense is not saved; the file stays.
TEST_F(Designer, RefusesToSaveABrokenTemplate) {
  TReportTemplate t = rtest::ListTemplate();
  SaveTemplate(t, FileName);
  const QByteArray before = FileBytes();
  TReportDesigner d(t, FileName, DataSets, Variables);
  d.Select(3);  // the data band
  // Leaves the group header without a data band after it, which the check in Save refuses.
  d.RemoveBand();
  EXPECT_FALSE(d.Save());
  // Save reports the failure through the exception display and returns false, so the message is
  // found in Errors.
  ASSERT_EQ(Errors.size(), 1);
  EXPECT_TRUE(Errors[0].contains("gruppehovedet står ikke foran et databånd"))
      << Errors[0].toStdString();
  EXPECT_EQ(FileBytes(), before);
  EXPECT_FALSE(d.Saved());
}

// Closing with changes asks: No leaves the file, Yes saves it.
TEST_F(Designer, ClosingAsksToSaveChanges) {
  SaveTemplate(rtest::ListTemplate(), FileName);
  const QByteArray before = FileBytes();
  {
    TReportDesigner d(rtest::ListTemplate(), FileName, DataSets, Variables);
    d.Select(0, 0);
    // The edit marks the template as modified; without it reject would close with no question.
    SetText(d, "Ændret titel");
    mtest::TDialogAnswerer answers;
    answers.Press("Nej");
    d.reject();
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].Text, "Gem ændringerne i rapporten?");
    EXPECT_EQ(FileBytes(), before);
  }
  {
    // Starts from the unchanged template again, so the new title can reach the file only through
    // the "Ja" answer.
    TReportDesigner d(rtest::ListTemplate(), FileName, DataSets, Variables);
    d.Select(0, 0);
    SetText(d, "Ændret titel");
    mtest::TDialogAnswerer answers;
    answers.Press("Ja");
    d.reject();
    EXPECT_EQ(LoadTemplate(FileName).Bands[0].Objects[0].Text, "Ændret titel");
  }
}

// TReport's designer is modal; what it saved last is the report's template,
// not a change closed without saving.
TEST_F(Designer, DesignReportTakesTheSavedTemplate) {
  TReport report;
  report.DataSets.Attach("Data", DataSets.Find("Data"));
  report.Clear();
  report.SaveToFile(FileName);
  mtest::TDialogAnswerer answers;
  // Runs while DesignReport is blocked in the designer. The "Nej" queued after it answers the
  // question that reject raises.
  answers.Answer([&](QWidget* Dialog) {
    auto* d = qobject_cast<TReportDesigner*>(Dialog);
    ASSERT_NE(d, nullptr);
    d->AddBand(TBandKind::MasterData);
    d->AddObject(TObjectKind::Text);
    d->InsertField("Data.\"Konto\"");
    d->Save();
    // A change after the save, then closed without saving it.
    d->AddBand(TBandKind::Summary);
    d->reject();
  });
  answers.Press("Nej");
  // True although the last answer was "Nej", because a save took place earlier in the session.
  EXPECT_TRUE(report.DesignReport());
  // Only the data band was there at the save; the summary band added afterwards is dropped.
  ASSERT_EQ(report.Template.Bands.size(), 1u);
  // The field goes in after the starting text "Tekst", which is not cleared here.
  EXPECT_EQ(report.Template.Bands[0].Objects[0].Text, "Tekst[Data.\"Konto\"]");
  EXPECT_EQ(LoadTemplate(FileName), report.Template);
  EXPECT_EQ(answers.Unexpected(), 0);
}

}  // namespace report_designer_test
