/*
 * Turns font specs into Qt fonts, measures and wraps text in millimetres, and draws prepared pages
 * with QPainter. Measuring goes through one fixed reference device, so line breaks and heights do
 * not depend on the device painted on. PaintPage does no wrapping: it splits a text at its line
 * feeds and steps down by the item's stored line height. WrapText and PaintPage use the same side
 * padding, and the two must change together, or wrapped lines no longer fit the boxes they were
 * measured for.
 */
#include "platform/report/report_painter.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QTextLayout>
#include <QTextOption>
#include <cmath>

namespace report {

namespace {

constexpr double ReferenceDpi = 1200;
// The gap between a text's frame and its letters, left and right.
constexpr double TextPadding = 0.5;

// A one-pixel image that only lends its resolution to the font metrics. It is created on first use
// and kept until the process ends.
QPaintDevice* ReferenceDevice() {
  static QImage* device = [] {
    auto* image = new QImage(1, 1, QImage::Format_ARGB32);
    // Qt wants dots per metre: 1200 / 0.0254 = 47244.09, rounded to 47244.
    const int dotsPerMetre = static_cast<int>(std::lround(ReferenceDpi / 0.0254));
    image->setDotsPerMeterX(dotsPerMetre);
    image->setDotsPerMeterY(dotsPerMetre);
    return image;
  }();
  return device;
}

Qt::Alignment AlignmentOf(TAlign Align) {
  switch (Align) {
    case TAlign::Center:
      return Qt::AlignHCenter;
    case TAlign::Right:
      return Qt::AlignRight;
    case TAlign::Left:
      break;
  }
  return Qt::AlignLeft;
}

}  // namespace

QFont MakeFont(const TFontSpec& Spec) {
  QFont font(Spec.Name);
  font.setPointSizeF(Spec.Size);
  font.setBold(Spec.Bold);
  font.setItalic(Spec.Italic);
  font.setUnderline(Spec.Underline);
  font.setHintingPreference(QFont::PreferNoHinting);
  return font;
}

double LineHeightOf(const TFontSpec& Spec) {
  const QFontMetricsF metrics(MakeFont(Spec), ReferenceDevice());
  // Dots back to millimetres: a spacing of 200 dots is 200 * 25.4 / 1200 = 4.23 mm.
  return metrics.lineSpacing() * 25.4 / ReferenceDpi;
}

QStringList WrapText(const QString& Text, const TFontSpec& Spec, double WidthMm) {
  QStringList lines;
  if (Text.isEmpty()) return lines;
  QString text = Text;
  // CR LF goes first; the other way round each pair would become two line feeds and add an empty
  // line.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(u'\r', u'\n');
  const QFont font = MakeFont(Spec);
  // The padding comes off both sides: 40 mm leaves 39 mm, or 1842.5 dots. Widths under 1 mm count
  // as 0, not as negative.
  const double width = std::max(0.0, WidthMm - 2 * TextPadding) * ReferenceDpi / 25.4;
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  for (const QString& paragraph : text.split(u'\n')) {
    // An empty paragraph keeps its place, so two line breaks in a row still show as a blank line.
    if (paragraph.isEmpty()) {
      lines.append(QString());
      continue;
    }
    QTextLayout layout(paragraph, font, ReferenceDevice());
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      QString piece = paragraph.mid(line.textStart(), line.textLength());
      while (piece.endsWith(u' '))
        piece.chop(1);
      lines.append(piece);
    }
    layout.endLayout();
  }
  return lines;
}

void PaintPage(QPainter& Painter, const TPreparedReport& Report, int Page, double DotsPerInch) {
  if (Page < 0 || Page >= static_cast<int>(Report.Pages.size())) return;
  const double k = DotsPerInch / 25.4;
  const TPreparedPage& page = Report.Pages[static_cast<std::size_t>(Page)];
  // Fonts are made once per style, when a text first needs one. The item's style number indexes
  // Styles, fonts and made alike, so it must be valid.
  std::vector<QFont> fonts(Report.Styles.size());
  std::vector<char> made(Report.Styles.size(), 0);
  int currentFont = -1;
  const QPen textPen(Qt::black);
  Painter.setPen(textPen);
  Painter.setBrush(Qt::NoBrush);
  auto linePen = [&](const TItemStyle& Style) {
    QPen pen(Qt::black);
    // At least one device unit: 0.1 mm at 96 dpi would be 0.38.
    pen.setWidthF(std::max(Style.LineWidth * k, 1.0));
    return pen;
  };
  for (const TPreparedItem& item : page.Items) {
    const TItemStyle& style = Report.Styles[static_cast<std::size_t>(item.Style)];
    const QRectF rect(item.Rect.x() * k, item.Rect.y() * k, item.Rect.width() * k,
                      item.Rect.height() * k);
    switch (item.Kind) {
      case TObjectKind::Text:
      case TObjectKind::Memo: {
        if (!item.Text.isEmpty()) {
          if (currentFont != item.Style) {
            if (!made[static_cast<std::size_t>(item.Style)]) {
              fonts[static_cast<std::size_t>(item.Style)] = MakeFont(style.Font);
              made[static_cast<std::size_t>(item.Style)] = 1;
            }
            Painter.setFont(fonts[static_cast<std::size_t>(item.Style)]);
            currentFont = item.Style;
          }
          const int flags =
              static_cast<int>(AlignmentOf(style.Align)) | Qt::AlignTop | Qt::TextSingleLine;
          const double pad = TextPadding * k;
          const double lineHeight = item.LineHeight * k;
          if (!item.Text.contains(u'\n')) {
            Painter.drawText(QRectF(rect.x() + pad, rect.y(), rect.width() - 2 * pad,
                                    std::min(lineHeight, rect.height())),
                             flags, item.Text);
          } else {
            double top = rect.y();
            for (const QString& line : item.Text.split(u'\n')) {
              // Lines that would pass the bottom edge are left out. The 0.01 mm of slack keeps
              // rounding from dropping a last line that fits exactly, such as the third 4 mm line
              // in a 12 mm box.
              if (top + lineHeight > rect.bottom() + 0.01 * k) break;
              Painter.drawText(QRectF(rect.x() + pad, top, rect.width() - 2 * pad, lineHeight),
                               flags, line);
              top += lineHeight;
            }
          }
        }
        // The frame is drawn for an empty text too. The pen also colours text, so it is set back
        // afterwards.
        if (style.Frame) {
          Painter.setPen(linePen(style));
          Painter.drawRect(rect);
          Painter.setPen(textPen);
        }
        break;
      }
      case TObjectKind::Line:
        Painter.setPen(linePen(style));
        // Height 0 gives a horizontal line, width 0 a vertical one, and both a diagonal.
        Painter.drawLine(rect.topLeft(), rect.bottomRight());
        Painter.setPen(textPen);
        break;
      case TObjectKind::Frame:
        Painter.setPen(linePen(style));
        Painter.drawRect(rect);
        Painter.setPen(textPen);
        break;
      case TObjectKind::Picture:
        // The image is stretched to the rectangle whatever its proportions; a picture number
        // outside the list draws nothing.
        if (item.Picture >= 0 && item.Picture < static_cast<int>(Report.Pictures.size()))
          Painter.drawImage(rect, Report.Pictures[static_cast<std::size_t>(item.Picture)]);
        break;
    }
  }
}

}  // namespace report
