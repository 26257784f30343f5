// Links: morvat_app
// The e-mail advice of a computed collection: 1,000 active customers with an
// address and one draft line each, every mail sent to a loopback SMTP sink
// that answers at once (bench/smtp_sink.h), each on a connection of its own:
//
//   SendAdviceMails  the application's run: the collection walked, each
//                    customer found, its lines taken by a range on the
//                    customer number, the notice built, sent through the
//                    mail layer and logged in the e-mail log;
//   Libcurl          libcurl alone sending 1,000 notices of the same form,
//                    built before the run, with the fewest options a send
//                    needs.
//
// Both run in one benchmark, in turns. The ratio printed: the application's
// time over libcurl's (the goal: at most 1.3).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/advice_mail.h"
#include "app/reports.h"
#include "bench/bench_times.h"
#include "bench/bench_tolva_data.h"
#include "bench/libcurl_smtp.h"
#include "bench/smtp_sink.h"
#include "engine/components/query_component.h"
#include "platform/dataset/fields.h"
#include "platform/mail/mail_message.h"
#include "platform/rtl/format_settings.h"

namespace {

constexpr int MailCount = 1'000;

const TBenchRatios Ratios("libcurl's", {{"SendAdviceMails", "Libcurl"}});

struct TAdviceRun {
  TSmtpSink Sink;
  tolva_bench::TTolvaData Data{"bench_advice_mail", /*Filled=*/false};
  tolva::TDM* DM = Data.DM.get();
  std::unique_ptr<tolva::TReports> Reports;
  std::unique_ptr<tolva::TAdviceMail> Advice;
  // The notices as libcurl gets them.
  std::vector<std::string> Bytes;
  std::vector<std::string> Recipients;
  std::int64_t Sent = 0;

  TAdviceRun() {
    // Danish formats, as the program keeps them after any report.
    tolva::SetReportFormats();
    rtl::TFormatSettings formats = *rtl::FormatSettings();
    formats.ThousandSeparator = '.';
    rtl::SetFormatSettings(formats);
    Fill();
    Reports = std::make_unique<tolva::TReports>(*DM, rtl::WideOf(Data.Folder.string() + "/"));
    Advice = std::make_unique<tolva::TAdviceMail>(*DM, *Reports);
  }

  void Fill() {
    dataset::TDataSet& system = *DM->TSystem;
    system.First();
    system.Edit();
    system.FieldByName(u"FirmaNavn")->SetAsString(u"Ærø Data ApS");
    system.FieldByName(u"EmailFra")->SetAsString(u"advis@aeroe.example");
    system.FieldByName(u"EmailNavn")->SetAsString(u"Ærø Data");
    system.FieldByName(u"EmailHost")->SetAsString(u"127.0.0.1");
    system.FieldByName(u"EmailPort")->SetAsInteger(Sink.Port());
    system.Post();
    const rtl::TDateTime due = rtl::EncodeDate(2025, 3, 14);
    morvat::TMORVATTable& customers = *DM->TStamOpl2;
    morvat::TMORVATTable& draft = *DM->TAdvisDeb2;
    for (int c = 0; c < MailCount; ++c) {
      const std::string account = std::to_string(100000 + c);
      const std::u16string konto = rtl::WideOf(account);
      customers.Append();
      customers.FieldByName(u"Konto")->SetAsString(konto);
      customers.FieldByName(u"Navn")->SetAsString(u"Kunde " + konto + u" ApS");
      customers.FieldByName(u"PBSStatus")->SetAsString(u"AKTIV");
      customers.FieldByName(u"Email")->SetAsString(u"kunde" + konto + u"@example.dk");
      customers.FieldByName(u"SendEmail")->SetAsBoolean(true);
      customers.Post();
      draft.Append();
      draft.FieldByName(u"Konto")->SetAsString(konto);
      draft.FieldByName(u"Tekst")->SetAsString(u"Faktura");
      draft.FieldByName(u"FakturaNr")->SetAsString(u"F" + konto);
      draft.FieldByName(u"Belob")->SetAsFloat(1234.5);
      draft.FieldByName(u"PBSOpkDato")->SetAsDateTime(due);
      draft.Post();

      mail::TMailMessage m;
      m.FromName = "Ærø Data";
      m.FromAddress = "advis@aeroe.example";
      m.Recipients = "kunde" + account + "@example.dk";
      m.Subject = "Nets transaktioner pr. 14.03.2025";
      const std::string hyphens(78, '-');
      m.Body = "Konto: " + account + "\r\nNavn.: Kunde " + account +
               " ApS\r\nNedenstående transaktioner trækkes/indsættes d. 14.03.2025\r\n" + hyphens +
               "\r\nFaktura.............: F" + account + "       Kr.        1.234,50\r\n" +
               hyphens +
               "\r\nSamlet opkrævning kr.                          1.234,50\r\n\r\n\r\n\r\n"
               "Med venlig hilsen\r\nÆrø Data ApS\r\n";
      Bytes.push_back(mail::BuildMessage(m, mail::TLineEnd::CRLF));
      Recipients.push_back("<" + m.Recipients + ">");
    }
    morvat::TMORVATQuery& collection = *DM->QueryOpk;
    for (const char16_t* line :
         {u"SELECT Konto, Navn, PbsOpkDato, Sum(Belob) Beløb, Count(*) Antal",
          u"FROM AdvisDeb, StamOpl", u"WHERE UPPER(AdvisDeb.Konto) = UPPER(StamOpl.Konto)",
          u"AND UPPER(StamOpl.PBSStatus) = UPPER('AKTIV')", u"GROUP BY 1,2,3", u"ORDER BY 3,1"})
      collection.SQL().Add(line);
    collection.Open();
  }
};

TAdviceRun& Run() {
  static TAdviceRun run;
  return run;
}

void SendAdvice(TAdviceRun& Run) {
  Run.Advice->SendAdviceMails(false);
  if (Run.Advice->MailsOk != MailCount) throw std::runtime_error("advice mails failed");
  Run.Sent += MailCount;
}

void SendWithLibcurl(TAdviceRun& Run) {
  const std::string url = "smtp://127.0.0.1:" + std::to_string(Run.Sink.Port());
  for (int i = 0; i < MailCount; ++i) {
    SendOneWithLibcurl(url, "<advis@aeroe.example>", Run.Recipients[i], Run.Bytes[i]);
    ++Run.Sent;
  }
}

void BM_AdviceMails(benchmark::State& State) {
  TAdviceRun& run = Run();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TBenchLaps ours, theirs;
  bool oursFirst = true;
  const auto lap = [&](TBenchLaps& Laps, void (*Send)(TAdviceRun&)) {
    const auto start = std::chrono::steady_clock::now();
    Send(run);
    Laps.Add(SecondsSince(start));
  };
  for (auto _ : State) {
    if (oursFirst) lap(ours, &SendAdvice);
    lap(theirs, &SendWithLibcurl);
    if (!oursFirst) lap(ours, &SendAdvice);
    oursFirst = !oursFirst;
  }
  BenchTimes().Note(State, "Libcurl", theirs, MailCount);
  BenchTimes().Note(State, "SendAdviceMails", ours, MailCount);
  State.SetItemsProcessed(static_cast<std::int64_t>(State.iterations()) * MailCount * 2);
}
BENCHMARK(BM_AdviceMails)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Run();  // the sink, the data and the notices before the timed runs
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::int64_t expected = Run().Sent;
  if (Run().Sink.Messages() != expected) {
    std::fprintf(stderr, "the sink received %lld messages, not %lld\n",
                 static_cast<long long>(Run().Sink.Messages()), static_cast<long long>(expected));
    return 1;
  }
  return 0;
}
