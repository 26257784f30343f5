#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/rtl/date_time.h"
#include "platform/rtl/strings.h"

namespace tolva {

class TDM;

// The date on which Nets is to collect a draft line: not before today plus
// the advice days, on a weekday, not on a bank holiday and, unless the check
// is switched off, not on a day on which the same customer already has a
// collection sent. Each step of the reasoning goes into the explanation
// list of the draft page.

// The explanation list: each entry a label, two spaces and a date in the
// short date format. The draft page shows Lines and repaints on their
// change (OnChange); OnHide hides the list and captions its toggle button
// "Vis forfald" again.
struct TCollectionDateLog {
  rtl::TWideStringList Lines;
  std::function<void()> OnHide;
};
TCollectionDateLog& CollectionDateLog();

// Appends one entry to the explanation list.
void AddDateLogLine(std::u16string_view Label, rtl::TDateTime Date);

// The check box "Kontrolleres IKKE Nets træk dato." of the draft page: on,
// earlier collections of the customer are not looked at. Off again whenever
// the main window is shown.
bool SkipEarlierCollectionCheck();
void SetSkipEarlierCollectionCheck(bool Value);

// What the computation reads from the tables: bank holidays and the
// collections already sent.
class TCollectionDateSource {
 public:
  virtual ~TCollectionDateSource() = default;
  // Reads the holidays again before a walk over them.
  virtual void RefreshHolidays() = 0;
  virtual bool IsHoliday(rtl::TDateTime Date) = 0;
  // Reads the sent collections again before a walk over them.
  virtual void RefreshSent() = 0;
  // Whether the customer has a collection sent with this collection date.
  virtual bool IsSent(std::u16string_view Konto, rtl::TDateTime Date) = 0;
};

// The computation itself, on the source given, for a customer (trimmed
// here) and a due date, with today and the advice days given. The last day
// a date can be is 31.12.9999: a due date or a move that would pass it
// raises EConvertError.
rtl::TDateTime NetsCollectionDate(TCollectionDateSource& Source, std::u16string_view Konto,
                                  rtl::TDateTime DueDate, rtl::TDateTime Today, int AdviceDays,
                                  bool SkipEarlier);

// The collection date on the application's tables: the holidays (HELLIG),
// the sent collections (ADVISLOG by customer and collection date), the
// advice days of the settings row, today from the application's clock.
rtl::TDateTime NetsCollectionDate(TDM& DM, std::u16string_view Konto, rtl::TDateTime DueDate);

// Gives every draft line (TAdvisKladde, first to last) its collection date
// again, writing the lines whose date changes. A line whose date cannot be
// computed is left as it was and the error ends the walk.
void RecomputeDraftCollectionDates(TDM& DM);

// "Kontroller dato": computes the collection date of every draft line again
// (writing the lines whose date changes) and, when there was a line, says so
// in the popup for a second. A line whose date cannot be computed keeps its
// old date; the error ends the walk.
void RecheckCollectionDates(TDM& DM);

}  // namespace tolva
