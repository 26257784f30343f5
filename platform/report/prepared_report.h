#pragma once

#include <QImage>
#include <QRectF>
#include <QString>
#include <vector>

#include "platform/report/report_template.h"

namespace report {

// The look of a prepared text or graphic: font, alignment, border and line
// width. Prepared items share them through an index.
struct TItemStyle {
  TFontSpec Font;
  TAlign Align = TAlign::Left;
  bool Frame = false;
  double LineWidth = 0.2;  // millimetres
  bool operator==(const TItemStyle&) const = default;
};

// The value behind a text that shows one number or one date alone, for
// exports that keep numbers as numbers.
enum class TValueKind : unsigned char { None, Number, Date };

// One positioned item of a prepared page, in millimetres from the page's
// top left corner.
struct TPreparedItem {
  TObjectKind Kind = TObjectKind::Text;
  TValueKind ValueKind = TValueKind::None;
  int Style = 0;
  // Picture: its index in the prepared report's pictures.
  int Picture = -1;
  QRectF Rect;
  // Text and memo: the lines, separated by "\n" (a memo's wrapped already).
  QString Text;
  // Millimetres from one line's top to the next.
  double LineHeight = 0;
  // Number or date (a TDateTime) when ValueKind says so.
  double Value = 0;
  // The display format of the value (for exports that keep numbers).
  int Format = -1;
};

// A band as printed on a page: its items are Items[First, First + Count).
struct TPreparedBand {
  TBandKind Kind = TBandKind::MasterData;
  int First = 0;
  int Count = 0;
};

struct TPreparedPage {
  std::vector<TPreparedItem> Items;
  std::vector<TPreparedBand> Bands;
};

// A group header as the outline shows it: its texts and where it printed.
struct TOutlineEntry {
  QString Text;
  int Level = 0;
  int Page = 0;  // from 0
  double Top = 0;
};

// The prepared report: what preview, printing and every export paint or read.
struct TPreparedReport {
  // Millimetres.
  double PageWidth = 210;
  double PageHeight = 297;
  std::vector<TPreparedPage> Pages;
  std::vector<TItemStyle> Styles;
  std::vector<QImage> Pictures;
  std::vector<QString> Formats;
  std::vector<TOutlineEntry> Outline;
};

}  // namespace report
