#include "app/imp_exp.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// Records read ahead by an export's walk, which reads the whole table.
constexpr std::int32_t ExportReadAhead = 64;
constexpr std::int32_t PassReadSize = 256;
// Records read ahead by an import's search for a customer: the lines of a
// file often come in the order the customers were stored.
constexpr std::int32_t ImportReadAhead = 64;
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

}  // namespace

bool FileNameSet(std::u16string_view Path, std::u16string_view Setting) {
  if (!Trim(Path).empty()) return true;
  ShowImpExpMessage(u"Der er ikke angivet et filnavn i \"" + std::u16string(Setting) +
                    u"\" under Tilpasning, Generel setup. Udfyld feltet, tryk på ✔ og prøv "
                    u"igen.");
  return false;
}

namespace {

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
    const std::size_t count = std::min(Value.size(), MaxExportValueLength);
    // Room for the quotes, the delimiter and every character kept (a
    // character is one byte), plus the eight bytes a packed run may write.
    Reserve(FQ.size() * 2 + FD.size() + count + 8);
    Append(FQ);
    char* out = FLine.data() + FUsed;
    std::size_t kept = 0;
    std::size_t n = 0;
#if defined(__SSE2__)
    // Eight characters at a time while all are printable ASCII (0x20-0x7F),
    // which is what nearly every value holds; each is its own byte.
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i low = _mm_set1_epi16(static_cast<short>(0x20 ^ 0x8000));
    const __m128i high = _mm_set1_epi16(static_cast<short>(0x7F ^ 0x8000));
    while (n + 8 <= Value.size() && kept + 8 <= MaxExportValueLength) {
      const __m128i eight =
          _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Value.data() + n)), flip);
      // Compared as signed numbers with the top bit flipped: unsigned order.
      const __m128i outside =
          _mm_or_si128(_mm_cmplt_epi16(eight, low), _mm_cmpgt_epi16(eight, high));
      if (_mm_movemask_epi8(outside) != 0) break;
      const __m128i bytes = _mm_xor_si128(eight, flip);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + kept), _mm_packus_epi16(bytes, bytes));
      kept += 8;
      n += 8;
    }
    // Four more the same way (the other four lanes do not count).
    if (n + 4 <= Value.size() && kept + 4 <= MaxExportValueLength) {
      const __m128i four =
          _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(Value.data() + n)), flip);
      const __m128i outside = _mm_or_si128(_mm_cmplt_epi16(four, low), _mm_cmpgt_epi16(four, high));
      if ((_mm_movemask_epi8(outside) & 0xFF) == 0) {
        const __m128i bytes = _mm_xor_si128(four, flip);
        const std::int32_t packed = _mm_cvtsi128_si32(_mm_packus_epi16(bytes, bytes));
        std::memcpy(out + kept, &packed, sizeof packed);
        kept += 4;
        n += 4;
      }
    }
#endif
    for (; n < Value.size() && kept < MaxExportValueLength; ++n) {
      char16_t c = Value[n];
      if (c == u'\r') c = u' ';
      if (c < 32) continue;
      // The table's text is Windows-1252, so every character has its byte.
      char byte = static_cast<char>(c);
      if (c >= 0x80 && !rtl::UnicodeToAnsi(c, byte)) byte = '?';
      out[kept++] = byte;
    }
    FUsed += kept;
    Append(FQ);
    Append(FD);
  }
  // Ends the line.
  void End() {
    Reserve(2);
    Append("\r\n");
  }
  // The bytes of the lines so far.
  std::string_view Bytes() const {
    return {FLine.data(), FUsed};
  }
  void Clear() {
    FUsed = 0;
  }

 private:
  void Reserve(std::size_t More) {
    if (FLine.size() < FUsed + More) FLine.resize(std::max(FLine.size() * 2, FUsed + More));
  }
  // The quotes and delimiters are a byte or none: copied byte by byte,
  // without a call.
  void Append(std::string_view Bytes) {
    char* out = FLine.data() + FUsed;
    for (const char byte : Bytes)
      *out++ = byte;
    FUsed += Bytes.size();
  }

  std::string FD;
  std::string FQ;
  // The bytes in use of FLine, which is kept at its largest size.
  std::string FLine;
  std::size_t FUsed = 0;
};

// A field's text in the current record, as its AsString gives it. A plain
// text field's value is read into a buffer kept for it, without a string
// made each time.
class TFieldText {
 public:
  explicit TFieldText(const dataset::TField& Field)
      : FField(&Field), FPlainText(typeid(Field) == typeid(dataset::TStringField)) {
    // The native form: the characters and a terminator.
    if (FPlainText) FText.resize(static_cast<std::size_t>(std::max(Field.Size(), 0)) + 1);
  }
  // Valid until the next call.
  std::u16string_view AsString() {
    if (!FPlainText) {
      FOther = FField->AsString();
      return FOther;
    }
    if (!FField->GetData(FText.data())) return {};
    const std::u16string_view text(FText.data(), FText.size() - 1);
    return text.substr(0, text.find(u'\0'));
  }

 private:
  const dataset::TField* FField;
  bool FPlainText;
  std::vector<char16_t> FText;
  std::u16string FOther;
};

// A column of an export: a BLOB field without a value gives no text.
struct TExportColumn {
  explicit TExportColumn(const dataset::TField& Of) : Field(Of), Blob(Of.IsBlob()), Text(Of) {}
  std::u16string_view Value() {
    return Blob && Field.IsNull() ? std::u16string_view() : Text.AsString();
  }

  const dataset::TField& Field;
  bool Blob;
  TFieldText Text;
};

// The read sizes of a view while it lives: on a miss the view's cursor
// reads at least Local records at once from the disk; a Remote of
// PassReadSize or more marks the walk a pass over the whole table, whose
// records are read in longer runs and give their cache room back first.
class TReadAhead {
 public:
  TReadAhead(morvat::TMORVATTable& View, std::int32_t Local, std::int32_t Remote)
      : FView(View), FLocal(View.LocalReadSize()), FRemote(View.RemoteReadSize()) {
    View.SetLocalReadSize(Local);
    View.SetRemoteReadSize(Remote);
  }
  ~TReadAhead() {
    FView.SetLocalReadSize(FLocal);
    FView.SetRemoteReadSize(FRemote);
  }
  TReadAhead(const TReadAhead&) = delete;
  TReadAhead& operator=(const TReadAhead&) = delete;

 private:
  morvat::TMORVATTable& FView;
  std::int32_t FLocal;
  std::int32_t FRemote;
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
  std::vector<TExportColumn> columns;
  TExportLine line(settings.D, settings.Q);
  const bool heading = !Trim(Job.Heading).empty();
  if (heading) file.Write(rtl::UnicodeToAnsiString(Job.Heading + u"\r\n"));
  for (int n = 1; n < View.FieldCount(); ++n) {
    const dataset::TField& field = *View.Fields()[n];
    columns.emplace_back(field);
    if (!heading) line.Add(field.FieldName());
  }
  if (!heading) line.End();
  dataset::TField& number = *View.Fields()[0];
  dataset::TField* exported = Job.PaymentsOnly ? View.FieldByName(u"Export") : nullptr;
  View.DisableControls();
  const std::unique_ptr<dataset::TDataSet, void (*)(dataset::TDataSet*)> enable(
      &View, [](dataset::TDataSet* DataSet) { DataSet->EnableControls(); });
  // The walk reads the records ahead, many at a time from the disk, as a
  // pass over the whole table.
  const TReadAhead readAhead(View, ExportReadAhead, PassReadSize);
  // Read in a transaction of its own, so that the table is checked for
  // other programs' changes once, not at every row; nothing is written.
  InOwnTransaction(
      *DM.Database,
      [&] {
        for (View.First(); !View.Eof(); View.Next()) {
          if (exported != nullptr && exported->AsBoolean()) continue;
          for (TExportColumn& column : columns)
            line.Add(column.Value());
          line.End();
          if (line.Bytes().size() >= WriteBytes) {
            file.Write(line.Bytes());
            line.Clear();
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
  // The field's text in the current record.
  std::optional<TFieldText> Current;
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
    if (column.Field != nullptr) {
      column.Whole = TakenWhole(*column.Field);
      column.Current.emplace(*column.Field);
    }
    columns.push_back(std::move(column));
  }
  return columns;
}

// A line's value for a column: its characters in the line's cells, which
// are copied only for a field that takes them. The values are kept from
// line to line, so that their room is made once.
struct TLineValue {
  std::u16string_view Text;
  // False for a column without a field and for a value that does not fit.
  bool Has = false;
  // The text a field is given.
  std::u16string Taken;
};

// Value := the value of a column in a line's cells (empty when the line
// has no such cell); false when a whole value does not fit (longer than a
// cell or the field).
bool ValueOf(const std::vector<std::u16string>& Cells, std::size_t Index,
             const TImportColumn& Column, bool Trimmed, std::u16string_view& Value) {
  Value = {};
  if (Index >= Cells.size()) return true;
  std::u16string_view value = Cells[Index];
  if (!Column.Whole && value.size() > MaxCellLength) value = value.substr(0, MaxCellLength);
  if (Trimmed) value = Trim(value);
  if (Column.Whole &&
      (value.size() > MaxCellLength ||
       (Column.Field->Size() > 0 && value.size() > static_cast<std::size_t>(Column.Field->Size()))))
    return false;
  Value = value;
  return true;
}

// The values of a line for its columns, in column order.
void LineValues(const std::vector<TImportColumn>& Columns, const std::vector<std::u16string>& Cells,
                bool Trimmed, std::vector<TLineValue>& Values) {
  Values.resize(Columns.size());
  for (std::size_t n = 0; n < Columns.size(); ++n)
    Values[n].Has =
        Columns[n].Field != nullptr && ValueOf(Cells, n, Columns[n], Trimmed, Values[n].Text);
}

// Drops the values that the current record holds already (as texts): what
// is left is what the line changes.
void KeepChanges(std::vector<TImportColumn>& Columns, std::vector<TLineValue>& Values) {
  for (std::size_t n = 0; n < Columns.size(); ++n)
    if (Values[n].Has && Columns[n].Current->AsString() == Values[n].Text) Values[n].Has = false;
}

bool AnyValue(const std::vector<TLineValue>& Values) {
  for (const TLineValue& value : Values)
    if (value.Has) return true;
  return false;
}

// Sets the fields of the current record to the values given; a value the
// field refuses is passed over.
void SetValues(const std::vector<TImportColumn>& Columns, std::vector<TLineValue>& Values) {
  for (std::size_t n = 0; n < Columns.size(); ++n) {
    if (!Values[n].Has) continue;
    try {
      Values[n].Taken.assign(Values[n].Text);
      Columns[n].Field->SetAsString(Values[n].Taken);
    } catch (const rtl::Exception&) {
      // Not a value of the field: the others are still taken.
    }
  }
}

// Sets the fields of an invoice line's draft row as SetValues does, but a
// value that its field refuses, or that is longer than a text field holds,
// is not passed over: the cells so refused are described (field, value,
// why), and the line is then not to be imported.
std::vector<std::u16string> SetInvoiceValues(const std::vector<TImportColumn>& Columns,
                                             std::vector<TLineValue>& Values) {
  std::vector<std::u16string> refused;
  for (std::size_t n = 0; n < Columns.size(); ++n) {
    dataset::TField* field = Columns[n].Field;
    if (field == nullptr) continue;
    const std::u16string name = field->FieldName();
    const bool text = dynamic_cast<dataset::TStringField*>(field) != nullptr && field->Size() > 0;
    const auto tooLong = [&](std::u16string_view Value) {
      refused.push_back(RefusedCell(
          name, Value, u"har flere end " + rtl::WideOf(std::to_string(field->Size())) + u" tegn"));
    };
    if (!Values[n].Has) {
      // A whole value (a customer number) longer than its cell or field.
      tooLong(Values[n].Text);
      continue;
    }
    Values[n].Taken.assign(Values[n].Text);
    if (text && Values[n].Taken.size() > static_cast<std::size_t>(field->Size())) {
      tooLong(Values[n].Taken);
      continue;
    }
    try {
      field->SetAsString(Values[n].Taken);
    } catch (const rtl::Exception&) {
      refused.push_back(RefusedCell(name, Values[n].Taken, u"kan ikke læses"));
    }
  }
  return refused;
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
    // Into the room of the line before.
    Line.resize(Bytes.size());
    for (std::size_t n = 0; n < Bytes.size(); ++n)
      Line[n] = rtl::AnsiToUnicode(Bytes[n]);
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

// The cells go into the strings Cells holds already, as far as there are
// some: a file's lines, which have the same cells, then make no room. The
// line is scanned for the next Q or D a run at a time, and each run goes
// into its cell at once (a line of quoted values is mostly runs).
void SplitImportLine(std::u16string_view Line, std::u16string_view D, std::u16string_view Q,
                     std::vector<std::u16string>& Cells) {
  std::size_t used = 0;
  const auto newCell = [&] {
    if (used == Cells.size())
      Cells.emplace_back();
    else
      Cells[used].clear();
    ++used;
  };
  newCell();
  const bool hasD = !D.empty();
  const bool hasQ = !Q.empty();
  const char16_t d = hasD ? D.front() : 0;
  const char16_t q = hasQ ? Q.front() : 0;
  bool quoted = false;
  const char16_t* at = Line.data();
  const char16_t* const end = at + Line.size();
  for (;;) {
    // The run up to the next character that counts: a Q, or a D outside
    // quotes (a Q that is also the D is only a Q).
    const char16_t* const run = at;
    const bool cuts = hasD && !quoted;
    if (hasQ && cuts) {
      while (at != end && *at != q && *at != d)
        ++at;
    } else if (hasQ) {
      while (at != end && *at != q)
        ++at;
    } else if (cuts) {
      while (at != end && *at != d)
        ++at;
    } else {
      at = end;
    }
    if (at != run) Cells[used - 1].append(run, static_cast<std::size_t>(at - run));
    if (at == end) break;
    const bool isQ = hasQ && *at == q;
    ++at;
    if (isQ) {
      quoted = !quoted;
      continue;
    }
    if (used == MaxCells) {
      Cells.resize(used);
      return;
    }
    newCell();
  }
  Cells.resize(used);
}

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
  std::vector<std::u16string> cells;
  SplitImportLine(Line, D, Q, cells);
  return cells;
}

bool ExportCustomers(TDM& DM) {
  const TFileSettings settings = ReadSettings(DM);
  if (!FileNameSet(settings.DebExport, u"Filnavn på eksport af kunder")) return false;
  return Export(DM, *DM.TStamOpl2,
                {.Path = settings.DebExport,
                 .Heading = settings.HeadingExpKunder,
                 .BusyText = u"Udlæser kunder til kommafil.",
                 .DoneText = u"Udlæsning af kunder er færdig."});
}

bool ExportPayments(TDM& DM) {
  const TFileSettings settings = ReadSettings(DM);
  if (!FileNameSet(settings.IndExport, u"FIlnavn på eksport af indbetalinger")) return false;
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
  if (!FileNameSet(settings.DebImport, u"Filnavn på import af kunder")) return false;
  if (!SeparatorsWork(settings)) return false;
  std::optional<ui::TWaitCursor> hourglass(std::in_place);
  UseFileFormats(settings);
  morvat::TMORVATTable& customers = *DM.TStamOpl2;
  customers.SetIndexName(u"KontoIdx");
  const TReadAhead readAhead(customers, ImportReadAhead, customers.RemoteReadSize());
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
    std::vector<TImportColumn> columns = ImportColumns(customers, names);
    InOwnTransactionKeepingWork(*DM.Database, [&] {
      std::string bytes;
      std::u16string line;
      std::vector<std::u16string> cells;
      std::vector<TLineValue> values;
      while (NextLine(reader, bytes, line)) {
        SplitImportLine(line, settings.D, settings.Q, cells);
        LineValues(columns, cells, /*Trimmed=*/true, values);
        // A number that does not fit names no customer: the line is left.
        if (!values.front().Has) continue;
        if (customers.FindKey({dataset::Variant(std::u16string(values.front().Text))})) {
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
  if (!FileNameSet(Path, u"Filnavn på import af fakturaer")) return false;
  if (!SeparatorsWork(settings)) return false;
  std::optional<ui::TWaitCursor> hourglass(std::in_place);
  UseFileFormats(settings);
  std::u16string path = Path;
  if (path.size() > MaxFileNameLength) path.resize(MaxFileNameLength);
  TTextLineReader reader(path);
  if (!OpenSource(reader, path, hourglass)) return false;
  // The lines not imported, each with its refused cells.
  std::vector<std::u16string> refusedLines;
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
      std::vector<std::u16string> cells;
      std::vector<TLineValue> values;
      while (NextLine(reader, bytes, line)) {
        SplitImportLine(line, settings.D, settings.Q, cells);
        LineValues(columns, cells, /*Trimmed=*/false, values);
        draft.Insert();
        try {
          const std::vector<std::u16string> cellsRefused = SetInvoiceValues(columns, values);
          // A line with a value its field refuses is not taken (it would
          // lack its amount or date, or carry a number cut), nor a line
          // for no customer.
          if (!cellsRefused.empty()) {
            draft.Cancel();
            std::u16string text =
                u"linje " + rtl::WideOf(std::to_string(reader.LineNumber())) + u": ";
            for (std::size_t n = 0; n < cellsRefused.size(); ++n)
              text += (n == 0 ? u"" : u", ") + cellsRefused[n];
            refusedLines.push_back(std::move(text));
          } else if (konto.AsString().empty()) {
            draft.Cancel();
          } else {
            draft.Post();
          }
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
  if (!refusedLines.empty()) ShowImpExpMessage(RefusedLinesMessage(refusedLines));
  return true;
}

}  // namespace tolva
