/*
 * Builds a Nets delivery as fixed-width text records and puts it on disk. TDeliveryRecords fills
 * one line at a time by column number and appends it to Bytes, and TDeliveryFile moves Bytes to
 * the file in blocks. The order is StartDeliveryFile, the record methods with WriteIfFull in
 * between, FinishDeliveryFile, then ArchiveDeliveryFile for the stamped copy. Starting tries to
 * delete a file already at the path, so WaitingDeliveryFileRefusal has to be asked before it. An
 * unfinished file is removed after a failed write or by the destructor.
 */
#include "app/nets/delivery_file.h"

#include <QString>
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "app/app_clock.h"
#include "app/app_helpers.h"
#include "app/data_module.h"
#include "app/nets/nets_common.h"
#include "app/nets/nets_file.h"
#include "app/user_messages.h"
#include "engine/base/engine_error.h"
#include "engine/components/database_component.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/qt_text.h"

namespace tolva {

namespace {

// Records are written to the file in blocks of about this size.
constexpr std::size_t WriteBlockSize = 64 * 1024;

// The fixed waits that stand in for a test of a file held by another
// program.
constexpr std::uint32_t WaitBeforeCreate = 500;
constexpr std::uint32_t WaitBeforeEachTry = 200;
// The first try waits too, so the waits before giving up add up to 500 + 10 * 200 = 2500.
constexpr int CreateTries = 10;
constexpr std::uint32_t WaitAfterClose = 500;

}  // namespace

TDeliverySettings DeliverySettingsOf(TDM& DM) {
  // Moves the shared table's cursor: the settings are read from its first record.
  DM.TSystem->First();
  const auto text = [&](std::u16string_view Name) {
    return DM.TSystem->FieldByName(Name)->AsString();
  };
  // A folder setting may use "\" between its folders.
  std::u16string sendFolder = text(u"MappeSend");
  std::replace(sendFolder.begin(), sendFolder.end(), u'\\', u'/');
  return {.KreditorNr = text(u"KreditorNr"),
          .LevSeNummer = text(u"LevSeNummer"),
          .RegKontoNr = text(u"RegKontoNr"),
          .SendFolder = sendFolder,
          .FileName = text(u"Filnavn"),
          .Extension = text(u"FilExt"),
          .ArchiveExtension = text(u"FilExtArkiv"),
          .ProgramFolder = DM.Database->Directory()};
}

// No delimiter is added after the folder, so the setting must end with one: "ud/", "BS" and "txt"
// give "ud/BS.txt".
std::u16string DeliveryFilePath(const TDeliverySettings& Settings) {
  return Settings.SendFolder + Settings.FileName + u"." + Settings.Extension;
}

char MapToCodePage865(char16_t Character) {
  if (Character < 0x80) return static_cast<char>(Character);
  switch (Character) {
    // Code page 865 has no Á, so it shares the byte of Å.
    case u'Å':
    case u'Á':
      return '\x8F';
    case u'Ä':
      return '\x8E';
    case u'Æ':
      return '\x92';
    case u'É':
      return '\x90';
    case u'Ö':
      return '\x99';
    case u'Ø':
      return '\x9D';
    case u'Ü':
      return '\x9A';
    case u'á':
      return '\xA0';
    case u'ä':
      return '\x84';
    case u'å':
      return '\x86';
    case u'æ':
      return '\x91';
    case u'é':
      return '\x82';
    case u'ö':
      return '\x94';
    case u'ø':
      return '\x9B';
    case u'ü':
      return '\x81';
    default:
      break;
  }
  // Characters outside the table take the first byte of their ANSI form, or "?" when the
  // conversion gives nothing, so one character is one byte and the columns after it do not shift.
  const std::string ansi = rtl::WideToAnsi(std::u16string_view(&Character, 1));
  return ansi.empty() ? '?' : ansi[0];
}

// Rounds half to even: 0.125 is 1250, which gives 12 with rest 50 and stays 12, while 0.135 gives
// 13 with rest 50 and becomes 14. Division truncates towards zero, so a negative amount has a
// negative rest and is moved down: -0.135 becomes -14.
std::int64_t OreOf(rtl::Currency Amount) {
  // Ten-thousandths to hundredths: a remainder of exactly 50 is a half.
  constexpr rtl::Currency Step = rtl::CurrencyScale / 100;
  std::int64_t ore = Amount / Step;
  const std::int64_t rest = Amount % Step;
  const std::int64_t twice = 2 * (rest < 0 ? -rest : rest);
  const std::int64_t away = rest < 0 ? -1 : 1;
  if (twice > Step || (twice == Step && ore % 2 != 0)) ore += away;
  return ore;
}

// Empty is accepted because WriteSectionStart then fills the account columns with zeros.
bool ValidRegKontoNr(std::u16string_view Value) {
  return Value.empty() || Value.size() == RegKontoNrLength;
}

// ---- The records

TDeliveryRecords::TDeliveryRecords(std::u16string KreditorNr, std::u16string LevSeNummer,
                                   std::u16string RegKontoNr)
    : FKreditorNr(std::move(KreditorNr)),
      FLevSeNummer(std::move(LevSeNummer)),
      FRegKontoNr(std::move(RegKontoNr)) {
  ClearLine();
}

void TDeliveryRecords::ClearLine() {
  FLine.fill(u' ');
}

// Columns count from 1 and Last is included. A longer text is cut on the right, and a shorter one
// leaves the remaining columns as they were, which is spaces after ClearLine. A range outside the
// line is ignored without an error.
void TDeliveryRecords::PutColumns(int First, int Last, std::u16string_view Text) {
  if (Last < First || First < 1 || Last > LineWidth) return;
  const std::size_t width = static_cast<std::size_t>(Last - First + 1);
  const std::size_t count = std::min(width, Text.size());
  std::copy_n(Text.begin(), count, FLine.begin() + (First - 1));
}

void TDeliveryRecords::PutPadded(int First, int Last, std::u16string_view Text) {
  // As PadLeft to the width, then PutColumns: zeros in front of a shorter
  // text, the leftmost characters of a longer one.
  const std::size_t width = static_cast<std::size_t>(Last - First + 1);
  if (Text.size() >= width) {
    PutColumns(First, Last, Text);
    return;
  }
  // With "123" in columns 4-8, start is 6: zeros go in 4-5 and the text in 6-8. An empty text
  // makes start Last + 1, so the whole field becomes zeros and PutColumns returns at once.
  const int start = Last - static_cast<int>(Text.size()) + 1;
  PutZeros(First, start - 1);
  PutColumns(start, Last, Text);
}

// Unlike PutPadded, which cuts a long text, this throws when the value is negative or has too many
// digits, since a cut number would be a different amount. 12345 in columns 46-56 becomes six zeros
// followed by 12345.
void TDeliveryRecords::PutNumber(int First, int Last, std::int64_t Value) {
  char16_t digits[20];
  std::size_t count = 0;
  // Digits are filled in from the end of the buffer. The count == 0 test makes zero yield one
  // digit, and 20 places hold the largest 64-bit value.
  for (std::uint64_t rest = Value < 0 ? 0 : static_cast<std::uint64_t>(Value);
       count == 0 || rest != 0; rest /= 10)
    digits[sizeof digits / sizeof *digits - ++count] = static_cast<char16_t>(u'0' + rest % 10);
  if (Value < 0 || count > static_cast<std::size_t>(Last - First + 1))
    throw rtl::Exception("The number " + std::to_string(Value) + " does not fit columns " +
                         std::to_string(First) + "-" + std::to_string(Last) + " of a Nets record");
  PutPadded(First, Last,
            std::u16string_view(digits + (sizeof digits / sizeof *digits - count), count));
}

// There is no range check here, so the columns must lie within the line. A Last below First writes
// nothing.
void TDeliveryRecords::PutZeros(int First, int Last) {
  for (int column = First; column <= Last; ++column)
    FLine[static_cast<std::size_t>(column - 1)] = u'0';
}

void TDeliveryRecords::PutCreditor() {
  PutPadded(4, 8, FKreditorNr);
}

// Appends the line with CR LF to Bytes only; nothing reaches the disk here. Each record therefore
// takes LineWidth + 2 bytes.
void TDeliveryRecords::WriteLine() {
  const std::size_t at = Bytes.size();
  Bytes.resize(at + LineWidth + 2);
  char* out = Bytes.data() + at;
  // Plain ASCII, nearly every line, is its own byte; only a line with other
  // characters goes through the code page's table.
  char16_t any = 0;
  // The OR of all characters reaches 0x80 exactly when at least one of them does, so one pass both
  // copies the line and finds out whether the second pass is needed.
  for (std::size_t n = 0; n < FLine.size(); ++n) {
    out[n] = static_cast<char>(FLine[n]);
    any |= FLine[n];
  }
  if (any >= 0x80)
    for (std::size_t n = 0; n < FLine.size(); ++n)
      if (FLine[n] >= 0x80) out[n] = MapToCodePage865(FLine[n]);
  out[LineWidth] = '\r';
  out[LineWidth + 1] = '\n';
  ClearLine();
}

void TDeliveryRecords::WriteStart() {
  ClearLine();
  PutColumns(1, 3, u"000");
  PutZeros(4, 8);
  PutZeros(9, 23);
  PutColumns(37, 38, u"40");
  PutColumns(39, 44, FormatYYMMDD(Today()));
  PutColumns(51, 53, u"DAN");
  PutPadded(63, 70, FLevSeNummer);
  PutColumns(71, 71, u"X");
  WriteLine();
}

void TDeliveryRecords::WriteSectionStart(std::u16string_view DateText) {
  ClearLine();
  PutColumns(1, 3, u"001");
  PutCreditor();
  PutZeros(9, 23);
  PutColumns(24, 29, DateText);
  // A given account is placed from the left without padding, so its length should have passed
  // ValidRegKontoNr first.
  if (FRegKontoNr.empty())
    PutZeros(30, 43);
  else
    PutColumns(30, 43, FRegKontoNr);
  WriteLine();
}

void TDeliveryRecords::WriteNewAgreement(std::u16string_view Konto, std::u16string_view BankRegNr,
                                         std::u16string_view BankKonto,
                                         std::u16string_view CvrNummer) {
  ClearLine();
  PutColumns(1, 3, u"510");
  PutCreditor();
  PutPadded(9, 23, Konto);
  PutPadded(24, 27, BankRegNr);
  PutPadded(28, 37, BankKonto);
  PutPadded(38, 45, CvrNummer);
  PutZeros(46, 56);
  WriteLine();
  ++Counters.Count510;
}

void TDeliveryRecords::WriteCancelAgreement(std::u16string_view Konto) {
  ClearLine();
  PutColumns(1, 3, u"540");
  PutCreditor();
  PutPadded(9, 23, Konto);
  PutZeros(24, 56);
  WriteLine();
  ++Counters.Count540;
}

// The creditor number stands twice, in columns 4-8 by the usual prefix and again in 24-28 in front
// of the new customer number.
void TDeliveryRecords::WriteCustomerNumberChange(std::u16string_view OldKonto,
                                                 std::u16string_view NewKonto) {
  ClearLine();
  PutColumns(1, 3, u"595");
  PutCreditor();
  PutPadded(9, 23, OldKonto);
  PutPadded(24, 28, FKreditorNr);
  PutPadded(29, 43, NewKonto);
  WriteLine();
  ++Counters.Count595;
}

// Shared by debits and credits, which differ only in Type. Ore must not be negative and must fit
// 11 digits, or PutNumber throws before the line is added to Bytes.
void TDeliveryRecords::WriteAmountRecord(std::u16string_view Type, std::u16string_view Konto,
                                         std::int64_t Ore) {
  ClearLine();
  PutColumns(1, 3, Type);
  PutCreditor();
  PutPadded(9, 23, Konto);
  PutZeros(24, 45);
  PutNumber(46, 56, Ore);
  WriteLine();
}

// The total adds the rounded øre rather than the amount, so it equals the sum of the figures in
// the records. Count and total change only after the record is in Bytes, so a rejected amount
// leaves both untouched.
void TDeliveryRecords::WriteDebit(std::u16string_view Konto, rtl::Currency Amount) {
  const std::int64_t ore = OreOf(Amount);
  WriteAmountRecord(u"580", Konto, ore);
  ++Counters.Count580;
  Counters.Total580 += ore;
}

void TDeliveryRecords::WriteCredit(std::u16string_view Konto, rtl::Currency Amount) {
  const std::int64_t ore = OreOf(Amount);
  WriteAmountRecord(u"585", Konto, ore);
  ++Counters.Count585;
  Counters.Total585 += ore;
}

// The caller chooses which counters to pass. Nothing is reset here, and a figure too wide for its
// columns throws.
void TDeliveryRecords::WriteSectionEnd(std::int64_t Count, std::int64_t FirstTotal,
                                       std::int64_t SecondTotal) {
  ClearLine();
  PutColumns(1, 3, u"999");
  PutCreditor();
  PutColumns(9, 23, u"999999999999999");
  PutNumber(24, 30, Count);
  PutNumber(31, 43, FirstTotal);
  PutNumber(44, 56, SecondTotal);
  WriteLine();
}

// ---- The file

TDeliveryFile::TDeliveryFile(const TDeliverySettings& Settings)
    : FSettings(Settings),
      FPath(DeliveryFilePath(Settings)),
      FRecords(Settings.KreditorNr, Settings.LevSeNummer, Settings.RegKontoNr) {}

// FFile is still set only when FinishDeliveryFile has not completed, for example when an exception
// left the caller midway. The half-made file is then removed so that it cannot be taken for a
// whole one.
TDeliveryFile::~TDeliveryFile() {
  if (FFile != nullptr) DeletePartial();
}

bool TDeliveryFile::OpenDeliveryFile() {
  // A failed delete shows in the creation that follows.
  if (TNetsFile::FileExists(FPath)) TNetsFile::TryDelete(FPath);
  Pause(WaitBeforeCreate);
  for (int attempt = 0; attempt < CreateTries; ++attempt) {
    Pause(WaitBeforeEachTry);
    auto file = std::make_unique<TNetsFile>(FPath);
    try {
      file->CreateFile();
      // FFile is set only once the file exists, so after ten failed tries it is still null and the
      // other methods see that no file is open.
      FFile = std::move(file);
      return true;
    } catch (const morvat::EMORVATEngineError&) {
      // Tried again after the wait.
    }
  }
  ui::ShowMessage(QStringLiteral(
      "Fejl ved oprettelse af opkrævnings fil, kontroller setup og rettigheder på disk."));
  return false;
}

// On success the start record waits in Bytes and the file is still empty. On false the user has
// already been told, and no record should be written.
bool TDeliveryFile::StartDeliveryFile() {
  FRecords.Counters.Count510 = 0;
  FRecords.Counters.Count540 = 0;
  FRecords.Counters.Count595 = 0;
  FRecords.Counters.Count580 = 0;
  FRecords.Counters.Count585 = 0;
  FRecords.Bytes.clear();
  if (!OpenDeliveryFile()) return false;
  FRecords.WriteStart();
  return true;
}

// Needs an open file. Bytes is emptied only after a successful write; on failure the file is
// deleted, FFile becomes null and the exception goes on to the caller.
void TDeliveryFile::WritePending() {
  try {
    FFile->WriteBytes(FRecords.Bytes);
    FRecords.Bytes.clear();
  } catch (...) {
    DeletePartial();
    throw;
  }
}

// Meant to be called between records, which keeps Bytes from growing with the size of the
// delivery. Without an open file it does nothing.
void TDeliveryFile::WriteIfFull() {
  if (FFile != nullptr && FRecords.Bytes.size() >= WriteBlockSize) WritePending();
}

void TDeliveryFile::FinishDeliveryFile() {
  if (FFile == nullptr) return;
  WritePending();
  try {
    // Flushed before closing so that a write error shows while the file can still be deleted and
    // reported.
    FFile->FlushChecked();
  } catch (...) {
    DeletePartial();
    throw;
  }
  FFile->CloseFile();
  // Releasing FFile marks the file as complete; from here the destructor leaves it on disk.
  FFile.reset();
}

// Needs FFile to be set. The file is closed before the delete, and the unwritten records go with
// it.
void TDeliveryFile::DeletePartial() {
  FFile->CloseFile();
  FFile.reset();
  FRecords.Bytes.clear();
  TNetsFile::TryDelete(FPath);
}

// Returns the path of the copy, or an empty text after showing a message. Failure to copy does not
// throw or touch the delivery file, which must have been finished first.
std::u16string TDeliveryFile::ArchiveDeliveryFile() {
  Pause(WaitAfterClose);
  const std::u16string folder = WithDelimiter(FSettings.ProgramFolder) + u"FilKopi/";
  const std::u16string tail = u"_" + FSettings.FileName + u"." + FSettings.ArchiveExtension;
  // Read once, so each try is exactly one second after the one before.
  const rtl::TDateTime now = Now();
  try {
    TNetsFile source(FPath);
    source.SetExclusive(false);
    source.SetReadOnly(true);
    source.OpenFile();
    for (int second = 0; second < ArchiveStampTries; ++second) {
      const std::string stamp =
          rtl::FormatDateTime("yyyymmdd_hhnnss", now + second / 86400.0, *rtl::FormatSettings());
      const std::u16string path = folder + rtl::AnsiToWide(stamp) + tail;
      TNetsFile copy(path);
      // Makes creation fail on a name in use, so an earlier copy is never overwritten.
      copy.SetFailIfExists(true);
      try {
        copy.CreateFile();
      } catch (const morvat::EMORVATEngineError& E) {
        // Another copy holds this second's name: the next second's.
        if (E.OSErrorCode() == EEXIST) continue;
        throw;
      }
      // Separate from the creation above, so the delete here only hits a copy made by this call
      // and not one that already held the name.
      try {
        source.CopyTo(copy, 0, {}, 0);
        copy.FlushChecked();
      } catch (...) {
        copy.CloseFile();
        TNetsFile::TryDelete(path);
        throw;
      }
      copy.CloseFile();
      return path;
    }
  } catch (const std::exception&) {
    // Reported below; the file itself stands.
  }
  ui::ShowMessage(
      QStringLiteral("Fejl ved kopiering af opkrævnings fil til FilKopi mappen, "
                     "kontroller setup og rettigheder på disk."));
  return {};
}

// Returns the text to show when the waiting file must not be overwritten, and an empty text when
// making the new one may go on. Only a file of the other kind, logged as made and not yet as sent,
// is refused; one of the same kind may be replaced.
std::u16string WaitingDeliveryFileRefusal(TDM& DM, const TDeliverySettings& Settings,
                                          TDeliveryKind Making) {
  const std::u16string path = DeliveryFilePath(Settings);
  if (!TNetsFile::FileExists(path)) return {};
  // The file log keeps a name without its folder, cut to 30 characters.
  const std::size_t slash = path.find_last_of(u"/\\");
  const std::u16string name =
      (slash == std::u16string::npos ? path : path.substr(slash + 1)).substr(0, 30);
  morvat::TMORVATTable& log = *DM.TFilLog2;
  log.Refresh();
  log.SetIndexName(u"FilDatoKlIdx");
  // The range matches the log's own form of the name, which is why it was cut in the same way
  // above.
  log.SetRange({dataset::Variant(name)}, {dataset::Variant(name)});
  std::int32_t newest = -1;
  std::u16string newestType;
  dataset::TField& number = *log.FieldByName(u"RecId");
  dataset::TField& type = *log.FieldByName(u"FilType");
  for (log.First(); !log.Eof(); log.Next()) {
    const std::u16string fileType = type.AsString();
    const bool delivery = fileType == u"Aftaler dannet" || fileType == u"Aftaler sendt" ||
                          fileType == u"Opkrævninger dannet" || fileType == u"Opkrævninger sendt" ||
                          fileType == u"Opkrævninger opdateret";
    // The highest RecId decides, whatever order the index gives. With 7 "Aftaler dannet" and 9
    // "Aftaler sendt" the newest type is the sent one, so nothing is refused. Other log types are
    // passed over.
    if (!delivery || number.AsInteger() < newest) continue;
    newest = number.AsInteger();
    newestType = fileType;
  }
  // The table is shared through DM, so the range is lifted again for its other users.
  log.CancelRange();
  if (Making == TDeliveryKind::Agreements && newestType == u"Opkrævninger dannet")
    return u"Filen " + path +
           u" er en opkrævningsfil, som endnu ikke er sendt til Nets, og den overskrives ikke. "
           u"Send den først med Send fil til Nets under Send til Nets.";
  if (Making == TDeliveryKind::Collection && newestType == u"Aftaler dannet")
    return u"Filen " + path +
           u" er en aftalefil, som endnu ikke er sendt til Nets, og den overskrives ikke. Send "
           u"den først med Send fil til Nets under Send aftaler.";
  return {};
}

std::u16string FailureText(const std::exception& E) {
  return UserErrorText(E);
}

}  // namespace tolva
