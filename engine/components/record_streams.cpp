// Record streams and delimited text files of the table and the query: the
// cursor does the work (record_stream.h, cursor_import_export.cpp); the
// datasets choose the cursor, relay its progress to their events while those
// are assigned, prepare the field definitions of the columns, and bring
// their records up to date afterwards.

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "engine/base/run_then_release.h"
#include "engine/components/engine_text.h"
#include "engine/components/query_component.h"
#include "engine/components/table_component.h"
#include "engine/cursor/record_stream.h"
#include "engine/storage/engine_manager.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/strings.h"

namespace morvat {

using namespace dataset;

namespace {

// The cursor's progress sent to a dataset's event while it is assigned; the
// hook is removed on every path.
class TProgressRelay {
 public:
  // The hook keeps Event by reference, so the event must outlive the relay; the callers pass a
  // dataset's own event member. Whether it is assigned is tested once, here, and without a handler
  // the cursor's hook is left as it was.
  TProgressRelay(TMORVATCursor& Cursor, TObject* Sender, const TProgressEvent& Event)
      : FCursor(Cursor) {
    if (Event) {
      FCursor.OnProgress = [Sender, &Event](std::uint8_t PercentDone) {
        Event(Sender, PercentDone);
      };
    }
  }
  // Not copyable: the destructor of a copy would clear the hook while the other relay still counts
  // on it.
  TProgressRelay(const TProgressRelay&) = delete;
  TProgressRelay& operator=(const TProgressRelay&) = delete;
  // Clears the hook and does not put an earlier one back, so two relays on the same cursor must
  // not overlap.
  ~TProgressRelay() { FCursor.OnProgress = nullptr; }
  // Asks the cursor's hook, not the event, so the flag handed to the cursor agrees with what it
  // would really call.
  bool Sending() const { return static_cast<bool>(FCursor.OnProgress); }

 private:
  TMORVATCursor& FCursor;
};

// One of the datasets' table texts: a delimiter or separator as its one
// Windows-1252 byte.
char EngineChar(char16_t Value, std::string_view Setting) {
  // The view covers the by-value parameter and is valid for this call only. front() needs at least
  // one byte in the converted text.
  return EngineText(std::u16string_view(&Value, 1), Setting).front();
}

[[noreturn]] void RaiseTransferError(TMORVATErrorCode Code, const TMORVATCursor* Cursor,
                                     const std::u16string& Name, const char* Reason) {
  // With a cursor the error names the cursor's table; Name is converted only when Cursor is null,
  // as it may be for a table that is not open.
  GetEngineManager().RaiseError(
      Code, {.TableName = Cursor != nullptr ? Cursor->TableName() : EngineText(Name, "TableName"),
             .Message = Reason});
}

void SaveCursorStream(TMORVATCursor& Cursor, TObject* Sender, const TProgressEvent& Progress,
                      rtl::TStream& DestStream) {
  std::vector<std::uint8_t> block;
  const TProgressRelay relay(Cursor, Sender, Progress);
  if (auto* memory = dynamic_cast<rtl::TMemoryStream*>(&DestStream)) {
    // A memory stream takes the block as it is and lends its own memory for
    // it; a failure leaves it empty.
    memory->SwapBytes(block);
    // The swap above left the stream holding the empty vector and block holding the stream's
    // bytes. The swap in the first lambda exchanges them again, so the saved block reaches the
    // stream without being copied.
    RunThenRelease([&] { memory->SwapBytes(block); },
                   [&] { Cursor.SaveToStream(block, StreamModeRecords, relay.Sending()); });
    // Leaves the position behind the last byte, where WriteBuffer leaves any other stream.
    memory->Seek(0, rtl::soEnd);
    return;
  }
  // The block is complete before DestStream is touched, so an exception from the cursor leaves the
  // old contents in place.
  Cursor.SaveToStream(block, StreamModeRecords, relay.Sending());
  // Old contents are cut off first: 300 bytes written over 500 would otherwise leave 200 stale
  // bytes at the end.
  DestStream.SetSize(0);
  DestStream.SetPosition(0);
  DestStream.WriteBuffer(block.data(), static_cast<std::int64_t>(block.size()));
}

// The whole stream from position 0, bounded before anything is allocated.
// Even a memory stream is copied: handlers run while the records load
// (progress, triggers) and may change it.
std::vector<std::uint8_t> ReadWholeStream(rtl::TStream& SourceStream, const TMORVATCursor* Cursor,
                                          const std::u16string& Name) {
  std::vector<std::uint8_t> copy;
  const std::int64_t size = SourceStream.Size();
  // 2147483647 bytes still pass, one more is refused, as is a negative size. Size 0 passes too and
  // gives an empty block, which is left to the cursor to judge.
  if (size < 0 || size > std::numeric_limits<std::int32_t>::max())
    RaiseTransferError(ErrLoadStream, Cursor, Name, "Invalid stream size");
  copy.resize(static_cast<std::size_t>(size));
  SourceStream.SetPosition(0);
  std::int64_t read = 0;
  // Read may deliver less than asked: 100 bytes arriving as 60 and 40 take two rounds. A result of
  // 0 or less ends the loop, so a source that stops early cannot keep it running.
  while (read < size) {
    const std::int64_t got = SourceStream.Read(copy.data() + read, size - read);
    if (got <= 0) break;
    read += got;
  }
  // Without this check a short read would hand on a block whose tail is the zeros that resize put
  // there.
  if (read != size) RaiseTransferError(ErrLoadStream, Cursor, Name, "Invalid stream size");
  return copy;
}

// Block is only a view: the caller's vector has to stay alive and unchanged until the load
// returns.
void LoadCursorStream(TMORVATCursor& Cursor, TObject* Sender, const TProgressEvent& Progress,
                      std::span<const std::uint8_t> Block) {
  const TProgressRelay relay(Cursor, Sender, Progress);
  Cursor.LoadFromStream(Block, StreamModeRecords, relay.Sending(), /*SendErrors=*/false);
}

// The columns' field definitions: copies of the cursor's for the names of
// the list (an unknown name a skipped column when Import, else the cursor's
// 9985), all fields without a list, none with headers to read.
struct TColumns {
  // Definitions points into this vector, so it must not grow once the pointers are taken. Moving a
  // TColumns keeps them valid, but a copy would still point into the source's elements.
  std::vector<TMORVATFieldDefinition> Copies;
  std::vector<const TMORVATFieldDefinition*> Definitions;
};

TColumns PrepareColumns(const TMORVATCursor& Cursor, const rtl::TStrings* Names, bool Import) {
  TColumns columns;
  if (Names == nullptr) {
    // Field positions count from 1. The pointers are taken in a second loop, after the last
    // push_back, when the elements no longer move.
    columns.Copies.reserve(Cursor.FieldCount());
    for (std::int32_t pos = 1; pos <= Cursor.FieldCount(); ++pos)
      columns.Copies.push_back(Cursor.GetFieldDefinitionByPos(pos));
    for (const TMORVATFieldDefinition& copy : columns.Copies)
      columns.Definitions.push_back(&copy);
    return columns;
  }
  // An empty list is not the same as no list: it yields no columns, while a null one yields all
  // fields.
  const std::vector<std::string> names = EngineTextList(Names, "FieldNames");
  std::vector<bool> known(names.size(), false);
  columns.Copies.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Only an import skips the name; known[i] stays false and keeps its place in the column order.
    if (Import && !Cursor.FieldExists(names[i])) continue;
    // An export names only fields of the cursor: 9985 otherwise.
    columns.Copies.push_back(Cursor.GetFieldDefinitionByName(names[i]));
    known[i] = true;
  }
  // next counts the copies, i the names. For A, X, B with X unknown, Copies holds A and B, and
  // Definitions becomes A's copy, null, B's copy, so that B still matches the third column of the
  // file.
  std::size_t next = 0;
  for (std::size_t i = 0; i < names.size(); ++i)
    columns.Definitions.push_back(known[i] ? &columns.Copies[next++] : nullptr);
  return columns;
}

// A list of more columns than the cursor takes is refused before any file
// is touched.
void CheckColumnCount(const rtl::TStrings* Names, TMORVATErrorCode Code,
                      const TMORVATCursor* Cursor, const std::u16string& Name) {
  // The limit itself is allowed. A null list passes, as it names no columns, and Cursor may be
  // null because it serves only the error text.
  if (Names != nullptr &&
      static_cast<std::size_t>(Names->Count()) > TMORVATCursor::MaxTextTransferColumns)
    RaiseTransferError(Code, Cursor, Name, "Invalid number of fields");
}

struct TTextFormats {
  std::string File;
  char Delimiter;
  std::string DateFormat;
  std::string TimeFormat;
  char DecSeparator;
};

TTextFormats EngineFormats(const std::u16string& File, char16_t Delimiter,
                           const std::u16string& DateFormat, const std::u16string& TimeFormat,
                           char16_t DecSeparator) {
  // The values follow the order of the members in TTextFormats; two of them are chars and three
  // are strings, so swapping neighbours of the same type would compile unnoticed.
  return {EngineText(File, "FileName"), EngineChar(Delimiter, "Delimiter"),
          EngineText(DateFormat, "DateFormat"), EngineText(TimeFormat, "TimeFormat"),
          EngineChar(DecSeparator, "DecSeparator")};
}

void ImportIntoCursor(TMORVATCursor& Cursor, TObject* Sender, const TProgressEvent& Progress,
                      const TTextFormats& Formats, bool ReadHeaders,
                      const rtl::TStrings* FieldsToImport) {
  TColumns columns;
  // With headers to read, FieldsToImport is ignored and the cursor receives an empty list of
  // definitions.
  if (!ReadHeaders) columns = PrepareColumns(Cursor, FieldsToImport, /*Import=*/true);
  const TProgressRelay relay(Cursor, Sender, Progress);
  Cursor.ImportTable(Formats.File, Formats.Delimiter, columns.Definitions, Formats.DateFormat,
                     Formats.TimeFormat, Formats.DecSeparator, ReadHeaders, relay.Sending());
}

void ExportFromCursor(TMORVATCursor& Cursor, TObject* Sender, const TProgressEvent& Progress,
                      const TTextFormats& Formats, bool WriteHeaders,
                      const rtl::TStrings* FieldsToExport) {
  // Held in a local for the whole export, because the definitions passed below point into it.
  const TColumns columns = PrepareColumns(Cursor, FieldsToExport, /*Import=*/false);
  const TProgressRelay relay(Cursor, Sender, Progress);
  Cursor.ExportTable(Formats.File, Formats.Delimiter, columns.Definitions, Formats.DateFormat,
                     Formats.TimeFormat, Formats.DecSeparator, WriteHeaders, relay.Sending());
}

}  // namespace

// ---------------------------------------------------------------------------
// The table

void TMORVATTable::WithTableCursor(const std::function<void(TMORVATCursor&)>& Work) {
  // A table that is not active skips this check and can still be transferred; the query methods,
  // in contrast, insist on an active dataset.
  if (Active()) CheckBrowseMode();
  ReadThroughCursor(dbfTable, /*Open=*/true, Work);
}

void TMORVATTable::SaveToStream(rtl::TStream& DestStream) {
  WithTableCursor([&](TMORVATCursor& Cursor) {
    SaveCursorStream(Cursor, this, FOnSaveToStreamProgress, DestStream);
  });
  // The save ran through a cursor, so an open table has its position marked as changed and then
  // set again. The records are the same as before, hence no Resync as after a load.
  if (Active()) {
    CursorPosChanged();
    UpdateCursorPos();
  }
}

void TMORVATTable::LoadFromStream(rtl::TStream& SourceStream) {
  // Read before any cursor work, so a stream of invalid size fails without the table being
  // touched.
  const std::vector<std::uint8_t> block = ReadWholeStream(SourceStream, FHandle, FTableName);
  WithTableCursor([&](TMORVATCursor& Cursor) {
    LoadCursorStream(Cursor, this, FOnLoadFromStreamProgress, block);
  });
  if (Active()) {
    CursorPosChanged();
    UpdateCursorPos();
    // The load may have changed the records, so the ones the dataset holds are fetched again,
    // after the position is settled.
    Resync(0);
  }
}

void TMORVATTable::ImportTable(const std::u16string& FileToImport, char16_t Delimiter,
                               bool ReadHeaders, const rtl::TStrings* FieldsToImport,
                               const std::u16string& DateFormat, const std::u16string& TimeFormat,
                               char16_t DecSeparator) {
  // The count matters only when the list is used, and reading headers leaves it unused.
  if (!ReadHeaders) CheckColumnCount(FieldsToImport, ErrImport, FHandle, FTableName);
  const TTextFormats formats =
      EngineFormats(FileToImport, Delimiter, DateFormat, TimeFormat, DecSeparator);
  WithTableCursor([&](TMORVATCursor& Cursor) {
    ImportIntoCursor(Cursor, this, FOnImportProgress, formats, ReadHeaders, FieldsToImport);
  });
  if (Active()) {
    CursorPosChanged();
    UpdateCursorPos();
    Resync(0);
  }
}

void TMORVATTable::ExportTable(const std::u16string& ExportToFile, char16_t Delimiter,
                               bool WriteHeaders, const rtl::TStrings* FieldsToExport,
                               const std::u16string& DateFormat, const std::u16string& TimeFormat,
                               char16_t DecSeparator) {
  // Checked whatever WriteHeaders says, since an export takes its columns from the list in both
  // cases.
  CheckColumnCount(FieldsToExport, ErrExport, FHandle, FTableName);
  const TTextFormats formats =
      EngineFormats(ExportToFile, Delimiter, DateFormat, TimeFormat, DecSeparator);
  WithTableCursor([&](TMORVATCursor& Cursor) {
    ExportFromCursor(Cursor, this, FOnExportProgress, formats, WriteHeaders, FieldsToExport);
  });
  if (Active()) {
    CursorPosChanged();
    UpdateCursorPos();
  }
}

// ---------------------------------------------------------------------------
// The query: its result cursor, on an open query only

void TMORVATQuery::SaveToStream(rtl::TStream& DestStream) {
  // Must come first: FHandle is dereferenced below without a null test.
  CheckActive();
  CheckBrowseMode();
  SaveCursorStream(*FHandle, this, FOnSaveToStreamProgress, DestStream);
  CursorPosChanged();
  UpdateCursorPos();
}

void TMORVATQuery::LoadFromStream(rtl::TStream& SourceStream) {
  CheckActive();
  CheckBrowseMode();
  // The empty name is a mere filler, because errors take the table name from the cursor of the
  // active query.
  const std::vector<std::uint8_t> block = ReadWholeStream(SourceStream, FHandle, u"");
  LoadCursorStream(*FHandle, this, FOnLoadFromStreamProgress, block);
  CursorPosChanged();
  UpdateCursorPos();
  Resync(0);
}

void TMORVATQuery::ImportTable(const std::u16string& FileToImport, char16_t Delimiter,
                               bool ReadHeaders, const rtl::TStrings* FieldsToImport,
                               const std::u16string& DateFormat, const std::u16string& TimeFormat,
                               char16_t DecSeparator) {
  CheckActive();
  CheckBrowseMode();
  if (!ReadHeaders) CheckColumnCount(FieldsToImport, ErrImport, FHandle, u"");
  const TTextFormats formats =
      EngineFormats(FileToImport, Delimiter, DateFormat, TimeFormat, DecSeparator);
  // Works on the result cursor directly, so the imported rows go where the open query reads its
  // own.
  ImportIntoCursor(*FHandle, this, FOnImportProgress, formats, ReadHeaders, FieldsToImport);
  CursorPosChanged();
  UpdateCursorPos();
  Resync(0);
}

void TMORVATQuery::ExportTable(const std::u16string& ExportToFile, char16_t Delimiter,
                               bool WriteHeaders, const rtl::TStrings* FieldsToExport,
                               const std::u16string& DateFormat, const std::u16string& TimeFormat,
                               char16_t DecSeparator) {
  CheckActive();
  CheckBrowseMode();
  // Comes before the formats are converted and the file is opened, so too long a list leaves an
  // existing file as it was.
  CheckColumnCount(FieldsToExport, ErrExport, FHandle, u"");
  const TTextFormats formats =
      EngineFormats(ExportToFile, Delimiter, DateFormat, TimeFormat, DecSeparator);
  ExportFromCursor(*FHandle, this, FOnExportProgress, formats, WriteHeaders, FieldsToExport);
  CursorPosChanged();
  UpdateCursorPos();
}

}  // namespace morvat
