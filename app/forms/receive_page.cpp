/*
 * Builds the page that reads the files coming back from Nets, and carries out its five toolbar
 * commands. The reading and applying is done by FResults, which reaches the widgets only through
 * the hooks set in the constructor: memo text, caption panels and button states. The path of a
 * chosen file travels to it through the settings row, and the kind it finds decides which sheet
 * shows, which report prints and what is applied. FUnapplied remembers between commands that lines
 * read still wait to be applied, and keeps them when the page is entered again. The memo and
 * Reports' ReceiptMemo are kept the same in both directions.
 */
#include "app/forms/receive_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "app/app_helpers.h"
#include "app/data_module.h"
#include "app/forms/fil_kopi_form.h"
#include "app/reports.h"
#include "platform/dataset/fields.h"
#include "platform/ui/application.h"
#include "platform/ui/data_grid.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/qt_text.h"
#include "platform/ui/shell.h"

namespace tolva {

namespace {

// The captions of the toolbar, in the order of TReceiveCommand.
const char16_t* const ReceiveCaptions[ReceiveCommandCount] = {
    u"Hent filer fra Nets", u"Flyt filer", u"Indlæs filer", u"Udskriv", u"Opdater kunder",
};

// The sheets of the page.
constexpr int MemoSheet = 0;
// These numbers must match the order in which Build adds the two sheets to FSheets.
constexpr int ResultSheet = 1;

// The first report of the result prints; the kind of the file read adds
// ten per step (120 none, 130 receipt, 140 agreements, 150 payments).
constexpr std::int32_t FirstResultReport = 120;

QLabel* MakeCaptionPanel(QWidget* Parent) {
  auto* panel = new QLabel(Parent);
  panel->setFrameShape(QFrame::Panel);
  panel->setFrameShadow(QFrame::Sunken);
  panel->setMinimumHeight(24);
  QFont font = panel->font();
  font.setBold(true);
  panel->setFont(font);
  return panel;
}

}  // namespace

ui::TRowStyle ResultRowStyle(std::u16string_view Tekst, std::u16string_view Status) {
  // Static, so the colours are made once and not for every row the grid paints.
  static const QColor Red(0xFF, 0x00, 0x00);
  static const QColor Blue(0x00, 0x00, 0xFF);
  ui::TRowStyle style;
  if (Tekst.starts_with(u"***")) {
    style.Color = Red;
    style.Bold = true;
  }
  if (Status == u"AFMELDT" || Status == u"AFVIST" || Status == u"TILBAGEFØRT" ||
      Status == u"AFGANG")
    style.Color = Red;
  if (Status == u"UDBETALT") style.Color = Blue;
  return style;
}

TReceivePage::TReceivePage(TDM& DM, TReports& Reports, QWidget* Host)
    : FDM(DM), FReports(Reports), FResults(DM) {
  // The widgets must exist before the hooks are set, as the hooks use them without checking for
  // null.
  Build(Host);
  TReceivePageHooks& hooks = FResults.Hooks;
  hooks.SetMemoLines = [this](const std::vector<std::u16string>& Lines) { SetMemoLines(Lines); };
  hooks.RepaintMainWindow = [this] { FSheets->window()->repaint(); };
  hooks.SetUpperPanel = [this](const std::u16string& Text) {
    FUpperPanel->setText(ui::QStr(Text));
  };
  hooks.SetLowerPanel = [this](const std::u16string& Text) {
    FLowerPanel->setText(ui::QStr(Text));
  };
  // The reader knows two buttons only: anything other than OpdaterKunder goes to the print button.
  hooks.SetButtonEnabled = [this](TReceiveButton Which, bool Enabled) {
    SetEnabled(Which == TReceiveButton::OpdaterKunder ? TReceiveCommand::OpdaterKunder
                                                      : TReceiveCommand::Udskriv,
               Enabled);
  };
}

TReceivePage::~TReceivePage() = default;

void TReceivePage::Build(QWidget* Host) {
  QWidget* page = new QWidget(Host);
  // A host that already has a box layout gets the page added to it; otherwise a vertical one
  // without margins is made, so the page fills the host.
  auto* hostLayout = qobject_cast<QBoxLayout*>(Host->layout());
  if (hostLayout == nullptr) {
    hostLayout = new QVBoxLayout(Host);
    hostLayout->setContentsMargins(0, 0, 0, 0);
  }
  hostLayout->addWidget(page);

  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(4, 4, 4, 4);
  auto* toolbar = new QHBoxLayout;
  // A button's index is the value of its TReceiveCommand; Button() and the commands connected
  // below rely on that.
  for (int i = 0; i < ReceiveCommandCount; ++i) {
    auto* button = new QPushButton(ui::QStr(ReceiveCaptions[i]), page);
    button->setMinimumHeight(32);
    toolbar->addWidget(button);
    FButtons[static_cast<std::size_t>(i)] = button;
  }
  toolbar->addStretch();
  layout->addLayout(toolbar);

  FSheets = new QStackedWidget(page);
  layout->addWidget(FSheets, 1);

  auto* memoSheet = new QWidget(FSheets);
  auto* memoLayout = new QVBoxLayout(memoSheet);
  memoLayout->setContentsMargins(0, 0, 0, 0);
  FUpperPanel = MakeCaptionPanel(memoSheet);
  FMemo = new QPlainTextEdit(memoSheet);
  FMemo->setObjectName(QStringLiteral("ReceiptMemo"));
  memoLayout->addWidget(FUpperPanel);
  memoLayout->addWidget(FMemo, 1);
  FSheets->addWidget(memoSheet);

  auto* resultSheet = new QWidget(FSheets);
  auto* resultLayout = new QVBoxLayout(resultSheet);
  resultLayout->setContentsMargins(0, 0, 0, 0);
  FLowerPanel = MakeCaptionPanel(resultSheet);
  FGrid = new ui::TDataGrid(resultSheet);
  FGrid->setObjectName(QStringLiteral("ResultGrid"));
  FGrid->SetColumns({{.FieldName = u"Konto", .Width = 90},
                     {.FieldName = u"Tekst", .Width = 300},
                     {.FieldName = u"Status", .Width = 130},
                     {.FieldName = u"Belob", .Title = QStringLiteral("Beløb"), .Width = 110},
                     {.FieldName = u"Dato", .Width = 85},
                     {.FieldName = u"Klokken", .Width = 75}});
  FGrid->SetReadOnly(true);
  FGrid->LayoutSection = QStringLiteral("FraPBS");
  // The style is replaced as a whole, so nothing set in it before the call remains.
  FGrid->SetOnRowStyle([](dataset::TDataSet* Rows, ui::TRowStyle& Style) {
    Style = ResultRowStyle(Rows->FieldByName(u"Tekst")->AsString(),
                           Rows->FieldByName(u"Status")->AsString());
  });
  FGrid->SetDataSource(FDM.DSLogFil);
  resultLayout->addWidget(FLowerPanel);
  resultLayout->addWidget(FGrid, 1);
  FSheets->addWidget(resultSheet);
  FSheets->setCurrentIndex(MemoSheet);

  // The memo is the program's receipt memo, which a report mail's log row
  // keeps; what the user types into it counts too.
  connect(FMemo, &QPlainTextEdit::textChanged, this,
          [this] { FReports.ReceiptMemo = MemoLines(); });

  // Must follow the order of TReceiveCommand, like the captions. The compiler does not notice a
  // missing entry: the array would be filled up with a null member pointer that is called on the
  // click.
  const std::array<void (TReceivePage::*)(), ReceiveCommandCount> commands = {
      &TReceivePage::HentFilerFraNets, &TReceivePage::FlytFiler, &TReceivePage::IndlaesFiler,
      &TReceivePage::Udskriv, &TReceivePage::OpdaterKunder};
  for (int i = 0; i < ReceiveCommandCount; ++i) {
    // Copied into the lambda, which runs long after the loop has ended.
    const auto command = commands[static_cast<std::size_t>(i)];
    connect(FButtons[static_cast<std::size_t>(i)], &QPushButton::clicked, this,
            [this, command] { ui::Guarded([&] { (this->*command)(); }); });
  }
}

// The receipt memo is copied before it is shown, because setting the text fires textChanged, which
// assigns ReceiptMemo anew.
void TReceivePage::PageEntered() {
  SetEnabled(TReceiveCommand::HentFiler, true);
  SetEnabled(TReceiveCommand::IndlaesFiler, true);
  SetEnabled(TReceiveCommand::Udskriv, true);
  // The memo shows what another workflow wrote into it meanwhile.
  if (MemoLines() != FReports.ReceiptMemo) SetMemoLines(std::vector(FReports.ReceiptMemo));
  // Lines read and not yet applied stay: their file has left the receive
  // folder, and emptying them would lose the payments for good.
  if (FUnapplied) return;
  // The button is disabled together with the emptying of the lines, so there is no command left to
  // apply lines that are gone.
  SetEnabled(TReceiveCommand::OpdaterKunder, false);
  FDM.ClearResultLog();
  FDM.TLogFil->Refresh();
}

void TReceivePage::HentFilerFraNets() {
  OpenMailboxAddress(SystemText(FDM, u"MailboxPathAft"));
}

void TReceivePage::FlytFiler() {
  TFilKopiForm form(FDM, FSheets->window());
  form.exec();
}

void TReceivePage::IndlaesFiler() {
  morvat::TMORVATTable& settings = *FDM.TSystem;
  const std::optional<QString> chosen =
      ui::OpenFileDialog({.Title = QStringLiteral("Vælg fil der skal indlæses"),
                          .Filter = QStringLiteral("Nets Filer |*.L*|Alle filer |*.*"),
                          .StartPath = ui::QStr(SystemText(FDM, u"MappeModtag"))});
  // A cancelled dialog leaves the settings, the lines and the waiting flag untouched.
  if (!chosen) return;
  settings.Refresh();
  settings.First();
  settings.Edit();
  // ReadNetsFile takes no argument: the path is handed over in this field, so the row has to be
  // posted before the call.
  settings.FieldByName(u"TmpFilnavn")->SetAsString(ui::U16(*chosen));
  settings.Post();
  const bool read = FResults.ReadNetsFile();
  const TNetsFileKind kind = FResults.FileKind();
  // Only agreements and payments can wait to be applied. A payment file read sets the flag; a
  // refused file keeps it as it was, set or not; a receipt read clears it.
  const bool applicable = kind == TNetsFileKind::Agreements || kind == TNetsFileKind::Payments;
  // A file refused leaves the last one's lines and kind as they were.
  FUnapplied = applicable && (read || FUnapplied);
  FDM.TLogFil->Refresh();
  // Kinds 2 and 3, agreements and payments, have result lines; 0 and 1, unknown and receipt, show
  // the memo.
  FSheets->setCurrentIndex(static_cast<int>(kind) > 1 ? ResultSheet : MemoSheet);
  // Posts the settings row if it is still being edited after the read, so no later command finds
  // it half changed.
  if (settings.State() == dataset::dsEdit || settings.State() == dataset::dsInsert) settings.Post();
}

void TReceivePage::Udskriv() {
  FDM.TLogFil->Refresh();
  morvat::TMORVATTable& temp = *FDM.TTempData;
  temp.Refresh();
  temp.First();
  // No Next() is needed, as deleting a row makes the following one current. The table ends up with
  // the single row inserted below, which holds the memo text for the report.
  while (!temp.Eof())
    temp.Delete();
  temp.Insert();
  temp.FieldByName(u"MemoTxt")->SetAsString(MemoText());
  temp.Post();
  // The kind counts the steps from 120: payments are kind 3, so 120 + 10 * 3 = 150.
  FReports.PrintReport(FirstResultReport + 10 * static_cast<std::int32_t>(FResults.FileKind()),
                       /*ShowPrintDialog=*/true);
}

void TReceivePage::OpdaterKunder() {
  // Stays true for an unknown file or a receipt: there is nothing to apply, and the button is
  // disabled as after a finished update.
  bool done = true;
  switch (FResults.FileKind()) {
    case TNetsFileKind::Agreements:
      done = FResults.ApplyAgreementResults();
      break;
    case TNetsFileKind::Payments:
      done = FResults.ApplyPaymentResults();
      break;
    case TNetsFileKind::Unknown:
    case TNetsFileKind::Receipt:
      break;
  }
  FDM.TLogFil->Refresh();
  // Declined: nothing was applied, and the lines may still be applied.
  if (!done) return;
  FUnapplied = false;
  SetEnabled(TReceiveCommand::OpdaterKunder, false);
}

void TReceivePage::SetEnabled(TReceiveCommand Command, bool Enabled) {
  Button(Command)->setEnabled(Enabled);
}

void TReceivePage::SetMemoLines(const std::vector<std::u16string>& Lines) {
  QStringList lines;
  for (const std::u16string& line : Lines)
    lines << ui::QStr(line);
  // Setting the text fires textChanged, which also brings ReceiptMemo up to date. The repaint that
  // follows is immediate, so the text shows even while a long command keeps the event loop
  // waiting.
  FMemo->setPlainText(lines.join(QLatin1Char('\n')));
  FMemo->repaint();
}

std::vector<std::u16string> TReceivePage::MemoLines() const {
  std::vector<std::u16string> lines;
  const QString text = FMemo->toPlainText();
  // Splitting an empty text would give one empty line; an empty memo has to give none, to compare
  // equal to an empty ReceiptMemo.
  if (!text.isEmpty())
    for (const QString& line : text.split(QLatin1Char('\n')))
      lines.push_back(ui::U16(line));
  return lines;
}

std::u16string TReceivePage::MemoText() const {
  std::u16string text;
  // Two lines a and b become a, CR LF, b, CR LF; an empty memo stays an empty text.
  for (const std::u16string& line : MemoLines())
    text += line + u"\r\n";
  return text;
}

}  // namespace tolva
