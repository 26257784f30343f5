// The data module's draft validation and the file and result logs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "app/app_clock.h"
#include "app/data_module.h"
#include "app/own_transaction.h"
#include "app/user_messages.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/qt_text.h"

namespace tolva {

namespace {

// Suspends a dataset's controls for the life of the object.
class TControlsDisabled {
 public:
  explicit TControlsDisabled(dataset::TDataSet* DataSet) : FDataSet(DataSet) {
    FDataSet->DisableControls();
  }
  ~TControlsDisabled() { FDataSet->EnableControls(); }
  TControlsDisabled(const TControlsDisabled&) = delete;
  TControlsDisabled& operator=(const TControlsDisabled&) = delete;

 private:
  dataset::TDataSet* FDataSet;
};

// The whole content of a file as bytes; a failure names the file.
std::string ReadWholeFile(const std::u16string& FilePath) {
  const std::string path = ui::QStr(FilePath).toStdString();
  const auto fail = [&](int Error) {
    throw rtl::Exception(rtl::WideToAnsi(u"Kan ikke læse filen ") + rtl::WideToAnsi(FilePath) +
                         ": " + rtl::WideToAnsi(DanishSystemError(Error)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errno);
  struct TCloser {
    int Fd;
    ~TCloser() { ::close(Fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) fail(errno);
  if (S_ISDIR(info.st_mode)) fail(EISDIR);
  // Only a plain file has a content to keep (a pipe or device could block
  // or never end).
  if (!S_ISREG(info.st_mode)) fail(EINVAL);
  if (info.st_size > MaxLoggedFileSize) fail(EFBIG);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    // The file may grow while it is read.
    if (static_cast<std::int64_t>(bytes.size()) > MaxLoggedFileSize) fail(EFBIG);
  }
  return bytes;
}

// The name of a path without its folder ("/" or "\" ends the folder).
std::u16string FileNameOf(const std::u16string& FilePath) {
  const std::size_t slash = FilePath.find_last_of(u"/\\");
  return slash == std::u16string::npos ? FilePath : FilePath.substr(slash + 1);
}

}  // namespace

bool TDM::ValidateDraft() {
  // The lines are written in one transaction of their own: one flush of the
  // draft instead of one per line. A failure rolls it back (the statuses
  // are computed again by the next validation).
  bool result = false;
  InOwnTransaction(
      *Database, [&] { result = ValidateDraftLines(); }, [&] { TAdvisKladde->Refresh(); });
  return result;
}

bool TDM::ValidateDraftLines() {
  TControlsDisabled draft(TAdvisKladde);
  // A line whose post fails is not left in edit.
  struct TCancelEdit {
    dataset::TDataSet* DataSet;
    ~TCancelEdit() {
      try {
        if (DataSet->State() == dataset::dsEdit) DataSet->Cancel();
      } catch (const std::exception&) {
        // The failure that ended the walk is the one to report.
      }
    }
  } cancelEdit{TAdvisKladde};
  TControlsDisabled customers(TStamOpl);
  TAdvisLog2->SetIndexName(u"KontoFaktIdx");
  TStamOpl->SetIndexName(u"KontoIdx");
  TSystem->First();
  const bool checkInvoice = TSystem->FieldByName(u"KladdeChkKtoFakt")->AsBoolean();
  const bool checkUniqueID = TSystem->FieldByName(u"KladdeChkUnikID")->AsBoolean();
  dataset::TField& konto = *TAdvisKladde->FieldByName(u"Konto");
  dataset::TField& status = *TAdvisKladde->FieldByName(u"Status");
  dataset::TField& fakturaNr = *TAdvisKladde->FieldByName(u"FakturaNr");
  dataset::TField& unikID = *TAdvisKladde->FieldByName(u"UnikID");
  dataset::TField& lineNumber = *TAdvisKladde->FieldByName(u"LbNr");
  dataset::TField& customerStatus = *TStamOpl->FieldByName(u"PBSStatus");
  bool result = true;
  TAdvisKladde->First();
  while (!TAdvisKladde->Eof()) {
    std::u16string verdict;
    const std::u16string customer = konto.AsString();
    if (!TStamOpl->FindKey({dataset::Variant(customer)})) {
      verdict = u"FEJL";
      result = false;
    } else if (const std::u16string pbsStatus = customerStatus.AsString(); pbsStatus != u"AKTIV") {
      verdict = pbsStatus;
    } else {
      verdict = u"OK";
      // An empty invoice number is never a duplicate: lines without one
      // would otherwise block every later collection of the customer.
      if (const std::u16string invoice = fakturaNr.AsString(); checkInvoice && !invoice.empty()) {
        if (TAdvisLog2->FindKey({dataset::Variant(customer), dataset::Variant(invoice)})) {
          verdict = u"FEJL_KF";
          result = false;
        }
      }
      if (const std::u16string id = unikID.AsString(); checkUniqueID && !id.empty()) {
        if (FSentByUnikID->FindKey({dataset::Variant(id)})) {
          verdict = u"FEJL_ID";
          result = false;
        }
      }
    }
    // Only a line whose status changes is written (as the field keeps it:
    // a longer status is cut to the field's size).
    verdict.resize(std::min<std::size_t>(verdict.size(), static_cast<std::size_t>(status.Size())));
    if (verdict == status.AsString()) {
      TAdvisKladde->Next();
      continue;
    }
    const std::int32_t line = lineNumber.AsInteger();
    TAdvisKladde->Edit();
    status.SetAsString(verdict);
    TAdvisKladde->Post();
    // A line that no longer passes the draft's filter (the page may show
    // only the lines in error) leaves the view, and the dataset is then on
    // the next line already: moving on would skip that one.
    if (TAdvisKladde->Eof() || lineNumber.AsInteger() <= line) TAdvisKladde->Next();
  }
  return result;
}

void TDM::AddFileLogRow(const std::u16string& FilePath, const std::u16string& FileType) {
  // The writer may not have closed and flushed the file yet.
  Pause(500);
  const std::string content = ReadWholeFile(FilePath);
  const rtl::TDateTime now = Now();
  TFilLog2->Insert();
  try {
    TFilLog2->FieldByName(u"FilType")->SetAsString(FileType);
    TFilLog2->FieldByName(u"FilNavn")->SetAsString(FileNameOf(FilePath).substr(0, 30));
    TFilLog2->FieldByName(u"Dato")->SetAsDateTime(std::floor(now));
    TFilLog2->FieldByName(u"Klokken")->SetAsDateTime(now - std::floor(now));
    // Every byte has its own character, so the stored bytes are the file's.
    TFilLog2->FieldByName(u"FilIndhold")->SetAsString(rtl::AnsiToWide(content));
    TFilLog2->Post();
  } catch (...) {
    TFilLog2->Cancel();
    throw;
  }
  // The newest row is normally the last in date and time order; found by
  // its number it is also found when the clock was set back or two files
  // were logged within the same millisecond.
  const std::int32_t row = TFilLog2->FieldByName(u"RecId")->AsInteger();
  TFilLog->Refresh();
  if (!TFilLog->Locate(u"RecId", row, 0)) TFilLog->Last();
}

void TDM::ClearResultLog() {
  TLogFil2->First();
  while (!TLogFil2->IsEmpty())
    TLogFil2->Delete();
}

void TDM::AddResultLogRow(const std::u16string& Konto, const std::u16string& Tekst,
                          const std::u16string& Status, rtl::Currency Belob, rtl::TDateTime Dato) {
  const rtl::TDateTime now = Now();
  TLogFil2->Insert();
  try {
    TLogFil2->FieldByName(u"Konto")->SetAsString(Konto);
    TLogFil2->FieldByName(u"Tekst")->SetAsString(Tekst);
    TLogFil2->FieldByName(u"Status")->SetAsString(Status);
    TLogFil2->FieldByName(u"Belob")->SetAsCurrency(Belob);
    TLogFil2->FieldByName(u"Dato")->SetAsDateTime(Dato);
    TLogFil2->FieldByName(u"Klokken")->SetAsDateTime(now - std::floor(now));
    TLogFil2->Post();
  } catch (...) {
    TLogFil2->Cancel();
    throw;
  }
}

}  // namespace tolva
