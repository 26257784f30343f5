#pragma once

#include <QString>
#include <string>
#include <vector>

namespace ui {

// The stored layout of a grid: its columns in display order, each with its
// width in pixels. Kept in an INI file of the program folder ("TOLVA.INI",
// "GRUT.INI"), one section per grid, one key per column in display order
// ("Column001=Konto,120": the field name and the width). The format is this
// layer's own.
struct TColumnLayout {
  std::u16string FieldName;
  int Width = 0;
};

inline constexpr int MinLayoutWidth = 10;
inline constexpr int MaxLayoutWidth = 2000;
inline constexpr int MaxLayoutValueBytes = 4096;

// The entries of Section that fit a grid of the given columns: an entry of
// an unknown or repeated field, a width outside 10-2000 pixels, a value over
// 4 KB, or any entry past the grid's column count is ignored; a missing,
// unreadable or foreign file gives none. Never raises.
std::vector<TColumnLayout> LoadGridLayout(const QString& FileName, const QString& Section,
                                          const std::vector<std::u16string>& Columns);

// Replaces Section with the layout; the file is written whole to a temporary
// file that is renamed over it, so that it is never found half written. A
// failure (a read-only folder) is silent: false, nothing raised.
bool SaveGridLayout(const QString& FileName, const QString& Section,
                    const std::vector<TColumnLayout>& Layout);

}  // namespace ui
