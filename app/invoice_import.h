#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace tolva {

class TDM;

// The import of the fixed-column invoice files that Kvantel writes ("BS"
// records): its payment records become draft lines and their customers
// active customers.

// Lines longer than this are refused (and named in the closing message).
inline constexpr std::size_t MaxInvoiceLineLength = 64 * 1024;

// Reads the file that the settings field FakImport names: a name record
// ("BS022", "0240" in columns 14-17, "1" in 22) remembers the name in
// columns 52-79; a payment record ("BS042", "0280" in 14-17) becomes a
// draft line of customer number 28-42 (leading zeros dropped), due date
// 52-59 (ddmmyyyy), amount 61-73 (kroner and øre) and invoice number 74-83,
// and its customer is made active (EnsureImportedCustomer with the
// remembered name). A record is refused, and listed at the end with its
// cells, when its customer number is longer than the customer field once
// its zeros are dropped, when its due date is not eight digits of a real
// date or its amount not thirteen digits, or when the line is over
// MaxInvoiceLineLength. Then every draft line's
// collection date is computed again. The notice window tells what goes on.
// A file that cannot be opened gives "Fejl ved åbning af fil: " + its name
// and changes nothing. Engine errors stop the import at that line and go
// on to the caller; the lines posted before stay.
void ImportFixedColumnInvoices(TDM& DM);

// The reading part of the import: the records of an open file become
// draft lines (through TAdvisDeb2) and active customers, in a transaction
// of the import's own (inside the caller's, when there is one). Dates and
// amounts are read in the process's formats, which ImportFixedColumnInvoices
// sets for it (day, month, year with "."; "." decimals). Returns the
// refused lines, each "linje N: " and its refused cells.
std::vector<std::u16string> ImportInvoiceRecords(TDM& DM, std::FILE* File);

// The customer Konto (found by KontoIdx in TStamOpl2) made "AKTIV" and
// posted whatever its status was; an unknown one is inserted with Konto,
// Navn and "AKTIV" only (the customer numbering is not used).
void EnsureImportedCustomer(TDM& DM, const std::u16string& Konto, const std::u16string& Navn);

}  // namespace tolva
