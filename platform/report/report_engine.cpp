/*
 * Lays out a report in two stages: compiling binds the template's bracketed texts to fields,
 * variables and running totals, then laying walks the master datasets and places bands down the
 * page. The placing methods share the vertical position FY; PrintBand checks whether a band fits
 * and opens a new page, while title, headers and footers are placed without that check. Compiled
 * objects refer to styles, formats and totals by index, so those lists must keep their order once
 * compiled. Laying can run twice, so a pass first clears the pages and totals left by the one
 * before.
 */
#include "platform/report/report_engine.h"

#include <QImage>
#include <cmath>
#include <memory>
#include <optional>

#include "platform/dataset/dataset.h"
#include "platform/dataset/fields.h"
#include "platform/report/report_painter.h"
#include "platform/report/report_text.h"
#include "platform/rtl/code_page.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/format_float.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/clock.h"
#include "platform/ui/qt_text.h"

namespace report {

// ---- Datasets and variables

void TReportDataSets::Attach(const QString& Name, dataset::TDataSet* DataSet) {
  // Removing the old entry first keeps names unique without regard to case; a replaced dataset
  // moves to the end of the list.
  Detach(Name);
  FItems.emplace_back(Name, DataSet);
}

void TReportDataSets::Detach(const QString& Name) {
  std::erase_if(
      FItems, [&](const auto& Item) { return Item.first.compare(Name, Qt::CaseInsensitive) == 0; });
}

dataset::TDataSet* TReportDataSets::Find(const QString& Name) const {
  // A linear search suffices because Attach leaves at most one entry per name. The pointer
  // returned is the borrowed one, null for an unknown name.
  for (const auto& [name, data] : FItems)
    if (name.compare(Name, Qt::CaseInsensitive) == 0) return data;
  return nullptr;
}

QStringList TReportDataSets::Names() const {
  QStringList names;
  for (const auto& item : FItems)
    names.append(item.first);
  return names;
}

void TReportVariables::Set(const QString& Name, const QString& Value) {
  // An existing variable keeps its place and the spelling of its first Set; only the value
  // changes.
  for (auto& [name, value] : FItems)
    if (name.compare(Name, Qt::CaseInsensitive) == 0) {
      value = Value;
      return;
    }
  FItems.emplace_back(Name, Value);
}

// The result points into FItems, so a later Set can change the value behind it, or leave it
// dangling when a new name makes the vector grow.
const QString* TReportVariables::Find(const QString& Name) const {
  for (const auto& [name, value] : FItems)
    if (name.compare(Name, Qt::CaseInsensitive) == 0) return &value;
  return nullptr;
}

namespace {

using dataset::TDataSet;
using dataset::TField;

// Decides whether a field may be summed and whether its value goes through the number format;
// types not listed fall through to the date, memo or plain text handling in FieldText.
bool IsNumberType(dataset::TFieldType Type) {
  using namespace dataset;
  switch (Type) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftAutoInc:
    case ftLargeint:
    case ftFMTBcd:
    case ftLongWord:
    case ftShortint:
      return true;
    default:
      return false;
  }
}

// Numbers summed exactly, in ten-thousandths.
bool IsExactType(dataset::TFieldType Type) {
  // ftFloat is the one number type left out: its values are added as doubles in Sum, the others as
  // integers in Ticks.
  return IsNumberType(Type) && Type != dataset::ftFloat;
}

bool IsDateType(dataset::TFieldType Type) {
  using namespace dataset;
  return Type == ftDate || Type == ftTime || Type == ftDateTime || Type == ftTimeStamp;
}

bool IsMemoType(dataset::TFieldType Type) {
  using namespace dataset;
  return Type == ftMemo || Type == ftWideMemo || Type == ftFmtMemo;
}

QString FromAnsi(const std::string& Text) {
  return ui::QStr(rtl::AnsiToWide(Text));
}

// The rtl formatters work on byte strings in the ANSI code page, so CompileObject converts a
// format once here and FromAnsi brings their results back.
std::string ToAnsi(const QString& Text) {
  return rtl::UnicodeToAnsiString(ui::U16(Text));
}

// Slack for comparing positions built up by adding doubles, so that a band that fits exactly isn't
// pushed to the next page by a rounding error.
constexpr double Epsilon = 1e-6;

// One bracketed value (or literal) bound to what it reads.
struct TBinding {
  TSegmentKind Kind = TSegmentKind::Literal;
  QString Text;
  TField* Field = nullptr;
  int Aggregate = -1;
};

// Source points into the template, which must therefore outlive the preparer. Style and Format are
// indexes into the lists of the prepared report, with -1 for no format.
struct TCompiledObject {
  const TReportObject* Source = nullptr;
  QString Place;
  std::vector<TBinding> Segments;
  int Style = 0;
  int Format = -1;
  std::string AnsiFormat;
  bool UsesPages = false;
  double LineHeight = 0;
  // A picture whose path holds no field: loaded before any record is read.
  int FixedPicture = -1;
};

struct TCompiledBand {
  const TReportBand* Source = nullptr;
  std::vector<TCompiledObject> Objects;
  // True when the band holds a memo; only such a band may be split over pages by PrintBand.
  bool Stretches = false;
};

// A running total. CompileObject makes one per Sum or Count bracket, so two brackets with the same
// text still count separately and can belong to different groups.
struct TAggregate {
  TField* Field = nullptr;
  TDataSet* Data = nullptr;
  bool Count = false;
  bool Exact = false;
  // The group it sums (its section and level), or -1 for the whole report.
  int Section = -1;
  int Level = -1;
  double Sum = 0;
  std::int64_t Ticks = 0;
  std::int64_t Rows = 0;

  // Ticks hold ten-thousandths: 0.10 and 0.20 are added as 1000 and 2000, and 3000 is divided back
  // to 0.30 here, so rounding enters once at the end and not at each record.
  double Value() const {
    if (Count) return static_cast<double>(Rows);
    return Exact ? static_cast<double>(Ticks) / static_cast<double>(rtl::CurrencyScale) : Sum;
  }
};

// A master data band with its groups.
struct TSection {
  TDataSet* Data = nullptr;
  int Master = -1;
  std::vector<int> Headers;  // outermost first
  std::vector<int> Footers;  // by level; -1 where a group has none
  std::vector<TField*> GroupFields;
};

// A text's value: its text, and the number or date behind a lone value.
struct TFilled {
  QString Text;
  TValueKind Kind = TValueKind::None;
  double Value = 0;
  // Texts with [Pages] keep their pieces until the page count is known;
  // a null piece stands for the count.
  std::vector<std::optional<QString>> Pieces;
  QStringList Lines;
};

// Names an item by its page and item index, since a pointer would dangle when the vectors of pages
// and items grow.
struct TDeferred {
  int Page = 0;
  int Item = 0;
  std::vector<std::optional<QString>> Pieces;
};

// Serves for one Run: the finished report is moved out at the end. The template, datasets and
// variables are held by reference and must live until then.
class TPreparer {
 public:
  TPreparer(const TReportTemplate& Template, const QString& Name, const TReportDataSets& DataSets,
            const TReportVariables& Variables)
      : T(Template), FName(Name), FDataSets(DataSets), FVariables(Variables) {}

  TPreparedReport Run() {
    Compile();
    // Controls stay still while the report reads the records.
    std::vector<TDataSet*> disabled;
    // The destructor turns the controls on again also when Lay throws, for instance on a picture
    // that can't be read. A dataset used by two sections is disabled twice and enabled twice, so
    // the calls stay paired.
    struct TEnable {
      std::vector<TDataSet*>& List;
      ~TEnable() {
        for (TDataSet* d : List)
          d->EnableControls();
      }
    } enable{disabled};
    for (const TSection& s : FSections) {
      s.Data->DisableControls();
      disabled.push_back(s.Data);
    }
    Lay();
    // In the first pass such memos are wrapped with 0 as the page count. The second pass reads the
    // records again from the start with the count found.
    if (FMemoUsesPages) {
      // A memo wraps its text, so its page count is known only after a
      // first pass.
      FKnownPages = static_cast<int>(R.Pages.size());
      Lay();
    }
    const QString pages = QString::number(R.Pages.size());
    // Plain texts aren't wrapped, so the count can be put in afterwards without moving anything.
    // The pieces "Side 1 af ", null and "" become "Side 1 af 3" in a report of three pages.
    for (const TDeferred& d : FDeferred) {
      QString text;
      for (const auto& piece : d.Pieces)
        text += piece ? *piece : pages;
      R.Pages[static_cast<std::size_t>(d.Page)].Items[static_cast<std::size_t>(d.Item)].Text = text;
    }
    // R is a member, so it would be copied with its pages and images without the move.
    return std::move(R);
  }

 private:
  // The texts are put in by one call to arg, so a percent sign with a digit in a name isn't taken
  // for another placeholder. Since this doesn't return, callers may use the pointer they just
  // tested.
  [[noreturn]] void Fail(const QString& Where, const QString& What) const {
    throw EReportError(QStringLiteral("Rapportskabelonen %1: %2: %3").arg(FName, Where, What));
  }

  // Objects that look alike share a style. FLineHeights grows together with R.Styles, so one index
  // serves both and a line height is measured once per style.
  int StyleOf(const TReportObject& O) {
    const TItemStyle style{O.Font, O.Align, O.Frame, O.LineWidth};
    for (std::size_t i = 0; i < R.Styles.size(); ++i)
      if (R.Styles[i] == style) return static_cast<int>(i);
    R.Styles.push_back(style);
    FLineHeights.push_back(LineHeightOf(O.Font));
    return static_cast<int>(R.Styles.size() - 1);
  }

  int FormatOf(const QString& Format) {
    // -1 marks an object without a format, and no empty string enters R.Formats.
    if (Format.isEmpty()) return -1;
    for (std::size_t i = 0; i < R.Formats.size(); ++i)
      if (R.Formats[i] == Format) return static_cast<int>(i);
    R.Formats.push_back(Format);
    return static_cast<int>(R.Formats.size() - 1);
  }

  // A closed dataset is refused like an unknown one, before FieldOf looks for fields in it.
  TDataSet* DataSetOf(const QString& Name, const QString& Where) const {
    TDataSet* data = FDataSets.Find(Name);
    if (data == nullptr) Fail(Where, QStringLiteral("ukendt datasæt \"%1\"").arg(Name));
    if (!data->Active()) Fail(Where, QStringLiteral("datasættet \"%1\" er ikke åbent").arg(Name));
    return data;
  }

  TField* FieldOf(const QString& DataSet, const QString& Field, const QString& Where) const {
    TField* field = DataSetOf(DataSet, Where)->FindField(ui::U16(Field));
    if (field == nullptr)
      Fail(Where, QStringLiteral("ukendt felt %1").arg(FieldRefText(DataSet, Field)));
    return field;
  }

  // Pictures are cached by path, so one repeated over many records, or met again in a second pass,
  // is loaded once. FPicturePaths and R.Pictures must grow together, which is why a failed load is
  // reported before either is touched.
  int PictureOf(const QString& Path, const QString& Where) {
    for (std::size_t i = 0; i < FPicturePaths.size(); ++i)
      if (FPicturePaths[i] == Path) return static_cast<int>(i);
    QImage image(Path);
    if (image.isNull())
      Fail(Where, QStringLiteral("billedet \"%1\" findes ikke eller kan ikke læses").arg(Path));
    R.Pictures.push_back(std::move(image));
    FPicturePaths.push_back(Path);
    return static_cast<int>(R.Pictures.size() - 1);
  }

  // The sections, then every object with its values bound, before any
  // record is read.
  void Compile() {
    CheckTemplate(T, FName);
    R.PageWidth = T.Page.Width;
    R.PageHeight = T.Page.Height;
    const int count = static_cast<int>(T.Bands.size());
    FBands.resize(T.Bands.size());
    // Band index -> (section, level) of the group it belongs to.
    std::vector<std::pair<int, int>> groupOf(T.Bands.size(), {-1, -1});
    for (int b = 0; b < count; ++b) {
      const TReportBand& band = T.Bands[static_cast<std::size_t>(b)];
      switch (band.Kind) {
        case TBandKind::ReportTitle:
          FTitle = b;
          break;
        case TBandKind::PageHeader:
          FHeader = b;
          break;
        case TBandKind::PageFooter:
          FFooter = b;
          break;
        case TBandKind::Summary:
          FSummary = b;
          break;
        case TBandKind::MasterData: {
          TSection section;
          section.Master = b;
          section.Data = DataSetOf(band.DataSet, BandPlace(T, b));
          // Walking upwards from the data band meets the innermost header first, so inserting at
          // the front puts the outermost at index 0.
          for (int h = b - 1;
               h >= 0 && T.Bands[static_cast<std::size_t>(h)].Kind == TBandKind::GroupHeader; --h)
            section.Headers.insert(section.Headers.begin(), h);
          section.Footers.assign(section.Headers.size(), -1);
          const int levels = static_cast<int>(section.Headers.size());
          // Footers mirror the headers: the first below the data closes the innermost group. With
          // headers at bands 0 and 1, data at 2 and footers at 3 and 4, Headers is {0, 1} and
          // Footers is {4, 3}; without band 4, Footers is {-1, 3}.
          for (int f = b + 1, level = levels - 1;
               f < count && T.Bands[static_cast<std::size_t>(f)].Kind == TBandKind::GroupFooter;
               ++f, --level)
            section.Footers[static_cast<std::size_t>(level)] = f;
          const int index = static_cast<int>(FSections.size());
          for (int level = 0; level < levels; ++level) {
            const int h = section.Headers[static_cast<std::size_t>(level)];
            QString data, field;
            ParseFieldRef(T.Bands[static_cast<std::size_t>(h)].Group, data, field);
            // The datasets are compared and not their names, so a group may use another name under
            // which the same dataset is attached. RunSection finds group changes by reading this
            // dataset alone.
            if (FDataSets.Find(data) != section.Data)
              Fail(BandPlace(T, h),
                   QStringLiteral("gruppen skal være et felt i databåndets datasæt \"%1\"")
                       .arg(band.DataSet));
            section.GroupFields.push_back(FieldOf(data, field, BandPlace(T, h)));
            groupOf[static_cast<std::size_t>(h)] = {index, level};
            if (section.Footers[static_cast<std::size_t>(level)] >= 0)
              groupOf[static_cast<std::size_t>(section.Footers[static_cast<std::size_t>(level)])] =
                  {index, level};
          }
          FSections.push_back(std::move(section));
          break;
        }
        // Taken care of by the data band they surround.
        case TBandKind::GroupHeader:
        case TBandKind::GroupFooter:
          break;
      }
    }
    // Objects wait until the sections are complete, because a total in a band above the data, such
    // as the title, must be checked against sections that come later in the template.
    for (int b = 0; b < count; ++b) {
      const TReportBand& band = T.Bands[static_cast<std::size_t>(b)];
      TCompiledBand& compiled = FBands[static_cast<std::size_t>(b)];
      compiled.Source = &band;
      for (int o = 0; o < static_cast<int>(band.Objects.size()); ++o)
        compiled.Objects.push_back(CompileObject(band.Objects[static_cast<std::size_t>(o)],
                                                 ObjectPlace(T, b, o),
                                                 groupOf[static_cast<std::size_t>(b)]));
      for (const TCompiledObject& o : compiled.Objects)
        if (o.Source->Kind == TObjectKind::Memo) compiled.Stretches = true;
    }
    // Bottom keeps this much room free on the page, so it must be known before the first band is
    // laid.
    if (FFooter >= 0) FFooterHeight = T.Bands[static_cast<std::size_t>(FFooter)].Height;
  }

  // Turns the brackets of one object into bindings. Group is the section and level of its band and
  // decides the scope of the totals in it.
  TCompiledObject CompileObject(const TReportObject& O, const QString& Place,
                                std::pair<int, int> Group) {
    TCompiledObject c;
    c.Source = &O;
    c.Place = Place;
    c.Style = StyleOf(O);
    c.LineHeight = FLineHeights[static_cast<std::size_t>(c.Style)];
    c.Format = FormatOf(O.Format);
    c.AnsiFormat = ToAnsi(O.Format);
    // Lines and frames have no text to bind; FillBand skips them too.
    if (O.Kind == TObjectKind::Line || O.Kind == TObjectKind::Frame) return c;
    bool readsFields = false;
    for (const TTextSegment& s :
         CompileText(O.Text, QStringLiteral("Rapportskabelonen %1: %2").arg(FName, Place))) {
      TBinding b;
      b.Kind = s.Kind;
      b.Text = s.Text;
      switch (s.Kind) {
        case TSegmentKind::Field:
          b.Field = FieldOf(s.DataSet, s.Field, Place);
          readsFields = true;
          break;
        case TSegmentKind::Variable:
          // Checked here so that Fill can use the result of Find without testing it for null.
          if (FVariables.Find(s.Text) == nullptr)
            Fail(Place, QStringLiteral("ukendt variabel [%1]").arg(s.Text));
          break;
        case TSegmentKind::Pages:
          c.UsesPages = true;
          // Asks Run for the second pass; a plain text with [Pages] doesn't need one.
          if (O.Kind == TObjectKind::Memo) FMemoUsesPages = true;
          break;
        case TSegmentKind::Sum:
        case TSegmentKind::Count: {
          TAggregate a;
          a.Field = FieldOf(s.DataSet, s.Field, Place);
          a.Data = FDataSets.Find(s.DataSet);
          a.Count = s.Kind == TSegmentKind::Count;
          if (!a.Count && !IsNumberType(a.Field->DataType()))
            Fail(Place, QStringLiteral("SUM af et felt der ikke er et tal: %1")
                            .arg(FieldRefText(s.DataSet, s.Field)));
          a.Exact = IsExactType(a.Field->DataType());
          bool printed = false;
          // Outside its group a total needs a data band that reads its dataset, or nothing would
          // ever be added to it.
          for (const TSection& section : FSections)
            printed = printed || section.Data == a.Data;
          // A total in a group header or footer over that group's own dataset restarts with the
          // group. The same bracket in the summary, or over another dataset, keeps -1 and runs on
          // to the end of the report.
          if (Group.first >= 0 && FSections[static_cast<std::size_t>(Group.first)].Data == a.Data) {
            a.Section = Group.first;
            a.Level = Group.second;
          } else if (!printed) {
            Fail(Place,
                 QStringLiteral("datasættet \"%1\" udskrives ikke af et databånd").arg(s.DataSet));
          }
          b.Aggregate = static_cast<int>(FAggregates.size());
          FAggregates.push_back(a);
          break;
        }
        case TSegmentKind::Literal:
        case TSegmentKind::Page:
        case TSegmentKind::Date:
          break;
      }
      c.Segments.push_back(std::move(b));
    }
    // With no field in the path the picture is the same for each record, so a missing file is
    // reported before the records are read.
    if (O.Kind == TObjectKind::Picture && !readsFields) {
      TFilled path = Fill(c, 0);
      c.FixedPicture = PictureOf(path.Text, Place);
    }
    return c;
  }

  // ---- Values

  QString NumberText(double Value, const TCompiledObject& O) const {
    return FromAnsi(rtl::FormatFloat(O.AnsiFormat, Value, *FSettings));
  }

  // Kind and Value are changed only for a number or date that isn't null; a null field gives an
  // empty text and leaves the caller's TValueKind::None.
  QString FieldText(TField* Field, const TCompiledObject& O, TValueKind& Kind,
                    double& Value) const {
    if (Field->IsNull()) return {};
    const dataset::TFieldType type = Field->DataType();
    if (IsNumberType(type)) {
      Kind = TValueKind::Number;
      Value = Field->AsFloat();
      if (!O.AnsiFormat.empty()) return NumberText(Value, O);
    } else if (IsDateType(type)) {
      Kind = TValueKind::Date;
      Value = Field->AsDateTime();
      if (!O.AnsiFormat.empty())
        return FromAnsi(rtl::FormatDateTime(O.AnsiFormat, Value, *FSettings));
    } else if (IsMemoType(type)) {
      // Memos are read in full with AsString instead of the display text used for other fields.
      return ui::QStr(Field->AsString());
    }
    return ui::QStr(Field->DisplayText());
  }

  // Joins the segments into one text. A [Pages] outside a memo cuts the text: what has been
  // gathered becomes a piece, a null piece follows, and gathering starts anew.
  TFilled Fill(const TCompiledObject& O, int Page) const {
    TFilled f;
    const bool lone = O.Segments.size() == 1;
    for (const TBinding& b : O.Segments) {
      TValueKind kind = TValueKind::None;
      double value = 0;
      QString piece;
      switch (b.Kind) {
        case TSegmentKind::Literal:
          piece = b.Text;
          break;
        case TSegmentKind::Field:
          piece = FieldText(b.Field, O, kind, value);
          break;
        case TSegmentKind::Variable:
          piece = *FVariables.Find(b.Text);
          break;
        case TSegmentKind::Page:
          // Pages are indexed from 0 and printed from 1.
          piece = QString::number(Page + 1);
          break;
        case TSegmentKind::Pages:
          if (O.Source->Kind == TObjectKind::Memo) {
            piece = QString::number(FKnownPages);
          } else {
            f.Pieces.emplace_back(f.Text);
            f.Pieces.emplace_back(std::nullopt);
            f.Text.clear();
            continue;
          }
          break;
        case TSegmentKind::Date: {
          kind = TValueKind::Date;
          value = ui::Today();
          piece = FromAnsi(rtl::FormatDateTime(
              O.AnsiFormat.empty() ? FSettings->ShortDateFormat : O.AnsiFormat, value, *FSettings));
          break;
        }
        case TSegmentKind::Sum:
        case TSegmentKind::Count: {
          const TAggregate& a = FAggregates[static_cast<std::size_t>(b.Aggregate)];
          kind = TValueKind::Number;
          value = a.Value();
          // Without a format a count is printed from the integer Rows, not through the number
          // formatter.
          piece = O.AnsiFormat.empty() && a.Count ? QString::number(a.Rows) : NumberText(value, O);
          break;
        }
      }
      // A text such as "Total: [SUM]" has two segments and is no longer a plain number, so the
      // item carries a kind and value only when a single segment makes up the text.
      if (lone) {
        f.Kind = kind;
        f.Value = value;
      }
      f.Text += piece;
    }
    // Keeps what follows the last [Pages]; it may be empty.
    if (!f.Pieces.empty()) f.Pieces.emplace_back(f.Text);
    return f;
  }

  // ---- Pages

  double Bottom() const { return T.Page.Height - T.Page.BottomMargin - FFooterHeight; }
  // The room for bands on a page that holds only its header.
  double FreshRoom() const { return Bottom() - FContentTop; }
  // Title and page header don't count, since FContentTop is set below them. This is what keeps a
  // band that is too tall from opening one empty page after another.
  bool PageHasBands() const { return FY > FContentTop + Epsilon; }
  int PageIndex() const { return static_cast<int>(R.Pages.size()) - 1; }

  // The old page gets its footer before the new one is added, because Place writes to the last
  // page. FContentTop is taken after title and header, so the first page can have less room than
  // the others.
  void NewPage() {
    if (!R.Pages.empty()) EndPage();
    R.Pages.emplace_back();
    FY = T.Page.TopMargin;
    if (R.Pages.size() == 1 && FTitle >= 0) PlaceWhole(FBands[static_cast<std::size_t>(FTitle)]);
    if (FHeader >= 0) PlaceWhole(FBands[static_cast<std::size_t>(FHeader)]);
    FContentTop = FY;
  }

  void EndPage() {
    if (FFooter < 0) return;
    // Jumps to the footer's place, however little of the page is filled.
    FY = Bottom();
    PlaceWhole(FBands[static_cast<std::size_t>(FFooter)]);
  }

  // Adds a text item, its [Pages] left for later.
  void AddText(TPreparedPage& Page, const TCompiledObject& O, const QRectF& Rect, TFilled& F,
               const QString& Text) {
    TPreparedItem item;
    item.Kind = O.Source->Kind;
    item.Style = O.Style;
    item.Rect = Rect;
    item.Text = Text;
    item.LineHeight = O.LineHeight;
    item.ValueKind = F.Kind;
    item.Value = F.Value;
    item.Format = O.Format;
    // The size before the item is added is the index it will get.
    if (!F.Pieces.empty())
      FDeferred.push_back({PageIndex(), static_cast<int>(Page.Items.size()), F.Pieces});
    Page.Items.push_back(std::move(item));
  }

  void AddGraphic(TPreparedPage& Page, const TCompiledObject& O, const QRectF& Rect,
                  const TFilled& F) {
    TPreparedItem item;
    item.Kind = O.Source->Kind;
    item.Style = O.Style;
    item.Rect = Rect;
    if (O.Source->Kind == TObjectKind::Picture)
      item.Picture = O.FixedPicture >= 0 ? O.FixedPicture : PictureOf(F.Text, O.Place);
    Page.Items.push_back(std::move(item));
  }

  // Fills the objects before anything is placed, so that the height is known when PrintBand
  // chooses a page. The result has one entry per object, in the same order.
  std::vector<TFilled> FillBand(const TCompiledBand& B, double& Height) {
    std::vector<TFilled> filled;
    filled.reserve(B.Objects.size());
    Height = B.Source->Height;
    for (const TCompiledObject& o : B.Objects) {
      if (o.Source->Kind == TObjectKind::Line || o.Source->Kind == TObjectKind::Frame) {
        // An empty entry keeps Filled[i] in step with B.Objects[i].
        filled.emplace_back();
        continue;
      }
      filled.push_back(Fill(o, PageIndex()));
      TFilled& f = filled.back();
      if (o.Source->Kind == TObjectKind::Memo) {
        f.Lines = WrapText(f.Text, o.Source->Font, o.Source->Width);
        // A memo only makes the band taller. At top 2 with a height of 5 and four lines of 4 it
        // needs 2 + 16 = 18, so a band 10 high becomes 18, while a single line leaves it at 10.
        Height = std::max(
            Height, o.Source->Top + std::max(o.Source->Height, f.Lines.size() * o.LineHeight));
      } else if (o.Source->Kind == TObjectKind::Text) {
        f.Text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        f.Text.replace(u'\r', u'\n');
      }
    }
    return filled;
  }

  // Places a band at the current place as it is (headers, footers, title).
  void PlaceWhole(const TCompiledBand& B) {
    double height = 0;
    std::vector<TFilled> filled = FillBand(B, height);
    Place(B, filled, height);
  }

  void Place(const TCompiledBand& B, std::vector<TFilled>& Filled, double Height) {
    TPreparedPage& page = R.Pages.back();
    const int first = static_cast<int>(page.Items.size());
    for (std::size_t i = 0; i < B.Objects.size(); ++i) {
      const TCompiledObject& o = B.Objects[i];
      const TReportObject& s = *o.Source;
      QRectF rect(T.Page.LeftMargin + s.Left, FY + s.Top, s.Width, s.Height);
      if (s.Kind == TObjectKind::Memo) {
        rect.setHeight(std::max(s.Height, Filled[i].Lines.size() * o.LineHeight));
        AddText(page, o, rect, Filled[i], Filled[i].Lines.join(u'\n'));
      } else if (s.Kind == TObjectKind::Text) {
        AddText(page, o, rect, Filled[i], Filled[i].Text);
      } else {
        AddGraphic(page, o, rect, Filled[i]);
      }
    }
    // The band is recorded as a range of items on this page; PrintGroupHeader reads that range
    // back.
    page.Bands.push_back({B.Source->Kind, first, static_cast<int>(page.Items.size()) - first});
    FY += Height;
  }

  // Prints a band of the data: on this page when it fits, else on the next;
  // a band taller than a page runs on over pages, its memos line by line.
  void PrintBand(const TCompiledBand& B) {
    double height = 0;
    std::vector<TFilled> filled = FillBand(B, height);
    // With Bottom at 275 and FContentTop at 40 a fresh page has room for 235. At FY 250 a band 30
    // high would end at 280 and moves to the next page; one 300 high with a memo is split,
    // starting at the current place.
    if (FY + height > Bottom() + Epsilon) {
      if (!B.Stretches || height <= FreshRoom() + Epsilon) {
        // On a page that has no bands yet the band is placed even if it runs past the bottom,
        // since another page would give no more room.
        if (PageHasBands()) NewPage();
      } else {
        Split(B, filled);
        return;
      }
    }
    Place(B, filled, height);
  }

  // Each round places one part on the current page. next[i] is the first line of memo i not yet
  // placed and take[i] the number of lines for this part; objects other than memos go with the
  // first part alone.
  void Split(const TCompiledBand& B, std::vector<TFilled>& Filled) {
    std::vector<int> next(B.Objects.size(), 0);
    bool firstPart = true;
    for (;;) {
      const double room = Bottom() - FY;
      std::vector<int> take(B.Objects.size(), 0);
      bool any = false, left = false;
      for (std::size_t i = 0; i < B.Objects.size(); ++i) {
        const TCompiledObject& o = B.Objects[i];
        if (o.Source->Kind != TObjectKind::Memo) continue;
        const int remaining = static_cast<int>(Filled[i].Lines.size()) - next[i];
        if (remaining <= 0) continue;
        left = true;
        // Later parts have no texts or lines above the memo, so it continues from the top of the
        // content area.
        const double offset = firstPart ? o.Source->Top : 0;
        // With 20 of room, the memo at 2 and lines of 4, floor(18 / 4) gives 4 lines; the slack
        // keeps an exact fit from losing its last line.
        const int fits =
            o.LineHeight > 0
                ? static_cast<int>(std::floor((room - offset + Epsilon) / o.LineHeight))
                : remaining;
        take[i] = std::clamp(fits, 0, remaining);
        any = any || take[i] > 0;
      }
      if (!left) break;
      if (!any) {
        // Nothing has been placed in this round, so firstPart stays true and the band's other
        // objects move to the new page with the memo.
        if (PageHasBands()) {
          NewPage();
          continue;
        }
        // Not one line fits on a page without bands: one line goes all the
        // same, so that every page takes at least a line.
        for (std::size_t i = 0; i < B.Objects.size() && !any; ++i)
          if (B.Objects[i].Source->Kind == TObjectKind::Memo &&
              next[i] < static_cast<int>(Filled[i].Lines.size())) {
            take[i] = 1;
            any = true;
          }
      }
      // Taken after the possible NewPage, because adding a page can move the others and leave an
      // earlier reference dangling.
      TPreparedPage& page = R.Pages.back();
      const int first = static_cast<int>(page.Items.size());
      // The first part keeps the band's own height as far as the page has room; later parts are as
      // tall as their longest memo piece.
      double partHeight = firstPart ? std::min(B.Source->Height, room) : 0;
      for (std::size_t i = 0; i < B.Objects.size(); ++i) {
        const TCompiledObject& o = B.Objects[i];
        const TReportObject& s = *o.Source;
        const double top = firstPart ? s.Top : 0;
        if (s.Kind == TObjectKind::Memo) {
          if (take[i] <= 0) continue;
          const QRectF rect(T.Page.LeftMargin + s.Left, FY + top, s.Width, take[i] * o.LineHeight);
          AddText(page, o, rect, Filled[i], Filled[i].Lines.mid(next[i], take[i]).join(u'\n'));
          next[i] += take[i];
          partHeight = std::max(partHeight, top + rect.height());
        } else if (firstPart) {
          const QRectF rect(T.Page.LeftMargin + s.Left, FY + s.Top, s.Width, s.Height);
          if (s.Kind == TObjectKind::Text)
            AddText(page, o, rect, Filled[i], Filled[i].Text);
          else
            AddGraphic(page, o, rect, Filled[i]);
        }
      }
      page.Bands.push_back({B.Source->Kind, first, static_cast<int>(page.Items.size()) - first});
      FY += partHeight;
      firstPart = false;
      bool done = true;
      for (std::size_t i = 0; i < B.Objects.size(); ++i)
        if (B.Objects[i].Source->Kind == TObjectKind::Memo &&
            next[i] < static_cast<int>(Filled[i].Lines.size()))
          done = false;
      if (done) break;
      NewPage();
    }
  }

  // ---- The data

  void ResetAggregates(int Section, int Level) {
    for (TAggregate& a : FAggregates)
      if (a.Section == Section && a.Level == Level) a.Sum = 0, a.Ticks = 0, a.Rows = 0;
  }

  // Adds the current record to the totals that cover it: those of this section's groups, and the
  // whole-report ones reading the same dataset.
  void Accumulate(int Section) {
    TDataSet* data = FSections[static_cast<std::size_t>(Section)].Data;
    for (TAggregate& a : FAggregates) {
      if (a.Section >= 0 ? a.Section != Section : a.Data != data) continue;
      // Nulls are left out of counts too: the values 5, null and 7 give a count of 2 and a sum of
      // 12.
      if (a.Field->IsNull()) continue;
      if (a.Count)
        ++a.Rows;
      else if (a.Exact)
        a.Ticks += a.Field->AsCurrency();
      else
        a.Sum += a.Field->AsFloat();
    }
  }

  // Relies on PrintBand leaving the band it placed last on the last page, so that the texts can be
  // taken from the placed items without filling the header again.
  void PrintGroupHeader(int Band, int Level) {
    PrintBand(FBands[static_cast<std::size_t>(Band)]);
    // The outline names the group by the header's texts.
    const TPreparedPage& now = R.Pages.back();
    const TPreparedBand& placed = now.Bands.back();
    QStringList texts;
    for (int i = placed.First; i < placed.First + placed.Count; ++i) {
      const TPreparedItem& item = now.Items[static_cast<std::size_t>(i)];
      if ((item.Kind == TObjectKind::Text || item.Kind == TObjectKind::Memo) &&
          !item.Text.trimmed().isEmpty())
        texts.append(item.Text.simplified());
    }
    const double top =
        placed.Count > 0 ? now.Items[static_cast<std::size_t>(placed.First)].Rect.top() : FY;
    R.Outline.push_back({texts.join(u' '), Level, PageIndex(), top});
  }

  // Prints one dataset, with groups opened and closed where their fields change. The outermost
  // changed level decides: going from {A, 1} to {B, 1} sets changed to 0, so both footers and both
  // headers print although the inner value is the same.
  void RunSection(int Index) {
    const TSection& s = FSections[static_cast<std::size_t>(Index)];
    const int levels = static_cast<int>(s.Headers.size());
    std::vector<QString> last(static_cast<std::size_t>(levels));
    s.Data->First();
    bool any = false;
    while (!s.Data->Eof()) {
      // The first record opens every group; later, levels stands for no change.
      int changed = any ? levels : 0;
      if (any)
        for (int k = 0; k < levels; ++k)
          if (ui::QStr(s.GroupFields[static_cast<std::size_t>(k)]->AsString()) !=
              last[static_cast<std::size_t>(k)]) {
            changed = k;
            break;
          }
      if (any && changed < levels) {
        // The footers show the group's last record.
        s.Data->Prior();
        PrintFooters(s, changed);
        s.Data->Next();
      }
      for (int k = changed; k < levels; ++k) {
        last[static_cast<std::size_t>(k)] =
            ui::QStr(s.GroupFields[static_cast<std::size_t>(k)]->AsString());
        // Must follow the footers, which still print the old group's totals.
        ResetAggregates(Index, k);
        PrintGroupHeader(s.Headers[static_cast<std::size_t>(k)], k);
      }
      // Comes before the data band prints, so a total in that band is a running one that includes
      // its own record.
      Accumulate(Index);
      PrintBand(FBands[static_cast<std::size_t>(s.Master)]);
      any = true;
      s.Data->Next();
    }
    // Closes the groups still open at the end; a dataset without records prints neither headers
    // nor footers.
    if (any) PrintFooters(s, 0);
  }

  void PrintFooters(const TSection& S, int Outermost) {
    // Closes the innermost group first, the reverse of the order in which the headers open them.
    for (int k = static_cast<int>(S.Footers.size()) - 1; k >= Outermost; --k)
      if (S.Footers[static_cast<std::size_t>(k)] >= 0)
        PrintBand(FBands[static_cast<std::size_t>(S.Footers[static_cast<std::size_t>(k)])]);
  }

  // One full pass. Styles, formats and pictures are kept, since compiled objects hold indexes into
  // them; a page is opened before the sections, so a report without records still has one.
  void Lay() {
    R.Pages.clear();
    R.Outline.clear();
    FDeferred.clear();
    for (TAggregate& a : FAggregates)
      a.Sum = 0, a.Ticks = 0, a.Rows = 0;
    NewPage();
    for (int s = 0; s < static_cast<int>(FSections.size()); ++s)
      RunSection(s);
    if (FSummary >= 0) PrintBand(FBands[static_cast<std::size_t>(FSummary)]);
    EndPage();
  }

  const TReportTemplate& T;
  QString FName;
  const TReportDataSets& FDataSets;
  const TReportVariables& FVariables;
  // Fetched once and held, so numbers and dates throughout the report are formatted with the same
  // settings object.
  std::shared_ptr<const rtl::TFormatSettings> FSettings = rtl::FormatSettings();
  TPreparedReport R;
  std::vector<double> FLineHeights;
  std::vector<QString> FPicturePaths;
  std::vector<TCompiledBand> FBands;
  std::vector<TSection> FSections;
  std::vector<TAggregate> FAggregates;
  std::vector<TDeferred> FDeferred;
  int FTitle = -1, FHeader = -1, FFooter = -1, FSummary = -1;
  double FFooterHeight = 0;
  double FY = 0;
  double FContentTop = 0;
  bool FMemoUsesPages = false;
  int FKnownPages = 0;
};

}  // namespace

TPreparedReport PrepareReport(const TReportTemplate& Template, const QString& TemplateName,
                              const TReportDataSets& DataSets, const TReportVariables& Variables) {
  return TPreparer(Template, TemplateName, DataSets, Variables).Run();
}

}  // namespace report
