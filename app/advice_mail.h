#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/mail/smtp.h"

namespace tolva {

class TDM;
class TReports;

// What the advice runs do to the collection page of the main window; each
// hook may be left unset.
struct TAdviceMailHooks {
  // Status bar panel 2.
  std::function<void(const std::u16string& Text)> SetStatusText;
  // "Dan fil til Nets".
  std::function<void(bool Enabled)> SetBuildFileEnabled;
  // The collection grid: disabled, with the row in work highlighted, while
  // a run sends; enabled with its usual options after.
  std::function<void(bool Enabled)> SetGridEnabled;
  // Repaints the grid's highlighted row (the collection row in work).
  std::function<void()> RepaintGrid;
};

// The e-mail advice of a computed collection: a plain-text notice per
// customer and collection date over SMTP, or the advice form (report 300)
// as a PDF through the sendmail program; and the one SMTP sender, also
// used by the settings page's test e-mail.
class TAdviceMail {
 public:
  TAdviceMail(TDM& DM, TReports& Reports);

  TAdviceMailHooks Hooks;

  // The lines of the advice memo: the body that SendMail sends.
  std::vector<std::u16string> AdviceMemo;

  // The counters of the last advice run.
  std::int32_t MailsOk = 0;
  std::int32_t MailsFailed = 0;

  // One mail per row of the collection (QueryOpk) whose customer has an
  // address and wants mail; the summary after when ShowSummary.
  void SendAdviceMails(bool ShowSummary);
  // Report 300 through the print routing for every customer with draft
  // lines of the computed collection who has an address and wants mail.
  void SendAdviceViaOutlook();

  // Sends the advice memo to Recipients over SMTP with the settings of the
  // settings row, on a connection of its own. A test send tells the user
  // with a popup for 4000 ms and is neither logged nor counted; any other
  // ends in exactly one e-mail log row and one count: "OK" when the server
  // accepted the message, else "Fejl". True when accepted.
  bool SendMail(const std::u16string& Recipients, const std::u16string& Subject,
                const std::u16string& Konto, bool Test);

  // The settings page's "Send test e-mail": asks for an address (at most
  // 200 characters; none ends the command) and sends it a sample notice
  // with the subject "E-Mail test".
  void SendTestMail();

 private:
  // What a send takes from the settings row, and the advice's own fields
  // of it.
  struct TMailSettings {
    mail::TSmtpSettings Smtp;
    std::string FromAddress, FromName, BlindCopies;
    bool PostText = false;
    std::u16string FirmaNavn;
  };
  // The settings row as it stands now.
  TMailSettings ReadSettings();
  // SendMail with the settings given (a run reads the row once for all its
  // mails).
  bool SendMemo(const TMailSettings& Settings, const std::u16string& Recipients,
                const std::u16string& Subject, const std::u16string& Konto, bool Test);

  void BeginRun();
  // AnySent: whether any advice went, which the status says.
  void EndRun(bool AnySent);
  // The log rows of an advice run are written in transactions of their own
  // (when the caller has none), so that a server that answers at once does
  // not have the log's files written for every mail: a row is committed at
  // once after a send that took SlowSendMs or more (a real server's), else
  // with the batch once the batch is LogCommitMs old, and at the end of the
  // run. A row thus waits for its commit at most LogCommitMs plus the time
  // of one send. A commit hands the rows to the system as a row posted
  // outside a transaction is handed, flushed to the disk only when the
  // session forces flushes.
  void AddLogRow(const std::u16string& Status, const std::u16string& Konto,
                 const std::u16string& Subject, const std::u16string& Recipients,
                 std::chrono::steady_clock::duration SendTime);
  void CommitLogRows();

  // While an advice run sends: its log rows are batched.
  bool FBatchLog = false;
  // Since when the batch's open transaction stands; nothing when none.
  std::optional<std::chrono::steady_clock::time_point> FLogBatchStart;
  void BuildAdvice(const TMailSettings& Settings, const std::u16string& Konto,
                   const std::u16string& Navn, const std::u16string& DateText, double Amount);

  TDM& FDM;
  TReports& FReports;
};

// The summary after an advice run, lines ended by a lone CR.
std::u16string AdviceSummary(std::int32_t MailsOk, std::int32_t MailsFailed);

// An amount as the advice shows it: "###,###,##0.00" under the process's
// separators, without sign.
std::u16string AdviceAmount(double Amount);

// The text of a filter that takes the rows of one customer number: the
// number in quotes, a quote inside it doubled.
std::u16string CustomerFilter(const std::u16string& Konto);

}  // namespace tolva
