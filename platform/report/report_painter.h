#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

#include "platform/report/prepared_report.h"

class QPainter;

namespace report {

// The font of a template's font: the name as given (fontconfig draws Arial
// with Liberation Sans), the size in points, without hinting so that widths
// scale with the resolution.
QFont MakeFont(const TFontSpec& Spec);

// Text measured the same way for every output: on a reference device of
// 1200 dots per inch, in millimetres. The line height is the font's line
// spacing.
double LineHeightOf(const TFontSpec& Spec);
// The lines of a text wrapped at word boundaries (or inside a word longer
// than the width) to WidthMm; line breaks in the text (CR LF, CR, LF) end
// lines. An empty text has no lines.
QStringList WrapText(const QString& Text, const TFontSpec& Spec, double WidthMm);

// Paints one prepared page onto a painter whose device has DotsPerInch
// (its logical resolution): the page's top left corner at the painter's
// origin. Fonts in points follow the device's resolution; places and sizes
// in millimetres become device units here.
void PaintPage(QPainter& Painter, const TPreparedReport& Report, int Page, double DotsPerInch);

}  // namespace report
