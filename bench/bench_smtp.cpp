// Links: morvat_mail
// 1,000 advice mails sent to a loopback SMTP sink that answers at once
// (bench/smtp_sink.h), each on a connection of its own:
//
//   OurSmtp      the mail layer's SMTP route: the message checked, built
//                (GMime's bytes, a plain-text message written directly)
//                and sent through libcurl;
//   Libcurl      libcurl alone sending the same messages, built before the
//                run, with the fewest options a send needs.
//
// Both run in one benchmark, in turns. The ratio printed: our route's time
// over libcurl's.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_times.h"
#include "bench/libcurl_smtp.h"
#include "bench/smtp_sink.h"
#include "platform/mail/mail_message.h"
#include "platform/mail/smtp.h"

namespace {

constexpr int MailCount = 1'000;

const TBenchRatios Ratios("libcurl's", {{"OurSmtp", "Libcurl"}});

struct TMails {
  TSmtpSink Sink;
  std::vector<mail::TMailMessage> Messages;
  // The same messages as libcurl gets them.
  std::vector<std::string> Bytes;
  // Messages sent so far, all of which the sink must have received.
  std::int64_t Sent = 0;

  TMails() {
    for (int i = 0; i < MailCount; ++i) {
      const std::string account = std::to_string(100000 + i);
      mail::TMailMessage m;
      m.FromName = "Ærø Data";
      m.FromAddress = "advis@aeroe.example";
      m.Recipients = "kunde" + account + "@example.dk";
      m.Subject = "Nets transaktioner pr. 14.03.2025";
      m.Body = "Konto: " + account +
               "\r\n"
               "Navn.: Kunde " +
               account +
               " ApS\r\n"
               "Nedenstående transaktioner trækkes/indsættes d. 14.03.2025\r\n" +
               std::string(78, '-') +
               "\r\n"
               "Faktura.............: F" +
               account + "       Kr.        1.234,50\r\n" + std::string(78, '-') +
               "\r\n"
               "Samlet opkrævning kr.                          1.234,50\r\n"
               "\r\n\r\n\r\n"
               "Med venlig hilsen\r\n"
               "Ærø Data\r\n";
      Messages.push_back(m);
      Bytes.push_back(mail::BuildMessage(m, mail::TLineEnd::CRLF));
    }
  }
};

TMails& Mails() {
  static TMails mails;
  return mails;
}

// Each side sends all messages once; one side after the other within an
// iteration, in turns first, so that a machine busy with other work slows
// both alike.
void SendOurs(TMails& Mails) {
  const mail::TSmtpSettings settings{"127.0.0.1", Mails.Sink.Port(), "", ""};
  for (const mail::TMailMessage& m : Mails.Messages) {
    const mail::TSmtpResult result = mail::SendThroughSmtp(settings, m, "");
    if (!result.Sent) throw std::runtime_error(result.Error);
    ++Mails.Sent;
  }
}

void SendWithLibcurl(TMails& Mails) {
  const std::string url = "smtp://127.0.0.1:" + std::to_string(Mails.Sink.Port());
  for (int i = 0; i < MailCount; ++i) {
    SendOneWithLibcurl(url, "<advis@aeroe.example>", "<" + Mails.Messages[i].Recipients + ">",
                       Mails.Bytes[i]);
    ++Mails.Sent;
  }
}

void BM_SendMails(benchmark::State& State) {
  TMails& mails = Mails();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TBenchLaps ours, theirs;
  bool oursFirst = true;
  const auto lap = [&](TBenchLaps& Laps, void (*Send)(TMails&)) {
    const auto start = std::chrono::steady_clock::now();
    Send(mails);
    Laps.Add(SecondsSince(start));
  };
  for (auto _ : State) {
    if (oursFirst) lap(ours, &SendOurs);
    lap(theirs, &SendWithLibcurl);
    if (!oursFirst) lap(ours, &SendOurs);
    oursFirst = !oursFirst;
  }
  BenchTimes().Note(State, "Libcurl", theirs, MailCount);
  BenchTimes().Note(State, "OurSmtp", ours, MailCount);
  State.SetItemsProcessed(static_cast<std::int64_t>(State.iterations()) * MailCount * 2);
}
BENCHMARK(BM_SendMails)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Mails();  // the sink and the messages before the timed runs
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::int64_t expected = Mails().Sent;
  if (Mails().Sink.Messages() != expected) {
    std::fprintf(stderr, "the sink received %lld messages, not %lld\n",
                 static_cast<long long>(Mails().Sink.Messages()), static_cast<long long>(expected));
    return 1;
  }
  return 0;
}
