#pragma once

#include <QFrame>
#include <QLineEdit>
#include <functional>
#include <string>
#include <vector>

#include "platform/dataset/data_source.h"

namespace ui {

class TDataGrid;

// An edit with a lookup drop-down: a list of another dataset's records
// (LookupSource) in the given columns, DropDownRows high, that opens as soon
// as the user types and follows the nearest key as the text grows; Up and
// Down move in it, Enter or a click chooses its current record, whose key
// field becomes the edit's text; Esc closes it. The focus stays in the edit
// while the list is open.
class TLookupEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit TLookupEdit(QWidget* Parent = nullptr);
  ~TLookupEdit() override;

  void SetLookup(dataset::TDataSource* Source, const std::u16string& KeyField,
                 const std::vector<std::u16string>& Columns, int DropDownRows = 16);
  dataset::TDataSource* LookupSource() const { return FSource; }
  bool DroppedDown() const;
  void DropDown();
  void CloseUp();
  // The list (for tests and screenshots).
  TDataGrid* List() const { return FList; }
  QWidget* Popup() const { return FPopup; }

  // Moves the lookup dataset to the record nearest to Text: the first whose
  // key begins with it (without regard to case), else the first whose key
  // sorts after it. The default does that by Locate and a scan; a dataset
  // with an index may do better.
  std::function<void(dataset::TDataSet* DataSet, const QString& Text)> OnFindNearest;
  // A record was chosen (the text is already its key).
  std::function<void(TLookupEdit* Edit)> OnChosen;
  // Called before the user's typing changes the text; false refuses the key
  // (a data-aware edit puts its record into edit here).
  std::function<bool()> OnBeforeEdit;

  void Choose();

 protected:
  void keyPressEvent(QKeyEvent* Event) override;
  void focusOutEvent(QFocusEvent* Event) override;
  void hideEvent(QHideEvent* Event) override;

 private:
  void FindNearest(const QString& Text);

  dataset::TDataSource* FSource = nullptr;
  std::u16string FKeyField;
  QFrame* FPopup;
  TDataGrid* FList;
  int FRows = 16;
};

}  // namespace ui
