#include "app/invoice_import.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_clock.h"
#include "app/app_helpers.h"
#include "app/collection_dates.h"
#include "app/data_module.h"
#include "app/imp_exp.h"
#include "app/own_transaction.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/forms.h"
#include "platform/ui/qt_text.h"
#include "platform/ui/wait.h"

namespace tolva {

namespace {

// The longest file name taken from the settings.
constexpr std::size_t MaxImportFileNameLength = 200;
// The customer number's field holds this many characters.
constexpr std::size_t MaxImportKontoLength = 14;

// Columns Start..End (1-based, both included) of a line; a line that ends
// before them gives the part it has.
std::u16string_view Columns(std::u16string_view Line, std::size_t Start, std::size_t End) {
  if (Line.size() < Start) return {};
  return Line.substr(Start - 1, End - Start + 1);
}

// Reads a file line by line (LF or CR LF), each line bounded: the part of a
// longer line is dropped and the line marked too long.
class TBoundedLineReader {
 public:
  explicit TBoundedLineReader(std::FILE* File) : FFile(File) {}

  // The next line as Windows-1252 bytes; false at the end of the file.
  bool Next(std::string& Line, bool& TooLong) {
    Line.clear();
    TooLong = false;
    bool any = false;
    for (;;) {
      if (FPos == FEnd && !Fill()) break;
      any = true;
      const char* start = FBuffer + FPos;
      const void* found = std::memchr(start, '\n', FEnd - FPos);
      const std::size_t count = found ? static_cast<const char*>(found) - start : FEnd - FPos;
      if (!TooLong) {
        if (Line.size() + count > MaxInvoiceLineLength + 1) {
          TooLong = true;
          Line.clear();
        } else {
          Line.append(start, count);
        }
      }
      FPos += count;
      if (found) {
        ++FPos;
        break;
      }
    }
    if (!any) return false;
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    if (Line.size() > MaxInvoiceLineLength) {
      TooLong = true;
      Line.clear();
    }
    return true;
  }

 private:
  bool Fill() {
    FPos = 0;
    FEnd = std::fread(FBuffer, 1, sizeof FBuffer, FFile);
    if (FEnd == 0 && std::ferror(FFile)) throw rtl::Exception("Fejl ved læsning af fil");
    return FEnd > 0;
  }

  std::FILE* FFile;
  char FBuffer[65536];
  std::size_t FPos = 0;
  std::size_t FEnd = 0;
};

// A field set from a text of the file; a text the field refuses leaves it
// as it was.
void SetFromText(dataset::TField& Field, const std::u16string& Text) {
  try {
    Field.SetAsString(Text);
  } catch (const rtl::EConvertError&) {
  }
}

// The draft line of a payment record, on TAdvisDeb2 in insert state.
struct TImportDraftFields {
  explicit TImportDraftFields(dataset::TDataSet& Draft)
      : Konto(*Draft.FieldByName(u"Konto")),
        Tekst(*Draft.FieldByName(u"Tekst")),
        FakturaNr(*Draft.FieldByName(u"FakturaNr")),
        BilagsNr(*Draft.FieldByName(u"BilagsNr")),
        Belob(*Draft.FieldByName(u"Belob")),
        Dato(*Draft.FieldByName(u"Dato")),
        Forfald(*Draft.FieldByName(u"Forfald")) {}
  dataset::TField& Konto;
  dataset::TField& Tekst;
  dataset::TField& FakturaNr;
  dataset::TField& BilagsNr;
  dataset::TField& Belob;
  dataset::TField& Dato;
  dataset::TField& Forfald;
};

// The formats of the import: dates "ddmmyyyy" with ".", times "hh:mm:ss"
// with ":", "." as decimal separator. The short date format goes back to
// "dd.mm.yyyy" at the end, on every path; the others stay.
class TImportFormats {
 public:
  TImportFormats() {
    rtl::TFormatSettings settings = *rtl::FormatSettings();
    settings.DateSeparator = '.';
    settings.ShortDateFormat = "ddmmyyyy";
    settings.TimeSeparator = ':';
    settings.ShortTimeFormat = "hh:mm:ss";
    settings.DecimalSeparator = '.';
    rtl::SetFormatSettings(settings);
  }
  ~TImportFormats() {
    rtl::TFormatSettings settings = *rtl::FormatSettings();
    settings.ShortDateFormat = "dd.mm.yyyy";
    rtl::SetFormatSettings(settings);
  }
  TImportFormats(const TImportFormats&) = delete;
  TImportFormats& operator=(const TImportFormats&) = delete;
};

// The draft's controls held still for the life of the object.
class TImportControlsStill {
 public:
  explicit TImportControlsStill(dataset::TDataSet& DataSet) : FDataSet(DataSet) {
    FDataSet.DisableControls();
  }
  ~TImportControlsStill() { FDataSet.EnableControls(); }
  TImportControlsStill(const TImportControlsStill&) = delete;
  TImportControlsStill& operator=(const TImportControlsStill&) = delete;

 private:
  dataset::TDataSet& FDataSet;
};

bool OnlyDigits(std::u16string_view Text) {
  for (const char16_t c : Text)
    if (c < u'0' || c > u'9') return false;
  return true;
}

// The cells of a payment record that cannot be read: the due date (eight
// digits of a real date, day, month, year) and the amount (eleven digits of
// kroner, two of øre); a line that ends before them has them short.
std::vector<std::u16string> UnreadableCells(std::u16string_view Line) {
  std::vector<std::u16string> cells;
  const std::u16string_view due = Columns(Line, 52, 59);
  bool dueRead = due.size() == 8 && OnlyDigits(due);
  if (dueRead) {
    const auto number = [&](std::size_t At, std::size_t Length) {
      int value = 0;
      for (const char16_t c : due.substr(At, Length))
        value = value * 10 + (c - u'0');
      return value;
    };
    rtl::TDateTime date = 0;
    dueRead = rtl::TryEncodeDate(number(4, 4), number(2, 2), number(0, 2), date);
  }
  if (!dueRead) cells.push_back(RefusedCell(u"Forfald", due, u"kan ikke læses"));
  const std::u16string_view kroner = Columns(Line, 61, 71);
  const std::u16string_view ore = Columns(Line, 72, 73);
  if (kroner.size() != 11 || ore.size() != 2 || !OnlyDigits(kroner) || !OnlyDigits(ore))
    cells.push_back(RefusedCell(u"Belob", Columns(Line, 61, 73), u"kan ikke læses"));
  return cells;
}

std::u16string LineText(std::size_t Number, const std::vector<std::u16string>& Cells) {
  std::u16string text = u"linje " + rtl::WideOf(std::to_string(Number)) + u": ";
  for (std::size_t n = 0; n < Cells.size(); ++n)
    text += (n == 0 ? u"" : u", ") + Cells[n];
  return text;
}

std::vector<std::u16string> ReadRecords(TDM& DM, std::FILE* File) {
  morvat::TMORVATTable& draft = *DM.TAdvisDeb2;
  const TImportDraftFields fields(draft);
  const rtl::TDateTime today = Today();
  std::vector<std::u16string> refused;
  std::u16string name;
  TBoundedLineReader reader(File);
  std::string bytes;
  bool tooLong = false;
  for (std::size_t number = 1; reader.Next(bytes, tooLong); ++number) {
    if (tooLong) {
      refused.push_back(
          LineText(number, {u"linjen har flere end " +
                            rtl::WideOf(std::to_string(MaxInvoiceLineLength)) + u" tegn"}));
      continue;
    }
    if (bytes.size() < 17 || bytes[0] != 'B' || bytes[1] != 'S') continue;
    const std::u16string line = rtl::AnsiToWide(bytes);
    const std::u16string_view kind = Columns(line, 1, 5);
    const std::u16string_view code = Columns(line, 14, 17);
    if (kind == u"BS022" && code == u"0240") {
      if (Columns(line, 22, 22) == u"1")
        name = std::u16string(Trim(Columns(line, 52, 79)).substr(0, 30));
      continue;
    }
    if (kind != u"BS042" || code != u"0280") continue;
    const std::u16string konto = StripLeadingZeros(Columns(line, 28, 42));
    if (konto.empty()) continue;
    // A longer number would be cut to another customer's; a line whose
    // amount or due date cannot be read would be a line without them.
    std::vector<std::u16string> cells = UnreadableCells(line);
    if (konto.size() > MaxImportKontoLength)
      cells.insert(cells.begin(),
                   RefusedCell(u"Konto", Columns(line, 28, 42),
                               u"har flere end " +
                                   rtl::WideOf(std::to_string(MaxImportKontoLength)) + u" cifre"));
    if (!cells.empty()) {
      refused.push_back(LineText(number, cells));
      continue;
    }
    const std::u16string invoice(Columns(line, 74, 83));
    draft.Insert();
    try {
      fields.Konto.SetAsString(konto);
      fields.Tekst.SetAsString(u"Overført fra Kvantel");
      SetFromText(fields.FakturaNr, invoice);
      SetFromText(fields.BilagsNr, invoice);
      std::u16string amount(Columns(line, 61, 71));
      amount += u'.';
      amount += Columns(line, 72, 73);
      SetFromText(fields.Belob, amount);
      fields.Dato.SetAsDateTime(today);
      std::u16string due(Columns(line, 52, 53));
      due += u'.';
      due += Columns(line, 54, 55);
      due += u'.';
      due += Columns(line, 56, 59);
      SetFromText(fields.Forfald, due);
      draft.Post();
    } catch (...) {
      draft.Cancel();
      throw;
    }
    EnsureImportedCustomer(DM, konto, name);
  }
  return refused;
}

}  // namespace

std::vector<std::u16string> ImportInvoiceRecords(TDM& DM, std::FILE* File) {
  // The lines are written in one transaction, so that they are flushed
  // once; an error commits the lines posted before it, which stay.
  if (DM.Database->InTransaction()) return ReadRecords(DM, File);
  std::vector<std::u16string> refused;
  DM.Database->StartTransaction();
  try {
    refused = ReadRecords(DM, File);
  } catch (...) {
    if (DM.Database->InTransaction()) DM.Database->Commit();
    DM.TAdvisKladde->Refresh();
    DM.TAdvisDeb->Refresh();
    throw;
  }
  DM.Database->Commit();
  return refused;
}

void EnsureImportedCustomer(TDM& DM, const std::u16string& Konto, const std::u16string& Navn) {
  morvat::TMORVATTable& customers = *DM.TStamOpl2;
  if (customers.IndexName() != u"KontoIdx") customers.SetIndexName(u"KontoIdx");
  if (customers.FindKey({dataset::Variant(Konto)})) {
    customers.Edit();
  } else {
    customers.Insert();
    customers.FieldByName(u"Konto")->SetAsString(Konto);
    customers.FieldByName(u"Navn")->SetAsString(Navn);
  }
  try {
    customers.FieldByName(u"PBSStatus")->SetAsString(u"AKTIV");
    customers.Post();
  } catch (...) {
    customers.Cancel();
    throw;
  }
}

void ImportFixedColumnInvoices(TDM& DM) {
  std::unique_ptr<ui::TWaitCursor> hourglass = std::make_unique<ui::TWaitCursor>();
  const TImportFormats formats;
  DM.TSystem->First();
  const std::u16string fileName =
      DM.TSystem->FieldByName(u"FakImport")->AsString().substr(0, MaxImportFileNameLength);
  if (Trim(fileName).empty()) {
    hourglass.reset();
    FileNameSet(fileName, u"Filnavn på import af fakturaer");
    return;
  }
  const std::string path = ui::QStr(fileName).toStdString();
  std::FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
  struct stat info {};
  if (file != nullptr && (::fstat(::fileno(file), &info) != 0 || !S_ISREG(info.st_mode))) {
    std::fclose(file);
    file = nullptr;
  }
  if (file == nullptr) {
    hourglass.reset();
    ui::ShowMessage(ui::QStr(u"Fejl ved åbning af fil: " + fileName));
    return;
  }
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, &std::fclose);
  ui::TInfoForm& notice = ui::InfoForm();
  const std::unique_ptr<ui::TInfoForm, void (*)(ui::TInfoForm*)> closeNotice(
      &notice, [](ui::TInfoForm* Form) { Form->hide(); });
  notice.ShowText(QStringLiteral("Indlæser fakturaer fra BS-Fil."));

  morvat::TMORVATTable& draft = *DM.TAdvisKladde;
  std::vector<std::u16string> refused;
  {
    const TImportControlsStill still(draft);
    refused = ImportInvoiceRecords(DM, file);
    DM.TAdvisDeb->Refresh();
    draft.Refresh();
    // Every draft line, also those there before, gets its collection date
    // again.
    InOwnTransaction(
        *DM.Database, [&] { RecomputeDraftCollectionDates(DM); }, [&] { draft.Refresh(); });
  }
  hourglass.reset();
  Pause(500);
  notice.ShowText(QStringLiteral("Indlæsning af fakturaer er færdig."));
  Pause(2000);
  notice.hide();
  if (!refused.empty()) ui::ShowMessage(ui::QStr(RefusedLinesMessage(refused)));
}

}  // namespace tolva
