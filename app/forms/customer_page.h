#pragma once

#include <QString>
#include <QWidget>
#include <string>

#include "platform/ui/navigator.h"

class QLabel;

namespace ui {
class TDataGrid;
class TDBCheckBox;
class TDBComboBox;
class TDBEdit;
class TDBMemo;
class TEdit;
class TPageControl;
}  // namespace ui

namespace tolva {

class TDM;

// The customer page of the main window ("Kunder"): the search field, the
// current customer of the main customer view in its groups of fields, its
// navigator, and under it the statement, the history, the e-mail log and the
// list of all customers. Made before the data module exists; Bind attaches
// the data module's data sources and events.
class TCustomerPage : public QWidget {
  Q_OBJECT

 public:
  explicit TCustomerPage(QWidget* Parent = nullptr);
  ~TCustomerPage() override;

  void Bind(TDM& DM);

  // ---- Search

  // F4: the focus to the search field, which is emptied.
  void EnterSearch();
  // Looks the text up as Enter in the search field does: a customer number
  // equal to it, then a name, an address line 1, an address line 2 that
  // begins with it, then a postcode equal to it, ignoring case. A hit makes
  // that field's index the order of the customers and shows the field in
  // red; no hit says "Ikke fundet i søgning" and changes nothing. True on a
  // hit.
  bool Search(const QString& Text);
  // F7 and F8: the customer before and after the current one.
  void PriorCustomer();
  void NextCustomer();

  // ---- Customer numbers

  // Leaving "Kundenr" or "Nyt nr" while a customer is inserted: a number
  // already in use gives "Kontonummer findes i forvejen." and the focus
  // back on "Kundenr".
  void CheckNumberOnExit();
  // Before the customer is posted: an inserted customer whose number is in
  // use, or a customer to be renumbered ("RET") onto a number in use, is
  // refused with the same message (rtl::EAbort), the focus on the field to
  // correct.
  void CheckNumbersBeforePost();
  // Whether a customer with this number exists (looked up by KontoIdx in the
  // second customer view).
  bool CustomerExists(const std::u16string& Konto);
  // Shows the "Nyt nr" label and field (hidden otherwise).
  void ShowNewNumber(bool Visible);

  // ---- After the customer navigator's buttons

  void NavigatorClicked(ui::TNavigateBtn Button);

  // The statement footer: the customer's journal total under "Beløb".
  void ComputeStatementFooter();

  // The search field and its caption.
  ui::TEdit* SearchEdit;
  QLabel* SearchHint;

  // "Navn && adresse"
  ui::TDBEdit* KontoEdit;
  ui::TDBEdit* NavnEdit;
  ui::TDBEdit* Adresse1Edit;
  ui::TDBEdit* Adresse2Edit;
  ui::TDBEdit* PostNrEdit;
  ui::TDBEdit* ByNavnEdit;
  QLabel* NytKundeNrLabel;
  ui::TDBEdit* NytKundeNrEdit;
  // "Nets oplysninger"
  ui::TDBEdit* SidsteStatusEdit;
  ui::TDBEdit* BankRegNrEdit;
  ui::TDBEdit* BankKontoEdit;
  ui::TDBComboBox* StatusCombo;
  ui::TDBEdit* CvrNummerEdit;
  // "Notat"
  ui::TDBMemo* NotatMemo;
  // "Telefon, e-mail m.v."
  ui::TDBEdit* TelefonEdit;
  ui::TDBEdit* TelefaxEdit;
  ui::TDBEdit* MobilEdit;
  ui::TDBEdit* EmailEdit;
  ui::TDBEdit* WwwEdit;
  ui::TDBCheckBox* SendEmailCheck;

  ui::TDBNavigator* Navigator;

  // The sub-pages under the customer.
  ui::TPageControl* SubPages;
  ui::TDataGrid* StatementGrid;
  ui::TDBNavigator* StatementNavigator;
  ui::TDataGrid* HistoryGrid;
  ui::TDBNavigator* HistoryNavigator;
  ui::TDataGrid* EmailGrid;
  ui::TDBMemo* EmailMemo;
  ui::TDBNavigator* EmailNavigator;
  ui::TDataGrid* AllCustomersGrid;

 private:
  QWidget* MakeStatementPage();
  QWidget* MakeHistoryPage();
  QWidget* MakeEmailPage();
  void ShowSearchColours();
  void MoveSubPagesToLastRow();

  TDM* FDM = nullptr;
};

}  // namespace tolva
