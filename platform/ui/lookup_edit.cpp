/*
 * A line edit that offers another dataset's records in a popup grid, using that dataset's current
 * record as the selection. Typing fires textEdited, which opens the popup and lets FindNearest
 * move the dataset; the arrow and page keys move the same dataset directly. Choose then copies the
 * key field of the current record into the text. SetLookup has to supply a source first: without
 * one DropDown and the typing handler return at once and the control works as a plain edit.
 */
#include "platform/ui/lookup_edit.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QTableView>
#include <QVBoxLayout>

#include "platform/dataset/dataset.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/application.h"
#include "platform/ui/data_grid.h"
#include "platform/ui/qt_text.h"

namespace ui {

TLookupEdit::TLookupEdit(QWidget* Parent) : QLineEdit(Parent) {
  // The popup must not take the focus: focusOutEvent closes the list, so a popup that activated
  // itself would vanish as it opened. Hence the tool-tip window type, WA_ShowWithoutActivating and
  // the NoFocus policy on the grid's view.
  FPopup = new QFrame(this, Qt::ToolTip | Qt::FramelessWindowHint);
  FPopup->setObjectName(QStringLiteral("LookupPopup"));
  FPopup->setAttribute(Qt::WA_ShowWithoutActivating);
  FPopup->setFrameStyle(QFrame::Box | QFrame::Plain);
  auto* layout = new QVBoxLayout(FPopup);
  layout->setContentsMargins(1, 1, 1, 1);
  FList = new TDataGrid(FPopup);
  FList->SetReadOnly(true);
  FList->SetRowSelect(true);
  FList->View()->setFocusPolicy(Qt::NoFocus);
  FList->OnDblClick = [this](TDataGrid*) { Choose(); };
  layout->addWidget(FList);
  // textEdited fires for the user's edits but not for setText, so the text that Choose sets does
  // not open the list again.
  connect(this, &QLineEdit::textEdited, this, [this](const QString& Text) {
    Guarded([&] {
      if (FSource == nullptr) return;
      DropDown();
      FindNearest(Text);
    });
  });
}

TLookupEdit::~TLookupEdit() = default;

void TLookupEdit::SetLookup(dataset::TDataSource* Source, const std::u16string& KeyField,
                            const std::vector<std::u16string>& Columns, int DropDownRows) {
  FSource = Source;
  FKeyField = KeyField;
  // Zero or a negative count becomes one row, which keeps the popup's height and the page-key
  // steps above zero.
  FRows = std::max(1, DropDownRows);
  std::vector<TGridColumn> columns;
  for (const std::u16string& name : Columns)
    columns.push_back(TGridColumn{.FieldName = name});
  if (columns.empty()) columns.push_back(TGridColumn{.FieldName = KeyField});
  FList->SetColumns(std::move(columns));
  FList->SetDataSource(Source);
}

bool TLookupEdit::DroppedDown() const {
  return FPopup->isVisible();
}

void TLookupEdit::DropDown() {
  if (FSource == nullptr || DroppedDown()) return;
  QTableView* view = FList->View();
  int width = view->verticalHeader()->width() + 24;
  for (int i = 0; i < FList->ColumnCount(); ++i)
    width += FList->ColumnWidth(i);
  const int rowHeight = view->verticalHeader()->defaultSectionSize();
  // With a 25-pixel header and 16 rows of 20 pixels this gives 25 + 320 + 6 = 351.
  const int height = view->horizontalHeader()->sizeHint().height() + FRows * rowHeight + 6;
  FPopup->resize(std::max(width, this->width()), height);
  FPopup->move(mapToGlobal(QPoint(0, this->height())));
  FPopup->show();
}

void TLookupEdit::CloseUp() {
  FPopup->hide();
}

void TLookupEdit::FindNearest(const QString& Text) {
  dataset::TDataSet* ds = FSource != nullptr ? FSource->DataSet() : nullptr;
  if (ds == nullptr || !ds->Active() || Text.isEmpty()) return;
  if (OnFindNearest) {
    OnFindNearest(ds, Text);
    return;
  }
  const std::u16string text = U16(Text);
  if (ds->Locate(FKeyField, dataset::Variant(text),
                 dataset::loCaseInsensitive | dataset::loPartialKey))
    return;
  // No key begins with the text: the first key after it.
  dataset::TField* key = ds->FieldByName(FKeyField);
  // The scan visits record after record, so controls are disabled around it; both the normal and
  // the exception path must enable them again. With keys "Anna" and "Carl" in that order and the
  // text "b", Locate fails and the scan stops on "Carl".
  ds->DisableControls();
  try {
    const dataset::TBookmark start = ds->GetBookmark();
    bool found = false;
    for (ds->First(); !ds->Eof(); ds->Next()) {
      if (rtl::WideCompareText(key->AsString(), text) > 0) {
        found = true;
        break;
      }
    }
    // When no key sorts after the text, the scan has run to the end, so the record that was
    // current before it is restored.
    if (!found && !start.Empty()) ds->GotoBookmark(start);
  } catch (...) {
    ds->EnableControls();
    throw;
  }
  ds->EnableControls();
}

// Asks OnBeforeEdit here because setText bypasses keyPressEvent, and only when the key differs
// from the text. A refusal closes the list without calling OnChosen.
void TLookupEdit::Choose() {
  dataset::TDataSet* ds = FSource != nullptr ? FSource->DataSet() : nullptr;
  if (ds != nullptr && ds->Active() && !ds->IsEmpty()) {
    const QString key = QStr(ds->FieldByName(FKeyField)->AsString());
    if (OnBeforeEdit && key != text() && !OnBeforeEdit()) {
      CloseUp();
      return;
    }
    setText(key);
  }
  CloseUp();
  if (OnChosen) OnChosen(this);
}

void TLookupEdit::keyPressEvent(QKeyEvent* Event) {
  dataset::TDataSet* ds = FSource != nullptr ? FSource->DataSet() : nullptr;
  if (DroppedDown() && ds != nullptr && ds->Active()) {
    switch (Event->key()) {
      case Qt::Key_Up:
        Guarded([&] { ds->Prior(); });
        return;
      case Qt::Key_Down:
        Guarded([&] { ds->Next(); });
        return;
      case Qt::Key_PageUp:
        Guarded([&] { ds->MoveBy(-FRows); });
        return;
      case Qt::Key_PageDown:
        Guarded([&] { ds->MoveBy(FRows); });
        return;
      case Qt::Key_Return:
      case Qt::Key_Enter:
        Guarded([&] { Choose(); });
        return;
      case Qt::Key_Escape:
        CloseUp();
        return;
      default:
        break;
    }
  }
  if (Event->key() == Qt::Key_Down && (Event->modifiers() & Qt::AltModifier)) {
    DropDown();
    return;
  }
  const bool changes = !Event->text().isEmpty() || Event->key() == Qt::Key_Backspace ||
                       Event->key() == Qt::Key_Delete || Event->matches(QKeySequence::Paste) ||
                       Event->matches(QKeySequence::Cut);
  if (changes && !isReadOnly() && OnBeforeEdit) {
    // Starts as false, so the key reaches QLineEdit only after OnBeforeEdit has returned true.
    bool allowed = false;
    Guarded([&] { allowed = OnBeforeEdit(); });
    if (!allowed) return;
  }
  QLineEdit::keyPressEvent(Event);
}

// A closed cell editor takes its list with it.
void TLookupEdit::hideEvent(QHideEvent* Event) {
  CloseUp();
  QLineEdit::hideEvent(Event);
}

// The popup is a window of its own and would stay on screen after the focus moved on.
void TLookupEdit::focusOutEvent(QFocusEvent* Event) {
  CloseUp();
  QLineEdit::focusOutEvent(Event);
}

}  // namespace ui
