// The collection side of the sending pages: "Beregn data", "Dan fil til
// Nets" and "Opdater kladde".

#include <QString>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "app/app_clock.h"
#include "app/app_helpers.h"
#include "app/data_module.h"
#include "app/nets/nets_common.h"
#include "app/nets/nets_sending.h"
#include "app/own_transaction.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/qt_text.h"
#include "platform/ui/wait.h"

namespace tolva {

// One row for a customer number, name and collection date, joined without regard to case to the
// active customers. The date must stay the first sort key: WriteCollectionFile starts a section
// wherever the day changes, so rows sorted by customer first would give several sections for one
// date.
const std::vector<std::u16string> QueryOpkLines = {
    u"SELECT Konto, Navn, PbsOpkDato, Sum(Belob) Beløb, Count(*) Antal",
    u"FROM AdvisDeb, StamOpl",
    u"WHERE UPPER(AdvisDeb.Konto) = UPPER(StamOpl.Konto)",
    u"AND UPPER(StamOpl.PBSStatus) = UPPER('AKTIV')",
    u"GROUP BY 1,2,3",
    u"ORDER BY 3,1"};
// The same join as in QueryOpkLines without the sum: one row for a draft line. The constant 1
// gives it an Antal column like the summed query's.
const std::vector<std::u16string> QueryOpk2Lines = {
    u"SELECT Konto, Navn, PbsOpkDato, Tekst, FakturaNr, Belob Beløb, 1 Antal",
    u"FROM AdvisDeb, StamOpl", u"WHERE UPPER(AdvisDeb.Konto) = UPPER(StamOpl.Konto)",
    u"AND UPPER(StamOpl.PBSStatus) = UPPER('AKTIV')", u"ORDER BY 3, 1"};
// Sorted by customer number first, unlike the two queries above, so that the lines of one customer
// come together whatever their dates.
const std::vector<std::u16string> QueryOpk3Lines = {
    u"SELECT Konto, Navn, Adresse1, Adresse2, PostNr, ByNavn, Email, SendEmail, Dato, Forfald, "
    u"PbsOpkDato, Tekst, FakturaNr, Belob Beløb, 1 Antal",
    u"FROM AdvisDeb, StamOpl", u"WHERE UPPER(AdvisDeb.Konto) = UPPER(StamOpl.Konto)",
    u"AND UPPER(StamOpl.PBSStatus) = UPPER('AKTIV')", u"ORDER BY 1, 3"};
// Counts straight from AdvisDeb. StamOpl is not joined, so lines of customers that are not active
// count here too.
const std::vector<std::u16string> QueryAdvisLines = {
    u"SELECT Konto, Sum(1) Antal", u"FROM AdvisDeb", u"GROUP BY 1", u"ORDER BY 1"};

namespace collection_builder {

const std::u16string CollectionFailure =
    std::u16string(u"Fejl ved dannelse af opkrævningsfil til Nets.") + LineBreak +
    u"Kontroller filnavn, mappe på harddisk og prøv igen." + LineBreak +
    u"Der er ikke dannet data til Nets.";
constexpr std::u16string_view ChangedSinceComputed =
    u"Kladden er ændret efter beregningen. Tryk på Beregn data igen.";
constexpr std::u16string_view ChangedSinceFile =
    u"Kladden er ændret efter at filen til Nets er dannet. Opdatering er ikke foretaget.";
constexpr std::u16string_view NoFileWaiting =
    u"Der er ikke dannet en fil til Nets, som kladden kan opdateres efter. Opdatering er ikke "
    u"foretaget.";
// The statuses of draft lines that cannot be collected.
constexpr std::u16string_view NoAmount = u"FEJL_BEL";
constexpr std::u16string_view NoCollectionDate = u"FEJL_DAT";
constexpr std::u16string_view LinesWithoutAmount =
    u"Der er linjer i kladden uden beløb. De er markeret FEJL_BEL: ret dem og tryk på Beregn "
    u"data igen.";
constexpr std::u16string_view LinesWithoutDate =
    u"Der er linjer i kladden uden Nets trækdato. De er markeret FEJL_DAT: tryk på Kontroller "
    u"dato eller ret linjerne, og tryk på Beregn data igen.";
// CarriedByFileLog finds the logged files by comparing FilType with this text. BuildCollectionFile
// passes the same words to AddFileLogRow, and the two must stay equal, or a file could not be
// booked after a restart.
const std::u16string CollectionFileLogged = u"Opkrævninger dannet";

void Show(std::u16string_view Text) {
  ui::ShowMessage(ui::QStr(Text));
}

// The day number of a date field; none when it is empty.
std::optional<std::int32_t> DayOf(const dataset::TField& Field) {
  if (Field.IsNull()) return std::nullopt;
  // Drops the time of day: 45726.75 and 45726.0 both give 45726, so two values on one day compare
  // equal.
  return static_cast<std::int32_t>(std::floor(Field.AsDateTime()));
}

using TGroupKey = std::pair<std::u16string, std::optional<std::int32_t>>;

// Serves the unordered_map of CarriedByQuery. Equality is the pair's own, so two spellings of a
// customer number that differ in case are two groups.
struct TGroupKeyHash {
  std::size_t operator()(const TGroupKey& Key) const {
    return std::hash<std::u16string>{}(Key.first) * 31 +
           std::hash<std::optional<std::int32_t>>{}(Key.second);
  }
};

// The draft lines that make one record of the file, with their sum. Taken is set once a record has
// claimed the group, which keeps two records from carrying the same lines.
struct TGroup {
  std::vector<TCarriedLine> Lines;
  rtl::Currency Sum = 0;
  bool Taken = false;
};

// Thrown inside the update's transaction when a carried line changed or
// went since the file was written.
struct TDraftChanged {};

// Marks the draft lines that cannot be collected: without an amount
// "FEJL_BEL", without a collection date "FEJL_DAT"; a line so marked before
// and sound now loses its mark (its validation, when it ran, gave it its
// status already). The two flags tell which marks were given.
void MarkIncompleteLines(TDM& DM, bool& WithoutAmount, bool& WithoutDate) {
  WithoutAmount = WithoutDate = false;
  morvat::TMORVATTable& draft = *DM.TAdvisDeb2;
  InOwnTransaction(
      *DM.Database,
      [&] {
        draft.SetIndexName(u"");
        dataset::TField& amount = *draft.FieldByName(u"Belob");
        dataset::TField& date = *draft.FieldByName(u"PBSOpkDato");
        dataset::TField& status = *draft.FieldByName(u"Status");
        for (draft.First(); !draft.Eof(); draft.Next()) {
          // Starts from the present status, so that a line with nothing to mark keeps what the
          // validation wrote, such as "OK".
          std::u16string verdict = status.AsString();
          // The amount is tested first: a line that lacks both gets FEJL_BEL alone and sets just
          // that flag. Its missing date is reported by a later run, once the amount is there.
          if (amount.IsNull()) {
            verdict = NoAmount;
            WithoutAmount = true;
          } else if (date.IsNull()) {
            verdict = NoCollectionDate;
            WithoutDate = true;
          } else if (verdict == NoAmount || verdict == NoCollectionDate) {
            verdict.clear();
          }
          if (verdict == status.AsString()) continue;
          draft.Edit();
          status.SetAsString(verdict);
          draft.Post();
        }
      },
      [&] {
        // A Post that failed can leave the table in edit state; the record is let go before the
        // table is reread.
        if (draft.State() == dataset::dsEdit) draft.Cancel();
        draft.Refresh();
      });
  DM.TAdvisKladde->Refresh();
}

// The records of a collection file's bytes: each "580" or "585" with the
// date text of its section, its customer field and its øre field.
struct TFileRecord {
  // The fields hold the raw column text, padding included: customer 1234 is "000000000001234" and
  // 1500.00 kroner is "00000150000".
  std::string DateText;
  std::string Type;
  std::string Konto;
  std::string Ore;
  bool operator==(const TFileRecord&) const = default;
};
// Splits at line feeds and accepts a last line without one. The date of a "001" record is kept for
// the records after it, since a "580" or "585" carries none itself; other record types are passed
// over.
std::vector<TFileRecord> RecordsOfFile(std::string_view Bytes) {
  std::vector<TFileRecord> records;
  std::string date;
  std::size_t at = 0;
  while (at < Bytes.size()) {
    std::size_t end = Bytes.find('\n', at);
    if (end == std::string_view::npos) end = Bytes.size();
    std::string_view line = Bytes.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The øre field ends at 45 + 11 = 56 characters, so a shorter line cannot hold a whole payment
    // record.
    if (line.size() < 56) continue;
    const std::string_view type = line.substr(0, 3);
    if (type == "001") date = line.substr(23, 6);
    if (type == "580" || type == "585")
      records.push_back({date, std::string(type), std::string(line.substr(8, 15)),
                         std::string(line.substr(45, 11))});
  }
  return records;
}

// The record that the writer makes of a customer's sum on a date.
TFileRecord RecordOf(const std::u16string& Konto, std::optional<std::int32_t> Day,
                     rtl::Currency Sum) {
  // Runs the file's own writer on a scratch buffer, so that padding and rounding to øre come out
  // as they did in the file. A sum of -250.00 gives type "585" with "00000025000": the type
  // carries the sign.
  TDeliveryRecords records(u"", u"", u"");
  if (Sum < 0)
    records.WriteCredit(Konto, -Sum);
  else
    records.WriteDebit(Konto, Sum);
  const std::string& line = records.Bytes;
  return {rtl::WideToAnsi(FormatYYMMDD(Day ? static_cast<rtl::TDateTime>(*Day) : 0.0)),
          line.substr(0, 3), line.substr(8, 15), line.substr(45, 11)};
}

// The widths of the file's fields: a record or a total too wide for its
// field is refused before the file is made.
bool FitsTheFile(const TCarriedCollection& Carried, std::u16string& Refusal) {
  // The outer optional is empty until the first record; the inner one is that record's day.
  // Records must come sorted by day, since the totals start again at each change.
  std::optional<std::optional<std::int32_t>> section;
  std::int64_t count = 0;
  std::int64_t debits = 0;
  std::int64_t credits = 0;
  const auto tooWide = [&](const std::u16string& Konto) {
    Refusal = u"Beløbet for kunde " + Konto + u" er for stort til en fil til Nets.";
    return false;
  };
  for (const TCollectionRecord& record : Carried.Records) {
    if (!record.Day) {
      Refusal = u"Kunde " + record.Konto + u" har linjer uden Nets trækdato.";
      return false;
    }
    if (!section || *section != record.Day) {
      section = record.Day;
      count = debits = credits = 0;
    }
    const std::int64_t ore = OreOf(record.Amount);
    // Credits are measured by size, because the file keeps them as positive amounts with a total
    // of their own.
    const std::int64_t size = ore < 0 ? -ore : ore;
    if (size > MaxRecordOre) return tooWide(record.Konto);
    (ore < 0 ? credits : debits) += size;
    // The record is counted before the test, so the customer named is the one whose record passes
    // the limit.
    if (++count > MaxSectionCount || debits > MaxTotalOre || credits > MaxTotalOre)
      return tooWide(record.Konto);
  }
  return true;
}

}  // namespace collection_builder

using namespace collection_builder;

// Closes the query before its text is replaced and leaves it closed; the caller opens it.
// BeginUpdate and EndUpdate make the new text one change instead of one for every line.
void SetQueryLines(morvat::TMORVATQuery& Query, const std::vector<std::u16string>& Lines) {
  Query.Close();
  Query.SQL().BeginUpdate();
  Query.SQL().Clear();
  for (const std::u16string& line : Lines)
    Query.SQL().Add(line);
  Query.SQL().EndUpdate();
}

TNetsSending::TNetsSending(TDM& DM) : FDM(DM) {}

void TNetsSending::SetButton(TCollectionButton Button, bool Enabled) {
  if (Hooks.SetButtonEnabled) Hooks.SetButtonEnabled(Button, Enabled);
}

void TNetsSending::SetStatusText(const std::u16string& Text) {
  if (Hooks.SetStatusText) Hooks.SetStatusText(Text);
}

// Withdraws any file written before, checks the draft and opens the queries that the later steps
// read. On false FakOpdat and FCarried are already cleared, so after a refused computation an
// earlier file cannot be booked either.
bool TNetsSending::ComputeDraft() {
  dataset::TDataSet& system = *FDM.TSystem;
  system.First();
  system.Edit();
  system.FieldByName(u"FakOpdat")->SetAsBoolean(false);
  system.Post();
  // A file written before is no longer the one to book.
  FCarried.reset();
  SetButton(TCollectionButton::Udskriv, false);
  SetButton(TCollectionButton::SendFil, false);
  SetButton(TCollectionButton::SendEmail, false);
  SetButton(TCollectionButton::OpdaterKladde, false);
  SetButton(TCollectionButton::DanFil, true);

  const bool check = system.FieldByName(u"KladdeChkUnikID")->AsBoolean() ||
                     system.FieldByName(u"KladdeChkKtoFakt")->AsBoolean();
  // ValidateDraft runs when at least one of the two checks is on; with both off the draft goes
  // straight on to the search for missing amounts and dates.
  if (check && !FDM.ValidateDraft()) {
    Show(
        u"Der er fundet DUBLET status på en eller flere posteringer. Kontroller kladden og "
        u"prøv igen.");
    if (Hooks.ShowDraftPage) Hooks.ShowDraftPage();
    return false;
  }
  // A line without an amount or a collection date would be sent as no
  // record or in a section dated "000000": it is marked and stays.
  bool withoutAmount = false;
  bool withoutDate = false;
  // Comes after ValidateDraft, which gives statuses of its own and could otherwise overwrite the
  // marks.
  MarkIncompleteLines(FDM, withoutAmount, withoutDate);
  if (withoutAmount || withoutDate) {
    std::u16string text;
    if (withoutAmount) text += LinesWithoutAmount;
    if (withoutAmount && withoutDate) text += LineBreak;
    if (withoutDate) text += LinesWithoutDate;
    Show(text);
    if (Hooks.ShowDraftPage) Hooks.ShowDraftPage();
    return false;
  }
  {
    ui::TWaitCursor hourglass;
    FDM.TAdvisKladde->Refresh();
    SetQueryLines(*FDM.QueryOpk, QueryOpkLines);
    SetQueryLines(*FDM.QueryOpk2, QueryOpk2Lines);
    SetQueryLines(*FDM.QueryOpk3, QueryOpk3Lines);
    SetQueryLines(*FDM.QueryAdvis, QueryAdvisLines);
    FDM.QueryOpk->Open();
    FDM.QueryOpk2->Open();
    // A filter left on from earlier use would hide rows of the new computation.
    FDM.QueryOpk3->SetFiltered(false);
    FDM.QueryOpk3->Open();
    FDM.QueryAdvis->Open();
    if (Hooks.RepaintCollectionGrid) Hooks.RepaintCollectionGrid();
    SetButton(TCollectionButton::Udskriv, true);
    SetButton(TCollectionButton::SendFil, system.FieldByName(u"FakOpdat")->AsBoolean());
    SetButton(TCollectionButton::SendEmail, true);
    SetButton(TCollectionButton::DanFil, true);
    SetStatusText(u"Data er klar til at blive sendt til Nets.");
  }
  ShowPopup(u"Kladden er beregnet og klar til at blive sendt.", 1500);
  return true;
}

// Reads customers and draft afresh, groups the lines as QueryOpk does and compares the groups with
// its rows. The result names the lines behind each record, which the summed query cannot do; none
// means that the user has to compute again.
std::optional<TCarriedCollection> TNetsSending::CarriedByQuery() {
  morvat::TMORVATQuery& query = *FDM.QueryOpk;
  // A change of the draft closes the computation.
  if (!query.Active()) return std::nullopt;

  // The customers the computation joins: by number without regard to case,
  // active when any of them is.
  std::unordered_map<std::u16string, bool> active;
  {
    morvat::TMORVATTable& customers = *FDM.TStamOpl2;
    customers.SetIndexName(u"");
    dataset::TField& konto = *customers.FieldByName(u"Konto");
    dataset::TField& status = *customers.FieldByName(u"PBSStatus");
    for (customers.First(); !customers.Eof(); customers.Next()) {
      // A number not seen before starts as false. Customers whose numbers differ in case alone
      // share an entry.
      bool& isActive = active[rtl::WideUpperCase(konto.AsString())];
      isActive = isActive || rtl::WideUpperCase(status.AsString()) == u"AKTIV";
    }
  }
  // The draft lines of active customers, by customer number as the lines
  // carry it and collection date.
  std::unordered_map<TGroupKey, TGroup, TGroupKeyHash> groups;
  {
    morvat::TMORVATTable& draft = *FDM.TAdvisDeb2;
    draft.SetIndexName(u"");
    dataset::TField& number = *draft.FieldByName(u"LbNr");
    dataset::TField& konto = *draft.FieldByName(u"Konto");
    dataset::TField& date = *draft.FieldByName(u"PBSOpkDato");
    dataset::TField& amount = *draft.FieldByName(u"Belob");
    for (draft.First(); !draft.Eof(); draft.Next()) {
      std::u16string customer = konto.AsString();
      const auto found = active.find(rtl::WideUpperCase(customer));
      // Leaves out lines of unknown customers and of customers that are not active, as the join of
      // QueryOpk does.
      if (found == active.end() || !found->second) continue;
      // LbNr is the key by which MoveDraftToLog finds the line again; the other fields tell it
      // whether the line has changed.
      TCarriedLine line{.LbNr = number.AsInteger(),
                        .Konto = customer,
                        .Day = DayOf(date),
                        .Belob = amount.AsCurrency()};
      TGroup& group = groups[{std::move(customer), line.Day}];
      // Lines of 1000.00 and 500.00 for one customer and day add up to 1500.00; a line of that
      // customer on another day goes to another group.
      group.Sum += line.Belob;
      group.Lines.push_back(std::move(line));
    }
  }
  // Each row of the computation must still be what the draft holds.
  TCarriedCollection carried;
  query.DisableControls();
  // The destructor switches the controls on again on every way out, the early returns below
  // included.
  struct TEnable {
    morvat::TMORVATQuery& Query;
    ~TEnable() { Query.EnableControls(); }
  } enable{query};
  dataset::TField& konto = *query.FieldByName(u"Konto");
  dataset::TField& date = *query.FieldByName(u"PbsOpkDato");
  dataset::TField& amount = *query.FieldByName(u"Beløb");
  dataset::TField& count = *query.FieldByName(u"Antal");
  // The order of the rows, by date and then customer, is kept in Records, and the writer depends
  // on it.
  for (query.First(); !query.Eof(); query.Next()) {
    TCollectionRecord record{.Konto = konto.AsString(), .Day = DayOf(date)};
    const auto found = groups.find({record.Konto, record.Day});
    if (found == groups.end()) return std::nullopt;
    TGroup& group = found->second;
    // The count catches what the sum cannot: a line of 0.00 added since leaves the sum as it was
    // but makes one line more.
    if (group.Taken || static_cast<std::int64_t>(group.Lines.size()) != count.AsInteger() ||
        group.Sum != amount.AsCurrency())
      return std::nullopt;
    group.Taken = true;
    record.Amount = group.Sum;
    carried.Records.push_back(std::move(record));
    for (TCarriedLine& line : group.Lines)
      carried.Lines.push_back(std::move(line));
  }
  return carried;
}

bool TNetsSending::WriteCollectionFile(const TDeliverySettings& Settings,
                                       const TCarriedCollection& Carried) {
  TDeliveryFile file(Settings);
  TDeliveryRecords& records = file.Records();
  // An empty collection needs this: no section start resets the counters then, and its end record
  // must show zeros.
  records.Counters.Count580 = records.Counters.Count585 = 0;
  records.Counters.Total580 = records.Counters.Total585 = 0;
  if (!file.StartDeliveryFile()) {
    Show(CollectionFailure);
    return false;
  }
  try {
    std::optional<std::optional<std::int32_t>> section;
    // Reads the counters when it is called, so it must run before they are set to zero for the
    // next section.
    const auto endSection = [&] {
      TDeliveryCounters& counters = records.Counters;
      records.WriteSectionEnd(counters.Count580 + counters.Count585, counters.Total580,
                              counters.Total585);
    };
    for (const TCollectionRecord& record : Carried.Records) {
      if (!section || *section != record.Day) {
        if (section) endSection();
        section = record.Day;
        TDeliveryCounters& counters = records.Counters;
        counters.Count580 = counters.Count585 = 0;
        counters.Total580 = counters.Total585 = 0;
        records.WriteSectionStart(
            FormatYYMMDD(record.Day ? static_cast<rtl::TDateTime>(*record.Day) : 0.0));
      }
      // An amount of 0.00 is written as a debit; a credit is handed over without its sign.
      if (record.Amount < 0)
        records.WriteCredit(record.Konto, -record.Amount);
      else
        records.WriteDebit(record.Konto, record.Amount);
      file.WriteIfFull();
    }
    // The only end record of an empty collection.
    endSection();
    // Inside the try, so that a failure while finishing the file is reported like one in the
    // middle of it.
    file.FinishDeliveryFile();
  } catch (const std::exception& E) {
    Show(CollectionFailure + LineBreak + FailureText(E));
    return false;
  }
  // The counters restart with each section, so these are the last section's and not the whole
  // file's.
  FCounters = file.Counters();
  file.ArchiveDeliveryFile();
  return true;
}

// The refusals come before the file is started. Afterwards the order is file, file log, FakOpdat,
// FCarried, so the flag is set once the log holds the content that CarriedByFileLog needs.
bool TNetsSending::BuildCollectionFile() {
  if (!Confirmed(QStringLiteral("Udlæs faktura og kreditnotaer til Nets."))) return false;
  const TDeliverySettings settings = DeliverySettingsOf(FDM);
  if (!ValidRegKontoNr(settings.RegKontoNr)) {
    Show(RegKontoNrRefusal);
    return false;
  }
  std::optional<TCarriedCollection> carried = CarriedByQuery();
  if (!carried) {
    Show(ChangedSinceComputed);
    return false;
  }
  if (std::u16string refusal; !FitsTheFile(*carried, refusal)) {
    Show(refusal);
    return false;
  }
  if (const std::u16string waiting =
          WaitingDeliveryFileRefusal(FDM, settings, TDeliveryKind::Collection);
      !waiting.empty()) {
    Show(waiting);
    return false;
  }
  if (!WriteCollectionFile(settings, *carried)) return false;

  const std::u16string path = DeliveryFilePath(settings);
  FDM.AddFileLogRow(path, u"Opkrævninger dannet");
  if (Hooks.RepaintCollectionGrid) Hooks.RepaintCollectionGrid();
  FDM.TSystem->First();
  FDM.TSystem->Edit();
  // Kept in the database, so that a restarted program still knows that a file waits to be booked.
  FDM.TSystem->FieldByName(u"FakOpdat")->SetAsBoolean(true);
  FDM.TSystem->Post();
  FCarried = std::move(carried);
  Show(std::u16string(u"Udlæsning af fakturaer er færdig. ") + LineBreak + LineBreak +
       u"Send/overfør filen: " + path + u" til Nets via Internettet.");
  return true;
}

// Meant to run inside the caller's transaction: it writes one row and leaves it to the caller to
// undo the others. Amount keeps its sign, so a credit of 250.00 is booked as -250.00.
void TNetsSending::AddCollectionJournalRow(const std::u16string& Konto, std::int32_t BatchNr,
                                           std::optional<std::int32_t> Day, rtl::Currency Amount) {
  morvat::TMORVATTable& journal = *FDM.TDebJour2;
  journal.Insert();
  try {
    journal.FieldByName(u"Dato")->SetAsDateTime(Today());
    journal.FieldByName(u"Bilag")->SetAsInteger(BatchNr);
    journal.FieldByName(u"Tekst")->SetAsString(u"Nets opkrævning.");
    journal.FieldByName(u"Belob")->SetAsCurrency(Amount);
    journal.FieldByName(u"Konto")->SetAsString(Konto);
    if (Day) journal.FieldByName(u"Forfald")->SetAsDateTime(*Day);
    journal.FieldByName(u"PostType")->SetAsInteger(1);
    journal.Post();
  } catch (...) {
    // Takes the table out of insert state before the exception goes on to the transaction.
    journal.Cancel();
    throw;
  }
}

// Rebuilds after a restart what BuildCollectionFile had kept in FCarried, from the logged file and
// the present draft. Customer statuses are not read, so a customer activated or closed since makes
// no difference.
std::optional<TCarriedCollection> TNetsSending::CarriedByFileLog() {
  // The newest collection file logged.
  morvat::TMORVATTable& log = *FDM.TFilLog2;
  log.Refresh();
  dataset::TField& type = *log.FieldByName(u"FilType");
  dataset::TField& number = *log.FieldByName(u"RecId");
  std::int32_t newest = -1;
  std::string bytes;
  for (log.First(); !log.Eof(); log.Next()) {
    // The highest RecId wins, whatever order the table is read in.
    if (type.AsString() != CollectionFileLogged || number.AsInteger() <= newest) continue;
    newest = number.AsInteger();
    bytes = static_cast<dataset::TBlobField&>(*log.FieldByName(u"FilIndhold")).AsBytes();
  }
  if (newest < 0) return std::nullopt;

  // The draft's lines by customer number as they carry it and collection
  // date, each group the record the writer makes of it.
  std::map<TGroupKey, TGroup> groups;
  {
    morvat::TMORVATTable& draft = *FDM.TAdvisDeb2;
    draft.SetIndexName(u"");
    draft.Refresh();
    dataset::TField& lbNr = *draft.FieldByName(u"LbNr");
    dataset::TField& konto = *draft.FieldByName(u"Konto");
    dataset::TField& date = *draft.FieldByName(u"PBSOpkDato");
    dataset::TField& amount = *draft.FieldByName(u"Belob");
    for (draft.First(); !draft.Eof(); draft.Next()) {
      TCarriedLine line{.LbNr = lbNr.AsInteger(),
                        .Konto = konto.AsString(),
                        .Day = DayOf(date),
                        .Belob = amount.AsCurrency()};
      TGroup& group = groups[{line.Konto, line.Day}];
      group.Sum += line.Belob;
      group.Lines.push_back(std::move(line));
    }
  }
  // The groups by the date and customer fields of their records.
  std::multimap<std::pair<std::string, std::string>, std::pair<TFileRecord, TGroupKey>> made;
  for (const auto& [key, group] : groups) {
    TFileRecord record = RecordOf(key.first, key.second, group.Sum);
    // Made before the record is moved on the next line. Two groups that give the same date and
    // customer text both stay in the multimap and are noticed below.
    std::pair<std::string, std::string> place{record.DateText, record.Konto};
    made.emplace(std::move(place), std::pair{std::move(record), key});
  }
  // Each record of the file must be one group's, whole; groups the file
  // does not name stay in the draft.
  TCarriedCollection carried;
  for (const TFileRecord& record : RecordsOfFile(bytes)) {
    const auto [first, last] = made.equal_range({record.DateText, record.Konto});
    // Exactly one group may fit, and its type and øre must agree too. If 1.00 was added to a sum
    // of 12.34, the draft gives "00000001334" where the file has "00000001234", and nothing is
    // carried.
    if (first == last || std::next(first) != last || first->second.first != record)
      return std::nullopt;
    const TGroupKey& key = first->second.second;
    TGroup& group = groups.at(key);
    if (group.Taken) return std::nullopt;
    group.Taken = true;
    carried.Records.push_back({.Konto = key.first, .Day = key.second, .Amount = group.Sum});
    for (const TCarriedLine& line : group.Lines)
      carried.Lines.push_back(line);
  }
  return carried;
}

// Books what the file carried, not whatever the draft holds now. Moving the lines, the journal
// rows, the next batch number and the cleared flag form one transaction, so a line found changed
// leaves none of them behind.
bool TNetsSending::MoveDraftToLog() {
  if (!Confirmed(QStringLiteral("Opdater fakturaer, så de flyttes til Advis log."))) return false;
  if (!FCarried) {
    // The program was started again since the file was written: the file
    // as the file log keeps it tells what it carried.
    FDM.TSystem->Refresh();
    FDM.TSystem->First();
    if (!FDM.TSystem->FieldByName(u"FakOpdat")->AsBoolean()) {
      Show(NoFileWaiting);
      return false;
    }
    FCarried = CarriedByFileLog();
    if (!FCarried) {
      Show(ChangedSinceFile);
      return false;
    }
  }
  morvat::TMORVATTable& draft = *FDM.TAdvisDeb2;
  morvat::TMORVATTable& sent = *FDM.TAdvisLog2;
  dataset::TDataSet& system = *FDM.TSystem;
  const std::u16string path = DeliveryFilePath(DeliverySettingsOf(FDM));
  try {
    InOwnTransaction(
        *FDM.Database,
        [&] {
          // FindKey below looks the lines up by LbNr, so the index set here must be the one on
          // that field.
          draft.SetIndexName(u"");
          const rtl::TDateTime today = Today();
          system.First();
          const std::int32_t batch = system.FieldByName(u"BatchNr")->AsInteger();
          for (const TCarriedLine& line : FCarried->Lines) {
            // FindKey must come first: it places the table on the line whose fields the other
            // tests read.
            if (!draft.FindKey({dataset::Variant(line.LbNr)}) ||
                draft.FieldByName(u"Konto")->AsString() != line.Konto ||
                DayOf(*draft.FieldByName(u"PBSOpkDato")) != line.Day ||
                draft.FieldByName(u"Belob")->AsCurrency() != line.Belob)
              throw TDraftChanged{};
            sent.Insert();
            try {
              for (const char16_t* name : {u"Konto", u"Tekst", u"FakturaNr", u"BilagsNr", u"Belob",
                                           u"Dato", u"Forfald", u"PBSOpkDato", u"UnikID"})
                sent.FieldByName(name)->SetValue(draft.FieldByName(name)->Value());
              sent.FieldByName(u"SendtDato")->SetAsDateTime(today);
              sent.FieldByName(u"BatchNr")->SetAsInteger(batch);
              sent.Post();
            } catch (...) {
              sent.Cancel();
              throw;
            }
            draft.Delete();
          }
          // One row for a record, not for a line: 1000.00 and 500.00 for one customer and day are
          // booked as 1500.00.
          for (const TCollectionRecord& record : FCarried->Records)
            AddCollectionJournalRow(record.Konto, batch, record.Day, record.Amount);
          system.Edit();
          system.FieldByName(u"BatchNr")->SetAsInteger(batch + 1);
          // Cleared together with the move, so that a booked file cannot be booked a second time.
          system.FieldByName(u"FakOpdat")->SetAsBoolean(false);
          system.Post();
        },
        [&] {
          if (system.State() == dataset::dsEdit) system.Cancel();
          system.Refresh();
          draft.Refresh();
          sent.Refresh();
          FDM.TDebJour2->Refresh();
        });
  } catch (const TDraftChanged&) {
    // FCarried is kept, so the file still counts as waiting. Other exceptions go on to the caller.
    Show(ChangedSinceFile);
    return false;
  }
  FCarried.reset();
  FDM.TAdvisLog->Refresh();
  FDM.TDebJour->Refresh();
  // The text differs from CollectionFileLogged, so CarriedByFileLog passes this row over.
  FDM.AddFileLogRow(path, u"Opkrævninger opdateret");
  Show(u"Opdatering af fakturaer er færdig.");
  return true;
}

}  // namespace tolva
