#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/currency.h"
#include "platform/rtl/date_time.h"

namespace tolva {

class TDM;

// The files delivered to Nets LeverandørService: the agreement file and the
// collection file, fixed 80-column records in code page 865, each record 80
// bytes and CR LF, written into the send folder and copied into the archive
// folder "FilKopi" once closed.

// The settings a delivery file is written with (the settings row's
// KreditorNr, LevSeNummer, RegKontoNr, MappeSend, Filnavn, FilExt,
// FilExtArkiv, and the program folder); a "\" of the send folder reads as
// "/".
struct TDeliverySettings {
  std::u16string KreditorNr;
  std::u16string LevSeNummer;
  std::u16string RegKontoNr;
  std::u16string SendFolder;
  std::u16string FileName;
  std::u16string Extension;
  std::u16string ArchiveExtension;
  std::u16string ProgramFolder;
};
TDeliverySettings DeliverySettingsOf(TDM& DM);

// Send folder + file name + "." + extension, as they stand.
std::u16string DeliveryFilePath(const TDeliverySettings& Settings);

// The byte of code page 865 that a character is written as: the Danish,
// Swedish and German letters of the code page's table, every other
// character as its Windows-1252 byte ("?" for one the code page lacks).
char MapToCodePage865(char16_t Character);

// An amount in whole øre: the currency value (ten-thousandths of a krone)
// divided by 100, a half going to the even neighbour.
std::int64_t OreOf(rtl::Currency Amount);

// The widest numbers the records carry.
inline constexpr std::int64_t MaxRecordOre = 99'999'999'999;    // 11 digits
inline constexpr std::int64_t MaxTotalOre = 9'999'999'999'999;  // 13 digits
inline constexpr std::int64_t MaxSectionCount = 9'999'999;      // 7 digits
inline constexpr std::size_t RegKontoNrLength = 14;

// Whether a RegKontoNr setting can stand in the section records: empty
// (14 zeros are written) or exactly 14 characters.
bool ValidRegKontoNr(std::u16string_view Value);
// The refusal shown otherwise.
inline constexpr std::u16string_view RegKontoNrRefusal = u"Reg. + kontonummer skal være 14 cifre.";

// The record counters and the øre totals of the file being written: each
// record writer adds 1 to its counter; the debit and credit writers add
// their øre to their totals. The totals are the exact sums of the records'
// øre.
struct TDeliveryCounters {
  std::int32_t Count510 = 0;
  std::int32_t Count540 = 0;
  std::int32_t Count595 = 0;
  std::int32_t Count580 = 0;
  std::int32_t Count585 = 0;
  std::int64_t Total580 = 0;
  std::int64_t Total585 = 0;
};

// The records of a delivery file, appended as bytes to Bytes. Customer
// numbers and settings are cut to their columns (their leftmost characters
// kept) or filled with "0" on the left; nothing reaches past column 80. A
// number wider than its field, or a negative one, raises: the builders
// refuse such a file before it is made.
class TDeliveryRecords {
 public:
  TDeliveryRecords(std::u16string KreditorNr, std::u16string LevSeNummer,
                   std::u16string RegKontoNr);

  // "000": today's date from the application's clock.
  void WriteStart();
  // "001" with the date text ("yymmdd", or "000000" in an agreement file).
  void WriteSectionStart(std::u16string_view DateText);
  // "510", "540", "595".
  void WriteNewAgreement(std::u16string_view Konto, std::u16string_view BankRegNr,
                         std::u16string_view BankKonto, std::u16string_view CvrNummer);
  void WriteCancelAgreement(std::u16string_view Konto);
  void WriteCustomerNumberChange(std::u16string_view OldKonto, std::u16string_view NewKonto);
  // "580" and "585" with the amount in kroner (never negative), written and
  // totalled in øre.
  void WriteDebit(std::u16string_view Konto, rtl::Currency Amount);
  void WriteCredit(std::u16string_view Konto, rtl::Currency Amount);
  // "999" with the count and the two totals in øre.
  void WriteSectionEnd(std::int64_t Count, std::int64_t FirstTotal, std::int64_t SecondTotal);

  TDeliveryCounters Counters;
  std::string Bytes;

 private:
  static constexpr int LineWidth = 80;

  void ClearLine();
  // Copies at most Last - First + 1 characters of Text, from its first on,
  // into columns First..Last (1-based); never reads past Text.
  void PutColumns(int First, int Last, std::u16string_view Text);
  // Text left-filled with "0" to the columns' width, its leftmost
  // characters kept when longer.
  void PutPadded(int First, int Last, std::u16string_view Text);
  // A number left-filled with "0"; raises when it is negative or wider.
  void PutNumber(int First, int Last, std::int64_t Value);
  void PutZeros(int First, int Last);
  void PutCreditor();
  void WriteAmountRecord(std::u16string_view Type, std::u16string_view Konto, std::int64_t Ore);
  void WriteLine();

  std::u16string FKreditorNr;
  std::u16string FLevSeNummer;
  std::u16string FRegKontoNr;
  std::array<char16_t, LineWidth> FLine{};
};

class TNetsFile;

// One delivery file in the send folder: opened with the fixed waits and
// tries, its records written through the checked file layer (each write,
// the flush and the close checked), then archived.
class TDeliveryFile {
 public:
  explicit TDeliveryFile(const TDeliverySettings& Settings);
  // A file still open (a build that failed) is closed and deleted.
  ~TDeliveryFile();
  TDeliveryFile(const TDeliveryFile&) = delete;
  TDeliveryFile& operator=(const TDeliveryFile&) = delete;

  const std::u16string& Path() const { return FPath; }
  TDeliveryRecords& Records() { return FRecords; }
  TDeliveryCounters& Counters() { return FRecords.Counters; }

  // Zeroes the counters, opens the file and writes the start record. False
  // after "Fejl ved oprettelse af opkrævnings fil, kontroller setup og
  // rettigheder på disk." when ten tries to create it failed.
  bool StartDeliveryFile();
  // Writes the records not yet written once they fill a block.
  void WriteIfFull();
  // Writes the rest, flushes and closes. On a failure the partial file is
  // deleted and the failure raised.
  void FinishDeliveryFile();
  // After 500 ms, copies the file to "FilKopi/yyyymmdd_hhmmss_" + file name
  // + "." + archive extension, the time stamp taken now; a name already
  // taken is never overwritten, the next second's stamp is tried instead.
  // A failed copy shows "Fejl ved kopiering af opkrævnings fil til FilKopi
  // mappen, kontroller setup og rettigheder på disk." and is otherwise
  // passed over; the path of the copy, or empty.
  std::u16string ArchiveDeliveryFile();

 private:
  bool OpenDeliveryFile();
  void WritePending();
  void DeletePartial();

  TDeliverySettings FSettings;
  std::u16string FPath;
  TDeliveryRecords FRecords;
  std::unique_ptr<TNetsFile> FFile;
};

// The kinds of delivery file, which share the configured name.
enum class TDeliveryKind { Agreements, Collection };

// Whether the delivery file in the send folder is one of the other kind
// that waits to be sent: the file log's newest row of the name among the
// delivery file's types is "Aftaler dannet" or "Opkrævninger dannet" (made
// and neither sent nor booked since) and the file is there. The Danish
// refusal then, else empty; a file of the same kind is replaced.
std::u16string WaitingDeliveryFileRefusal(TDM& DM, const TDeliverySettings& Settings,
                                          TDeliveryKind Making);

// The text of a failure for a message: the exception's own text.
std::u16string FailureText(const std::exception& E);

}  // namespace tolva
