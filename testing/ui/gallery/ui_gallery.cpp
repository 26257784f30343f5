// Shows every control kind of the widget layer in windows like the
// application's, with Danish texts, and saves a picture of the screen for
// each scene into the folder given (scripts/screenshots runs it under Xvfb):
//
//   morvat_ui_gallery OUTPUT_FOLDER
#include <QApplication>
#include <QButtonGroup>
#include <QCalendarWidget>
#include <QDialog>
#include <QDir>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdio>
#include <functional>
#include <memory>

#include "platform/dataset/data_source.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/format_settings.h"
#include "platform/ui/application.h"
#include "platform/ui/data_controls.h"
#include "platform/ui/data_grid.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/forms.h"
#include "platform/ui/navigator.h"
#include "platform/ui/printers.h"
#include "platform/ui/wait.h"
#include "testing/dataset/memory_dataset.h"
#include "testing/ui/customers.h"
#include "testing/ui/screen_shots.h"

namespace {

using namespace dataset;

// Kept at file level so that the dialog scenes' lambdas, which capture nothing, can use it as a
// start folder.
QString Output;
// Points to an object on main's stack. It must be set before the first scene, as the helpers below
// use it without a check.
mtest::TScreenShots* Shots = nullptr;

void Settle() {
  mtest::TScreenShots::Settle();
}

void Shoot(const char* Name) {
  Shots->Shoot(Name);
}

// Open has to block in the dialog's own event loop. Close runs from a timer inside that loop and
// must end the dialog, or Open does not return and the gallery stops there.
void ShootDialog(const char* Name, const std::function<void()>& Open,
                 const std::function<void(QWidget*)>& Close) {
  Shots->ShootDialog(Name, Open, Close);
}

// The cast gives null for a widget that is not a QDialog, and such a widget is left alone.
void Reject(QWidget* Dialog) {
  if (auto* d = qobject_cast<QDialog*>(Dialog)) d->reject();
}

QLabel* Label(const char* Caption, QWidget* Parent) {
  return new QLabel(ui::LabelCaption(QString::fromUtf8(Caption)), Parent);
}

}  // namespace

// Builds the pages over one shared customer dataset, then plays the scenes in order. A scene
// starts from the page, record and focus that the one before left behind, so moving a scene can
// change the pictures after it.
int main(int argc, char** argv) {
  // Qt needs its application object before the first widget is made.
  ui::TApplication app(argc, argv);
  Output = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
  // Makes missing parent folders too. Saving a picture does not create its folder, so this comes
  // before the first shot.
  QDir().mkpath(Output);
  mtest::TScreenShots shots(Output);
  Shots = &shots;
  ui::SetApplicationTitle(QStringLiteral("TOLVA Nets LeverandørService"));
  // An error of the gallery itself is printed, not shown in a dialog that
  // nobody answers (the scene of the error display puts the dialog back).
  ui::SetExceptionDisplay([](const QString& Message) {
    std::fprintf(stderr, "error: %s\n", Message.toLocal8Bit().constData());
  });
  ui::SetProgramFolder(Output);
  // Works on a copy of the current settings, so that the ones not named here keep their values
  // when the whole set is put back.
  rtl::TFormatSettings danish = *rtl::FormatSettings();
  danish.DecimalSeparator = ',';
  danish.ThousandSeparator = '.';
  danish.DateSeparator = '.';
  danish.ShortDateFormat = "dd.mm.yyyy";
  rtl::SetFormatSettings(danish);

  // The dataset, its owner and the source are declared before the main window. Locals are
  // destroyed in reverse order, so the window and its controls go while these still exist.
  TComponent owner(nullptr);
  auto* customers = new mtest::TMemoryDataSet(&owner, mtest::MakeCustomers(60));
  TDataSource source(nullptr);
  source.SetDataSet(customers);
  customers->Open();
  // The casts are unchecked and rely on the column types in MakeCustomers: Belob is a float and
  // SendEmail a Boolean. Changing a type there means changing the cast here.
  static_cast<TFloatField*>(customers->FieldByName(u"Belob"))->DisplayFormat = u"###,###,##0.00";
  customers->FieldByName(u"Belob")->SetDisplayLabel(u"Beløb");
  static_cast<TBooleanField*>(customers->FieldByName(u"SendEmail"))->SetDisplayValues(u"Ja;Nej");

  // ---- The main window's frame with its pages
  QMainWindow main;
  main.setWindowTitle(QStringLiteral("Gallery ApS"));
  ui::SetFixedSizeCentred(&main, 1010, 740);
  QMenuBar* menu = main.menuBar();
  menu->addAction(QStringLiteral("Afslut program"));
  menu->addAction(QStringLiteral("Udskrifter"));
  QMenu* impexp = menu->addMenu(QStringLiteral("Import/Eksport"));
  // A single & would mark the next letter as the shortcut; the doubled one shows as a plain
  // ampersand.
  impexp->addAction(QStringLiteral("Import af kunder && faktura"));
  impexp->addAction(QStringLiteral("Eksport af kunder && indbetalinger"));
  menu->addMenu(QStringLiteral("Eksterne programmer"))->addAction(QStringLiteral("Program 1"));
  QMenu* backup = menu->addMenu(QStringLiteral("Sikkerhedskopiering"));
  backup->addAction(QStringLiteral("Sikkerhedskopi"));
  backup->addAction(QStringLiteral("Indlæs sikkerhedskopi"));
  auto* pages = new ui::TPageControl(&main);
  main.setCentralWidget(pages);
  auto* status = new ui::TStatusBar({250, 150, 50}, &main);
  main.setStatusBar(status);
  status->SetPanelText(0, QStringLiteral("Gallery ApS"));
  status->SetPanelText(1, QStringLiteral("Dato: 15.01.2024"));
  status->SetPanelText(2, QStringLiteral("Data er klar til at blive sendt til Nets."));

  // Page 0: the product, the version, the picture.
  auto* program = new QWidget();
  auto* programLayout = new QVBoxLayout(program);
  auto* product = new QLabel(QStringLiteral("TOLVA"), program);
  QFont big(QStringLiteral("Arial"), 48, QFont::Bold);
  product->setFont(big);
  programLayout->addWidget(product, 0, Qt::AlignHCenter);
  programLayout->addWidget(new QLabel(QStringLiteral("LeverandørService via Nets"), program), 0,
                           Qt::AlignHCenter);
  programLayout->addWidget(new QLabel(QStringLiteral("Version 5.78 #01"), program), 0,
                           Qt::AlignHCenter);
  programLayout->addWidget(ui::MakePicture(program), 0, Qt::AlignHCenter);
  programLayout->addStretch();
  pages->addTab(program, QStringLiteral("Program"));

  // Page 1: the customer with its fields, the list of customers.
  auto* customer = new QWidget();
  auto* customerLayout = new QGridLayout(customer);
  auto* search = new ui::TEdit(customer);
  // The sender is the search field itself, which is what makes the unchecked cast valid. Entering
  // the field empties it for a new search.
  search->OnEnter = [](QWidget* Sender) { static_cast<ui::TEdit*>(Sender)->clear(); };
  customerLayout->addWidget(search, 0, 0);
  customerLayout->addWidget(Label("<-- F4 = Søg  F7 = Forrige  F8 = Næste", customer), 0, 1);
  auto* nameGroup = new QGroupBox(QStringLiteral("Navn && adresse"), customer);
  auto* nameForm = new QFormLayout(nameGroup);
  // Adds one labelled editor to a form and ties it to a field of the shared source. The form's
  // parent widget is the group box it was built on, so the label and the editor belong to that
  // box. The editor is returned so that the caller can set its colour or make it read-only.
  auto edit = [&](QFormLayout* Form, const char* Caption, const char16_t* Field) {
    auto* e = new ui::TDBEdit(Form->parentWidget());
    e->SetDataSource(&source);
    e->SetDataField(Field);
    Form->addRow(Label(Caption, Form->parentWidget()), e);
    return e;
  };
  ui::TDBEdit* konto = edit(nameForm, "Kundenr", u"Konto");
  konto->SetCharCase(ui::ecUpperCase);
  konto->SetReadOnly(true);
  ui::SetFontColor(konto, QColor(0xFF, 0x00, 0x00));
  edit(nameForm, "Navn", u"Navn");
  edit(nameForm, "Postnr / by", u"PostNr");
  // Bound by hand, because the lambda above makes plain editors only.
  auto* dato = new ui::TDBDateEdit(nameGroup);
  dato->SetDataSource(&source);
  dato->SetDataField(u"Dato");
  nameForm->addRow(Label("Dato", nameGroup), dato);
  customerLayout->addWidget(nameGroup, 1, 0);
  auto* netsGroup = new QGroupBox(QStringLiteral("Nets oplysninger"), customer);
  auto* netsForm = new QFormLayout(netsGroup);
  ui::TDBEdit* sidste = edit(netsForm, "Sidste Nets handling", u"PBSStatus");
  sidste->SetReadOnly(true);
  ui::SetBackgroundColor(sidste, QColor(0xC0, 0xC0, 0xC0));
  auto* statusList = new ui::TDBComboBox(netsGroup);
  // Two lists matched by position: the texts to show and the codes in the field. A new status
  // needs an entry at the same place in both. The customers hold AKTIV, the fourth code, which
  // goes with "Aktiv, fakturaer sendes".
  statusList->SetItems(
      {QStringLiteral("Passiv, Faktura sendes IKKE"), QStringLiteral("Sendes til oprettelse"),
       QStringLiteral("Afvent status fra Nets"), QStringLiteral("Aktiv, fakturaer sendes"),
       QStringLiteral("Sendes til sletning"), QStringLiteral("Sendes til kundenr rettelse")},
      {QStringLiteral("PASSIV"), QStringLiteral("OPRET"), QStringLiteral("VENT"),
       QStringLiteral("AKTIV"), QStringLiteral("SLET"), QStringLiteral("RET")});
  statusList->SetDataSource(&source);
  statusList->SetDataField(u"PBSStatus");
  netsForm->addRow(Label("Nets Status", netsGroup), statusList);
  auto* mail = new ui::TDBCheckBox(QStringLiteral("e-mail advisering"), netsGroup);
  mail->SetDataSource(&source);
  mail->SetDataField(u"SendEmail");
  netsForm->addRow(mail);
  ui::TDBEdit* antal = edit(netsForm, "Antal", u"Antal");
  ui::SetFontColor(antal, QColor(0x00, 0x00, 0xFF));
  customerLayout->addWidget(netsGroup, 1, 1);
  auto* noteGroup = new QGroupBox(QStringLiteral("Notat"), customer);
  auto* note = new ui::TDBMemo(noteGroup);
  note->SetDataSource(&source);
  // The customer table has no column for notes, so the memo shows the name.
  note->SetDataField(u"Navn");
  (new QVBoxLayout(noteGroup))->addWidget(note);
  customerLayout->addWidget(noteGroup, 1, 2);
  auto* navigator = new ui::TDBNavigator(customer);
  navigator->SetDataSource(&source);
  // The navigator, like the grid below it, spans the three columns that the group boxes take up.
  customerLayout->addWidget(navigator, 2, 0, 1, 3, Qt::AlignLeft);
  auto* all = new ui::TDataGrid(customer);
  all->SetColumns({{.FieldName = u"Konto"},
                   {.FieldName = u"Navn"},
                   {.FieldName = u"PostNr"},
                   {.FieldName = u"PBSStatus", .Title = QStringLiteral("Nets Status")},
                   {.FieldName = u"SendEmail", .CheckBox = true},
                   {.FieldName = u"Belob"},
                   {.FieldName = u"Dato"}});
  all->SetDataSource(&source);
  all->SetRowSelect(true);
  all->SetShowFooter(true);
  // The handler sets a fixed text and does not add up the rows.
  all->OnFooter = [](ui::TDataGrid* Grid) {
    Grid->SetFooterText(u"Belob", QStringLiteral("18.758,25"));
  };
  // Colours a row by its customer's count. Seven is tested before five, so 35 becomes red and
  // bold, not blue; 10 becomes blue, and 11 keeps the style it came with.
  all->SetOnRowStyle([](TDataSet* DS, ui::TRowStyle& Style) {
    const int n = DS->FieldByName(u"Antal")->AsInteger();
    if (n % 7 == 0) {
      Style.Color = QColor(0xFF, 0x00, 0x00);
      Style.Bold = true;
    } else if (n % 5 == 0) {
      Style.Color = QColor(0x00, 0x00, 0xFF);
    }
  });
  customerLayout->addWidget(all, 3, 0, 1, 3);
  // Gives the spare height to the grid, so the boxes above it do not grow with the window.
  customerLayout->setRowStretch(3, 1);
  pages->addTab(customer, QStringLiteral("Kunder"));

  // Page 3: a draft grid with group bands, a pick list and a lookup column.
  auto* draft = new QWidget();
  auto* draftLayout = new QVBoxLayout(draft);
  // A second dataset with the same customers. It has a current record of its own, so moving in the
  // lookup list does not move the customer being edited.
  TComponent lookupOwner(nullptr);
  auto* lookupSet = new mtest::TMemoryDataSet(&lookupOwner, mtest::MakeCustomers(60));
  TDataSource lookupSource(nullptr);
  lookupSource.SetDataSet(lookupSet);
  lookupSet->Open();
  auto* draftGrid = new ui::TDataGrid(draft);
  // The order of the columns matters to the scenes below, which pick them by index: 0 is the
  // lookup column Konto and 4 is PBSStatus with its pick list. The pick texts and codes are
  // matched by position.
  draftGrid->SetColumns(
      {{.FieldName = u"Konto",
        .LookupSource = &lookupSource,
        .LookupKeyField = u"Konto",
        .LookupColumns = {u"Konto", u"PBSStatus", u"Navn", u"PostNr"}},
       {.FieldName = u"Dato", .Title = QStringLiteral("Bilagsdato")},
       {.FieldName = u"Navn", .Title = QStringLiteral("Tekst")},
       {.FieldName = u"Belob"},
       {.FieldName = u"PBSStatus",
        .Title = QStringLiteral("Vis på"),
        .PickTexts = {QStringLiteral("Skærm"), QStringLiteral("Printer"), QStringLiteral("e-mail")},
        .PickCodes = {QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2")}}});
  // The same source as on the customer page, so both pages follow one current record.
  draftGrid->SetDataSource(&source);
  // Customers with the same date lie next to each other, because the date rises with the number:
  // two on the first day, then three a day, and customer 60 alone on the last, 21 dates in all.
  draftGrid->SetGroupFieldName(u"Dato");
  draftGrid->SetShowFooter(true);
  draftGrid->OnFooter = [](ui::TDataGrid* Grid) {
    Grid->SetFooterText(u"Belob", QStringLiteral("18.758,25"));
  };
  draftLayout->addWidget(draftGrid);
  pages->addTab(draft, QStringLiteral("Indtast og send opkrævninger"));

  // Page 5: lists, radio buttons and buttons.
  auto* lists = new QWidget();
  auto* listsLayout = new QHBoxLayout(lists);
  auto* fieldsGroup = new QGroupBox(QStringLiteral("Felter der udskrives"), lists);
  auto* fieldsLayout = new QVBoxLayout(fieldsGroup);
  auto* allFields = new QRadioButton(QStringLiteral("Alle felter"), fieldsGroup);
  auto* chosenFields = new QRadioButton(QStringLiteral("Valgte felter"), fieldsGroup);
  // Radio buttons with the same parent exclude each other, so checking this one is enough to clear
  // the other.
  chosenFields->setChecked(true);
  auto* fieldList = new QListWidget(fieldsGroup);
  // Must come before the selections below; in the default single selection the second would
  // replace the first.
  fieldList->setSelectionMode(QAbstractItemView::MultiSelection);
  fieldList->addItems({"Konto", "Navn", "PostNr", "Belob", "Dato"});
  // Items count from 0, so these two are Navn and Belob.
  fieldList->item(1)->setSelected(true);
  fieldList->item(3)->setSelected(true);
  fieldsLayout->addWidget(allFields);
  fieldsLayout->addWidget(chosenFields);
  fieldsLayout->addWidget(fieldList);
  listsLayout->addWidget(fieldsGroup);
  auto* queries = new ui::TDataGrid(lists);
  queries->SetColumns({{.FieldName = u"Navn"}});
  queries->SetShowTitles(false);
  queries->SetReadOnly(true);
  queries->SetRowSelect(true);
  // Shares the lookup dataset, so this list does not follow the current customer of the other
  // pages.
  queries->SetDataSource(&lookupSource);
  listsLayout->addWidget(queries);
  auto* buttons = new QVBoxLayout();
  for (const char* caption : {"Vis filer", "Kopierer filer", "Slet filer", "Luk vindue"})
    buttons->addWidget(new QPushButton(QString::fromUtf8(caption), lists));
  auto* tool = new QToolButton(lists);
  tool->setText(QStringLiteral("Vis data i den markerede tabel og felter"));
  buttons->addWidget(tool);
  auto* log = new QListWidget(lists);
  log->addItems({QStringLiteral("Kopierer fil: D0001.LSI            15.01.2024   12:00:00"),
                 QStringLiteral("Sletter fil.: D0001.LSI            15.01.2024   12:00:00")});
  buttons->addWidget(log);
  listsLayout->addLayout(buttons);
  pages->addTab(lists, QStringLiteral("Tilpasning"));

  // The scenes start here. The window has to be on the screen first, because a shot takes what the
  // screen shows.
  main.show();
  Shoot("program_page");
  pages->setCurrentIndex(1);
  // Six on from the first record is customer 7, a multiple of seven, which the row style above
  // makes red and bold.
  customers->MoveBy(6);
  Shoot("customer_page");
  statusList->setFocus();
  // Opening the list does not block, so the picture can be taken by the next statement without the
  // timer that modal dialogs need.
  statusList->showPopup();
  Shoot("status_list_open");
  statusList->hidePopup();
  dato->setFocus();
  dato->DropDown();
  Shoot("date_edit_calendar");
  // An open popup would take the input meant for later scenes and cover part of their pictures.
  // There may be none, hence the test.
  if (QWidget* popup = QApplication::activePopupWidget()) popup->close();

  // The index counts the tabs in the order they were added, from 0, so 2 is the draft grid.
  pages->setCurrentIndex(2);
  // Goes back to customer 1 from the customer 7 of the earlier scenes.
  customers->First();
  draftGrid->setFocus();
  draftGrid->SetCurrentColumn(0);
  // Lets the page change and the focus take effect before the key arrives.
  Settle();
  QKeyEvent key(QEvent::KeyPress, Qt::Key_K, Qt::NoModifier, QStringLiteral("k"));
  // sendEvent delivers at once and does not take ownership, so the events can live on the stack
  // and be sent again. The key goes to the inner view, not to the grid around it.
  QApplication::sendEvent(draftGrid->View(), &key);
  Settle();
  // The typed key should have opened the lookup editor. Without one the scene still gives a
  // picture, of the plain grid.
  if (auto* lookup = draftGrid->findChild<ui::TLookupEdit*>()) {
    lookup->setText(QStringLiteral("K00002"));
    // setText does not emit textEdited, which Qt keeps for the user's own typing. It is emitted by
    // hand so that the lookup reacts as if K00002 had been typed.
    emit lookup->textEdited(lookup->text());
  }
  Shoot("draft_grid_lookup");
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // The editor is looked up again rather than kept from above, because the shot ran the event
  // loop, in which it may have been deleted.
  if (auto* lookup = draftGrid->findChild<ui::TLookupEdit*>())
    QApplication::sendEvent(lookup, &escape);
  // A second Escape goes to the view itself, so that no edit is left open when the column changes.
  QApplication::sendEvent(draftGrid->View(), &escape);
  draftGrid->SetCurrentColumn(4);
  QKeyEvent f2(QEvent::KeyPress, Qt::Key_F2, Qt::NoModifier);
  // F2 asks the view to edit the current cell, here the one with the pick list.
  QApplication::sendEvent(draftGrid->View(), &f2);
  Shoot("draft_grid_pick_list");
  QApplication::sendEvent(draftGrid->View(), &escape);

  pages->setCurrentIndex(3);
  Shoot("lists_and_buttons");

  // From here on the scenes open modal dialogs. The call inside each lambda waits for an answer,
  // and Reject gives it once the picture is taken.
  ShootDialog(
      "message_yes_no",
      [] {
        ui::MessageDlg(QStringLiteral("Slet record?"), ui::mtConfirmation, {ui::mbYes, ui::mbNo});
      },
      Reject);
  ShootDialog(
      "message_warning",
      [] {
        ui::MessageDlg(
            QStringLiteral("TOLVA datafiler er version: 577\r\rSkal datafiler opdateres til "
                           "version: 578\r\rBEMÆRK! Det er MEGET VIGTIGT at tage en "
                           "komplet sikkerhedskopi før opdateringen."),
            ui::mtWarning,
            {ui::mbYes, ui::mbNo, ui::mbCancel, ui::mbAbort, ui::mbRetry, ui::mbIgnore});
      },
      Reject);
  // Stays in force for the scenes that follow, so a later error would open a dialog too instead of
  // being printed.
  ui::SetExceptionDisplay(nullptr);
  ShootDialog(
      "error_display",
      [] { ui::Guarded([] { throw rtl::EDatabaseError("Kontonummer findes i forvejen."); }); },
      Reject);
  ShootDialog(
      "input_box",
      [] {
        ui::InputBox(QStringLiteral("Test e-mail."), QStringLiteral("Indtast e-mail adresse"),
                     QString());
      },
      Reject);
  // The file dialog below starts in this folder, which therefore has to exist first.
  QDir().mkpath(Output + QStringLiteral("/PBSFiler/Modtag"));
  ShootDialog(
      "file_open_dialog",
      [] {
        ui::OpenFileDialog({.Title = QStringLiteral("Vælg fil der skal indlæses"),
                            .Filter = QStringLiteral("Nets Filer |*.L*|Alle filer |*.*"),
                            .StartPath = Output + QStringLiteral("/PBSFiler/Modtag/*.*")});
      },
      Reject);
  ShootDialog(
      "folder_dialog", [] { ui::SelectDirectory(QStringLiteral("Mappe send filer"), Output); },
      Reject);
  // A fixed list makes the picture independent of the printers installed on the machine.
  ui::SetPrinterSource([] {
    return ui::TPrinterList{
        {QStringLiteral("Kontor"), QStringLiteral("Lager"), QStringLiteral("PDF")}, 0};
  });
  ShootDialog(
      "printer_setup", [] { ui::PrinterSetupDialog(); }, Reject);

  ui::PopupForm().SetText(QStringLiteral("Udskrifter er i design mode"));
  // The popup and the notice are shown without waiting, so the shot follows directly, and each is
  // closed before the next scene so that it does not cover it.
  ui::PopupForm().show();
  ui::CentreOnScreen(&ui::PopupForm());
  Shoot("popup");
  ui::PopupForm().close();
  ui::InfoForm().ShowText(QStringLiteral("Udlæser kunder til kommafil."));
  Shoot("notice_window");
  ui::InfoForm().close();
  // The sources let go of their datasets while sources, datasets and controls all still exist,
  // before main's locals are destroyed.
  lookupSource.SetDataSet(nullptr);
  source.SetDataSet(nullptr);
  return 0;
}
