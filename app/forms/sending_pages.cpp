/*
 * Builds the widgets of the sending pages and ties them to the data module's tables, the file
 * builder and the advice mailer. Clicks and grid events call the page's methods, which run the
 * work and then switch the buttons; the builders reach back through hooks to do the same. Two
 * pieces of state steer the collection work: whether QueryOpk is open, meaning the computation
 * still matches the draft, and the stored flag FakOpdat, meaning a written file waits to be
 * booked. The commands are meant to run in the order compute, print or mail, write the file, send
 * it, book it.
 */
#include "app/forms/sending_pages.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <exception>
#include <utility>

#include "app/advice_mail.h"
#include "app/app_helpers.h"
#include "app/app_messages.h"
#include "app/collection_dates.h"
#include "app/data_module.h"
#include "app/imp_exp.h"
#include "app/nets/delivery_file.h"
#include "app/reports.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/format_float.h"
#include "platform/rtl/format_settings.h"
#include "platform/ui/data_controls.h"
#include "platform/ui/data_grid.h"
#include "platform/ui/forms.h"
#include "platform/ui/navigator.h"
#include "platform/ui/qt_text.h"
#include "platform/ui/shell.h"
#include "platform/ui/wait.h"

namespace tolva {

namespace sending_pages {

constexpr std::u16string_view ChangedSinceComputed =
    u"Kladden er ændret efter beregningen. Tryk på Beregn data igen.";
// Shown on each change of sub-page, in either direction, for as long as the check of earlier
// collections is switched off.
constexpr std::u16string_view SkipWarning =
    u"BEMÆRK! Kontroller Nets dato er ikke sat til, så der kan foretages overskrivning af data.";

// The numbered reports of the two pages.
constexpr std::int32_t AgreementReport = 100;
constexpr std::int32_t CollectionReport = 110;

// The statuses of the draft that colour a line.
QColor StatusColor(const std::u16string& Status, bool& Bold) {
  // Bold is written on each path, so a value left by the caller does not carry over. An empty
  // status or "OK" gives a default QColor, which Qt treats as invalid, so no colour is set.
  Bold = false;
  if (Status.empty() || Status == u"OK") return {};
  Bold = true;
  if (Status == u"FEJL_KF") return {0xFF, 0x00, 0x00};
  if (Status == u"FEJL_ID") return {0x80, 0x00, 0x80};
  // Any other text that is neither empty nor "OK" ends here and is drawn in bold blue, so a new
  // status shows up without a change to this function.
  return {0x00, 0x00, 0xFF};
}

// The row has no parent when returned; it belongs to the page once the caller passes it to
// addLayout.
QHBoxLayout* ButtonRow() {
  auto* row = new QHBoxLayout();
  row->setSpacing(6);
  return row;
}

}  // namespace sending_pages

using namespace sending_pages;

QString DraftTotalText(double Total) {
  // With "." for thousands and "," for decimals, 1234.5 becomes "1.234,50" and 0 becomes "0,00".
  return ui::QAnsi(rtl::FormatFloat("###,###,##0.00", Total, *rtl::FormatSettings()));
}

// The order of the body matters. FLookupSource must exist before the draft grid takes its raw
// pointer as a column's list, and both pages must be made before the two Entered calls at the end,
// which switch buttons without testing them for null.
TSendingPages::TSendingPages(TDM& DM, TReports& Reports, TAdviceMail& Advice,
                             QWidget* AgreementHost, QWidget* DraftHost,
                             std::function<void(const QString&)> SetStatusText)
    : FDM(DM),
      FReports(Reports),
      FAdvice(Advice),
      FSending(DM),
      FSetStatusText(std::move(SetStatusText)),
      FLookupSource(std::make_unique<dataset::TDataSource>(nullptr)) {
  FLookupSource->SetDataSet(FDM.TStamOplLU);
  FLookupSource->AutoEdit = false;
  MakeAgreementPage(AgreementHost);
  MakeDraftPage(DraftHost);
  HookBuilders();
  // A line deleted after the computation leaves it as stale as one changed.
  FDM.TAdvisKladde->AfterDelete = [this](dataset::TDataSet*) { FDM.QueryOpk->Close(); };
  // The log is not owned by the pages and can outlive them. Its callbacks capture this, so the
  // destructor has to clear each one set here.
  TCollectionDateLog& log = CollectionDateLog();
  log.Lines.OnChange = [this](rtl::TWideStringList&) { DateLogChanged(); };
  log.OnHide = [this] { ShowDateList(false); };
  AgreementPageEntered();
  // The data may still be closed at this point; FakOpdat then answers false, so sending and
  // booking start switched off.
  CollectionEntered();
}

// Takes back the callbacks that capture this and sit in objects living elsewhere: the log, the
// draft table, the mailer and the grids. The hooks of FSending need no such step, as it is a
// member and goes with the pages. A new callback set on an outside object needs its counterpart
// here.
TSendingPages::~TSendingPages() {
  TCollectionDateLog& log = CollectionDateLog();
  log.Lines.OnChange = nullptr;
  log.OnHide = nullptr;
  FDM.TAdvisKladde->AfterDelete = nullptr;
  FAdvice.Hooks = {};
  // Grids still standing call nothing of the pages any more and show no
  // data (so no cell editor opens on the customers' list freed with them).
  for (ui::TDataGrid* grid : {FAgreementGrid.data(), FDraftGrid.data(), FCollectionGrid.data()}) {
    // QPointer turns null by itself when Qt has already destroyed the grid, so only grids still
    // standing are touched.
    if (grid == nullptr) continue;
    grid->OnFooter = nullptr;
    grid->OnColExit = nullptr;
    grid->SetOnRowStyle(nullptr);
    grid->SetDataSource(nullptr);
  }
}

// The caption also becomes the object name. The two file captions occur on both pages, so an
// object name is unique only below its own page.
QPushButton* TSendingPages::AddButton(QWidget* Parent, const QString& Caption) {
  auto* button = new QPushButton(Caption, Parent);
  button->setObjectName(Caption);
  button->setMinimumHeight(30);
  return button;
}

// Lets the builder and the mailer switch buttons, repaint grids and show texts without knowing any
// widget. The lambdas look up the members when called, so they must not run before the pages are
// made.
void TSendingPages::HookBuilders() {
  TSendingPageHooks& hooks = FSending.Hooks;
  hooks.SetButtonEnabled = [this](TCollectionButton Which, bool Enabled) {
    SetCollectionButton(Which, Enabled);
  };
  // Index 0 is "Kladde", because MakeDraftPage adds that tab first; changing the order of the tabs
  // means changing this number and the tests for index 1.
  hooks.ShowDraftPage = [this] { FSubPages->setCurrentIndex(0); };
  hooks.RepaintCollectionGrid = [this] { FCollectionGrid->RepaintNow(); };
  hooks.RepaintAgreementGrid = [this] { FAgreementGrid->RepaintNow(); };
  hooks.SetStatusText = [this](const std::u16string& Text) { Status(ui::QStr(Text)); };

  TAdviceMailHooks& advice = FAdvice.Hooks;
  advice.SetStatusText = [this](const std::u16string& Text) { Status(ui::QStr(Text)); };
  advice.SetBuildFileEnabled = [this](bool Enabled) { FDanFil->setEnabled(Enabled); };
  // Row selection is the reverse of enabled: while the grid is locked the whole current row is
  // marked, and unlocking it returns to cell selection.
  advice.SetGridEnabled = [this](bool Enabled) {
    FCollectionGrid->setEnabled(Enabled);
    FCollectionGrid->SetRowSelect(!Enabled);
  };
  advice.RepaintGrid = [this] { FCollectionGrid->RepaintNow(); };
}

// ---- The agreement page

void TSendingPages::MakeAgreementPage(QWidget* Host) {
  auto* layout = new QVBoxLayout(Host);
  QHBoxLayout* buttons = ButtonRow();
  FDanAftaler = AddButton(Host, QStringLiteral("Dan aftaler"));
  FUdskrivAftaler = AddButton(Host, QStringLiteral("Udskriv aftaler"));
  FDanAftaleFil = AddButton(Host, QStringLiteral("Dan fil til Nets"));
  FSendAftaleFil = AddButton(Host, QStringLiteral("Send fil til Nets"));
  for (QPushButton* button : {FDanAftaler, FUdskrivAftaler, FDanAftaleFil, FSendAftaleFil})
    buttons->addWidget(button);
  buttons->addStretch(1);
  layout->addLayout(buttons);

  FAgreementGrid = new ui::TDataGrid(Host);
  FAgreementGrid->setObjectName(QStringLiteral("AgreementGrid"));
  FAgreementGrid->SetReadOnly(true);
  FAgreementGrid->SetColumns(
      {{.FieldName = u"Konto", .Width = 90},
       {.FieldName = u"NytKundeNr", .Title = QStringLiteral("Nyt nummer"), .Width = 90},
       {.FieldName = u"Navn", .Width = 190},
       {.FieldName = u"PostNr", .Width = 60},
       {.FieldName = u"ByNavn", .Width = 120},
       {.FieldName = u"CvrNummer", .Width = 90},
       {.FieldName = u"BankRegNr", .Width = 80},
       {.FieldName = u"BankKonto", .Width = 100},
       {.FieldName = u"PBSStatus", .Title = QStringLiteral("Nets Status"), .Width = 90}});
  FAgreementGrid->SetDataSource(FDM.DSQueryAft);
  layout->addWidget(FAgreementGrid, 1);

  ui::OnClick(FDanAftaler, [this] { DanAftaler(); });
  ui::OnClick(FUdskrivAftaler, [this] { UdskrivAftaler(); });
  ui::OnClick(FDanAftaleFil, [this] { DanAftaleFil(); });
  ui::OnClick(FSendAftaleFil, [this] { SendAftaleFil(); });
}

void TSendingPages::AgreementPageEntered() {
  // No flag is kept for agreements, unlike FakOpdat for collections. Leaving the page after
  // writing the file and coming back therefore means building the agreements and the file again
  // before sending.
  FDanAftaler->setEnabled(true);
  FUdskrivAftaler->setEnabled(false);
  FDanAftaleFil->setEnabled(false);
  FSendAftaleFil->setEnabled(false);
}

void TSendingPages::DanAftaler() {
  // The query is built before any button changes, so an exception from it leaves the page as it
  // was and the command can be tried again.
  FSending.BuildAgreementsQuery();
  FDanAftaler->setEnabled(false);
  FUdskrivAftaler->setEnabled(true);
  FDanAftaleFil->setEnabled(true);
  FSendAftaleFil->setEnabled(false);
}

void TSendingPages::UdskrivAftaler() {
  FReports.PrintReport(AgreementReport, /*ShowPrintDialog=*/true);
}

void TSendingPages::DanAftaleFil() {
  // A false result leaves the buttons alone for another try. After success only sending remains,
  // until the page is entered again.
  if (!FSending.BuildAgreementFile()) return;
  FDanAftaler->setEnabled(false);
  FUdskrivAftaler->setEnabled(false);
  FDanAftaleFil->setEnabled(false);
  FSendAftaleFil->setEnabled(true);
}

void TSendingPages::SendAftaleFil() {
  if (!Confirmed(u"Send aftale fil til Nets.")) return;
  // The button stays on: the mailbox may be opened again.
  OpenMailbox(u"Aftaler sendt");
}

bool TSendingPages::OpenMailbox(const std::u16string& FileType) {
  // The file is logged as sent only when the mailbox opened: an address is
  // never given to a shell, and a missing one or no browser is told.
  const std::u16string path = DeliveryFilePath(DeliverySettingsOf(FDM));
  // The same path goes to the mailbox and to the log row, so the log names the file that was
  // offered for sending. Callers take true to mean opened and logged.
  if (!OpenMailboxAddress(SystemText(FDM, u"MailboxPath"), path)) return false;
  FDM.AddFileLogRow(path, FileType);
  return true;
}

// ---- The draft page

void TSendingPages::MakeDraftPage(QWidget* Host) {
  auto* layout = new QVBoxLayout(Host);
  layout->setContentsMargins(0, 0, 0, 0);
  FSubPages = new ui::TPageControl(Host);
  FSubPages->setObjectName(QStringLiteral("SendPages"));
  FSubPages->addTab(MakeDraftSubPage(), QStringLiteral("Kladde"));
  FSubPages->addTab(MakeCollectionSubPage(), QStringLiteral("Send til Nets"));
  // Set after both tabs are added, so an index change caused by adding them does not reach
  // SubPageChanged, which would refresh the draft during construction.
  FSubPages->OnChange = [this](int Index) { SubPageChanged(Index); };
  layout->addWidget(FSubPages);
}

QWidget* TSendingPages::MakeDraftSubPage() {
  // Made without a parent; addTab in MakeDraftPage hands the page over to the tab widget.
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);

  QHBoxLayout* buttons = ButtonRow();
  FKontrollerDato = AddButton(page, QStringLiteral("Kontroller dato"));
  FVisForfald = AddButton(page, QStringLiteral("Vis forfald"));
  // ShowDateList changes this button's caption, so it gets a fixed object name that fits both
  // states.
  FVisForfald->setObjectName(QStringLiteral("VisForfald"));
  FSletKladde = AddButton(page, QStringLiteral("Slet kladde"));
  FImportFaktura = AddButton(page, QStringLiteral("Import Faktura"));
  for (QPushButton* button : {FKontrollerDato, FVisForfald, FSletKladde, FImportFaktura})
    buttons->addWidget(button);
  FSkipCheck = new QCheckBox(QStringLiteral("Kontrolleres IKKE Nets træk dato."), page);
  FErrorsOnlyCheck = new QCheckBox(QStringLiteral("Vis poster med fejl"), page);
  buttons->addSpacing(12);
  buttons->addWidget(FSkipCheck);
  buttons->addWidget(FErrorsOnlyCheck);
  buttons->addStretch(1);
  layout->addLayout(buttons);

  auto* middle = new QHBoxLayout();
  FDraftGrid = new ui::TDataGrid(page);
  FDraftGrid->setObjectName(QStringLiteral("DraftGrid"));
  FDraftGrid->LayoutSection = QStringLiteral("OpkKladde");
  FDraftGrid->ConfirmDelete = false;
  // The Nets date is read-only because it is derived: leaving Forfald makes DraftColumnExit work
  // it out. The Konto column holds FLookupSource as a raw pointer, which is why the destructor
  // detaches the grid before that source is freed.
  FDraftGrid->SetColumns(
      {{.FieldName = u"Konto",
        .Width = 90,
        .LookupSource = FLookupSource.get(),
        .LookupKeyField = u"Konto",
        .LookupColumns = {u"Konto", u"PBSStatus", u"Navn", u"PostNr", u"ByNavn", u"Telefon"},
        .LookupRows = 16},
       {.FieldName = u"Dato", .Title = QStringLiteral("Bilagsdato"), .Width = 85},
       {.FieldName = u"Forfald", .Title = QStringLiteral("Forfaldsdato"), .Width = 90},
       {.FieldName = u"PBSOpkDato",
        .Title = QStringLiteral("Nets trækdato"),
        .Width = 95,
        .ReadOnly = true},
       {.FieldName = u"FakturaNr", .Width = 90},
       {.FieldName = u"Belob", .Title = QStringLiteral("Beløb"), .Width = 120},
       {.FieldName = u"Tekst", .Width = 250},
       {.FieldName = u"Status", .Width = 80}});
  FDraftGrid->SetShowFooter(true);
  FDraftGrid->SetDataSource(FDM.DSAdvisKladde);
  // StatusColor returns the colour and writes Style.Bold through its reference parameter, so both
  // come from the one Status value: "FEJL_KF" gives a bold red row.
  FDraftGrid->SetOnRowStyle([](dataset::TDataSet* DataSet, ui::TRowStyle& Style) {
    Style.Color = StatusColor(DataSet->FieldByName(u"Status")->AsString(), Style.Bold);
  });
  FDraftGrid->OnColExit = [this](ui::TDataGrid*, dataset::TField* Field) {
    DraftColumnExit(Field);
  };
  FDraftGrid->OnFooter = [this](ui::TDataGrid*) { DraftFooter(); };
  // DraftFooter puts its sum off while the grid is hidden; this filter sees the Show event that
  // lets it catch up.
  FDraftGrid->installEventFilter(this);
  middle->addWidget(FDraftGrid, 1);
  FDateList = new QListWidget(page);
  FDateList->setObjectName(QStringLiteral("DateList"));
  // As wide as its longest line with a date, so that no reasoning is cut;
  // the grid beside it keeps its first column, the customer, in view.
  {
    const QFontMetrics metrics = FDateList->fontMetrics();
    // Only the two texts below are measured. A longer line added to the log does not widen the
    // list by itself.
    int widest = 0;
    for (const char* line : {"Beregning af Nets dato og forfaldsdato. Dagsdato:  00.00.0000",
                             "Forfaldsdato før check af tidligere opkrævninger  00.00.0000"})
      widest = std::max(widest, metrics.horizontalAdvance(QString::fromUtf8(line)));
    // Frame on both sides, room for a scroll bar and 12 pixels of air are added. A widest text of
    // 400 with a frame of 1 and a scroll bar of 16 gives 400 + 2 + 16 + 12 = 430.
    FDateList->setFixedWidth(widest + 2 * FDateList->frameWidth() +
                             FDateList->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 12);
  }
  // ToggleDateList and DateLogChanged ask isHidden, which is about this explicit hide and not
  // about whether the sub-page happens to be on screen. Without the call the first click would
  // hide the list instead of showing it.
  FDateList->hide();
  middle->addWidget(FDateList);
  layout->addLayout(middle, 1);

  FDraftNavigator = new ui::TDBNavigator(page);
  FDraftNavigator->SetDataSource(FDM.DSAdvisKladde);
  FDraftNavigator->SetVisibleButtons({ui::nbFirst, ui::nbPrior, ui::nbNext, ui::nbLast,
                                      ui::nbInsert, ui::nbDelete, ui::nbPost, ui::nbRefresh});
  FDraftNavigator->ConfirmDelete = false;
  FDraftNavigator->OnClick = [this](ui::TDBNavigator*, ui::TNavigateBtn Button) {
    if (Button == ui::nbInsert) FDraftGrid->BeginTyping();
  };
  layout->addWidget(FDraftNavigator, 0, Qt::AlignLeft);

  // The customer of the current line.
  auto* customer = new QGridLayout();
  const auto label = [&](const QString& Text, int Row, int Column) {
    customer->addWidget(new QLabel(Text, page), Row, Column);
  };
  const auto edit = [&](dataset::TDataSource* Source, const char16_t* Field, int Row, int Column,
                        int Span = 1) {
    auto* control = new ui::TDBEdit(page);
    control->setObjectName(ui::QStr(Field));
    control->SetDataSource(Source);
    control->SetDataField(Field);
    customer->addWidget(control, Row, Column, 1, Span);
    return control;
  };
  label(QStringLiteral("Navn"), 0, 0);
  edit(FDM.DSStamOplKladde, u"Navn", 0, 1);
  label(QStringLiteral("Adresse"), 1, 0);
  edit(FDM.DSStamOplKladde, u"Adresse1", 1, 1);
  label(QStringLiteral("Postnr"), 2, 0);
  edit(FDM.DSStamOplKladde, u"PostNr", 2, 1);
  label(QStringLiteral("Nets Status"), 3, 0);
  edit(FDM.DSStamOplKladde, u"PBSStatus", 3, 1);
  auto* notat = new ui::TDBMemo(page);
  notat->setObjectName(QStringLiteral("Notat"));
  notat->SetDataSource(FDM.DSStamOplKladde);
  notat->SetDataField(u"Notat");
  notat->SetReadOnly(true);
  notat->setMaximumHeight(100);
  // The memo spans rows 0 to 3 beside the four customer fields, which leaves row 4 of the same
  // column free for the F2 hint.
  customer->addWidget(notat, 0, 2, 4, 1);
  label(QStringLiteral("UnikID:"), 4, 0);
  edit(FDM.DSAdvisKladde, u"UnikID", 4, 1);
  customer->addWidget(
      new QLabel(QStringLiteral("Tryk på F2 for at kopiere den linie curseren er placeret på."),
                 page),
      4, 2);
  customer->setColumnStretch(1, 1);
  customer->setColumnStretch(2, 2);
  layout->addLayout(customer);

  ui::OnClick(FKontrollerDato, [this] { KontrollerDato(); });
  ui::OnClick(FVisForfald, [this] { ToggleDateList(); });
  ui::OnClick(FSletKladde, [this] { SletKladde(); });
  ui::OnClick(FImportFaktura, [this] { ImportFaktura(); });
  ui::OnClick(FSkipCheck, [this] { SkipCheckClicked(); });
  ui::OnClick(FErrorsOnlyCheck, [this] { ErrorsOnlyClicked(); });
  return page;
}

void TSendingPages::DraftPageEntered() {
  // The flag is the window's; the box shows it as it stands.
  FSkipCheck->setChecked(SkipEarlierCollectionCheck());
  // A computation closed while the page was away is gone: "Send til Nets"
  // starts over.
  if (FSubPages->currentIndex() == 1 && !FDM.QueryOpk->Active()) CollectionEntered();
}

void TSendingPages::CopyDraftLine() {
  morvat::TMORVATTable& draft = *FDM.TAdvisKladde;
  if (!draft.Active()) return;
  // A line in edit is posted first (its own errors stop the copy).
  draft.CheckBrowseMode();
  // Tested after the post above, since an empty draft has no current line to copy from.
  if (draft.IsEmpty()) return;
  // The copy is written through a second table object, so the draft stays on its line and can be
  // read while the new row is filled. Only the fields listed below are carried over; Status and
  // UnikID are not among them.
  morvat::TMORVATTable& copy = *FDM.TAdvisKladde2;
  if (!copy.Active()) copy.Open();
  copy.Insert();
  try {
    for (const char16_t* name : {u"Konto", u"Tekst", u"FakturaNr", u"BilagsNr", u"Belob", u"Dato",
                                 u"Forfald", u"PBSOpkDato"})
      copy.FieldByName(name)->SetValue(draft.FieldByName(name)->Value());
    copy.Post();
  } catch (...) {
    // Takes the second table out of insert again, so a failed copy does not leave a half-filled
    // row waiting for the next use. The error goes on to the caller, and the computation stays
    // open because nothing was added.
    copy.Cancel();
    throw;
  }
  // A line added closes the computation, as one typed does.
  FDM.QueryOpk->Close();
  // The row was added through the other table object, so the draft has to read again before its
  // grid can show it.
  draft.Refresh();
}

void TSendingPages::KontrollerDato() {
  // A line in edit is posted first so that the recheck meets it as a stored row. The dates are
  // worked out before ValidateDraft, which then judges the new ones; ImportFaktura keeps the same
  // order.
  FDM.TAdvisKladde->CheckBrowseMode();
  RecheckCollectionDates(FDM);
  FDM.ValidateDraft();
}

void TSendingPages::ToggleDateList() {
  ShowDateList(FDateList->isHidden());
}

void TSendingPages::ShowDateList(bool Visible) {
  // Hiding leaves both the items and the flag untouched. The whole log is read only when the list
  // is about to be seen and has missed changes.
  if (Visible && FDateListStale) {
    FDateListStale = false;
    FDateList->clear();
    const rtl::TWideStringList& lines = CollectionDateLog().Lines;
    for (int i = 0; i < lines.Count(); ++i)
      FDateList->addItem(ui::QStr(lines.Strings(i)));
  }
  FDateList->setVisible(Visible);
  FVisForfald->setText(Visible ? QStringLiteral("Fjern forfald") : QStringLiteral("Vis forfald"));
  // The narrower grid still shows the customer of each line: it scrolls back
  // to its first column once the list has taken its room.
  if (Visible) {
    // Showing the list merely posts a layout request. Handling it now gives the grid its narrower
    // width before the scroll bar is set; otherwise the resize would come after the scrolling and
    // could undo it.
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    FDraftGrid->View()->horizontalScrollBar()->setValue(0);
  }
}

void TSendingPages::DateLogChanged() {
  // Hidden, the list is filled when it is shown again (a recheck writes
  // seven entries for every draft line).
  if (FDateList->isHidden()) {
    FDateListStale = true;
    return;
  }
  const rtl::TWideStringList& lines = CollectionDateLog().Lines;
  if (lines.Count() == FDateList->count() + 1) {
    FDateList->addItem(ui::QStr(lines.Strings(lines.Count() - 1)));
  } else {
    FDateList->clear();
    for (int i = 0; i < lines.Count(); ++i)
      FDateList->addItem(ui::QStr(lines.Strings(i)));
  }
  // Painted at once, because a long recheck can add many lines before control returns to the event
  // loop.
  ui::RepaintNow(FDateList);
}

void TSendingPages::SletKladde() {
  if (!Confirmed(u"Slet alle poster i kladden. Kan ikke fortrydes.")) return;
  morvat::TMORVATTable& draft = *FDM.TAdvisKladde;
  // A line in edit is dropped, not posted: it is to be deleted anyway, and a posting error would
  // stop the whole command.
  if (dataset::IsEditState(draft.State())) draft.Cancel();
  {
    // Line by line from the first: the lines the draft shows (with its
    // filter, only those); an error stops at its line, the lines before
    // stay deleted.
    draft.DisableControls();
    // Used as a scope guard, not as an owner: the deleter switches the controls on again and does
    // not free the table. It also runs when a Delete throws, and the inner block ends before
    // Refresh so that the grid follows the fresh rows.
    const std::unique_ptr<dataset::TDataSet, void (*)(dataset::TDataSet*)> enable(
        &draft, [](dataset::TDataSet* DataSet) { DataSet->EnableControls(); });
    draft.First();
    // After a delete the following row becomes current, so the loop needs no Next. Each delete
    // also fires AfterDelete, which closes the computation.
    while (!draft.IsEmpty())
      draft.Delete();
  }
  draft.Refresh();
}

void TSendingPages::ImportFaktura() {
  if (!Confirmed(std::u16string(u"Indlæs CSV/TXT fil med fakturaer.") + LineBreak +
                 u"Husk at kontrollere kladden efter import."))
    return;
  FDM.TAdvisKladde->CheckBrowseMode();
  // A setting containing "*.*" is a place to look, anything else is the file itself.
  // "C:\Import\*.*" opens the dialog from there, while "C:\Import\fakt.csv" is imported without
  // asking.
  std::u16string path = SystemText(FDM, u"FakImport");
  if (path.find(u"*.*") != std::u16string::npos) {
    const ui::TOpenDialogOptions options{.StartPath = ui::QStr(path)};
    const std::optional<QString> chosen =
        ChooseFile ? ChooseFile(options) : ui::OpenFileDialog(options);
    if (!chosen) return;
    path = ui::U16(*chosen);
  }
  // When the import reports false, the draft is neither rechecked nor validated.
  if (!ImportInvoices(FDM, path)) return;
  RecheckCollectionDates(FDM);
  FDM.ValidateDraft();
}

void TSendingPages::SkipCheckClicked() {
  ShowDateList(false);
  SetSkipEarlierCollectionCheck(FSkipCheck->isChecked());
}

void TSendingPages::ErrorsOnlyClicked() {
  morvat::TMORVATTable& draft = *FDM.TAdvisKladde;
  if (FErrorsOnlyCheck->isChecked()) {
    draft.SetFilter(u"Status <> 'OK'");
    draft.SetFiltered(true);
  } else {
    // The filter text stays on the table; only its use is switched off.
    draft.SetFiltered(false);
  }
}

void TSendingPages::DraftColumnExit(dataset::TField* Field) {
  morvat::TMORVATTable& draft = *FDM.TAdvisKladde;
  // Only a line being typed: one merely looked at changes nothing.
  if (Field == nullptr || !dataset::IsEditState(draft.State())) return;
  const std::u16string& name = Field->FieldName();
  if (name == u"Forfald") {
    // The collection date depends on the customer as well as the due date, so both are read from
    // the line as typed so far. The result is set in the line still in edit and is stored when
    // that line is posted.
    const rtl::TDateTime date = NetsCollectionDate(FDM, draft.FieldByName(u"Konto")->AsString(),
                                                   draft.FieldByName(u"Forfald")->AsDateTime());
    draft.FieldByName(u"PBSOpkDato")->SetAsDateTime(date);
  } else if (name == u"FakturaNr") {
    FDM.TSystem->First();
    // With this setting off the Status of the line is left as it stands.
    if (!FDM.TSystem->FieldByName(u"KladdeChkKtoFakt")->AsBoolean()) return;
    morvat::TMORVATTable& sent = *FDM.TAdvisLog2;
    // FindKey matches its values against the current index in order, so the index must be chosen
    // first and the values given as Konto, then FakturaNr.
    sent.SetIndexName(u"KontoFaktIdx");
    const bool collected =
        sent.FindKey({dataset::Variant(draft.FieldByName(u"Konto")->AsString()),
                      dataset::Variant(draft.FieldByName(u"FakturaNr")->AsString())});
    // An invoice number already in the log for this customer turns the line red through
    // StatusColor. Otherwise the status is emptied, which also removes an earlier mark once the
    // number is corrected.
    draft.FieldByName(u"Status")->SetAsString(collected ? u"FEJL_KF" : u"");
  }
}

void TSendingPages::DraftFooter() {
  // The sum is read when the grid shows (a hidden grid's refills would
  // each sum the whole draft for nothing).
  if (!FDraftGrid->isVisible()) {
    FFooterStale = true;
    return;
  }
  FFooterStale = false;
  morvat::TMORVATQuery& sum = *FDM.QuerySumKladde;
  // An open query keeps its old result; closing and opening runs the sum again on the draft as it
  // is now.
  sum.Close();
  sum.Open();
  FDraftGrid->SetFooterText(u"Belob", DraftTotalText(sum.FieldByName(u"Belob")->AsFloat()));
}

bool TSendingPages::eventFilter(QObject* Watched, QEvent* Event) {
  if (Event->type() == QEvent::Show) {
    // Qt has already marked the grid visible when it sends Show, so DraftFooter does not put the
    // sum off a second time. The call is guarded because an exception must not travel through Qt's
    // event dispatch.
    if (Watched == FDraftGrid && FFooterStale) ui::Guarded([this] { DraftFooter(); });
  }
  // The event is only observed; the base class lets it continue to the grid.
  return QObject::eventFilter(Watched, Event);
}

// ---- The collection sub-page

QWidget* TSendingPages::MakeCollectionSubPage() {
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  QHBoxLayout* buttons = ButtonRow();
  FBeregnData = AddButton(page, QStringLiteral("Beregn data"));
  FUdskriv = AddButton(page, QStringLiteral("Udskriv"));
  FSendEmail = AddButton(page, QStringLiteral("Send e-mail"));
  FDanFil = AddButton(page, QStringLiteral("Dan fil til Nets"));
  FSendFil = AddButton(page, QStringLiteral("Send fil til Nets"));
  FOpdaterKladde = AddButton(page, QStringLiteral("Opdater kladde"));
  for (QPushButton* button : {FBeregnData, FUdskriv, FSendEmail, FDanFil, FSendFil, FOpdaterKladde})
    buttons->addWidget(button);
  buttons->addStretch(1);
  layout->addLayout(buttons);

  FCollectionGrid = new ui::TDataGrid(page);
  FCollectionGrid->setObjectName(QStringLiteral("CollectionGrid"));
  FCollectionGrid->SetReadOnly(true);
  FCollectionGrid->SetColumns(
      {{.FieldName = u"PbsOpkDato", .Title = QStringLiteral("PBS dato"), .Width = 90},
       {.FieldName = u"Konto", .Width = 90},
       {.FieldName = u"Navn", .Width = 280},
       {.FieldName = u"Beløb", .Width = 120},
       {.FieldName = u"Antal", .Width = 60}});
  FCollectionGrid->SetGroupFieldName(u"PbsOpkDato");
  FCollectionGrid->SetDataSource(FDM.DSQueryOpk);
  layout->addWidget(FCollectionGrid, 1);
  FCollectionNavigator = new ui::TDBNavigator(page);
  FCollectionNavigator->SetDataSource(FDM.DSQueryOpk);
  FCollectionNavigator->SetVisibleButtons({ui::nbFirst, ui::nbPrior, ui::nbNext, ui::nbLast});
  layout->addWidget(FCollectionNavigator, 0, Qt::AlignLeft);

  ui::OnClick(FBeregnData, [this] { BeregnData(); });
  ui::OnClick(FUdskriv, [this] { Udskriv(); });
  ui::OnClick(FSendEmail, [this] { SendEmail(); });
  ui::OnClick(FDanFil, [this] { DanOpkraevningsFil(); });
  ui::OnClick(FSendFil, [this] { SendOpkraevningsFil(); });
  ui::OnClick(FOpdaterKladde, [this] { OpdaterKladde(); });
  return page;
}

void TSendingPages::SubPageChanged(int Index) {
  // The sub-page has changed even when the draft cannot be read again (a
  // line in edit that cannot be posted): its states and the warning follow
  // all the same, the error is shown after them.
  std::exception_ptr failure;
  try {
    FDM.TAdvisKladde->Refresh();
  } catch (...) {
    failure = std::current_exception();
  }
  // Opening the tab starts over from "Beregn data" even when the computation is still open,
  // whereas DraftPageEntered keeps the buttons in that case.
  if (Index == 1) CollectionEntered();
  if (SkipEarlierCollectionCheck()) ShowText(SkipWarning);
  if (failure) std::rethrow_exception(failure);
}

void TSendingPages::CollectionEntered() {
  FBeregnData->setEnabled(true);
  for (QPushButton* button : {FUdskriv, FSendEmail, FDanFil})
    button->setEnabled(false);
  // A collection file written and not yet booked, also in an earlier run
  // of the program, can still be sent and booked.
  const bool written = FakOpdat();
  FSendFil->setEnabled(written);
  FOpdaterKladde->setEnabled(written);
}

bool TSendingPages::ComputationOpen() {
  if (FDM.QueryOpk->Active()) return true;
  ShowText(ChangedSinceComputed);
  CollectionEntered();
  return false;
}

void TSendingPages::SetCollectionButton(TCollectionButton Which, bool Enabled) {
  // There is no default case: a new button value needs its own case here, or the builder's request
  // does nothing.
  switch (Which) {
    case TCollectionButton::Udskriv:
      FUdskriv->setEnabled(Enabled);
      break;
    case TCollectionButton::SendFil:
      FSendFil->setEnabled(Enabled);
      break;
    case TCollectionButton::SendEmail:
      FSendEmail->setEnabled(Enabled);
      break;
    case TCollectionButton::DanFil:
      FDanFil->setEnabled(Enabled);
      break;
    case TCollectionButton::OpdaterKladde:
      FOpdaterKladde->setEnabled(Enabled);
      break;
  }
}

bool TSendingPages::FakOpdat() {
  // The pages are made before the data are opened.
  if (!FDM.TSystem->Active()) return false;
  FDM.TSystem->First();
  return FDM.TSystem->FieldByName(u"FakOpdat")->AsBoolean();
}

void TSendingPages::Status(const QString& Text) {
  // An empty function is allowed; the text is then dropped.
  if (FSetStatusText) FSetStatusText(Text);
}

void TSendingPages::BeregnData() {
  // No button is switched here; the builder does that through the SetButtonEnabled hook.
  FSending.ComputeDraft();
}

void TSendingPages::Udskriv() {
  if (!ComputationOpen()) return;
  // A filter left on this query from earlier use would narrow what is read from it.
  FDM.QueryOpk3->SetFiltered(false);
  FReports.PrintReport(CollectionReport, /*ShowPrintDialog=*/true);
  Status(QStringLiteral("Data er udskrevet"));
}

void TSendingPages::SendEmail() {
  // Checked before the question, so the user is not asked to confirm a mailing that cannot start.
  if (!ComputationOpen()) return;
  if (!Confirmed(
          u"Send e-mail med advisering til kunder. Vent til der vises status for forsendelsen."))
    return;
  FDM.TSystem->First();
  if (FDM.TSystem->FieldByName(u"BenytOutLook")->AsBoolean())
    FAdvice.SendAdviceViaOutlook();
  else
    FAdvice.SendAdviceMails(/*ShowSummary=*/true);
}

void TSendingPages::DanOpkraevningsFil() {
  if (!ComputationOpen()) return;
  if (!FSending.BuildCollectionFile()) return;
  // Read after the build, because sending and booking follow the stored flag and not the builder's
  // return value. Printing, mailing and writing go off together, so doing them again takes a new
  // computation.
  const bool written = FakOpdat();
  FUdskriv->setEnabled(false);
  FSendEmail->setEnabled(false);
  FDanFil->setEnabled(false);
  FSendFil->setEnabled(written);
  FOpdaterKladde->setEnabled(written);
  Status(QStringLiteral("Fil til Nets er dannet, send den via Nets postkasse.."));
}

void TSendingPages::SendOpkraevningsFil() {
  if (!Confirmed(u"Send opkrævnings fil til Nets.")) return;
  // There is no check for an open computation, since the file may come from an earlier run. If the
  // mailbox does not open, the buttons stay and the user can try again.
  if (!OpenMailbox(u"Opkrævninger sendt")) return;
  FDanFil->setEnabled(false);
  // Off for now only: entering the sub-page again turns it on while FakOpdat is still set.
  FSendFil->setEnabled(false);
  FOpdaterKladde->setEnabled(FakOpdat());
  Status(QStringLiteral("Data er klar til at blive opdateret, hvis kvittering fra Nets er ok."));
}

void TSendingPages::OpdaterKladde() {
  const ui::TWaitCursor hourglass;
  if (!FSending.MoveDraftToLog()) return;
  // The booked lines have left the draft, so it is read again, and the computation made from them
  // is closed. "Beregn data" is not in the list below and stays available for the next round.
  FDM.TAdvisKladde->Refresh();
  FDM.QueryOpk->Close();
  for (QPushButton* button : {FUdskriv, FSendEmail, FDanFil, FSendFil, FOpdaterKladde})
    button->setEnabled(false);
  Status(QStringLiteral("Data er opdateret."));
}

QPushButton* TSendingPages::Button(const QString& Caption, bool Agreement) const {
  if (Agreement) {
    for (QPushButton* button : {FDanAftaler, FUdskrivAftaler, FDanAftaleFil, FSendAftaleFil})
      if (button->text() == Caption) return button;
    return nullptr;
  }
  // Either caption finds the button whichever one it shows at the moment. The other buttons are
  // compared by their current text, and an unknown caption gives null.
  if (Caption == QStringLiteral("Vis forfald") || Caption == QStringLiteral("Fjern forfald"))
    return FVisForfald;
  for (QPushButton* button : {FKontrollerDato, FSletKladde, FImportFaktura, FBeregnData, FUdskriv,
                              FSendEmail, FDanFil, FSendFil, FOpdaterKladde})
    if (button->text() == Caption) return button;
  return nullptr;
}

}  // namespace tolva
