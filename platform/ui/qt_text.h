#pragma once

#include <QString>
#include <string>
#include <string_view>

#include "platform/rtl/unicode_text.h"

namespace ui {

// The dataset framework's UTF-16 text and Qt's, in both directions.
inline QString QStr(std::u16string_view Text) {
  return QString(reinterpret_cast<const QChar*>(Text.data()), static_cast<qsizetype>(Text.size()));
}
inline std::u16string U16(const QString& Text) {
  return std::u16string(reinterpret_cast<const char16_t*>(Text.utf16()),
                        static_cast<std::size_t>(Text.size()));
}
// 8-bit Windows-1252 text (exception messages) for showing.
inline QString QAnsi(std::string_view Text) {
  return QStr(rtl::AnsiToWide(Text));
}

}  // namespace ui
