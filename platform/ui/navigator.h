#pragma once

#include <QToolButton>
#include <QWidget>
#include <array>
#include <functional>
#include <initializer_list>

#include "platform/dataset/data_source.h"

namespace ui {

// A data navigator: buttons that move, insert, delete, edit, post, cancel
// and refresh a dataset, with the hints "Første", "Forrige", "Næste",
// "Sidste", "Opret", "Slet", "Rette", "Godkende", "Fortryd", "Genlæs". Each
// button is enabled as the dataset's state allows. Delete asks "Slet
// record?" (Yes/No) unless ConfirmDelete is off. OnClick runs after a
// button's action.
enum TNavigateBtn {
  nbFirst,
  nbPrior,
  nbNext,
  nbLast,
  nbInsert,
  nbDelete,
  nbEdit,
  nbPost,
  nbCancel,
  nbRefresh,
};
inline constexpr int NavigateButtonCount = 10;

class TDBNavigator : public QWidget {
  Q_OBJECT

 public:
  explicit TDBNavigator(QWidget* Parent = nullptr);
  ~TDBNavigator() override;

  void SetDataSource(dataset::TDataSource* Source);
  dataset::TDataSource* DataSource() const { return FLink.DataSource(); }
  // The buttons shown, in their fixed order.
  void SetVisibleButtons(std::initializer_list<TNavigateBtn> Buttons);
  bool ConfirmDelete = true;
  QToolButton* Button(TNavigateBtn Which) const { return FButtons[Which]; }
  // Presses a button as the user does (when it is enabled).
  void BtnClick(TNavigateBtn Which);
  static QString Hint(TNavigateBtn Which);

  std::function<void(TDBNavigator* Sender, TNavigateBtn Button)> OnClick;

 private:
  class TNavLink : public dataset::TDataLink {
   public:
    explicit TNavLink(TDBNavigator& Navigator) : FNavigator(Navigator) {}

   protected:
    void ActiveChanged() override { FNavigator.UpdateButtons(); }
    void DataSetChanged() override { FNavigator.UpdateButtons(); }
    void DataSetScrolled(int) override { FNavigator.UpdateButtons(); }
    void EditingChanged() override { FNavigator.UpdateButtons(); }
    void RecordChanged(dataset::TField*) override { FNavigator.UpdateButtons(); }

   private:
    TDBNavigator& FNavigator;
  };

  void UpdateButtons();
  void Act(TNavigateBtn Which);

  TNavLink FLink;
  std::array<QToolButton*, NavigateButtonCount> FButtons{};
};

}  // namespace ui
