#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>
#include <vector>

#include "platform/report/prepared_report.h"

namespace report {

// The PDF's document information: the title in the document's information
// and, with the author and the subject, in its XMP metadata.
struct TPdfInfo {
  QString Title;
  QString Author;
  QString Subject;
};

// Every export reads the prepared pages only, and writes its file whole or
// not at all (a file that cannot be written raises EReportError naming it;
// a file of that name already there is replaced).

// PDF 1.6 through QPdfWriter: fonts embedded, one PDF page per page.
void ExportPdf(const TPreparedReport& Report, const QString& Path, const TPdfInfo& Info);

// One cell of the rows that CSV and spreadsheet exports write.
struct TExportCell {
  QString Text;
  TValueKind Kind = TValueKind::None;
  double Value = 0;
  // The display format (index into the report's formats), -1 for none.
  int Format = -1;
};
// One row per printed band that holds text, in page order: the band's texts
// from left to right (top to bottom where they start at the same place);
// the lines of a text joined by a blank.
std::vector<std::vector<TExportCell>> ExportRows(const TPreparedReport& Report);

// The rows separated by ";", each ended by CR LF, in Windows-1252 (a
// character it lacks becomes "?"); a text holding ";" or a double quote is
// quoted, its quotes doubled.
QByteArray CsvBytes(const TPreparedReport& Report);
void ExportCsv(const TPreparedReport& Report, const QString& Path);

// An .xlsx workbook of one sheet with the rows of ExportRows: a lone
// number or date is a number cell (dates as serial day numbers) in its
// display format, everything else text.
void ExportXlsx(const TPreparedReport& Report, const QString& Path);

// A page painted on a white picture at DotsPerInch.
QImage PageImage(const TPreparedReport& Report, int Page, double DotsPerInch);
// One JPEG picture per page at 150 dots per inch (an A4 page is 1240 by
// 1754): Path's name with "_1", "_2", ... before its extension. Returns the
// files written; when one cannot be written, those written before are
// removed.
QStringList ExportJpeg(const TPreparedReport& Report, const QString& Path);

}  // namespace report
