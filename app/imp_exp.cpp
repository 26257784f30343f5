#include "app/imp_exp.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_clock.h"
#include "app/app_helpers.h"
#include "app/collection_dates.h"
#include "app/data_module.h"
#include "app/delimited_file.h"
#include "app/forms/info_form.h"
#include "app/own_transaction.h"
#include "engine/components/database_component.h"
#include "engine/components/table_component.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/code_page.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/qt_text.h"
#include "platform/ui/wait.h"

namespace tolva {

namespace {

constexpr std::size_t MaxCells = 30;
constexpr std::size_t MaxCellLength = 40;
constexpr std::size_t MaxExportValueLength = 250;
constexpr std::size_t MaxFileNameLength = 200;
// Records read ahead by an export's walk.
constexpr std::int32_t ExportReadAhead = 8;
// Export lines are handed to the file in pieces of about this size.
constexpr std::size_t WriteBytes = 64 * 1024;
constexpr int TargetCreateTries = 10;
constexpr std::uint32_t CreatePauseMs = 200;
constexpr std::uint32_t DonePauseMs = 500;
constexpr std::uint32_t NoticePauseMs = 2000;

// The settings of the delimited files, from the settings row.
struct TFileSettings {
  std::u16string D;
  std::u16string Q;
  std::u16string DateSeparator;
  std::u16string DateFormat;
  std::u16string DecimalSeparator;
  std::u16string HeadingExpKunder;
  std::u16string HeadingExpIndbet;
  std::u16string HeadingImpKunder;
  std::u16string HeadingImpFaktura;
  std::u16string DebExport;
  std::u16string IndExport;
  std::u16string DebImport;
  std::u16string FakImport;
};

TFileSettings ReadSettings(TDM& DM) {
  morvat::TMORVATTable& system = *DM.TSystem;
  system.First();
  const auto text = [&](const char16_t* Name) { return system.FieldByName(Name)->AsString(); };
  const auto fileName = [&](const char16_t* Name) {
    std::u16string name = text(Name);
    if (name.size() > MaxFileNameLength) name.resize(MaxFileNameLength);
    return name;
  };
  return {.D = text(u"FilFeltDel"),
          .Q = text(u"FilFeltCh"),
          .DateSeparator = text(u"FilDatoSep"),
          .DateFormat = text(u"FilDatoFormat"),
          .DecimalSeparator = text(u"FilDecSep"),
          .HeadingExpKunder = text(u"FilOvskExpKunder"),
          .HeadingExpIndbet = text(u"FilOvskExpIndbet"),
          .HeadingImpKunder = text(u"FilOvskImpKunder"),
          .HeadingImpFaktura = text(u"FilOvskImpFaktura"),
          .DebExport = fileName(u"DebExport"),
          .IndExport = fileName(u"IndExport"),
          .DebImport = fileName(u"DebImport"),
          .FakImport = fileName(u"FakImport")};
}

void ShowImpExpMessage(std::u16string_view Text) {
  ui::ShowMessage(ui::QStr(Text));
}

// Dates and amounts need their separators, and a line cut at D must not
// cut them when no quotes hold them together.
bool SeparatorsWork(const TFileSettings& Settings) {
  const bool works =
      !Settings.DateSeparator.empty() && !Settings.DecimalSeparator.empty() &&
      !(Settings.Q.empty() && !Settings.D.empty() &&
        (Settings.D == Settings.DateSeparator || Settings.D == Settings.DecimalSeparator));
  if (!works) ShowImpExpMessage(SeparatorRefusal);
  return works;
}

// The process's formats of the files: the date format and separator, the
// decimal separator, and times as hh:mm:ss.
void UseFileFormats(const TFileSettings& Settings) {
  rtl::TFormatSettings formats = *rtl::FormatSettings();
  formats.DateSeparator = rtl::WideToAnsi(Settings.DateSeparator).front();
  formats.ShortDateFormat = rtl::WideToAnsi(Settings.DateFormat);
  formats.DecimalSeparator = rtl::WideToAnsi(Settings.DecimalSeparator).front();
  formats.TimeSeparator = ':';
  formats.ShortTimeFormat = "hh:mm:ss";
  rtl::SetFormatSettings(formats);
}

void ShowOpenFailure(const std::u16string& Path) {
  ShowImpExpMessage(u"Fejl ved åbning af fil: " + Path);
}

// The end of every operation: normal cursor, a pause, the notice that it is
// done for two seconds.
void Finish(std::optional<ui::TWaitCursor>& Hourglass, std::u16string_view DoneText) {
  Hourglass.reset();
  Pause(DonePauseMs);
  ShowNotice(DoneText);
  Pause(NoticePauseMs);
  CloseNotice();
}

// ---- Export

// Export lines, written as Windows-1252 bytes straight into a buffer: Q
// value Q D for each value, then CR LF.
class TExportLine {
 public:
  TExportLine(const std::u16string& D, const std::u16string& Q)
      : FD(rtl::UnicodeToAnsiString(D)), FQ(rtl::UnicodeToAnsiString(Q)) {}
  // The value cleaned as CleanExportValue cleans it.
  void Add(std::u16string_view Value) {
    FLine += FQ;
    // The value's bytes straight into the line: room for all of them first.
    const std::size_t start = FLine.size();
    FLine.resize(start + std::min(Value.size(), MaxExportValueLength));
    char* out = FLine.data() + start;
    std::size_t kept = 0;
    for (std::size_t n = 0; n < Value.size() && kept < MaxExportValueLength; ++n) {
      char16_t c = Value[n];
      if (c == u'\r') c = u' ';
      if (c < 32) continue;
      // The table's text is Windows-1252, so every character has its byte.
      char byte = static_cast<char>(c);
      if (c >= 0x80 && !rtl::UnicodeToAnsi(c, byte)) byte = '?';
      out[kept++] = byte;
    }
    FLine.resize(start + kept);
    FLine += FQ;
    FLine += FD;
  }
  // Ends the line; the bytes of the lines so far.
  void End() { FLine += "\r\n"; }
  std::string& Bytes() { return FLine; }

 private:
  std::string FD;
  std::string FQ;
  std::string FLine;
};

// Creates the target as the operations do: up to ten tries, each after a
// pause. False when all failed.
bool CreateTarget(TReplacingFile& File) {
  for (int attempt = 0; attempt < TargetCreateTries; ++attempt) {
    Pause(CreatePauseMs);
    try {
      File.Create();
      return true;
    } catch (const rtl::Exception&) {
      // In use or not to be made now; tried again.
    }
  }
  return false;
}

struct TExportJob {
  std::u16string Path;
  std::u16string Heading;  // the heading setting as stored
  std::u16string BusyText;
  std::u16string DoneText;
  // Payments: only the rows not yet exported, and their numbers kept.
  bool PaymentsOnly = false;
  // Runs once the file stands whole in its place, with the numbers (LbNr)
  // of the rows written.
  std::function<void(const std::vector<std::int32_t>& Written)> AfterReplace;
};

// Writes the view's rows (its fields but the first) into the job's file.
bool Export(TDM& DM, morvat::TMORVATTable& View, const TExportJob& Job) {
  std::vector<std::int32_t> written;
  const TFileSettings settings = ReadSettings(DM);
  if (!SeparatorsWork(settings)) return false;
  UseFileFormats(settings);
  View.Refresh();
  std::optional<ui::TWaitCursor> hourglass(std::in_place);
  TReplacingFile file(Job.Path);
  if (!CreateTarget(file)) {
    hourglass.reset();
    ShowOpenFailure(Job.Path);
    return false;
  }
  const TNoticeShown notice(Job.BusyText);
  std::vector<dataset::TField*> columns;
  for (int n = 1; n < View.FieldCount(); ++n)
    columns.push_back(View.Fields()[n]);
  TExportLine line(settings.D, settings.Q);
  if (!Trim(Job.Heading).empty()) {
    file.Write(rtl::UnicodeToAnsiString(Job.Heading + u"\r\n"));
  } else {
    for (const dataset::TField* column : columns)
      line.Add(column->FieldName());
    line.End();
  }
  dataset::TField& number = *View.Fields()[0];
  dataset::TField* exported = Job.PaymentsOnly ? View.FieldByName(u"Export") : nullptr;
  View.DisableControls();
  const std::unique_ptr<dataset::TDataSet, void (*)(dataset::TDataSet*)> enable(
      &View, [](dataset::TDataSet* DataSet) { DataSet->EnableControls(); });
  // The walk reads the records ahead, many at a time from the disk.
  const std::int32_t readSize = View.LocalReadSize();
  View.SetLocalReadSize(ExportReadAhead);
  const std::unique_ptr<morvat::TMORVATTable, std::function<void(morvat::TMORVATTable*)>> restore(
      &View, [readSize](morvat::TMORVATTable* Table) { Table->SetLocalReadSize(readSize); });
  // Read in a transaction of its own, so that the table is checked for
  // other programs' changes once, not at every row; nothing is written.
  InOwnTransaction(
      *DM.Database,
      [&] {
        for (View.First(); !View.Eof(); View.Next()) {
          if (exported != nullptr && exported->AsBoolean()) continue;
          for (const dataset::TField* column : columns)
            line.Add(column->IsBlob() && column->IsNull() ? u"" : column->AsString());
          line.End();
          if (line.Bytes().size() >= WriteBytes) {
            file.Write(line.Bytes());
            line.Bytes().clear();
          }
          if (exported != nullptr) written.push_back(number.AsInteger());
        }
      },
      [] {});
  file.Write(line.Bytes());
  file.Replace();
  if (Job.AfterReplace) Job.AfterReplace(written);
  Finish(hourglass, Job.DoneText);
  return true;
}

// Marks the journal rows of these numbers exported, in one transaction.
void MarkExported(TDM& DM, const std::vector<std::int32_t>& Numbers) {
  morvat::TMORVATTable journal(nullptr);
  journal.SetSessionName(DM.Database->SessionName());
  journal.SetDatabaseName(DM.Database->DatabaseName());
  journal.SetTableName(u"DEBJOUR");
  journal.Open();
  dataset::TField& exported = *journal.FieldByName(u"Export");
  InOwnTransaction(
      *DM.Database,
      [&] {
        for (const std::int32_t number : Numbers) {
          if (!journal.FindKey({dataset::Variant(number)})) continue;
          journal.Edit();
          exported.SetAsBoolean(true);
          journal.Post();
        }
      },
      [&] { journal.Cancel(); });
}

// ---- Import

// The columns of an import: the field each heading cell names (none for an
// empty or unknown name) and whether its cells are taken whole.
struct TImportColumn {
  dataset::TField* Field = nullptr;
  bool Whole = false;
};

// Numbers, e-mail addresses and bank accounts are never taken cut: a cut
// one names another customer, address or account.
bool TakenWhole(const dataset::TField& Field) {
  for (const char16_t* name : {u"Konto", u"Email", u"BankRegNr", u"BankKonto"})
    if (rtl::WideSameText(Field.FieldName(), name)) return true;
  return false;
}

std::u16string CutCell(std::u16string Cell) {
  if (Cell.size() > MaxCellLength) Cell.resize(MaxCellLength);
  return Cell;
}

std::vector<TImportColumn> ImportColumns(dataset::TDataSet& View,
                                         const std::vector<std::u16string>& Names) {
  std::vector<TImportColumn> columns;
  for (const std::u16string& name : Names) {
    TImportColumn column;
    if (!name.empty()) column.Field = View.FindField(name);
    column.Whole = column.Field != nullptr && TakenWhole(*column.Field);
    columns.push_back(column);
  }
  return columns;
}

// The value of a column in a line's cells (empty when the line has no such
// cell); nothing when a whole value does not fit (longer than a cell or the
// field).
std::optional<std::u16string> ValueOf(const std::vector<std::u16string>& Cells, std::size_t Index,
                                      const TImportColumn& Column, bool Trimmed) {
  if (Index >= Cells.size()) return std::u16string();
  std::u16string_view value = Cells[Index];
  if (!Column.Whole && value.size() > MaxCellLength) value = value.substr(0, MaxCellLength);
  if (Trimmed) value = Trim(value);
  if (Column.Whole &&
      (value.size() > MaxCellLength ||
       (Column.Field->Size() > 0 && value.size() > static_cast<std::size_t>(Column.Field->Size()))))
    return std::nullopt;
  return std::u16string(value);
}

// The values of a line for its columns with a field, in column order;
// nothing for a value that does not fit (and for a column without a field).
std::vector<std::optional<std::u16string>> LineValues(const std::vector<TImportColumn>& Columns,
                                                      const std::vector<std::u16string>& Cells,
                                                      bool Trimmed) {
  std::vector<std::optional<std::u16string>> values(Columns.size());
  for (std::size_t n = 0; n < Columns.size(); ++n)
    if (Columns[n].Field != nullptr) values[n] = ValueOf(Cells, n, Columns[n], Trimmed);
  return values;
}

// Drops the values that the current record holds already (as texts): what
// is left is what the line changes.
void KeepChanges(const std::vector<TImportColumn>& Columns,
                 std::vector<std::optional<std::u16string>>& Values) {
  for (std::size_t n = 0; n < Columns.size(); ++n)
    if (Values[n] && Columns[n].Field->AsString() == *Values[n]) Values[n].reset();
}

bool AnyValue(const std::vector<std::optional<std::u16string>>& Values) {
  for (const std::optional<std::u16string>& value : Values)
    if (value) return true;
  return false;
}

// Sets the fields of the current record to the values given; a value the
// field refuses is passed over.
void SetValues(const std::vector<TImportColumn>& Columns,
               const std::vector<std::optional<std::u16string>>& Values) {
  for (std::size_t n = 0; n < Columns.size(); ++n) {
    if (!Values[n]) continue;
    try {
      Columns[n].Field->SetAsString(*Values[n]);
    } catch (const rtl::Exception&) {
      // Not a value of the field: the others are still taken.
    }
  }
}

// An import file opened for reading, or the message (under the normal
// cursor) that it cannot be.
bool OpenSource(TTextLineReader& Reader, const std::u16string& Path,
                std::optional<ui::TWaitCursor>& Hourglass) {
  try {
    Reader.Open();
    return true;
  } catch (const rtl::Exception&) {
    Hourglass.reset();
    ShowOpenFailure(Path);
    return false;
  }
}

// The next line that holds anything but blanks, as UTF-16.
bool NextLine(TTextLineReader& Reader, std::string& Bytes, std::u16string& Line) {
  while (Reader.ReadLine(Bytes)) {
    Line = rtl::AnsiToWide(Bytes);
    if (!Trim(Line).empty()) return true;
  }
  return false;
}

// The column names: the heading setting when it is not blank, else the
// file's first line. False when there is no heading at all.
std::vector<std::u16string> HeadingNames(const std::u16string& Setting, TTextLineReader& Reader,
                                         const TFileSettings& Settings) {
  std::u16string heading = Setting;
  if (Trim(Setting).empty()) {
    std::string bytes;
    if (!NextLine(Reader, bytes, heading)) return {};
  }
  std::vector<std::u16string> names = SplitImportLine(heading, Settings.D, Settings.Q);
  for (std::u16string& name : names)
    name = CutCell(std::move(name));
  return names;
}

// Stops the controls of the datasets from following them while it lives.
class TControlsStill {
 public:
  explicit TControlsStill(std::vector<dataset::TDataSet*> DataSets)
      : FDataSets(std::move(DataSets)) {
    for (dataset::TDataSet* data : FDataSets)
      data->DisableControls();
  }
  ~TControlsStill() {
    for (dataset::TDataSet* data : FDataSets)
      data->EnableControls();
  }
  TControlsStill(const TControlsStill&) = delete;
  TControlsStill& operator=(const TControlsStill&) = delete;

 private:
  std::vector<dataset::TDataSet*> FDataSets;
};

// Gives every draft line its collection date again, and its due date as
// document date when it has none; lines that keep their values are not
// written.
void RecomputeDraftDates(TDM& DM) {
  morvat::TMORVATTable& draft = *DM.TAdvisKladde;
  dataset::TField& konto = *draft.FieldByName(u"Konto");
  dataset::TField& forfald = *draft.FieldByName(u"Forfald");
  dataset::TField& dato = *draft.FieldByName(u"Dato");
  dataset::TField& pbsOpkDato = *draft.FieldByName(u"PBSOpkDato");
  for (draft.First(); !draft.Eof(); draft.Next()) {
    const rtl::TDateTime date = NetsCollectionDate(DM, konto.AsString(), forfald.AsDateTime());
    const bool newDate = pbsOpkDato.IsNull() || pbsOpkDato.AsDateTime() != date;
    const bool newDato = dato.IsNull() && !forfald.IsNull();
    if (!newDate && !newDato) continue;
    draft.Edit();
    try {
      pbsOpkDato.SetAsDateTime(date);
      if (newDato) dato.SetAsDateTime(forfald.AsDateTime());
      draft.Post();
    } catch (...) {
      draft.Cancel();
      throw;
    }
  }
}

}  // namespace

std::u16string CleanExportValue(std::u16string_view Value) {
  std::u16string result;
  result.reserve(Value.size());
  for (const char16_t c : Value) {
    if (c == u'\r')
      result += u' ';
    else if (c >= 32)
      result += c;
    if (result.size() == MaxExportValueLength) break;
  }
  return result;
}

std::vector<std::u16string> SplitImportLine(std::u16string_view Line, std::u16string_view D,
                                            std::u16string_view Q) {
  std::vector<std::u16string> cells(1);
  const char16_t d = D.empty() ? 0 : D.front();
  const char16_t q = Q.empty() ? 0 : Q.front();
  bool quoted = false;
  // The characters since the last Q or D, still to go into the cell.
  std::size_t run = 0;
  for (std::size_t n = 0; n < Line.size(); ++n) {
    const char16_t c = Line[n];
    const bool isQ = !Q.empty() && c == q;
    const bool isD = !isQ && !D.empty() && c == d && !quoted;
    if (!isQ && !isD) continue;
    cells.back().append(Line.substr(run, n - run));
    run = n + 1;
    if (isQ) {
      quoted = !quoted;
    } else {
      if (cells.size() == MaxCells) return cells;
      cells.emplace_back();
    }
  }
  cells.back().append(Line.substr(run));
  return cells;
}

bool ExportCustomers(TDM& DM) {
  const TFileSettings settings = ReadSettings(DM);
  return Export(DM, *DM.TStamOpl2,
                {.Path = settings.DebExport,
                 .Heading = settings.HeadingExpKunder,
                 .BusyText = u"Udlæser kunder til kommafil.",
                 .DoneText = u"Udlæsning af kunder er færdig."});
}

bool ExportPayments(TDM& DM) {
  const TFileSettings settings = ReadSettings(DM);
  return Export(DM, *DM.TDebJour2,
                {.Path = settings.IndExport,
                 .Heading = settings.HeadingExpIndbet,
                 .BusyText = u"Udlæser indbetalinger til ASCII/kommafil.",
                 .DoneText = u"Udlæsning af indbetalinger er færdig.",
                 .PaymentsOnly = true,
                 .AfterReplace = [&](const std::vector<std::int32_t>& Written) {
                   MarkExported(DM, Written);
                   DM.TDebJour->Refresh();
                   DM.TDebJour2->Refresh();
                 }});
}

bool ImportCustomers(TDM& DM) {
  const TFileSettings settings = ReadSettings(DM);
  if (!SeparatorsWork(settings)) return false;
  std::optional<ui::TWaitCursor> hourglass(std::in_place);
  UseFileFormats(settings);
  morvat::TMORVATTable& customers = *DM.TStamOpl2;
  customers.SetIndexName(u"KontoIdx");
  TTextLineReader reader(settings.DebImport);
  if (!OpenSource(reader, settings.DebImport, hourglass)) return false;
  {
    const TNoticeShown notice(u"Indlæser kunder fra ASCII/Kommafil.");
    const std::vector<std::u16string> names =
        HeadingNames(settings.HeadingImpKunder, reader, settings);
    if (names.empty() || names.front() != u"Konto") {
      hourglass.reset();
      CloseNotice();
      ShowImpExpMessage(u"Første felt i filen er ikke \"Konto\"");
      return false;
    }
    const std::vector<TImportColumn> columns = ImportColumns(customers, names);
    InOwnTransactionKeepingWork(*DM.Database, [&] {
      std::string bytes;
      std::u16string line;
      while (NextLine(reader, bytes, line)) {
        const std::vector<std::u16string> cells = SplitImportLine(line, settings.D, settings.Q);
        std::vector<std::optional<std::u16string>> values =
            LineValues(columns, cells, /*Trimmed=*/true);
        // A number that does not fit names no customer: the line is left.
        if (!values.front()) continue;
        if (customers.FindKey({dataset::Variant(*values.front())})) {
          // Only what the line changes is set: a customer it leaves as it
          // is is neither locked nor written (an import of the same file
          // again changes nothing).
          KeepChanges(columns, values);
          if (!AnyValue(values)) continue;
          customers.Edit();
        } else {
          customers.Insert();
        }
        try {
          SetValues(columns, values);
          customers.Post();
        } catch (...) {
          customers.Cancel();
          throw;
        }
      }
    });
  }
  DM.TStamOpl->Refresh();
  customers.Refresh();
  Finish(hourglass, u"Indlæsning af kunder er færdig.");
  return true;
}

bool ImportInvoices(TDM& DM, const std::u16string& Path) {
  const TFileSettings settings = ReadSettings(DM);
  if (!SeparatorsWork(settings)) return false;
  std::optional<ui::TWaitCursor> hourglass(std::in_place);
  UseFileFormats(settings);
  std::u16string path = Path;
  if (path.size() > MaxFileNameLength) path.resize(MaxFileNameLength);
  TTextLineReader reader(path);
  if (!OpenSource(reader, path, hourglass)) return false;
  {
    const TControlsStill still({DM.TAdvisKladde, DM.TAdvisDeb, DM.TStamOpl, DM.TStamOplKladde});
    const TNoticeShown notice(u"Indlæser fakturaer fra ASCII/kommafil.");
    const std::vector<std::u16string> names =
        HeadingNames(settings.HeadingImpFaktura, reader, settings);
    morvat::TMORVATTable& draft = *DM.TAdvisDeb2;
    const std::vector<TImportColumn> columns = ImportColumns(draft, names);
    dataset::TField& konto = *draft.FieldByName(u"Konto");
    InOwnTransactionKeepingWork(*DM.Database, [&] {
      std::string bytes;
      std::u16string line;
      while (NextLine(reader, bytes, line)) {
        const std::vector<std::u16string> cells = SplitImportLine(line, settings.D, settings.Q);
        draft.Insert();
        try {
          SetValues(columns, LineValues(columns, cells, /*Trimmed=*/false));
          // A line for no customer (or one whose number did not fit) is
          // not taken.
          if (konto.AsString().empty())
            draft.Cancel();
          else
            draft.Post();
        } catch (...) {
          draft.Cancel();
          throw;
        }
      }
    });
    for (morvat::TMORVATTable* view : {DM.TAdvisKladde, DM.TAdvisKladde2, DM.TAdvisDeb, &draft})
      view->Refresh();
    InOwnTransactionKeepingWork(*DM.Database, [&] { RecomputeDraftDates(DM); });
  }
  Finish(hourglass, u"Indlæsning af fakturaer er færdig.");
  // A computed collection no longer holds.
  DM.QueryOpk->Close();
  DM.AddFileLogRow(path, u"Import af fakturaer i kladde.");
  return true;
}

}  // namespace tolva
