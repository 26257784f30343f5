#include "app/data_module.h"

#include <QString>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "engine/components/components_unit.h"
#include "engine/components/engine_component.h"
#include "engine/components/session_component.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/dialogs.h"

namespace tolva {

namespace {

constexpr std::u16string_view DatabaseName = u"TOLVA";

// The table caches of the application's engine, each table's own: room for
// the records and index pages of the larger tables (the draft, the sent
// lines, the journal, the customers) whole.
constexpr std::int32_t TableDataCacheBytes = 32 << 20;
constexpr std::int32_t TableDataCacheRecords = 256 * 1024;
constexpr std::int32_t TableIndexCacheBytes = 16 << 20;
constexpr std::int32_t TableIndexCachePages = 16 * 1024;

// A walk or a join over a table larger than its cache reads most of its
// records from the file again, each read taking the table's read lock and
// checking its header: the engine's own caches (32 KB of records and 64 KB
// of index pages a table) are far smaller than the application's tables.
// The engine takes cache sizes only before it starts; once it runs (another
// data module connected first) they stand as they are.
void UseTableCaches() {
  morvat::TMORVATEngine& engine = *morvat::GetDefaultEngine();
  if (engine.Active()) return;
  engine.SetMaxTableDataBufferSize(TableDataCacheBytes);
  engine.SetMaxTableDataBufferCount(TableDataCacheRecords);
  engine.SetMaxTableIndexBufferSize(TableIndexCacheBytes);
  engine.SetMaxTableIndexBufferCount(TableIndexCachePages);
}

}  // namespace

TDM::TDM(dataset::TComponent* AOwner) : dataset::TComponent(AOwner) {
  MakeDatasets();
  AttachEvents();
}

TDM::~TDM() {
  CloseDatasets();
  if (Database != nullptr) Database->Close();
}

void TDM::MakeDatasets() {
  Database = new morvat::TMORVATDatabase(this);
  Database->SetDatabaseName(std::u16string(DatabaseName));

  const auto table = [this](const char16_t* TableName, const char16_t* IndexName = u"") {
    auto* result = new morvat::TMORVATTable(this);
    result->SetDatabaseName(std::u16string(DatabaseName));
    result->SetTableName(TableName);
    if (*IndexName != 0) result->SetIndexName(IndexName);
    return result;
  };
  const auto source = [this](dataset::TDataSet* DataSet, bool AutoEdit = true) {
    auto* result = new dataset::TDataSource(this);
    result->SetDataSet(DataSet);
    result->AutoEdit = AutoEdit;
    return result;
  };
  const auto query = [this](std::initializer_list<const char16_t*> Lines) {
    auto* result = new morvat::TMORVATQuery(this);
    result->SetDatabaseName(std::u16string(DatabaseName));
    // The text is the lines joined by line breaks, never run together.
    result->SQL().BeginUpdate();
    for (const char16_t* line : Lines)
      result->SQL().Add(line);
    result->SQL().EndUpdate();
    return result;
  };
  const auto detail = [](morvat::TMORVATTable* Table, dataset::TDataSource* Master) {
    Table->SetMasterSource(Master);
    Table->SetMasterFields(u"Konto");
  };

  TStamOpl = table(u"STAMOPL", u"KontoIdx");
  TStamOpl->SetFilterOptions(dataset::foCaseInsensitive);
  TStamOpl2 = table(u"STAMOPL");
  TStamOplSog = table(u"STAMOPL");
  TStamOplLU = table(u"STAMOPL", u"KontoIdx");
  TStamOplKladde = table(u"STAMOPL", u"KontoIdx");

  TAdvisDeb = table(u"ADVISDEB", u"KontoIdx");
  TAdvisDeb2 = table(u"ADVISDEB");
  TAdvisKladde = table(u"ADVISDEB");
  TAdvisKladde2 = table(u"ADVISDEB");

  TAdvisLog = table(u"ADVISLOG");
  TAdvisLog->SetIndexFieldNames(u"Konto");
  TAdvisLog2 = table(u"ADVISLOG");
  TDebJour = table(u"DEBJOUR", u"KontoIdx");
  TDebJour2 = table(u"DEBJOUR");

  TSystem = table(u"SYSTEM");
  TSystem2 = table(u"SYSTEM");
  TPostNr = table(u"POSTNR");
  TSqlAfg = table(u"SQLAFG", u"NavnIdx");
  TLogFil = table(u"LOGFIL");
  TLogFil2 = table(u"LOGFIL");
  TEmailLog = table(u"EMAILLOG");
  TEmailLog->SetIndexFieldNames(u"Konto");
  TEmailLog2 = table(u"EMAILLOG");
  THellig = table(u"HELLIG", u"DatoIdx");
  TUdskriftNr = table(u"UDSKRIFTNR", u"NrIdx");
  TPrinter = table(u"PRINTER");
  TTempData = table(u"TEMPDATA");
  TFilLog = table(u"FILLOG", u"DatoKlIdx");
  TFilLog2 = table(u"FILLOG", u"FilDatoKlIdx");
  FSentByUnikID = table(u"ADVISLOG", u"UnikIDIdx");

  DSStamOpl = source(TStamOpl, /*AutoEdit=*/false);
  DSAdvisDeb = source(TAdvisDeb);
  DSAdvisKladde = source(TAdvisKladde);
  DSAdvisLog = source(TAdvisLog);
  DSDebJour = source(TDebJour, /*AutoEdit=*/false);
  DSSystem = source(TSystem);
  DSPostNr = source(TPostNr, /*AutoEdit=*/false);
  DSSqlAfg = source(TSqlAfg);
  DSLogFil = source(TLogFil);
  DSLogFil2 = source(TLogFil2);
  DSStamOplKladde = source(TStamOplKladde);
  DSEmailLog = source(TEmailLog);
  DSHellig = source(THellig);
  DSUdskriftNr = source(TUdskriftNr);
  DSPrinter = source(TPrinter);
  DSFilLog = source(TFilLog);

  detail(TAdvisDeb, DSStamOpl);
  detail(TAdvisLog, DSStamOpl);
  detail(TDebJour, DSStamOpl);
  detail(TEmailLog, DSStamOpl);
  detail(TStamOplKladde, DSAdvisKladde);

  QueryOpk = query({});
  QueryOpk2 = query({});
  QueryOpk3 = query({});
  QueryAdvis = query({});
  QueryAft = query({});
  DSQueryOpk = source(QueryOpk);
  DSQueryAft = source(QueryAft);
  wwSumAdvisQuery =
      query({u"SELECT Sum(Belob)  ", u"FROM AdvisDeb", u"WHERE AdvisDeb.Konto = :Konto"});
  wwSumAdvisQuery->SetDataSource(DSAdvisDeb);
  wwSumDebJourQuery = query(
      {u"SELECT Sum(Belob)  ", u"FROM DebJour", u"WHERE Upper(DebJour.Konto) = Upper(:Konto)"});
  wwSumDebJourQuery->SetDataSource(DSDebJour);
  QuerySumKladde = query({u"SELECT Sum(Belob) Belob", u"FROM AdvisDeb"});
  TempQuery = query({});
  Query1 = query({});
}

void TDM::AttachEvents() {
  TStamOpl->OnNewRecord = [this](dataset::TDataSet* D) { TStamOplNewRecord(D); };
  TStamOpl->AfterPost = [this](dataset::TDataSet* D) { TStamOplAfterPost(D); };
  TStamOpl->AfterScroll = [this](dataset::TDataSet* D) { TStamOplAfterScroll(D); };
  TStamOpl->BeforeEdit = [this](dataset::TDataSet* D) { TStamOplBeforeEdit(D); };
  TStamOpl->BeforeInsert = [this](dataset::TDataSet* D) { TStamOplBeforeInsert(D); };
  TStamOpl->BeforeDelete = [this](dataset::TDataSet* D) { TStamOplBeforeDelete(D); };
  TStamOpl->BeforePost = [this](dataset::TDataSet* D) { TStamOplBeforePost(D); };
  // The city follows the postcode once the fields exist.
  TStamOpl->AfterOpen = [this](dataset::TDataSet*) { AttachFieldEvents(); };
  TDebJour->OnNewRecord = [this](dataset::TDataSet* D) { TDebJourNewRecord(D); };
  TDebJour2->OnNewRecord = [this](dataset::TDataSet* D) { TDebJour2NewRecord(D); };
  TAdvisKladde->AfterPost = [this](dataset::TDataSet* D) { TAdvisKladdeAfterPost(D); };
  TAdvisKladde->OnNewRecord = [this](dataset::TDataSet* D) { TAdvisKladdeNewRecord(D); };
}

void TDM::AttachFieldEvents() {
  if (dataset::TField* field = TStamOpl->FindField(u"PostNr"); field != nullptr)
    field->OnChange = [this](dataset::TField* F) { TStamOplPostNrChange(F); };
}

void TDM::Connect(const std::u16string& ProgramFolder) {
  Database->Close();
  UseTableCaches();
  morvat::TMORVATSession* session = morvat::GetDefaultSession();
  if (session->PrivateDir() != ProgramFolder) {
    const bool active = session->Active();
    if (active) session->Close();
    session->SetPrivateDir(ProgramFolder);
    if (active) session->Open();
  }
  Database->SetDirectory(ProgramFolder);
  Database->Open();
}

void TDM::OpenDatasets() {
  for (morvat::TMORVATTable* table :
       {TStamOpl,   TStamOpl2,    TStamOplSog,   TStamOplKladde, TStamOplLU, TAdvisDeb,
        TAdvisDeb2, TAdvisKladde, TAdvisKladde2, TAdvisLog,      TAdvisLog2, TDebJour,
        TDebJour2,  TSystem,      TPostNr,       TSqlAfg,        TLogFil,    TLogFil2,
        TEmailLog,  TEmailLog2,   THellig,       TUdskriftNr,    TPrinter,   TTempData,
        TFilLog,    TFilLog2,     FSentByUnikID})
    table->Open();
  wwSumAdvisQuery->Close();
  wwSumDebJourQuery->Close();
}

void TDM::CloseDatasets() {
  // The tables first: a window that follows a table (a footer's sum) opens
  // its query again when the table changes, so the queries close last.
  for (const bool queries : {false, true})
    for (int n = ComponentCount() - 1; n >= 0; --n)
      if (auto* data = dynamic_cast<dataset::TDataSet*>(Components(n));
          data != nullptr && (dynamic_cast<morvat::TMORVATQuery*>(data) != nullptr) == queries)
        data->Close();
}

}  // namespace tolva

namespace tolva {

namespace {

// A field of the current record of a dataset.
dataset::TField& FieldOf(dataset::TDataSet* DataSet, std::u16string_view Name) {
  return *DataSet->FieldByName(Name);
}

// Deletes every record a dataset shows, from the first.
void DeleteAll(dataset::TDataSet* DataSet) {
  DataSet->First();
  while (!DataSet->IsEmpty())
    DataSet->Delete();
}

}  // namespace

std::u16string TDM::DebtorName(const std::u16string& Konto) {
  TStamOpl2->SetIndexName(u"KontoIdx");
  if (!TStamOpl2->FindKey({dataset::Variant(Konto)})) return u"Debitor er IKKE fundet.";
  return FieldOf(TStamOpl2, u"Navn").AsString();
}

std::u16string TDM::CityName(const std::u16string& PostNr) {
  if (!TPostNr->FindKey({dataset::Variant(PostNr)})) return {};
  return FieldOf(TPostNr, u"Bynavn").AsString();
}

void TDM::TStamOplNewRecord(dataset::TDataSet* DataSet) {
  FieldOf(DataSet, u"SendEmail").SetAsBoolean(false);
  // The next number may already be held by a customer whose number was
  // typed, imported or changed; such numbers are passed over, so that two
  // customers never share draft, sent lines and journal.
  TSystem->First();
  std::int64_t number = FieldOf(TSystem, u"NasteKundeNr").AsInteger();
  TStamOpl2->SetIndexName(u"KontoIdx");
  const auto text = [](std::int64_t Number) { return rtl::WideOf(std::to_string(Number)); };
  while (TStamOpl2->FindKey({dataset::Variant(text(number))}))
    ++number;
  if (number >= INT32_MAX)
    throw rtl::Exception(rtl::WideToAnsi(u"Næste kundenr er for stort: ") + std::to_string(number));
  FieldOf(DataSet, u"Konto").SetAsString(text(number));
  TSystem->Edit();
  FieldOf(TSystem, u"NasteKundeNr").SetAsInteger(static_cast<std::int32_t>(number + 1));
  TSystem->Post();
}

void TDM::TStamOplPostNrChange(dataset::TField* Sender) {
  FieldOf(TStamOpl, u"ByNavn").SetAsString(CityName(Sender->AsString()));
}

void TDM::TStamOplAfterPost(dataset::TDataSet* DataSet) {
  try {
    if (FieldOf(DataSet, u"PBSStatus").AsString() == u"RET" && OnShowNewCustomerNumber)
      OnShowNewCustomerNumber(true);
  } catch (const std::exception&) {
    // The labels are a convenience; a failure here never stops the post.
  }
}

void TDM::TStamOplAfterScroll(dataset::TDataSet* DataSet) {
  try {
    if (OnShowNewCustomerNumber)
      OnShowNewCustomerNumber(FieldOf(DataSet, u"PBSStatus").AsString() == u"RET");
  } catch (const std::exception&) {
    // As in TStamOplAfterPost.
  }
}

void TDM::TStamOplBeforeEdit(dataset::TDataSet*) {
  if (OnCustomerNumberReadOnly) OnCustomerNumberReadOnly(true);
}

void TDM::TStamOplBeforeInsert(dataset::TDataSet*) {
  if (OnCustomerNumberReadOnly) OnCustomerNumberReadOnly(false);
}

void TDM::TStamOplBeforeDelete(dataset::TDataSet*) {
  // The three follow the customer, so only its rows go; its e-mail log stays.
  DeleteAll(TAdvisDeb);
  DeleteAll(TAdvisLog);
  DeleteAll(TDebJour);
}

void TDM::TStamOplBeforePost(dataset::TDataSet* DataSet) {
  if (FieldOf(DataSet, u"PBSStatus").AsString() != u"OPRET") return;
  // Notices only: the customer is posted.
  if (FieldOf(DataSet, u"CvrNummer").AsString().empty())
    ui::ShowMessage(QStringLiteral("CVR Nummer skal være udfyldt ved oprettelse af aftaler."));
  if (FieldOf(DataSet, u"BankRegNr").AsString().empty())
    ui::ShowMessage(
        QStringLiteral("Bank registreringsnummer skal være udfyldt ved oprettelse af aftaler."));
  if (FieldOf(DataSet, u"BankKonto").AsString().empty())
    ui::ShowMessage(
        QStringLiteral("Bank kontonummer skal være udfyldt ved oprettelse af aftaler."));
}

void TDM::TDebJourNewRecord(dataset::TDataSet* DataSet) {
  FieldOf(DataSet, u"Udlignet").SetAsBoolean(false);
  FieldOf(DataSet, u"Export").SetAsBoolean(false);
}

void TDM::TDebJour2NewRecord(dataset::TDataSet* DataSet) {
  TDebJourNewRecord(DataSet);
}

// A computed collection is stale once the draft changes.
void TDM::TAdvisKladdeAfterPost(dataset::TDataSet*) {
  QueryOpk->Close();
}

void TDM::TAdvisKladdeNewRecord(dataset::TDataSet*) {
  QueryOpk->Close();
}

}  // namespace tolva
