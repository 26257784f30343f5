/*
 * Checks that a layout survives saving and loading, that a bad entry costs only itself, and that
 * failing files give an empty layout or false. It works on real INI files in a temporary folder,
 * written either by the save function or as raw text, so that broken content can be tried. The
 * last test goes through the grid widget: showing its window loads the layout and closing it
 * saves.
 */
#include "platform/ui/grid_layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QTableView>
#include <string>

#include "platform/ui/application.h"
#include "platform/ui/data_grid.h"
#include "testing/temp_dir.h"
#include "testing/ui/ui_fixture.h"

namespace {

using ui::TColumnLayout;

// The places in this list, 0 to 4, are the logical column indexes used in the last test.
const std::vector<std::u16string> Columns = {u"Dato", u"Forfald", u"Bilag", u"Tekst", u"Belob"};

class GridLayout : public mtest::TempDirTest {
 protected:
  QString Ini() const { return QString::fromStdString(File("TOLVA.INI")); }
  // Replaces the whole file, so each case starts from its own content alone.
  std::vector<TColumnLayout> Load(const std::string& Content) {
    FTemp.WriteFile("TOLVA.INI", Content);
    return ui::LoadGridLayout(Ini(), QStringLiteral("Kontoudtog"), Columns);
  }
};

// Keeps only the field names, in order; widths are checked apart where they matter.
std::vector<std::u16string> Names(const std::vector<TColumnLayout>& Layout) {
  std::vector<std::u16string> names;
  for (const TColumnLayout& c : Layout)
    names.push_back(c.FieldName);
  return names;
}

TEST_F(GridLayout, SavedLayoutLoadsBackInDisplayOrder) {
  const std::vector<TColumnLayout> layout = {{u"Belob", 120}, {u"Dato", 80}, {u"Tekst", 300}};
  ASSERT_TRUE(ui::SaveGridLayout(Ini(), QStringLiteral("Kontoudtog"), layout));
  // A second section in the same file, to show below that a save touches only its own.
  ASSERT_TRUE(ui::SaveGridLayout(Ini(), QStringLiteral("Historik"), {{u"Dato", 90}}));
  const auto loaded = ui::LoadGridLayout(Ini(), QStringLiteral("Kontoudtog"), Columns);
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(Names(loaded), (std::vector<std::u16string>{u"Belob", u"Dato", u"Tekst"}));
  EXPECT_EQ(loaded[2].Width, 300);
  // Saving again replaces the section, and leaves the other.
  ASSERT_TRUE(ui::SaveGridLayout(Ini(), QStringLiteral("Kontoudtog"), {{u"Bilag", 50}}));
  EXPECT_EQ(Names(ui::LoadGridLayout(Ini(), QStringLiteral("Kontoudtog"), Columns)),
            std::vector<std::u16string>{u"Bilag"});
  EXPECT_EQ(ui::LoadGridLayout(Ini(), QStringLiteral("Historik"), Columns).size(), 1u);
  // Written whole through a temporary file renamed over it: nothing else
  // is left in the folder.
  EXPECT_EQ(QDir(QString::fromStdString(Dir())).entryList(QDir::Files | QDir::Hidden),
            QStringList{QStringLiteral("TOLVA.INI")});
}

// Bad entries are ignored one by one; the rest of the layout is used.
TEST_F(GridLayout, BadEntriesAreIgnored) {
  struct TCase {
    const char* Name;
    std::string Content;
    std::vector<std::u16string> Expected;
  };
  // Over the 4096 bytes allowed, so the entry is dropped before its width of 50 is even read.
  const std::string big(5000, 'x');
  // The bounds are tried on both sides: widths 9 and 2001 are dropped, 10 and 2000 kept. The field
  // "dato" repeats "Dato", as case does not count, and the first entry stays. Column002 comes
  // before Column010 because the number gives the order, not the place in the file.
  const std::vector<TCase> cases = {
      {"unknown field", "[Kontoudtog]\nColumn001=Ukendt,100\nColumn002=Dato,80\n", {u"Dato"}},
      {"narrow and wide",
       "[Kontoudtog]\nColumn001=Dato,9\nColumn002=Tekst,2001\nColumn003=Bilag,10\n"
       "Column004=Belob,2000\n",
       {u"Bilag", u"Belob"}},
      {"no number",
       "[Kontoudtog]\nColumn001=Dato,bred\nColumn002=Dato\nColumn003=Tekst,70\n",
       {u"Tekst"}},
      {"value over 4 KB", "[Kontoudtog]\nColumn001=" + big + ",50\nColumn002=Dato,80\n", {u"Dato"}},
      {"repeated field", "[Kontoudtog]\nColumn001=Dato,80\nColumn002=dato,90\n", {u"Dato"}},
      {"more entries than columns",
       "[Kontoudtog]\nColumn001=Dato,80\nColumn002=Forfald,80\nColumn003=Bilag,80\nColumn004=Tekst,"
       "80\n"
       "Column005=Belob,80\nColumn006=Dato,80\nColumn007=Ukendt,80\n",
       {u"Dato", u"Forfald", u"Bilag", u"Tekst", u"Belob"}},
      {"unquoted list value, display order by number",
       "[Kontoudtog]\nColumn010=Dato,80\nColumn002=Belob,60\n",
       {u"Belob", u"Dato"}},
      {"foreign file", "this is not an ini file\n\x01\x02\xff[[[\n=\n", {}},
      {"foreign keys", "[Kontoudtog]\nWidth0=80\nFieldName=Dato\n", {}},
      {"empty file", "", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Names(Load(c.Content)), c.Expected);
  }
}

TEST_F(GridLayout, MissingOrUnreadableFilesGiveNothingAndReadOnlyFoldersLoseTheSave) {
  EXPECT_TRUE(ui::LoadGridLayout(QString::fromStdString(File("none.ini")), QStringLiteral("PostNr"),
                                 Columns)
                  .empty());
  // Root can read a file whatever its mode, so the check would fail for it.
  if (geteuid() != 0) {
    FTemp.WriteFile("TOLVA.INI", "[Kontoudtog]\nColumn001=Dato,80\n");
    chmod(File("TOLVA.INI").c_str(), 0);
    EXPECT_TRUE(ui::LoadGridLayout(Ini(), QStringLiteral("Kontoudtog"), Columns).empty());
    chmod(File("TOLVA.INI").c_str(), 0644);
  }
  // A folder that cannot be written: silently not saved (root may write
  // anywhere, so the folder is not a folder here).
  const QString blocked = QString::fromStdString(FTemp.WriteFile("plain", "x")) + "/GRUT.INI";
  EXPECT_FALSE(ui::SaveGridLayout(blocked, QStringLiteral("PostNr"), {{u"Dato", 80}}));
  // A grid without a section never writes.
  EXPECT_FALSE(ui::SaveGridLayout(Ini(), QString(), {{u"Dato", 80}}));
  EXPECT_NE(access(File("TOLVA.INI").c_str(), F_OK), 0);
}

// A grid with a section loads its layout when first shown and saves it when
// its window closes; a grid without one never writes.
TEST_F(GridLayout, AGridLoadsWhenShownAndSavesWhenItsWindowCloses) {
  // Makes the temporary folder the program folder, where the grids look for TOLVA.INI.
  ui::SetProgramFolder(QString::fromStdString(Dir()));
  FTemp.WriteFile("TOLVA.INI", "[Kontoudtog]\nColumn001=Belob,140\nColumn002=Dato,70\n");
  {
    QWidget window;
    auto* grid = new ui::TDataGrid(&window);
    auto* plain = new ui::TDataGrid(&window);
    std::vector<ui::TGridColumn> columns;
    for (const auto& name : Columns)
      columns.push_back({.FieldName = name});
    grid->SetColumns(columns);
    plain->SetColumns(columns);
    grid->LayoutSection = QStringLiteral("Kontoudtog");
    plain->move(0, 200);
    window.resize(600, 400);
    window.show();
    // The two stored fields come first; the other three follow in their own order.
    EXPECT_EQ(grid->DisplayedFields(),
              (std::vector<std::u16string>{u"Belob", u"Dato", u"Forfald", u"Bilag", u"Tekst"}));
    // Columns are numbered by their place in the grid's list, not on the screen: Belob is 4 though
    // shown first.
    EXPECT_EQ(grid->ColumnWidth(4), 140);
    // The user moves "Tekst" to the front and widens it.
    QHeaderView* header = grid->View()->horizontalHeader();
    // Tekst is logical column 3 and stands last. moveSection wants the position on the screen, so
    // it is looked up, while resizeSection on the next line takes the logical index.
    header->moveSection(header->visualIndex(3), 0);
    header->resizeSection(3, 333);
    window.close();
  }
  // Read after the window is closed and destroyed, so the order and widths come from the file.
  const auto saved = ui::LoadGridLayout(Ini(), QStringLiteral("Kontoudtog"), Columns);
  EXPECT_EQ(Names(saved),
            (std::vector<std::u16string>{u"Tekst", u"Belob", u"Dato", u"Forfald", u"Bilag"}));
  EXPECT_EQ(saved[0].Width, 333);
  // The program folder outlives this test's objects, so it is cleared for the tests that follow.
  ui::SetProgramFolder(QString());
}

}  // namespace
