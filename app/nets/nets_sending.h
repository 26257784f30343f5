#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/nets/delivery_file.h"
#include "platform/rtl/currency.h"
#include "platform/rtl/date_time.h"

namespace morvat {
class TMORVATQuery;
}

namespace tolva {

class TDM;

// A line break in a message: a lone carriage return.
inline constexpr char16_t LineBreak = u'\r';

// The buttons of the collection page that the builders switch.
enum class TCollectionButton { Udskriv, SendFil, SendEmail, DanFil, OpdaterKladde };

// What the sending pages of the main window let the builders do to them;
// each hook may be left unset.
struct TSendingPageHooks {
  std::function<void(TCollectionButton Button, bool Enabled)> SetButtonEnabled;
  // Shows the draft ("Kladde") as the send page's first page.
  std::function<void()> ShowDraftPage;
  // Repaints the collection grid or the agreement grid.
  std::function<void()> RepaintCollectionGrid;
  std::function<void()> RepaintAgreementGrid;
  // Status bar panel 2.
  std::function<void(const std::u16string& Text)> SetStatusText;
};

// One draft line that a collection file carries, as it stood when the file
// was written.
struct TCarriedLine {
  std::int32_t LbNr = 0;
  std::u16string Konto;
  std::optional<std::int32_t> Day;  // the collection date's day number; none when empty
  rtl::Currency Belob = 0;
};

// One "580" or "585" record of the file: its customer, collection date and
// signed amount (the exact sum of its lines).
struct TCollectionRecord {
  std::u16string Konto;
  std::optional<std::int32_t> Day;
  rtl::Currency Amount = 0;
};

// The collection file last written and not yet booked.
struct TCarriedCollection {
  std::vector<TCarriedLine> Lines;
  std::vector<TCollectionRecord> Records;
};

// The collection and agreement builders of the sending pages: "Beregn
// data" computes the collection into the data module's collection queries,
// "Dan fil til Nets" writes the collection file from it, "Opdater kladde"
// books the lines that file carried, "Dan aftaler" lists the agreement
// changes waiting and "Dan fil til Nets" of the agreement page writes them
// and moves the customers on. Each command returns true when its work was
// done (a question answered No, a refusal or a failure gives false and
// changes nothing).
class TNetsSending {
 public:
  explicit TNetsSending(TDM& DM);

  TSendingPageHooks Hooks;

  bool ComputeDraft();
  bool BuildCollectionFile();
  bool MoveDraftToLog();
  void AddCollectionJournalRow(const std::u16string& Konto, std::int32_t BatchNr,
                               std::optional<std::int32_t> Day, rtl::Currency Amount);
  void BuildAgreementsQuery();
  bool BuildAgreementFile();

  // The collection file written and not yet booked, if any.
  const std::optional<TCarriedCollection>& Carried() const { return FCarried; }

  // The counters of the last delivery file written.
  const TDeliveryCounters& Counters() const { return FCounters; }

 private:
  void SetButton(TCollectionButton Button, bool Enabled);
  void SetStatusText(const std::u16string& Text);
  // The collection queries' rows checked against the draft; the lines and
  // records they carry, or none after the refusal.
  std::optional<TCarriedCollection> CarriedByQuery();
  // The collection file last written, as the file log keeps it, matched
  // against the draft after the program was started again: each of its
  // records must be the sum of the draft lines of its customer and date,
  // whole; none when the draft no longer holds what the file holds.
  std::optional<TCarriedCollection> CarriedByFileLog();
  // Writes the collection file; false after a failure shown.
  bool WriteCollectionFile(const TDeliverySettings& Settings, const TCarriedCollection& Carried);
  // The walk of the agreement file over the customers; the messages of the
  // customers that could not be renumbered are added to Skipped.
  void WriteAgreements(TDeliveryRecords& Records, std::vector<std::u16string>& Skipped);
  void RenumberCustomerRows(const std::u16string& OldKonto, const std::u16string& NewKonto);

  TDM& FDM;
  std::optional<TCarriedCollection> FCarried;
  TDeliveryCounters FCounters;
};

// Closes the query and gives it the lines as its text.
void SetQueryLines(morvat::TMORVATQuery& Query, const std::vector<std::u16string>& Lines);

// The texts of the collection queries and of the agreement list.
extern const std::vector<std::u16string> QueryOpkLines;
extern const std::vector<std::u16string> QueryOpk2Lines;
extern const std::vector<std::u16string> QueryOpk3Lines;
extern const std::vector<std::u16string> QueryAdvisLines;
extern const std::vector<std::u16string> QueryAftLines;

}  // namespace tolva
