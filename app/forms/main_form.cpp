/*
 * Puts together the program's main window and routes its menu entries, keys and page changes to
 * the pages and to the import, export and backup operations. Construction makes the widgets
 * without data; SetDataModule then fills the host pages and installs their hooks, and until it has
 * run FDM is null. Page changes arrive at MainPageChanged, which applies the rules of the page
 * left, refreshes the open views and then applies the rules of the page entered. Showing and
 * activating the window read the settings row again, inside Guarded so that a failure does not
 * escape into Qt's event handling.
 */
#include "app/forms/main_form.h"

#include <QCloseEvent>
#include <QEvent>
#include <QFormLayout>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/advice_mail.h"
#include "app/app_clock.h"
#include "app/app_helpers.h"
#include "app/app_messages.h"
#include "app/collection_dates.h"
#include "app/data_module.h"
#include "app/forms/customer_page.h"
#include "app/forms/receive_page.h"
#include "app/forms/sending_pages.h"
#include "app/forms/settings_pages.h"
#include "app/forms/sql_form.h"
#include "app/imp_exp.h"
#include "app/invoice_import.h"
#include "app/report_routing.h"
#include "app/reports.h"
#include "app/settings_actions.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/format_settings.h"
#include "platform/ui/qt_text.h"
#include "platform/ui/shell.h"
#include "platform/ui/wait.h"

namespace tolva {

namespace {

// Decodes the literal as UTF-8, since captions hold Danish letters such as the one in
// "opkrævninger".
QString MainText(const char* Utf8) {
  return QString::fromUtf8(Utf8);
}

// The main pages by index.
constexpr int ProgramPageIndex = 0;
// The indexes follow the order of the addTab calls in the constructor. Moving a tab without
// changing its constant would make MainPageChanged apply another page's rules.
constexpr int CustomerPageIndex = 1;
constexpr int AgreementPageIndex = 2;
constexpr int DraftPageIndex = 3;
constexpr int ReceivePageIndex = 4;
constexpr int SettingsPageIndex = 5;
// "Generel setup" among the settings pages.
constexpr int GeneralSetupIndex = 1;

// File names taken from the settings are cut to this length.
constexpr std::size_t MaxSettingsFileName = 200;

// The page gets no layout here. The constructor gives SettingsPage one itself, and SetDataModule
// hands the other hosts to the classes that fill them.
QWidget* EmptyHostPage(QWidget* Parent, const char* Name) {
  auto* page = new QWidget(Parent);
  page->setObjectName(MainText(Name));
  return page;
}

// An inserted row counts as well as an edited one. Either holds values not yet posted, which
// closeEvent must save before the window goes.
bool SettingsEditing(const dataset::TDataSet& DataSet) {
  return DataSet.State() == dataset::dsEdit || DataSet.State() == dataset::dsInsert;
}

}  // namespace

QString ApplicationCaption() {
  return QString::fromUtf8("TOLVA Nets LeverandørService");
}

TMainForm::TMainForm(QWidget* Parent) : QMainWindow(Parent) {
  setObjectName(QStringLiteral("MainForm"));
  setWindowTitle(ApplicationCaption());
  MakeMenu();

  MainPages = new ui::TPageControl(this);
  MainPages->addTab(MakeProgramPage(), MainText("Program"));
  CustomerPage = new TCustomerPage(MainPages);
  MainPages->addTab(CustomerPage, MainText("Kunder"));
  AgreementPage = EmptyHostPage(MainPages, "AgreementPage");
  MainPages->addTab(AgreementPage, MainText("Send aftaler"));
  DraftPage = EmptyHostPage(MainPages, "DraftPage");
  MainPages->addTab(DraftPage, MainText("Indtast og send opkrævninger"));
  ReceivePage = EmptyHostPage(MainPages, "ReceivePage");
  MainPages->addTab(ReceivePage, MainText("Modtag aftaler og indbetalinger"));
  SettingsPage = EmptyHostPage(MainPages, "SettingsPage");
  // SetDataModule adds the settings pages through SettingsPage->layout(), so the layout has to
  // exist before the data module arrives.
  auto* settingsLayout = new QVBoxLayout(SettingsPage);
  settingsLayout->setContentsMargins(0, 0, 0, 0);
  MainPages->addTab(SettingsPage, MainText("Tilpasning"));
  setCentralWidget(MainPages);
  // FormShow takes each control listed here back to its first page. SetDataModule appends the
  // sub-pages of the settings and of the sending pages once they are made.
  PageControls = {MainPages, CustomerPage->SubPages};
  // Set after the tabs are added: the first addTab already changes the current page, and
  // MainPageChanged writes to StatusBar1, which is made below.
  MainPages->OnChange = [this](int PageIndex) { MainPageChanged(PageIndex); };

  // Panel 0 shows the company name, panel 1 the date and panel 2 the workflow messages.
  StatusBar1 = new ui::TStatusBar({250, 150, 50}, this);
  setStatusBar(StatusBar1);
  MakeShortcuts();
  ui::SetFixedSizeCentred(this, 1010, 740);
}

// Defined here because the unique_ptr members need their classes complete, and the header only
// declares them. Members go in reverse order of declaration, so the pages are freed before the
// advice mail and the reports they were made with.
TMainForm::~TMainForm() = default;

// The stretches above and below hold the titles and the picture in the middle, and push the
// version label to the bottom right. The label stays empty until FormShow fills it.
QWidget* TMainForm::MakeProgramPage() {
  auto* page = new QWidget(MainPages);
  page->setObjectName(MainText("ProgramPage"));
  auto* layout = new QVBoxLayout(page);
  layout->addStretch();
  auto* product = new QLabel(MainText("TOLVA"), page);
  QFont big = product->font();
  big.setPixelSize(72);
  big.setBold(true);
  product->setFont(big);
  layout->addWidget(product, 0, Qt::AlignCenter);
  auto* service = new QLabel(MainText("LeverandørService via Nets"), page);
  QFont medium = service->font();
  medium.setPixelSize(24);
  service->setFont(medium);
  layout->addWidget(service, 0, Qt::AlignCenter);
  layout->addWidget(ui::MakePicture(page), 0, Qt::AlignCenter);
  layout->addStretch();
  VersionLabel = new QLabel(page);
  layout->addWidget(VersionLabel, 0, Qt::AlignRight | Qt::AlignBottom);
  return page;
}

void TMainForm::MakeMenu() {
  QMenuBar* bar = menuBar();
  // Drops the checked flag that triggered carries and returns the action, so that an entry can be
  // added, connected and kept in one expression.
  const auto command = [this](QAction* Action, std::function<void()> Handler) {
    ui::On(Action, &QAction::triggered, [Handler](bool) { Handler(); });
    return Action;
  };
  command(bar->addAction(MainText("Afslut program")), [this] { close(); });
  command(bar->addAction(MainText("Udskrifter")), [this] { ShowReports(); });

  QMenu* files = bar->addMenu(MainText("Import/Eksport"));
  command(files->addAction(MainText("Import af kunder && faktura")),
          [this] { ImportCustomersAndInvoices(); });
  command(files->addAction(MainText("Eksport af kunder && indbetalinger")),
          [this] { ExportCustomersAndPayments(); });
  command(files->addAction(MainText("Import af kunder")), [this] { ImportCustomersCommand(); });
  command(files->addAction(MainText("Import af faktura")), [this] { ImportInvoicesCommand(); });
  command(files->addAction(MainText("Eksport af kunder")), [this] { ExportCustomersCommand(); });
  command(files->addAction(MainText("Eksport af indbetalinger")),
          [this] { ExportPaymentsCommand(); });
  command(files->addAction(MainText("Import fra BS-Format til kladde")),
          [this] { ImportFixedColumnCommand(); });

  QMenu* programs = bar->addMenu(MainText("Eksterne programmer"));
  for (std::size_t n = 0; n < ProgramItems.size(); ++n) {
    // The caption counts from 1 and RunProgram from 0: "Program 1" passes n = 0. Each entry stays
    // hidden until ShowProgramItems finds a name for it.
    ProgramItems[n] = command(programs->addAction(QStringLiteral("Program %1").arg(n + 1)),
                              [this, n] { RunProgram(static_cast<int>(n)); });
    ProgramItems[n]->setVisible(false);
  }
  // The entries follow the settings as they are when the menu opens, not
  // only as they were when the window was shown.
  connect(programs, &QMenu::aboutToShow, this,
          [this] { ui::Guarded([this] { ShowProgramItems(); }); });

  QMenu* backup = bar->addMenu(MainText("Sikkerhedskopiering"));
  command(backup->addAction(MainText("Sikkerhedskopi")), [this] {
    if (FDM != nullptr) BackupDatabase(*FDM, ProgramFolder(), /*Silent=*/false);
  });
  command(backup->addAction(MainText("Indlæs sikkerhedskopi")), [this] {
    if (FDM == nullptr) return;
    // Without a hook the restore opens the data through the program's own
    // OpenDatabase, which asks the upgrade questions for an older backup.
    RestoreDatabase(*FDM, ProgramFolder(), RestoreHooks);
  });
}

void TMainForm::MakeShortcuts() {
  ui::AddShortcut(this, QKeySequence(Qt::Key_F4), [this] {
    // The customer page must be the current one before EnterSearch, because a field on a hidden
    // page cannot hold the keyboard focus.
    MainPages->setCurrentIndex(CustomerPageIndex);
    CustomerPage->EnterSearch();
  });
  // F7 and F8 move the customer without changing the page, whichever one is shown.
  ui::AddShortcut(this, QKeySequence(Qt::Key_F7), [this] { CustomerPage->PriorCustomer(); });
  ui::AddShortcut(this, QKeySequence(Qt::Key_F8), [this] { CustomerPage->NextCustomer(); });
  ui::AddShortcut(this, QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_F12),
                  [this] { ToggleReportDesignMode(); });
  ui::AddShortcut(this, QKeySequence(Qt::Key_F2), [this] {
    // The hook is read when the key is pressed, so setting another one later needs no new
    // shortcut. Without a hook F2 does nothing.
    if (OnCopyDraftLine) OnCopyDraftLine();
  });
  ui::AddShortcut(this, QKeySequence(Qt::CTRL | Qt::Key_F11), [this] { VisKnapperSQLExecute(); });
  ui::AddShortcut(this, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S), [this] {
    // SettingsPages is null until SetDataModule has made it, though the shortcut exists from
    // construction on.
    if (SettingsPages != nullptr) SettingsPages->EnableResetButtons();
  });
}

// Call it once with a data module: a further call would add another set of settings pages to the
// layout and more entries to PageControls. Null clears FDM and leaves the pages as they are.
void TMainForm::SetDataModule(TDM* DM) {
  FDM = DM;
  if (DM == nullptr) return;
  CustomerPage->Bind(*DM);

  SettingsPages = new TSettingsPages(*DM, ProgramFolder(), SettingsPage);
  SettingsPage->layout()->addWidget(SettingsPages);
  SetupPages = SettingsPages->Pages();
  // The longer settings pages scroll within the window's fixed height
  // (their own scroll areas, under their navigators).
  SetupPages->setCurrentIndex(0);
  TabSheet7 = SetupPages->widget(GeneralSetupIndex);
  PageControls.push_back(SetupPages);
  // Ctrl+Alt+S is the window's, on whichever page: the settings pages' own
  // key would only work while they are shown, and two would cancel out.
  for (QShortcut* shortcut : SettingsPages->findChildren<QShortcut*>())
    shortcut->setEnabled(false);
  // The controls are found by field name and the button by caption. A cast gives null when the
  // control is of another class, so users of these members must allow for null.
  EditEmailHost = qobject_cast<ui::TDBEdit*>(SettingsPages->Control(MainText("EmailHost")));
  ButtonTestEmail = SettingsPages->Button(MainText("Send test e-mail"));
  CheckBenytPostTxt =
      qobject_cast<ui::TDBCheckBox*>(SettingsPages->Control(MainText("BenytPostTxt")));
  MemoOutLookTxt = qobject_cast<ui::TDBMemo*>(SettingsPages->Control(MainText("BenytOutLookTxt")));
  // The label is reached through the form layout that pairs it with the memo. LabelOutLookTxt
  // keeps its null when the memo is missing or lies in another kind of layout.
  if (MemoOutLookTxt != nullptr)
    if (auto* form = qobject_cast<QFormLayout*>(MemoOutLookTxt->parentWidget()->layout()))
      LabelOutLookTxt = qobject_cast<QLabel*>(form->labelForField(MemoOutLookTxt));

  // The order matters: the advice mail is made from the reports, and the sending pages from both.
  // Each step dereferences the pointers made before it.
  FReports = std::make_unique<TReports>(*DM, ProgramFolder());
  FAdviceMail = std::make_unique<TAdviceMail>(*DM, *FReports);
  // The window keeps ownership; the settings pages get a plain pointer.
  SettingsPages->AdviceMail = FAdviceMail.get();
  FSendingPages =
      std::make_unique<TSendingPages>(*DM, *FReports, *FAdviceMail, AgreementPage, DraftPage,
                                      [this](const QString& Text) { ShowStatus2(Text); });
  PageControls.push_back(FSendingPages->SubPages());
  // These lambdas look up the page object when called. The hooks are public, so a caller may
  // replace one or wrap it in its own function.
  OnAgreementPageEntered = [this] { FSendingPages->AgreementPageEntered(); };
  OnDraftPageEntered = [this] { FSendingPages->DraftPageEntered(); };
  OnCopyDraftLine = [this] { FSendingPages->CopyDraftLine(); };
  FReceivePage = std::make_unique<TReceivePage>(*DM, *FReports, ReceivePage);
  OnReceivePageEntered = [this] { FReceivePage->PageEntered(); };
}

bool TMainForm::DataOpen() const {
  // Both tests are needed: a data module can be attached while its datasets have stayed closed.
  return FDM != nullptr && FDM->TSystem->Active();
}

std::u16string TMainForm::ProgramFolder() const {
  return ui::U16(ui::ProgramFolder());
}

// ---- Show and activation

void TMainForm::ShowStatusPanels() {
  // FDM is used here without a check, so FormShow and FormActivate test DataOpen before calling.
  FDM->TSystem->First();
  StatusBar1->SetPanelText(0, ui::QStr(FDM->TSystem->FieldByName(u"FirmaNavn")->AsString()));
  // The date is written with the format settings in force at this moment, not with a fixed
  // pattern.
  const std::string today = rtl::FormatDateTime("ddddd", Today(), *rtl::FormatSettings());
  StatusBar1->SetPanelText(1, QStringLiteral("Dato: ") + ui::QAnsi(today));
  // A workflow message left by ShowStatus2 does not outlast the next show or activation.
  StatusBar1->SetPanelText(2, QString());
}

void TMainForm::FormShow() {
  // The datasets stay closed when the start could not make a folder or
  // upgrade the data; the window then shows no settings.
  if (!DataOpen()) return;
  ShowStatusPanels();
  VersionLabel->setText(QStringLiteral("Version 5.78 #01"));
  SetReportDesignMode(false);
  SetSkipEarlierCollectionCheck(false);
  EnsureReportRows(*FDM);
  // MainPages is in this list. When another main page was current, setting index 0 runs
  // MainPageChanged with its leave rules and refreshes before the lines below.
  for (QTabWidget* pages : PageControls)
    pages->setCurrentIndex(0);
  ShowProgramItems();
  SettingsPages->UpdateMailSettings();
}

void TMainForm::ShowProgramItems() {
  if (!DataOpen()) return;
  morvat::TMORVATTable& system = *FDM->TSystem;
  // The order must match ProgramItems and the fields in RunProgram: entry 0 takes its caption from
  // PlukIn01Navn and its path from PlukIn01.
  const char16_t* names[] = {u"PlukIn01Navn", u"PlukIn02Navn", u"PlukIn03Navn"};
  for (std::size_t n = 0; n < ProgramItems.size(); ++n) {
    const std::u16string name = system.FieldByName(names[n])->AsString();
    ProgramItems[n]->setText(ui::QStr(name));
    ProgramItems[n]->setVisible(!name.empty());
  }
}

void TMainForm::FormActivate() {
  if (!DataOpen()) return;
  ShowStatusPanels();
  const std::u16string name = FDM->TSystem->FieldByName(u"FirmaNavn")->AsString();
  // Without a company name the window carries the application's title.
  const QString caption = ui::QStr(std::u16string_view(name).substr(0, 50)).trimmed();
  // The name is cut to 50 characters and then trimmed, so a name made of spaces also gives the
  // application's title.
  setWindowTitle(caption.isEmpty() ? ApplicationCaption() : caption);
  repaint();
}

void TMainForm::TabSheet7Exit() {
  if (!DataOpen()) return;
  SettingsPageChanging(*FDM, GeneralSetupIndex);
}

void TMainForm::showEvent(QShowEvent* Event) {
  QMainWindow::showEvent(Event);
  // A spontaneous show comes from the window system, as when a minimised window is restored. The
  // set-up is for the program's own calls of show, so such events must not take the user back to
  // the first page.
  if (!Event->spontaneous()) ui::Guarded([this] { FormShow(); });
}

void TMainForm::changeEvent(QEvent* Event) {
  QMainWindow::changeEvent(Event);
  // Qt sends ActivationChange when activation is lost as well as gained; isActiveWindow picks out
  // the gain.
  if (Event->type() == QEvent::ActivationChange && isActiveWindow())
    ui::Guarded([this] { FormActivate(); });
}

void TMainForm::closeEvent(QCloseEvent* Event) {
  // Settings typed but not posted are kept; a post that fails keeps the
  // window open with the failure shown.
  const bool posted = ui::Guarded([this] {
    if (DataOpen() && SettingsEditing(*FDM->TSystem)) FDM->TSystem->Post();
  });
  // With nothing to post the guarded call still succeeds, so the window stays open only after a
  // failure.
  if (!posted) {
    Event->ignore();
    return;
  }
  QMainWindow::closeEvent(Event);
}

// ---- Pages

void TMainForm::MainPageChanged(int PageIndex) {
  // The page control reports just the new index, so FMainPage remembers the page being left. It is
  // updated before any rule runs.
  const int from = FMainPage;
  FMainPage = PageIndex;
  if (from == DraftPageIndex && PageIndex != DraftPageIndex && OnDraftPageLeft) OnDraftPageLeft();
  // The settings question belongs to "Generel setup" alone, so leaving from another settings
  // sub-page passes without it.
  if (from == SettingsPageIndex && PageIndex != SettingsPageIndex && SetupPages != nullptr &&
      SetupPages->currentIndex() == GeneralSetupIndex)
    TabSheet7Exit();
  StatusBar1->SetPanelText(2, QString());
  // Page changes before SetDataModule end here, with panel 2 emptied and the index remembered.
  if (FDM == nullptr) return;
  for (dataset::TDataSet* data : std::initializer_list<dataset::TDataSet*>{
           FDM->TDebJour, FDM->TDebJour2, FDM->TAdvisDeb, FDM->TAdvisDeb2, FDM->TAdvisLog,
           FDM->TAdvisLog2, FDM->TEmailLog, FDM->TEmailLog2, FDM->TStamOpl, FDM->TStamOpl2})
    // A pending customer that its post refuses stays open; the other views
    // and the page's own rules still follow.
    if (data->Active()) ui::Guarded([data] { data->Refresh(); });
  switch (PageIndex) {
    case CustomerPageIndex:
      // The statement returns to customer-number order each time the page is entered, whatever
      // index was in use before.
      FDM->TDebJour->SetIndexName(u"KontoIdx");
      break;
    case AgreementPageIndex:
      if (OnAgreementPageEntered) OnAgreementPageEntered();
      break;
    case DraftPageIndex: {
      // An export may have left its file's formats in force.
      rtl::TFormatSettings formats = *rtl::FormatSettings();
      // A copy is changed and set back as a whole, so the other formats keep their values. With
      // these an amount reads 12,50 and a date 05.03.2025. It must precede the hook, whose page
      // may already format or read values.
      formats.DateSeparator = '.';
      formats.ShortDateFormat = "dd.mm.yyyy";
      formats.DecimalSeparator = ',';
      rtl::SetFormatSettings(formats);
      if (OnDraftPageEntered) OnDraftPageEntered();
      break;
    }
    case ReceivePageIndex:
      // The receive page empties the result lines itself, unless a file
      // it read is still to be applied.
      if (OnReceivePageEntered)
        OnReceivePageEntered();
      else if (FDM->TLogFil->Active())
        FDM->ClearResultLog();
      break;
    default:
      break;
  }
}

void TMainForm::ShowStatus2(const QString& Text) {
  StatusBar1->ShowPanelText(2, Text);
}

// ---- Keyboard commands

void TMainForm::ToggleReportDesignMode() {
  SetReportDesignMode(!ReportDesignMode());
  // The mode is read again after the switch, so the notice names the mode now in force.
  ShowPopup(ReportDesignMode() ? u"Udskrifter er i design mode" : u"Udskrifter er i udskriv mode",
            2000);
}

void TMainForm::VisKnapperSQLExecute() {
  // A hook takes the place of the built-in handling, which would otherwise make the saved-queries
  // window if needed and enable its buttons.
  if (OnShowSqlDesignButtons) {
    OnShowSqlDesignButtons();
    ShowPopup(u"Design knapper i udskrifter vises.", 2000);
    return;
  }
  if (MakeSQLGenForm())
    SQLGenForm->EnableDesignButtons();
  else
    ShowPopup(u"Design knapper i udskrifter vises.", 2000);
}

// ---- Menu commands

void TMainForm::RunProgram(int Number) {
  // The change to the first page comes before the data check, so it happens even when no program
  // can be started.
  MainPages->setCurrentIndex(ProgramPageIndex);
  if (!DataOpen()) return;
  // Number indexes this array unchecked and must be 0, 1 or 2, as MakeMenu passes it.
  const char16_t* fields[] = {u"PlukIn01", u"PlukIn02", u"PlukIn03"};
  const QString path = ui::QStr(SystemText(*FDM, fields[Number]));
  // The settings name a program, never its folder: it starts in its own.
  ui::ShellOpen(path, path);
}

bool TMainForm::MakeSQLGenForm() {
  // A window set from outside is used as it is and stays with its owner. FOwnSQLGenForm holds just
  // the one made here.
  if (SQLGenForm == nullptr && FDM != nullptr) {
    FOwnSQLGenForm = std::make_unique<TSQLGenForm>();
    // The saved queries are attached before SQLGenForm is set. Should that throw, SQLGenForm stays
    // null and the next call tries again.
    FOwnSQLGenForm->AttachSavedQueries(*FDM, ProgramFolder());
    SQLGenForm = FOwnSQLGenForm.get();
  }
  return SQLGenForm != nullptr;
}

void TMainForm::ShowReports() {
  if (!MakeSQLGenForm()) return;
  SQLGenForm->show();
  // show changes nothing for a window already open behind others, so it is also raised and
  // activated.
  SQLGenForm->raise();
  SQLGenForm->activateWindow();
}

bool TMainForm::Ask(std::initializer_list<const char*> Lines) {
  std::u16string question;
  for (const char* line : Lines) {
    // The separator goes before each line except the first, so two lines give one carriage return
    // between them and none at the end.
    if (!question.empty()) question += u'\r';
    question += ui::U16(MainText(line));
  }
  return Confirmed(question);
}

namespace {

std::u16string InvoiceFile(TDM& DM) {
  std::u16string name = SystemText(DM, u"FakImport");
  // A name of 230 characters keeps its first 200; one of 200 or fewer passes unchanged.
  if (name.size() > MaxSettingsFileName) name.resize(MaxSettingsFileName);
  return name;
}

}  // namespace

void TMainForm::ImportCustomersAndInvoices() {
  // The null test comes first, so without a data module the user is not asked at all. The same
  // holds for the other import and export entries.
  if (FDM == nullptr || !Ask({"Indlæs CSV/TXT fil med kunder og fakturaer.",
                              "Husk at kontrollere kladden efter import.",
                              "Eksisterende kunder rettes og nye oprettes."}))
    return;
  // Customers are read before invoices, so a customer new in the first file can exist by the time
  // an invoice line names it.
  ImportCustomers(*FDM);
  ImportInvoices(*FDM, InvoiceFile(*FDM));
}

void TMainForm::ExportCustomersAndPayments() {
  if (FDM == nullptr ||
      !Ask({"Udlæs CSV/TXT fil med alle kunder og indbetalinger,", "der ikke er udlæst tidligere.",
            "Bemærk! Kommafilerne overskrives med nye data."}))
    return;
  ExportPayments(*FDM);
  ExportCustomers(*FDM);
}

void TMainForm::ImportCustomersCommand() {
  if (FDM == nullptr ||
      !Ask({"Indlæs CSV/TXT fil med kunder.", "Eksisterende kunder rettes og nye oprettes."}))
    return;
  ImportCustomers(*FDM);
}

void TMainForm::ImportInvoicesCommand() {
  if (FDM == nullptr ||
      !Ask({"Indlæs CSV/TXT fil med fakturaer.", "Husk at kontrollere kladden efter import."}))
    return;
  ImportInvoices(*FDM, InvoiceFile(*FDM));
}

void TMainForm::ExportCustomersCommand() {
  if (FDM == nullptr || !Ask({"Udlæs CSV/TXT fil med alle kunder."})) return;
  ExportCustomers(*FDM);
}

void TMainForm::ExportPaymentsCommand() {
  if (FDM == nullptr ||
      !Ask({"Udlæs CSV/TXT fil med indbetalinger,", "der ikke er udlæst tidligere.",
            "Bemærk! Kommafilen overskrives med nye data."}))
    return;
  ExportPayments(*FDM);
}

void TMainForm::ImportFixedColumnCommand() {
  if (FDM == nullptr ||
      !Ask({"Indlæs Kvantel tekstfil med fakturaer.", "Husk at kontrollere kladden efter import."}))
    return;
  ImportFixedColumnInvoices(*FDM);
}

QAction* TMainForm::MenuAction(const QString& Caption) const {
  // Searches from left to right, each top-level caption before the entries under it and one level
  // deep. The match is exact and the first one wins.
  for (QAction* top : menuBar()->actions()) {
    if (top->text() == Caption) return top;
    if (top->menu() == nullptr) continue;
    for (QAction* entry : top->menu()->actions())
      if (entry->text() == Caption) return entry;
  }
  return nullptr;
}

}  // namespace tolva
