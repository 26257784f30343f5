/*
 * Reads, checks and writes report templates as JSON. LoadTemplate limits the file's size and hands
 * the bytes to ParseTemplate, which looks at size, nesting, format and version before it fills a
 * TReportTemplate through TReader. CheckTemplate comes last, for the rules that need the whole
 * template. TReader reports a broken rule as an EReportError with a Danish message that names the
 * template and, where it applies, the band and object. TemplateJson and SaveTemplate write the
 * same keys back without checking, so a template built in code is checked only when the caller
 * runs CheckTemplate.
 */
#include "platform/report/report_template.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <cmath>

#include "platform/report/report_text.h"
#include "platform/rtl/code_page.h"
#include "platform/rtl/unicode_text.h"

namespace report {

// The base class takes the message as ANSI text, hence the conversion. QString holds UTF-16 units
// of the same width as char16_t, which is what the cast relies on.
EReportError::EReportError(const QString& Message)
    : rtl::Exception(rtl::UnicodeToAnsiString(
          std::u16string_view(reinterpret_cast<const char16_t*>(Message.utf16()),
                              static_cast<std::size_t>(Message.size())))) {}
EReportError::~EReportError() = default;

namespace {

// These names are part of the file format: TReader::Kind compares them exactly, case included, and
// NameOf writes them. Renaming one makes templates that are already saved unreadable.
constexpr std::pair<TBandKind, const char16_t*> BandKinds[] = {
    {TBandKind::ReportTitle, u"reportTitle"}, {TBandKind::PageHeader, u"pageHeader"},
    {TBandKind::GroupHeader, u"groupHeader"}, {TBandKind::MasterData, u"masterData"},
    {TBandKind::GroupFooter, u"groupFooter"}, {TBandKind::Summary, u"summary"},
    {TBandKind::PageFooter, u"pageFooter"},
};
constexpr std::pair<TObjectKind, const char16_t*> ObjectKinds[] = {
    {TObjectKind::Text, u"text"},       {TObjectKind::Memo, u"memo"},
    {TObjectKind::Line, u"line"},       {TObjectKind::Frame, u"frame"},
    {TObjectKind::Picture, u"picture"},
};
constexpr std::pair<TAlign, const char16_t*> Aligns[] = {
    {TAlign::Left, u"left"}, {TAlign::Center, u"center"}, {TAlign::Right, u"right"}};

// A value without a row gives an empty text, which TReader::Kind would refuse on reading. A new
// enum value therefore needs its row in the table.
template <typename T, std::size_t N>
QString NameOf(const std::pair<T, const char16_t*> (&Table)[N], T Value) {
  for (const auto& [value, name] : Table)
    if (value == Value) return QString::fromUtf16(name);
  return {};
}

// Reads a JSON document of a template item by item, each error naming the
// template and the item.
class TReader {
 public:
  explicit TReader(const QString& Name) : FName(Name) {}

  // An empty Where drops the middle part, so the message runs straight from the template's name to
  // the complaint. Being noreturn, it lets Kind end without a return value.
  [[noreturn]] void Fail(const QString& Where, const QString& What) const {
    throw EReportError(
        QStringLiteral("Rapportskabelonen %1: %2%3")
            .arg(FName, Where.isEmpty() ? QString() : Where + QStringLiteral(": "), What));
  }

  // A missing key gives Default, which is not checked against the range. A key that is present
  // must hold a number from Min to Max, both included; a JSON null counts as present and fails.
  double Number(const QJsonObject& Object, const char* Key, double Default, double Min, double Max,
                const QString& Where) const {
    const QJsonValue value = Object.value(QLatin1String(Key));
    if (value.isUndefined()) return Default;
    if (!value.isDouble() || !std::isfinite(value.toDouble()) || value.toDouble() < Min ||
        value.toDouble() > Max)
      Fail(Where, QStringLiteral("\"%1\" skal være et tal fra %2 til %3")
                      .arg(QLatin1String(Key))
                      .arg(Min)
                      .arg(Max));
    return value.toDouble();
  }

  bool Bool(const QJsonObject& Object, const char* Key, bool Default, const QString& Where) const {
    const QJsonValue value = Object.value(QLatin1String(Key));
    if (value.isUndefined()) return Default;
    if (!value.isBool()) Fail(Where, QStringLiteral("\"%1\" skal være true eller false").arg(Key));
    return value.toBool();
  }

  QString Text(const QJsonObject& Object, const char* Key, const QString& Default,
               const QString& Where) const {
    const QJsonValue value = Object.value(QLatin1String(Key));
    if (value.isUndefined()) return Default;
    if (!value.isString()) Fail(Where, QStringLiteral("\"%1\" skal være en tekst").arg(Key));
    const QString text = value.toString();
    // The limit is in UTF-8 bytes, not characters: "æ" counts as two.
    if (text.toUtf8().size() > MaxTextBytes)
      Fail(Where, QStringLiteral("\"%1\" er længere end %2 byte").arg(Key).arg(MaxTextBytes));
    return text;
  }

  QJsonObject Object(const QJsonValue& Value, const QString& Where) const {
    if (!Value.isObject()) Fail(Where, QStringLiteral("skal være et JSON-objekt"));
    return Value.toObject();
  }

  // Without a Default the key is required. A value that is not a text reads as an empty name,
  // which no table holds, so it fails even where a Default is given.
  template <typename T, std::size_t N>
  T Kind(const std::pair<T, const char16_t*> (&Table)[N], const QJsonObject& Object,
         const char* Key, const QString& Where, std::optional<T> Default = std::nullopt) const {
    const QJsonValue value = Object.value(QLatin1String(Key));
    if (value.isUndefined() && Default) return *Default;
    const QString name = value.toString();
    for (const auto& [kind, text] : Table)
      if (name == QString::fromUtf16(text)) return kind;
    Fail(Where, QStringLiteral("ukendt \"%1\": \"%2\"").arg(Key, name));
  }

  const QString& Name() const { return FName; }

 private:
  QString FName;
};

// The deepest nesting of arrays and objects in JSON bytes, strings skipped;
// stops counting past Limit.
int JsonNesting(const QByteArray& Bytes, int Limit) {
  // The bytes need not be valid JSON, since brackets are only counted, not matched; the parser
  // deals with errors later. For example, {"bands":[{}]} gives 3. Bytes of a multi-byte UTF-8
  // character are 0x80 or above, so none is taken for a quote or bracket.
  int depth = 0, deepest = 0;
  bool inString = false;
  for (qsizetype i = 0; i < Bytes.size(); ++i) {
    const char c = Bytes[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
      // One past the limit is enough for the caller's comparison.
      if (deepest > Limit) return deepest;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

// Without a "font" key the defaults of TFontSpec stand. A font object may give only some keys:
// name and size then keep their defaults, while bold, italic and underline become false.
TFontSpec ReadFont(const TReader& R, const QJsonObject& Object, const QString& Where) {
  TFontSpec font;
  const QJsonValue value = Object.value(QLatin1String("font"));
  if (value.isUndefined()) return font;
  const QJsonObject f = R.Object(value, Where + QStringLiteral(", font"));
  font.Name = R.Text(f, "name", font.Name, Where);
  if (font.Name.trimmed().isEmpty()) R.Fail(Where, QStringLiteral("skrifttypen mangler et navn"));
  font.Size = R.Number(f, "size", font.Size, 1, 200, Where);
  font.Bold = R.Bool(f, "bold", false, Where);
  font.Italic = R.Bool(f, "italic", false, Where);
  font.Underline = R.Bool(f, "underline", false, Where);
  return font;
}

// Font, alignment, frame and format are written for texts and memos only, so such a value set on
// another kind is lost in a save. An empty text or format is left out and reads back as empty.
QJsonObject WriteObject(const TReportObject& o) {
  QJsonObject json;
  json[QLatin1String("kind")] = NameOf(ObjectKinds, o.Kind);
  json[QLatin1String("left")] = o.Left;
  json[QLatin1String("top")] = o.Top;
  json[QLatin1String("width")] = o.Width;
  json[QLatin1String("height")] = o.Height;
  if (!o.Text.isEmpty()) json[QLatin1String("text")] = o.Text;
  if (o.Kind == TObjectKind::Text || o.Kind == TObjectKind::Memo) {
    QJsonObject font;
    font[QLatin1String("name")] = o.Font.Name;
    font[QLatin1String("size")] = o.Font.Size;
    font[QLatin1String("bold")] = o.Font.Bold;
    font[QLatin1String("italic")] = o.Font.Italic;
    font[QLatin1String("underline")] = o.Font.Underline;
    json[QLatin1String("font")] = font;
    json[QLatin1String("align")] = NameOf(Aligns, o.Align);
    json[QLatin1String("frame")] = o.Frame;
    if (!o.Format.isEmpty()) json[QLatin1String("format")] = o.Format;
  }
  json[QLatin1String("lineWidth")] = o.LineWidth;
  return json;
}

}  // namespace

QString BandKindName(TBandKind Kind) {
  return NameOf(BandKinds, Kind);
}

QString ObjectKindName(TObjectKind Kind) {
  return NameOf(ObjectKinds, Kind);
}

// Bands count from 0 in the code and from 1 in messages: index 2 over a dataset Linjer gives "bånd
// 3 (masterData Linjer)". An index outside the template gives the number alone.
QString BandPlace(const TReportTemplate& Template, int Band) {
  QString place = QStringLiteral("bånd %1").arg(Band + 1);
  if (Band >= 0 && Band < static_cast<int>(Template.Bands.size())) {
    const TReportBand& b = Template.Bands[static_cast<std::size_t>(Band)];
    place += QStringLiteral(" (") + BandKindName(b.Kind);
    if (b.Kind == TBandKind::MasterData) place += u' ' + b.DataSet;
    if (b.Kind == TBandKind::GroupHeader) place += u' ' + b.Group;
    place += u')';
  }
  return place;
}

QString ObjectPlace(const TReportTemplate& Template, int Band, int Object) {
  return BandPlace(Template, Band) + QStringLiteral(", objekt %1").arg(Object + 1);
}

// Stops at the first broken rule. Number ranges and text lengths are tested here as well as in
// TReader, because a template built in code has not been through the reader.
void CheckTemplate(const TReportTemplate& Template, const QString& Name) {
  const TReader r(Name);
  const TPageSetup& p = Template.Page;
  // Some room must remain between the margins: on a page 210 mm wide, 105 on each side is already
  // refused.
  if (p.LeftMargin + p.RightMargin >= p.Width || p.TopMargin + p.BottomMargin >= p.Height)
    r.Fail(QStringLiteral("siden"), QStringLiteral("margenerne er større end siden"));
  if (static_cast<int>(Template.Bands.size()) > MaxBands)
    r.Fail({}, QStringLiteral("mere end %1 bånd").arg(MaxBands));
  int objects = 0;
  // Indexed by the band kind's enum value, with room for the seven kinds in BandKinds; it has to
  // grow with the enum. Only the four kinds that may occur just once are counted.
  int once[7] = {};
  for (std::size_t b = 0; b < Template.Bands.size(); ++b) {
    const TReportBand& band = Template.Bands[b];
    const QString where = BandPlace(Template, static_cast<int>(b));
    // The object limit applies to the whole template, so the count runs on across the bands.
    objects += static_cast<int>(band.Objects.size());
    if (objects > MaxObjects) r.Fail({}, QStringLiteral("mere end %1 objekter").arg(MaxObjects));
    switch (band.Kind) {
      case TBandKind::ReportTitle:
      case TBandKind::PageHeader:
      case TBandKind::Summary:
      case TBandKind::PageFooter:
        if (++once[static_cast<int>(band.Kind)] > 1)
          r.Fail(where, QStringLiteral("båndet findes mere end én gang"));
        break;
      case TBandKind::MasterData:
        if (band.DataSet.trimmed().isEmpty()) r.Fail(where, QStringLiteral("datasæt mangler"));
        break;
      case TBandKind::GroupHeader: {
        QString data, field;
        // Only whether the text parses as a field matters here; the two parts are not used.
        if (!ParseFieldRef(band.Group, data, field))
          r.Fail(where, QStringLiteral("gruppen skal være et felt: \"%1\"").arg(band.Group));
        // Nested groups have their headers in a row, so further headers are skipped and the first
        // other band must be the data band. A page footer between a header and its data band is
        // refused.
        std::size_t next = b + 1;
        while (next < Template.Bands.size() && Template.Bands[next].Kind == TBandKind::GroupHeader)
          ++next;
        if (next >= Template.Bands.size() || Template.Bands[next].Kind != TBandKind::MasterData)
          r.Fail(where, QStringLiteral("gruppehovedet står ikke foran et databånd"));
        break;
      }
      case TBandKind::GroupFooter: {
        // Footers after a data band close its groups, innermost first.
        std::size_t master = b;
        // Walks back to the first footer of the run, so that the data band should stand right
        // before master.
        while (master > 0 && Template.Bands[master - 1].Kind == TBandKind::GroupFooter)
          --master;
        // The footers up to this one may not outnumber the headers directly above the data band.
        // With header, header, data, footer, footer as bands 0 to 4, band 4 gives master 3, two
        // footers and two headers and passes; a third footer would fail. Fewer footers than
        // headers are allowed.
        std::size_t footers = b - master + 1, headers = 0;
        if (master > 0 && Template.Bands[master - 1].Kind == TBandKind::MasterData) {
          std::size_t h = master - 1;
          while (h > 0 && Template.Bands[h - 1].Kind == TBandKind::GroupHeader) {
            --h;
            ++headers;
          }
        }
        if (master == 0 || Template.Bands[master - 1].Kind != TBandKind::MasterData ||
            footers > headers)
          r.Fail(where, QStringLiteral("gruppefoden hører ikke til et gruppehoved"));
        break;
      }
    }
    // The isfinite test is needed for NaN, which gives false in both comparisons and would slip
    // through them.
    if (!std::isfinite(band.Height) || band.Height < 0 || band.Height > MaxMillimetres)
      r.Fail(where, QStringLiteral("ugyldig højde"));
    for (std::size_t o = 0; o < band.Objects.size(); ++o) {
      const TReportObject& object = band.Objects[o];
      const QString at = ObjectPlace(Template, static_cast<int>(b), static_cast<int>(o));
      for (double v : {object.Left, object.Top, object.Width, object.Height, object.LineWidth})
        if (!std::isfinite(v) || v < 0 || v > MaxMillimetres)
          r.Fail(at, QStringLiteral("ugyldig placering eller størrelse"));
      if (object.Text.toUtf8().size() > MaxTextBytes)
        r.Fail(at, QStringLiteral("teksten er længere end %1 byte").arg(MaxTextBytes));
      // The compiled result is dropped; the call is there so that a text that does not compile is
      // refused now and not while a report runs. A picture's text is compiled as well.
      if (object.Kind == TObjectKind::Text || object.Kind == TObjectKind::Memo ||
          object.Kind == TObjectKind::Picture)
        CompileText(object.Text, QStringLiteral("Rapportskabelonen %1: %2").arg(Name, at));
    }
  }
}

TReportTemplate ParseTemplate(const QByteArray& Bytes, const QString& Name) {
  const TReader r(Name);
  if (Bytes.size() > MaxTemplateBytes)
    r.Fail({}, QStringLiteral("filen er større end %1 MB").arg(MaxTemplateBytes / (1024 * 1024)));
  // Works on the raw bytes, so a file nested too deeply is refused before Qt's parser builds a
  // document from it.
  if (JsonNesting(Bytes, MaxNesting) > MaxNesting) r.Fail({}, QStringLiteral("for dybt indlejret"));
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(Bytes, &error);
  if (document.isNull())
    r.Fail({}, QStringLiteral("ikke en rapportskabelon (JSON-fejl ved byte %1: %2)")
                   .arg(error.offset)
                   .arg(error.errorString()));
  if (!document.isObject()) r.Fail({}, QStringLiteral("ikke en rapportskabelon"));
  const QJsonObject root = document.object();
  if (root.value(QLatin1String("format")).toString() != QLatin1String(TemplateFormatName))
    r.Fail({}, QStringLiteral("ikke en rapportskabelon af formatet \"%1\"")
                   .arg(QLatin1String(TemplateFormatName)));
  const QJsonValue version = root.value(QLatin1String("version"));
  // Exactly one version is accepted, and it must be a JSON number; the same version written as a
  // text is refused.
  if (!version.isDouble() || version.toDouble() != TemplateVersion)
    r.Fail({}, QStringLiteral("version %1 kendes ikke").arg(version.toVariant().toString()));

  // Starts from the defaults. The page values are passed back in as Default below, so a key left
  // out of the file leaves its field as it was.
  TReportTemplate t;
  if (root.contains(QLatin1String("page"))) {
    const QString where = QStringLiteral("siden");
    const QJsonObject page = r.Object(root.value(QLatin1String("page")), where);
    t.Page.Width = r.Number(page, "width", t.Page.Width, 10, 2000, where);
    t.Page.Height = r.Number(page, "height", t.Page.Height, 10, 2000, where);
    if (page.contains(QLatin1String("margins"))) {
      const QJsonObject m = r.Object(page.value(QLatin1String("margins")), where);
      t.Page.LeftMargin = r.Number(m, "left", t.Page.LeftMargin, 0, 500, where);
      t.Page.TopMargin = r.Number(m, "top", t.Page.TopMargin, 0, 500, where);
      t.Page.RightMargin = r.Number(m, "right", t.Page.RightMargin, 0, 500, where);
      t.Page.BottomMargin = r.Number(m, "bottom", t.Page.BottomMargin, 0, 500, where);
    }
  }
  const QJsonValue bands = root.value(QLatin1String("bands"));
  // A missing list means no bands, but any other type is refused: toArray would quietly turn it
  // into an empty list and lose the bands.
  if (!bands.isUndefined() && !bands.isArray())
    r.Fail({}, QStringLiteral("\"bands\" skal være en liste"));
  const QJsonArray bandList = bands.toArray();
  // CheckTemplate has the same limit, but testing it here stops an oversized list before its bands
  // are built.
  if (bandList.size() > MaxBands) r.Fail({}, QStringLiteral("mere end %1 bånd").arg(MaxBands));
  int objectCount = 0;
  for (qsizetype b = 0; b < bandList.size(); ++b) {
    // The band is not in t yet, so BandPlace cannot describe it, and errors during reading give
    // only its number.
    const QString where = QStringLiteral("bånd %1").arg(b + 1);
    const QJsonObject json = r.Object(bandList[b], where);
    TReportBand band;
    band.Kind = r.Kind(BandKinds, json, "kind", where);
    band.Height = r.Number(json, "height", band.Height, 0, MaxMillimetres, where);
    // Data set and group are read for every kind of band, while TemplateJson writes each only for
    // the kind that uses it.
    band.DataSet = r.Text(json, "dataSet", {}, where);
    band.Group = r.Text(json, "group", {}, where);
    const QJsonValue objects = json.value(QLatin1String("objects"));
    if (!objects.isUndefined() && !objects.isArray())
      r.Fail(where, QStringLiteral("\"objects\" skal være en liste"));
    const QJsonArray objectList = objects.toArray();
    // Added up before the objects are read, so a list that breaks the limit is refused without
    // building them.
    objectCount += static_cast<int>(objectList.size());
    if (objectCount > MaxObjects)
      r.Fail({}, QStringLiteral("mere end %1 objekter").arg(MaxObjects));
    for (qsizetype o = 0; o < objectList.size(); ++o) {
      const QString at = where + QStringLiteral(", objekt %1").arg(o + 1);
      const QJsonObject j = r.Object(objectList[o], at);
      TReportObject object;
      object.Kind = r.Kind(ObjectKinds, j, "kind", at);
      object.Left = r.Number(j, "left", 0, 0, MaxMillimetres, at);
      object.Top = r.Number(j, "top", 0, 0, MaxMillimetres, at);
      object.Width = r.Number(j, "width", object.Width, 0, MaxMillimetres, at);
      object.Height = r.Number(j, "height", object.Height, 0, MaxMillimetres, at);
      object.Text = r.Text(j, "text", {}, at);
      object.Font = ReadFont(r, j, at);
      // A missing alignment means left, but a misspelt one is an error.
      object.Align = r.Kind(Aligns, j, "align", at, std::optional(TAlign::Left));
      object.Frame = r.Bool(j, "frame", false, at);
      object.LineWidth = r.Number(j, "lineWidth", object.LineWidth, 0, 50, at);
      object.Format = r.Text(j, "format", {}, at);
      band.Objects.push_back(std::move(object));
    }
    t.Bands.push_back(std::move(band));
  }
  // Has to wait until all bands are in place, because the rules for group headers and footers look
  // at the bands after and before them.
  CheckTemplate(t, Name);
  return t;
}

TReportTemplate LoadTemplate(const QString& Path) {
  QFile file(Path);
  if (!file.open(QIODevice::ReadOnly))
    throw EReportError(
        QStringLiteral("Rapportskabelonen %1 kan ikke læses: %2").arg(Path, file.errorString()));
  // Refuses a large file before any of it is read.
  if (file.size() > MaxTemplateBytes)
    throw EReportError(QStringLiteral("Rapportskabelonen %1: filen er større end %2 MB")
                           .arg(Path)
                           .arg(MaxTemplateBytes / (1024 * 1024)));
  // One byte more than allowed is asked for, so a file that has grown since the size check comes
  // out too long and ParseTemplate refuses it, instead of being cut off at the limit.
  const QByteArray bytes = file.read(MaxTemplateBytes + 1);
  return ParseTemplate(bytes, Path);
}

// The counterpart of ParseTemplate: a key changed here must change there too. Page size and
// margins are written even when they equal the defaults, so a saved template does not shift if the
// defaults do.
QByteArray TemplateJson(const TReportTemplate& Template) {
  QJsonObject root;
  root[QLatin1String("format")] = QLatin1String(TemplateFormatName);
  root[QLatin1String("version")] = TemplateVersion;
  QJsonObject page, margins;
  page[QLatin1String("width")] = Template.Page.Width;
  page[QLatin1String("height")] = Template.Page.Height;
  margins[QLatin1String("left")] = Template.Page.LeftMargin;
  margins[QLatin1String("top")] = Template.Page.TopMargin;
  margins[QLatin1String("right")] = Template.Page.RightMargin;
  margins[QLatin1String("bottom")] = Template.Page.BottomMargin;
  page[QLatin1String("margins")] = margins;
  root[QLatin1String("page")] = page;
  QJsonArray bands;
  for (const TReportBand& b : Template.Bands) {
    QJsonObject band;
    band[QLatin1String("kind")] = BandKindName(b.Kind);
    band[QLatin1String("height")] = b.Height;
    if (b.Kind == TBandKind::MasterData) band[QLatin1String("dataSet")] = b.DataSet;
    if (b.Kind == TBandKind::GroupHeader) band[QLatin1String("group")] = b.Group;
    QJsonArray objects;
    for (const TReportObject& o : b.Objects)
      objects.append(WriteObject(o));
    band[QLatin1String("objects")] = objects;
    bands.append(band);
  }
  root[QLatin1String("bands")] = bands;
  return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

void SaveTemplate(const TReportTemplate& Template, const QString& Path) {
  // QSaveFile writes to a temporary file and replaces the target only in commit, so an earlier
  // template at Path stays whole when something fails.
  QSaveFile file(Path);
  // The order counts: each step runs only if the one before succeeded, and without commit the new
  // content is thrown away.
  if (!file.open(QIODevice::WriteOnly) || file.write(TemplateJson(Template)) < 0 || !file.commit())
    throw EReportError(
        QStringLiteral("Rapportskabelonen %1 kan ikke gemmes: %2").arg(Path, file.errorString()));
}

}  // namespace report
