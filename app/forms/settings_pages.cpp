#include "app/forms/settings_pages.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/data_module.h"
#include "engine/components/table_component.h"
#include "platform/dataset/fields.h"
#include "platform/ui/data_controls.h"
#include "platform/ui/data_grid.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/forms.h"
#include "platform/ui/navigator.h"
#include "platform/ui/printers.h"
#include "platform/ui/qt_text.h"

namespace tolva {

namespace {

// The settings row's navigator buttons.
constexpr std::initializer_list<ui::TNavigateBtn> EditButtons = {ui::nbEdit, ui::nbPost,
                                                                 ui::nbCancel};
// The small tables' navigator buttons.
constexpr std::initializer_list<ui::TNavigateBtn> TableButtons = {
    ui::nbInsert, ui::nbDelete, ui::nbEdit, ui::nbPost, ui::nbCancel};

QString Q(const char* Utf8) {
  return QString::fromUtf8(Utf8);
}

}  // namespace

TSettingsPages::TSettingsPages(TDM& DM, std::u16string ProgramFolder, QWidget* Parent)
    : QWidget(Parent), FDM(DM), FProgramFolder(std::move(ProgramFolder)) {
  auto* layout = new QVBoxLayout(this);
  FPages = new ui::TPageControl(this);
  layout->addWidget(FPages);
  FPages->addTab(MakeNetsPage(), Q("Nets oplysninger"));
  FPages->addTab(MakeGeneralPage(), Q("Generel setup"));
  FPages->addTab(MakeGridPage(DM.DSPostNr, Q("PostNr"),
                              {{.FieldName = u"PostNr"}, {.FieldName = u"Bynavn"}}, TableButtons),
                 Q("Postnumre"));
  Grid(Q("PostNr"))->LayoutFile = Q("GRUT.INI");
  Grid(Q("PostNr"))->LayoutSection = Q("PostNr");
  FPages->addTab(MakeGridPage(DM.DSHellig, Q("Hellig"),
                              {{.FieldName = u"Dato"}, {.FieldName = u"Navn"}}, TableButtons),
                 Q("Helligdage"));

  auto* programs = new QWidget(this);
  auto* programsLayout = new QFormLayout(programs);
  for (const char* n : {"1", "2", "3"}) {
    const std::u16string number = u"0" + ui::U16(Q(n));
    auto* path = new ui::TDBEdit(programs);
    path->SetDataSource(DM.DSSystem);
    path->SetDataField(u"PlukIn" + number);
    path->setObjectName(ui::QStr(u"PlukIn" + number));
    auto* name = new ui::TDBEdit(programs);
    name->SetDataSource(DM.DSSystem);
    name->SetDataField(u"PlukIn" + number + u"Navn");
    name->setObjectName(ui::QStr(u"PlukIn" + number + u"Navn"));
    programsLayout->addRow(Q("Mappe og navn på program der kaldes. ") + Q(n), path);
    programsLayout->addRow(Q("Menu navn"), name);
  }
  auto* programsNavigator = new ui::TDBNavigator(programs);
  programsNavigator->SetDataSource(DM.DSSystem);
  programsNavigator->SetVisibleButtons(EditButtons);
  programsLayout->addRow(programsNavigator);
  FNavigators.push_back(programsNavigator);
  FPages->addTab(programs, Q("Eksterne programmer"));

  FPages->addTab(MakeGridPage(DM.DSUdskriftNr, Q("UdskriftNr"),
                              {{.FieldName = u"Nr", .ReadOnly = true},
                               {.FieldName = u"Tekst", .ReadOnly = true},
                               {.FieldName = u"Notat", .ReadOnly = true},
                               {.FieldName = u"TilSkPrEm",
                                .Title = Q("Vis på"),
                                .PickTexts = {Q("Skærm"), Q("Printer"), Q("e-mail")},
                                .PickCodes = {Q("0"), Q("1"), Q("2")}}},
                              TableButtons),
                 Q("Udskrift setup"));

  QWidget* fileLog =
      MakeGridPage(DM.DSFilLog, Q("FilLog"),
                   {{.FieldName = u"FilType", .ReadOnly = true},
                    {.FieldName = u"FilNavn", .ReadOnly = true},
                    {.FieldName = u"Dato", .ReadOnly = true},
                    {.FieldName = u"Klokken", .ReadOnly = true}},
                   {ui::nbFirst, ui::nbPrior, ui::nbNext, ui::nbLast, ui::nbRefresh});
  Grid(Q("FilLog"))->SetReadOnly(true);
  auto* content = new ui::TDBMemo(fileLog);
  content->setObjectName(Q("FilIndhold"));
  content->SetDataSource(DM.DSFilLog);
  content->SetDataField(u"FilIndhold");
  content->setReadOnly(true);
  static_cast<QVBoxLayout*>(fileLog->layout())->insertWidget(1, content);
  FPages->addTab(fileLog, Q("Fillog"));

  FPages->OnChange = [this](int Page) {
    SettingsPageChanging(FDM, FCurrentPage);
    FCurrentPage = Page;
  };
  ui::AddShortcut(this, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S),
                  [this] { EnableResetButtons(); });
  UpdateMailSettings();
}

TSettingsPages::~TSettingsPages() = default;

QWidget* TSettingsPages::MakeNetsPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  const auto edit = [&](QFormLayout* Form, const char* Caption, const char16_t* Field,
                        bool ReadOnly = false) {
    auto* result = new ui::TDBEdit(page);
    result->setObjectName(QString::fromUtf16(Field));
    result->SetDataSource(FDM.DSSystem);
    result->SetDataField(Field);
    result->SetReadOnly(ReadOnly);
    Form->addRow(Q(Caption), result);
    return result;
  };

  auto* nets = new QGroupBox(Q("Nets oplysninger"), page);
  auto* netsForm = new QFormLayout(nets);
  edit(netsForm, "CVR-Nummer", u"LevSeNummer", /*ReadOnly=*/true);
  edit(netsForm, "Leverandør Ident.", u"LevIdent");
  edit(netsForm, "Reg. + kontonummer", u"RegKontoNr");
  edit(netsForm, "Indbetalingstekst", u"IndbTxt");
  edit(netsForm, "Konto indb.", u"FinKontoIndb");
  netsForm->addRow(new QLabel(
      Q("<- Hvis feltet er tomt/blankt, så benyttes den konto der er eftalt med Nets"), nets));
  edit(netsForm, "Adviseringsdage før træk af opkrævning (Standard 3 dage)", u"PBSDage");
  edit(netsForm, "Kreditor-nummer", u"KreditorNr");
  edit(netsForm, "www - Nets postkasse", u"MailboxPath");
  edit(netsForm, "www - Nets postkasse", u"MailboxPathAft");
  layout->addWidget(nets);

  auto* mail = new QGroupBox(Q("E-mail setup"), page);
  auto* mailForm = new QFormLayout(mail);
  edit(mailForm, "Fra e-mail", u"EmailFra");
  edit(mailForm, "Fra navn", u"EmailNavn");
  for (const auto& [caption, field] :
       {std::pair{"BCC kopi", u"EmailBCC"}, std::pair{"Smtp host", u"EmailHost"},
        std::pair{"Port", u"EmailPort"}, std::pair{"User ID", u"EmailUserID"},
        std::pair{"Password", u"EmailPassword"}}) {
    ui::TDBEdit* control = edit(mailForm, caption, field);
    FSmtpControls.push_back(control);
    FSmtpControls.push_back(mailForm->labelForField(control));
  }
  auto* postText = new ui::TDBCheckBox(Q("Benyt posteringstekst på e-mail advisering"), mail);
  postText->setObjectName(Q("BenytPostTxt"));
  postText->SetDataSource(FDM.DSSystem);
  postText->SetDataField(u"BenytPostTxt");
  mailForm->addRow(postText);
  FSmtpControls.push_back(postText);
  auto* client = new ui::TDBCheckBox(Q("Benyt Outlook som e-mail afsender"), mail);
  client->setObjectName(Q("BenytOutLook"));
  client->SetDataSource(FDM.DSSystem);
  client->SetDataField(u"BenytOutLook");
  mailForm->addRow(client);
  auto* clientLabel = new QLabel(Q("Afsender tekst på e-mail "), mail);
  auto* clientText = new ui::TDBMemo(mail);
  clientText->setObjectName(Q("BenytOutLookTxt"));
  clientText->SetDataSource(FDM.DSSystem);
  clientText->SetDataField(u"BenytOutLookTxt");
  mailForm->addRow(clientLabel, clientText);
  FClientControls = {clientLabel, clientText};
  auto* testMail = new QPushButton(Q("Send test e-mail"), mail);
  ui::OnClick(testMail, [this] {
    if (SendMail) SendTestMail(FDM, SendMail);
  });
  mailForm->addRow(testMail);
  FSmtpControls.push_back(testMail);
  layout->addWidget(mail);

  auto* folders = new QGroupBox(Q("Mapper og filnavne"), page);
  auto* folderForm = new QFormLayout(folders);
  const auto folderRow = [&](const char* Caption, const char16_t* Field) {
    edit(folderForm, Caption, Field);
    auto* button = new QPushButton(Q("..."), folders);
    button->setObjectName(QString::fromUtf16(Field) + Q("Knap"));
    ui::OnClick(button, [this, Field] { FolderButton(Field); });
    folderForm->addRow(QString(), button);
  };
  folderRow("Mappe send filer", u"MappeSend");
  edit(folderForm, "Filnavn der sendes", u"Filnavn");
  folderForm->addRow(new QLabel(Q("<- Der skal kun udfyldes Filnavn uden extension"), folders));
  edit(folderForm, "Extension på fil", u"FilExt");
  folderRow("Mappe modtag filer", u"MappeModtag");
  edit(folderForm, "Extension på fil i arkiv", u"FilExtArkiv");
  folderRow("Mappe download", u"MappeFilerDownload");
  edit(folderForm, "Flyt filtyper", u"KopierFilType_1");
  edit(folderForm, "", u"KopierFilType_2");
  edit(folderForm, "", u"KopierFilType_3");
  folderForm->addRow(new QLabel(
      Q("<- Mindst et af felterne skal være udfyldt for at filkopiering virker. "), folders));
  auto* folderButtons = new QHBoxLayout();
  const auto command = [&](const char* Caption, std::function<void()> Handler) {
    auto* button = new QPushButton(Q(Caption), folders);
    ui::OnClick(button, std::move(Handler));
    folderButtons->addWidget(button);
  };
  command("Kontroller mapper/filer", [this] { TestFolders(FDM, FProgramFolder, ShowFiles); });
  command("Indsæt standard mapper og filnavne",
          [this] { InsertDefaultFolders(FDM, FProgramFolder); });
  command("Indsæt standard fil typer", [this] { InsertDefaultFileTypes(FDM); });
  folderForm->addRow(folderButtons);
  layout->addWidget(folders);

  auto* navigator = new ui::TDBNavigator(page);
  navigator->SetDataSource(FDM.DSSystem);
  navigator->SetVisibleButtons(EditButtons);
  navigator->OnClick = [this](ui::TDBNavigator*, ui::TNavigateBtn) { UpdateMailSettings(); };
  layout->addWidget(navigator);
  FNavigators.push_back(navigator);
  return page;
}

QWidget* TSettingsPages::MakeGeneralPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  auto* form = new QFormLayout();
  layout->addLayout(form);
  const auto control = [&](QWidget* Control, const char16_t* Field) {
    Control->setObjectName(QString::fromUtf16(Field));
    return Control;
  };
  const auto edit = [&](const char* Caption, const char16_t* Field) {
    auto* result = new ui::TDBEdit(page);
    result->SetDataSource(FDM.DSSystem);
    result->SetDataField(Field);
    form->addRow(Q(Caption), control(result, Field));
    return result;
  };
  const auto check = [&](const char* Caption, const char16_t* Field) {
    auto* result = new ui::TDBCheckBox(Q(Caption), page);
    result->SetDataSource(FDM.DSSystem);
    result->SetDataField(Field);
    form->addRow(control(result, Field));
  };
  const auto fileRow = [&](const char* Caption, const char16_t* Field, const char16_t* StartField) {
    edit(Caption, Field);
    auto* button = new QPushButton(Q("..."), page);
    button->setObjectName(QString::fromUtf16(Field) + Q("Knap"));
    ui::OnClick(button, [this, Field, StartField] { FileButton(Field, StartField); });
    form->addRow(QString(), button);
  };
  edit("Firmanavn", u"FirmaNavn");
  edit("Næste kundenr", u"NasteKundeNr");
  auto* address = new ui::TDBMemo(page);
  address->SetDataSource(FDM.DSSystem);
  address->SetDataField(u"Adresse");
  form->addRow(Q("Adresse"), control(address, u"Adresse"));
  edit("CVR Nummer", u"LevSeNummer");
  edit("Batch/bilag", u"BatchNr");
  fileRow("Filnavn på import af kunder", u"DebImport", u"DebImport");
  fileRow("Filnavn på eksport af kunder", u"DebExport", u"DebExport");
  fileRow("Filnavn på import af fakturaer", u"FakImport", u"FakImport");
  fileRow("FIlnavn på eksport af indbetalinger", u"IndExport", u"IndExport");
  check("Benyt dagsdato på indbetalinger", u"DatoIndbet");
  fileRow("Mappe med indbetal/aftaler", u"MappeInd", u"MappeModtag");

  auto* printer = new ui::TDBEdit(page);
  printer->SetDataSource(FDM.DSPrinter);
  printer->SetDataField(u"ListePrinter");
  printer->SetReadOnly(true);
  form->addRow(Q("Printer der benyttes som standard"), control(printer, u"ListePrinter"));
  auto* choosePrinter = new QPushButton(Q("Vælg printer"), page);
  ui::OnClick(choosePrinter, [this] {
    // Whichever way the dialog closes, the process's printer is stored.
    ui::PrinterSetupDialog();
    StoreListPrinter(FDM);
  });
  form->addRow(QString(), choosePrinter);

  edit("Skilletegn mellem felter (CSV = ;)  ", u"FilFeltDel");
  edit("Separator tegn i dato ( . - /)", u"FilDatoSep");
  edit("Dato format ( dd.mm.yyyy)", u"FilDatoFormat");
  edit("Tegn omkring felter ( \" / blank)", u"FilFeltCh");
  edit("Decimal skilletegn i beløb (, . )", u"FilDecSep");
  edit("Overskrift på import Kunder", u"FilOvskImpKunder");
  edit("Overskrift på export Kunder", u"FilOvskExpKunder");
  edit("Overskrift på import Fakturaer", u"FilOvskImpFaktura");
  edit("Overskrift på export indbetalinger", u"FilOvskExpIndbet");
  check("Kontroller for dublanter på Konto+Faktura  i kladde ", u"KladdeChkKtoFakt");
  check("Kontroller for dublanter på  UnikID ved import af fakturaer  i kladde ",
        u"KladdeChkUnikID");

  auto* resets = new QHBoxLayout();
  FResetBalances = new QPushButton(Q("Nulstil ALLE saldi"), page);
  FResetEverything = new QPushButton(Q("Nulstil ALT"), page);
  FResetBalances->setEnabled(false);
  FResetEverything->setEnabled(false);
  ui::OnClick(FResetBalances, [this] { ResetBalances(FDM, FProgramFolder); });
  ui::OnClick(FResetEverything, [this] { ResetEverything(FDM, FProgramFolder); });
  resets->addWidget(FResetBalances);
  resets->addWidget(FResetEverything);
  layout->addLayout(resets);

  auto* navigator = new ui::TDBNavigator(page);
  navigator->SetDataSource(FDM.DSSystem);
  navigator->SetVisibleButtons(EditButtons);
  layout->addWidget(navigator);
  FNavigators.push_back(navigator);
  return page;
}

QWidget* TSettingsPages::MakeGridPage(dataset::TDataSource* Source, const QString& Name,
                                      std::vector<ui::TGridColumn> Columns,
                                      std::initializer_list<ui::TNavigateBtn> NavigatorButtons) {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  auto* grid = new ui::TDataGrid(page);
  grid->setObjectName(Name);
  grid->SetDataSource(Source);
  grid->SetColumns(std::move(Columns));
  layout->addWidget(grid, 1);
  auto* navigator = new ui::TDBNavigator(page);
  navigator->SetDataSource(Source);
  navigator->SetVisibleButtons(NavigatorButtons);
  layout->addWidget(navigator);
  FNavigators.push_back(navigator);
  return page;
}

ui::TDataGrid* TSettingsPages::Grid(const QString& Name) const {
  return findChild<ui::TDataGrid*>(Name);
}

QPushButton* TSettingsPages::Button(const QString& Caption) const {
  for (QPushButton* button : findChildren<QPushButton*>())
    if (button->text() == Caption) return button;
  return nullptr;
}

QWidget* TSettingsPages::Control(const QString& ObjectName) const {
  return findChild<QWidget*>(ObjectName);
}

void TSettingsPages::FolderButton(std::u16string_view Field) {
  const QString start = ui::QStr(FDM.TSystem->FieldByName(Field)->AsString());
  const std::optional<QString> folder =
      ChooseFolder ? ChooseFolder(start) : ui::SelectDirectory(QString(), start);
  if (folder) SetSettingsField(FDM, Field, FolderSetting(ui::U16(*folder)));
}

void TSettingsPages::FileButton(std::u16string_view Field, std::u16string_view StartField) {
  const QString start = ui::QStr(FDM.TSystem->FieldByName(StartField)->AsString());
  const std::optional<QString> file =
      ChooseFile ? ChooseFile(start) : ui::OpenFileDialog({.StartPath = start});
  if (file) SetSettingsField(FDM, Field, ui::U16(*file));
}

void TSettingsPages::UpdateMailSettings() {
  // The window is made before the data module opens its datasets.
  if (!FDM.TSystem->Active()) return;
  FDM.TSystem->First();
  const bool client = FDM.TSystem->FieldByName(u"BenytOutLook")->AsBoolean();
  for (QWidget* control : FSmtpControls)
    control->setVisible(!client);
  for (QWidget* control : FClientControls)
    control->setVisible(client);
}

void TSettingsPages::EnableResetButtons() {
  if (!ConfirmEnableResets()) return;
  FResetBalances->setEnabled(true);
  FResetEverything->setEnabled(true);
}

}  // namespace tolva
