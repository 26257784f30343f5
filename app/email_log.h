#pragma once

#include <string>
#include <vector>

namespace tolva {

class TDM;

// Adds a row to the e-mail log (EMAILLOG, through TEmailLog2): today, the
// time now, the status ("OK" or "Fejl"), the customer number (its first 10
// characters, all the field holds), the initials, the recipients and the
// subject (each cut to the 60 characters of its field) and the memo's lines
// as the text; then refreshes the customer's e-mail log (TEmailLog).
void AddEmailLogRow(TDM& DM, const std::u16string& Status, const std::u16string& Konto,
                    const std::u16string& Initial, const std::vector<std::u16string>& Memo,
                    const std::u16string& Subject, const std::u16string& Recipients);

// Memo lines as one text, each line ended by CR LF.
std::u16string MemoText(const std::vector<std::u16string>& Lines);

}  // namespace tolva
