/*
 * Builds the settings widget: tabs of data-aware controls bound to the data sources of TDM, so
 * that typed values reach the datasets through the controls and each page's navigator. The
 * constructor makes the pages in tab order and hooks up tab changes after the last one is in
 * place. Browse buttons go another way, reading a start path from TSystem and writing the choice
 * with SetSettingsField. Leaving a page, by a tab change or through LeaveSettings, calls
 * SettingsPageChanging with the page being left. Object names tie it together, since Grid and
 * Control find widgets by the names the page makers gave them.
 */
#include "app/forms/settings_pages.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <tuple>

#include "app/advice_mail.h"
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

// Decodes the literal as UTF-8 whatever the locale, which keeps Danish letters in captions such as
// "Skærm" intact. The source literals must therefore be compiled as UTF-8.
QString Q(const char* Utf8) {
  return QString::fromUtf8(Utf8);
}

}  // namespace

// The order of the addTab calls fixes the page numbers, and each page also pushes its navigator to
// FNavigators in that same order: Nets first, the external programs fifth, the file log seventh. A
// tab inserted in between shifts the numbers of all later ones, including the number that
// SettingsPageChanging receives.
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
  // Grid returns null for an unknown name and the result is used unchecked here, so the name must
  // match the one just given to MakeGridPage. The lookup works because that page was made as a
  // child of this widget.
  Grid(Q("PostNr"))->LayoutFile = Q("GRUT.INI");
  Grid(Q("PostNr"))->LayoutSection = Q("PostNr");
  FPages->addTab(MakeGridPage(DM.DSHellig, Q("Hellig"),
                              // The names of the holidays whole (their twenty characters).
                              {{.FieldName = u"Dato"}, {.FieldName = u"Navn", .Width = 170}},
                              TableButtons),
                 Q("Helligdage"));

  auto* programs = new QWidget(this);
  auto* programsLayout = new QFormLayout(programs);
  // Each pass binds a pair of fields built from a two-digit number: "1" gives "01", hence PlukIn01
  // for the program's path and PlukIn01Navn for its menu name. The leading zero is fixed text, so
  // this scheme holds for one-digit numbers.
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
  programsLayout->setAlignment(programsNavigator, Qt::AlignLeft);
  // This page is put together by hand and not by MakeGridPage, so it has to register its own
  // navigator.
  FNavigators.push_back(programsNavigator);
  FPages->addTab(programs, Q("Eksterne programmer"));

  // TilSkPrEm is shown as a text and stored as a code. The two lists pair up by position, so
  // "Printer" goes with 1 and "e-mail" with 2; a new choice needs an entry at the same place in
  // both.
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

  // The log is for reading: its navigator gets buttons for moving and refreshing but none for
  // editing, and the grid as a whole is set read-only besides its columns.
  QWidget* fileLog =
      MakeGridPage(DM.DSFilLog, Q("FilLog"),
                   {{.FieldName = u"FilType", .ReadOnly = true},
                    {.FieldName = u"FilNavn", .ReadOnly = true},
                    {.FieldName = u"Dato", .ReadOnly = true},
                    {.FieldName = u"Klokken", .ReadOnly = true}},
                   {ui::nbFirst, ui::nbPrior, ui::nbNext, ui::nbLast, ui::nbRefresh});
  Grid(Q("FilLog"))->SetReadOnly(true);
  // The memo shares the grid's data source, so it shows the content belonging to the row selected
  // in the grid.
  auto* content = new ui::TDBMemo(fileLog);
  content->setObjectName(Q("FilIndhold"));
  content->SetDataSource(DM.DSFilLog);
  content->SetDataField(u"FilIndhold");
  content->setReadOnly(true);
  // MakeGridPage lays out the grid at index 0 and the navigator at index 1; inserting at 1 puts
  // the memo between them. The cast relies on MakeGridPage using a QVBoxLayout.
  static_cast<QVBoxLayout*>(fileLog->layout())->insertWidget(1, content);
  FPages->addTab(fileLog, Q("Fillog"));

  // Assigned after all tabs have been added, so that filling the page control cannot run the
  // handler. FCurrentPage still holds the page being left when SettingsPageChanging is called;
  // updating it first would pass the new page instead.
  FPages->OnChange = [this](int Page) {
    SettingsPageChanging(FDM, FCurrentPage);
    FCurrentPage = Page;
  };
  // The reset buttons start out disabled, and this key combination is the way to them from the
  // keyboard; EnableResetButtons still asks for confirmation.
  ui::AddShortcut(this, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S),
                  [this] { EnableResetButtons(); });
  // Must follow MakeNetsPage, which fills the two lists of controls that are shown or hidden here.
  UpdateMailSettings();
}

TSettingsPages::~TSettingsPages() = default;

namespace {

// A page of settings fields in a scroll area, so that a small window still
// reaches every field, under its navigator, which stays in view: the ✔ that
// saves the settings is never scrolled away.
QWidget* ScrolledPage(QWidget* Page, QWidget* Navigator, QWidget* Parent) {
  // Page and Navigator arrive without a parent. The layout and the scroll area adopt them, so from
  // here on they are destroyed with the holder, and lookups by name from the settings widget can
  // reach them once the holder has its Parent.
  auto* holder = new QWidget(Parent);
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(Navigator, 0, Qt::AlignLeft);
  auto* area = new QScrollArea(holder);
  // The page follows the width of the area, which lets the wrapped notes reflow. That is why the
  // horizontal scroll bar can be off while the vertical one appears when needed.
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The page must already have its layout at this point, as both callers see to; QScrollArea does
  // not show a widget properly if its layout is added afterwards.
  area->setWidget(Page);
  layout->addWidget(area, 1);
  return holder;
}

// A row of widgets in a form: the first takes the room left.
QHBoxLayout* Row(std::initializer_list<QWidget*> Widgets) {
  // Made without a parent: the form layout that receives the row through addRow takes ownership of
  // it.
  auto* row = new QHBoxLayout();
  bool first = true;
  for (QWidget* widget : Widgets) {
    // Stretch 1 for the first widget and 0 for the others, so in a path row the edit grows while
    // its 32-pixel button keeps its size.
    row->addWidget(widget, first ? 1 : 0);
    first = false;
  }
  return row;
}

// A note beside a field ("<- ..."), wrapped when the column is narrow.
QLabel* Note(const QString& Text, QWidget* Parent) {
  auto* note = new QLabel(Text, Parent);
  note->setWordWrap(true);
  return note;
}

// The small button beside a folder or file field.
QPushButton* BrowseButton(const std::u16string_view Field, QWidget* Parent) {
  auto* button = new QPushButton(QStringLiteral("..."), Parent);
  // Every browse button has the caption "...", so Button cannot tell them apart by text. The
  // object name can: the field MappeSend gives "MappeSendKnap", to be looked up with Control.
  button->setObjectName(ui::QStr(Field) + QStringLiteral("Knap"));
  button->setFixedWidth(32);
  return button;
}

}  // namespace

// Makes an edit bound to one field of the settings row and names it after that field, which is how
// Control finds it. A Width of 0 leaves the size to the layout; a positive one fixes it in pixels.
ui::TDBEdit* TSettingsPages::SystemEdit(std::u16string_view Field, QWidget* Parent, int Width) {
  auto* result = new ui::TDBEdit(Parent);
  result->setObjectName(ui::QStr(Field));
  result->SetDataSource(FDM.DSSystem);
  result->SetDataField(std::u16string(Field));
  if (Width > 0) result->setFixedWidth(Width);
  return result;
}

// Builds two columns, with the Nets and mail groups on the left and the folders on the right.
// Along the way it collects the mail controls into FSmtpControls and FClientControls for
// UpdateMailSettings.
QWidget* TSettingsPages::MakeNetsPage() {
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  auto* columns = new QHBoxLayout();
  layout->addLayout(columns);
  auto* left = new QVBoxLayout();
  auto* right = new QVBoxLayout();
  columns->addLayout(left, 1);
  columns->addLayout(right, 1);

  auto* nets = new QGroupBox(Q("Nets oplysninger"), page);
  auto* netsForm = new QFormLayout(nets);
  // Adds a captioned row and returns the edit, so that a caller can adjust it further or look up
  // its label in the form.
  const auto edit = [&](QFormLayout* Form, QWidget* Group, const char* Caption,
                        const char16_t* Field, int Width = 0) {
    ui::TDBEdit* result = SystemEdit(Field, Group, Width);
    Form->addRow(Q(Caption), result);
    return result;
  };
  edit(netsForm, nets, "CVR-Nummer", u"LevSeNummer", 120)->SetReadOnly(true);
  edit(netsForm, nets, "Leverandør Ident.", u"LevIdent", 120);
  edit(netsForm, nets, "Reg. + kontonummer", u"RegKontoNr", 160);
  edit(netsForm, nets, "Indbetalingstekst", u"IndbTxt");
  netsForm->addRow(
      Q("Konto indb."),
      Row({SystemEdit(u"FinKontoIndb", nets, 120),
           Note(Q("<- Hvis feltet er tomt/blankt, så benyttes den konto der er eftalt med Nets"),
                nets)}));
  auto* days = new QLabel(Q("Adviseringsdage før træk af opkrævning (Standard 3 dage)"), nets);
  // Wrapping and the fixed width come before the height is measured: heightForWidth(180) then
  // gives the height of the wrapped text, and the minimum keeps the form row from clipping it.
  days->setWordWrap(true);
  days->setFixedWidth(180);
  days->setMinimumHeight(days->heightForWidth(180));
  netsForm->addRow(days, SystemEdit(u"PBSDage", nets, 50));
  edit(netsForm, nets, "Kreditor-nummer", u"KreditorNr", 120);
  // The mailboxes for collections and for payments, each with a note of
  // Nets' usual address.
  for (const char16_t* field : {u"MailboxPath", u"MailboxPathAft"})
    netsForm->addRow(
        Q("www - Nets postkasse"),
        Row({SystemEdit(field, nets), Note(Q("<- Normalt https://www.nets.eu"), nets)}));
  left->addWidget(nets);

  auto* folders = new QGroupBox(Q("Mapper og filnavne"), page);
  auto* folderForm = new QFormLayout(folders);
  // The click handler outlives this lambda, so it copies the Field pointer. That is sound for
  // string literals, which last as long as the program; a pointer into a temporary string would
  // dangle.
  const auto folderRow = [&](const char* Caption, const char16_t* Field) {
    QPushButton* button = BrowseButton(Field, folders);
    ui::OnClick(button, [this, Field] { FolderButton(Field); });
    folderForm->addRow(Q(Caption), Row({SystemEdit(Field, folders), button}));
  };
  folderRow("Mappe send filer", u"MappeSend");
  folderForm->addRow(Q("Filnavn der sendes"),
                     Row({SystemEdit(u"Filnavn", folders, 160),
                          Note(Q("<- Der skal kun udfyldes Filnavn uden extension"), folders)}));
  edit(folderForm, folders, "Extension på fil", u"FilExt", 60);
  folderRow("Mappe modtag filer", u"MappeModtag");
  edit(folderForm, folders, "Extension på fil i arkiv", u"FilExtArkiv", 60);
  folderRow("Mappe download", u"MappeFilerDownload");
  auto* types = new QHBoxLayout();
  for (const char16_t* field : {u"KopierFilType_1", u"KopierFilType_2", u"KopierFilType_3"})
    types->addWidget(SystemEdit(field, folders, 70));
  types->addWidget(
      Note(Q("<- Mindst et af felterne skal være udfyldt for at filkopiering virker. "), folders),
      1);
  folderForm->addRow(Q("Flyt filtyper"), types);
  auto* folderButtons = new QGridLayout();
  const auto command = [&](const char* Caption, int Row, int Column,
                           std::function<void()> Handler) {
    auto* button = new QPushButton(Q(Caption), folders);
    ui::OnClick(button, std::move(Handler));
    folderButtons->addWidget(button, Row, Column);
  };
  command("Kontroller mapper/filer", 0, 0, [this] { TestFolders(FDM, FProgramFolder, ShowFiles); });
  command("Indsæt standard mapper og filnavne", 1, 0,
          [this] { InsertDefaultFolders(FDM, FProgramFolder); });
  command("Indsæt standard fil typer", 1, 1, [this] { InsertDefaultFileTypes(FDM); });
  // The empty third column takes the spare width, which keeps the buttons in columns 0 and 1
  // together on the left.
  folderButtons->setColumnStretch(2, 1);
  folderForm->addRow(folderButtons);
  right->addWidget(folders);
  right->addStretch();

  auto* mail = new QGroupBox(Q("E-mail setup"), page);
  auto* mailForm = new QFormLayout(mail);
  edit(mailForm, mail, "Fra e-mail", u"EmailFra");
  edit(mailForm, mail, "Fra navn", u"EmailNavn");
  // std::tuple turns the literals into plain pointers, so all five entries have the same type, as
  // a braced list in a loop requires. The last number is the width, with 0 for not fixed.
  for (const auto& [caption, field, width] :
       {std::tuple{"BCC kopi", u"EmailBCC", 0}, std::tuple{"Smtp host", u"EmailHost", 0},
        std::tuple{"Port", u"EmailPort", 60}, std::tuple{"User ID", u"EmailUserID", 0},
        std::tuple{"Password", u"EmailPassword", 0}}) {
    ui::TDBEdit* control = edit(mailForm, mail, caption, field, width);
    FSmtpControls.push_back(control);
    // The label was created by addRow, so the form has to be asked for it. Without it in the list,
    // the caption would stay behind when its edit is hidden.
    FSmtpControls.push_back(mailForm->labelForField(control));
  }
  auto* postText = new ui::TDBCheckBox(Q("Benyt posteringstekst på e-mail advisering"), mail);
  postText->setObjectName(Q("BenytPostTxt"));
  postText->SetDataSource(FDM.DSSystem);
  postText->SetDataField(u"BenytPostTxt");
  mailForm->addRow(postText);
  FSmtpControls.push_back(postText);
  // Kept out of both control lists, because this box chooses between them and must stay visible in
  // either state. The sender address and name are likewise shown in both.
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
  clientText->setFixedHeight(120);
  mailForm->addRow(clientLabel, clientText);
  // The label is made separately and not by addRow from a string, so that it can be listed here
  // and hidden together with its memo.
  FClientControls = {clientLabel, clientText};
  auto* testMail = new QPushButton(Q("Send test e-mail"), mail);
  ui::OnClick(testMail, [this] {
    // AdviceMail is looked up at the time of the click, not when the page is built; while it is
    // null the button does nothing.
    if (AdviceMail != nullptr) AdviceMail->SendTestMail();
  });
  auto* testMailRow = new QHBoxLayout();
  testMailRow->addWidget(testMail);
  testMailRow->addStretch();
  mailForm->addRow(testMailRow);
  FSmtpControls.push_back(testMail);
  left->addWidget(mail);
  left->addStretch();

  auto* navigator = new ui::TDBNavigator();
  navigator->SetDataSource(FDM.DSSystem);
  navigator->SetVisibleButtons(EditButtons);
  // Ticking the box does not rearrange the page by itself. Each click on this navigator reads the
  // setting again, so the visible controls follow after a save or a cancel.
  navigator->OnClick = [this](ui::TDBNavigator*, ui::TNavigateBtn) { UpdateMailSettings(); };
  FNavigators.push_back(navigator);
  return ScrolledPage(page, navigator, this);
}

// Builds two form columns of settings bound to DSSystem, apart from the printer, which has its own
// data source. The reset buttons are made here too, and stay disabled until EnableResetButtons.
QWidget* TSettingsPages::MakeGeneralPage() {
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  auto* columns = new QHBoxLayout();
  layout->addLayout(columns);
  auto* left = new QFormLayout();
  auto* right = new QFormLayout();
  columns->addLayout(left, 1);
  columns->addSpacing(16);
  columns->addLayout(right, 1);

  const auto check = [&](QFormLayout* Form, const char* Caption, const char16_t* Field) {
    auto* result = new ui::TDBCheckBox(Q(Caption), page);
    result->setObjectName(QString::fromUtf16(Field));
    result->SetDataSource(FDM.DSSystem);
    result->SetDataField(Field);
    Form->addRow(result);
  };
  // StartField says where the dialog opens and Field where the choice is stored. They are mostly
  // the same; for MappeInd the dialog opens at the value of MappeModtag, while the choice is
  // written to MappeInd.
  const auto fileRow = [&](const char* Caption, const char16_t* Field, const char16_t* StartField) {
    QPushButton* button = BrowseButton(Field, page);
    ui::OnClick(button, [this, Field, StartField] { FileButton(Field, StartField); });
    left->addRow(Q(Caption), Row({SystemEdit(Field, page), button}));
  };
  left->addRow(Q("Firmanavn"), SystemEdit(u"FirmaNavn", page));
  left->addRow(Q("Næste kundenr"), SystemEdit(u"NasteKundeNr", page, 120));
  auto* address = new ui::TDBMemo(page);
  address->setObjectName(Q("Adresse"));
  address->SetDataSource(FDM.DSSystem);
  address->SetDataField(u"Adresse");
  address->setFixedHeight(80);
  left->addRow(Q("Adresse"), address);
  // The same field as on the Nets page, where it is read-only; this is the edit that accepts
  // typing.
  left->addRow(Q("CVR Nummer"), SystemEdit(u"LevSeNummer", page, 120));
  left->addRow(Q("Batch/bilag"), SystemEdit(u"BatchNr", page, 120));
  fileRow("Filnavn på import af kunder", u"DebImport", u"DebImport");
  fileRow("Filnavn på eksport af kunder", u"DebExport", u"DebExport");
  fileRow("Filnavn på import af fakturaer", u"FakImport", u"FakImport");
  fileRow("FIlnavn på eksport af indbetalinger", u"IndExport", u"IndExport");
  check(left, "Benyt dagsdato på indbetalinger", u"DatoIndbet");
  fileRow("Mappe med indbetal/aftaler", u"MappeInd", u"MappeModtag");

  // Bound to DSPrinter, whereas the navigator of this page works on DSSystem. The field takes no
  // typing: its value is stored by StoreListPrinter after the dialog.
  auto* printer = new ui::TDBEdit(page);
  printer->setObjectName(Q("ListePrinter"));
  printer->SetDataSource(FDM.DSPrinter);
  printer->SetDataField(u"ListePrinter");
  printer->SetReadOnly(true);
  auto* choosePrinter = new QPushButton(Q("Vælg printer"), page);
  ui::OnClick(choosePrinter, [this] {
    // Whichever way the dialog closes, the process's printer is stored.
    ui::PrinterSetupDialog();
    StoreListPrinter(FDM);
  });
  left->addRow(Q("Printer der benyttes som standard"), Row({printer, choosePrinter}));

  const auto edit = [&](const char* Caption, const char16_t* Field, int Width = 0) {
    right->addRow(Q(Caption), SystemEdit(Field, page, Width));
  };
  edit("Skilletegn mellem felter (CSV = ;)  ", u"FilFeltDel", 40);
  edit("Separator tegn i dato ( . - /)", u"FilDatoSep", 40);
  edit("Dato format ( dd.mm.yyyy)", u"FilDatoFormat", 120);
  edit("Tegn omkring felter ( \" / blank)", u"FilFeltCh", 40);
  edit("Decimal skilletegn i beløb (, . )", u"FilDecSep", 40);
  edit("Overskrift på import Kunder", u"FilOvskImpKunder");
  edit("Overskrift på export Kunder", u"FilOvskExpKunder");
  edit("Overskrift på import Fakturaer", u"FilOvskImpFaktura");
  edit("Overskrift på export indbetalinger", u"FilOvskExpIndbet");
  right->addRow(Note(Q("Værdierne i parentes er eksempler. En overskrift erstatter filens egen "
                       "overskrift og skal indeholde databasens feltnavne."),
                     page));
  check(right, "Kontroller for dublanter på Konto+Faktura  i kladde ", u"KladdeChkKtoFakt");
  check(right, "Kontroller for dublanter på  UnikID ved import af fakturaer  i kladde ",
        u"KladdeChkUnikID");

  FResetBalances = new QPushButton(Q("Nulstil ALLE saldi"), page);
  FResetEverything = new QPushButton(Q("Nulstil ALT"), page);
  // Disabled from the start so that a stray click cannot wipe data.
  FResetBalances->setEnabled(false);
  FResetEverything->setEnabled(false);
  ui::OnClick(FResetBalances, [this] { ResetBalances(FDM, FProgramFolder); });
  ui::OnClick(FResetEverything, [this] { ResetEverything(FDM, FProgramFolder); });
  auto* resets = new QHBoxLayout();
  resets->addWidget(FResetBalances);
  resets->addWidget(FResetEverything);
  resets->addStretch();
  right->addRow(resets);
  layout->addStretch();

  auto* navigator = new ui::TDBNavigator();
  navigator->SetDataSource(FDM.DSSystem);
  navigator->SetVisibleButtons(EditButtons);
  FNavigators.push_back(navigator);
  return ScrolledPage(page, navigator, this);
}

// Builds a page with a grid above its navigator, both on the same source. Name becomes the grid's
// object name, so it must be unique among the grids for Grid to find the right one. The
// constructor relies on this layout when it inserts the memo of the file log.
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
  // A new row takes the typing at once, in its first column that can be typed.
  navigator->OnClick = [grid](ui::TDBNavigator*, ui::TNavigateBtn Button) {
    if (Button == ui::nbInsert) grid->BeginTyping();
  };
  layout->addWidget(navigator, 0, Qt::AlignLeft);
  FNavigators.push_back(navigator);
  return page;
}

// Searches the whole tree below this widget for a grid of that name and returns null if there is
// none. The type takes part in the search, so a field's edit with the same name is not returned.
ui::TDataGrid* TSettingsPages::Grid(const QString& Name) const {
  return findChild<ui::TDataGrid*>(Name);
}

// Compares the full caption exactly and returns the first match, or null. Buttons that are hidden
// or disabled are found as well.
QPushButton* TSettingsPages::Button(const QString& Caption) const {
  for (QPushButton* button : findChildren<QPushButton*>())
    if (button->text() == Caption) return button;
  return nullptr;
}

QWidget* TSettingsPages::Control(const QString& ObjectName) const {
  return findChild<QWidget*>(ObjectName);
}

// Opens at the folder now in the field. ChooseFolder, when set, stands in for the system dialog.
// An empty optional means that nothing was chosen and leaves the setting untouched; a choice
// passes through FolderSetting before it is stored.
void TSettingsPages::FolderButton(std::u16string_view Field) {
  const QString start = ui::QStr(FDM.TSystem->FieldByName(Field)->AsString());
  const std::optional<QString> folder =
      ChooseFolder ? ChooseFolder(start) : ui::SelectDirectory(QString(), start);
  if (folder) SetSettingsField(FDM, Field, FolderSetting(ui::U16(*folder)));
}

// Works like FolderButton, with ChooseFile as the replacement for the dialog, but the start path
// may come from another field and the chosen path is stored without FolderSetting.
void TSettingsPages::FileButton(std::u16string_view Field, std::u16string_view StartField) {
  const QString start = ui::QStr(FDM.TSystem->FieldByName(StartField)->AsString());
  const std::optional<QString> file =
      ChooseFile ? ChooseFile(start) : ui::OpenFileDialog({.StartPath = start});
  if (file) SetSettingsField(FDM, Field, ui::U16(*file));
}

// Shows either the SMTP controls or the ones for Outlook, according to BenytOutLook in the first
// row of TSystem. While the dataset is closed it changes nothing and both sets remain visible, so
// it has to be called again once the dataset is open.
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

// Does for the open page what a tab change does for the page being left, for when the settings are
// left without one. FCurrentPage is kept, as the same tab is still selected.
void TSettingsPages::LeaveSettings() {
  SettingsPageChanging(FDM, FCurrentPage);
}

// Unlocks both reset buttons after a confirmed question; a refusal leaves them as they were. None
// of the methods here disables them again, so one confirmation lasts as long as the widget does.
void TSettingsPages::EnableResetButtons() {
  if (!ConfirmEnableResets()) return;
  FResetBalances->setEnabled(true);
  FResetEverything->setEnabled(true);
}

}  // namespace tolva
