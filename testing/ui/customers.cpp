/*
 * Builds an in-memory customer table whose values are fixed or follow from the row number, so a
 * test can work out what a row must hold.
 */
#include "testing/ui/customers.h"

#include "platform/rtl/date_time.h"
#include "platform/rtl/unicode_text.h"

namespace mtest {

std::u16string CustomerNumber(int I) {
  std::string digits = std::to_string(I);
  // The size is checked first because 6 minus a larger unsigned size would wrap: 42 gives K000042,
  // 1234567 gives K1234567.
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return rtl::WideOf("K" + digits);
}

std::shared_ptr<TMemoryStore> MakeCustomers(int Count) {
  using namespace dataset;
  auto store = std::make_shared<TMemoryStore>(std::vector<TMemoryColumn>{
      {u"Konto", ftString, 15},
      {u"Navn", ftString, 40},
      {u"PostNr", ftString, 10},
      {u"PBSStatus", ftString, 10},
      {u"Belob", ftFloat},
      {u"Dato", ftDate},
      {u"SendEmail", ftBoolean},
      {u"Antal", ftInteger},
  });
  const rtl::TDateTime first = rtl::EncodeDate(2024, 1, 1);
  for (int i = 1; i <= Count; ++i) {
    // The integer division puts rows 1 and 2 on 1 January and rows 3 to 5 on 2 January.
    store->AppendRow(
        {Variant(CustomerNumber(i)), Variant(rtl::WideOf("Kunde " + std::to_string(i))),
         Variant(rtl::WideOf(std::to_string(1000 + i % 50))), Variant(u"AKTIV"), Variant(i * 10.25),
         Variant::FromDate(first + i / 3), Variant(i % 2 == 0), Variant(i)});
  }
  return store;
}

}  // namespace mtest
