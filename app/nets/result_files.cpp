/*
 * Reads a received Nets file into result rows or memo lines, then archives and deletes it.
 * ReadNetsFile drives it: ReadFileBytes gets the bytes, and ReadResultFileContent tells the kind
 * from the first line, has agreement and payment files checked whole, and parses the lines. The
 * database changes only after that, and the file is deleted only after the database work is done.
 * Line numbers and columns count from 1 throughout. CheckResultFile and the row parsers share
 * their status tables and sign rule, so they must agree on which lines count. The window is
 * reached through Hooks.
 */
#include "app/nets/result_files.h"

#include <QString>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "app/app_clock.h"
#include "app/app_helpers.h"
#include "app/app_messages.h"
#include "app/data_module.h"
#include "app/nets/nets_common.h"
#include "app/own_transaction.h"
#include "app/user_messages.h"
#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/base/os_file.h"
#include "engine/components/database_component.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/shared_file.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/qt_text.h"

namespace tolva {

namespace {

// The fixed waits around the archive copy (the file may still be held by
// the program that fetched it).
constexpr std::uint32_t WaitBeforeCopy = 500;
constexpr std::uint32_t WaitBeforeDelete = 500;
// The name search of the setting and the longest name taken.
constexpr std::size_t NameSearchLength = 200;
// Applied to the part after the last separator, before blanks are trimmed off.
constexpr std::size_t MaxNameLength = 50;
// The file log keeps this much of a name.
constexpr std::size_t LoggedNameLength = 30;
// A customer number holds at most this many characters.
constexpr std::size_t MaxKontoLength = 14;

// Both texts are stored as the type in the file log and compared there by ReadBefore. With another
// wording the rows logged earlier would no longer take part in the comparison of contents.
const std::u16string ReceivedAgreements = u"Aftaler modtaget";
const std::u16string ReceivedPayments = u"Indbetalinger modtaget";

// Columns First..Last (1-based, both included) of a line; fewer characters
// when the line is shorter.
std::string_view Columns(std::string_view Line, std::size_t First, std::size_t Last) {
  // Also keeps substr from throwing, which it does for a start beyond the end of the line.
  // Columns("BS992", 3, 5) gives "992", and Columns("BS", 3, 5) gives an empty view.
  if (Line.size() < First) return {};
  return Line.substr(First - 1, Last - First + 1);
}

// An empty text counts as no digits, so a field missing from a short line is refused and not read
// as zero.
bool AllDigits(std::string_view Text) {
  return !Text.empty() &&
         std::all_of(Text.begin(), Text.end(), [](char C) { return C >= '0' && C <= '9'; });
}

// A line's columns as shown: Windows-1252 characters with the Danish letters
// of code page 865 fixed.
std::u16string Shown(std::string_view Text) {
  return FixDanishLetters(rtl::AnsiToWide(Text));
}

// ---- The whole-file check of agreement and payment files

std::u16string DecimalText(std::size_t Value) {
  return rtl::WideOf(std::to_string(Value));
}

// The columns of a field, as the messages name them.
std::u16string ColumnsText(std::size_t First, std::size_t Last) {
  // Gives "kolonne 56" for a single column and "kolonne 57-69" for a range.
  return First == Last ? u"kolonne " + DecimalText(First)
                       : u"kolonne " + DecimalText(First) + u"-" + DecimalText(Last);
}

// The length of a UTF-8 multi-byte sequence that starts at Text[At]; 0 when
// none does.
std::size_t Utf8SequenceAt(std::string_view Text, std::size_t At) {
  // At must lie inside Text, as the first byte is read without a check.
  const auto byte = [&](std::size_t N) { return static_cast<unsigned char>(Text[N]); };
  const unsigned char lead = byte(At);
  // The Danish letters of code page 865 lie between 0x86 and 0x9D, below the first lead byte 0xC2,
  // so they are never taken for UTF-8. An "ø" written in UTF-8 is C3 B8 and gives 2.
  const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
  // A sequence cut off by the end of the line does not count as one.
  if (length == 0 || At + length > Text.size()) return 0;
  for (std::size_t n = At + 1; n < At + length; ++n)
    if ((byte(n) & 0xC0) != 0x80) return 0;
  return length;
}

// The lines of a file whole (not cut), with the line ends of
// SplitResultLines; trailing lines of blanks left out.
std::vector<std::string_view> WholeLines(std::string_view Bytes) {
  // The views point into Bytes, which must outlive the result. Empty lines in the middle are kept,
  // so an index plus one is the line number a user sees in an editor.
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < Bytes.size()) {
    std::size_t end = Bytes.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = Bytes.size();
    lines.push_back(Bytes.substr(at, end - at));
    if (end == Bytes.size()) break;
    at = end + 1;
    // CR followed by LF is one line end; a lone CR or a lone LF is one too.
    if (Bytes[end] == '\r' && at < Bytes.size() && Bytes[at] == '\n') ++at;
  }
  // Empty lines go as well, since nothing but blanks is found in them. Without this, blank lines
  // at the end would hide the end record from the test for the last line.
  while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string_view::npos)
    lines.pop_back();
  return lines;
}

// The checks of one line of an agreement or payment file.
class TLineCheck {
 public:
  // Keeps a view of the line, not a copy; Number counts from 1 and goes into the messages.
  TLineCheck(std::string_view Line, std::size_t Number) : FLine(Line), FNumber(Number) {}

  // Being noreturn, it lets the checks go on below a call as if the condition held.
  [[noreturn]] void Refuse(std::u16string_view What) const {
    throw EResultFileRefused(FNumber, What);
  }
  // Within the layout's length, no control character and no UTF-8.
  void Characters(std::size_t MaxLength) const {
    // Done before the length test, so a line too long because its letters take two bytes in UTF-8
    // is reported as UTF-8 and not as too long.
    for (std::size_t n = 0; n < FLine.size(); ++n) {
      const auto byte = static_cast<unsigned char>(FLine[n]);
      // Includes the tab; line ends never get here, as WholeLines has taken them away.
      if (byte < 0x20 || byte == 0x7F)
        Refuse(u" har et kontroltegn i " + ColumnsText(n + 1, n + 1));
      if (Utf8SequenceAt(FLine, n) != 0)
        Refuse(u" er skrevet i UTF-8 (" + ColumnsText(n + 1, n + 1) +
               u"), men Nets' filer skrives i tegnsæt 865");
    }
    if (FLine.size() > MaxLength)
      Refuse(u" er for lang: " + DecimalText(FLine.size()) + u" tegn, men der må højst være " +
             DecimalText(MaxLength));
  }
  // Reaching the last column read from it.
  void Reaches(std::size_t LastColumn) const {
    if (FLine.size() < LastColumn)
      Refuse(u" er for kort: " + DecimalText(FLine.size()) + u" tegn, men der skal være mindst " +
             DecimalText(LastColumn));
  }
  // A field of digits only.
  void Digits(std::size_t First, std::size_t Last, std::u16string_view Name) const {
    // On a line that ends inside the field only the part present is tested, so Reaches has to be
    // called first with the field's last column.
    if (!AllDigits(Columns(FLine, First, Last)))
      Refuse(u": " + std::u16string(Name) + u" (" + ColumnsText(First, Last) +
             u") må kun bestå af cifre");
  }
  // A customer number: digits, not all zeros, no longer than a customer
  // number can be once its zeros are dropped.
  void Customer(std::size_t First, std::size_t Last) const {
    Digits(First, Last, u"kundenummeret");
    // Only digits are left at this point, so the first character other than '0' starts the number
    // itself.
    const std::string_view digits = Columns(FLine, First, Last);
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string_view::npos)
      Refuse(u": kundenummeret (" + ColumnsText(First, Last) + u") mangler");
    // The fields are 15 columns wide, one more than a number may have: "000000000004711" counts as
    // 4 digits and passes, while 15 digits without a leading zero are refused.
    if (digits.size() - first > MaxKontoLength)
      Refuse(u": kundenummeret (" + ColumnsText(First, Last) + u") har flere end " +
             DecimalText(MaxKontoLength) + u" cifre");
  }
  std::string_view Text(std::size_t First, std::size_t Last) const {
    return Columns(FLine, First, Last);
  }

 private:
  std::string_view FLine;
  std::size_t FNumber;
};

// The status of a payment line's code; null for a code the reader does not
// know.
const char16_t* PaymentStatusOf(std::string_view Code) {
  // Used by CheckResultFile and AddPaymentRow alike, so a line is counted as known exactly when it
  // later becomes a row. ApplyPaymentRows compares these same status texts, so a change here has
  // to be made there too.
  static constexpr std::pair<std::string_view, const char16_t*> Codes[] = {
      {"0580", u"INDBETALT"}, {"0585", u"UDBETALT"},    {"0530", u"AFVIST"},
      {"0540", u"AFMELDT"},   {"0555", u"TILBAGEFØRT"},
  };
  for (const auto& [code, status] : Codes)
    if (code == Code) return status;
  return nullptr;
}

// The agreement status of an agreement line's kind; null for another kind.
const char16_t* AgreementStatusOf(std::string_view Kind) {
  // Shared by the check and by AddAgreementRow; the three texts are the ones ApplyAgreementRows
  // acts on.
  return Kind == "500"   ? u"AKTIV"
         : Kind == "510" ? u"TILGANG"
         : Kind == "540" ? u"AFGANG"
                         : nullptr;
}

// Checks an agreement (Kind 2) or payment (Kind 3) file whole; raises
// EResultFileRefused for the first fault.
void CheckResultFile(std::string_view Bytes, TNetsFileKind Kind) {
  // Goes through the lines in file order and stops at the first fault. A good file has a start
  // record, at least one line of a known kind and an end record as its last line. Lines of kinds
  // without a status are allowed and only not counted.
  const bool payments = Kind == TNetsFileKind::Payments;
  const std::vector<std::string_view> lines = WholeLines(Bytes);
  const std::size_t maxLength = payments ? PaymentLineLength : AgreementLineLength;
  std::size_t known = 0;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    // The index starts at 0 and the messages count from 1.
    const TLineCheck line(lines[n], n + 1);
    line.Characters(maxLength);
    // The first line is the start record that gave the kind.
    if (n == 0) continue;
    const bool last = n + 1 == lines.size();
    if (payments) {
      line.Reaches(5);
      if (line.Text(1, 5) == "BS992") {
        if (!last) throw EResultFileRefused(n + 2, u" står efter slutrecorden (BS992)");
        continue;
      }
      if (line.Text(3, 5) == "042") {
        // Asked only of these lines, since others may be shorter than the column of the code.
        line.Reaches(17);
        if (const char16_t* status = PaymentStatusOf(line.Text(14, 17))) {
          // Has to precede the reads below: the sign is taken with front(), which needs column 56
          // to be there.
          line.Reaches(69);
          line.Customer(26, 40);
          line.Digits(50, 55, u"datoen");
          line.Digits(57, 69, u"beløbet");
          const char sign = line.Text(56, 56).front();
          // The amount plays no part here, so 0 is passed; only whether the sign fits the status
          // is asked.
          if (!SignedPaymentAmount(sign, status, 0)) {
            // Signs 1 and 2 are valid by themselves and fail only together with the wrong status,
            // so the message names both. For example, sign 1 on a line with code 0585 contradicts
            // UDBETALT.
            if (sign == '1' || sign == '2')
              line.Refuse(u": fortegnet " + rtl::WideOf(std::string(1, sign)) +
                          (sign == '1' ? u" (opkrævning)" : u" (udbetaling)") +
                          u" i kolonne 56 passer ikke til status " + status);
            // Reached for a character that is no sign at all.
            line.Refuse(u": fortegnet i kolonne 56 er \"" + rtl::AnsiToWide(std::string(1, sign)) +
                        u"\", men det skal være +, -, 0, 1 eller 2");
          }
          ++known;
        }
      }
    } else {
      line.Reaches(3);
      // End records leave the loop body here, so they never reach the test for a missing end
      // record below.
      if (line.Text(1, 3) == "999") {
        if (!last) throw EResultFileRefused(n + 2, u" står efter slutrecorden (999)");
        continue;
      }
      if (AgreementStatusOf(line.Text(1, 3)) != nullptr) {
        line.Reaches(23);
        // The same columns that AddAgreementRow reads the number from.
        line.Customer(9, 23);
        ++known;
      }
    }
    // Only a line that is not the end record gets this far, so being the last one means that the
    // file stops too early.
    if (last)
      throw EResultFileRefused(n + 1, payments ? u" er ikke slutrecorden (BS992): filen kan være "
                                                 u"afbrudt"
                                               : u" er ikke slutrecorden (999): filen kan være "
                                                 u"afbrudt");
  }
  // A file of just the start record passes the loop without a fault, because the first line skips
  // the tests below its character check.
  if (lines.size() < 2)
    throw EResultFileRefused(lines.size(), u" er ikke slutrecorden: filen kan være afbrudt");
  // Refused and not treated as an empty success, so the file stays where it is and the result log
  // is left alone.
  if (known == 0)
    throw EResultFileRefused(payments ? u"filen har ingen indbetalinger, som programmet kender"
                                      : u"filen har ingen aftaler, som programmet kender");
}

// Reads the fields of one line, refusing it when it is too short for its
// last column or a number field holds anything but digits.
class TLineReader {
 public:
  // The length is tested once here, so the methods get full-width fields as long as they stay
  // within LastColumn.
  TLineReader(std::string_view Line, std::size_t Number, std::size_t LastColumn)
      : FLine(Line), FNumber(Number) {
    if (Line.size() < LastColumn) throw EResultFileRefused(Number);
  }
  std::string_view Text(std::size_t First, std::size_t Last) const {
    return Columns(FLine, First, Last);
  }
  std::u16string Shown(std::size_t First, std::size_t Last) const {
    return tolva::Shown(Text(First, Last));
  }
  // A count or amount: digits only.
  std::string_view Number(std::size_t First, std::size_t Last) const {
    // Raises the general text for an invalid line; for agreement and payment files CheckResultFile
    // has already given the more exact reasons.
    const std::string_view digits = Text(First, Last);
    if (!AllDigits(digits)) throw EResultFileRefused(FNumber);
    return digits;
  }
  std::u16string Count(std::size_t First, std::size_t Last) const {
    return FormatNumberText(rtl::AnsiToWide(Number(First, Last)), 0, false);
  }
  std::u16string Amount(std::size_t First, std::size_t Last) const {
    return FormatNumberText(rtl::AnsiToWide(Number(First, Last)), 2, true);
  }
  // An amount in øre as currency (exact).
  rtl::Currency Ore(std::size_t First, std::size_t Last) const {
    // The digits are gathered as a whole number of øre and then multiplied by the units in one
    // øre, without floating point, so nothing is rounded: "0000000012345" becomes 123.45.
    rtl::Currency value = 0;
    for (const char digit : Number(First, Last))
      value = value * 10 + (digit - '0');
    return value * (rtl::CurrencyScale / 100);
  }
  // A customer number without its leading zeros; refused when longer than
  // a customer number can be (it would be cut into another customer's).
  std::u16string Konto(std::size_t First, std::size_t Last) const {
    // The zeros are dropped before the length test, so the limit applies to the number as it is
    // stored.
    std::u16string konto = StripLeadingZeros(Shown(First, Last));
    if (konto.size() > MaxKontoLength) throw EResultFileRefused(FNumber);
    return konto;
  }

 private:
  std::string_view FLine;
  std::size_t FNumber;
};

// The lines of a remark ("0910") or note ("0920"): the title, the
// transaction code and customer number (columns 18-35), the lines between,
// the amount and the error number at their columns.
void AddRemark(const TLineReader& R, const char16_t* Title,
               std::pair<std::size_t, std::size_t> Amount,
               std::pair<std::size_t, std::size_t> Error, std::vector<std::u16string> Between,
               std::vector<std::u16string>& Memo) {
  // The amount is checked before the first line is added.
  const std::u16string amount = R.Amount(Amount.first, Amount.second);
  // Only taken as text: an error number that is not all digits does not refuse the line, and
  // NetsErrorText then answers "Ukendt".
  const std::u16string error = R.Shown(Error.first, Error.second);
  Memo.push_back(Title);
  Memo.push_back(u"");
  Memo.push_back(u"Transaktionskode:   " + RecordTypeText(R.Shown(18, 20)));
  Memo.push_back(u"Debitors kundenummer hos kreditor:   " + R.Shown(21, 35));
  // The vector is passed by value, so its texts can be moved into the memo without touching the
  // caller's.
  for (std::u16string& line : Between)
    Memo.push_back(std::move(line));
  Memo.push_back(u"Beløb ialt:   " + amount);
  Memo.push_back(u"Fejlnummer:   " + error + u"  " + NetsErrorText(error));
}

// Only three transaction types give memo lines; other lines, the start and end records among them,
// are passed over without a fault. The length asked of each line is the last column its own type
// reads: 84, 80 or 58.
void AddReceiptLines(std::string_view Line, std::size_t Number, std::vector<std::u16string>& Memo) {
  if (Columns(Line, 1, 5) != "LS042") return;
  const std::string_view type = Columns(Line, 14, 17);
  const auto add = [&](std::u16string Text) { Memo.push_back(std::move(Text)); };
  if (type == "0900") {
    const TLineReader r(Line, Number, 84);
    // Every field is read before the first memo line is added.
    const std::u16string lines[] = {
        u"Kvittering for betalingsoplysninger.",
        u"Antal til/afgange:   " + r.Count(18, 24),
        u"Betalingsdato:   " + r.Shown(25, 30),
        u"Antal debitor træk:   " + r.Count(45, 51),
        u"Opkrævningsbeløb ialt:   " + r.Amount(52, 64),
        u"Antal debitor indsættelser:   " + r.Count(65, 71),
        u"Indsættelsesbeløb ialt:   " + r.Amount(72, 84),
    };
    // A blank line follows each text here, while AddRemark puts one only below its title.
    for (const std::u16string& text : lines) {
      add(text);
      add(u"");
    }
  } else if (type == "0910") {
    // The number pairs in the call are the columns of the amount, 64-76, and of the error number,
    // 77-80.
    const TLineReader r(Line, Number, 80);
    AddRemark(r, u"Anmærkning.", {64, 76}, {77, 80},
              {u"Debitors CVR nummer:   " + r.Shown(36, 43),
               u"Registreringsnummer på debitors pengeinstitut:   " + r.Shown(44, 47),
               u"Debitors kontonummer i pengeinstituttet:   " + r.Shown(48, 57),
               u"Etableringsdato ÅÅMMDD:   " + r.Shown(58, 63)},
              Memo);
  } else if (type == "0920") {
    // Same layout idea as above with a shorter line: amount in 42-54 and error number in 55-58.
    const TLineReader r(Line, Number, 58);
    AddRemark(r, u"Bemærkning.", {42, 54}, {55, 58},
              {u"Betalingsdato ÅÅMMDD:   " + r.Shown(36, 41)}, Memo);
  }
}

// Leaves DateText empty, which makes AddResultRows use today's date.
void AddAgreementRow(std::string_view Line, std::size_t Number, std::vector<TResultLine>& Rows) {
  const char16_t* status = AgreementStatusOf(Columns(Line, 1, 3));
  if (status == nullptr) return;
  const TLineReader r(Line, Number, 23);
  Rows.push_back({.Konto = r.Konto(9, 23), .Status = status});
}

// Lines without a known code are skipped silently, in step with the count CheckResultFile keeps.
void AddPaymentRow(std::string_view Line, std::size_t Number, std::vector<TResultLine>& Rows) {
  if (Columns(Line, 3, 5) != "042") return;
  const char16_t* status = PaymentStatusOf(Columns(Line, 14, 17));
  if (status == nullptr) return;
  const TLineReader r(Line, Number, 69);
  // The field holds an amount without a sign; column 56 and the status together decide it. An
  // INDBETALT line with sign 1 and 12345 øre gives 123.45, and an AFVIST line with the same sign
  // gives -123.45.
  const std::optional<rtl::Currency> amount =
      SignedPaymentAmount(r.Text(56, 56).front(), status, r.Ore(57, 69));
  // CheckResultFile applies the same sign rule first, so this holds for a line parsed without that
  // check.
  if (!amount) throw EResultFileRefused(Number);
  Rows.push_back(
      {.Konto = r.Konto(26, 40), .Status = status, .Belob = *amount, .DateText = r.Shown(50, 55)});
}

// The system's text of a failure: the operating system's message when it
// has one, else the failure's own.
std::u16string SystemErrorText(const std::exception& E) {
  // The system's own error is preferred, as it tells more about a file that cannot be opened than
  // the engine's code does.
  if (const auto* engine = dynamic_cast<const morvat::EMORVATEngineError*>(&E);
      engine != nullptr && engine->OSErrorCode() != 0)
    return DanishSystemError(engine->OSErrorCode());
  if (dynamic_cast<const morvat::EMORVATEngineError*>(&E) != nullptr) return UserErrorText(E);
  const std::string text = E.what();
  // The fallback keeps the text from being empty. ReadFileBytes takes an empty reason as success,
  // so a failure without words must still have some.
  return rtl::AnsiToWide(text.empty() ? "ukendt fejl" : text);
}

// The path as the system takes it: "\" read as "/".
std::u16string SlashPath(std::u16string Path) {
  std::replace(Path.begin(), Path.end(), u'\\', u'/');
  return Path;
}

// Write takes a 32-bit count, so the bytes go out in blocks of 1 MiB; 2.5 MiB takes three calls,
// and empty input takes none.
void WriteAll(morvat::TMORVATEngineFile& File, std::string_view Bytes) {
  constexpr std::size_t Block = 1 << 20;
  while (!Bytes.empty()) {
    const std::size_t count = std::min(Bytes.size(), Block);
    File.Write(Bytes.data(), static_cast<std::int32_t>(count));
    Bytes.remove_prefix(count);
  }
}

// The system's flush of an open file, its failure raised.
void FlushChecked(morvat::TMORVATEngineFile& File) {
  const std::shared_ptr<morvat::TMORVATFile> file = File.BaseFile();
  if (file == nullptr) throw std::runtime_error("no file");
  // Cleared first, so that the code read below comes from this flush and not from an earlier call.
  morvat::SetLastOSError(0);
  if (!file->Flush(File.Handle())) {
    const int error = morvat::GetLastOSError();
    throw std::runtime_error(rtl::WideToAnsi(DanishSystemError(error)));
  }
}

// The whole content of a file; raises with the system's error.
std::string ReadAll(const std::u16string& Path, std::int64_t MaxSize, bool& TooLarge) {
  morvat::TMORVATEngineFile file;
  file.SetFileName(rtl::WideToAnsi(Path));
  file.SetReadOnly(true);
  file.OpenFile();
  const std::int64_t size = file.GetSize();
  // Tested before the memory is taken. The caller gets an empty string with TooLarge set and must
  // look at the flag before using the bytes.
  TooLarge = size > MaxSize;
  std::string bytes;
  if (TooLarge) return bytes;
  bytes.resize(static_cast<std::size_t>(size));
  file.Seek(0, 0);
  // The cast to 32 bits holds only while MaxSize itself fits in 32 bits.
  if (size > 0) file.Read(bytes.data(), static_cast<std::int32_t>(size), /*IgnoreLessBytes=*/false);
  // A file that grew meanwhile is read again by the next read.
  char more = 0;
  if (file.Read(&more, 1, /*IgnoreLessBytes=*/true) != 0) TooLarge = size + 1 > MaxSize;
  file.CloseFile();
  return bytes;
}

// The text of a code in a table of codes and texts; "Ukendt" when absent.
using TCodeText = std::pair<std::u16string_view, std::u16string_view>;
// The whole code has to match, zeros included: "0105" finds its text in NetsErrorText and "105"
// gives "Ukendt".
std::u16string TextOf(std::span<const TCodeText> Texts, std::u16string_view Code) {
  for (const auto& [code, text] : Texts)
    if (code == Code) return std::u16string(text);
  return u"Ukendt";
}

}  // namespace

// ---------------------------------------------------------------------------
// The text of the files

std::u16string FixDanishLetters(std::u16string_view Text) {
  // The bytes have been read as Windows-1252, so the Danish letters of code page 865 appear as
  // other characters. Byte 0x9B, for instance, has become U+203A and is put right as "ø". Only six
  // letters are mapped; other characters pass unchanged.
  std::u16string result(Text);
  for (char16_t& c : result) {
    switch (c) {
      case u'\u008F':
        c = u'Å';
        break;
      case u'\u009D':
        c = u'Ø';
        break;
      case u'\u2018':
        c = u'æ';
        break;  // 0x91
      case u'\u2019':
        c = u'Æ';
        break;  // 0x92
      case u'\u2020':
        c = u'å';
        break;  // 0x86
      case u'\u203A':
        c = u'ø';
        break;  // 0x9B
      default:
        break;
    }
  }
  return result;
}

int SignFactor(std::u16string_view Sign) {
  return Sign == u"+" ? 1 : -1;
}

// Takes the three characters from columns 18-20, not the four-digit transaction types that
// AddReceiptLines tells apart.
std::u16string RecordTypeText(std::u16string_view Code) {
  static constexpr TCodeText Texts[] = {
      {u"510", u"Oprettelse af træktilladelse."},
      {u"540", u"Afmeldelse af træktilladelse"},
      {u"595", u"Kreditor/Kundenummer ændring"},
      {u"580", u"Træk"},
      {u"585", u"Indsættelse"},
      {u"000", u"Afmeldt træktilladelse initieret af Nets"},
  };
  return TextOf(Texts, Code);
}

std::u16string NetsErrorText(std::u16string_view Number) {
  static constexpr TCodeText Texts[] = {
      {u"0105", u"Dato eksisterer ikke."},
      {u"0396", u"Kundenummer forkert."},
      {u"0399", u"Kontonummer forkert."},
      {u"1110", u"Pengeinstituttets registreringsnummer ukendt."},
      {u"1231", u"Træktilladelsen er allerede oprettet."},
      {u"1232", u"Træktilladelsen er ikke registeret."},
      {u"1237", u"Betaling er afvist på forhånd af debitor."},
      {u"1238", u"Træktilladelsen er tidligere afmeldt."},
      {u"1243", u"Betalingen er erstattet af en ny betaling."},
      {u"1244", u"Betalingen er ikke ajourført. Indberet eventuelt på ny."},
      {u"1245", u"CVR nummer er forkert. Indberet igen."},
      {u"1253", u"Kreditornummer eksisterer ikke."},
      {u"1264", u"Kreditor- og/eller kundenummer eksisterer ikke."},
      {u"1266", u"Kundenummer eksisterer i forvejen."},
      {u"1280", u"Debitor afmeldt af Nets, da denne ikke har benyttet LS i 2 år."},
      {u"1338", u"Kreditornummer er ikke lig med kreditornummer i 001 recorden."},
      {u"1368", u"Der er ingen beregningsmetode for dette registrerings- og kontonummer."},
      {u"1371", u"Kontonummer er ikke numerisk."},
      {u"1372", u"Registreringsnummer er ikke numerisk."},
      {u"1374", u"Debitor er afmeldt af Nets, da denne ikke har benyttet LS i 1 år."},
      {u"1375", u"Debitor er afmeldt af Nets, da denne ikke har benyttet LS i 1,5 år."},
      {u"1376", u"Feltindholdet skal numerisk og > 0 (nul)."},
      {u"1378", u"Kundenummeret er under afmelding, opret igen senere."},
      {u"1381", u"Nyt kundenummer under afmelding, indberet ændring senere."},
      {u"1387", u"Betaling ej ajourført, er indberettet før opret af træktilladelse."},
  };
  return TextOf(Texts, Number);
}

TNetsFileKind NetsFileKindOf(std::string_view FirstLine) {
  // The tests in this order, a later match overriding an earlier one.
  TNetsFileKind kind = TNetsFileKind::Unknown;
  // A line too short for the columns gives an empty text, matches none of the tests and stays
  // Unknown.
  if (Columns(FirstLine, 17, 20) == "0690") kind = TNetsFileKind::Receipt;
  if (Columns(FirstLine, 37, 38) == "30" && Columns(FirstLine, 1, 2) != "PB")
    kind = TNetsFileKind::Agreements;
  // Last, so it wins: a line with "0602" in columns 17-20 is a payment file even when it has "30"
  // in columns 37-38.
  if (Columns(FirstLine, 17, 20) == "0602") kind = TNetsFileKind::Payments;
  return kind;
}

// Takes both kinds of separator: "C:\ind\nets.txt" gives "nets.txt". Only the first 200 characters
// are searched for the last separator, and a setting without one gives an empty name.
std::u16string ResultFileNameOf(std::u16string_view TmpFilnavn) {
  const std::size_t separator =
      TmpFilnavn.substr(0, NameSearchLength).find_last_of(std::u16string_view(u"/\\"));
  if (separator == std::u16string_view::npos) return {};
  return std::u16string(Trim(TmpFilnavn.substr(separator + 1, MaxNameLength)));
}

EResultFileRefused::EResultFileRefused(std::size_t LineNumber)
    : EResultFileRefused(LineNumber, u" er ikke en gyldig Nets linje") {}

EResultFileRefused::EResultFileRefused(std::size_t LineNumber, std::u16string_view What)
    : EResultFileRefused(u"linje " + DecimalText(LineNumber) + std::u16string(What)) {}

// FText is made from FReason, so FReason must stay declared before it in the class; members are
// initialized in the order of declaration.
EResultFileRefused::EResultFileRefused(std::u16string Reason)
    : FReason(std::move(Reason)), FText(ui::QStr(FReason).toStdString()) {}

// Gives the amount as the customer's account sees it, positive for money in, or nothing when the
// sign is unknown or contradicts the status. Amount is expected without a sign.
std::optional<rtl::Currency> SignedPaymentAmount(char Sign, std::u16string_view Status,
                                                 rtl::Currency Amount) {
  switch (Sign) {
    case '+':
      return Amount;
    case '-':
      return -Amount;
    // A zero sign overrides whatever the amount field says.
    case '0':
      return rtl::Currency{0};
    // Marks a collection. INDBETALT keeps the amount as money in, other statuses turn it, since a
    // rejection or chargeback takes the collection back: 100 becomes -100. A payout cannot carry
    // this sign.
    case '1':
      if (Status == u"UDBETALT") return std::nullopt;
      return Status == u"INDBETALT" ? Amount : -Amount;
    // Marks a payout and mirrors the case above: UDBETALT turns 100 into -100, and an undone
    // payout gives 100 back.
    case '2':
      if (Status == u"INDBETALT") return std::nullopt;
      return Status == u"UDBETALT" ? -Amount : Amount;
    default:
      return std::nullopt;
  }
}

// Splits at the same line ends as WholeLines, so both give a line the same number. It differs in
// cutting long lines, in copying the text and in keeping blank lines at the end; those match no
// record type and add no rows.
std::vector<std::string> SplitResultLines(std::string_view Bytes) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < Bytes.size()) {
    std::size_t end = Bytes.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = Bytes.size();
    // Only the text kept is cut. The search goes on from the real line end, so the rest of a long
    // line does not turn up as a line of its own.
    lines.emplace_back(Bytes.substr(at, std::min(end - at, MaxResultLineLength)));
    if (end == Bytes.size()) break;
    at = end + 1;
    if (Bytes[end] == '\r' && at < Bytes.size() && Bytes[at] == '\n') ++at;
  }
  return lines;
}

TResultFileContent ReadResultFileContent(std::string_view Bytes) {
  // Also makes sure that there is a first line for front() below.
  if (Bytes.find_first_not_of(" \r\n") == std::string_view::npos)
    throw EResultFileRefused(u"filen er tom");
  const std::vector<std::string> lines = SplitResultLines(Bytes);
  TResultFileContent content;
  // Decided once from the first line and used for the whole file.
  content.Kind = NetsFileKindOf(lines.front());
  if (content.Kind == TNetsFileKind::Agreements || content.Kind == TNetsFileKind::Payments)
    CheckResultFile(Bytes, content.Kind);
  // The rows are gathered in a local object, so a refusal halfway hands nothing to the caller.
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    switch (content.Kind) {
      case TNetsFileKind::Unknown:
        // A file of unknown kind is not refused but shown as text, line for line.
        content.MemoLines.push_back(Shown(line));
        break;
      case TNetsFileKind::Receipt:
        AddReceiptLines(line, n + 1, content.MemoLines);
        break;
      case TNetsFileKind::Agreements:
        AddAgreementRow(line, n + 1, content.Rows);
        break;
      case TNetsFileKind::Payments:
        AddPaymentRow(line, n + 1, content.Rows);
        break;
    }
  }
  return content;
}

// ---------------------------------------------------------------------------
// Reading

TNetsResults::TNetsResults(TDM& DM) : FDM(DM) {}

// False when the file was refused or the user declined to read it again. True once the results are
// in the database, also when the copying or deleting afterwards failed, which is told in a message
// of its own.
bool TNetsResults::ReadNetsFile() {
  morvat::TMORVATTable& settings = *FDM.TSystem;
  settings.Refresh();
  settings.First();
  const std::u16string setting = settings.FieldByName(u"TmpFilnavn")->AsString();
  const std::u16string path = SlashPath(setting);
  // Made from the setting as written and used in messages, in the log search and in the archive
  // name; the file itself is opened by path.
  const std::u16string name = ResultFileNameOf(setting);

  // The whole file is read and checked before anything changes.
  std::string bytes;
  std::u16string reason;
  TResultFileContent content;
  // Both ways to fail, reading and checking, end in reason, so one test below handles them.
  if (ReadFileBytes(path, bytes, reason)) {
    try {
      content = ReadResultFileContent(bytes);
    } catch (const EResultFileRefused& E) {
      reason = E.Reason();
    }
  }
  if (!reason.empty()) {
    ShowText(u"Filen " + name + u" er ikke indlæst: " + reason);
    return false;
  }

  // The result log is emptied, then the question asked for a file read
  // before; without a question the emptying and the new rows are one
  // transaction.
  const auto clearResults = [&] {
    // Runs either in its own transaction or as the first step of the one below, never twice in one
    // read.
    FDM.ClearResultLog();
    SetMemoLines({});
    if (Hooks.RepaintMainWindow) Hooks.RepaintMainWindow();
    // No kind is on record until the new content is in place.
    FKind = TNetsFileKind::Unknown;
  };
  const auto afterRollback = [&] {
    FDM.TLogFil2->Refresh();
    FDM.TFilLog2->Refresh();
    FDM.TFilLog->Refresh();
  };
  // Asked before AddFileLogRow, since afterwards the file would find its own log row.
  const bool readBefore = ReadBefore(name, bytes, content.Kind);
  if (readBefore) {
    // Committed before the question, so no transaction is held open while the dialog waits.
    // Answering no therefore leaves an empty result log.
    InOwnTransaction(*FDM.Database, clearResults, afterRollback);
    if (ui::MessageDlg(QStringLiteral("Filen kan tidligere være indlæst, vil du fortsætte med at "
                                      "indlæse den."),
                       ui::mtConfirmation, {ui::mbYes, ui::mbNo}) != ui::mrYes)
      return false;
  }

  InOwnTransaction(
      *FDM.Database,
      [&] {
        // In this case the old results are lost only if the new ones are stored, since both are in
        // the same transaction.
        if (!readBefore) clearResults();
        ShowKind(content.Kind);
        FKind = content.Kind;
        switch (content.Kind) {
          case TNetsFileKind::Unknown:
            // ShowKind leaves the buttons alone for this kind, so they are set here: there is text
            // to print and nothing to apply to customers.
            SetButton(TReceiveButton::OpdaterKunder, false);
            SetButton(TReceiveButton::Udskriv, true);
            SetMemoLines(content.MemoLines);
            break;
          case TNetsFileKind::Receipt:
            SetMemoLines(content.MemoLines);
            break;
          case TNetsFileKind::Agreements:
          case TNetsFileKind::Payments:
            // The rows and the file's log row stand or fall together.
            AddResultRows(content);
            // Only these two kinds are logged, which ReadBefore relies on. It is given the path
            // while the file is still there; the file is deleted further down.
            FDM.AddFileLogRow(path, content.Kind == TNetsFileKind::Agreements ? ReceivedAgreements
                                                                              : ReceivedPayments);
            break;
        }
      },
      afterRollback);
  // Outside the transaction and after it: if storing the rows fails, the exception passes this by
  // and the file can be read again.
  ArchiveAndDelete(path, name, bytes);
  return true;
}

// Success is told by an empty Reason, so the caller must pass it in empty. Failures of reading
// become text here and do not leave as exceptions.
bool TNetsResults::ReadFileBytes(const std::u16string& Path, std::string& Bytes,
                                 std::u16string& Reason) {
  try {
    bool tooLarge = false;
    Bytes = ReadAll(Path, MaxResultFileSize, tooLarge);
    if (tooLarge) Reason = u"filen er for stor";
  } catch (const morvat::EMORVATEngineError& E) {
    // The engine finds no file, also where a folder has the name: the
    // system's words for either.
    if (E.ErrorCode() == morvat::ErrFileNotFound && E.OSErrorCode() == 0) {
      // The form with an error code does not throw. If the question itself fails, the answer is
      // false and the message says that the file does not exist.
      std::error_code error;
      const bool folder = std::filesystem::is_directory(ui::QStr(Path).toStdString(), error);
      Reason = DanishSystemError(folder ? EISDIR : ENOENT);
    } else {
      Reason = SystemErrorText(E);
    }
  } catch (const std::exception& E) {
    Reason = SystemErrorText(E);
  }
  return Reason.empty();
}

// Looks first for the name and then for the same content under another name. A true answer only
// leads to a question, so a new file that reuses an old name can still be read.
bool TNetsResults::ReadBefore(const std::u16string& Name, std::string_view Bytes,
                              TNetsFileKind Kind) {
  morvat::TMORVATTable& log = *FDM.TFilLog2;
  log.SetIndexName(u"FilDatoKlIdx");
  // The log keeps the first 30 characters of a name.
  if (log.FindKey({dataset::Variant(Name.substr(0, LoggedNameLength))})) return true;
  // A copy under another name: only agreement and payment files are
  // logged, and a file of the same bytes is of the same kind.
  if (Kind != TNetsFileKind::Agreements && Kind != TNetsFileKind::Payments) return false;
  // The field objects follow the current record, so they are fetched once before the loop.
  dataset::TField& type = *log.FieldByName(u"FilType");
  auto& content = static_cast<dataset::TBlobField&>(*log.FieldByName(u"FilIndhold"));
  for (log.First(); !log.Eof(); log.Next()) {
    const std::u16string fileType = type.AsString();
    if (fileType != ReceivedAgreements && fileType != ReceivedPayments) continue;
    // Comparing the sizes first spares loading the stored content of files that cannot be equal.
    if (content.BlobSize() != static_cast<std::int64_t>(Bytes.size())) continue;
    if (content.AsBytes() == Bytes) return true;
  }
  return false;
}

// Sets buttons and panels for the kind. Only agreements and payments can be applied to customers,
// so a receipt turns that button off.
void TNetsResults::ShowKind(TNetsFileKind Kind) {
  switch (Kind) {
    case TNetsFileKind::Unknown:
      break;
    case TNetsFileKind::Receipt:
      SetPanels(u"Filen indeholder kvittering eller anmærkning", u"");
      SetButton(TReceiveButton::OpdaterKunder, false);
      SetButton(TReceiveButton::Udskriv, true);
      break;
    case TNetsFileKind::Agreements:
      SetButton(TReceiveButton::OpdaterKunder, true);
      SetButton(TReceiveButton::Udskriv, true);
      SetPanels(u"", u"Filen indeholder Nets aftaler.");
      break;
    case TNetsFileKind::Payments:
      SetButton(TReceiveButton::OpdaterKunder, true);
      SetButton(TReceiveButton::Udskriv, true);
      SetPanels(u"", u"Filen indeholder Nets indbetalinger.");
      break;
  }
}

void TNetsResults::AddResultRows(const TResultFileContent& Content) {
  // Taken once, so rows without a date all get the same day even if midnight passes during the
  // loop.
  const rtl::TDateTime today = Today();
  for (const TResultLine& row : Content.Rows) {
    const rtl::TDateTime date = row.DateText.empty() ? today : ParseNetsDate(FDM, row.DateText);
    // The name is looked up now and stored with the row. This runs inside the caller's
    // transaction, so a date that cannot be read undoes the rows before it.
    FDM.AddResultLogRow(row.Konto, FDM.DebtorName(row.Konto), row.Status, row.Belob, date);
  }
}

// Writes the bytes already read to a new copy, flushes it, reads it back, and only then deletes
// the original. A failure before the delete is shown to the user and leaves the original in place.
void TNetsResults::ArchiveAndDelete(const std::u16string& Path, const std::u16string& Name,
                                    std::string_view Bytes) {
  Pause(WaitBeforeCopy);
  const std::u16string folder = WithDelimiter(FDM.Database->Directory()) + u"FilKopi/";
  // Fixed before the loop, so each new try moves exactly one second on from the same moment.
  const rtl::TDateTime now = Now();
  try {
    bool copied = false;
    for (int second = 0; second < ArchiveStampTries && !copied; ++second) {
      // A date value counts in days, so second / 86400.0 adds whole seconds. If the name for
      // 10:15:30 is taken, the next try is stamped 101531.
      const std::string stamp =
          rtl::FormatDateTime("yyyymmdd_hhnnss", now + second / 86400.0, *rtl::FormatSettings());
      const std::string copyPath = rtl::WideToAnsi(folder) + stamp + "_" + rtl::WideToAnsi(Name);
      morvat::TMORVATEngineFile copy;
      copy.SetFileName(copyPath);
      copy.SetExclusive(true);
      // Lets the creation itself find out whether the name is taken, so there is no gap between a
      // test and the creation in which another program could take it.
      copy.SetFailIfExists(true);
      try {
        copy.CreateFile();
      } catch (const morvat::EMORVATEngineError& E) {
        // Another copy holds this second's name: the next second's.
        if (E.OSErrorCode() == EEXIST) continue;
        // Any other failure, such as a missing folder, would not go away with a new name, so it
        // ends the tries.
        throw;
      }
      try {
        WriteAll(copy, Bytes);
        // Asks the system to put the copy on disk before the original is given up.
        FlushChecked(copy);
        // The copy was opened for exclusive use, so it is closed before ReadAll opens it again.
        copy.CloseFile();
        // The copy is read back: only a whole copy lets the file go.
        bool tooLarge = false;
        // Compared with the bytes the results were made from, not with the file on disk, which may
        // have changed since.
        if (ReadAll(rtl::AnsiToWide(copyPath), MaxResultFileSize, tooLarge) != Bytes || tooLarge)
          throw std::runtime_error("kopien er ikke hel");
      } catch (...) {
        // A copy that could not be completed or confirmed is removed, so what stays in the folder
        // has passed the comparison. It is closed first in case the failure came while it was
        // still open.
        copy.CloseFile();
        morvat::GetEngineManager().DeleteFile(copyPath, /*IsMemory=*/false);
        throw;
      }
      copied = true;
    }
    // Reached when each of the stamps tried was already in use.
    if (!copied) throw std::runtime_error("ingen ledig tid til kopiens navn");
  } catch (const std::exception& E) {
    ShowText(u"Filen " + Name + u" er ikke kopieret til FilKopi og er ikke slettet: " +
             SystemErrorText(E));
    return;
  }
  Pause(WaitBeforeDelete);
  // Reset so that the code read after a failed delete belongs to that delete. By now the copy is
  // complete, so a failure here costs only a message.
  morvat::SetLastOSError(0);
  if (morvat::GetEngineManager().DeleteFile(rtl::WideToAnsi(Path), /*IsMemory=*/false) < 0) {
    const int error = morvat::GetLastOSError();
    ShowText(u"Filen " + Name + u" er ikke slettet: " + DanishSystemError(error));
  }
}

void TNetsResults::SetMemoLines(const std::vector<std::u16string>& Lines) {
  // Hooks may be left unset, here and in the two methods below, so results can be read without a
  // window.
  if (Hooks.SetMemoLines) Hooks.SetMemoLines(Lines);
}

void TNetsResults::SetButton(TReceiveButton Button, bool Enabled) {
  if (Hooks.SetButtonEnabled) Hooks.SetButtonEnabled(Button, Enabled);
}

void TNetsResults::SetPanels(const std::u16string& Upper, const std::u16string& Lower) {
  // Each panel has a hook of its own, so one may be set without the other.
  if (Hooks.SetUpperPanel) Hooks.SetUpperPanel(Upper);
  if (Hooks.SetLowerPanel) Hooks.SetLowerPanel(Lower);
}

}  // namespace tolva
