/*
 * Serves the records a dataset link holds to Qt's views as a table, whose columns are the
 * application's list or, without one, the open dataset's visible fields. A cell is read by
 * pointing the link at its row, asking the field for its text and pointing the link back. Changes
 * come the other way: the link calls the Link... methods, which either rebind the columns inside a
 * model reset or adjust the rows at the end, then emit signals. FRowCount is the count Qt has been
 * told, so it may change only between Qt's begin and end calls.
 */
#include "platform/ui/dataset_model.h"

#include <QFont>
#include <QFontMetrics>
#include <algorithm>
#include <cstring>

#include "platform/dataset/fields.h"
#include "platform/rtl/format_settings.h"
#include "platform/ui/field_data_link.h"
#include "platform/ui/qt_text.h"

namespace ui {

using dataset::TField;

// Fields read from the link's active record, so a scope makes Row active for its lifetime and puts
// back the record it found. Nested scopes therefore unwind correctly, and a scope on the row
// already active moves nothing.
TDataSetModel::TRowScope::TRowScope(const TDataSetModel& Model, int Row)
    : FLink(Model.FLink), FOld(Model.FLink.ActiveRecord()), FMoved(Row != FOld) {
  if (FMoved) FLink.SetActiveRecord(Row);
}

TDataSetModel::TRowScope::~TRowScope() {
  if (FMoved) FLink.SetActiveRecord(FOld);
}

TDataSetModel::TDataSetModel(QObject* Parent) : QAbstractTableModel(Parent), FLink(*this) {}

// Detaching the link can call back into this object. The handlers and signals are silenced first,
// so that neither the application nor a view hears from a model being destroyed.
TDataSetModel::~TDataSetModel() {
  OnUpdateData = nullptr;
  OnRowStyle = nullptr;
  blockSignals(true);
  FLink.SetDataSource(nullptr);
}

void TDataSetModel::SetDataSource(dataset::TDataSource* Source) {
  FLink.SetDataSource(Source);
  // A link that stays inactive is told nothing; its columns are shown all
  // the same.
  if (!FLink.Active()) LinkActiveChanged();
}

// The new list is bound inside the reset, so a view does not see new columns with old fields. The
// two signals follow endResetModel, when listeners can ask the model again.
void TDataSetModel::SetColumns(std::vector<TGridColumn> Columns) {
  beginResetModel();
  FDesigned = std::move(Columns);
  BindFields();
  FRowCount = FLink.RecordCount();
  endResetModel();
  emit DataRefreshed();
  emit CurrentRowChanged(CurrentRow());
}

// Rebuilds FShown, FFields and FCellTexts in step: one index means the same column in all three.
// Call it inside a model reset, since the number of columns may change.
void TDataSetModel::BindFields() {
  FFields.clear();
  FGroupField = nullptr;
  dataset::TDataSet* ds = FLink.Active() ? FLink.DataSet() : nullptr;
  if (!FDesigned.empty() || ds == nullptr) {
    FShown = FDesigned;
  } else {
    FShown.clear();
    for (TField* field : ds->Fields())
      if (field->Visible) FShown.push_back(TGridColumn{.FieldName = field->FieldName()});
  }
  // A field the dataset lacks, or a closed dataset, gives a null entry rather than a missing one.
  // Such a column keeps its place, shows no text and cannot be edited.
  for (const TGridColumn& column : FShown)
    FFields.push_back(ds != nullptr ? ds->FindField(column.FieldName) : nullptr);
  FCellTexts.assign(FShown.size(), QString());
  if (ds != nullptr && !FGroupFieldName.empty()) FGroupField = ds->FindField(FGroupFieldName);
}

TField* TDataSetModel::FieldOf(int Column) const {
  if (Column < 0 || Column >= static_cast<int>(FFields.size())) return nullptr;
  return FFields[static_cast<std::size_t>(Column)];
}

// Where two columns show the same field, the first in the model's order is found; -1 means that
// none does.
int TDataSetModel::ColumnOfField(std::u16string_view FieldName) const {
  for (std::size_t i = 0; i < FShown.size(); ++i)
    if (rtl::WideSameText(FShown[i].FieldName, FieldName)) return static_cast<int>(i);
  return -1;
}

// Measures either a sample text or, when textChars is set, that many average characters. A string
// field of size 2 gets four digits, one of size 20 gets fourteen, and one of size 200 without a
// designed width or pick texts gets 32 average characters. The margin is added to content and
// title but not to the designed width: designed 100, content 70 and title 90 give 104.
int TDataSetModel::DefaultWidth(int Column, const QFontMetrics& Metrics) const {
  if (Column < 0 || Column >= ColumnCount()) return 0;
  const TGridColumn& column = FShown[static_cast<std::size_t>(Column)];
  const TField* field = FieldOf(Column);
  // What the column must show whole: numbers and codes of its size in
  // digits (up to a customer number's fourteen), the longest amount with
  // its separators, a date; longer texts (names, towns, notes) as wide as
  // the column was designed, else about 32 average characters.
  QString sample(10, QLatin1Char('0'));
  int textChars = 0;
  if (field != nullptr) {
    switch (field->DataType()) {
      case dataset::ftString:
      case dataset::ftWideString:
      case dataset::ftFixedChar: {
        const int size = std::max(field->Size(), 4);
        if (size <= 20 || !column.PickTexts.isEmpty())
          sample = QString(std::min(size, 14), QLatin1Char('0'));
        else if (column.Width > 0)
          sample.clear();
        else
          textChars = std::min(size, 32);
        break;
      }
      case dataset::ftSmallint:
      case dataset::ftInteger:
      case dataset::ftWord:
      case dataset::ftAutoInc:
      case dataset::ftLargeint:
        sample = QStringLiteral("-00000000");
        break;
      case dataset::ftFloat:
      case dataset::ftCurrency:
      case dataset::ftBCD:
        // Thirteen digits of kroner, their separators and the øre.
        sample = QStringLiteral("-0.000.000.000.000,00");
        // Currency values show their currency text after the amount.
        if (field->DataType() == dataset::ftCurrency)
          sample +=
              QLatin1Char(' ') + QString::fromLatin1(rtl::FormatSettings()->CurrencyString.c_str());
        break;
      case dataset::ftDate:
        sample = QStringLiteral("00.00.0000");
        break;
      case dataset::ftTime:
        sample = QStringLiteral("00:00:00");
        break;
      case dataset::ftDateTime:
        sample = QStringLiteral("00.00.0000 00:00:00");
        break;
      case dataset::ftBoolean:
        sample = QStringLiteral("Nej");
        break;
      default:
        textChars = 20;
        break;
    }
  }
  // The longest pick text by character count replaces a shorter sample. A string field of size 1
  // starts with four digits; "Skærm" (5) replaces them, then "Printer" (7), and "e-mail" (6) does
  // not.
  for (const QString& text : column.PickTexts)
    if (text.size() > sample.size()) sample = text;
  const int content =
      textChars > 0 ? textChars * Metrics.averageCharWidth() : Metrics.horizontalAdvance(sample);
  const int title = Metrics.horizontalAdvance(headerData(Column, Qt::Horizontal).toString());
  // Room for the cell's margins on both sides.
  return std::max(column.Width, std::max(content, title) + 14);
}

// At least one buffer is asked for, even when the view has room for no row.
void TDataSetModel::SetRows(int Rows) {
  FLink.SetBufferCount(std::max(1, Rows));
  // A window that grew was refilled (a data-set change); one that shrank
  // keeps its rows, so the count is read again here.
  Refill();
}

// Gives -1 when the link is inactive or the window is empty. Inside a TRowScope the answer is the
// scope's row, so ask before opening one.
int TDataSetModel::CurrentRow() const {
  if (!FLink.Active() || FRowCount == 0) return -1;
  return FLink.ActiveRecord();
}

// The dataset moves by the distance: from row 2 to row 5 is MoveBy(3). Nothing in the model
// changes here; its signals follow when the link reports the move.
void TDataSetModel::MoveToRow(int Row) {
  dataset::TDataSet* ds = DataSet();
  if (ds == nullptr || !FLink.Active()) return;
  const int current = CurrentRow();
  if (current < 0 || Row < 0 || Row >= FRowCount || Row == current) return;
  ds->MoveBy(Row - current);
}

// Reads the link's active record, so the caller opens the TRowScope. A null check-box field gives
// no text, neither the checked nor the unchecked one. With codes 0, 1, 2 a stored "1" gives the
// second pick text, while "7" is shown as it stands. ForEdit matters only to plain fields.
QString TDataSetModel::TextOf(int Column, bool ForEdit) const {
  TField* field = FieldOf(Column);
  if (field == nullptr) return {};
  const TGridColumn& column = FShown[static_cast<std::size_t>(Column)];
  if (column.CheckBox) {
    if (field->IsNull()) return {};
    return field->AsBoolean() ? column.CheckedText : column.UncheckedText;
  }
  if (!column.PickCodes.isEmpty()) {
    const QString code = QStr(field->AsString());
    const qsizetype index = column.PickCodes.indexOf(code);
    return index >= 0 && index < column.PickTexts.size() ? column.PickTexts[index] : code;
  }
  return QStr(ForEdit ? field->Text() : field->DisplayText());
}

QString TDataSetModel::CellText(int Row, int Column) const {
  return ShownText(Row, Column);
}

// The reference points to a string that later calls overwrite: one per column for plain fields,
// and one shared by all check-box and pick-list columns. Copy it before asking for another cell.
const QString& TDataSetModel::ShownText(int Row, int Column) const {
  static const QString none;
  if (Row < 0 || Row >= FRowCount) return none;
  TField* field = FieldOf(Column);
  if (field == nullptr) return none;
  TRowScope scope(*this, Row);
  const auto column = static_cast<std::size_t>(Column);
  const TGridColumn& shown = FShown[column];
  if (shown.CheckBox || !shown.PickCodes.isEmpty()) {
    FOtherText = TextOf(Column, false);
    return FOtherText;
  }
  // A text event may run application code that rebinds the columns, so neither field nor shown is
  // used after this call, and the size of FCellTexts is checked only then.
  const std::u16string text = field->DisplayText();
  if (text.empty()) {
    static const QString empty = QStr(u"");
    return empty;
  }
  // A text event that laid the columns out anew gets a string of its own.
  if (column >= FCellTexts.size()) {
    FOtherText = QStr(text);
    return FOtherText;
  }
  // The column's string is taken again while no one holds the text it
  // handed out before; else a new one is made, and the holder keeps its
  // characters.
  QString& out = FCellTexts[column];
  const auto size = static_cast<qsizetype>(text.size());
  if (!out.isDetached() || out.capacity() < size)
    out = QString(size, Qt::Uninitialized);
  else if (out.size() != size)
    out.resize(size);
  // Both sides hold 16-bit units, and out now has exactly text.size() of them and is shared with
  // no one, so the copy fits and alters no text handed out earlier.
  std::memcpy(static_cast<void*>(out.data()), text.data(), text.size() * sizeof(char16_t));
  return out;
}

QString TDataSetModel::CellEditText(int Row, int Column) const {
  if (Row < 0 || Row >= FRowCount || FieldOf(Column) == nullptr) return {};
  TRowScope scope(*this, Row);
  return TextOf(Column, true);
}

// The field test must come before FShown is indexed: FieldOf gives null for a column out of range.
bool TDataSetModel::CellEditable(int Column) const {
  const TField* field = FieldOf(Column);
  return !ReadOnly && field != nullptr && !FShown[static_cast<std::size_t>(Column)].ReadOnly &&
         !FLink.ReadOnly() && field->CanModify();
}

// Writes reach the current record whatever row is named, so text for another row is dropped. In a
// check-box column empty text clears the field, the checked text in any case stores true and other
// text stores false. A pick text is stored as the code at its index, and a text outside the list
// as typed. The field's errors pass to the caller.
void TDataSetModel::SetCellText(int Row, int Column, const QString& Text) {
  TField* field = FieldOf(Column);
  if (field == nullptr || Row != CurrentRow()) return;
  const TGridColumn& column = FShown[static_cast<std::size_t>(Column)];
  if (column.CheckBox) {
    if (Text.isEmpty())
      field->Clear();
    else
      field->SetAsBoolean(Text.compare(column.CheckedText, Qt::CaseInsensitive) == 0);
    return;
  }
  if (!column.PickCodes.isEmpty()) {
    const qsizetype index = column.PickTexts.indexOf(Text);
    const QString code =
        index >= 0 && index < column.PickCodes.size() ? column.PickCodes[index] : Text;
    field->SetAsString(U16(code));
    return;
  }
  SetTypedText(*field, Text);
}

// Data asks for colour and font separately, so the handler can run several times for one row. It
// should only read the record it is given.
TRowStyle TDataSetModel::RowStyle(int Row) const {
  TRowStyle style;
  if (!OnRowStyle || Row < 0 || Row >= FRowCount) return style;
  TRowScope scope(*this, Row);
  try {
    OnRowStyle(DataSet(), style);
  } catch (...) {
    // A failing style event inside a paint draws the row plainly; a
    // message box there would paint again and fail again.
    style = TRowStyle();
  }
  return style;
}

// The name is kept even when no dataset is open, so that BindFields can find the field later.
void TDataSetModel::SetGroupFieldName(const std::u16string& Name) {
  FGroupFieldName = Name;
  dataset::TDataSet* ds = FLink.Active() ? FLink.DataSet() : nullptr;
  FGroupField = ds != nullptr && !Name.empty() ? ds->FindField(Name) : nullptr;
  if (FRowCount > 0) RowsChanged(0, FRowCount - 1);
  emit DataRefreshed();
}

// A row has a band when its group text differs from the row above. Dates A A B B B C give bands on
// rows 0, 2 and 5. Row 0 has one even if the record before the window belongs to the same group.
// Shown texts are compared, not values, and the first scope ends before the second begins.
std::optional<QString> TDataSetModel::GroupBand(int Row) const {
  if (FGroupField == nullptr || Row < 0 || Row >= FRowCount) return std::nullopt;
  QString text;
  {
    TRowScope scope(*this, Row);
    text = QStr(FGroupField->DisplayText());
  }
  if (Row > 0) {
    TRowScope scope(*this, Row - 1);
    if (QStr(FGroupField->DisplayText()) == text) return std::nullopt;
  }
  // The band is named as the group's column is headed, where one shows it.
  QString name = QStr(FGroupField->DisplayName());
  if (const int column = ColumnOfField(FGroupFieldName);
      column >= 0 && !FShown[static_cast<std::size_t>(column)].Title.isEmpty())
    name = FShown[static_cast<std::size_t>(column)].Title;
  return name + QStringLiteral(": ") + text;
}

// ---- Qt's questions

int TDataSetModel::rowCount(const QModelIndex& Parent) const {
  return Parent.isValid() ? 0 : FRowCount;
}

int TDataSetModel::columnCount(const QModelIndex& Parent) const {
  return Parent.isValid() ? 0 : ColumnCount();
}

QVariant TDataSetModel::data(const QModelIndex& Index, int Role) const {
  if (!Index.isValid()) return {};
  // Asked inside Qt's painting: a field whose text fails (an OnGetText
  // handler, a calculated field) shows nothing rather than raising into Qt.
  try {
    return Data(Index, Role);
  } catch (...) {
    return {};
  }
}

QVariant TDataSetModel::Data(const QModelIndex& Index, int Role) const {
  switch (Role) {
    case Qt::DisplayRole:
      return ShownText(Index.row(), Index.column());
    case Qt::EditRole:
      return CellEditText(Index.row(), Index.column());
    // Only numbers shown as numbers go to the right; a numeric field behind a check box or pick
    // list shows words and stays left.
    case Qt::TextAlignmentRole: {
      const TField* field = FieldOf(Index.column());
      const TGridColumn& column = FShown[static_cast<std::size_t>(Index.column())];
      const bool right = field != nullptr && !column.CheckBox && column.PickCodes.isEmpty() &&
                         dynamic_cast<const dataset::TNumericField*>(field) != nullptr;
      return QVariant::fromValue(
          Qt::Alignment((right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter));
    }
    case Qt::ForegroundRole: {
      const TRowStyle style = RowStyle(Index.row());
      return style.Color.isValid() ? QVariant(style.Color) : QVariant();
    }
    case Qt::FontRole: {
      if (!OnRowStyle) return {};
      if (!RowStyle(Index.row()).Bold) return {};
      QFont font;
      font.setBold(true);
      return font;
    }
    default:
      return {};
  }
}

QVariant TDataSetModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  if (Role != Qt::DisplayRole) return {};
  if (Orientation == Qt::Vertical) {
    if (Section != CurrentRow()) return QString();
    const dataset::TDataSet* ds = DataSet();
    if (ds != nullptr && ds->State() == dataset::dsInsert) return QStringLiteral("*");
    if (ds != nullptr && ds->State() == dataset::dsEdit) return QStringLiteral("I");
    return QStringLiteral("\u25B6");
  }
  if (Section < 0 || Section >= ColumnCount()) return {};
  const TGridColumn& column = FShown[static_cast<std::size_t>(Section)];
  if (!column.Title.isEmpty()) return column.Title;
  if (const TField* field = FieldOf(Section)) return QStr(field->DisplayName());
  return QStr(column.FieldName);
}

Qt::ItemFlags TDataSetModel::flags(const QModelIndex& Index) const {
  if (!Index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (CellEditable(Index.column())) flags |= Qt::ItemIsEditable;
  return flags;
}

// A value the field refuses leaves as an exception, not as false. No dataChanged is emitted here;
// the row is redrawn when the link reports the change.
bool TDataSetModel::setData(const QModelIndex& Index, const QVariant& Value, int Role) {
  if (!Index.isValid() || Role != Qt::EditRole) return false;
  SetCellText(Index.row(), Index.column(), Value.toString());
  return true;
}

// ---- What the link tells

void TDataSetModel::RowsChanged(int First, int Last) {
  // Without columns there is no valid cell index to name in dataChanged.
  if (First > Last || ColumnCount() == 0) return;
  emit dataChanged(index(First, 0), index(Last, ColumnCount() - 1));
  emit headerDataChanged(Qt::Vertical, First, Last);
}

void TDataSetModel::Refill() {
  // A window that grew or shrank gains or loses rows at its end, never a
  // reset: a reset would close the cell the user is typing in (when a
  // scroll bar appears and takes a row's room, say) and lose its text.
  const int count = FLink.RecordCount();
  // Going from 10 rows to 13 inserts rows 10 to 12, and going back removes the same ones.
  if (count > FRowCount) {
    beginInsertRows(QModelIndex(), FRowCount, count - 1);
    FRowCount = count;
    endInsertRows();
  } else if (count < FRowCount) {
    beginRemoveRows(QModelIndex(), count, FRowCount - 1);
    FRowCount = count;
    endRemoveRows();
  }
  // Every row is announced, because after a scroll the same row number can hold another record.
  if (count > 0) RowsChanged(0, count - 1);
  emit CurrentRowChanged(CurrentRow());
}

// Opening or closing replaces the field pointers, so a full reset is needed here, unlike in
// Refill.
void TDataSetModel::LinkActiveChanged() {
  beginResetModel();
  BindFields();
  FRowCount = FLink.RecordCount();
  endResetModel();
  emit DataRefreshed();
  emit CurrentRowChanged(CurrentRow());
}

void TDataSetModel::LinkLayoutChanged() {
  LinkActiveChanged();
}

// DataRefreshed is what sets this apart from LinkScrolled: listeners recompute totals such as the
// footer here, but not on a mere scroll.
void TDataSetModel::LinkDataSetChanged() {
  Refill();
  emit DataRefreshed();
}

void TDataSetModel::LinkScrolled(int) {
  Refill();
}

// The whole row is redrawn whichever field changed, since its style and other texts may depend on
// that field.
void TDataSetModel::LinkRecordChanged(TField*) {
  const int row = CurrentRow();
  if (row >= 0) RowsChanged(row, row);
}

// Only the row's marker changes look. EditingStateChanged is sent even without a current row, so a
// listener still learns that editing has ended.
void TDataSetModel::LinkEditingChanged() {
  const int row = CurrentRow();
  if (row >= 0) emit headerDataChanged(Qt::Vertical, row, row);
  emit EditingStateChanged(FLink.Editing());
}

}  // namespace ui
