/*
 * Writes a prepared report as PDF, CSV, an Excel workbook or JPEG pictures. PDF and pictures draw
 * the pages through PaintPage, whereas CSV and the workbook take their cells from ExportRows,
 * which makes one row of each band that holds text. Output is built under a temporary name and
 * takes the target's name only when it is complete. Failures to write end in WriteFailed, which
 * raises EReportError with the path and the reason. Nothing is kept between calls.
 */
#include "platform/report/report_exports.h"

#include <xlsxwriter.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>
#include <algorithm>
#include <cmath>

#include "platform/report/report_painter.h"
#include "platform/report/report_template.h"
#include "platform/rtl/code_page.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/qt_text.h"

namespace report {

namespace {

// The resolution of the PDF's page description.
constexpr int PdfDpi = 1200;

// Never returns, so callers need no return or else after it and may rely on the condition they
// have just checked.
[[noreturn]] void WriteFailed(const QString& Path, const QString& Why) {
  throw EReportError(QStringLiteral("Filen %1 kan ikke skrives: %2").arg(Path, Why));
}

// Replaces <, >, & and the double quote, which is what text between XML tags needs.
QString XmlEscaped(const QString& Text) {
  return Text.toHtmlEscaped();
}

// The XMP packet with title, author and subject (Dublin Core).
QByteArray XmpPacket(const TPdfInfo& Info) {
  // The three texts go in through one call of arg, which fills all the places in a single pass; a
  // title that itself contains "%2" is therefore left as it is.
  const QString xmp =
      QStringLiteral(
          "<?xpacket begin=\"\uFEFF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
          "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
          " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
          "  <rdf:Description rdf:about=\"\"\n"
          "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
          "    xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\">\n"
          "   <dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">%1</rdf:li></rdf:Alt></dc:title>\n"
          "   <dc:creator><rdf:Seq><rdf:li>%2</rdf:li></rdf:Seq></dc:creator>\n"
          "   <dc:description><rdf:Alt><rdf:li "
          "xml:lang=\"x-default\">%3</rdf:li></rdf:Alt></dc:description>\n"
          "   <pdf:Keywords></pdf:Keywords>\n"
          "  </rdf:Description>\n"
          " </rdf:RDF>\n"
          "</x:xmpmeta>\n"
          "<?xpacket end=\"w\"?>")
          .arg(XmlEscaped(Info.Title), XmlEscaped(Info.Author), XmlEscaped(Info.Subject));
  return xmp.toUtf8();
}

// For example, the name Søren; "Øst" becomes "Søren; ""Øst""" in the file. Line feeds need no
// quoting here, because ExportRows has already turned them into blanks.
QString CsvField(const QString& Text) {
  if (!Text.contains(u';') && !Text.contains(u'"')) return Text;
  QString quoted = Text;
  quoted.replace(QStringLiteral("\""), QStringLiteral("\"\""));
  return u'"' + quoted + u'"';
}

// QSaveFile writes to a temporary file and puts it in place in commit; when an earlier step fails,
// the file is dropped uncommitted and an existing target stays as it was.
void SaveBytes(const QString& Path, const QByteArray& Bytes) {
  QSaveFile file(Path);
  if (!file.open(QIODevice::WriteOnly) || file.write(Bytes) != Bytes.size() || !file.commit())
    WriteFailed(Path, file.errorString());
}

}  // namespace

void ExportPdf(const TPreparedReport& Report, const QString& Path, const TPdfInfo& Info) {
  QSaveFile file(Path);
  if (!file.open(QIODevice::WriteOnly)) WriteFailed(Path, file.errorString());
  {
    // The writer lives in a block of its own so that it is finished and destroyed before the file
    // is committed. The painter is declared after it and so goes first.
    QPdfWriter writer(&file);
    writer.setPdfVersion(QPagedPaintDevice::PdfVersion_1_6);
    writer.setResolution(PdfDpi);
    writer.setTitle(Info.Title);
    writer.setCreator(QStringLiteral("TOLVA"));
    writer.setDocumentXmpMetadata(XmpPacket(Info));
    // The margins are zero because the items' positions are already measured from the edge of the
    // paper.
    writer.setPageLayout(
        QPageLayout(QPageSize(QSizeF(Report.PageWidth, Report.PageHeight), QPageSize::Millimeter),
                    QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
    QPainter painter;
    if (!painter.begin(&writer)) WriteFailed(Path, QStringLiteral("PDF kan ikke dannes"));
    for (int page = 0; page < static_cast<int>(Report.Pages.size()); ++page) {
      // The writer opens with its first page ready, so a new one is started only between pages;
      // doing it for page 0 too would put a blank page in front.
      if (page > 0) writer.newPage();
      // Must be the resolution set on the writer above, as it turns the report's millimetres into
      // the writer's dots.
      PaintPage(painter, Report, page, PdfDpi);
    }
    // Ending the painter completes the document, which has to happen before commit.
    painter.end();
  }
  // commit also fails when an earlier write to the file did, so errors met while the pages were
  // painted come out here.
  if (!file.commit()) WriteFailed(Path, file.errorString());
}

// The sorting works on pointers into Report's own items, so the pages keep their order and only
// the cells are copies. Cells are numbered by their place in the row, not by a column of the page:
// a footer with a label and a sum gives two cells, even where the sum stands under the third
// column.
std::vector<std::vector<TExportCell>> ExportRows(const TPreparedReport& Report) {
  std::vector<std::vector<TExportCell>> rows;
  std::vector<const TPreparedItem*> texts;
  for (const TPreparedPage& page : Report.Pages)
    for (const TPreparedBand& band : page.Bands) {
      texts.clear();
      for (int i = band.First; i < band.First + band.Count; ++i) {
        const TPreparedItem& item = page.Items[static_cast<std::size_t>(i)];
        // Lines and pictures have no place in a row; a band made of them alone gives no row at
        // all.
        if (item.Kind == TObjectKind::Text || item.Kind == TObjectKind::Memo)
          texts.push_back(&item);
      }
      if (texts.empty()) continue;
      // The order of the objects in the template does not count: a sum at 140 defined before its
      // label at 25 still comes second. Items at the very same place keep their order, as the sort
      // is stable.
      std::stable_sort(texts.begin(), texts.end(),
                       [](const TPreparedItem* A, const TPreparedItem* B) {
                         if (A->Rect.left() != B->Rect.left())
                           return A->Rect.left() < B->Rect.left();
                         return A->Rect.top() < B->Rect.top();
                       });
      std::vector<TExportCell> row;
      row.reserve(texts.size());
      for (const TPreparedItem* item : texts) {
        TExportCell cell;
        cell.Text = item->Text;
        cell.Text.replace(u'\n', u' ');
        cell.Kind = item->ValueKind;
        cell.Value = item->Value;
        cell.Format = item->Format;
        row.push_back(std::move(cell));
      }
      rows.push_back(std::move(row));
    }
  return rows;
}

QByteArray CsvBytes(const TPreparedReport& Report) {
  QByteArray bytes;
  for (const std::vector<TExportCell>& row : ExportRows(Report)) {
    QString line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += u';';
      line += CsvField(row[i].Text);
    }
    // Converted after the separators and quotes are in place, so the whole line goes through the
    // code page at once.
    const std::string ansi = rtl::UnicodeToAnsiString(ui::U16(line));
    bytes.append(ansi.data(), static_cast<qsizetype>(ansi.size()));
    bytes.append("\r\n", 2);
  }
  return bytes;
}

void ExportCsv(const TPreparedReport& Report, const QString& Path) {
  SaveBytes(Path, CsvBytes(Report));
}

void ExportXlsx(const TPreparedReport& Report, const QString& Path) {
  // libxlsxwriter writes a file by its name: a temporary one beside the
  // target, renamed over it when complete.
  const QFileInfo target(Path);
  // libxlsxwriter opens its file only when the workbook is closed, so a missing folder is caught
  // here, before any cell is written.
  if (!target.absoluteDir().exists()) WriteFailed(Path, QStringLiteral("mappen findes ikke"));
  // For liste.xlsx this is .liste.xlsx.part in the same folder, which keeps the later rename
  // within one file system.
  const QString temporary =
      target.absolutePath() + QStringLiteral("/.") + target.fileName() + QStringLiteral(".part");
  // Clears away what an interrupted export may have left under this name.
  QFile::remove(temporary);
  const QByteArray name = QFile::encodeName(temporary);
  lxw_workbook* book = workbook_new(name.constData());
  if (book == nullptr) WriteFailed(Path, QStringLiteral("regnearket kan ikke oprettes"));
  lxw_worksheet* sheet = workbook_add_worksheet(book, "Rapport");
  // One slot for each display format of the report, filled when a cell first needs it, so that
  // cells with the same format share one workbook format.
  std::vector<lxw_format*> formats(Report.Formats.size(), nullptr);
  lxw_format* dateFormat = nullptr;
  // The report's own format comes first. A date without one gets the short date format, since the
  // sheet would otherwise show its serial number, 45726 for 10.03.2025. A number without one gets
  // no format.
  auto formatOf = [&](const TExportCell& Cell) -> lxw_format* {
    if (Cell.Format >= 0) {
      // A reference to the slot, so the format created below is remembered for the next cell.
      lxw_format*& f = formats[static_cast<std::size_t>(Cell.Format)];
      if (f == nullptr) {
        f = workbook_add_format(book);
        format_set_num_format(
            f, Report.Formats[static_cast<std::size_t>(Cell.Format)].toUtf8().constData());
      }
      return f;
    }
    if (Cell.Kind != TValueKind::Date) return nullptr;
    if (dateFormat == nullptr) {
      dateFormat = workbook_add_format(book);
      format_set_num_format(dateFormat, rtl::FormatSettings()->ShortDateFormat.c_str());
    }
    return dateFormat;
  };
  lxw_error error = LXW_NO_ERROR;
  lxw_row_t r = 0;
  for (const std::vector<TExportCell>& row : ExportRows(Report)) {
    if (r >= LXW_ROW_MAX) break;
    for (std::size_t c = 0; c < row.size() && c < LXW_COL_MAX && error == LXW_NO_ERROR; ++c) {
      const TExportCell& cell = row[c];
      const lxw_col_t col = static_cast<lxw_col_t>(c);
      // A value that is infinite or not a number cannot stand in a number cell and falls through
      // to its text.
      if (cell.Kind != TValueKind::None && std::isfinite(cell.Value))
        error = worksheet_write_number(sheet, r, col, cell.Value, formatOf(cell));
      else if (!cell.Text.isEmpty())
        error = worksheet_write_string(sheet, r, col, cell.Text.left(32767).toUtf8().constData(),
                                       nullptr);
    }
    ++r;
  }
  // Closing writes the file and frees the workbook with its sheet and formats, so it is called
  // even after a cell has failed, and none of them may be used afterwards. The first error is the
  // one reported.
  const lxw_error closed = workbook_close(book);
  if (error == LXW_NO_ERROR) error = closed;
  if (error != LXW_NO_ERROR) {
    QFile::remove(temporary);
    WriteFailed(Path, QString::fromUtf8(lxw_strerror(error)));
  }
  // QFile::rename does not replace an existing file, so the old one has to go first, and only once
  // the new one is complete.
  if (QFile::exists(Path) && !QFile::remove(Path)) {
    QFile::remove(temporary);
    WriteFailed(Path, QStringLiteral("den findes og kan ikke erstattes"));
  }
  if (!QFile::rename(temporary, Path)) {
    QFile::remove(temporary);
    WriteFailed(Path, QStringLiteral("den kan ikke omdøbes"));
  }
}

QImage PageImage(const TPreparedReport& Report, int Page, double DotsPerInch) {
  // Millimetres to inches to dots: 210 / 25.4 * 150 = 1240.2, rounded to 1240.
  const int width = static_cast<int>(std::lround(Report.PageWidth / 25.4 * DotsPerInch));
  const int height = static_cast<int>(std::lround(Report.PageHeight / 25.4 * DotsPerInch));
  QImage image(width, height, QImage::Format_RGB32);
  // The picture carries its resolution, 5906 dots per metre for 150 per inch, so that it has the
  // paper's size when printed. It is set before the painter starts, which takes its text scale
  // from it.
  const int dotsPerMetre = static_cast<int>(std::lround(DotsPerInch / 0.0254));
  image.setDotsPerMeterX(dotsPerMetre);
  image.setDotsPerMeterY(dotsPerMetre);
  // A new QImage holds undefined pixels, so the background must be painted before the page.
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  PaintPage(painter, Report, Page, DotsPerInch);
  return image;
}

QStringList ExportJpeg(const TPreparedReport& Report, const QString& Path) {
  const QFileInfo info(Path);
  const QString suffix = info.suffix().isEmpty() ? QStringLiteral("jpg") : info.suffix();
  // Only the last extension is split off: liste.marts.jpg gives liste.marts_1.jpg. A name without
  // an extension gets jpg.
  const QString base = info.path() + u'/' + info.completeBaseName();
  QStringList files;
  for (int page = 0; page < static_cast<int>(Report.Pages.size()); ++page) {
    const QString file = QStringLiteral("%1_%2.%3").arg(base).arg(page + 1).arg(suffix);
    QSaveFile out(file);
    // The steps run in this order and stop at the first that fails. The failing page leaves no
    // file of its own, as it was never committed, so only the earlier ones are removed below.
    if (!out.open(QIODevice::WriteOnly) || !PageImage(Report, page, 150).save(&out, "JPG", 90) ||
        !out.commit()) {
      // The pictures are one export: the pages written so far go too.
      for (const QString& written : files)
        QFile::remove(written);
      WriteFailed(file, out.errorString());
    }
    files.append(file);
  }
  return files;
}

}  // namespace report
