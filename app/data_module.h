#pragma once

#include <functional>
#include <string>

#include "engine/components/database_component.h"
#include "engine/components/query_component.h"
#include "engine/components/table_component.h"
#include "platform/dataset/component.h"
#include "platform/dataset/data_source.h"
#include "platform/rtl/currency.h"
#include "platform/rtl/date_time.h"

namespace tolva {

// The data module: the one owner of the application's database component,
// its table and query datasets and the data sources the windows bind to,
// with the dataset event handlers that keep customer numbers, city names,
// cascaded deletes and the stale collection query right.
//
// Every dataset names the database "TOLVA" of the default session. The
// components are owned by the module (freed with it); the members point at
// them.
class TDM : public dataset::TComponent {
 public:
  explicit TDM(dataset::TComponent* AOwner = nullptr);
  ~TDM() override;

  // ---- The database

  morvat::TMORVATDatabase* Database = nullptr;

  // Connects Database with the program folder as its directory and as the
  // default session's private directory (disconnecting it first). Before
  // the engine starts, its table caches are made large enough to hold the
  // application's tables.
  void Connect(const std::u16string& ProgramFolder);
  // Opens every table dataset in the start order and closes the two sum
  // queries (the grids open them on demand).
  void OpenDatasets();
  // Closes every dataset: the tables, then the queries.
  void CloseDatasets();

  // ---- Customers (STAMOPL)

  morvat::TMORVATTable* TStamOpl = nullptr;        // KontoIdx; the main window's customer
  morvat::TMORVATTable* TStamOpl2 = nullptr;       // index set by each operation
  morvat::TMORVATTable* TStamOplSog = nullptr;     // primary; customer search
  morvat::TMORVATTable* TStamOplLU = nullptr;      // KontoIdx; lookup lists
  morvat::TMORVATTable* TStamOplKladde = nullptr;  // KontoIdx; follows the draft line

  // ---- The draft (ADVISDEB)

  morvat::TMORVATTable* TAdvisDeb = nullptr;      // KontoIdx; follows DSStamOpl
  morvat::TMORVATTable* TAdvisDeb2 = nullptr;     // index set by each operation
  morvat::TMORVATTable* TAdvisKladde = nullptr;   // primary; the draft grid
  morvat::TMORVATTable* TAdvisKladde2 = nullptr;  // primary; copying draft lines

  // ---- Sent lines (ADVISLOG) and the journal (DEBJOUR)

  morvat::TMORVATTable* TAdvisLog = nullptr;   // on Konto; follows DSStamOpl
  morvat::TMORVATTable* TAdvisLog2 = nullptr;  // index set by each operation
  morvat::TMORVATTable* TDebJour = nullptr;    // KontoIdx; follows DSStamOpl
  morvat::TMORVATTable* TDebJour2 = nullptr;   // index set by each operation

  // ---- Settings and the small tables

  morvat::TMORVATTable* TSystem = nullptr;   // the settings row
  morvat::TMORVATTable* TSystem2 = nullptr;  // Version only
  morvat::TMORVATTable* TPostNr = nullptr;
  morvat::TMORVATTable* TSqlAfg = nullptr;  // NavnIdx
  morvat::TMORVATTable* TLogFil = nullptr;
  morvat::TMORVATTable* TLogFil2 = nullptr;     // result lines are written here
  morvat::TMORVATTable* TEmailLog = nullptr;    // on Konto; follows DSStamOpl
  morvat::TMORVATTable* TEmailLog2 = nullptr;   // e-mail log rows are inserted here
  morvat::TMORVATTable* THellig = nullptr;      // DatoIdx
  morvat::TMORVATTable* TUdskriftNr = nullptr;  // NrIdx
  morvat::TMORVATTable* TPrinter = nullptr;
  morvat::TMORVATTable* TTempData = nullptr;
  morvat::TMORVATTable* TFilLog = nullptr;   // DatoKlIdx; the file log grid
  morvat::TMORVATTable* TFilLog2 = nullptr;  // FilDatoKlIdx; file log rows are inserted here

  // ---- Queries

  morvat::TMORVATQuery* QueryOpk = nullptr;  // the collection per customer and date
  morvat::TMORVATQuery* QueryOpk2 = nullptr;
  morvat::TMORVATQuery* QueryOpk3 = nullptr;
  morvat::TMORVATQuery* QueryAdvis = nullptr;
  morvat::TMORVATQuery* QueryAft = nullptr;
  morvat::TMORVATQuery* wwSumAdvisQuery = nullptr;    // a customer's draft total
  morvat::TMORVATQuery* wwSumDebJourQuery = nullptr;  // a customer's journal total
  morvat::TMORVATQuery* QuerySumKladde = nullptr;     // the draft total
  morvat::TMORVATQuery* TempQuery = nullptr;          // the schema upgrade's statements
  morvat::TMORVATQuery* Query1 = nullptr;

  // ---- Data sources (each shows the dataset of its stem)

  dataset::TDataSource* DSStamOpl = nullptr;
  dataset::TDataSource* DSAdvisDeb = nullptr;
  dataset::TDataSource* DSAdvisKladde = nullptr;
  dataset::TDataSource* DSAdvisLog = nullptr;
  dataset::TDataSource* DSDebJour = nullptr;
  dataset::TDataSource* DSSystem = nullptr;
  dataset::TDataSource* DSPostNr = nullptr;
  dataset::TDataSource* DSSqlAfg = nullptr;
  dataset::TDataSource* DSLogFil = nullptr;
  dataset::TDataSource* DSLogFil2 = nullptr;
  dataset::TDataSource* DSStamOplKladde = nullptr;
  dataset::TDataSource* DSQueryOpk = nullptr;
  dataset::TDataSource* DSQueryAft = nullptr;
  dataset::TDataSource* DSEmailLog = nullptr;
  dataset::TDataSource* DSHellig = nullptr;
  dataset::TDataSource* DSUdskriftNr = nullptr;
  dataset::TDataSource* DSPrinter = nullptr;
  dataset::TDataSource* DSFilLog = nullptr;

  // ---- Look-ups

  // The customer's Navn (through TStamOpl2 on KontoIdx), or
  // "Debitor er IKKE fundet." when no customer has the number.
  std::u16string DebtorName(const std::u16string& Konto);
  // The postcode's Bynavn, or the empty text.
  std::u16string CityName(const std::u16string& PostNr);

  // ---- Draft validation and logs

  // Gives every draft line its Status: "FEJL" for an unknown customer, the
  // customer's PBSStatus when not "AKTIV", else "OK", "FEJL_KF" (customer and
  // invoice number already sent, when KladdeChkKtoFakt) or "FEJL_ID" (unique
  // identifier already sent, when KladdeChkUnikID). True when no line failed.
  // TStamOpl is left on the customer of the last line.
  bool ValidateDraft();
  // Waits 500 ms (for the writer to close the file), then logs the file's
  // whole content with its name (without folder), its kind, today and now,
  // and leaves TFilLog on the new row. A file that cannot be read, or one
  // over MaxLoggedFileSize, raises a failure naming it; no row is posted.
  void AddFileLogRow(const std::u16string& FilePath, const std::u16string& FileType);
  // Deletes every result line.
  void ClearResultLog();
  // Adds a result line with the time of day now.
  void AddResultLogRow(const std::u16string& Konto, const std::u16string& Tekst,
                       const std::u16string& Status, rtl::Currency Belob, rtl::TDateTime Dato);

  // ---- Hooks of the main window

  // Shows (true) or hides the "Nyt nr" label and the NytKundeNr edit.
  std::function<void(bool Visible)> OnShowNewCustomerNumber;
  // Makes the customer-number edit read-only (true) or editable.
  std::function<void(bool ReadOnly)> OnCustomerNumberReadOnly;

 private:
  void MakeDatasets();
  bool ValidateDraftLines();

  // The sent lines in UnikIDIdx order, for the validation's identifier
  // check beside TAdvisLog2 in KontoFaktIdx order (neither switches index
  // per line).
  morvat::TMORVATTable* FSentByUnikID = nullptr;
  void AttachEvents();
  void AttachFieldEvents();

  void TStamOplNewRecord(dataset::TDataSet* DataSet);
  void TStamOplPostNrChange(dataset::TField* Sender);
  void TStamOplAfterPost(dataset::TDataSet* DataSet);
  void TStamOplAfterScroll(dataset::TDataSet* DataSet);
  void TStamOplBeforeEdit(dataset::TDataSet* DataSet);
  void TStamOplBeforeInsert(dataset::TDataSet* DataSet);
  void TStamOplBeforeDelete(dataset::TDataSet* DataSet);
  void TStamOplBeforePost(dataset::TDataSet* DataSet);
  void TDebJourNewRecord(dataset::TDataSet* DataSet);
  void TDebJour2NewRecord(dataset::TDataSet* DataSet);
  void TAdvisKladdeAfterPost(dataset::TDataSet* DataSet);
  void TAdvisKladdeNewRecord(dataset::TDataSet* DataSet);
};

// Files over this size are refused by AddFileLogRow (Nets files are far
// smaller).
inline constexpr std::int64_t MaxLoggedFileSize = 64 * 1024 * 1024;

}  // namespace tolva
