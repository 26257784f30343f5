#include "app/forms/main_form.h"

#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QMenuBar>
#include <QVBoxLayout>

#include "app/app_clock.h"
#include "app/app_helpers.h"
#include "app/collection_dates.h"
#include "app/data_module.h"
#include "app/report_routing.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/qt_text.h"
#include "platform/ui/wait.h"

namespace tolva {

namespace {

constexpr int EmailPageIndex = 0;  // "Generel setup" among the settings pages

}  // namespace

TMainForm::TMainForm(QWidget* Parent) : QMainWindow(Parent) {
  setObjectName(QStringLiteral("MainForm"));
  resize(1000, 700);

  QMenu* programs = menuBar()->addMenu(QStringLiteral("Programmer"));
  for (std::size_t n = 0; n < ProgramItems.size(); ++n) {
    ProgramItems[n] = programs->addAction(QStringLiteral("Program %1").arg(n + 1));
    ProgramItems[n]->setVisible(false);
  }

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  MainPages = new ui::TPageControl(central);
  auto* start = new QWidget(MainPages);
  auto* startLayout = new QVBoxLayout(start);
  startLayout->addWidget(ui::MakePicture(start), 0, Qt::AlignCenter);
  VersionLabel = new QLabel(start);
  startLayout->addWidget(VersionLabel, 0, Qt::AlignRight | Qt::AlignBottom);
  MainPages->addTab(start, QStringLiteral("TOLVA"));
  SetupPages = new ui::TPageControl(MainPages);
  MainPages->addTab(SetupPages, QStringLiteral("Opsætning"));
  MakeSetupPage();
  layout->addWidget(MainPages);
  setCentralWidget(central);
  PageControls = {MainPages, SetupPages};

  StatusBar1 = new ui::TStatusBar({250, 150, 50}, this);
  setStatusBar(StatusBar1);

  // Leaving "Generel setup" drops what was not posted there.
  SetupPages->OnChange = [this](int PageIndex) {
    if (FSetupPage == EmailPageIndex && PageIndex != EmailPageIndex) TabSheet7Exit();
    FSetupPage = PageIndex;
  };
  MainPages->OnChange = [this](int) {
    if (MainPages->currentWidget() != SetupPages && FSetupPage == EmailPageIndex && FDM != nullptr)
      TabSheet7Exit();
  };
  ui::AddShortcut(this, QKeySequence(Qt::CTRL | Qt::Key_F11), [this] { VisKnapperSQLExecute(); });
}

void TMainForm::MakeSetupPage() {
  TabSheet7 = new QWidget(SetupPages);
  auto* layout = new QVBoxLayout(TabSheet7);
  auto* group = new QGroupBox(QStringLiteral("E-mail setup"), TabSheet7);
  auto* form = new QFormLayout(group);
  const auto edit = [&](QLabel*& Label, ui::TDBEdit*& Edit, const char* Caption) {
    Label = new QLabel(QString::fromUtf8(Caption), group);
    Edit = new ui::TDBEdit(group);
    form->addRow(Label, Edit);
  };
  edit(LabelEmailBCC, EditEmailBCC, "BCC kopi");
  edit(LabelEmailHost, EditEmailHost, "Smtp host");
  edit(LabelEmailPort, EditEmailPort, "Port");
  edit(LabelEmailUserID, EditEmailUserID, "User ID");
  edit(LabelEmailPassword, EditEmailPassword, "Password");
  EditEmailPassword->setEchoMode(QLineEdit::Password);
  LabelBenytPostTxt = new QLabel(QStringLiteral("Benyt posteringstekst"), group);
  CheckBenytPostTxt = new ui::TDBCheckBox(QString::fromUtf8("på e-mail advisering"), group);
  form->addRow(LabelBenytPostTxt, CheckBenytPostTxt);
  LabelOutLookTxt = new QLabel(QString::fromUtf8("Afsender tekst på e-mail "), group);
  MemoOutLookTxt = new ui::TDBMemo(group);
  form->addRow(LabelOutLookTxt, MemoOutLookTxt);
  ButtonTestEmail = new QPushButton(QStringLiteral("Send test e-mail"), group);
  form->addRow(ButtonTestEmail);
  layout->addWidget(group);
  layout->addStretch();
  SetupPages->addTab(TabSheet7, QStringLiteral("Generel setup"));
}

void TMainForm::SetDataModule(TDM* DM) {
  FDM = DM;
  const auto bind = [DM](auto* Control, const char16_t* Field) {
    Control->SetDataSource(DM == nullptr ? nullptr : DM->DSSystem);
    Control->SetDataField(Field);
  };
  bind(EditEmailBCC, u"EmailBCC");
  bind(EditEmailHost, u"EmailHost");
  bind(EditEmailPort, u"EmailPort");
  bind(EditEmailUserID, u"EmailUserID");
  bind(EditEmailPassword, u"EmailPassword");
  bind(CheckBenytPostTxt, u"BenytPostTxt");
  bind(MemoOutLookTxt, u"BenytOutLookTxt");
}

void TMainForm::ShowStatusPanels() {
  FDM->TSystem->First();
  StatusBar1->SetPanelText(0, ui::QStr(FDM->TSystem->FieldByName(u"FirmaNavn")->AsString()));
  const std::string today = rtl::FormatDateTime("ddddd", Today(), *rtl::FormatSettings());
  StatusBar1->SetPanelText(1, QStringLiteral("Dato: ") + ui::QAnsi(today));
  StatusBar1->SetPanelText(2, QString());
}

void TMainForm::ShowEmailSettings(bool OutLook) {
  for (QWidget* control : std::initializer_list<QWidget*>{
           LabelEmailBCC, EditEmailBCC, LabelEmailHost, EditEmailHost, LabelEmailPort,
           EditEmailPort, LabelEmailUserID, EditEmailUserID, LabelEmailPassword, EditEmailPassword,
           ButtonTestEmail, LabelBenytPostTxt, CheckBenytPostTxt})
    control->setVisible(!OutLook);
  LabelOutLookTxt->setVisible(OutLook);
  MemoOutLookTxt->setVisible(OutLook);
}

void TMainForm::FormShow() {
  // The datasets stay closed when the start could not make a folder or
  // upgrade the data; the window then shows no settings.
  if (FDM == nullptr || !FDM->TSystem->Active()) return;
  ShowStatusPanels();
  VersionLabel->setText(QStringLiteral("Version 5.78 #01"));
  SetReportDesignMode(false);
  SetSkipEarlierCollectionCheck(false);
  EnsureReportRows(*FDM);
  for (QTabWidget* pages : PageControls)
    pages->setCurrentIndex(0);
  FSetupPage = 0;
  morvat::TMORVATTable& system = *FDM->TSystem;
  const char16_t* names[] = {u"PlukIn01Navn", u"PlukIn02Navn", u"PlukIn03Navn"};
  for (std::size_t n = 0; n < ProgramItems.size(); ++n) {
    const std::u16string name = system.FieldByName(names[n])->AsString();
    ProgramItems[n]->setText(ui::QStr(name));
    ProgramItems[n]->setVisible(!name.empty());
  }
  ShowEmailSettings(system.FieldByName(u"BenytOutLook")->AsBoolean());
}

void TMainForm::FormActivate() {
  if (FDM == nullptr || !FDM->TSystem->Active()) return;
  ShowStatusPanels();
  const std::u16string name = FDM->TSystem->FieldByName(u"FirmaNavn")->AsString();
  setWindowTitle(ui::QStr(std::u16string_view(name).substr(0, 50)));
  repaint();
}

void TMainForm::TabSheet7Exit() {
  if (FDM == nullptr || !FDM->TSystem->Active()) return;
  FDM->TSystem->Cancel();
  FDM->TSystem->Refresh();
}

void TMainForm::VisKnapperSQLExecute() {
  if (OnShowSqlDesignButtons) OnShowSqlDesignButtons();
  ShowPopup(u"Design knapper i udskrifter vises.", 2000);
}

void TMainForm::showEvent(QShowEvent* Event) {
  QMainWindow::showEvent(Event);
  if (!Event->spontaneous()) ui::Guarded([this] { FormShow(); });
}

void TMainForm::changeEvent(QEvent* Event) {
  QMainWindow::changeEvent(Event);
  if (Event->type() == QEvent::ActivationChange && isActiveWindow())
    ui::Guarded([this] { FormActivate(); });
}

}  // namespace tolva
