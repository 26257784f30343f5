#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/currency.h"
#include "platform/rtl/date_time.h"

namespace tolva {

class TDM;

// The files that Nets sends back and the user puts into the receive folder:
// a receipt or remark for a delivery, an agreement file or a payment file,
// lines of fixed columns in code page 865. The reader decides a file's kind
// from its first line, shows a receipt as text, turns agreement and payment
// lines into rows of the result log (LOGFIL), logs, archives and deletes the
// file; the apply steps carry the result rows into customers and journal.

// The kind of the last file read.
enum class TNetsFileKind { Unknown = 0, Receipt = 1, Agreements = 2, Payments = 3 };

// The receive page's buttons that the reader switches.
enum class TReceiveButton { OpdaterKunder, Udskriv };

// What the reader does to the receive page; each hook may be left unset.
struct TReceivePageHooks {
  // The memo's whole text, one entry a line (empty to clear it); the memo
  // is repainted.
  std::function<void(const std::vector<std::u16string>& Lines)> SetMemoLines;
  std::function<void()> RepaintMainWindow;
  // The caption panels of the memo sheet (upper) and of the result sheet
  // (lower).
  std::function<void(const std::u16string& Text)> SetUpperPanel;
  std::function<void(const std::u16string& Text)> SetLowerPanel;
  std::function<void(TReceiveButton Button, bool Enabled)> SetButtonEnabled;
};

// ---- The text of the files

// The six bytes that code page 865 uses for the Danish letters, read as
// Windows-1252 characters, turned into the letters: 0x8F Å, 0x9D Ø, 0x91 æ,
// 0x92 Æ, 0x86 å, 0x9B ø. Every other character stays.
std::u16string FixDanishLetters(std::u16string_view Text);
// +1 for "+", -1 for any other sign column.
int SignFactor(std::u16string_view Sign);
// The text of a transaction code ("Ukendt" for an unknown one).
std::u16string RecordTypeText(std::u16string_view Code);
// The text of a Nets error number ("Ukendt" for an unknown one).
std::u16string NetsErrorText(std::u16string_view Number);

// The kind that a file's first line (as read) gives.
TNetsFileKind NetsFileKindOf(std::string_view FirstLine);
// The file's name in the TmpFilnavn setting: what follows the last "/" or
// "\" of the setting's first 200 characters, at most 50 characters,
// trimmed; empty when there is no separator.
std::u16string ResultFileNameOf(std::u16string_view TmpFilnavn);

// Files over this size are refused (Nets files are far smaller).
inline constexpr std::int64_t MaxResultFileSize = 16 * 1024 * 1024;
// Lines are read up to this many characters; the rest of a line is skipped.
inline constexpr std::size_t MaxResultLineLength = 250;

// A result row that a file's line gives, before its customer is looked up.
struct TResultLine {
  std::u16string Konto;   // the customer number without its leading zeros
  std::u16string Status;  // "AKTIV", "TILGANG", "AFGANG", "INDBETALT", ...
  rtl::Currency Belob = 0;
  std::u16string DateText;  // "yymmdd" of a payment; empty: today
};

// What a whole file holds, read without changing anything: its kind, the
// memo lines of a receipt or of an unknown file, and the result rows of an
// agreement or payment file.
struct TResultFileContent {
  TNetsFileKind Kind = TNetsFileKind::Unknown;
  std::vector<std::u16string> MemoLines;
  std::vector<TResultLine> Rows;
};

// A file that is refused: the reason, in Danish, names the line where there
// is one ("linje 3 er for kort: ...") or tells what the whole file lacks.
class EResultFileRefused : public std::exception {
 public:
  // "linje N er ikke en gyldig Nets linje".
  explicit EResultFileRefused(std::size_t LineNumber);
  // "linje N" + What (which begins with a blank or a colon).
  EResultFileRefused(std::size_t LineNumber, std::u16string_view What);
  // The reason as it stands.
  explicit EResultFileRefused(std::u16string Reason);
  const char* what() const noexcept override { return FText.c_str(); }
  const std::u16string& Reason() const { return FReason; }

 private:
  std::u16string FReason;
  std::string FText;  // the reason in UTF-8
};

// The lines of a file's bytes: ended by CR LF, LF or a lone CR, each cut to
// MaxResultLineLength characters.
std::vector<std::string> SplitResultLines(std::string_view Bytes);

// The longest lines of agreement files (the 80 columns of the records) and
// of payment files (the 128 of the payment records).
inline constexpr std::size_t AgreementLineLength = 80;
inline constexpr std::size_t PaymentLineLength = 128;

// The amount of a payment line in øre with its sign, from the sign column
// and the status of its code: "+" positive and "-" negative; "0" no amount
// (0); "1" (a collection) and "2" (a payout) the sign Nets reports the
// status with: "INDBETALT" of a collection positive, "UDBETALT" of a payout
// negative, "AFVIST", "AFMELDT" and "TILBAGEFØRT" of a collection negative
// and of a payout positive. None for any other sign, and for a collection
// paid out or a payout collected.
std::optional<rtl::Currency> SignedPaymentAmount(char Sign, std::u16string_view Status,
                                                 rtl::Currency Amount);

// Reads a whole file's content. Raises EResultFileRefused for an empty
// file; for a line that a result row or a receipt entry is read from and
// that is shorter than its last column, or whose amount or count is not all
// digits, or whose customer number is longer than a customer number can be.
// An agreement or payment file is checked whole first: every line within
// its layout's length and reaching the last column read from it, no control
// character and no UTF-8 anywhere, digits in customer numbers, dates and
// amounts, a sign the payment's status can have, its end record ("999" of
// an agreement file, "BS992" of a payment file) as the last line, and at
// least one agreement or payment line.
TResultFileContent ReadResultFileContent(std::string_view Bytes);

// ---- Reading and applying

// The receive page's reading and applying of Nets result files, on the
// data module's datasets.
class TNetsResults {
 public:
  explicit TNetsResults(TDM& DM);

  TReceivePageHooks Hooks;

  // Reads the file that SYSTEM.TmpFilnavn names. True when it was read
  // (shown or turned into result rows); false when the user declined a
  // file read before, or when it was refused: then the reason is shown and
  // the result log, the memo, the kind, the file log and the file stay as
  // they were.
  bool ReadNetsFile();
  // The kind of the last file read; Unknown before any.
  TNetsFileKind FileKind() const { return FKind; }

  // Each asks first and gives false when the user declines; the whole
  // apply is one transaction (a failure rolls it back and goes on).
  bool ApplyAgreementResults();
  bool ApplyPaymentResults();
  // The same without the question and the closing messages; the payment
  // apply gives true when a row was refused ("AFMELDT").
  void ApplyAgreementRows();
  bool ApplyPaymentRows();
  // A journal row of a payment result: the amount with its sign reversed,
  // PostType 2.
  void AddPaymentJournalRow(const std::u16string& Konto, const std::u16string& Tekst,
                            std::int32_t BatchNr, rtl::TDateTime Date, rtl::Currency Amount);

 private:
  // The file's bytes, or the reason it cannot be read.
  bool ReadFileBytes(const std::u16string& Path, std::string& Bytes, std::u16string& Reason);
  // Whether the file log holds the name (its first 30 characters), or a
  // received file of the same bytes.
  bool ReadBefore(const std::u16string& Name, std::string_view Bytes, TNetsFileKind Kind);
  void ShowKind(TNetsFileKind Kind);
  void AddResultRows(const TResultFileContent& Content);
  // The archive copy, checked complete, then the file deleted; a failure
  // is shown and keeps the file.
  void ArchiveAndDelete(const std::u16string& Path, const std::u16string& Name,
                        std::string_view Bytes);
  void SetMemoLines(const std::vector<std::u16string>& Lines);
  void SetButton(TReceiveButton Button, bool Enabled);
  void SetPanels(const std::u16string& Upper, const std::u16string& Lower);

  TDM& FDM;
  TNetsFileKind FKind = TNetsFileKind::Unknown;
};

}  // namespace tolva
