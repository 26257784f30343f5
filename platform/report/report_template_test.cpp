/*
 * Pins down how report templates are read, written and refused, and how bracketed texts are split
 * into segments. The first tests work on bytes in memory, passing them straight to ParseTemplate;
 * the TemplateFiles tests go through real files with SaveTemplate and LoadTemplate. Refusals are
 * checked by fragments of the Danish message, so changing the wording in the report layer means
 * changing the expectations here. The last test calls CompileText directly, without a template
 * around it.
 */
#include "platform/report/report_template.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QString>

#include "platform/report/report_fixture.h"
#include "platform/report/report_text.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/qt_text.h"

namespace report_template_test {

using namespace report;

QString MessageOf(const rtl::Exception& E) {
  return ui::QAnsi(E.Message());
}

// The error's message for a template's bytes; empty when it was read.
QString ParseError(const QByteArray& Bytes) {
  // Only EReportError is caught; an exception of another type leaves the helper and fails the
  // calling test.
  try {
    ParseTemplate(Bytes, QStringLiteral("test.fr3"));
  } catch (const EReportError& e) {
    return MessageOf(e);
  }
  return {};
}

// Bands is the inside of the JSON list: objects separated by commas, without the square brackets.
// The page is left out and so takes its defaults.
QByteArray WithBands(const QByteArray& Bands) {
  return R"({"format": "morvat-report", "version": 1, "bands": [)" + Bands + "]}";
}

// Every kind and property written and read back unchanged.
TEST(ReportTemplate, JsonRoundTripKeepsEverything) {
  TReportTemplate t = rtest::ListTemplate();
  // The order is width, height, left, top, right, bottom. Six different numbers make two swapped
  // keys show up in the comparison.
  t.Page = {297, 210, 5, 6, 7, 8};
  TReportObject memo = rtest::Text(1.5, 2.5, 100, "[Data.\"Notat\"]");
  memo.Kind = TObjectKind::Memo;
  memo.Font = {"Times New Roman", 11.5, true, true, true};
  memo.Frame = true;
  memo.LineWidth = 0.5;
  memo.Align = TAlign::Center;
  TReportObject line;
  line.Kind = TObjectKind::Line;
  // Zero height makes a level line, so the reader has to accept 0 as a size.
  line.Height = 0;
  TReportObject frame;
  frame.Kind = TObjectKind::Frame;
  TReportObject picture;
  picture.Kind = TObjectKind::Picture;
  picture.Text = "[WPath]logo.png";
  // The list from ListTemplate needs at least four bands, since index 3 is not checked.
  t.Bands[3].Objects.insert(t.Bands[3].Objects.end(), {memo, line, frame, picture});

  const TReportTemplate back = ParseTemplate(TemplateJson(t), "x");
  // The defaulted comparison covers every member and compares doubles exactly, so numbers must be
  // written with enough digits to read back the same.
  EXPECT_EQ(back, t);
}

TEST(ReportTemplate, MissingKeysTakeTheirDefaults) {
  const TReportTemplate t = ParseTemplate(
      WithBands(R"({"kind": "masterData", "dataSet": "Data", "objects": [{"kind": "text"}]})"),
      "x");
  EXPECT_EQ(t.Page, TPageSetup{});
  // Literal numbers pin the defaults themselves; the comparison with TPageSetup{} would still hold
  // if the struct's defaults changed.
  EXPECT_EQ(t.Page.Width, 210);
  EXPECT_EQ(t.Page.LeftMargin, 10);
  // Stops the test here on a wrong count, because the next lines index the first band.
  ASSERT_EQ(t.Bands.size(), 1u);
  EXPECT_EQ(t.Bands[0].Objects[0].Font.Name, "Arial");
  EXPECT_EQ(t.Bands[0].Objects[0].Align, TAlign::Left);
}

// A damaged, foreign or over-large template: a clear error naming the
// template and the item.
TEST(ReportTemplate, BadTemplatesAreRefusedNamingTheItem) {
  const QByteArray master = R"({"kind": "masterData", "dataSet": "Data"})";
  QByteArray manyBands, manyObjects, deep;
  // One more than the limit, 101 bands, with a comma before each but the first.
  for (int i = 0; i < MaxBands + 1; ++i)
    manyBands += (i ? "," : "") + master;
  for (int i = 0; i < MaxObjects + 1; ++i)
    manyObjects += QByteArray(i ? "," : "") + R"({"kind": "line"})";
  // Forty nested lists against a MaxNesting of 8. They are placed under the unknown key "x", so
  // depth is checked even where the content has no meaning.
  deep = QByteArray(40, '[') + QByteArray(40, ']');
  const QByteArray longText = QByteArray(MaxTextBytes + 1, 'x');

  // Errors met while reading an item say "bånd 1" alone, while those about how bands and texts fit
  // together add the kind, as in "bånd 1 (summary)". The truncated case keeps 40 bytes, which end
  // just after the version number with no closing brace. In the margin case 10 + 10 equals the
  // width of 20, so margins that leave no room at all are refused too.
  struct TCase {
    const char* Name;
    QByteArray Bytes;
    // A fragment that must occur somewhere in the message, not the whole of it.
    QString Expected;
  } cases[] = {
      {"not JSON", "this is no template", "ikke en rapportskabelon"},
      {"truncated", WithBands(master).left(40), "ikke en rapportskabelon"},
      {"foreign format", R"({"format": "other", "version": 1})", "ikke en rapportskabelon"},
      {"array", "[]", "ikke en rapportskabelon"},
      {"newer version", R"({"format": "morvat-report", "version": 2})", "version 2"},
      {"deep nesting", R"({"format": "morvat-report", "version": 1, "x": )" + deep + "}",
       "indlejret"},
      {"too many bands", WithBands(manyBands), "mere end 100 bånd"},
      {"too many objects", WithBands(R"({"kind": "summary", "objects": [)" + manyObjects + "]}"),
       "mere end 5000 objekter"},
      {"long text",
       WithBands(R"({"kind": "summary", "objects": [{"kind": "text", "text": ")" + longText +
                 "\"}]}"),
       "bånd 1, objekt 1: \"text\" er længere end 65536 byte"},
      {"unknown band", WithBands(R"({"kind": "sideband"})"), "bånd 1: ukendt \"kind\""},
      {"unknown object", WithBands(R"({"kind": "summary", "objects": [{}, {"kind": "x"}]})"),
       "bånd 1, objekt 1: ukendt \"kind\""},
      {"negative width",
       WithBands(R"({"kind": "summary", "objects": [{"kind": "text", "width": -1}]})"),
       "bånd 1, objekt 1: \"width\" skal være et tal"},
      {"text for number", WithBands(R"({"kind": "summary", "height": "10"})"),
       "bånd 1: \"height\" skal være et tal"},
      {"number for text",
       WithBands(R"({"kind": "summary", "objects": [{"kind": "text", "text": 5}]})"),
       "\"text\" skal være en tekst"},
      {"objects not a list", WithBands(R"({"kind": "summary", "objects": 3})"),
       "\"objects\" skal være en liste"},
      {"group without data", WithBands(R"({"kind": "groupHeader", "group": "Data.\"Dato\""})"),
       "bånd 1 (groupHeader Data.\"Dato\"): gruppehovedet står ikke foran et databånd"},
      {"footer without header", WithBands(master + R"(, {"kind": "groupFooter"})"),
       "bånd 2 (groupFooter): gruppefoden hører ikke til et gruppehoved"},
      {"group not a field", WithBands(R"({"kind": "groupHeader", "group": "Dato"}, )" + master),
       "gruppen skal være et felt"},
      {"data without dataset", WithBands(R"({"kind": "masterData"})"), "datasæt mangler"},
      {"two titles", WithBands(R"({"kind": "reportTitle"}, {"kind": "reportTitle"})"),
       "bånd 2 (reportTitle): båndet findes mere end én gang"},
      {"unclosed bracket",
       WithBands(R"({"kind": "summary", "objects": [{"kind": "text", "text": "[Page"}]})"),
       "bånd 1 (summary), objekt 1: \"[\" uden \"]\""},
      {"bad value",
       WithBands(R"({"kind": "summary", "objects": [{"kind": "text", "text": "[1 + 2]"}]})"),
       "ukendt udtryk [1 + 2]"},
      {"margins too wide",
       R"({"format": "morvat-report", "version": 1, "page": {"width": 20, "margins": {"left": 10, "right": 10}}})",
       "margenerne er større end siden"},
  };
  for (const TCase& c : cases) {
    const QString message = ParseError(c.Bytes);
    // A template that was wrongly accepted gives an empty message and fails here. The check is not
    // fatal, so the remaining cases still run.
    EXPECT_TRUE(message.startsWith("Rapportskabelonen test.fr3"))
        << c.Name << ": " << message.toStdString();
    EXPECT_TRUE(message.contains(c.Expected))
        << c.Name << ": " << message.toStdString() << " lacks " << c.Expected.toStdString();
  }
}

class TemplateFiles : public rtest::TReportTest {};

// A file over 4 MB is refused before it is read; the file stays.
TEST_F(TemplateFiles, OverLargeFileIsRefusedAndKept) {
  QByteArray bytes = WithBands({});
  // White space may follow a JSON document, so the padding leaves the syntax intact and the size
  // is what has to cause the refusal.
  bytes += QByteArray(MaxTemplateBytes, ' ');
  const QString path = Path("big.fr3");
  {
    // The inner scope closes the file, so all bytes are on disk before LoadTemplate and the size
    // check look at it.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  try {
    LoadTemplate(path);
    // Reached only if no exception came; it also leaves the test, skipping the checks below.
    FAIL() << "read";
  } catch (const EReportError& e) {
    EXPECT_TRUE(MessageOf(e).contains("større end 4 MB")) << e.Message();
    EXPECT_TRUE(MessageOf(e).contains(path));
  }
  EXPECT_EQ(QFileInfo(path).size(), bytes.size());
  EXPECT_THROW(LoadTemplate(Path("missing.fr3")), EReportError);
}

TEST_F(TemplateFiles, SaveWritesWholeFilesOnly) {
  const TReportTemplate t = rtest::ListTemplate();
  const QString path = Path("110.fr3");
  SaveTemplate(t, path);
  EXPECT_EQ(LoadTemplate(path), t);
  // A missing folder is an error; saving does not create it.
  EXPECT_THROW(SaveTemplate(t, Path("no/such/folder/1.fr3")), EReportError);
  // The bytes are UTF-8 JSON with the format's name.
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray bytes = f.readAll();
  EXPECT_TRUE(bytes.contains("\"format\": \"morvat-report\""));
  EXPECT_TRUE(
      bytes.contains("Bel\xC3\xB8"
                     "b"));
}

// ---- Texts and their bracketed values

TEST(ReportText, SegmentsOfTexts) {
  struct TCase {
    QString Text;
    std::vector<TSegmentKind> Kinds;
    QString Detail;  // data.field or variable of the last value
  } cases[] = {
      {"Plain", {TSegmentKind::Literal}, {}},
      {"[Data.\"Navn\"]", {TSegmentKind::Field}, "Data.Navn"},
      {"[ Data . Navn ]", {TSegmentKind::Field}, "Data.Navn"},
      {"Kunde: [Data.\"a]b\"]!",
       {TSegmentKind::Literal, TSegmentKind::Field, TSegmentKind::Literal},
       "Data.a]b"},
      {"Side [Page] af [pages]",
       {TSegmentKind::Literal, TSegmentKind::Page, TSegmentKind::Literal, TSegmentKind::Pages},
       {}},
      {"[Date][WPath]", {TSegmentKind::Date, TSegmentKind::Variable}, "WPath"},
      {"[SUM(Data.\"Belob\")]", {TSegmentKind::Sum}, "Data.Belob"},
      {"[count( Data.\"Konto\" )]", {TSegmentKind::Count}, "Data.Konto"},
      {"æøå ÆØÅ [Kunder.\"Beløb\"]", {TSegmentKind::Literal, TSegmentKind::Field}, "Kunder.Beløb"},
  };
  for (const TCase& c : cases) {
    const std::vector<TTextSegment> segments = CompileText(c.Text, "x");
    std::vector<TSegmentKind> kinds;
    for (const TTextSegment& s : segments)
      kinds.push_back(s.Kind);
    EXPECT_EQ(kinds, c.Kinds) << c.Text.toStdString();
    // Cases without a named value, such as plain text or page numbers, leave Detail empty and skip
    // this part.
    if (!c.Detail.isEmpty()) {
      // Searches from the back because a literal may follow the value, as the "!" does after
      // [Data."a]b"].
      auto value = std::find_if(segments.rbegin(), segments.rend(), [](const TTextSegment& S) {
        return S.Kind != TSegmentKind::Literal;
      });
      // Guards the dereference below when the text gave literals only.
      ASSERT_NE(value, segments.rend());
      const TTextSegment& last = *value;
      // The quotes are gone from the stored field, so [Data."Navn"] and [ Data . Navn ] both give
      // Data.Navn.
      const QString detail =
          last.Kind == TSegmentKind::Variable ? last.Text : last.DataSet + u'.' + last.Field;
      EXPECT_EQ(detail, c.Detail) << c.Text.toStdString();
    }
  }
  // In turn: two unclosed brackets, a sum over something without a dot, an empty field, an empty
  // dataset, an empty quoted field, nothing at all, and a name with a space.
  for (const char* bad :
       {"[", "a [b", "[SUM(Data)]", "[Data.]", "[.Navn]", "[Data.\"\"]", "[]", "[a b]"})
    EXPECT_THROW(CompileText(bad, "x"), EReportError) << bad;
}

}  // namespace report_template_test
