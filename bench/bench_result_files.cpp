// Links: morvat_app
// Reading a Nets payment file of 10,000 lines and applying it, on the
// application's data of bench_tolva_data.h (10,000 customers), a clock that
// never sleeps, the result log holding the previous file's 10,000 rows and
// the file log 1,000 earlier payment files:
//   ReadAndApplyPayments  ReadNetsFile (the file read and checked, the
//                         result log emptied, the file log searched for the
//                         name and for a file of the same bytes, a row per
//                         payment with its customer's name, the file
//                         logged, archived with a checked copy and deleted)
//                         and the payment apply (each row's customer found
//                         and updated, a journal row, the row marked, the
//                         batch number raised), through the data module's
//                         datasets;
//   CursorReadAndApply    the same finds, inserts, updates and deletes
//                         straight on TMORVATCursor, with the same reading
//                         of the file's lines and the same archive copy and
//                         delete; the reading in one transaction and the
//                         apply in another, as the application does (both in
//                         one transaction take longer: a walk that locks
//                         each row after 10,000 deletes and 10,000 inserts
//                         in the same transaction).
// Each iteration reads a new file (another name, other bytes and size, so
// that no question is asked); items are payment lines. At the end the ratio
// is printed: the application's time over the cursors' (the goal: at most
// 1.5); reading plus applying is to take under a second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/nets/result_files.h"
#include "bench/bench_dialogs.h"
#include "bench/bench_times.h"
#include "bench/bench_tolva_data.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/database_manager.h"
#include "platform/ui/application.h"

namespace {

using namespace morvat;
using tolva_bench::TTolvaData;

constexpr std::int32_t PaymentLineCount = tolva_bench::CustomerCount;
constexpr std::int32_t EarlierFileCount = 1'000;

TTolvaData* GData = nullptr;
TTolvaData& Data() {
  return *GData;
}
std::unique_ptr<tolva::TNetsResults> GResults;

const TBenchRatios CursorRatios("the cursors' own finds, inserts and updates",
                                {{"ReadAndApplyPayments", "CursorReadAndApply"}});

std::string Digits(std::int64_t Value, std::size_t Width) {
  std::string text = std::to_string(Value);
  return std::string(Width > text.size() ? Width - text.size() : 0, '0') + text;
}

// A payment file of the round: one line per customer (payments, a payout in
// ten, a rejection in fifty, a cancelled agreement in a hundred), then as
// many closing lines as the round's number, so that every round's file
// differs in size from the others, and the end record (BS992) last: the
// reader refuses a file without one as cut off.
std::string PaymentFile(int Round) {
  std::string bytes = "BS002" + Digits(Round, 8) + "000" + "0602" + std::string(60, ' ') + "\r\n";
  for (std::int32_t c = 1; c <= PaymentLineCount; ++c) {
    const char* code = c % 100 == 0 ? "0540" : c % 50 == 0 ? "0530" : c % 10 == 0 ? "0585" : "0580";
    const char* sign = c % 10 == 0 ? "-" : "+";
    bytes +=
        "BS042"
        "00012345" +
        std::string(code) + "00000000" + Digits(c, 15) + "000000000" + "250310" + sign +
        Digits(10000 + c, 13) + std::string(11, ' ') + "\r\n";
  }
  for (int n = 0; n <= Round; ++n)
    bytes +=
        "BS092"
        "00012345"
        "0000" +
        std::string(63, '0') + "\r\n";
  bytes += "BS992"
           "00012345"
           "000"
           "0602" +
           std::string(60, ' ') + "\r\n";
  return bytes;
}

std::string Folder(const char* Sub) {
  return Data().Folder.string() + "/" + Sub;
}

int GRound = 0;

// Puts the next round's file into the receive folder and names it in the
// settings; the archive copies of earlier rounds go.
std::string PrepareRound() {
  ++GRound;
  std::filesystem::remove_all(Folder("FilKopi"));
  std::filesystem::create_directories(Folder("FilKopi"));
  const std::string path = Folder("Modtag") + "/BET" + std::to_string(GRound) + ".L03";
  std::ofstream(path, std::ios::binary) << PaymentFile(GRound);
  return path;
}

void SetFileSetting(const std::string& Path) {
  morvat::TMORVATTable& settings = *Data().DM->TSystem;
  settings.First();
  settings.Edit();
  settings.FieldByName(u"TmpFilnavn")->SetAsString(rtl::AnsiToWide(Path));
  settings.Post();
}

// The file log's earlier files and the result log of the previous file.
void FillLogs() {
  tolva::TDM& dm = *Data().DM;
  std::filesystem::create_directories(Folder("Modtag"));
  morvat::TMORVATTable& log = *dm.TFilLog2;
  dm.Database->StartTransaction();
  for (std::int32_t n = 0; n < EarlierFileCount; ++n) {
    log.Append();
    log.FieldByName(u"FilType")
        ->SetAsString(n % 4 == 0 ? u"Aftaler modtaget" : u"Indbetalinger modtaget");
    log.FieldByName(u"FilNavn")->SetAsString(rtl::WideOf("TIDLIGERE" + std::to_string(n)));
    log.FieldByName(u"Dato")->SetAsDateTime(tolva_bench::BenchToday() - n);
    log.FieldByName(u"Klokken")->SetAsDateTime(0.5);
    std::string content;
    for (int line = 0; line < 5 + n % 50; ++line)
      content +=
          "BS042"
          "00012345"
          "0580" +
          Digits(n * 100 + line, 60) + "\r\n";
    log.FieldByName(u"FilIndhold")->SetAsString(rtl::AnsiToWide(content));
    log.Post();
  }
  dm.Database->Commit();
  SetFileSetting(PrepareRound());
  if (!GResults->ReadNetsFile()) std::abort();
}

void BM_ReadAndApplyPayments(benchmark::State& State) {
  TimeLaps(
      State, "ReadAndApplyPayments", PaymentLineCount, [] { SetFileSetting(PrepareRound()); },
      [&] {
        if (!GResults->ReadNetsFile() || GResults->FileKind() != tolva::TNetsFileKind::Payments)
          State.SkipWithError("the file was not read");
        if (!GResults->ApplyPaymentRows()) State.SkipWithError("no row was refused");
      });
}
BENCHMARK(BM_ReadAndApplyPayments)->Unit(benchmark::kMillisecond);

// A cursor on a table of the data in an index's order, with a record
// buffer and a key buffer.
struct TBenchCursor {
  TBenchCursor(const char* Table, const char* Index) : Cursor(*Data().DM->Database->Handle()) {
    Cursor.SetTableName(Table);
    Cursor.OpenCursor();
    if (*Index != 0) Cursor.SetIndexName(Index);
    Record.resize(static_cast<std::size_t>(Cursor.RecordSize()));
    Key.resize(Record.size());
  }
  ~TBenchCursor() { Cursor.CloseCursor(false); }
  std::int32_t Field(const char* Name) const {
    return Cursor.GetFieldDefinitionByName(Name).FieldNum;
  }
  bool Find(std::int32_t KeyField, const char* Value) {
    Cursor.ClearRecord(Key.data());
    Cursor.PutField(KeyField, Key.data(), Value);
    return Cursor.Find(false, Key.data(), 1, false, 0, Record.data());
  }
  void Modify() { Cursor.GetCurrentRecord(Record.data(), /*LockIt=*/true); }
  void Post() { Cursor.ModifyRecord(Record.data(), true, true, false); }
  void Append() { Cursor.AppendRecord(Record.data(), true, true, false, false, false); }

  TMORVATCursor Cursor;
  std::vector<std::uint8_t> Record;
  std::vector<std::uint8_t> Key;
};

std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The archive copy as the reader makes it: written, flushed, read back.
void ArchiveCopy(const std::string& Path, const std::string& Bytes) {
  const std::string copy =
      Folder("FilKopi") + "/20250305_120000_" + std::filesystem::path(Path).filename().string();
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, Bytes.data(), Bytes.size()) != static_cast<ssize_t>(Bytes.size()) ||
      ::fsync(fd) != 0 || ::close(fd) != 0 || ReadFile(copy) != Bytes)
    std::abort();
  ::unlink(Path.c_str());
}

void BM_CursorReadAndApply(benchmark::State& State) {
  std::string path;
  const auto round = [&] {
    TMORVATDatabaseManager& database = *Data().DM->Database->Handle();
    const std::string bytes = ReadFile(path);
    const tolva::TResultFileContent content = tolva::ReadResultFileContent(bytes);
    TBenchCursor results("LogFil", "");
    TBenchCursor customers("StamOpl", "KontoIdx");
    TBenchCursor fileLog("FilLog", "FilDatoKlIdx");
    TBenchCursor journal("DebJour", "");
    TBenchCursor settings("System", "");
    const std::int32_t rKonto = results.Field("Konto"), rTekst = results.Field("Tekst"),
                       rStatus = results.Field("Status"), rBelob = results.Field("Belob"),
                       rDato = results.Field("Dato"), rKlokken = results.Field("Klokken");
    const std::int32_t cKonto = customers.Field("Konto"), cNavn = customers.Field("Navn"),
                       cSidste = customers.Field("SidsteStatus");
    const std::int32_t fType = fileLog.Field("FilType"), fNavn = fileLog.Field("FilNavn"),
                       fDato = fileLog.Field("Dato"), fKlokken = fileLog.Field("Klokken"),
                       fIndhold = fileLog.Field("FilIndhold");
    const std::int32_t jKonto = journal.Field("Konto"), jDato = journal.Field("Dato"),
                       jBilag = journal.Field("Bilag"), jTekst = journal.Field("Tekst"),
                       jBelob = journal.Field("Belob"), jUdlignet = journal.Field("Udlignet"),
                       jForfald = journal.Field("Forfald"), jPostType = journal.Field("PostType"),
                       jExport = journal.Field("Export");
    const std::int32_t sBatch = settings.Field("BatchNr");
    const std::int32_t today =
        static_cast<std::int32_t>(tolva_bench::BenchToday()) + rtl::DateDelta;
    const std::int32_t noon = 12 * 3600 * 1000;
    const std::uint64_t no = 0;
    bool blank = false;

    database.StartTransaction();
    // The result log emptied.
    results.Cursor.SetToBegin();
    while (results.Cursor.GetNextRecord(results.Record.data()) == 0)
      results.Cursor.DeleteRecord(results.Record.data(), true);
    // The name, then the bytes among the received files.
    const std::string name = std::filesystem::path(path).filename().string();
    if (fileLog.Find(fNavn, name.c_str())) std::abort();
    fileLog.Cursor.SetToBegin();
    while (fileLog.Cursor.GetNextRecord(fileLog.Record.data()) == 0) {
      char type[31] = {};
      fileLog.Cursor.GetField(fType, fileLog.Record.data(), type, blank);
      if (std::strcmp(type, "Aftaler modtaget") != 0 &&
          std::strcmp(type, "Indbetalinger modtaget") != 0)
        continue;
      const std::int32_t size =
          fileLog.Cursor.OpenBlob(fIndhold, fileLog.Record.data(), BlobOpenRead);
      fileLog.Cursor.FreeBlob(fIndhold, fileLog.Record.data());
      if (size == static_cast<std::int32_t>(bytes.size())) std::abort();
    }
    // A row per payment with its customer's name.
    for (const tolva::TResultLine& line : content.Rows) {
      const std::string konto = rtl::WideToAnsi(line.Konto);
      char navn[31] = "Debitor er IKKE fundet.";
      if (customers.Find(cKonto, konto.c_str()))
        customers.Cursor.GetField(cNavn, customers.Record.data(), navn, blank);
      const std::string status = rtl::WideToAnsi(line.Status);
      const double belob = static_cast<double>(line.Belob) / rtl::CurrencyScale;
      const std::int32_t dato = today;
      std::uint8_t* r = results.Record.data();
      results.Cursor.InitRecord(r);
      results.Cursor.PutField(rKonto, r, konto.c_str());
      results.Cursor.PutField(rTekst, r, navn);
      results.Cursor.PutField(rStatus, r, status.c_str());
      results.Cursor.PutField(rBelob, r, &belob);
      results.Cursor.PutField(rDato, r, &dato);
      results.Cursor.PutField(rKlokken, r, &noon);
      results.Append();
    }
    // The file logged.
    {
      std::uint8_t* r = fileLog.Record.data();
      fileLog.Cursor.InitRecord(r);
      fileLog.Cursor.PutField(fType, r, "Indbetalinger modtaget");
      fileLog.Cursor.PutField(fNavn, r, name.substr(0, 30).c_str());
      fileLog.Cursor.PutField(fDato, r, &today);
      fileLog.Cursor.PutField(fKlokken, r, &noon);
      fileLog.Cursor.OpenBlob(fIndhold, r, BlobOpenWrite);
      fileLog.Cursor.PutBlob(fIndhold, r, 0, bytes.data(), static_cast<std::int32_t>(bytes.size()));
      fileLog.Append();
      fileLog.Cursor.FreeBlob(fIndhold, r);
    }
    database.CommitTransaction(/*ForceFlush=*/true, /*ReleaseLocks=*/true);
    // The apply: every row's customer, a journal row, the row marked.
    database.StartTransaction();
    settings.Cursor.SetToBegin();
    settings.Cursor.GetNextRecord(settings.Record.data());
    std::int32_t batch = 0;
    settings.Cursor.GetField(sBatch, settings.Record.data(), &batch, blank);
    bool refused = false;
    results.Cursor.SetToBegin();
    while (results.Cursor.GetNextRecord(results.Record.data()) == 0) {
      char konto[15] = {};
      char status[16] = {};
      double belob = 0;
      std::int32_t dato = 0;
      std::uint8_t* r = results.Record.data();
      results.Cursor.GetField(rKonto, r, konto, blank);
      results.Cursor.GetField(rStatus, r, status, blank);
      results.Cursor.GetField(rBelob, r, &belob, blank);
      results.Cursor.GetField(rDato, r, &dato, blank);
      results.Cursor.GetCurrentRecord(r, /*LockIt=*/true);
      if (!customers.Find(cKonto, konto)) {
        results.Cursor.PutField(rStatus, r, "FEJL I KONTO");
        results.Post();
        continue;
      }
      const bool cancelled = std::strcmp(status, "AFMELDT") == 0;
      customers.Modify();
      customers.Cursor.PutField(cSidste, customers.Record.data(),
                                cancelled ? "Kunden er afmeldt." : "Indbetaling er opdateret.");
      customers.Post();
      if (cancelled) {
        char tekst[201] = {};
        results.Cursor.GetField(rTekst, r, tekst, blank);
        const std::string marked = std::string("*** IKKE OK ***   ") + tekst;
        results.Cursor.PutField(rTekst, r, marked.substr(0, 200).c_str());
        results.Post();
        refused = true;
        continue;
      }
      std::uint8_t* j = journal.Record.data();
      const double amount = -belob;
      const std::int32_t postType = 2;
      journal.Cursor.InitRecord(j);
      journal.Cursor.PutField(jKonto, j, konto);
      journal.Cursor.PutField(jDato, j, &dato);
      journal.Cursor.PutField(jBilag, j, &batch);
      journal.Cursor.PutField(jTekst, j, "Indbetaling");
      journal.Cursor.PutField(jBelob, j, &amount);
      journal.Cursor.PutField(jUdlignet, j, &no);
      journal.Cursor.PutField(jForfald, j, &dato);
      journal.Cursor.PutField(jPostType, j, &postType);
      journal.Cursor.PutField(jExport, j, &no);
      journal.Append();
      results.Cursor.PutField(rStatus, r, "OK - OPDATERET");
      results.Post();
    }
    settings.Cursor.SetToBegin();
    settings.Cursor.GetNextRecord(settings.Record.data());
    settings.Modify();
    ++batch;
    settings.Cursor.PutField(sBatch, settings.Record.data(), &batch);
    settings.Post();
    database.CommitTransaction(/*ForceFlush=*/true, /*ReleaseLocks=*/true);
    if (!refused) std::abort();
    ArchiveCopy(path, bytes);
  };
  TimeLaps(
      State, "CursorReadAndApply", PaymentLineCount, [&] { path = PrepareRound(); }, round);
  // The data module's datasets see what the cursors wrote.
  Data().DM->TSystem->Refresh();
}
BENCHMARK(BM_CursorReadAndApply)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
  ui::TApplication application(argc, argv);
  TDialogTrap dialogs;
  TTolvaData data("bench_result_files");
  GData = &data;
  GResults = std::make_unique<tolva::TNetsResults>(*data.DM);
  FillLogs();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  GResults.reset();
  return 0;
}
