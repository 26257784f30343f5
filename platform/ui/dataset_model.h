#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dataset/data_source.h"
#include "platform/dataset/dataset.h"

class QFontMetrics;

namespace ui {

// A column of a grid or list: the field it shows and how.
struct TGridColumn {
  std::u16string FieldName;
  // The heading; empty: the field's display label (or its name).
  QString Title;
  // Pixels; 0: from the field (its size and kind).
  int Width = 0;
  bool ReadOnly = false;
  // A Boolean column shown with these texts ("Ja"/"Nej").
  bool CheckBox = false;
  QString CheckedText = QStringLiteral("Ja");
  QString UncheckedText = QStringLiteral("Nej");
  // A pick list: the column shows PickTexts[i] for the stored PickCodes[i]
  // and is edited by choosing a text; a stored code outside the list shows
  // as it stands.
  QStringList PickTexts;
  QStringList PickCodes;
  // A lookup drop-down: the column is edited by choosing a record of
  // LookupSource's dataset (opening as the user types and following the
  // nearest key), which stores its LookupKeyField.
  dataset::TDataSource* LookupSource = nullptr;
  std::u16string LookupKeyField;
  std::vector<std::u16string> LookupColumns;
  int LookupRows = 16;
};

// How a row is drawn (the row-style event's answer).
struct TRowStyle {
  QColor Color;  // invalid: the grid's normal colour
  bool Bold = false;
};

// The Qt table model under every grid and list. Its rows are the rows of a
// data link's view of the dataset's record window, read straight from the
// record buffers, so that showing a row never moves the dataset, fetches or
// runs its scroll events; the view shows Rows() rows around the current
// record, and scrolling moves the dataset (by the grid), which moves the
// window. The view's current row is the dataset's current record: the model
// tells the view when the dataset moves (CurrentRowChanged), and the grid
// moves the dataset when the user picks another row (MoveToRow).
//
// Every change of the dataset reaches the views through the link: opening,
// closing, refreshing, filters, ranges, index changes, posts, deletes and a
// master's move refill the window (opening and closing reset the model; a
// refill adds or takes rows at the end and changes every row, so that an
// open cell stays open), a scroll changes the rows' contents, a field
// change its row. While the dataset's controls are disabled nothing reaches the
// views; EnableControls sends one change, so they repaint once.
class TDataSetModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit TDataSetModel(QObject* Parent = nullptr);
  ~TDataSetModel() override;

  dataset::TDataSource* DataSource() const { return FLink.DataSource(); }
  void SetDataSource(dataset::TDataSource* Source);
  dataset::TDataSet* DataSet() const { return FLink.DataSet(); }
  bool Active() const { return FLink.Active(); }
  bool Editing() const { return FLink.Editing(); }
  // The data link (for AutoEdit through Edit, and the view's rows).
  dataset::TDataLink& Link() { return FLink; }

  // The designed columns; without any, every visible field of the dataset
  // in its order.
  void SetColumns(std::vector<TGridColumn> Columns);
  const std::vector<TGridColumn>& Columns() const { return FShown; }
  int ColumnCount() const { return static_cast<int>(FShown.size()); }
  // The field a column shows, null when the dataset is closed or lacks it.
  dataset::TField* FieldOf(int Column) const;
  int ColumnOfField(std::u16string_view FieldName) const;
  // The width of a column in pixels in the font given: wide enough for what
  // its field holds (a number or code of its size, an amount of thirteen
  // digits with separators, a date, some 32 characters of a longer text)
  // and for its title; a column's own width is the least it gets.
  int DefaultWidth(int Column, const QFontMetrics& Metrics) const;

  // The rows the view shows (the link's buffer count, at least 1).
  void SetRows(int Rows);
  int Rows() const { return FLink.BufferCount(); }
  // The current record's row, -1 with none.
  int CurrentRow() const;
  // Moves the dataset so that Row's record becomes current.
  void MoveToRow(int Row);

  // A cell's text as shown, and as edited; writing a text stores it in the
  // field of the current record (Row must be the current row): a pick list
  // stores the code of the text, a check box column its truth; a text the
  // field refuses raises its error and changes nothing.
  QString CellText(int Row, int Column) const;
  QString CellEditText(int Row, int Column) const;
  void SetCellText(int Row, int Column, const QString& Text);
  bool CellEditable(int Column) const;

  // The row-style event: called with the row's record made current in the
  // window (without moving the dataset); reads its fields and fills Style.
  std::function<void(dataset::TDataSet* DataSet, TRowStyle& Style)> OnRowStyle;
  TRowStyle RowStyle(int Row) const;

  // Group bands: the name of the group column; a row has a band above it
  // when its group value differs from the row before it (the first row
  // shown always has one).
  void SetGroupFieldName(const std::u16string& Name);
  const std::u16string& GroupFieldName() const { return FGroupFieldName; }
  std::optional<QString> GroupBand(int Row) const;

  // Whether the grid may edit at all (a read-only grid never edits).
  bool ReadOnly = false;

  // QAbstractTableModel
  int rowCount(const QModelIndex& Parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& Parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& Index, int Role = Qt::DisplayRole) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation,
                      int Role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& Index) const override;
  bool setData(const QModelIndex& Index, const QVariant& Value, int Role = Qt::EditRole) override;

  // What the link hands on to the grid; set by the grid.
  // Controls write their pending edits (the grid's open editor).
  std::function<void()> OnUpdateData;

 signals:
  void CurrentRowChanged(int Row);
  // Opened, closed, refilled or relaid: the footer is recomputed, the
  // scroll bar set again.
  void DataRefreshed();
  void EditingStateChanged(bool Editing);

 private:
  class TModelLink : public dataset::TDataLink {
   public:
    explicit TModelLink(TDataSetModel& Model) : FModel(Model) {}

   protected:
    void ActiveChanged() override { FModel.LinkActiveChanged(); }
    void DataSetChanged() override { FModel.LinkDataSetChanged(); }
    void DataSetScrolled(int Distance) override { FModel.LinkScrolled(Distance); }
    void LayoutChanged() override { FModel.LinkLayoutChanged(); }
    void RecordChanged(dataset::TField* Field) override { FModel.LinkRecordChanged(Field); }
    void EditingChanged() override { FModel.LinkEditingChanged(); }
    void UpdateData() override {
      if (FModel.OnUpdateData) FModel.OnUpdateData();
    }
    void CheckBrowseMode() override {
      if (FModel.OnUpdateData && DataSet() != nullptr && dataset::IsEditState(DataSet()->State()))
        FModel.OnUpdateData();
    }

   private:
    TDataSetModel& FModel;
  };

  // Makes a row of the window the active record for the life of the scope,
  // without fetching or events; the old one comes back at its end.
  class TRowScope {
   public:
    TRowScope(const TDataSetModel& Model, int Row);
    ~TRowScope();
    TRowScope(const TRowScope&) = delete;
    TRowScope& operator=(const TRowScope&) = delete;

   private:
    dataset::TDataLink& FLink;
    int FOld;
    bool FMoved;
  };

  void LinkActiveChanged();
  void LinkDataSetChanged();
  void LinkScrolled(int Distance);
  void LinkLayoutChanged();
  void LinkRecordChanged(dataset::TField* Field);
  void LinkEditingChanged();
  void BindFields();
  void Refill();
  void RowsChanged(int First, int Last);
  QString TextOf(int Column, bool ForEdit) const;
  // CellText in a string of the model's, valid until the next call: in
  // its column's string of FCellTexts, whose storage is taken again while
  // no one holds the text handed out before, so that a view asking cell
  // after cell makes no new string of Qt's for each.
  const QString& ShownText(int Row, int Column) const;
  QVariant Data(const QModelIndex& Index, int Role) const;

  mutable TModelLink FLink;
  std::vector<TGridColumn> FDesigned;
  std::vector<TGridColumn> FShown;
  std::vector<dataset::TField*> FFields;
  dataset::TField* FGroupField = nullptr;
  std::u16string FGroupFieldName;
  int FRowCount = 0;
  mutable std::vector<QString> FCellTexts;
  mutable QString FOtherText;
};

}  // namespace ui
