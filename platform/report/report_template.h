#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

#include "platform/rtl/exceptions.h"

namespace report {

// A failure of the report layer: a template that cannot be read, an item
// that names an unknown dataset, field or picture, an export that cannot be
// written. The message names the template and the item.
class EReportError : public rtl::Exception {
 public:
  explicit EReportError(const QString& Message);
  ~EReportError() override;
};

// The template: the page, and bands of objects placed in millimetres. It is
// kept as a JSON document (UTF-8) of its own format:
//
//   {"format": "morvat-report", "version": 1,
//    "page": {"width": 210, "height": 297,
//             "margins": {"left": 10, "top": 10, "right": 10, "bottom": 10}},
//    "bands": [{"kind": "masterData", "height": 5, "dataSet": "Data",
//               "objects": [{"kind": "text", "left": 0, "top": 0, "width": 40,
//                            "height": 5, "text": "[Data.\"Navn\"]",
//                            "font": {"name": "Arial", "size": 10, "bold": false,
//                                     "italic": false, "underline": false},
//                            "align": "left", "frame": false, "lineWidth": 0.2,
//                            "format": ""}]}]}
//
// Band kinds: "reportTitle", "pageHeader", "groupHeader" (with "group", a
// field as in texts: Data."Dato"), "masterData" (with "dataSet"),
// "groupFooter", "summary", "pageFooter". The order of the list matters only
// for the data sections: the group headers just before a master data band
// are its groups, outermost first; the group footers just after it close
// them, innermost first. Object kinds: "text" (lines clipped to the object),
// "memo" (wrapped at the object's width, stretching its band and running on
// over pages), "line" (from the top left to the bottom right corner of the
// object), "frame" (a rectangle) and "picture" (the file named by "text").
// Every key but "format", "version" and "kind" may be left out for its
// default.
//
// Texts hold values in brackets: [Data."Field"], [WPath] and other
// variables set by the caller, [Page], [Pages], [Date], and
// [SUM(Data."Field")] or [COUNT(Data."Field")] over the enclosing group (in
// its footer) or the whole report so far (elsewhere). A value is shown by
// the object's format (rtl::FormatFloat texts for numbers, FormatDateTime
// texts for dates) under the process formats.

enum class TBandKind {
  ReportTitle,
  PageHeader,
  GroupHeader,
  MasterData,
  GroupFooter,
  Summary,
  PageFooter
};
enum class TObjectKind { Text, Memo, Line, Frame, Picture };
enum class TAlign { Left, Center, Right };

struct TFontSpec {
  QString Name = QStringLiteral("Arial");
  double Size = 10;  // points
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
  bool operator==(const TFontSpec&) const = default;
};

struct TReportObject {
  TObjectKind Kind = TObjectKind::Text;
  // Millimetres from the band's top left corner.
  double Left = 0;
  double Top = 0;
  double Width = 40;
  double Height = 5;
  QString Text;
  TFontSpec Font;
  TAlign Align = TAlign::Left;
  // A border around a text or memo.
  bool Frame = false;
  // Millimetres: borders, lines and frames.
  double LineWidth = 0.2;
  QString Format;
  bool operator==(const TReportObject&) const = default;
};

struct TReportBand {
  TBandKind Kind = TBandKind::MasterData;
  double Height = 10;
  // Master data: the dataset whose records it prints.
  QString DataSet;
  // Group header: the field whose change starts a group (Data."Field").
  QString Group;
  std::vector<TReportObject> Objects;
  bool operator==(const TReportBand&) const = default;
};

struct TPageSetup {
  // Millimetres; A4 portrait with margins of 10 mm by default.
  double Width = 210;
  double Height = 297;
  double LeftMargin = 10;
  double TopMargin = 10;
  double RightMargin = 10;
  double BottomMargin = 10;
  bool operator==(const TPageSetup&) const = default;
};

struct TReportTemplate {
  TPageSetup Page;
  std::vector<TReportBand> Bands;
  bool operator==(const TReportTemplate&) const = default;
};

// The limits of a template read from a file (a user file).
inline constexpr qint64 MaxTemplateBytes = 4 * 1024 * 1024;
inline constexpr int MaxBands = 100;
inline constexpr int MaxObjects = 5000;
inline constexpr int MaxTextBytes = 64 * 1024;
inline constexpr int MaxNesting = 8;
// Band and object sizes and places, millimetres.
inline constexpr double MaxMillimetres = 5000;

inline constexpr const char* TemplateFormatName = "morvat-report";
inline constexpr int TemplateVersion = 1;

// Reads a template; Name (the file) goes into every error. Raises
// EReportError for bytes that are not a template of this format and version,
// for a template beyond the limits above, and for an item that does not make
// sense (an unknown kind, a value of the wrong type or outside its range, a
// group header without a data band after it, a text whose brackets cannot be
// read); the message names the band and the object.
TReportTemplate ParseTemplate(const QByteArray& Bytes, const QString& Name);
// Reads a template file (at most MaxTemplateBytes are read).
TReportTemplate LoadTemplate(const QString& Path);
// The template as JSON.
QByteArray TemplateJson(const TReportTemplate& Template);
// Writes the file whole or not at all (a temporary file renamed over it).
void SaveTemplate(const TReportTemplate& Template, const QString& Path);

// The checks of ParseTemplate on a template in memory (the designer's).
void CheckTemplate(const TReportTemplate& Template, const QString& Name);

// Names of kinds as the JSON writes them.
QString BandKindName(TBandKind Kind);
QString ObjectKindName(TObjectKind Kind);
// How an error names a band ("bånd 3 (masterData)") and an object in it.
QString BandPlace(const TReportTemplate& Template, int Band);
QString ObjectPlace(const TReportTemplate& Template, int Band, int Object);

}  // namespace report
