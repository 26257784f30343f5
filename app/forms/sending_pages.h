#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/nets/nets_sending.h"
#include "platform/dataset/data_source.h"
#include "platform/ui/data_grid.h"
#include "platform/ui/dialogs.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QPushButton;
class QWidget;

namespace ui {
class TDBNavigator;
class TPageControl;
}  // namespace ui

namespace tolva {

class TAdviceMail;
class TDM;
class TReports;

// The sending pages of the main window, built into two pages the window
// hands over: "Send aftaler" (the agreement changes waiting, the agreement
// file and the mailbox) and "Indtast og send opkrævninger" with its
// sub-pages "Kladde" (the draft of invoices and credit notes) and "Send til
// Nets" (compute, print, e-mail advice, the collection file, the mailbox and
// the update of the draft). The window calls the entry points below on its
// page changes and for F2; the sub-pages are this class's own.
//
// The command buttons of "Send til Nets" follow their work: each command
// switches them as its run ends (a question answered No, a refusal or a
// failure leaves them). Entering the sub-page starts from "Beregn data",
// with "Send fil til Nets" and "Opdater kladde" while a collection file
// waits to be booked (FakOpdat, kept from run to run); returning to the page
// keeps them, unless the computation was closed meanwhile (any change of
// the draft closes it), in which case the sub-page starts over as if
// entered.
class TSendingPages : public QObject {
  Q_OBJECT

 public:
  // Builds the pages into the two hosts (empty widgets of the window);
  // SetStatusText shows a text in status panel 2.
  TSendingPages(TDM& DM, TReports& Reports, TAdviceMail& Advice, QWidget* AgreementHost,
                QWidget* DraftHost, std::function<void(const QString&)> SetStatusText);
  ~TSendingPages() override;

  // The window's change to "Send aftaler": "Dan aftaler" on, the rest off.
  void AgreementPageEntered();
  // The window's change to "Indtast og send opkrævninger" (after it set the
  // Danish formats).
  void DraftPageEntered();
  // F2 anywhere in the window: a copy of the draft's current line.
  void CopyDraftLine();

  // The controls, for the window and its tests.
  ui::TDataGrid* AgreementGrid() const { return FAgreementGrid; }
  ui::TDataGrid* DraftGrid() const { return FDraftGrid; }
  ui::TDataGrid* CollectionGrid() const { return FCollectionGrid; }
  ui::TDBNavigator* DraftNavigator() const { return FDraftNavigator; }
  ui::TDBNavigator* CollectionNavigator() const { return FCollectionNavigator; }
  ui::TPageControl* SubPages() const { return FSubPages; }
  QListWidget* DateList() const { return FDateList; }
  QCheckBox* SkipCheck() const { return FSkipCheck; }
  QCheckBox* ErrorsOnlyCheck() const { return FErrorsOnlyCheck; }
  // A button of either page by its caption; the agreement page's "Dan fil
  // til Nets" and "Send fil til Nets" with Agreement set.
  QPushButton* Button(const QString& Caption, bool Agreement = false) const;
  TNetsSending& Sending() { return FSending; }

  // The file dialog of "Import Faktura" (the platform's unless set): the
  // file chosen, nothing when cancelled.
  std::function<std::optional<QString>(const ui::TOpenDialogOptions&)> ChooseFile;

 private:
  void MakeAgreementPage(QWidget* Host);
  void MakeDraftPage(QWidget* Host);
  QWidget* MakeDraftSubPage();
  QWidget* MakeCollectionSubPage();
  QPushButton* AddButton(QWidget* Parent, const QString& Caption);
  void HookBuilders();

  // Page 2.
  void DanAftaler();
  void UdskrivAftaler();
  void DanAftaleFil();
  void SendAftaleFil();
  // Opens the mailbox and logs the delivery file as sent with FileType.
  bool OpenMailbox(const std::u16string& FileType);

  // The draft sub-page.
  void KontrollerDato();
  void ToggleDateList();
  void ShowDateList(bool Visible);
  void SletKladde();
  void ImportFaktura();
  void SkipCheckClicked();
  void ErrorsOnlyClicked();
  void DraftColumnExit(dataset::TField* Field);
  void DraftFooter();
  void DateLogChanged();

  // The collection sub-page.
  void SubPageChanged(int Index);
  void CollectionEntered();
  // False, after the message, when the computation is closed (and the
  // sub-page starts over).
  bool ComputationOpen();
  void BeregnData();
  void Udskriv();
  void SendEmail();
  void DanOpkraevningsFil();
  void SendOpkraevningsFil();
  void OpdaterKladde();
  void SetCollectionButton(TCollectionButton Which, bool Enabled);
  bool FakOpdat();
  void Status(const QString& Text);

  TDM& FDM;
  TReports& FReports;
  TAdviceMail& FAdvice;
  TNetsSending FSending;
  std::function<void(const QString&)> FSetStatusText;
  // The customers' list of the draft's customer column.
  std::unique_ptr<dataset::TDataSource> FLookupSource;

  // The grids outlive the pages in a window that frees its members
  // before its children; the pages let go of them when freed.
  QPointer<ui::TDataGrid> FAgreementGrid;
  QPushButton* FDanAftaler = nullptr;
  QPushButton* FUdskrivAftaler = nullptr;
  QPushButton* FDanAftaleFil = nullptr;
  QPushButton* FSendAftaleFil = nullptr;

  ui::TPageControl* FSubPages = nullptr;
  QPointer<ui::TDataGrid> FDraftGrid;
  ui::TDBNavigator* FDraftNavigator = nullptr;
  QListWidget* FDateList = nullptr;
  QPushButton* FKontrollerDato = nullptr;
  QPushButton* FVisForfald = nullptr;
  QPushButton* FSletKladde = nullptr;
  QPushButton* FImportFaktura = nullptr;
  QCheckBox* FSkipCheck = nullptr;
  QCheckBox* FErrorsOnlyCheck = nullptr;
  // The footer waits while the draft grid is hidden.
  bool FFooterStale = false;
  // The date list is filled again when next shown.
  bool FDateListStale = false;

  QPointer<ui::TDataGrid> FCollectionGrid;
  ui::TDBNavigator* FCollectionNavigator = nullptr;
  QPushButton* FBeregnData = nullptr;
  QPushButton* FUdskriv = nullptr;
  QPushButton* FSendEmail = nullptr;
  QPushButton* FDanFil = nullptr;
  QPushButton* FSendFil = nullptr;
  QPushButton* FOpdaterKladde = nullptr;

  bool eventFilter(QObject* Watched, QEvent* Event) override;
};

// The draft total as the footer shows it: "###,###,##0.00" under the
// process's separators.
QString DraftTotalText(double Total);

}  // namespace tolva
