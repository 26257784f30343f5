// The e-mail log: one row per mail sent or attempted.

#include "app/email_log.h"

#include <cmath>

#include "app/app_clock.h"
#include "app/data_module.h"
#include "platform/dataset/fields.h"

namespace tolva {

namespace {

// The text cut to the characters its field holds.
std::u16string Cut(const std::u16string& Text, std::size_t Length) {
  return Text.size() <= Length ? Text : Text.substr(0, Length);
}

}  // namespace

// The last line gets its CR LF too, so "a" and "b" give "a\r\nb\r\n", and no lines give an empty
// text.
std::u16string MemoText(const std::vector<std::u16string>& Lines) {
  std::u16string text;
  for (const std::u16string& line : Lines) {
    text += line;
    text += u"\r\n";
  }
  return text;
}

void AddEmailLogRow(TDM& DM, const std::u16string& Status, const std::u16string& Konto,
                    const std::u16string& Initial, const std::vector<std::u16string>& Memo,
                    const std::u16string& Subject, const std::u16string& Recipients) {
  morvat::TMORVATTable& log = *DM.TEmailLog2;
  // One reading of the clock serves both columns; two readings around midnight could pair one
  // day's date with the next day's time.
  const rtl::TDateTime now = Now();
  log.Insert();
  try {
    // The whole part is the day and the fraction the time of day: 45000.75 is stored as 45000 and
    // 0.75, which is 18:00.
    log.FieldByName(u"Dato")->SetAsDateTime(std::floor(now));
    log.FieldByName(u"Klokken")->SetAsDateTime(now - std::floor(now));
    log.FieldByName(u"Status")->SetAsString(Status);
    log.FieldByName(u"Konto")->SetAsString(Cut(Konto, 10));
    log.FieldByName(u"Initial")->SetAsString(Cut(Initial, 3));
    log.FieldByName(u"TilEmail")->SetAsString(Cut(Recipients, 60));
    log.FieldByName(u"Vedr")->SetAsString(Cut(Subject, 60));
    log.FieldByName(u"Tekst")->SetAsString(MemoText(Memo));
    log.Post();
  } catch (...) {
    // Drops the half-filled row, so the table is not left inserting; the caller still gets the
    // exception.
    log.Cancel();
    throw;
  }
  if (DM.TEmailLog->Active()) DM.TEmailLog->Refresh();
}

}  // namespace tolva
