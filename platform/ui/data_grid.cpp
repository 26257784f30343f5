/*
 * Shows a window of a dataset's records as a table and turns keys, wheel, scroll bar and typed
 * text into moves and writes on that dataset. The dataset decides which record is current: a user
 * action moves it, the model reports the new row, and SyncCurrentRow brings the selection after it
 * with Syncing set, so the view does not move the dataset a second time. The delegate keeps track
 * of the one open cell editor, which the view and the grid both ask for. Its text goes through
 * Store into the field and has to be accepted before the user can move to another cell. The column
 * layout is loaded on the first show and saved when the window closes.
 */
#include "platform/ui/data_grid.h"

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>

#include "platform/dataset/fields.h"
#include "platform/ui/application.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/grid_layout.h"
#include "platform/ui/lookup_edit.h"
#include "platform/ui/qt_text.h"
#include "platform/ui/wait.h"

namespace ui {

// ---- The cell editors

class TGridDelegate : public QStyledItemDelegate {
 public:
  explicit TGridDelegate(TDataGrid& Grid) : QStyledItemDelegate(&Grid), FGrid(Grid) {}

  // The order of the tests decides: a check box column gets its two texts even if it also has pick
  // texts or a lookup source, and a pick list wins over a lookup. The editor made here goes on
  // record as the open cell, which Store and the view then work with.
  QWidget* createEditor(QWidget* Parent, const QStyleOptionViewItem&,
                        const QModelIndex& Index) const override {
    const TDataSetModel& model = *FGrid.Model();
    const TGridColumn& column = model.Columns()[static_cast<std::size_t>(Index.column())];
    QWidget* editor = nullptr;
    if (column.CheckBox || !column.PickTexts.isEmpty()) {
      auto* box = new QComboBox(Parent);
      if (column.CheckBox)
        box->addItems({column.CheckedText, column.UncheckedText});
      else
        box->addItems(column.PickTexts);
      editor = box;
    } else if (column.LookupSource != nullptr) {
      auto* lookup = new TLookupEdit(Parent);
      lookup->SetLookup(column.LookupSource, column.LookupKeyField, column.LookupColumns,
                        column.LookupRows);
      editor = lookup;
    } else {
      auto* edit = new QLineEdit(Parent);
      const dataset::TField* field = model.FieldOf(Index.column());
      // Text fields stop the typing at the field's size; other types get no limit here. The lower
      // bound keeps a field of size 0 typable: max(1, 0) allows one character.
      if (field != nullptr &&
          (field->DataType() == dataset::ftString || field->DataType() == dataset::ftWideString ||
           field->DataType() == dataset::ftFixedChar))
        edit->setMaxLength(std::max(1, field->Size()));
      edit->setFrame(false);
      editor = edit;
    }
    FEditor = editor;
    FIndex = Index;
    // A new editor starts unfilled, so that the first setEditorData call puts the field's text in
    // and later ones leave it alone.
    FEditorFilled = false;
    return editor;
  }

  void destroyEditor(QWidget* Editor, const QModelIndex& Index) const override {
    // The base class deletes the widget later, from the event loop, so the record is cleared here
    // for Editor() to return null at once. An editor other than the recorded one leaves the record
    // as it is.
    if (Editor == FEditor) {
      FEditor = nullptr;
      FIndex = QPersistentModelIndex();
    }
    QStyledItemDelegate::destroyEditor(Editor, Index);
  }

  void setEditorData(QWidget* Editor, const QModelIndex& Index) const override {
    // The open cell's text is the user's from its first filling on: Qt
    // fills it again whenever rows around it change (a refill of the
    // window), which would throw away what was typed.
    if (Editor == FEditor) {
      if (FEditorFilled) return;
      FEditorFilled = true;
    }
    const QString text = FGrid.Model()->CellEditText(Index.row(), Index.column());
    if (auto* box = qobject_cast<QComboBox*>(Editor)) {
      const int at = box->findText(text);
      if (at >= 0) {
        box->setCurrentIndex(at);
      } else {
        // A stored code outside the list shows as it stands.
        box->addItem(text);
        // The added text is the last entry: after three choices it is the fourth, count 4, index
        // 3. Without it the box would stay on its first choice, and Store would write that choice
        // into the field.
        box->setCurrentIndex(box->count() - 1);
      }
    } else if (auto* edit = qobject_cast<QLineEdit*>(Editor)) {
      edit->setText(text);
    }
  }

  // Writing goes through Store (TGridView::commitData), never through Qt.
  void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}

  // Static, so that the grid can read an editor's text for EditorText as well. Any other kind of
  // widget, or null, gives an empty text.
  static QString TextOf(const QWidget* Editor) {
    if (auto* box = qobject_cast<const QComboBox*>(Editor)) return box->currentText();
    if (auto* edit = qobject_cast<const QLineEdit*>(Editor)) return edit->text();
    return {};
  }

  // A lookup editor whose list is open keeps its keys (Enter chooses a
  // record, Esc closes the list, Up and Down move in it); otherwise the
  // delegate's own rules (Enter and Tab commit, Esc reverts).
  bool eventFilter(QObject* Object, QEvent* Event) override {
    if (Event->type() == QEvent::KeyPress) {
      auto* lookup = qobject_cast<TLookupEdit*>(Object);
      const int key = static_cast<QKeyEvent*>(Event)->key();
      // False means the key is not filtered and goes on to the lookup itself; the base class would
      // take it as the end of the edit and close the cell.
      if (lookup != nullptr && lookup->DroppedDown() &&
          (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape ||
           key == Qt::Key_Tab || key == Qt::Key_Backtab))
        return false;
    }
    return QStyledItemDelegate::eventFilter(Object, Event);
  }

  QWidget* Editor() const { return FEditor; }
  QModelIndex EditorIndex() const { return FIndex; }

  // The editor's text into its field; the field's error passes on.
  void Store() {
    // Doing nothing without an open cell lets callers store at any time. The index turns invalid
    // when its row leaves the model, and then there is no cell to write to.
    if (FEditor == nullptr || !FIndex.isValid()) return;
    FGrid.Model()->SetCellText(FIndex.row(), FIndex.column(), TextOf(FEditor));
  }

  void paint(QPainter* Painter, const QStyleOptionViewItem& Option,
             const QModelIndex& Index) const override {
    // The cell moves to the lower half of its doubled row, with the bottom edge kept: a rectangle
    // from 100 with height 40 starts at 100 + 20 = 120. TGridView::paintEvent fills the upper half
    // with the band.
    QStyleOptionViewItem option(Option);
    // A row with a group band draws its cells under the band.
    if (FGrid.Model()->GroupFieldName().empty() == false &&
        FGrid.Model()->GroupBand(Index.row()).has_value())
      option.rect.setTop(option.rect.top() + option.rect.height() / 2);
    QStyledItemDelegate::paint(Painter, option, Index);
  }

  void updateEditorGeometry(QWidget* Editor, const QStyleOptionViewItem& Option,
                            const QModelIndex& Index) const override {
    // The same shift as in paint, so that the editor lies exactly over the cell's text and leaves
    // the band visible. The two must change together.
    QStyleOptionViewItem option(Option);
    if (!FGrid.Model()->GroupFieldName().empty() &&
        FGrid.Model()->GroupBand(Index.row()).has_value())
      option.rect.setTop(option.rect.top() + option.rect.height() / 2);
    QStyledItemDelegate::updateEditorGeometry(Editor, option, Index);
  }

 private:
  TDataGrid& FGrid;
  // Mutable because Qt's const hooks set it. The guarded pointer turns null by itself if the
  // widget is deleted some other way, so Editor() does not dangle.
  mutable QPointer<QWidget> FEditor;
  // A persistent index follows its row when rows are inserted or removed above it, so the text
  // still goes to the cell it was typed in.
  mutable QPersistentModelIndex FIndex;
  mutable bool FEditorFilled = false;
};

// ---- The table view

class TGridView : public QTableView {
 public:
  TGridView(TDataGrid& Grid, TGridDelegate& Delegate)
      : QTableView(&Grid), FGrid(Grid), FDelegate(Delegate) {}

  using QTableView::edit;

  // Set while the current cell is being placed by code to match the dataset. currentChanged then
  // just updates the view: no commit, no column exit, no record move.
  bool Syncing = false;
  // The column's exit was run already (a Tab across records).
  bool SkipColExit = false;

  // True also when no cell is open, so callers can simply go on; false means the field refused the
  // text and the caller must stay in the cell. The editor is left open either way.
  bool CommitOpenEditor() {
    if (FDelegate.Editor() == nullptr) return true;
    return Guarded([&] { FDelegate.Store(); });
  }

  // Drops whatever text was not stored before. It calls the base class directly, past the override
  // below and its check for a failed commit, and NoHint keeps Qt from opening a neighbouring cell.
  void CloseOpenEditor() {
    if (QWidget* editor = FDelegate.Editor())
      QTableView::closeEditor(editor, QAbstractItemDelegate::NoHint);
  }

 protected:
  // Qt asks for the commit and then for the closing in two separate calls. The outcome is kept in
  // FCommitFailed, as closeEditor has no other way to learn that the text was refused.
  void commitData(QWidget* Editor) override {
    if (Editor != FDelegate.Editor()) return;
    FCommitFailed = !CommitOpenEditor();
  }

  void closeEditor(QWidget* Editor, QAbstractItemDelegate::EndEditHint Hint) override {
    if (FCommitFailed) {
      // The field refused the text: it stays in the cell, still in edit.
      FCommitFailed = false;
      Editor->setFocus();
      return;
    }
    // Tab and Shift+Tab in a cell (its text has reached the field): the
    // grid's own move, never Qt's, which wraps within the rows shown and
    // opens the next cell whatever the record's state.
    if (Hint == QAbstractItemDelegate::EditNextItem ||
        Hint == QAbstractItemDelegate::EditPreviousItem) {
      // Closed before the move, so TabMove finds no open editor and does not commit again. That is
      // why it is told through its second argument that a cell was open.
      QTableView::closeEditor(Editor, QAbstractItemDelegate::NoHint);
      Guarded([&] { FGrid.TabMove(Hint == QAbstractItemDelegate::EditNextItem, true); });
      return;
    }
    QTableView::closeEditor(Editor, Hint);
  }

  bool edit(const QModelIndex& Index, EditTrigger Trigger, QEvent* Event) override {
    if (Trigger == QAbstractItemView::NoEditTriggers)
      return QTableView::edit(Index, Trigger, Event);
    // Only the triggers the grid edits on (Qt asks on every change of the
    // current cell, too); a call without a trigger (AllEditTriggers) opens
    // the cell as one of them does.
    if (Trigger != QAbstractItemView::AllEditTriggers && !(editTriggers() & Trigger))
      return QTableView::edit(Index, Trigger, Event);
    // A cell that cannot be edited stops here, before the record is put into edit for nothing.
    if (!Index.isValid() || !(model()->flags(Index) & Qt::ItemIsEditable)) return false;
    if (state() == QAbstractItemView::EditingState) return QTableView::edit(Index, Trigger, Event);
    // The record goes into edit first (only where the data source allows an
    // automatic edit); then the editor opens. No cell is ever open on a
    // record that is not in edit: its text would have nowhere to go.
    bool editing = false;
    // The flag stays false both when the link declines and when the call fails, so in either case
    // the cell stays closed.
    Guarded([&] { editing = FGrid.Model()->Link().Edit(); });
    if (!editing) return false;
    return QTableView::edit(Index, Trigger, Event);
  }

  // The order matters: the text is stored while the dataset still stands on its own record, then
  // the cell closes, the column exit runs, and the record move comes last. Changing the row first
  // would aim the text at the wrong record.
  void currentChanged(const QModelIndex& Current, const QModelIndex& Previous) override {
    if (Syncing) {
      QTableView::currentChanged(Current, Previous);
      return;
    }
    if (FDelegate.Editor() != nullptr) {
      if (!CommitOpenEditor()) {
        // The text was refused: the focus stays in its cell.
        Syncing = true;
        // This calls currentChanged again before it returns; with Syncing set the nested call just
        // puts the view back and does not try the refused commit once more.
        selectionModel()->setCurrentIndex(Previous, QItemSelectionModel::NoUpdate);
        Syncing = false;
        if (FDelegate.Editor() != nullptr) FDelegate.Editor()->setFocus();
        return;
      }
      CloseOpenEditor();
    }
    QTableView::currentChanged(Current, Previous);
    // A column counts as left when the column number changes, whatever the row: from column 2 to 4
    // reports column 2's field, from row 3 to 4 within column 2 reports nothing.
    if (Previous.isValid() && Current.isValid() && Current.column() != Previous.column() &&
        FGrid.OnColExit && !SkipColExit) {
      dataset::TField* field = FGrid.Model()->FieldOf(Previous.column());
      Guarded([&] { FGrid.OnColExit(&FGrid, field); });
    }
    // Compared with the dataset's row, not with Previous, so moving between cells of the record
    // the dataset stands on asks for no record move.
    if (Current.isValid() && Current.row() != FGrid.Model()->CurrentRow())
      Guarded([&] { FGrid.Model()->MoveToRow(Current.row()); });
    // Where the dataset stands now (a move that failed stays where it was).
    FGrid.SyncCurrentRow(FGrid.Model()->CurrentRow());
  }

  // The grid gets each key first, because Qt's own arrows, page keys and Tab know just the rows in
  // the window and would stop at its edge instead of moving through the dataset.
  void keyPressEvent(QKeyEvent* Event) override {
    if (FGrid.HandleKey(Event->key(), Event->modifiers())) {
      Event->accept();
      return;
    }
    // BackSpace on a cell opens it for typing, emptied, as a key typed opens
    // it with that key (Qt's view ignores the key).
    if (Event->key() == Qt::Key_Backspace && Event->modifiers() == Qt::NoModifier &&
        FDelegate.Editor() == nullptr && currentIndex().isValid() &&
        edit(currentIndex(), QAbstractItemView::AnyKeyPressed, Event)) {
      Event->accept();
      return;
    }
    QTableView::keyPressEvent(Event);
  }

  void wheelEvent(QWheelEvent* Event) override {
    // One notch is 120 units, and rolling up is positive: 240 gives 2 and moves two records back,
    // -120 moves one forward. A delta below 120 divides to 0 and moves nothing. The event is
    // accepted in any case, so a scrolling parent does not move along.
    const int notches = Event->angleDelta().y() / 120;
    if (notches != 0 && FGrid.DataSet() != nullptr && FGrid.DataSet()->Active())
      Guarded([&] { FGrid.DataSet()->MoveBy(-notches); });
    Event->accept();
  }

  void focusInEvent(QFocusEvent* Event) override {
    QTableView::focusInEvent(Event);
    if (FGrid.OnEnter) Guarded([&] { FGrid.OnEnter(&FGrid); });
  }

  void mouseDoubleClickEvent(QMouseEvent* Event) override {
    // The base class comes first and may open the cell, so the handler can find an editor already
    // there.
    QTableView::mouseDoubleClickEvent(Event);
    if (FGrid.OnDblClick) Guarded([&] { FGrid.OnDblClick(&FGrid); });
  }

  // The number of rows the model holds follows the height of the view, so a new size has to set it
  // again.
  void resizeEvent(QResizeEvent* Event) override {
    QTableView::resizeEvent(Event);
    FGrid.UpdateRows();
  }

  // Bands are drawn after the cells and over them, across the full viewport width and from its
  // left edge, so they do not shift with the columns. A band takes the upper half of its row: 20
  // of 40 pixels.
  void paintEvent(QPaintEvent* Event) override {
    QTableView::paintEvent(Event);
    const TDataSetModel& model = *FGrid.Model();
    if (model.GroupFieldName().empty()) return;
    QPainter painter(viewport());
    const int width = viewport()->width();
    for (int row = 0; row < model.rowCount(); ++row) {
      const std::optional<QString> band = model.GroupBand(row);
      if (!band) continue;
      const int top = rowViewportPosition(row);
      const int height = rowHeight(row) / 2;
      const QRect rect(0, top, width, height);
      painter.fillRect(rect, palette().color(QPalette::AlternateBase).darker(108));
      QFont font = painter.font();
      font.setBold(true);
      painter.setFont(font);
      painter.setPen(palette().color(QPalette::Text));
      painter.drawText(rect.adjusted(4, 0, -4, 0), Qt::AlignLeft | Qt::AlignVCenter, *band);
      painter.setPen(palette().color(QPalette::Mid));
      painter.drawLine(rect.bottomLeft(), rect.bottomRight());
    }
  }

 private:
  TDataGrid& FGrid;
  TGridDelegate& FDelegate;
  // Set by commitData and cleared by the next closeEditor, so one refusal holds back one closing;
  // an Esc afterwards still closes the cell.
  bool FCommitFailed = false;
};

// ---- The footer

class TGridFooter : public QWidget {
 public:
  explicit TGridFooter(TDataGrid& Grid) : QWidget(&Grid), FGrid(Grid) {
    setAutoFillBackground(true);
  }

  QSize sizeHint() const override {
    return {100, FGrid.View()->verticalHeader()->defaultSectionSize() + 2};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Button));
    const QTableView* view = FGrid.View();
    // The header counts its positions from its own left edge, the footer from the grid's. With a
    // frame of 1 and a row header of 16, left is 17, so a column at 100 has its text from 17 + 100
    // + 3 = 120.
    const int left = view->frameWidth() +
                     (view->verticalHeader()->isVisible() ? view->verticalHeader()->width() : 0);
    QFont font = painter.font();
    font.setBold(true);
    painter.setFont(font);
    for (const auto& [column, text] : FGrid.FFooterTexts) {
      if (column < 0 || column >= FGrid.ColumnCount() || view->isColumnHidden(column)) continue;
      const int x = left + view->horizontalHeader()->sectionViewportPosition(column);
      const int w = view->horizontalHeader()->sectionSize(column);
      const QVariant align =
          FGrid.Model()->data(FGrid.Model()->index(0, column), Qt::TextAlignmentRole);
      Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter;
      // Texts under numeric fields go to the right; a column without a field keeps the left.
      if (const dataset::TField* field = FGrid.Model()->FieldOf(column);
          field != nullptr && dynamic_cast<const dataset::TNumericField*>(field) != nullptr)
        alignment = Qt::AlignRight | Qt::AlignVCenter;
      (void)align;
      painter.drawText(QRect(x + 3, 0, w - 6, height()), static_cast<int>(alignment), text);
    }
  }

 private:
  TDataGrid& FGrid;
};

// ---- TDataGrid

TDataGrid::TDataGrid(QWidget* Parent) : QWidget(Parent) {
  FModel = new TDataSetModel(this);
  FDelegate = new TGridDelegate(*this);
  FView = new TGridView(*this, *FDelegate);
  FView->setObjectName(QStringLiteral("GridView"));
  FView->setModel(FModel);
  FView->setItemDelegate(FDelegate);
  // The view holds just the rows that fit, so its own bar could not show the place in the whole
  // dataset. FScrollBar beside it does that.
  FView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  FView->setSelectionMode(QAbstractItemView::SingleSelection);
  FView->setTabKeyNavigation(true);
  FView->setEditTriggers(QAbstractItemView::AnyKeyPressed | QAbstractItemView::DoubleClicked |
                         QAbstractItemView::EditKeyPressed);
  FView->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // Rows as high as a line of text and a little air.
  FView->verticalHeader()->setMinimumSectionSize(1);
  // The height of a plain row, and the measure for the rest: the row count, the doubled rows with
  // bands and the footer are all worked out from it. The minimum of 1 set above keeps a style's
  // larger minimum from overriding it. A font height of 17 gives rows of 23.
  FView->verticalHeader()->setDefaultSectionSize(FView->fontMetrics().height() + 6);
  FView->verticalHeader()->setFixedWidth(16);
  FView->verticalHeader()->setDefaultAlignment(Qt::AlignCenter);
  FView->horizontalHeader()->setSectionsMovable(true);
  FView->horizontalHeader()->setHighlightSections(false);
  FView->setWordWrap(false);
  FScrollBar = new QScrollBar(Qt::Vertical, this);
  FFooter = new TGridFooter(*this);
  FFooter->hide();

  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(FView, 1);
  row->addWidget(FScrollBar);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addLayout(row, 1);
  column->addWidget(FFooter);
  // Focus given to the grid lands in the view, where the keys are handled.
  setFocusProxy(FView);

  // Not guarded, unlike the view's own commits: a refused text must reach the caller that asked
  // for the data as an error.
  FModel->OnUpdateData = [this] { FDelegate->Store(); };
  // A move within the same records asks for the bar's position alone, not for a new count.
  connect(FModel, &TDataSetModel::CurrentRowChanged, this, [this](int Row) {
    SyncCurrentRow(Row);
    ScheduleScrollBar(false);
  });
  connect(FModel, &TDataSetModel::DataRefreshed, this, [this] { Refreshed(); });
  // A reset forgets the row heights and may bring other columns or fields; ApplyDefaultWidths
  // finds out for itself whether the widths have to change.
  connect(FModel, &QAbstractItemModel::modelReset, this, [this] {
    ApplyDefaultWidths();
    UpdateRowHeights();
  });
  connect(FModel, &QAbstractItemModel::dataChanged, this, [this] { UpdateRowHeights(); });
  connect(FModel, &QAbstractItemModel::rowsInserted, this, [this] { UpdateRowHeights(); });
  // A record posted or cancelled takes its open cell with it (its text has
  // reached the field by then, or was given up).
  connect(FModel, &TDataSetModel::EditingStateChanged, this, [this](bool Editing) {
    if (!Editing) FView->CloseOpenEditor();
  });
  // Qt sends this signal for the user's actions on the bar and not for setValue, so
  // UpdateScrollBar can place the slider without moving the dataset.
  connect(FScrollBar, &QScrollBar::actionTriggered, this,
          [this](int Action) { Guarded([&] { ScrollAction(Action); }); });
  connect(FView->horizontalHeader(), &QHeaderView::sectionResized, FFooter,
          [this] { FFooter->update(); });
  connect(FView->horizontalHeader(), &QHeaderView::sectionMoved, FFooter,
          [this] { FFooter->update(); });
}

// The model is a child object and outlives this body. Its callbacks and signals lead back into the
// grid, so they are cut off first; detaching the data source comes last, when its notices can no
// longer reach a half-destroyed grid.
TDataGrid::~TDataGrid() {
  FModel->OnUpdateData = nullptr;
  FModel->OnRowStyle = nullptr;
  FModel->disconnect(this);
  FModel->blockSignals(true);
  FModel->Link().SetDataSource(nullptr);
}

QTableView* TDataGrid::View() const {
  return FView;
}

void TDataGrid::SetDataSource(dataset::TDataSource* Source) {
  FModel->SetDataSource(Source);
  UpdateRows();
}

void TDataGrid::SetColumns(std::vector<TGridColumn> Columns) {
  FModel->SetColumns(std::move(Columns));
}

// From the place on screen to the column's number in the model, which differ once the user has
// dragged a header. A place outside the range gives -1.
int TDataGrid::ColumnAt(int DisplayIndex) const {
  return FView->horizontalHeader()->logicalIndex(DisplayIndex);
}

int TDataGrid::ColumnWidth(int Column) const {
  return FView->horizontalHeader()->sectionSize(Column);
}

void TDataGrid::SetColumnWidth(int Column, int Width) {
  FView->horizontalHeader()->resizeSection(Column, Width);
}

// The names come in the order on screen, hidden columns included.
std::vector<std::u16string> TDataGrid::DisplayedFields() const {
  std::vector<std::u16string> names;
  for (int i = 0; i < ColumnCount(); ++i)
    names.push_back(FModel->Columns()[static_cast<std::size_t>(ColumnAt(i))].FieldName);
  return names;
}

// Without a current cell this is 0, so SelectedField then answers with the model's first column.
int TDataGrid::CurrentColumn() const {
  return FView->currentIndex().isValid() ? FView->currentIndex().column() : 0;
}

// Takes the same path as a click: an open cell is committed and the column exit runs, unless
// SkipColExit is set. Without a current record, or with a column out of range, nothing happens.
void TDataGrid::SetCurrentColumn(int Column) {
  const int row = FModel->CurrentRow();
  if (row < 0 || Column < 0 || Column >= ColumnCount()) return;
  FView->setCurrentIndex(FModel->index(row, Column));
}

dataset::TField* TDataGrid::SelectedField() const {
  return FModel->FieldOf(CurrentColumn());
}

void TDataGrid::SetReadOnly(bool Value) {
  FModel->ReadOnly = Value;
  // Text not yet stored is dropped here, not written.
  if (Value) FView->CloseOpenEditor();
}

void TDataGrid::SetRowSelect(bool Value) {
  FRowSelect = Value;
  FView->setSelectionBehavior(Value ? QAbstractItemView::SelectRows
                                    : QAbstractItemView::SelectItems);
  // The new behaviour does not redo the present selection, so the current row is selected again,
  // as a row or as one cell.
  SyncCurrentRow(FModel->CurrentRow());
}

void TDataGrid::SetShowTitles(bool Value) {
  FView->horizontalHeader()->setVisible(Value);
}

void TDataGrid::SetShowFooter(bool Value) {
  FFooter->setVisible(Value);
}

void TDataGrid::SetFooterText(int Column, const QString& Text) {
  // Kept by the model's column number, so a text stays with its column when the header is dragged.
  FFooterTexts[Column] = Text;
  FFooter->update();
}

void TDataGrid::SetFooterText(std::u16string_view FieldName, const QString& Text) {
  const int column = FModel->ColumnOfField(FieldName);
  if (column >= 0) SetFooterText(column, Text);
}

QString TDataGrid::FooterText(int Column) const {
  const auto it = FFooterTexts.find(Column);
  return it != FFooterTexts.end() ? it->second : QString();
}

void TDataGrid::SetGroupFieldName(const std::u16string& Name) {
  FModel->SetGroupFieldName(Name);
  UpdateRowHeights();
  FView->viewport()->update();
}

void TDataGrid::SetOnRowStyle(std::function<void(dataset::TDataSet*, TRowStyle&)> Handler) {
  FModel->OnRowStyle = std::move(Handler);
  FView->viewport()->update();
}

bool TDataGrid::EditorOpen() const {
  return FDelegate->Editor() != nullptr;
}

QString TDataGrid::EditorText() const {
  return FDelegate->Editor() != nullptr ? TGridDelegate::TextOf(FDelegate->Editor()) : QString();
}

// An error from the field passes to the caller, and the cell stays open in either case.
void TDataGrid::CommitEditor() {
  FDelegate->Store();
}

// Opens the first column on screen that is neither hidden nor locked. With no record or no such
// column the grid just has the focus.
void TDataGrid::BeginTyping() {
  FView->setFocus(Qt::OtherFocusReason);
  if (FModel->CurrentRow() < 0) return;
  for (int place = 0; place < ColumnCount(); ++place) {
    const int column = ColumnAt(place);
    if (FView->horizontalHeader()->isSectionHidden(column) || !FModel->CellEditable(column))
      continue;
    // The column the grid stood on was not left by the user.
    FView->SkipColExit = true;
    SetCurrentColumn(column);
    FView->SkipColExit = false;
    // Goes through the view's edit override, so the record is put into edit before the cell opens.
    FView->edit(FView->currentIndex());
    return;
  }
}

void TDataGrid::SyncCurrentRow(int Row) {
  // No such row in the window, as in an empty dataset: nothing may stay selected, since a leftover
  // cell would stand for no record.
  if (Row < 0 || Row >= FModel->rowCount()) {
    FView->Syncing = true;
    FView->selectionModel()->clear();
    FView->Syncing = false;
    return;
  }
  const QModelIndex current = FView->currentIndex();
  // The dataset has already left the record of that cell, so its text is not stored now; it would
  // go to the wrong place.
  if (FDelegate->Editor() != nullptr && current.row() != Row) FView->CloseOpenEditor();
  // The column is kept from record to record. With no current cell it is the first one on screen,
  // and the 0 stands in for the -1 that ColumnAt gives without columns.
  const int column = current.isValid() ? current.column() : std::max(0, ColumnAt(0));
  const QModelIndex index = FModel->index(Row, column);
  FView->Syncing = true;
  QItemSelectionModel::SelectionFlags flags = QItemSelectionModel::ClearAndSelect;
  if (FRowSelect) flags |= QItemSelectionModel::Rows;
  FView->selectionModel()->setCurrentIndex(index, flags);
  FView->Syncing = false;
  FView->scrollTo(index);
}

void TDataGrid::Refreshed() {
  // The handler runs before the repaint, so the texts it sets are the ones drawn. The records may
  // have changed in number, hence the request for a new range.
  if (OnFooter) Guarded([&] { OnFooter(this); });
  FFooter->update();
  ScheduleScrollBar(true);
}

void TDataGrid::UpdateRows() {
  const int rowHeight = std::max(1, FView->verticalHeader()->defaultSectionSize());
  const int height = FView->viewport()->height();
  // A viewport of 500 with rows of 23 gives 21 whole rows. At least one row is kept, even before
  // the widget has a height.
  FModel->SetRows(std::max(1, height / rowHeight));
}

void TDataGrid::UpdateRowHeights() {
  const int height = FView->verticalHeader()->defaultSectionSize();
  const bool bands = !FModel->GroupFieldName().empty();
  for (int row = 0; row < FModel->rowCount(); ++row) {
    const int wanted = bands && FModel->GroupBand(row).has_value() ? 2 * height : height;
    // Runs on every data change, so heights that are right already are left alone to spare the
    // view a new layout.
    if (FView->rowHeight(row) != wanted) FView->setRowHeight(row, wanted);
  }
}

void TDataGrid::ApplyDefaultWidths() {
  // The widths follow the fields once they are there (a grid is often made
  // before its dataset opens); a column without its field is marked.
  std::vector<std::u16string> names;
  for (int i = 0; i < FModel->ColumnCount(); ++i)
    names.push_back(FModel->Columns()[static_cast<std::size_t>(i)].FieldName +
                    (FModel->FieldOf(i) == nullptr ? u"?" : u""));
  // The list of names is a mark of what the widths were made for. A column Name without its field
  // reads "Name?" and becomes "Name" once the dataset opens, so the widths are set again; a reset
  // with the same columns and fields keeps the widths the user has dragged.
  if (names == FBoundColumns) return;
  FBoundColumns = names;
  for (int i = 0; i < FModel->ColumnCount(); ++i)
    FView->horizontalHeader()->resizeSection(i, FModel->DefaultWidth(i, FView->fontMetrics()));
  // The texts are kept by column number and could end up under other columns.
  FFooterTexts.clear();
  // The default widths have just overwritten the stored ones, so the layout is applied once more;
  // LoadLayout sets the flag again.
  if (FLayoutLoaded) {
    FLayoutLoaded = false;
    LoadLayout();
  }
}

// The scroll bar is set after the events of the moment are done, once for
// all of them (counting the records can take a while).
void TDataGrid::ScheduleScrollBar(bool Range) {
  // A request for the range is kept until it has been served, even if later requests ask for the
  // position alone.
  FRangePending = FRangePending || Range;
  if (FScrollPending) return;
  FScrollPending = true;
  // With the grid as context, Qt drops the call if the grid is gone by then.
  QTimer::singleShot(0, this, [this] { Guarded([&] { UpdateScrollBar(); }); });
}

void TDataGrid::UpdateScrollBar() {
  // Cleared before the work, so that a failure further down does not block later updates.
  FScrollPending = false;
  dataset::TDataSet* ds = DataSet();
  if (ds == nullptr || !ds->Active()) {
    FScrollBar->setRange(0, 0);
    return;
  }
  FScrollBar->setPageStep(std::max(1, FModel->Rows()));
  const int recNo = ds->RecNo();
  if (recNo > 0 && ds->IsSequenced()) {
    // The range is also set when the bar comes back from the three-step form below, whose 0 to 2
    // would not fit. Record numbers start at 1 and the bar at 0: 100 records give 0 to 99, and
    // record 1 stands at 0.
    if (FRangePending || !FSequenced) {
      FScrollBar->setRange(0, std::max(0, ds->RecordCount() - 1));
      FRangePending = false;
    }
    FSequenced = true;
    FScrollBar->setValue(recNo - 1);
    return;
  }
  // Without record numbers: the top, the middle or the bottom.
  FSequenced = false;
  FRangePending = false;
  FScrollBar->setRange(0, 2);
  FScrollBar->setPageStep(1);
  // Bof is asked first, so a dataset at both ends at once shows the top.
  FScrollBar->setValue(ds->Bof() ? 0 : ds->Eof() ? 2 : 1);
}

void TDataGrid::ScrollAction(int Action) {
  dataset::TDataSet* ds = DataSet();
  if (ds == nullptr || !ds->Active()) return;
  switch (Action) {
    case QAbstractSlider::SliderSingleStepAdd:
      ds->Next();
      break;
    case QAbstractSlider::SliderSingleStepSub:
      ds->Prior();
      break;
    case QAbstractSlider::SliderPageStepAdd:
      ds->MoveBy(FModel->Rows());
      break;
    case QAbstractSlider::SliderPageStepSub:
      ds->MoveBy(-FModel->Rows());
      break;
    case QAbstractSlider::SliderToMinimum:
      ds->First();
      break;
    case QAbstractSlider::SliderToMaximum:
      ds->Last();
      break;
    case QAbstractSlider::SliderMove: {
      // During a drag this is already the new place, while value() is still the old one.
      const int target = FScrollBar->sliderPosition();
      if (FSequenced) {
        const int recNo = ds->RecNo();
        // The bar counts from 0, so 1 is added: from record 10 to position 49 is 49 + 1 - 10 = 40
        // records on, to record 50. In the three-step form below, the middle position moves
        // nothing.
        if (recNo > 0) ds->MoveBy(target + 1 - recNo);
      } else if (target == 0) {
        ds->First();
      } else if (target == 2) {
        ds->Last();
      }
      break;
    }
    default:
      break;
  }
  // The dataset may have stopped short of the place asked for, so the slider is set back to where
  // it really stands.
  ScheduleScrollBar(false);
}

// True when the grid now stands on another record, an appended one included. The caller must have
// checked that a dataset is there and active.
bool TDataGrid::AppendOrNext() {
  dataset::TDataSet* ds = DataSet();
  const bool inserting = ds->State() == dataset::dsInsert;
  if (inserting && !ds->Modified()) return false;  // an empty new row is not followed by another
  const bool wasEof = ds->Eof();
  if (ds->MoveBy(1) != 0) return true;
  const bool editable = !ReadOnly() && ds->CanModify() && !FModel->Link().ReadOnly();
  // MoveBy found no further record. A new one follows just at the end and where grid, dataset and
  // link all allow changes; otherwise the user stays put.
  if (!(ds->Eof() || wasEof) || !editable) return false;
  ds->Append();
  return true;
}

void TDataGrid::TabMove(bool Forward, bool OpenCell) {
  dataset::TDataSet* ds = DataSet();
  if (ds == nullptr || !ds->Active()) return;
  // A Tab handled by HandleKey can arrive with the cell still open; one from closeEditor has
  // closed it already.
  if (FDelegate->Editor() != nullptr) {
    if (!FView->CommitOpenEditor()) return;  // refused: the text stays in its cell
    FView->CloseOpenEditor();
  }
  // The columns in the order shown.
  const QHeaderView* header = FView->horizontalHeader();
  std::vector<int> order;
  for (int place = 0; place < ColumnCount(); ++place)
    if (const int column = ColumnAt(place); !header->isSectionHidden(column))
      order.push_back(column);
  if (order.empty()) return;
  const int from = CurrentColumn();
  const auto at = std::find(order.begin(), order.end(), from);
  // With the columns shown as 2, 0, 1, a Tab from column 0 has place 1 and goes to place 2, column
  // 1. From there, place 3 is past the end and the next record begins. A current column that is
  // hidden has no place, -1, and goes straight to the neighbouring record.
  const int place = at == order.end() ? -1 : static_cast<int>(at - order.begin());
  const int next = place + (Forward ? 1 : -1);
  if (place >= 0 && next >= 0 && next < static_cast<int>(order.size())) {
    SetCurrentColumn(order[static_cast<std::size_t>(next)]);
  } else {
    // Past the last column to the next record's first (a new record after
    // the last one, as Down appends), before the first to the previous
    // record's last. The column is left first, on its own record.
    if (OnColExit) OnColExit(this, FModel->FieldOf(from));
    const bool moved = Forward ? AppendOrNext() : ds->MoveBy(-1) != 0;
    if (moved) {
      // The exit was reported above, on the record being left; the jump to the other edge must not
      // report it again.
      FView->SkipColExit = true;
      SetCurrentColumn(Forward ? order.front() : order.back());
      FView->SkipColExit = false;
    }
  }
  // A cell left open goes on in the next one while the record is being
  // typed; a record merely looked at opens its cells as the user types.
  if (OpenCell && dataset::IsEditState(ds->State()) && FView->currentIndex().isValid() &&
      FModel->CellEditable(FView->currentIndex().column()))
    FView->edit(FView->currentIndex());
}

void TDataGrid::DeleteRecord() {
  dataset::TDataSet* ds = DataSet();
  if (ds->IsEmpty() || ReadOnly()) return;
  if (ConfirmDelete &&
      MessageDlg(QStringLiteral("Slet record?"), mtConfirmation, {mbYes, mbNo}) != mrYes)
    return;
  ds->Delete();
}

bool TDataGrid::HandleKey(int Key, Qt::KeyboardModifiers Modifiers) {
  if (OnKeyDown) {
    // The handler gets its own copy to change: 0 swallows the key, another value is handled in its
    // place.
    int key = Key;
    Guarded([&] { OnKeyDown(this, key, Modifiers); });
    if (key == 0) return true;
    Key = key;
  }
  dataset::TDataSet* ds = DataSet();
  if (ds == nullptr || !ds->Active()) return false;
  const bool editorOpen = FDelegate->Editor() != nullptr;
  // Starts as true so that a key whose action fails or is refused still counts as used, and Qt
  // does not act on it as well.
  bool handled = true;
  Guarded([&] {
    switch (Key) {
      case Qt::Key_Up:
        // The text must be accepted before the record is left; if not, the key does nothing more.
        if (editorOpen && !FView->CommitOpenEditor()) return;
        ds->Prior();
        break;
      case Qt::Key_Down:
        if (editorOpen && !FView->CommitOpenEditor()) return;
        AppendOrNext();
        break;
      case Qt::Key_PageUp:
        ds->MoveBy(-FModel->Rows());
        break;
      case Qt::Key_PageDown:
        ds->MoveBy(FModel->Rows());
        break;
      case Qt::Key_Home:
        // Without Ctrl the key goes back to Qt, which moves within the row.
        if (Modifiers & Qt::ControlModifier)
          ds->First();
        else
          handled = false;
        break;
      case Qt::Key_End:
        if (Modifiers & Qt::ControlModifier)
          ds->Last();
        else
          handled = false;
        break;
      case Qt::Key_Insert:
        if (!ReadOnly() && ds->CanModify() && !FModel->Link().ReadOnly()) ds->Insert();
        break;
      case Qt::Key_Delete:
        if (Modifiers & Qt::ControlModifier)
          DeleteRecord();
        else
          handled = false;
        break;
      case Qt::Key_Tab:
      case Qt::Key_Backtab:
        if (Modifiers & (Qt::ControlModifier | Qt::AltModifier)) {
          handled = false;
          break;
        }
        // Shift+Tab normally comes as Backtab; a Tab with Shift held is taken as backwards too. An
        // open cell asks for the next one to be opened.
        TabMove(Key == Qt::Key_Tab && !(Modifiers & Qt::ShiftModifier), editorOpen);
        break;
      case Qt::Key_Escape:
        // The cell closes without storing, then Cancel gives up the rest of the record's changes:
        // one Esc undoes both.
        if (editorOpen) FView->CloseOpenEditor();
        if (dataset::IsEditState(ds->State())) ds->Cancel();
        break;
      default:
        handled = false;
        break;
    }
  });
  return handled;
}

QString TDataGrid::LayoutPath() const {
  return ProgramFolder() + LayoutFile;
}

void TDataGrid::LoadLayout() {
  // Set even without a section name, so that showEvent does not try again at each show.
  FLayoutLoaded = true;
  if (LayoutSection.isEmpty()) return;
  std::vector<std::u16string> names;
  for (const TGridColumn& column : FModel->Columns())
    names.push_back(column.FieldName);
  const std::vector<TColumnLayout> layout = LoadGridLayout(LayoutPath(), LayoutSection, names);
  QHeaderView* header = FView->horizontalHeader();
  int place = 0;
  for (const TColumnLayout& entry : layout) {
    const int column = FModel->ColumnOfField(entry.FieldName);
    if (column < 0) continue;
    // The place counts just the entries whose column exists, so one unknown name leaves no gap.
    // With columns A, B, C and a stored C, A, C goes to 0 and A to 1, and B, which is not named,
    // ends up last.
    header->moveSection(header->visualIndex(column), place++);
    header->resizeSection(column, entry.Width);
  }
}

void TDataGrid::SaveLayout() {
  if (LayoutSection.isEmpty() || ColumnCount() == 0) return;
  std::vector<TColumnLayout> layout;
  for (int i = 0; i < ColumnCount(); ++i) {
    const int column = ColumnAt(i);
    // Written in the order on screen, which is how LoadLayout hands out the places. A hidden
    // column reports width 0 and is lifted to MinLayoutWidth.
    layout.push_back({FModel->Columns()[static_cast<std::size_t>(column)].FieldName,
                      std::clamp(ColumnWidth(column), MinLayoutWidth, MaxLayoutWidth)});
  }
  SaveGridLayout(LayoutPath(), LayoutSection, layout);
}

void TDataGrid::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  if (!FLayoutLoaded) LoadLayout();
  // The window is known for certain once the grid is shown in it. It is watched once, and a grid
  // that is a window of its own is not watched.
  if (!FWatchingWindow && window() != this) {
    FWatchingWindow = true;
    window()->installEventFilter(this);
  }
  UpdateRows();
}

bool TDataGrid::eventFilter(QObject* Watched, QEvent* Event) {
  // Saved as the close request arrives, while the columns are still there. The event then goes on
  // to the window as usual.
  if (Watched == window() && Event->type() == QEvent::Close) SaveLayout();
  return QWidget::eventFilter(Watched, Event);
}

void TDataGrid::RepaintNow() {
  ui::RepaintNow(FView);
  if (FFooter->isVisible()) FFooter->repaint();
}

}  // namespace ui
