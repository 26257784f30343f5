/*
 * Shows and edits one customer through data-bound controls that follow the cursor of TStamOpl, so
 * moving that cursor by search, navigator or the grid of all customers changes the whole page. The
 * constructor builds the widgets without data; Bind then ties them to the data module and puts the
 * page's own steps in front of some dataset events. Lookups run on separate views, TStamOplSog for
 * the search and TStamOpl2 for numbers in use, so probing for a value does not move the customer
 * on display. The index a search leaves on TStamOpl is shared state: it decides the order of the
 * previous and next customer and which field is red.
 */
#include "app/forms/customer_page.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/data_module.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/format_float.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/data_controls.h"
#include "platform/ui/data_grid.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/forms.h"
#include "platform/ui/qt_text.h"

namespace tolva {

namespace {

QString CustomerText(const char* Utf8) {
  return QString::fromUtf8(Utf8);
}

const QColor SearchRed(0xFF, 0x00, 0x00);

// The statuses of the "Nets Status" list: what it shows, what it stores.
struct TStatusText {
  const char* Shown;
  const char* Stored;
};
// The two texts of a pair go into parallel lists in the combo box. "RET" is also compared
// literally in the combo's OnChange and in CheckNumbersBeforePost, so a change to it here has to
// be made there too.
constexpr TStatusText StatusTexts[] = {
    {"Passiv, Faktura sendes IKKE", "PASSIV"}, {"Sendes til oprettelse", "OPRET"},
    {"Afvent status fra Nets", "VENT"},        {"Aktiv, fakturaer sendes", "AKTIV"},
    {"Sendes til sletning", "SLET"},           {"Sendes til kundenr rettelse", "RET"},
};

// The search's steps in their order: the field, its index, and whether the
// text is a prefix of the field's value or all of it.
struct TSearchStep {
  const char16_t* Field;
  const char16_t* Index;
  // True searches with FindNearest and then compares the start of the value; false asks FindKey
  // for the whole value.
  bool Prefix;
};
// The order is the priority, as the first step that hits ends the search. ShowSearchColours pairs
// these entries by position with its own list of edits, so adding, removing or moving a step means
// changing that list as well.
constexpr TSearchStep SearchSteps[] = {
    {u"Konto", u"KontoIdx", false},      {u"Navn", u"NavnIdx", true},
    {u"Adresse1", u"Adresse1Idx", true}, {u"Adresse2", u"Adresse2Idx", true},
    {u"PostNr", u"PostNrIdx", false},
};

const QString NumberInUse = CustomerText("Kontonummer findes i forvejen.");

// A newly inserted customer counts as being edited, as its row also has to be posted before other
// work relies on it.
bool CustomerEditing(const dataset::TDataSet& DataSet) {
  return DataSet.State() == dataset::dsEdit || DataSet.State() == dataset::dsInsert;
}

// A closed dataset is passed over, so callers can name datasets without knowing which of them are
// open.
void RefreshIfActive(dataset::TDataSet* DataSet) {
  if (DataSet->Active()) DataSet->Refresh();
}

void LastIfActive(dataset::TDataSet* DataSet) {
  if (DataSet->Active()) DataSet->Last();
}

// Enter in a customer field moves on to the next control.
void EnterMovesOn(QWidget* Sender, int& Key) {
  // Qt has two codes here: Key_Return for the main keyboard and Key_Enter for the numeric keypad.
  if (Key != Qt::Key_Return && Key != Qt::Key_Enter) return;
  // Key is a reference, so the caller gets back a zero instead of the Enter that has been used up
  // here.
  Key = 0;
  ui::FocusNext(Sender);
}

}  // namespace

// Nothing here may touch the data module, as FDM is still null. The widgets get the page or one of
// its children as parent, which leaves their deletion to Qt.
TCustomerPage::TCustomerPage(QWidget* Parent) : QWidget(Parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->setSpacing(4);

  auto* top = new QHBoxLayout();
  top->addWidget(new QLabel(CustomerText("Søg"), this));
  SearchEdit = new ui::TEdit(this);
  SearchEdit->setObjectName(CustomerText("SearchEdit"));
  SearchEdit->setFixedWidth(200);
  SearchEdit->OnEnter = [this](QWidget*) { SearchEdit->clear(); };
  SearchEdit->OnKeyDown = [this](QWidget*, int& Key, Qt::KeyboardModifiers) {
    if (Key != Qt::Key_Return && Key != Qt::Key_Enter) return;
    Key = 0;
    Search(SearchEdit->text());
  };
  top->addWidget(SearchEdit);
  SearchHint = new QLabel(CustomerText("<-- F4 = Søg  F7 = Forrige  F8 = Næste"), this);
  top->addWidget(SearchHint);
  top->addStretch();
  Navigator = new ui::TDBNavigator(this);
  Navigator->setObjectName(CustomerText("CustomerNavigator"));
  Navigator->OnClick = [this](ui::TDBNavigator*, ui::TNavigateBtn Button) {
    NavigatorClicked(Button);
  };
  top->addWidget(Navigator);
  layout->addLayout(top);

  // The customer's fields, in three columns of groups.
  auto* fields = new QGridLayout();
  fields->setSpacing(4);
  const auto form = [](QGroupBox* Group) {
    auto* result = new QFormLayout(Group);
    result->setContentsMargins(6, 4, 6, 4);
    result->setVerticalSpacing(3);
    return result;
  };
  // Name does double duty: it becomes the object name, and Bind later uses that object name as the
  // field to show. Renaming a control made here therefore changes the column it is bound to.
  const auto edit = [this](QWidget* Parent, const char* Name) {
    auto* result = new ui::TDBEdit(Parent);
    result->setObjectName(CustomerText(Name));
    result->OnKeyDown = [](QWidget* Sender, int& Key, Qt::KeyboardModifiers) {
      EnterMovesOn(Sender, Key);
    };
    return result;
  };
  const auto label = [](const char* Caption, QWidget* Parent) {
    return new QLabel(ui::LabelCaption(CustomerText(Caption)), Parent);
  };

  // In a group box title a doubled ampersand shows as a single one; a lone ampersand would turn
  // the next character into a shortcut.
  auto* address = new QGroupBox(CustomerText("Navn && adresse"), this);
  QFormLayout* addressForm = form(address);
  KontoEdit = edit(address, "Konto");
  KontoEdit->SetCharCase(ui::ecUpperCase);
  // The number starts out locked. The data module can unlock it through OnCustomerNumberReadOnly,
  // which Bind connects.
  KontoEdit->SetReadOnly(true);
  KontoEdit->OnExit = [this](QWidget*) { CheckNumberOnExit(); };
  addressForm->addRow(label("Kundenr", address), KontoEdit);
  NavnEdit = edit(address, "Navn");
  addressForm->addRow(label("Navn", address), NavnEdit);
  Adresse1Edit = edit(address, "Adresse1");
  addressForm->addRow(label("Adresse 1", address), Adresse1Edit);
  Adresse2Edit = edit(address, "Adresse2");
  addressForm->addRow(label("Adresse 2", address), Adresse2Edit);
  auto* city = new QHBoxLayout();
  PostNrEdit = edit(address, "PostNr");
  PostNrEdit->setFixedWidth(60);
  ByNavnEdit = edit(address, "ByNavn");
  city->addWidget(PostNrEdit);
  city->addWidget(ByNavnEdit);
  addressForm->addRow(label("Postnr / by", address), city);
  NytKundeNrLabel = label("Nyt nr", address);
  NytKundeNrEdit = edit(address, "NytKundeNr");
  NytKundeNrEdit->SetCharCase(ui::ecUpperCase);
  NytKundeNrEdit->OnExit = [this](QWidget*) { CheckNumberOnExit(); };
  addressForm->addRow(NytKundeNrLabel, NytKundeNrEdit);
  // Label and field start hidden together and are switched together by ShowNewNumber, so the row
  // never shows one without the other.
  NytKundeNrLabel->hide();
  NytKundeNrEdit->hide();
  // Spans both grid rows, which lets the Nets group and the note stand one above the other in the
  // middle column.
  fields->addWidget(address, 0, 0, 2, 1, Qt::AlignTop);

  auto* nets = new QGroupBox(CustomerText("Nets oplysninger"), this);
  QFormLayout* netsForm = form(nets);
  SidsteStatusEdit = edit(nets, "SidsteStatus");
  SidsteStatusEdit->SetReadOnly(true);
  netsForm->addRow(label("Sidste Nets handling", nets), SidsteStatusEdit);
  auto* bank = new QHBoxLayout();
  BankRegNrEdit = edit(nets, "BankRegNr");
  BankRegNrEdit->setFixedWidth(60);
  BankKontoEdit = edit(nets, "BankKonto");
  bank->addWidget(BankRegNrEdit);
  bank->addWidget(BankKontoEdit);
  netsForm->addRow(label("Registrerings && KontoNr", nets), bank);
  StatusCombo = new ui::TDBComboBox(nets);
  StatusCombo->setObjectName(CustomerText("PBSStatus"));
  QStringList shown;
  QStringList stored;
  for (const TStatusText& status : StatusTexts) {
    shown << CustomerText(status.Shown);
    stored << CustomerText(status.Stored);
  }
  StatusCombo->SetItems(shown, stored);
  // Value() is compared with the stored text, not the one shown. Choosing another status leaves
  // the visibility as it is; hiding goes through ShowNewNumber(false), which the data module can
  // ask for by OnShowNewCustomerNumber.
  StatusCombo->OnChange = [this](QWidget*) {
    // Once "RET" is chosen the new number can be typed.
    if (StatusCombo->Value() == QStringLiteral("RET")) ShowNewNumber(true);
  };
  StatusCombo->OnKeyDown = [](QWidget* Sender, int& Key, Qt::KeyboardModifiers) {
    EnterMovesOn(Sender, Key);
  };
  netsForm->addRow(label("Nets Status", nets), StatusCombo);
  CvrNummerEdit = edit(nets, "CvrNummer");
  netsForm->addRow(label("CVR nummer", nets), CvrNummerEdit);
  fields->addWidget(nets, 0, 1);

  auto* note = new QGroupBox(CustomerText("Notat"), this);
  auto* noteLayout = new QVBoxLayout(note);
  noteLayout->setContentsMargins(6, 4, 6, 4);
  NotatMemo = new ui::TDBMemo(note);
  NotatMemo->setObjectName(CustomerText("Notat"));
  NotatMemo->setFixedHeight(64);
  noteLayout->addWidget(NotatMemo);
  fields->addWidget(note, 1, 1);

  auto* contact = new QGroupBox(CustomerText("Telefon, e-mail m.v."), this);
  QFormLayout* contactForm = form(contact);
  TelefonEdit = edit(contact, "Telefon");
  contactForm->addRow(label("Telefon", contact), TelefonEdit);
  TelefaxEdit = edit(contact, "Telefax");
  contactForm->addRow(label("Telefax", contact), TelefaxEdit);
  MobilEdit = edit(contact, "Mobil");
  contactForm->addRow(label("Mobil", contact), MobilEdit);
  EmailEdit = edit(contact, "Email");
  contactForm->addRow(label("E-mail", contact), EmailEdit);
  WwwEdit = edit(contact, "Www");
  contactForm->addRow(label("www", contact), WwwEdit);
  SendEmailCheck = new ui::TDBCheckBox(CustomerText("e-mail advisering"), contact);
  SendEmailCheck->setObjectName(CustomerText("SendEmail"));
  SendEmailCheck->OnKeyDown = [](QWidget* Sender, int& Key, Qt::KeyboardModifiers) {
    EnterMovesOn(Sender, Key);
  };
  contactForm->addRow(QString(), SendEmailCheck);
  fields->addWidget(contact, 0, 2, 2, 1, Qt::AlignTop);
  // The groups keep their own height; the sub-pages below take the rest.
  for (QGroupBox* group : {address, nets, note, contact})
    group->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  // Width is shared 4:4:3 as far as the contents allow, so about 1100 pixels give columns of
  // roughly 400, 400 and 300.
  fields->setColumnStretch(0, 4);
  fields->setColumnStretch(1, 4);
  fields->setColumnStretch(2, 3);
  layout->addLayout(fields);

  SubPages = new ui::TPageControl(this);
  SubPages->addTab(MakeStatementPage(), CustomerText("Kontoudtog"));
  SubPages->addTab(MakeHistoryPage(), CustomerText("Historik"));
  SubPages->addTab(MakeEmailPage(), CustomerText("Email log"));
  AllCustomersGrid = new ui::TDataGrid(SubPages);
  AllCustomersGrid->setObjectName(CustomerText("AllCustomersGrid"));
  AllCustomersGrid->SetReadOnly(true);
  SubPages->addTab(AllCustomersGrid, CustomerText("Alle kunder oversigt"));
  // Set after the tabs are added, so building the page does not run it. The index of the new tab
  // is ignored, because the move covers the sub-page tables together.
  SubPages->OnChange = [this](int) { MoveSubPagesToLastRow(); };
  layout->addWidget(SubPages, 1);
}

TCustomerPage::~TCustomerPage() = default;

QWidget* TCustomerPage::MakeStatementPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(2, 2, 2, 2);
  StatementGrid = new ui::TDataGrid(page);
  StatementGrid->setObjectName(CustomerText("StatementGrid"));
  StatementGrid->LayoutSection = CustomerText("Kontoudtog");
  StatementGrid->SetShowFooter(true);
  StatementGrid->OnFooter = [this](ui::TDataGrid*) { ComputeStatementFooter(); };
  // The customer's own changes are posted before its journal is worked on.
  StatementGrid->OnEnter = [this](ui::TDataGrid*) {
    // This Post passes through the BeforePost handler set in Bind, so a customer number already in
    // use raises EAbort from here.
    if (FDM != nullptr && CustomerEditing(*FDM->TStamOpl)) FDM->TStamOpl->Post();
  };
  layout->addWidget(StatementGrid, 1);
  StatementNavigator = new ui::TDBNavigator(page);
  StatementNavigator->SetVisibleButtons({ui::nbFirst, ui::nbPrior, ui::nbNext, ui::nbLast,
                                         ui::nbInsert, ui::nbDelete, ui::nbEdit, ui::nbPost,
                                         ui::nbCancel});
  layout->addWidget(StatementNavigator, 0, Qt::AlignLeft);
  return page;
}

QWidget* TCustomerPage::MakeHistoryPage() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(2, 2, 2, 2);
  HistoryGrid = new ui::TDataGrid(page);
  HistoryGrid->setObjectName(CustomerText("HistoryGrid"));
  HistoryGrid->LayoutSection = CustomerText("Historik");
  HistoryGrid->SetReadOnly(true);
  HistoryGrid->SetGroupFieldName(u"Dato");
  layout->addWidget(HistoryGrid, 1);
  HistoryNavigator = new ui::TDBNavigator(page);
  // The history is for reading: its grid is read-only, and its navigator can move and refresh but
  // has no button that changes a row.
  HistoryNavigator->SetVisibleButtons(
      {ui::nbFirst, ui::nbPrior, ui::nbNext, ui::nbLast, ui::nbRefresh});
  layout->addWidget(HistoryNavigator, 0, Qt::AlignLeft);
  return page;
}

QWidget* TCustomerPage::MakeEmailPage() {
  auto* page = new QWidget(this);
  auto* layout = new QGridLayout(page);
  layout->setContentsMargins(2, 2, 2, 2);
  EmailGrid = new ui::TDataGrid(page);
  EmailGrid->setObjectName(CustomerText("EmailGrid"));
  EmailGrid->SetReadOnly(true);
  layout->addWidget(EmailGrid, 0, 0);
  EmailMemo = new ui::TDBMemo(page);
  EmailMemo->setObjectName(CustomerText("EmailTekst"));
  EmailMemo->SetReadOnly(true);
  layout->addWidget(EmailMemo, 0, 1);
  layout->setColumnStretch(0, 1);
  layout->setColumnStretch(1, 1);
  EmailNavigator = new ui::TDBNavigator(page);
  // Log rows can be deleted here but not inserted or edited; new ones are written by
  // AddEmailLogRow.
  EmailNavigator->SetVisibleButtons(
      {ui::nbFirst, ui::nbPrior, ui::nbNext, ui::nbLast, ui::nbDelete, ui::nbRefresh});
  layout->addWidget(EmailNavigator, 1, 0, Qt::AlignLeft);
  return page;
}

// Call this once, after the constructor: a second call would wrap the event handlers again and
// check the numbers twice for one post. The page keeps a pointer to DM without owning it, and the
// handlers stored in DM capture this page, so neither may be used after the other is gone.
void TCustomerPage::Bind(TDM& DM) {
  FDM = &DM;
  for (ui::TDBEdit* control :
       {KontoEdit, NavnEdit, Adresse1Edit, Adresse2Edit, PostNrEdit, ByNavnEdit, NytKundeNrEdit,
        SidsteStatusEdit, BankRegNrEdit, BankKontoEdit, CvrNummerEdit, TelefonEdit, TelefaxEdit,
        MobilEdit, EmailEdit, WwwEdit}) {
    control->SetDataSource(DM.DSStamOpl);
    // The control called "PostNr" gets the field PostNr, and so on through the list. A control
    // whose object name is not a field of the customer table cannot be added to this loop.
    control->SetDataField(ui::U16(control->objectName()));
  }
  StatusCombo->SetDataSource(DM.DSStamOpl);
  StatusCombo->SetDataField(u"PBSStatus");
  NotatMemo->SetDataSource(DM.DSStamOpl);
  NotatMemo->SetDataField(u"Notat");
  SendEmailCheck->SetDataSource(DM.DSStamOpl);
  SendEmailCheck->SetDataField(u"SendEmail");
  Navigator->SetDataSource(DM.DSStamOpl);

  const QString amount = CustomerText("Beløb");
  StatementGrid->SetDataSource(DM.DSDebJour);
  StatementGrid->SetColumns({{.FieldName = u"Dato"},
                             {.FieldName = u"Forfald"},
                             {.FieldName = u"Bilag"},
                             {.FieldName = u"Tekst"},
                             {.FieldName = u"Belob", .Title = amount},
                             {.FieldName = u"Udlignet", .CheckBox = true},
                             {.FieldName = u"Export", .CheckBox = true}});
  StatementNavigator->SetDataSource(DM.DSDebJour);

  HistoryGrid->SetDataSource(DM.DSAdvisLog);
  HistoryGrid->SetColumns({{.FieldName = u"Dato"},
                           {.FieldName = u"Forfald"},
                           {.FieldName = u"PBSOpkDato", .Title = CustomerText("Nets dato")},
                           {.FieldName = u"FakturaNr"},
                           {.FieldName = u"BilagsNr"},
                           {.FieldName = u"Belob", .Title = amount},
                           {.FieldName = u"SendtDato"},
                           {.FieldName = u"BatchNr"},
                           {.FieldName = u"Tekst"},
                           {.FieldName = u"UnikID"}});
  HistoryNavigator->SetDataSource(DM.DSAdvisLog);

  EmailGrid->SetDataSource(DM.DSEmailLog);
  EmailGrid->SetColumns({{.FieldName = u"Dato"},
                         {.FieldName = u"Klokken"},
                         {.FieldName = u"TilEmail"},
                         {.FieldName = u"Status"}});
  EmailMemo->SetDataSource(DM.DSEmailLog);
  EmailMemo->SetDataField(u"Tekst");
  EmailNavigator->SetDataSource(DM.DSEmailLog);

  // This grid shares the data source of the edits above, so the row selected in it is the customer
  // on the page, and its rows follow the index chosen by the search.
  AllCustomersGrid->SetDataSource(DM.DSStamOpl);
  AllCustomersGrid->SetColumns({{.FieldName = u"Konto"},
                                {.FieldName = u"Navn"},
                                {.FieldName = u"Adresse1"},
                                {.FieldName = u"PostNr"},
                                {.FieldName = u"ByNavn"},
                                {.FieldName = u"CvrNummer", .Title = CustomerText("CVR Nummer")},
                                {.FieldName = u"BankRegNr"},
                                {.FieldName = u"BankKonto"},
                                {.FieldName = u"PBSStatus"},
                                {.FieldName = u"Telefon"},
                                {.FieldName = u"Mobil"},
                                {.FieldName = u"SendEmail", .CheckBox = true},
                                {.FieldName = u"Email"},
                                {.FieldName = u"Www"},
                                {.FieldName = u"NytKundeNr"},
                                {.FieldName = u"Adresse2"}});

  // Amounts in the statement and the history as the application shows
  // money.
  const auto moneyFormat = [](dataset::TDataSet* DataSet) {
    // The cast gives null both when the table has no Belob field and when the field is of another
    // type; the format is then left alone.
    if (auto* amount = dynamic_cast<dataset::TFloatField*>(DataSet->FindField(u"Belob")))
      amount->DisplayFormat = u"###,###,##0.00";
  };
  for (morvat::TMORVATTable* table : {DM.TDebJour, DM.TAdvisLog}) {
    // A table that is already open has had its AfterOpen event, so it is formatted at once; the
    // handler below covers later openings.
    if (table->Active()) moneyFormat(table);
    // The earlier handler is copied into the new one and called after the formatting. Plain
    // assignment would silently drop what was attached before.
    dataset::TDataSetNotifyEvent opened = table->AfterOpen;
    table->AfterOpen = [opened, moneyFormat](dataset::TDataSet* DataSet) {
      moneyFormat(DataSet);
      if (opened) opened(DataSet);
    };
  }
  // Unlike the dataset events, these two hooks are replaced outright, so a handler set earlier is
  // no longer called.
  DM.OnShowNewCustomerNumber = [this](bool Visible) { ShowNewNumber(Visible); };
  DM.OnCustomerNumberReadOnly = [this](bool ReadOnly) { KontoEdit->SetReadOnly(ReadOnly); };
  // The numbers are checked before the data module's own notices.
  dataset::TDataSetNotifyEvent posting = DM.TStamOpl->BeforePost;
  DM.TStamOpl->BeforePost = [this, posting](dataset::TDataSet* DataSet) {
    // If this throws, the earlier handler does not run and the exception goes on to the code that
    // is posting.
    CheckNumbersBeforePost();
    if (posting) posting(DataSet);
  };
  ShowSearchColours();
}

// ---- Search

void TCustomerPage::EnterSearch() {
  SearchEdit->setFocus(Qt::ShortcutFocusReason);
  // Gaining the focus already empties the field through OnEnter; this call covers the case where
  // the field had the focus and no enter event comes.
  SearchEdit->clear();
}

// Each step probes TStamOplSog, and TStamOpl is touched once a step has hit. For "8000", a
// customer with that number wins; otherwise names and address lines beginning with it are tried,
// and the postcode comes last.
bool TCustomerPage::Search(const QString& Text) {
  if (FDM == nullptr) return false;
  const std::u16string text = ui::U16(Text);
  morvat::TMORVATTable& customers = *FDM->TStamOpl;
  morvat::TMORVATTable& search = *FDM->TStamOplSog;
  for (const TSearchStep& step : SearchSteps) {
    // A text longer than the field is no value of it, nor the start of one.
    if (static_cast<int>(text.size()) > customers.FieldByName(step.Field)->Size()) continue;
    search.SetIndexName(step.Index);
    if (step.Prefix) {
      // FindNearest stops at the first key not below the text, which need not begin with it: "Han"
      // may land on "Hansen", a hit, or on "Ibsen", which the comparison below rejects. An empty
      // text matches whichever row it lands on.
      search.FindNearest({dataset::Variant(text)});
      // Past the last row there is no key at or above the text, so there is no value to compare.
      if (search.Eof()) continue;
      const std::u16string value = search.FieldByName(step.Field)->AsString();
      if (value.size() < text.size() ||
          !rtl::WideSameText(std::u16string_view(value).substr(0, text.size()), text))
        continue;
    } else if (!search.FindKey({dataset::Variant(text)})) {
      continue;
    }
    // The two views have separate cursors, so the customer number carries the hit from one to the
    // other.
    const std::u16string konto = search.FieldByName(u"Konto")->AsString();
    // The order is switched before the customer is located, so that previous and next then walk
    // through the neighbours in the searched field's order: after a name search, by name.
    customers.SetIndexName(step.Index);
    customers.Locate(u"Konto", dataset::Variant(konto), 0);
    ShowSearchColours();
    return true;
  }
  ui::MessageDlg(CustomerText("Ikke fundet i søgning"), ui::mtInformation, {ui::mbOK});
  return false;
}

void TCustomerPage::ShowSearchColours() {
  const std::u16string index = FDM == nullptr ? std::u16string() : FDM->TStamOpl->IndexName();
  // Must stay in the order of SearchSteps, since the loop uses one index for both arrays.
  ui::TDBEdit* const edits[] = {KontoEdit, NavnEdit, Adresse1Edit, Adresse2Edit, PostNrEdit};
  for (std::size_t n = 0; n < std::size(edits); ++n) {
    // With "NavnIdx" in force n = 1 turns red and the other four black. No index name counts as
    // customer number order, hence n = 0; an index outside the search steps leaves all five black.
    const bool red = rtl::WideSameText(index, SearchSteps[n].Index) || (index.empty() && n == 0);
    ui::SetFontColor(edits[n], red ? SearchRed : QColor(Qt::black));
  }
}

void TCustomerPage::PriorCustomer() {
  // The neighbour is taken in the current index order, so what counts as the previous customer
  // depends on the last successful search.
  if (FDM != nullptr && FDM->TStamOpl->Active()) FDM->TStamOpl->Prior();
}

void TCustomerPage::NextCustomer() {
  if (FDM != nullptr && FDM->TStamOpl->Active()) FDM->TStamOpl->Next();
}

// ---- Customer numbers

bool TCustomerPage::CustomerExists(const std::u16string& Konto) {
  // The second view has its own cursor, so the check can run while TStamOpl holds an unposted
  // customer.
  morvat::TMORVATTable& customers = *FDM->TStamOpl2;
  // An empty number counts as not in use, so both checks let it pass. A number longer than the
  // field cannot belong to a stored customer and is not looked up.
  if (Konto.empty() || static_cast<int>(Konto.size()) > customers.FieldByName(u"Konto")->Size())
    return false;
  // FindKey searches by the index in force, so the number index is set before the lookup.
  customers.SetIndexName(u"KontoIdx");
  return customers.FindKey({dataset::Variant(Konto)});
}

void TCustomerPage::CheckNumberOnExit() {
  // When an existing customer is edited, its own number is already in the table and would be
  // reported as in use. A new number typed during an edit is checked at posting instead.
  if (FDM == nullptr || FDM->TStamOpl->State() != dataset::dsInsert) return;
  // KontoEdit is read whichever of the two fields was left.
  if (!CustomerExists(ui::U16(KontoEdit->text()))) return;
  KontoEdit->setFocus(Qt::OtherFocusReason);
  ui::ShowMessage(NumberInUse);
}

void TCustomerPage::CheckNumbersBeforePost() {
  morvat::TMORVATTable& customer = *FDM->TStamOpl;
  // Ends by throwing, so a refused post does not reach the next check. The message is shown first
  // because the exception itself carries no text.
  const auto refuse = [](ui::TDBEdit* Edit) {
    // The new number's field may be hidden, or the page may not be the one on screen; the focus is
    // moved just when the field can be seen.
    if (Edit->isVisible()) Edit->setFocus(Qt::OtherFocusReason);
    ui::ShowMessage(NumberInUse);
    throw rtl::EAbort("");
  };
  // A second customer of one number would mix both in every table keyed
  // by it.
  if (customer.State() == dataset::dsInsert &&
      CustomerExists(customer.FieldByName(u"Konto")->AsString()))
    refuse(KontoEdit);
  // Renumbering onto a number in use would move this customer's rows onto
  // the other one.
  if (customer.FieldByName(u"PBSStatus")->AsString() == u"RET" &&
      CustomerExists(customer.FieldByName(u"NytKundeNr")->AsString()))
    refuse(NytKundeNrEdit);
}

void TCustomerPage::ShowNewNumber(bool Visible) {
  NytKundeNrLabel->setVisible(Visible);
  NytKundeNrEdit->setVisible(Visible);
}

// ---- Navigator and sub-pages

void TCustomerPage::NavigatorClicked(ui::TNavigateBtn Button) {
  switch (Button) {
    case ui::nbFirst:
    case ui::nbPrior:
    case ui::nbNext:
    case ui::nbLast:
      // The refreshes come before the moves below, so those end on the last row of the reloaded
      // data.
      for (dataset::TDataSet* data : std::initializer_list<dataset::TDataSet*>{
               FDM->TStamOpl, FDM->TAdvisDeb, FDM->TAdvisLog, FDM->TDebJour})
        RefreshIfActive(data);
      LastIfActive(FDM->TAdvisDeb);
      LastIfActive(FDM->TDebJour);
      break;
    // An insert starts at the number, the first thing a new customer needs, and an edit at the
    // name. Buttons without a case, such as post and cancel, leave the focus alone.
    case ui::nbInsert:
      KontoEdit->setFocus(Qt::OtherFocusReason);
      break;
    case ui::nbEdit:
      NavnEdit->setFocus(Qt::OtherFocusReason);
      break;
    default:
      break;
  }
}

void TCustomerPage::MoveSubPagesToLastRow() {
  // Changing tabs is possible before Bind has supplied the data module.
  if (FDM == nullptr) return;
  LastIfActive(FDM->TDebJour);
  LastIfActive(FDM->TAdvisLog);
  LastIfActive(FDM->TEmailLog);
}

// Sums with a query on the current customer's number rather than by walking the grid's rows, which
// leaves the journal's cursor where it is.
void TCustomerPage::ComputeStatementFooter() {
  if (FDM == nullptr || !FDM->TStamOpl->Active()) return;
  morvat::TMORVATQuery& sum = *FDM->wwSumDebJourQuery;
  // The query is left open after each call, so it is closed before the parameter changes; Open
  // then runs it for the current customer.
  sum.Close();
  sum.ParamByName(u"Konto")->SetAsString(FDM->TStamOpl->FieldByName(u"Konto")->AsString());
  sum.Open();
  const double total = sum.FieldByNumber(1)->AsFloat();
  // The pattern is the one used for the Belob columns, so the total reads like the amounts above
  // it: 0 becomes 0.00, and 1234.5 gets two decimals and a thousands separator.
  StatementGrid->SetFooterText(
      u"Belob", ui::QAnsi(rtl::FormatFloat("###,###,##0.00", total, *rtl::FormatSettings())));
}

}  // namespace tolva
