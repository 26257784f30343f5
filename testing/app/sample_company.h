#pragma once

// A sample company in a program folder, as a user would have set it up
// after a few weeks: the settings filled in, customers with Danish names
// (numbers of up to 14 characters), post codes, holidays, statements,
// history, e-mail log rows, draft lines, a saved query, and a simple
// report template for every numbered report, made in the designer's format.

#include <string>

#include "platform/report/report_template.h"

namespace tolva {
class TDM;
}

namespace mtest {

// The company's name in the settings.
inline constexpr char16_t SampleCompanyName[] = u"Eksempel Vand & Varme ApS";
// A customer whose number has the most characters a number may have.
inline constexpr char16_t LongCustomerNumber[] = u"12345678901234";

// Fills the data module's tables (open, on a new database) with the sample
// company; ProgramFolder ends with "/".
void FillSampleCompany(tolva::TDM& DM, const std::u16string& ProgramFolder);

// The template of a numbered report (100, 110, 120, 130, 140, 150, 300):
// a title with the company's name, the rows of the report's datasets and a
// total where it has amounts.
report::TReportTemplate SampleReportTemplate(int Nr);
// Saves the templates of every numbered report into the program folder's
// "Rapport" folder.
void WriteSampleReportTemplates(const std::u16string& ProgramFolder);

}  // namespace mtest
