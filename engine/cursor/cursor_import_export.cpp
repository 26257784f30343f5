// Delimited text import and export of a cursor's records.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/ansi_case.h"
#include "engine/base/byte_order.h"
#include "engine/base/import_parser.h"
#include "engine/base/literals.h"
#include "engine/base/os_file.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/percent_progress.h"
#include "engine/expr/value_conversion.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"

namespace morvat {

namespace {

// Both directions move the file in pieces of this size.
constexpr std::size_t ChunkSize = 65536;
// The longest value text import takes; longer texts are cut.
constexpr std::size_t MaxValueText = 512;
// Room for any value's text: the longest text and its terminator, and
// every value of the cursor's fields whole, with a zero after it.
std::size_t ValueBufferSize(const TMORVATCursor& Cursor) {
  std::size_t size = MaxValueText + 1;
  for (std::int32_t pos = 1; pos <= Cursor.FieldCount(); ++pos)
    size = std::max<std::size_t>(size, Cursor.GetFieldDefinitionByPos(pos).DataSize + 1u);
  return size;
}

// The file of an import or export, closed on every path.
class TTransferFile {
 public:
  explicit TTransferFile(TOSFileHandle Handle) : FHandle(Handle) {}
  ~TTransferFile() {
    if (FHandle != InvalidOSFileHandle) ClosePhysicalFile(FHandle);
  }
  TTransferFile(const TTransferFile&) = delete;
  TTransferFile& operator=(const TTransferFile&) = delete;
  TOSFileHandle Handle() const { return FHandle; }

 private:
  TOSFileHandle FHandle;
};

[[noreturn]] void RaiseFileError(std::string_view FileName) {
  GetEngineManager().RaiseError(OSErrorToEngineError(), {.TableName = std::string(FileName)});
}

// The logical field position of a caller's definition, by its name; 9985
// for a name the cursor lacks.
std::int32_t FieldPosByName(const TMORVATCursor& Cursor, std::string_view FieldName) {
  return Cursor.FieldPosOf(Cursor.GetFieldDefinitionByName(FieldName));
}

// One to nine digits and nothing else, read as the text's conversion to an
// integer reads them; false for any other text, which is converted.
bool PlainInteger(std::string_view Text, std::int32_t& Value) {
  if (Text.empty() || Text.size() > 9) return false;
  std::int32_t value = 0;
  for (const char c : Text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  Value = value;
  return true;
}

bool DelimiterReadsBack(char Delimiter) {
  switch (Delimiter) {
    case '\0':
    case ImportTokenValue:
    case ImportTokenSingleQuoted:
    case ImportTokenDoubleQuoted:
    case '\n':
    case '\r':
    case ' ':
    case '\'':
    case '"':
      return false;
    default:
      return true;
  }
}

// ---------------------------------------------------------------------------
// Import

class TTextImport {
 public:
  TTextImport(TMORVATCursor& Cursor, char Delimiter, std::string_view DateFormat,
              std::string_view TimeFormat, char DecSeparator, bool ReadHeaders)
      : FCursor(Cursor),
        FParser(&Cursor),
        FDelimiter(Delimiter),
        FFormats(DateFormat, TimeFormat, DecSeparator),
        FHeaderPending(ReadHeaders),
        FRecord(static_cast<std::size_t>(Cursor.RecordSize())),
        FValue(ValueBufferSize(Cursor)) {
    FParser.SetFieldDelimiter(Delimiter);
    FParser.SetErrorCode(ErrImport);
    FParser.SetErrorDBName(Cursor.ProperDatabaseName());
    FParser.SetErrorTableName(Cursor.ProperTableName());
    FParser.SetErrorContext("import data");
    FParser.SetExpression(nullptr);
  }

  // The columns of the given definitions (a zero position: skipped).
  void SetColumns(std::span<const TMORVATFieldDefinition* const> FieldDefinitions) {
    if (FHeaderPending) return;
    if (FieldDefinitions.size() > TMORVATCursor::MaxTextTransferColumns)
      FParser.InvalidError("Invalid number of fields");
    for (const TMORVATFieldDefinition* field : FieldDefinitions)
      FColumns.push_back(
          ColumnOf(field != nullptr ? FieldPosByName(FCursor, field->FieldName.View()) : 0));
  }

  std::int32_t Run(std::string_view FileName, const TMORVATProgressEvent& OnProgress,
                   std::uint8_t ProgressStep) {
    if (!DelimiterReadsBack(FDelimiter))
      FParser.InvalidError("Invalid field delimiter #" +
                           std::to_string(static_cast<unsigned char>(FDelimiter)));
    if (FColumns.empty() && !FHeaderPending) FParser.InvalidError("No fields specified");

    TTransferFile file(OpenPhysicalFile(FileName, /*ReadOnly=*/true, /*Exclusive=*/true,
                                        /*Temporary=*/false, /*Hidden=*/false));
    if (file.Handle() == InvalidOSFileHandle) RaiseFileError(FileName);
    const std::int64_t fileSize = SeekPhysicalFile(file.Handle(), 2, 0);
    if (fileSize < 0 || SeekPhysicalFile(file.Handle(), 0, 0) != 0) RaiseFileError(FileName);

    TMORVATPercentProgress progress(OnProgress, ProgressStep);
    std::vector<char> buffer(ChunkSize + 1);
    std::size_t held = 0;
    std::int64_t bytesRead = 0;
    std::int32_t line = 1;
    FCursor.InitRecord(FRecord.data());
    for (;;) {
      const auto wanted = static_cast<std::int32_t>(ChunkSize - held);
      const std::int32_t got = ReadPhysicalFile(file.Handle(), buffer.data() + held, wanted);
      if (got < 0) RaiseFileError(FileName);
      const bool lastChunk = got < wanted;
      held += static_cast<std::size_t>(got);
      bytesRead += got;
      buffer[held] = 0;
      const std::size_t used = ScanChunk(buffer.data(), held, lastChunk, line);
      progress.Report(bytesRead, fileSize);
      if (lastChunk) break;
      held -= used;
      std::memmove(buffer.data(), buffer.data() + used, held);
    }
    progress.Finish();
    return FAppended;
  }

 private:
  // Scans the lines of the chunk and appends their records. A chunk that is
  // not the last ends after its last carriage return and line feed; the
  // bytes used are returned and Line follows the lines passed.
  std::size_t ScanChunk(const char* Text, std::size_t Length, bool LastChunk, std::int32_t& Line) {
    const char* stop = Text + Length;
    if (!LastChunk) {
      for (const char* p = Text + Length; p - Text >= 2; --p) {
        if (p[-2] == '\r' && p[-1] == '\n') {
          stop = p;
          break;
        }
      }
    }
    FParser.SetExpression(Text, Length, Line);
    for (;;) {
      const char token = FParser.NextToken();
      if (token == FDelimiter) {
        FLineHasToken = true;
        FLineHasContent = true;
        ++FColumn;
        FColumnHasValue = false;
        continue;
      }
      switch (token) {
        case ImportTokenValue:
        case ImportTokenSingleQuoted:
        case ImportTokenDoubleQuoted:
          TakeValue();
          break;
        case ImportTokenCarriageReturn:
          if (FParser.NextToken() != ImportTokenLineFeed) FParser.ExpectedTokenError('\n');
          EndLine();
          FParser.IncLine();
          if (FParser.TokenPtr() + 1 == stop && !LastChunk) {
            Line = FParser.CurLine();
            return static_cast<std::size_t>(stop - Text);
          }
          break;
        case ImportTokenLineFeed:
          FParser.InvalidError("Line feed without carriage return");
        case ImportTokenEnd:
          // In a piece that is not the last the line did not end within
          // 64 KB.
          if (!LastChunk) FParser.InvalidExpressionError();
          // A last line without any token is no line.
          if (FLineHasToken) EndLine();
          return Length;
        default:
          FParser.InvalidExpressionError();
      }
    }
  }

  // A column: the logical field position (0 for a skipped column) and what
  // reading a value needs of the field's definition, taken once.
  struct TColumn {
    std::int32_t FieldPos = 0;
    TMORVATDataType DataType = dtUnknown;
    std::uint16_t DataSize = 0;
    std::uint8_t DataDecimals = 0;
  };

  TColumn ColumnOf(std::int32_t FieldPos) const {
    if (FieldPos == 0) return {};
    const TMORVATFieldDefinition& field = FCursor.GetFieldDefinitionByPos(FieldPos);
    return {FieldPos, field.DataType, field.DataSize, field.DataDecimals};
  }

  void TakeValue() {
    if (FColumnHasValue) FParser.InvalidExpressionError();
    FColumnHasValue = true;
    FLineHasToken = true;
    if (FHeaderPending) {
      if (FColumn >= TMORVATCursor::MaxTextTransferColumns)
        FParser.InvalidError("Invalid number of fields");
      FColumns.resize(FColumn + 1);
      FColumns[FColumn] = ColumnOf(FieldPosByName(FCursor, FParser.TokenAsString()));
      return;
    }
    if (FColumn >= FColumns.size()) FParser.InvalidError("Invalid number of fields");
    const TColumn& field = FColumns[FColumn];
    const std::int32_t fieldPos = field.FieldPos;
    if (fieldPos == 0) return;
    FLineHasContent = true;
    if (field.DataType == dtBlob) {
      FCursor.PutField(fieldPos, FRecord.data(), nullptr);
      return;
    }
    char* value = FValue.data();
    const std::size_t length = FParser.TokenAsText(value, MaxValueText);
    // Zeros after the text, over the whole value a conversion may keep
    // (bytes).
    const std::size_t clearTo = std::max<std::size_t>(length + 1, field.DataSize + 1u);
    if (clearTo == length + 1) {
      value[length] = 0;
    } else {
      std::memset(value + length, 0, clearTo - length);
    }
    bool converted;
    switch (field.DataType) {
      case dtFloat:
      case dtBCD:
        converted =
            FFormats.NumberField(value, FValue.size(), length, field.DataType, field.DataDecimals);
        break;
      case dtDate:
      case dtTime:
      case dtTimestamp:
        converted = FFormats.DateTimeField(value, FValue.size(), length, field.DataType);
        break;
      case dtInteger:
        if (std::int32_t whole; PlainInteger(std::string_view(value, length), whole)) {
          StoreLE<std::int32_t>(value, whole);
          converted = true;
          break;
        }
        [[fallthrough]];
      default:
        // The general conversion: zeros over at least 64 bytes.
        if (clearTo < 64) std::memset(value + clearTo, 0, 64 - clearTo);
        converted = ConvertColumnValue(dtString, static_cast<std::int32_t>(length + 1), 0, value,
                                       field.DataDecimals,
                                       static_cast<std::int32_t>(field.DataSize), field.DataType);
        break;
    }
    if (!converted) FParser.InvalidExpressionError();
    FCursor.PutField(fieldPos, FRecord.data(), value);
  }

  void EndLine() {
    if (FHeaderPending) {
      if (FColumns.empty()) FParser.InvalidError("No fields specified");
      FHeaderPending = false;
    } else if (FLineHasContent) {
      // The view is refreshed once at the end.
      FCursor.AppendRecord(FRecord.data(), /*RefreshFilter=*/false, /*SetRecordHash=*/true,
                           /*SkipKeyChecks=*/false, /*SkipAutoInc=*/false,
                           /*CopyRecordNo=*/false);
      ++FAppended;
      FCursor.InitRecord(FRecord.data());
    }
    FLineHasToken = false;
    FLineHasContent = false;
    FColumn = 0;
    FColumnHasValue = false;
  }

  TMORVATCursor& FCursor;
  TMORVATImportParser FParser;
  char FDelimiter;
  // Read once per import: the values are read under the format settings
  // taken when the import starts.
  TImportFormats FFormats;
  // The first line still to be read as the fields' names.
  bool FHeaderPending;
  std::vector<TColumn> FColumns;
  std::vector<std::uint8_t> FRecord;
  // The text of the value being read, and the value converted from it.
  std::vector<char> FValue;
  std::size_t FColumn = 0;
  bool FColumnHasValue = false;
  // The line has a delimiter or a value; with content it is appended.
  bool FLineHasToken = false;
  bool FLineHasContent = false;
  std::int32_t FAppended = 0;
};

// ---------------------------------------------------------------------------
// Export

class TTextExport {
 public:
  TTextExport(TMORVATCursor& Cursor, TOSFileHandle File, std::string_view FileName, char Delimiter,
              std::string_view DateFormat, std::string_view TimeFormat, char DecSeparator)
      : FCursor(Cursor),
        FFile(File),
        FFileName(FileName),
        FDelimiter(Delimiter),
        FFormats(DateFormat, TimeFormat, DecSeparator),
        FValue(ValueBufferSize(Cursor)) {
    FOutput.reserve(ChunkSize);
  }

  // A column's text, then the delimiter or, after the last column, the line
  // end. The buffer goes to the file before it would pass 65535 bytes.
  void PutColumn(std::string_view Text, bool Last) {
    const std::size_t size = Text.size() + (Last ? 2 : 1);
    if (FOutput.size() + size > ChunkSize - 1) Flush();
    FOutput.append(Text);
    if (Last) {
      FOutput.append("\r\n");
    } else {
      FOutput.push_back(FDelimiter);
    }
  }

  // The text of the field's value in the record; empty for a BLOB or a
  // blank value.
  std::string_view ValueText(std::int32_t FieldPos, const std::uint8_t* Record) {
    const TMORVATFieldDefinition& field = FCursor.GetFieldDefinitionByPos(FieldPos);
    if (field.DataType == dtBlob) return {};
    char* value = FValue.data();
    // A zero after the value ends the text of bytes.
    std::memset(value, 0, field.DataSize + 1u);
    bool blank = true;
    FCursor.GetField(FieldPos, Record, value, blank);
    if (blank) return {};
    bool converted;
    switch (field.DataType) {
      case dtFloat:
      case dtBCD:
        converted = FFormats.NumberField(value, MaxValueText + 1, field.DataType);
        break;
      case dtDate:
      case dtTime:
      case dtTimestamp:
        converted = FFormats.DateTimeField(value, MaxValueText + 1, field.DataType);
        break;
      default:
        converted = ConvertFieldValue(field.DataType, static_cast<std::int32_t>(field.DataSize),
                                      field.DataDecimals, value, 0,
                                      static_cast<std::int32_t>(MaxValueText + 1), dtString);
        break;
    }
    if (!converted)
      GetEngineManager().RaiseError(ErrExport, {.DatabaseName = FCursor.ProperDatabaseName(),
                                                .TableName = FCursor.ProperTableName(),
                                                .FieldName = field.FieldName.Str(),
                                                .Message = "Error exporting data value"});
    const std::string_view text(value, strnlen(value, FValue.size() - 1));
    if (field.DataType != dtString) return text;
    FQuoted.assign(1, '"');
    for (const char c : text) {
      FQuoted.push_back(c);
      if (c == '"') FQuoted.push_back(c);
    }
    FQuoted.push_back('"');
    return FQuoted;
  }

  void Flush() {
    if (FOutput.empty()) return;
    const auto size = static_cast<std::int32_t>(FOutput.size());
    if (WritePhysicalFile(FFile, FOutput.data(), size) != size) RaiseFileError(FFileName);
    FOutput.clear();
  }

 private:
  TMORVATCursor& FCursor;
  TOSFileHandle FFile;
  std::string_view FFileName;
  char FDelimiter;
  // Read once per export: the values are written under the format settings
  // taken when the export starts.
  TExportFormats FFormats;
  std::vector<char> FValue;
  std::string FQuoted;
  std::string FOutput;
};

}  // namespace

std::int32_t TMORVATCursor::ImportTable(
    std::string_view FileToImport, char Delimiter,
    std::span<const TMORVATFieldDefinition* const> FieldDefinitions, std::string_view DateFormat,
    std::string_view TimeFormat, char DecSeparator, bool ReadHeaders, bool /*SendProgress*/) {
  if (FRemote != nullptr)
    return RemoteTransferTable(/*Import=*/true, FileToImport, Delimiter, FieldDefinitions,
                               DateFormat, TimeFormat, DecSeparator, ReadHeaders);
  TTextImport import(*this, Delimiter, DateFormat, TimeFormat, DecSeparator, ReadHeaders);
  import.SetColumns(FieldDefinitions);
  std::int32_t appended = 0;
  RunThenRelease(
      [this] {
        // The records appended before a failure stay: the view shows them.
        if (FIsOpen) ForceRefresh();
      },
      [&] { appended = import.Run(FileToImport, OnProgress, SessionManager().ProgressPercent()); });
  return appended;
}

std::int32_t TMORVATCursor::ExportTable(
    std::string_view ExportToFile, char Delimiter,
    std::span<const TMORVATFieldDefinition* const> FieldDefinitions, std::string_view DateFormat,
    std::string_view TimeFormat, char DecSeparator, bool WriteHeaders, bool /*SendProgress*/) {
  if (FRemote != nullptr)
    return RemoteTransferTable(/*Import=*/false, ExportToFile, Delimiter, FieldDefinitions,
                               DateFormat, TimeFormat, DecSeparator, WriteHeaders);
  if (FieldDefinitions.empty() || FieldDefinitions.size() > MaxTextTransferColumns)
    GetEngineManager().RaiseError(ErrExport, {.DatabaseName = ProperDatabaseName(),
                                              .TableName = ProperTableName(),
                                              .Message = "No fields specified for export data"});
  std::vector<std::int32_t> columns;
  for (const TMORVATFieldDefinition* field : FieldDefinitions)
    columns.push_back(field != nullptr ? FieldPosByName(*this, field->FieldName.View()) : 0);

  TTransferFile file(CreatePhysicalFile(ExportToFile, /*Temporary=*/false, /*Hidden=*/false));
  if (file.Handle() == InvalidOSFileHandle) RaiseFileError(ExportToFile);
  TTextExport out(*this, file.Handle(), ExportToFile, Delimiter, DateFormat, TimeFormat,
                  DecSeparator);
  const std::size_t last = columns.size() - 1;
  if (WriteHeaders) {
    for (std::size_t i = 0; i < columns.size(); ++i)
      out.PutColumn(columns[i] != 0 ? GetFieldDefinitionByPos(columns[i]).FieldName.View()
                                    : std::string_view(),
                    i == last);
  }

  TMORVATPercentProgress progress(OnProgress, SessionManager().ProgressPercent());
  std::vector<std::uint8_t> record(static_cast<std::size_t>(RecordSize()));
  std::int32_t written = 0;
  // One operation: the table is read under one read lock from the first
  // record to the last.
  RunOperation([&] {
    const TWholePassReadAhead readAhead(*this);
    SetToBegin();
    const std::int32_t total = RecordCount();
    while (GetNextRecord(record.data()) == 0) {
      for (std::size_t i = 0; i < columns.size(); ++i)
        out.PutColumn(
            columns[i] != 0 ? out.ValueText(columns[i], record.data()) : std::string_view(),
            i == last);
      ++written;
      progress.Report(written, total);
    }
  });
  out.Flush();
  progress.Finish();
  return written;
}

}  // namespace morvat
