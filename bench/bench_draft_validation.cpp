// Links: morvat_app
// The draft validation of the application on 10,000 customers, 50,000 draft
// lines, 100,000 sent lines and 50 holidays (bench_tolva_data.h), on a clock
// that does not sleep; one line in fifty repeats an invoice number of its
// customer already sent, one in fifty an identifier already sent, one in a
// hundred names an unknown customer, and one customer in ten has no active
// agreement. Side by side with the same finds and modifies done straight on
// cursors:
//   ValidateDraft        the data module's validation with both duplicate
//                        checks on, the statuses already right (as after
//                        "Kontroller dato"): every draft line's customer
//                        found by KontoIdx, its invoice number by
//                        KontoFaktIdx and its identifier by UnikIDIdx among
//                        the sent lines; no line written;
//   ValidateDraftNew     the same when every status changes (an untimed
//                        pass empties them first): every line edited and
//                        posted as well;
//   CursorValidateDraft, the same on four cursors: GetNextRecord over the
//   CursorValidateDraftNew  draft, Find in the customers and in the sent
//                        lines in KontoFaktIdx and in UnikIDIdx order (two
//                        cursors, as the data module has two datasets),
//                        each line whose status changes read locked and
//                        modified.
// Both write the draft in one transaction, committed with a flush.
// Each iteration is one pass over the whole draft; items are draft lines. At
// the end the ratios, the data module's time over the cursors', are printed
// (the goal: at most 1.5).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_times.h"
#include "bench/bench_tolva_data.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/database_manager.h"

namespace {

using namespace morvat;
using tolva_bench::TTolvaData;

// The shared data with the faults above, put in through the data module
// before the timed passes, and both checks on.
struct TFaultyDraft {
  TFaultyDraft() : Data("bench_draft_validation") {
    tolva::TDM& dm = *Data.DM;
    morvat::TMORVATTable& customers = *dm.TStamOpl2;
    for (customers.First(); !customers.Eof(); customers.Next()) {
      if (customers.FieldByName(u"Konto")->AsString().back() != u'7') continue;
      customers.Edit();
      customers.FieldByName(u"PBSStatus")->SetAsString(u"PASSIV");
      customers.Post();
    }
    morvat::TMORVATTable& draft = *dm.TAdvisKladde2;
    std::int32_t line = 0;
    for (draft.First(); !draft.Eof(); draft.Next(), ++line) {
      const std::int32_t customer =
          std::stoi(rtl::WideToAnsi(draft.FieldByName(u"Konto")->AsString()));
      const auto set = [&](const char16_t* Field, const std::string& Value) {
        draft.Edit();
        draft.FieldByName(Field)->SetAsString(rtl::WideOf(Value));
        draft.Post();
      };
      // The sent lines of customer c hold invoices c * 100 + n and
      // identifiers "S" followed by the same number.
      if (line % 50 == 1) set(u"FakturaNr", std::to_string(customer * 100 + 3));
      if (line % 50 == 2) set(u"UnikID", "S" + std::to_string(customer * 100 + 4));
      if (line % 100 == 3) set(u"Konto", "0");
    }
    dm.TSystem->First();
    dm.TSystem->Edit();
    dm.TSystem->FieldByName(u"KladdeChkKtoFakt")->SetAsBoolean(true);
    dm.TSystem->FieldByName(u"KladdeChkUnikID")->SetAsBoolean(true);
    dm.TSystem->Post();
    dm.TAdvisKladde->Refresh();
  }
  TTolvaData Data;
};

TTolvaData& Data() {
  static TFaultyDraft draft;
  return draft.Data;
}

const TBenchRatios CursorRatios("the cursors' own finds and modifies",
                                {{"ValidateDraft", "CursorValidateDraft"},
                                 {"ValidateDraftNew", "CursorValidateDraftNew"}});

// Empties every status of the draft, on a cursor, in one transaction.
void ClearStatuses() {
  TMORVATDatabaseManager& database = *Data().DM->Database->Handle();
  TMORVATCursor cursor(database);
  cursor.SetTableName("AdvisDeb");
  cursor.OpenCursor();
  const std::int32_t status = cursor.GetFieldDefinitionByName("Status").FieldNum;
  std::vector<std::uint8_t> line(static_cast<std::size_t>(cursor.RecordSize()));
  database.StartTransaction();
  cursor.SetToBegin();
  while (cursor.GetNextRecord(line.data()) == 0) {
    cursor.GetCurrentRecord(line.data(), /*LockIt=*/true);
    cursor.PutField(status, line.data(), "");
    cursor.ModifyRecord(line.data(), true, true, false);
  }
  database.CommitTransaction(/*ForceFlush=*/true, /*ReleaseLocks=*/true);
  cursor.CloseCursor(false);
  Data().DM->TAdvisKladde->Refresh();
}

void ValidateDraftRound(benchmark::State& State, const char* Name, bool NewStatuses) {
  TTolvaData& data = Data();
  bool valid = data.DM->ValidateDraft();
  TimeLaps(
      State, Name, tolva_bench::DraftLineCount,
      [&] {
        if (NewStatuses) ClearStatuses();
      },
      [&] { valid = data.DM->ValidateDraft(); });
  if (valid) State.SkipWithError("the draft holds errors but passed");
}

void BM_ValidateDraft(benchmark::State& State) {
  ValidateDraftRound(State, "ValidateDraft", /*NewStatuses=*/false);
}
BENCHMARK(BM_ValidateDraft)->Unit(benchmark::kMillisecond);

void BM_ValidateDraftNew(benchmark::State& State) {
  ValidateDraftRound(State, "ValidateDraftNew", /*NewStatuses=*/true);
}
BENCHMARK(BM_ValidateDraftNew)->Unit(benchmark::kMillisecond);

// A cursor on a table of the bench data with its record buffers and field
// numbers by name.
struct TBenchCursor {
  TBenchCursor(TMORVATDatabaseManager& Database, std::string_view Table) : Cursor(Database) {
    Cursor.SetTableName(Table);
    Cursor.OpenCursor();
    Record.resize(static_cast<std::size_t>(Cursor.RecordSize()));
    Key.resize(Record.size());
  }
  ~TBenchCursor() { Cursor.CloseCursor(false); }
  std::int32_t Field(std::string_view Name) const {
    return Cursor.GetFieldDefinitionByName(Name).FieldNum;
  }
  // Finds the key of one or two text fields in the index.
  bool Find(std::string_view Index, std::int32_t Field1, const char* Value1,
            std::int32_t Field2 = 0, const char* Value2 = nullptr) {
    if (Index != FIndex) {
      Cursor.SetIndexName(Index);
      FIndex = Index;
    }
    Cursor.ClearRecord(Key.data());
    Cursor.PutField(Field1, Key.data(), Value1);
    if (Field2 != 0) Cursor.PutField(Field2, Key.data(), Value2);
    return Cursor.Find(false, Key.data(), Field2 != 0 ? 2 : 1, false, 0, Record.data());
  }

  TMORVATCursor Cursor;
  std::vector<std::uint8_t> Record;
  std::vector<std::uint8_t> Key;
  std::string FIndex;
};

void CursorValidateRound(benchmark::State& State, const char* Name, bool NewStatuses) {
  TTolvaData& data = Data();
  TMORVATDatabaseManager& database = *data.DM->Database->Handle();
  TBenchCursor draft(database, "AdvisDeb");
  TBenchCursor customers(database, "StamOpl");
  TBenchCursor sent(database, "AdvisLog");
  TBenchCursor sentIDs(database, "AdvisLog");
  const std::int32_t konto = draft.Field("Konto");
  const std::int32_t faktura = draft.Field("FakturaNr");
  const std::int32_t unik = draft.Field("UnikID");
  const std::int32_t status = draft.Field("Status");
  const std::int32_t customerKonto = customers.Field("Konto");
  const std::int32_t pbsStatus = customers.Field("PBSStatus");
  const std::int32_t sentKonto = sent.Field("Konto");
  const std::int32_t sentFaktura = sent.Field("FakturaNr");
  const std::int32_t sentUnik = sentIDs.Field("UnikID");
  bool valid = true;
  const auto pass = [&] {
    valid = true;
    // In one transaction, as the data module's validation.
    database.StartTransaction();
    draft.Cursor.SetToBegin();
    std::uint8_t* line = draft.Record.data();
    while (draft.Cursor.GetNextRecord(line) == 0) {
      char account[15] = {};
      char invoice[11] = {};
      char id[51] = {};
      bool blank = false;
      draft.Cursor.GetField(konto, line, account, blank);
      draft.Cursor.GetField(faktura, line, invoice, blank);
      draft.Cursor.GetField(unik, line, id, blank);
      char result[11] = "OK";
      if (!customers.Find("KontoIdx", customerKonto, account)) {
        std::strcpy(result, "FEJL");
        valid = false;
      } else {
        customers.Cursor.GetField(pbsStatus, customers.Record.data(), result, blank);
        if (std::strcmp(result, "AKTIV") != 0) {
        } else {
          std::strcpy(result, "OK");
          if (invoice[0] != 0 &&
              sent.Find("KontoFaktIdx", sentKonto, account, sentFaktura, invoice)) {
            std::strcpy(result, "FEJL_KF");
            valid = false;
          }
          if (id[0] != 0 && sentIDs.Find("UnikIDIdx", sentUnik, id)) {
            std::strcpy(result, "FEJL_ID");
            valid = false;
          }
        }
      }
      char old[9] = {};
      draft.Cursor.GetField(status, line, old, blank);
      if (std::strncmp(old, result, 8) == 0) continue;
      draft.Cursor.GetCurrentRecord(line, /*LockIt=*/true);
      draft.Cursor.PutField(status, line, result);
      draft.Cursor.ModifyRecord(line, true, true, false);
    }
    database.CommitTransaction(/*ForceFlush=*/true, /*ReleaseLocks=*/true);
  };
  pass();
  TimeLaps(
      State, Name, tolva_bench::DraftLineCount,
      [&] {
        if (NewStatuses) ClearStatuses();
      },
      pass);
  if (valid) State.SkipWithError("the draft holds errors but passed");
}

void BM_CursorValidateDraft(benchmark::State& State) {
  CursorValidateRound(State, "CursorValidateDraft", /*NewStatuses=*/false);
}
BENCHMARK(BM_CursorValidateDraft)->Unit(benchmark::kMillisecond);

void BM_CursorValidateDraftNew(benchmark::State& State) {
  CursorValidateRound(State, "CursorValidateDraftNew", /*NewStatuses=*/true);
}
BENCHMARK(BM_CursorValidateDraftNew)->Unit(benchmark::kMillisecond);

}  // namespace
