#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolva {

class TDM;

// The delimited text files through which other programs get the customers
// and the payments not yet exported, and give customers and invoices. The
// settings row says how the files look: D, the field delimiter
// (FilFeltDel, may be empty); Q, the quote character (FilFeltCh, may be
// empty); the date format and separator and the decimal separator, which
// become the process's formats while an operation runs (and stay after it);
// optional heading lines; and the file names (DebExport, IndExport,
// DebImport, FakImport, each cut to 200 characters). Files are
// Windows-1252 text with CR LF line ends. The notice window tells what is
// being done; each operation ends with pauses of 500 and 2000 ms on the
// application's clock, the second showing that it is done.
//
// The operations return false after a message to the user (a file that
// cannot be made or opened, a customer file without "Konto" first, separator
// settings that cannot work); engine failures while posting stop them at that
// line, the rows before kept, and pass on to the caller.

// All customers into DebExport: a heading line (FilOvskExpKunder as stored,
// or the column names), then a line per customer in the view's order.
bool ExportCustomers(TDM& DM);

// False, after a message naming the setting (its label on "Generel setup")
// and saying where to fill it in, when the file name is empty or blank.
bool FileNameSet(std::u16string_view Path, std::u16string_view Setting);
// The journal rows not yet exported into IndExport (heading
// FilOvskExpIndbet or the column names); once the file stands whole in its
// place, exactly the rows written are marked exported.
bool ExportPayments(TDM& DM);
// Customers from DebImport: a customer whose number exists gets the values
// of the heading's columns, another is inserted.
bool ImportCustomers(TDM& DM);
// Draft lines from the file; then every draft line's collection date is
// computed again (and a missing document date becomes the due date), and
// the file is logged.
bool ImportInvoices(TDM& DM, const std::u16string& Path);

// ---- The pieces, for their tests

// An export value: characters below 32 dropped, but a CR, which becomes a
// blank; cut to 250 characters.
std::u16string CleanExportValue(std::u16string_view Value);

// The cells of an import line: cut at each D that stands outside a pair of
// Q, then every Q removed; at most 30 cells, whole (the caller cuts them).
// Without a D the line is one cell. The cells of a line with no D between
// quotes are those of removing every Q and then cutting at every D.
std::vector<std::u16string> SplitImportLine(std::u16string_view Line, std::u16string_view D,
                                            std::u16string_view Q);
// The same into Cells, whose strings are used again (a file's lines, which
// have the same cells, then make no room for them).
void SplitImportLine(std::u16string_view Line, std::u16string_view D, std::u16string_view Q,
                     std::vector<std::u16string>& Cells);

// The message that refuses separator settings that cannot work.
inline constexpr std::u16string_view SeparatorRefusal =
    u"Skilletegn i dato eller beløb mangler eller er lig skilletegn mellem felter. Ret det i "
    u"Generel setup.";

}  // namespace tolva
