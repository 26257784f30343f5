#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/dataset_model.h"

class QScrollBar;
class QTableView;

namespace ui {

class TGridDelegate;
class TGridFooter;
class TGridView;

// A data grid over a dataset (through TDataSetModel): columns with field,
// title, width, read-only, check-box texts, pick lists and lookup
// drop-downs; a footer whose texts the application computes; group bands;
// row styles; a stored column layout.
//
// The highlighted row is the dataset's current record. The keys and the
// scroll bar move the dataset (Up, Down, Page Up, Page Down, Ctrl+Home,
// Ctrl+End, the wheel), and the window of record buffers follows. Tab and
// Shift+Tab go from column to column and on to the next record's first
// column or the previous record's last. When the grid is editable, typing in
// a cell edits the record (where the data source allows an automatic edit),
// Insert inserts a record, Down on the last record (or Tab from its last
// column) appends one, leaving the row posts the record (the dataset's own
// check on moving), Esc cancels the edit; a cell's text reaches its field
// when the cell is left or the record is posted, and a text the field
// refuses shows the field's error and stays in the cell, still in edit.
//
// Stored layouts: a grid with a LayoutSection loads its column order and
// widths from LayoutFile in the program folder when it is first shown, and
// saves them when its window closes; a grid without a section never writes.
class TDataGrid : public QWidget {
  Q_OBJECT

 public:
  explicit TDataGrid(QWidget* Parent = nullptr);
  ~TDataGrid() override;

  TDataSetModel* Model() const { return FModel; }
  QTableView* View() const;
  dataset::TDataSource* DataSource() const { return FModel->DataSource(); }
  void SetDataSource(dataset::TDataSource* Source);
  dataset::TDataSet* DataSet() const { return FModel->DataSet(); }

  void SetColumns(std::vector<TGridColumn> Columns);
  int ColumnCount() const { return FModel->ColumnCount(); }
  // The column shown at a display place, and the width shown.
  int ColumnAt(int DisplayIndex) const;
  int ColumnWidth(int Column) const;
  void SetColumnWidth(int Column, int Width);
  // The field names in display order.
  std::vector<std::u16string> DisplayedFields() const;
  // The column of the current cell, and its field.
  int CurrentColumn() const;
  void SetCurrentColumn(int Column);
  dataset::TField* SelectedField() const;

  // Run-time switches.
  void SetReadOnly(bool Value);
  bool ReadOnly() const { return FModel->ReadOnly; }
  void SetRowSelect(bool Value);
  bool RowSelect() const { return FRowSelect; }
  void SetShowTitles(bool Value);
  // Ctrl+Delete deletes the current record after "Slet record?".
  bool ConfirmDelete = true;

  // The footer: a line under the columns; OnFooter is asked to fill it
  // after the dataset opens, posts, deletes, refreshes or follows its
  // master (every refill of the window).
  void SetShowFooter(bool Value);
  void SetFooterText(int Column, const QString& Text);
  void SetFooterText(std::u16string_view FieldName, const QString& Text);
  QString FooterText(int Column) const;
  std::function<void(TDataGrid* Grid)> OnFooter;

  // Group bands over the rows (the group column's name, "" for none).
  void SetGroupFieldName(const std::u16string& Name);

  // Events of the application.
  // The row's record is current in the window; Style gets colour and bold.
  void SetOnRowStyle(std::function<void(dataset::TDataSet*, TRowStyle&)> Handler);
  // The focus left a column (its field) to another column.
  std::function<void(TDataGrid* Grid, dataset::TField* Field)> OnColExit;
  // The grid took the focus.
  std::function<void(TDataGrid* Grid)> OnEnter;
  // A key on the grid before it acts on it; set Key to 0 to swallow it.
  std::function<void(TDataGrid* Grid, int& Key, Qt::KeyboardModifiers Modifiers)> OnKeyDown;
  std::function<void(TDataGrid* Grid)> OnDblClick;

  // Stored layout.
  QString LayoutSection;
  QString LayoutFile = QStringLiteral("TOLVA.INI");
  // The file's full path (in the program folder).
  QString LayoutPath() const;
  void LoadLayout();
  void SaveLayout();

  // Paints the rows and the footer now (RepaintNow), without other events.
  void RepaintNow();

  // Whether a cell editor is open, and its text.
  bool EditorOpen() const;
  QString EditorText() const;
  // Writes an open editor's text to its field (raising the field's error).
  void CommitEditor();
  // The grid takes the focus with the first editable column of the current
  // record open for typing (after a navigator's insert, say).
  void BeginTyping();

 protected:
  void showEvent(QShowEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  friend class TGridView;
  friend class TGridFooter;
  void SyncCurrentRow(int Row);
  void Refreshed();
  void UpdateRows();
  void UpdateRowHeights();
  void ScheduleScrollBar(bool Range);
  void UpdateScrollBar();
  void ScrollAction(int Action);
  void ApplyDefaultWidths();
  bool HandleKey(int Key, Qt::KeyboardModifiers Modifiers);
  // Moves to the next record, or appends one after the last (not after an
  // empty new one); true when the grid went to another record.
  bool AppendOrNext();
  // Tab (Forward) or Shift+Tab: the next or previous column in the order
  // shown, across to the next record's first column or the previous
  // record's last; an open cell's text is stored first. OpenCell: the new
  // cell opens for typing while the record is in edit.
  void TabMove(bool Forward, bool OpenCell);
  void DeleteRecord();

  TDataSetModel* FModel;
  TGridView* FView;
  TGridDelegate* FDelegate;
  TGridFooter* FFooter;
  QScrollBar* FScrollBar;
  std::map<int, QString> FFooterTexts;
  std::vector<std::u16string> FBoundColumns;
  bool FRowSelect = false;
  bool FLayoutLoaded = false;
  bool FWatchingWindow = false;
  bool FScrollPending = false;
  bool FRangePending = true;
  bool FSequenced = false;
};

}  // namespace ui
