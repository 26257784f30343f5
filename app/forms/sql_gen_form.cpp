// The saved-query part of the saved-queries window: the list of saved
// queries, their limits and the commands that run them.

#include <QBoxLayout>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <filesystem>

#include "app/app_helpers.h"
#include "app/data_module.h"
#include "app/forms/sql_form.h"
#include "app/forms/sql_gen_edit_form.h"
#include "app/saved_queries.h"
#include "engine/components/query_component.h"
#include "engine/components/table_component.h"
#include "platform/report/report.h"
#include "platform/rtl/format_settings.h"
#include "platform/ui/data_controls.h"
#include "platform/ui/data_grid.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/forms.h"
#include "platform/ui/qt_text.h"

namespace tolva {

namespace {

// Colours of a limit's column name: blue while the selected query's statement uses the limit,
// light grey while it does not.
const QColor LimitInUse(0x00, 0x00, 0xFF);
const QColor LimitUnused(0xC0, 0xC0, 0xC0);

}  // namespace

// Adds the saved-query part to a window that already has its layout, the "Felter" button and that
// button's row. Call it once: the row is deleted on the way. DM is kept by address and read again
// by the handlers, so it must outlive their use. Until this has run, ScanParameterLines returns at
// once.
void TSQLGenForm::AttachSavedQueries(TDM& DM, const std::u16string& ProgramFolder) {
  FDM = &DM;
  FProgramFolder = ProgramFolder;
  dataset::TDataSource* source = DM.DSSqlAfg;

  auto* top = new QHBoxLayout();
  FList = new ui::TDataGrid(this);
  FList->setObjectName(QStringLiteral("QueryList"));
  FList->SetDataSource(source);
  FList->SetColumns({ui::TGridColumn{.FieldName = u"Navn"}});
  FList->SetReadOnly(true);
  FList->SetRowSelect(true);
  // The names of the queries show whole beside the limits.
  FList->setMinimumWidth(200);
  FList->setMaximumWidth(260);
  top->addWidget(FList);

  auto* limits = new QGridLayout();
  // Makes an edit bound to a column of the current query. The column names limited on are
  // read-only here; the limit values can be typed.
  const auto edit = [&](const char16_t* Field, bool ReadOnly, const QString& Hint) {
    auto* result = new ui::TDBEdit(this);
    result->setObjectName(QString::fromUtf16(Field));
    result->SetDataSource(source);
    result->SetDataField(Field);
    result->SetReadOnly(ReadOnly);
    result->setToolTip(Hint);
    return result;
  };
  const auto date = [&](const char16_t* Field) {
    auto* result = new ui::TDBDateEdit(this);
    result->setObjectName(QString::fromUtf16(Field));
    result->SetDataSource(source);
    result->SetDataField(Field);
    return result;
  };
  const QString textHint = QStringLiteral("Tekst, tal diverse afgr\u00E6nsning");
  FPromptDato = edit(u"PromptDato", true, QStringLiteral("Dato afgr\u00E6nsning"));
  FFraDato = date(u"FraDato");
  FTilDato = date(u"TilDato");
  // Each row of limits says what it limits: the date range of "*D" and
  // "#D", and the two column limits of "*A1" and "*A2".
  const auto caption = [&](const QString& Text, int Row) {
    limits->addWidget(new QLabel(Text, this), Row, 0);
  };
  caption(QStringLiteral("Dato fra / til (*D)"), 0);
  caption(QStringLiteral("Afgr\u00E6nsning 1 (*A1)"), 1);
  caption(QStringLiteral("Afgr\u00E6nsning 2 (*A2)"), 2);
  // The column names limited on show whole.
  limits->setColumnMinimumWidth(1,
                                fontMetrics().horizontalAdvance(QStringLiteral("PBSOpkDato")) + 16);
  limits->addWidget(FPromptDato, 0, 1);
  limits->addWidget(FFraDato, 0, 2);
  limits->addWidget(FTilDato, 0, 3);
  const struct {
    const char* Caption;
    TDateButton Button;
  } dateButtons[] = {
      {"DD", TDateButton::Today}, {"- D", TDateButton::UpToToday}, {"2100", TDateButton::UpTo2100}};
  // Columns 0 to 3 hold the caption, the column name and the two dates, so the three buttons take
  // 4, 5 and 6. That makes seven columns, which the spans of the rows below count on.
  int column = 4;
  for (const auto& b : dateButtons) {
    auto* button = new QPushButton(QString::fromUtf8(b.Caption), this);
    button->setToolTip(QStringLiteral("S\u00E6t dato til dagsdato."));
    // The button's kind is copied into the handler, since b is gone once the loop ends.
    ui::OnClick(button, [this, which = b.Button] { SetQueryDates(*FDM, which); });
    limits->addWidget(button, 0, column++);
    FDateButtons.push_back(button);
  }
  FPrompt1 = edit(u"Prompt1", true, textHint);
  FAfgGen1 = edit(u"AfgGen1", false, textHint);
  FPrompt2 = edit(u"Prompt2", true, textHint);
  FAfgGen2 = edit(u"AfgGen2", false, textHint);
  limits->addWidget(FPrompt1, 1, 1);
  // Spans columns 2 to 6, the width of both dates and the three buttons above.
  limits->addWidget(FAfgGen1, 1, 2, 1, 5);
  limits->addWidget(FPrompt2, 2, 1);
  limits->addWidget(FAfgGen2, 2, 2, 1, 5);
  FCount = new QLabel(QStringLiteral("Antal poster: "), this);
  FCount->setObjectName(QStringLiteral("CountLabel"));
  limits->addWidget(FCount, 3, 0, 1, 7);
  top->addLayout(limits, 1);

  auto* commands = new QHBoxLayout();
  // Puts the button at the end of the command row, so the order of the calls is the order on the
  // screen.
  const auto button = [&](const char* Caption, std::function<void()> Handler) {
    auto* result = new QPushButton(QString::fromUtf8(Caption), this);
    ui::OnClick(result, std::move(Handler));
    commands->addWidget(result);
    return result;
  };
  button("Beregn data", [this] { RunQuery(); });
  button("Udskriv", [this] { PrintQuery(); });
  button("Gem CSV fil", [this] { SaveCsv(); });
  FEditForm = new TSQLGenEditForm(*source, this);
  QPushButton* setup = button("SQL setup", [this] { FEditForm->show(); });
  // "Felter" joins the commands, after "SQL setup"; its own row goes.
  FFelterRow->removeWidget(FFelter);
  // removeItem only detaches the row without freeing it, hence the delete. The button was taken
  // out first and lives on, because widgets belong to the window and not to a layout.
  layout()->removeItem(FFelterRow);
  delete FFelterRow;
  FFelterRow = nullptr;
  commands->addWidget(FFelter);
  // A braced list is evaluated from left to right, so the three buttons made inside it land after
  // "Felter" in the order written. Setup and "Felter" are in the row already.
  FDesignButtons = {
      setup,
      FFelter,
      button("Vis SQL", [this] { FSQLForm->show(); }),
      button("Vis parm", [this] { ShowParameterHelp(); }),
      button("Rapport design", [this] { DesignQueryReport(); }),
  };
  commands->addStretch();
  for (QPushButton* design : FDesignButtons)
    design->setEnabled(false);

  // The choice of the fields printed, kept hidden; the list holds the
  // result's column names.
  FFieldChoice = new QGroupBox(QStringLiteral("Felter der udskrives"), this);
  auto* choice = new QVBoxLayout(FFieldChoice);
  FAllFields = new QRadioButton(QStringLiteral("Alle felter"), FFieldChoice);
  FChosenFields = new QRadioButton(QStringLiteral("Valgte felter"), FFieldChoice);
  FFieldList = new QListWidget(FFieldChoice);
  FFieldList->setSelectionMode(QAbstractItemView::MultiSelection);
  FAllFields->setChecked(true);
  // The connection below reacts to changes only, so the starting state, with "Alle felter"
  // checked, is set by hand.
  FFieldList->setEnabled(false);
  QObject::connect(FChosenFields, &QRadioButton::toggled, FFieldList, &QWidget::setEnabled);
  choice->addWidget(FAllFields);
  choice->addWidget(FChosenFields);
  choice->addWidget(FFieldList);
  FFieldChoice->hide();

  // The cast is unchecked: the window's own layout has to be a box layout. Positions 0 and 1 put
  // the list with its limits and then the commands above what the window held before; the field
  // choice goes last.
  auto* layout = static_cast<QBoxLayout*>(this->layout());
  layout->insertLayout(0, top);
  layout->insertLayout(1, commands);
  layout->addWidget(FFieldChoice);

  // From here on a row change or a post in the source rescans the statement. The direct call after
  // it covers the row that is current already.
  source->OnDataChange = [this](dataset::TObject*, dataset::TField*) { ScanParameterLines(); };
  ScanParameterLines();
}

// Searches child widgets at every depth for the exact caption and returns the first match, or null
// when there is none.
QPushButton* TSQLGenForm::Button(const QString& Caption) const {
  for (QPushButton* button : findChildren<QPushButton*>())
    if (button->text() == Caption) return button;
  return nullptr;
}

// Brings the window up to date from FView, which RunSavedQuery has filled. The statement and the
// column names are renewed in either case; when the query is not active, the grid and the count
// keep what they showed.
void TSQLGenForm::ShowResult() {
  FSQLForm->Memo()->setPlainText(ui::QStr(FView.StatementAsRun));
  // Cleared first, or the columns of successive runs would pile up.
  FFieldList->clear();
  for (const std::u16string& name : FView.FieldList)
    FFieldList->addItem(ui::QStr(name));
  if (!FQuery->Active()) return;
  FGrid->SetGroupFieldName(FView.GroupFieldName);
  ApplyResultDisplayRules(*FGrid);
  FCount->setText(ui::QStr(FView.CountText));
}

// The one way the commands here run a saved query. It passes the result on so that a caller can
// tell an opened result, which has rows to save or print, from an update. With other results the
// display stays as it was.
TRunResult TSQLGenForm::RunQuery() {
  const TRunResult result = RunSavedQuery(*FDM, *FQuery, FView);
  if (result == TRunResult::Opened || result == TRunResult::Updated) ShowResult();
  return result;
}

// Asks for the file before running, so a cancelled choice runs nothing. ChooseCsvFile, when set,
// takes the place of the dialog.
void TSQLGenForm::SaveCsv() {
  const std::optional<QString> path =
      ChooseCsvFile ? ChooseCsvFile()
                    : ui::OpenFileDialog({.Title = {},
                                          .Filter = QStringLiteral("CSV fil|*.csv|Alle filer|*.*"),
                                          .StartPath = ui::QStr(FProgramFolder)});
  if (!path) return;
  // A statement that updates has been carried out by now, but it gives no rows and so no file.
  if (RunQuery() != TRunResult::Opened) return;
  SaveQueryAsCsv(*FQuery, FView.FieldList, ui::U16(*path));
}

// Gives the template path of the current query, or nullopt after telling the user why; callers
// just stop on nullopt. With NameRequired false an empty name gets past the first check, and
// PrintQuery then reports the template that does not exist.
std::optional<std::u16string> TSQLGenForm::TemplatePath(bool NameRequired) {
  const std::u16string name = FDM->TSqlAfg->FieldByName(u"RapportNavn")->AsString();
  if (NameRequired && name.empty()) {
    ShowPopup(u"Rapport navn skal v\u00E6re udfyldt i tilpasning af SQL s\u00E6tning..", 1000);
    return std::nullopt;
  }
  // The name becomes part of a path: it must not lead out of "RapportSQL".
  if (IsUnsafeReportName(name)) {
    ShowPopup(UnsafeReportNameMessage, 1000);
    return std::nullopt;
  }
  return QueryTemplatePath(FProgramFolder, name);
}

// Checks the report name before the run, so a refused name executes no statement. The template
// file is looked for after the run, so the result is on the screen even when there is no report to
// print.
void TSQLGenForm::PrintQuery() {
  const std::optional<std::u16string> path = TemplatePath(/*NameRequired=*/false);
  if (!path) return;
  if (RunQuery() != TRunResult::Opened) return;
  FDM->TSqlAfg->Refresh();
  if (!QFileInfo::exists(ui::QStr(*path))) {
    ShowPopup(u"Der er ikke designet en rapport til denne foresp\u00F8rgsel.", 1000);
    return;
  }
  report::TReport report;
  // A template finds its data under these three names. DesignQueryReport attaches the same sets
  // under the same names, and the two must stay alike for a designed report to print.
  report.DataSets.Attach(QStringLiteral("SQLData"), FQuery);
  report.DataSets.Attach(QStringLiteral("Setup"), FDM->TSystem);
  report.DataSets.Attach(QStringLiteral("Afgrans"), FDM->TSqlAfg);
  report.LoadFromFile(ui::QStr(*path));
  report.Variables.Set(QStringLiteral("WPath"), ui::QStr(FProgramFolder));
  report.PrepareReport();
  report.ShowPreparedReport(this);
}

// Needs a report name, since a new template is stored under it.
void TSQLGenForm::DesignQueryReport() {
  const std::optional<std::u16string> path = TemplatePath(/*NameRequired=*/true);
  if (!path) return;
  // The result is not examined: the designer opens even if the statement gave no rows or did not
  // run.
  RunQuery();
  FDM->TSqlAfg->Refresh();
  report::TReport report;
  report.DataSets.Attach(QStringLiteral("SQLData"), FQuery);
  report.DataSets.Attach(QStringLiteral("Setup"), FDM->TSystem);
  report.DataSets.Attach(QStringLiteral("Afgrans"), FDM->TSqlAfg);
  if (QFileInfo::exists(ui::QStr(*path))) {
    report.LoadFromFile(ui::QStr(*path));
  } else {
    // A new template is saved empty before the designer opens, so the file exists from then on and
    // PrintQuery finds it.
    report.Clear();
    report.SaveToFile(ui::QStr(*path));
  }
  report.DesignReport(this);
}

void TSQLGenForm::ShowParameterHelp() {
  ui::MessageDlg(ui::QStr(ParameterHelpText()), ui::mtInformation, {ui::mbOK});
}

// Lifts the disabling done at the end of AttachSavedQueries. ScanParameterLines leaves these
// buttons alone, so choosing another query does not disable them again.
void TSQLGenForm::EnableDesignButtons() {
  for (QPushButton* design : FDesignButtons)
    design->setEnabled(true);
  ShowPopup(u"Design knapper i udskrifter vises.", 2000);
}

// Enables the limits that the current query's statement uses and greys the others. For example, a
// statement with the lines "#DF" and "*A2" turns on the dates and limit 2 and turns off limit 1.
void TSQLGenForm::ScanParameterLines() {
  if (FDM == nullptr) return;
  dataset::TDataSet& row = *FDM->TSqlAfg;
  // While the row is being edited or inserted nothing changes; the scan takes place once it is
  // back in browse state.
  if (row.State() != dataset::dsBrowse) return;
  const auto show = [](ui::TDBEdit* Edit, bool InUse) {
    Edit->setEnabled(InUse);
    ui::SetFontColor(Edit, InUse ? LimitInUse : LimitUnused);
  };
  // Any error of the scan is ignored: the fields stay as they are.
  try {
    // With no saved queries there is no statement to read, so a default TParameterUse decides.
    const TParameterUse use =
        row.IsEmpty() ? TParameterUse{} : ParameterUseOf(row.FieldByName(u"SQLTxt")->AsString());
    // The memo shows the statement as stored, until ShowResult replaces it with the statement as
    // run.
    if (!row.IsEmpty())
      FSQLForm->Memo()->setPlainText(ui::QStr(row.FieldByName(u"SQLTxt")->AsString()));
    show(FPromptDato, use.Date);
    FFraDato->setEnabled(use.Date);
    FTilDato->setEnabled(use.Date);
    for (QPushButton* button : FDateButtons)
      button->setEnabled(use.Date);
    show(FPrompt1, use.Limit1);
    FAfgGen1->setEnabled(use.Limit1);
    show(FPrompt2, use.Limit2);
    FAfgGen2->setEnabled(use.Limit2);
  } catch (const std::exception&) {
  }
}

void TSQLGenForm::showEvent(QShowEvent* Event) {
  // Currency values show without symbol from now on, everywhere.
  rtl::TFormatSettings settings = *rtl::FormatSettings();
  // The settings are a copy of those in force with one member changed, so the date and number
  // formats go back as they were.
  settings.CurrencyString.clear();
  rtl::SetFormatSettings(settings);
  QWidget::showEvent(Event);
}

}  // namespace tolva
