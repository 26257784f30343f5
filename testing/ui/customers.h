#pragma once

#include <memory>
#include <string>

#include "testing/dataset/memory_store.h"

namespace mtest {

// A customer table as the application's windows show it, in the order of
// its customer numbers: Konto (string 15), Navn (string 40), PostNr
// (string 10), PBSStatus (string 10), Belob (float), Dato (date), SendEmail
// (Boolean), Antal (integer). Customer i (from 1) has the number "K" and i
// zero-filled to 6 digits, the name "Kunde <i>", post code 1000 + i % 50,
// status "AKTIV", the amount i * 10.25, the date 2024-01-01 plus i / 3 days,
// e-mail on every second customer, and the count i.
std::shared_ptr<TMemoryStore> MakeCustomers(int Count);
// The customer number of customer i.
std::u16string CustomerNumber(int I);

}  // namespace mtest
