/*
 * Stores the column order and widths of a grid as one INI section through QSettings. Loading
 * judges each entry by itself and skips a bad one, so the result holds known columns, each at most
 * once. Both functions turn an exception into a plain result: an empty layout or false.
 */
#include "platform/ui/grid_layout.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <algorithm>
#include <map>

#include "platform/rtl/unicode_text.h"
#include "platform/ui/qt_text.h"

namespace ui {

namespace {

// Pads to three digits, so 7 gives "Column007" and the keys also sort as text in display order.
QString KeyOf(int Number) {
  return QStringLiteral("Column%1").arg(Number, 3, 10, QLatin1Char('0'));
}

}  // namespace

std::vector<TColumnLayout> LoadGridLayout(const QString& FileName, const QString& Section,
                                          const std::vector<std::u16string>& Columns) {
  std::vector<TColumnLayout> layout;
  try {
    const QFileInfo info(FileName);
    if (!info.isFile() || !info.isReadable()) return layout;
    QSettings settings(FileName, QSettings::IniFormat);
    if (settings.status() == QSettings::AccessError) return layout;
    settings.beginGroup(Section);
    static const QRegularExpression keyPattern(QStringLiteral("^Column(\\d{1,4})$"));
    // Sorted by number, whatever the order in the file. "Column2" and "Column002" share one entry,
    // and the one read later wins.
    std::map<int, QString> entries;
    for (const QString& key : settings.childKeys()) {
      const QRegularExpressionMatch match = keyPattern.match(key);
      if (!match.hasMatch()) continue;
      const QVariant value = settings.value(key);
      // "Konto,120" written by hand without quotes reads as a list.
      const QString text = value.typeId() == QMetaType::QStringList
                               ? value.toStringList().join(QLatin1Char(','))
                               : value.toString();
      entries[match.captured(1).toInt()] = text;
    }
    for (const auto& [number, text] : entries) {
      if (layout.size() >= Columns.size()) break;
      if (text.toUtf8().size() > MaxLayoutValueBytes) continue;
      // The width follows the last comma, so a field name may itself hold commas. No comma, or
      // nothing before it, drops the entry.
      const qsizetype comma = text.lastIndexOf(QLatin1Char(','));
      if (comma <= 0) continue;
      const std::u16string field = U16(text.left(comma).trimmed());
      bool ok = false;
      const int width = text.mid(comma + 1).trimmed().toInt(&ok);
      if (!ok || width < MinLayoutWidth || width > MaxLayoutWidth) continue;
      const auto known = std::find_if(Columns.begin(), Columns.end(), [&](const std::u16string& c) {
        return rtl::WideSameText(c, field);
      });
      if (known == Columns.end()) continue;
      const bool repeated = std::any_of(layout.begin(), layout.end(), [&](const TColumnLayout& l) {
        return rtl::WideSameText(l.FieldName, *known);
      });
      if (repeated) continue;
      // Takes the spelling of the grid's column, not that of the file.
      layout.push_back({*known, width});
    }
  } catch (...) {
    layout.clear();
  }
  return layout;
}

bool SaveGridLayout(const QString& FileName, const QString& Section,
                    const std::vector<TColumnLayout>& Layout) {
  // With no group, the remove below would empty the whole file.
  if (Section.isEmpty()) return false;
  try {
    QSettings settings(FileName, QSettings::IniFormat);
    settings.beginGroup(Section);
    // An empty key removes the whole group; otherwise a layout cut from five columns to three
    // would keep Column004 and Column005.
    settings.remove(QString());
    int number = 0;
    for (const TColumnLayout& column : Layout)
      settings.setValue(KeyOf(++number),
                        QStr(column.FieldName) + QLatin1Char(',') + QString::number(column.Width));
    settings.endGroup();
    // Writes now, so that status() can report a failed write.
    settings.sync();
    return settings.status() == QSettings::NoError;
  } catch (...) {
    return false;
  }
}

}  // namespace ui
