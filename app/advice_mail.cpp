// E-mail advice of a computed collection, and the SMTP sender.

#include "app/advice_mail.h"

#include <cmath>
#include <string>

#include "app/app_helpers.h"
#include "app/data_module.h"
#include "app/email_log.h"
#include "app/reports.h"
#include "app/user_messages.h"
#include "engine/components/database_component.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/format_float.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/qt_text.h"

namespace tolva {

namespace {

const std::u16string Hyphens(78, u'-');

// The longest a batch of an advice run's log rows stays open; and the
// time of a send after which its row is committed at once (the server is
// not one that answers at once).
constexpr auto LogCommitMs = std::chrono::milliseconds(200);
constexpr auto SlowSendMs = std::chrono::milliseconds(20);

std::string Utf8(const std::u16string& Text) {
  return ui::QStr(Text).toStdString();
}

// One advice line: a heading, the invoice number and the amount.
std::u16string AdviceLine(const std::u16string& Heading, const std::u16string& FakturaNr,
                          double Amount) {
  return Heading + PadRight(FakturaNr, u' ', 12) + u"  Kr. " +
         PadLeft(AdviceAmount(Amount), u' ', 15);
}

}  // namespace

std::u16string AdviceSummary(std::int32_t MailsOk, std::int32_t MailsFailed) {
  // The opening says what happened: a run that sent nothing never says
  // that mail was sent.
  std::u16string opening = u"E-mail er nu sendt, kontroller e-mail log for evt. fejl.";
  if (MailsOk == 0 && MailsFailed == 0)
    opening =
        u"Der er ikke sendt nogen e-mail: ingen kunde i beregningen har en e-mail adresse og "
        u"e-mail advisering slået til.";
  else if (MailsOk == 0)
    opening =
        u"Der er ikke sendt nogen e-mail. Kontroller e-mail setup under Tilpasning; årsagen til "
        u"hver fejl står i programmets log (tolva.log).";
  return opening + u"\r\rEmail der er OK..:   " + rtl::AnsiToWide(std::to_string(MailsOk)) +
         u"\rEmail der er Fejl:   " + rtl::AnsiToWide(std::to_string(MailsFailed)) + u"\r";
}

std::u16string AdviceAmount(double Amount) {
  return rtl::AnsiToWide(
      rtl::FormatFloat("###,###,##0.00", std::fabs(Amount), *rtl::FormatSettings()));
}

std::u16string CustomerFilter(const std::u16string& Konto) {
  std::u16string text = u"Konto='";
  for (char16_t c : Konto) {
    text += c;
    if (c == u'\'') text += u'\'';
  }
  return text + u"'";
}

TAdviceMail::TAdviceMail(TDM& DM, TReports& Reports) : FDM(DM), FReports(Reports) {}

void TAdviceMail::BeginRun() {
  if (Hooks.SetStatusText) Hooks.SetStatusText(u"Adviseringer sendes via e-mail. Vent....");
  if (Hooks.SetBuildFileEnabled) Hooks.SetBuildFileEnabled(false);
  if (Hooks.SetGridEnabled) Hooks.SetGridEnabled(false);
  MailsOk = 0;
  MailsFailed = 0;
  FDM.TStamOpl2->SetIndexName(u"KontoIdx");
}

void TAdviceMail::EndRun(bool AnySent) {
  if (Hooks.SetGridEnabled) Hooks.SetGridEnabled(true);
  // The status says mail was sent only when some was.
  if (Hooks.SetStatusText)
    Hooks.SetStatusText(AnySent ? u"Adviseringer er sendt via e-mail."
                                : u"Ingen adviseringer er sendt.");
  if (Hooks.SetBuildFileEnabled) Hooks.SetBuildFileEnabled(true);
}

void TAdviceMail::BuildAdvice(const TMailSettings& Settings, const std::u16string& Konto,
                              const std::u16string& Navn, const std::u16string& DateText,
                              double Amount) {
  AdviceMemo = {u"Konto: " + Konto, u"Navn.: " + Navn,
                u"Nedenstående transaktioner trækkes/indsættes d. " + DateText, Hyphens};
  // The customer's lines by a range on the customer number (the index is
  // blind to case; the number must match exactly), in the index's order.
  morvat::TMORVATTable& lines = *FDM.TAdvisDeb2;
  lines.SetIndexName(u"KontoIdx");
  lines.SetRange({dataset::Variant(Konto)}, {dataset::Variant(Konto)});
  try {
    for (lines.First(); !lines.Eof(); lines.Next()) {
      if (lines.FieldByName(u"Konto")->AsString() != Konto) continue;
      if (lines.FieldByName(u"PBSOpkDato")->AsString() != DateText) continue;
      const std::u16string fakturaNr = lines.FieldByName(u"FakturaNr")->AsString();
      const double belob = lines.FieldByName(u"Belob")->AsFloat();
      if (Settings.PostText)
        AdviceMemo.push_back(
            AdviceLine(lines.FieldByName(u"Tekst")->AsString() + u" ", fakturaNr, belob));
      else if (belob < 0)
        AdviceMemo.push_back(AdviceLine(u"Kreditnota..........: ", fakturaNr, belob));
      else
        AdviceMemo.push_back(AdviceLine(u"Faktura.............: ", fakturaNr, belob));
    }
  } catch (...) {
    lines.CancelRange();
    throw;
  }
  lines.CancelRange();
  AdviceMemo.push_back(Hyphens);
  AdviceMemo.push_back((Amount < 0 ? u"Samlet udbetaling kr. " : u"Samlet opkrævning kr. ") +
                       PadLeft(AdviceAmount(Amount), u' ', 33));
  AdviceMemo.insert(AdviceMemo.end(), {u"", u"", u"", u"Med venlig hilsen"});
  AdviceMemo.push_back(Settings.FirmaNavn);
}

void TAdviceMail::AddLogRow(const std::u16string& Status, const std::u16string& Konto,
                            const std::u16string& Subject, const std::u16string& Recipients,
                            std::chrono::steady_clock::duration SendTime) {
  morvat::TMORVATDatabase& database = *FDM.Database;
  if (FBatchLog && !FLogBatchStart && !database.InTransaction()) {
    database.StartTransaction();
    FLogBatchStart = std::chrono::steady_clock::now();
  }
  AddEmailLogRow(FDM, Status, Konto, {}, AdviceMemo, Subject, Recipients);
  if (FLogBatchStart &&
      (SendTime >= SlowSendMs || std::chrono::steady_clock::now() - *FLogBatchStart >= LogCommitMs))
    CommitLogRows();
}

void TAdviceMail::CommitLogRows() {
  if (!FLogBatchStart) return;
  // Written to the system as a row posted outside a transaction is, with
  // the session's own flushing: the batch adds no wait for the disk that
  // the rows posted one by one would not have.
  if (FDM.Database->InTransaction()) FDM.Database->Commit(/*ForceFlush=*/false);
  FLogBatchStart.reset();
}

void TAdviceMail::SendAdviceMails(bool ShowSummary) {
  BeginRun();
  morvat::TMORVATQuery& collection = *FDM.QueryOpk;
  morvat::TMORVATTable& customers = *FDM.TStamOpl2;
  // Nothing changes the settings row while a run sends.
  const TMailSettings settings = ReadSettings();
  FBatchLog = true;
  try {
    for (collection.First(); !collection.Eof(); collection.Next()) {
      if (Hooks.RepaintGrid) Hooks.RepaintGrid();
      const std::u16string konto = collection.FieldByName(u"Konto")->AsString();
      if (!customers.FindKey({dataset::Variant(konto)})) continue;
      const std::u16string email = customers.FieldByName(u"Email")->AsString();
      if (email.empty() || !customers.FieldByName(u"SendEmail")->AsBoolean()) continue;
      const std::u16string dateText = collection.FieldByName(u"PbsOpkDato")->AsString();
      BuildAdvice(settings, konto, customers.FieldByName(u"Navn")->AsString(), dateText,
                  collection.FieldByName(u"Beløb")->AsFloat());
      SendMemo(settings, email, u"Nets transaktioner pr. " + dateText, konto, false);
    }
  } catch (...) {
    // The rows of the mails sent stay; the failure goes on.
    FBatchLog = false;
    try {
      CommitLogRows();
    } catch (...) {
      // Not to be written: the transaction is given up, the first failure
      // told.
      if (FDM.Database->InTransaction()) FDM.Database->Rollback();
      FLogBatchStart.reset();
    }
    throw;
  }
  FBatchLog = false;
  CommitLogRows();
  if (ShowSummary) ui::ShowMessage(ui::QStr(AdviceSummary(MailsOk, MailsFailed)));
  EndRun(MailsOk > 0);
}

void TAdviceMail::SendAdviceViaOutlook() {
  BeginRun();
  morvat::TMORVATQuery& advice = *FDM.QueryAdvis;
  morvat::TMORVATQuery& forms = *FDM.QueryOpk3;
  morvat::TMORVATTable& customers = *FDM.TStamOpl2;
  bool anySent = false;
  for (advice.First(); !advice.Eof(); advice.Next()) {
    const std::u16string konto = advice.FieldByName(u"Konto")->AsString();
    if (!customers.FindKey({dataset::Variant(konto)})) continue;
    if (customers.FieldByName(u"Email")->AsString().empty() ||
        !customers.FieldByName(u"SendEmail")->AsBoolean())
      continue;
    forms.SetFiltered(false);
    forms.SetFilterText(CustomerFilter(konto));
    forms.SetFiltered(true);
    // The form lists the customer's lines of the collection, which holds
    // active customers only: a customer it leaves out gets no empty form.
    if (forms.IsEmpty()) continue;
    FReports.ReceiptMemo = {u"Sendt via Outlook, se kopi i Sendt post."};
    FReports.PrintReport(AdviceFormReport, true);
    anySent = true;
  }
  // The collection's other readers (report 110) see it whole again.
  forms.SetFiltered(false);
  EndRun(anySent);
}

TAdviceMail::TMailSettings TAdviceMail::ReadSettings() {
  morvat::TMORVATTable& system = *FDM.TSystem;
  system.First();
  const auto setting = [&](const char16_t* Name) {
    return Utf8(system.FieldByName(Name)->AsString());
  };
  TMailSettings settings;
  settings.Smtp.Host = setting(u"EmailHost");
  settings.Smtp.Port = system.FieldByName(u"EmailPort")->AsInteger();
  settings.Smtp.User = setting(u"EmailUserID");
  settings.Smtp.Password = setting(u"EmailPassword");
  settings.FromAddress = setting(u"EmailFra");
  settings.FromName = setting(u"EmailNavn");
  settings.BlindCopies = setting(u"EmailBCC");
  settings.PostText = system.FieldByName(u"BenytPostTxt")->AsBoolean();
  settings.FirmaNavn = system.FieldByName(u"FirmaNavn")->AsString();
  return settings;
}

bool TAdviceMail::SendMail(const std::u16string& Recipients, const std::u16string& Subject,
                           const std::u16string& Konto, bool Test) {
  return SendMemo(ReadSettings(), Recipients, Subject, Konto, Test);
}

bool TAdviceMail::SendMemo(const TMailSettings& Settings, const std::u16string& Recipients,
                           const std::u16string& Subject, const std::u16string& Konto, bool Test) {
  mail::TMailMessage message;
  message.FromAddress = Settings.FromAddress;
  message.FromName = Settings.FromName;
  message.Recipients = Utf8(Recipients);
  message.Subject = Utf8(Subject);
  message.Body = Utf8(MemoText(AdviceMemo));
  mail::TSmtpResult result;
  const auto sendStart = std::chrono::steady_clock::now();
  try {
    result = mail::SendThroughSmtp(Settings.Smtp, message, Settings.BlindCopies);
  } catch (const rtl::Exception& error) {
    result.Sent = false;
    result.Error = error.Message();
  }
  // Why a mail did not go goes to the program's log; the e-mail log's text
  // keeps the advice itself.
  if (!result.Sent)
    LogProgramLine(u"E-mail til " + Recipients +
                   (Konto.empty() ? u"" : u" (konto " + Konto + u")") + u" er ikke sendt: " +
                   ui::U16(QString::fromUtf8(result.Error.c_str())));
  if (Test) {
    ShowPopup(result.Sent ? u"OK ved afsendelse af e-mail" : u"Fejl ved afsendelse af e-mail",
              4000);
    return result.Sent;
  }
  AddLogRow(result.Sent ? u"OK" : u"Fejl", Konto, Subject, Recipients,
            std::chrono::steady_clock::now() - sendStart);
  ++(result.Sent ? MailsOk : MailsFailed);
  return result.Sent;
}

void TAdviceMail::SendTestMail() {
  QString answer;
  if (!ui::InputQuery(QStringLiteral("Test e-mail."), QStringLiteral("Indtast e-mail adresse"),
                      answer))
    return;
  answer.truncate(200);
  if (answer.isEmpty()) return;
  morvat::TMORVATQuery& collection = *FDM.QueryOpk;
  const std::u16string dateText = collection.Active() && !collection.IsEmpty()
                                      ? collection.FieldByName(u"PbsOpkDato")->AsString()
                                      : std::u16string();
  AdviceMemo = {u"Konto: XXXX",
                u"Navn.: Test konto",
                u"Nedenstående transaktioner trækkes/indsættes d. " + dateText,
                Hyphens,
                AdviceLine(u"Faktura.............: ", u"1001", 1234),
                AdviceLine(u"Kreditnota..........: ", u"2001", 567),
                Hyphens,
                u"Samlet opkrævning kr. " + PadLeft(AdviceAmount(667), u' ', 33),
                u"",
                u"",
                u"",
                u"Med venlig hilsen",
                SystemText(FDM, u"FirmaNavn")};
  SendMail(ui::U16(answer), u"E-Mail test", {}, true);
}

}  // namespace tolva
