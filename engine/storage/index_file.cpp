/*
 * Keeps the header and the index definitions of a table's index file in memory and moves them to
 * and from the start of the file, while the pages behind them go through the inherited block
 * cache. Changes work on the copies in memory and mark them dirty; nothing reaches the file until
 * the header and the definitions are written, each by its own call. Opening reads the header
 * before the definitions, because the header's index count says how many of them to load. Every
 * change of a definition first draws a new stamp, by which results worked out from older
 * definitions can be told as stale. One inspection routine serves checking, verifying and
 * repairing.
 */
#include "engine/storage/index_file.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "engine/base/ansi_case.h"
#include "engine/base/key_encoding.h"
#include "engine/base/name_helpers.h"
#include "engine/base/text_helpers.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/index_page.h"

namespace morvat {

namespace {

// The last stamp of definitions given out, by any index file.
std::atomic<std::uint64_t> GLastDefinitionsStamp{0};

// The name errors give the primary index, which has none.
constexpr std::string_view PrimaryIndexErrorName = "Primary";

// Both ends are tested in signed arithmetic, so a negative position is refused instead of turning
// into a huge index when it is cast to size_t.
bool IsSlot(std::int32_t IndexPos) {
  return IndexPos >= 0 && IndexPos < static_cast<std::int32_t>(IndexDefinitionSlots);
}

// The field a key field entry names: a pseudo-field, or field n of the
// table; null for any other number.
const TMORVATFieldDefinition* FindKeyField(const TMORVATFieldLookup& Fields,
                                           std::int16_t FieldNum) {
  // The pseudo-fields come first because they must resolve even when no lookup is set. Calling an
  // empty std::function would throw, hence the test of Fields before the call.
  if (FieldNum == RecordIDFieldNum) return &RecordIDFieldDefinition;
  if (FieldNum == RecordHashFieldNum) return &RecordHashFieldDefinition;
  if (FieldNum < 1 || !Fields) return nullptr;
  return Fields(FieldNum);
}

// The number of key field entries before the first 0, at most 128.
std::int32_t CountKeyFields(const TMORVATIndexDefinition& Definition) {
  std::int32_t count = 0;
  // The bound is tested before the entry is read, so a definition with all 128 entries in use ends
  // the loop without reading past the array.
  while (count < static_cast<std::int32_t>(MaxKeyFields) && Definition.KeyFields[count] != 0)
    ++count;
  return count;
}

// Whether a field entry follows the entry at Pos: a 0 there is a gap.
bool FieldFollows(const TMORVATIndexDefinition& Definition, std::int32_t Pos) {
  // For the last entry the range is empty and the result is false, so a 0 there counts as the end
  // of the list and not as a gap.
  return std::any_of(Definition.KeyFields.begin() + Pos + 1, Definition.KeyFields.end(),
                     [](std::int16_t Number) { return Number != 0; });
}

// Takes the key field entry out; the later ones move up.
void RemoveKeyField(TMORVATIndexDefinition& Definition, std::int32_t Pos) {
  // Both arrays move together, since entry n of one gives the direction of entry n of the other.
  // With fields 3, 0, 5 and Pos 1 the result is 3, 5, 0. The move leaves the old last entry in
  // place, so it is cleared by hand. KeyFieldCount is not adjusted here.
  auto& fields = Definition.KeyFields;
  auto& descending = Definition.KeyDescendingFields;
  std::move(fields.begin() + Pos + 1, fields.end(), fields.begin() + Pos);
  std::move(descending.begin() + Pos + 1, descending.end(), descending.begin() + Pos);
  fields.back() = 0;
  descending.back() = false;
}

// The key size a definition's pages use: its fields' size, and the record
// ID tail when it is not unique.
std::int32_t StoredKeySizeFor(const TMORVATIndexDefinition& Definition, std::int32_t FieldsSize) {
  // A key on the record ID alone has a fields' size of 5: it is stored with 5 bytes when unique
  // and with 9 when not.
  return FieldsSize + (Definition.KeyUnique ? 0 : 4);
}

// Case and surrounding blanks do not count, so "ByDate" and " bydate " are the same name here.
bool SameTrimmedName(const TIndexName& A, const TIndexName& B) {
  return AnsiSameText(Trim(A.View()), Trim(B.View()));
}

// The test for an empty name must come first, as the first character is read next; an empty name
// gives false.
bool StartsAsIdentifier(const TIndexName& Name) {
  return !Name.Empty() && IsIdentStartChar(Name.View()[0]);
}

// The definition with only what the stored form of a new definition takes
// over from the caller's.
TMORVATIndexDefinition Stored(const TMORVATIndexDefinition& Given) {
  // Assigning the name from its own view applies the length limit again, which plain copying of
  // the struct would not do. The two flags describe work in progress on the caller's copy and must
  // not reach the slot.
  TMORVATIndexDefinition stored = Given;
  stored.IndexName.Assign(Given.IndexName.View());
  stored.IndexChanged = false;
  stored.RemoveIndex = false;
  return stored;
}

}  // namespace

// Adds up the fields up to the first 0 entry: record ID and record hash together give 5 + 17 = 22.
// UnknownField is set but not cleared, so the caller must start it as false.
std::int32_t CalcKeyFieldsSize(const TMORVATIndexDefinition& Definition,
                               const TMORVATFieldLookup& Fields, bool* UnknownField) {
  std::int32_t size = 0;
  const std::int32_t count = CountKeyFields(Definition);
  for (std::int32_t i = 0; i < count; ++i) {
    const TMORVATFieldDefinition* field = FindKeyField(Fields, Definition.KeyFields[i]);
    if (field == nullptr) {
      // The loop goes on after an unknown field, so the result is still the size of the fields
      // that could be found.
      if (UnknownField != nullptr) *UnknownField = true;
      continue;
    }
    size += static_cast<std::int32_t>(GetFieldKeySize(*field)) + 1;
  }
  return size;
}

// ---------------------------------------------------------------------------
// Life cycle

TMORVATIndexFile::TMORVATIndexFile(TMORVATBufferedFileOwner* TableManager)
    : TMORVATBufferedFile(TableManager) {
  NoteDefinitionsChange();
}

TMORVATIndexFile::~TMORVATIndexFile() = default;

// The base class opens the file outside the try block; from there on a failure closes it again
// before the error goes on. The page cache is set up last, once the header and the definitions
// have been accepted.
void TMORVATIndexFile::OpenFile() {
  FDefinitionsUnwritten = false;
  TMORVATBufferedFile::OpenFile();
  try {
    FHeader = TMORVATIndexHeader{};
    ClearIndexDefinitions();
    ReadHeader();
    if (const TMORVATErrorCode error =
            TableFileHeaderError(FHeader.VersionNum, FHeader.FileSignature))
      RaiseIndexError(error);
    // This reads the raw count and not IndexCount(), which cuts the value to the limit: a stored
    // 40 would come back as 30 and the damage would go unnoticed.
    if (FHeader.IndexCount > MaxSecondaryIndexes) RaiseIndexError(ErrHeaderCorrupt);
    ReadIndexDefinitions();
    InitializeBuffers();
  } catch (...) {
    CloseFile();
    throw;
  }
}

// Page numbers start at 1, so an ending page of 1 stands for a file without pages. The header is
// left dirty, but the definitions are not: they become dirty when the first one is added.
// FDefinitionsUnwritten lets their first write skip the unused positions.
void TMORVATIndexFile::CreateFile() {
  TMORVATBufferedFile::CreateFile();
  FHeader = TMORVATIndexHeader{};
  ClearIndexDefinitions();
  FHeader.VersionNum = TableFileVersion;
  FHeader.FileSignature = GetEngineManager().SignatureDigest();
  FHeader.NextEndingPage = 1;
  FHeader.IsDirty = true;
  FDefinitionsUnwritten = true;
  InitializeBuffers();
}

// Definition changes that were not written before are dropped here, since both the definitions and
// their dirty flag are cleared before the base class closes the file.
void TMORVATIndexFile::CloseFile() {
  FDefinitionsUnwritten = false;
  ClearIndexDefinitions();
  TMORVATBufferedFile::CloseFile();
}

void TMORVATIndexFile::ClearIndexDefinitions() {
  NoteDefinitionsChange();
  FIndexDefinitions.fill(TMORVATIndexDefinition{});
  FIndexesAreDirty = false;
}

// Relaxed ordering is enough because the stamp has to be unique and nothing else is published
// through it. The first stamp given out is 1, so the 0 a member starts with belongs to no state of
// the definitions.
void TMORVATIndexFile::NoteDefinitionsChange() {
  // Drawn from one counter for all files: a file made where another was
  // never shows a stamp the other had.
  FDefinitionsStamp = GLastDefinitionsStamp.fetch_add(1, std::memory_order_relaxed) + 1;
}

// ---------------------------------------------------------------------------
// The block cache's needs

std::unique_ptr<TMORVATBuffer> TMORVATIndexFile::CreateBuffer() {
  return std::make_unique<TMORVATPage>(*this);
}

void TMORVATIndexFile::CheckFileFull() {
  if (FileSize() > GetEngineManager().MaximumFileSize()) RaiseIndexError(ErrTableFull);
}

void TMORVATIndexFile::IncEndingBlock() {
  ++FHeader.NextEndingPage;
  FHeader.IsDirty = true;
}

// Two limits apply, a number of buffers and a total of bytes, and the lower one wins. With pages
// of 4096 bytes a body is 4083 bytes, so a limit of 1000000 bytes allows 244 buffers, and a count
// limit of 100 brings that down to 100. The result is at least 1.
std::int32_t TMORVATIndexFile::GetMaxBuffers() const {
  const TMORVATEngineManager& engine = GetEngineManager();
  const std::int32_t count = engine.MaxIndexBufferCount();
  const std::int32_t size = BufferSize();
  // A page size no larger than the page header would make the division below divide by zero or
  // give a negative number.
  if (size <= 0) return std::max(count, 1);
  return std::max(1, std::min(engine.MaxIndexBufferSize() / size, count));
}

std::int32_t TMORVATIndexFile::BufferSize() const {
  return FIndexPageSize - static_cast<std::int32_t>(PageHeaderSize);
}

// A partly written page at the end is not counted: 10000 bytes after the header area with pages of
// 4096 bytes are 2 pages. A file shorter than its header area holds 0. The cap leaves room for the
// count + 1 that InspectHeader forms.
std::int64_t TMORVATIndexFile::PagesHeld() {
  if (FIndexPageSize < 1) return 0;
  const std::int64_t beyond = GetSize() - static_cast<std::int64_t>(IndexFileHeaderSize);
  // At most as many as a page number can count.
  return std::min<std::int64_t>(std::max<std::int64_t>(beyond, 0) / FIndexPageSize, INT32_MAX - 1);
}

std::int32_t TMORVATIndexFile::IOBlocksUsed() const {
  // A damaged count must not make the file reach before its pages or wrap.
  if (FHeader.NextEndingPage == 0) return 0;
  // The cap is applied while the value is still unsigned. A damaged 0xFFFFFFFF thus gives
  // 2147483646, where a plain cast would give a negative count.
  return static_cast<std::int32_t>(
      std::min<std::uint32_t>(FHeader.NextEndingPage - 1, INT32_MAX - 1));
}

// ---------------------------------------------------------------------------
// Header

void TMORVATIndexFile::EncryptUnit(void* Buffer, std::int32_t Size) {
  // The qualified name is needed: inside the class the member of the same name hides the free
  // function that does the work.
  morvat::EncryptUnit(*this, FEncrypted, Buffer, Size);
}

void TMORVATIndexFile::DecryptUnit(void* Buffer, std::int32_t Size) {
  morvat::DecryptUnit(*this, FEncrypted, Buffer, Size);
}

void TMORVATIndexFile::ReadHeader() {
  ReadHeaderUnit<IndexHeaderSize>(*this, FEncrypted, FHeader);
}

bool TMORVATIndexFile::WriteHeader(bool ForceHeader) {
  if (!WriteHeaderUnit<IndexHeaderSize>(*this, FEncrypted, ForceHeader, FHeader)) return false;
  MarkWrittenTo();
  return true;
}

void TMORVATIndexFile::UpdateHeaderStamp() {
  RaiseHeaderStamp(FHeader);
  MarkWrittenTo();
}

void TMORVATIndexFile::ClearHeader() {
  TMORVATBufferedFile::ClearHeader();
  FHeader.VersionNum = TableFileVersion;
  FHeader.UpdateStamp = 0;
  FHeader.NextEndingPage = 1;
  FHeader.NextFreePage = 0;
  FHeader.RootPages.fill(0);
  FHeader.DataRootPages.fill(0);
  FHeader.IsDirty = true;
}

// The old stamp must be kept before the read, which replaces the whole header in memory, including
// changes not yet written. The definitions are not read again here; a caller that sees true has to
// do that itself. Inequality is tested and not order, so a stamp that went back counts as a change
// too.
bool TMORVATIndexFile::CheckForChanges() {
  const std::int32_t stamp = FHeader.UpdateStamp;
  ReadHeader();
  return FHeader.UpdateStamp != stamp;
}

// ---------------------------------------------------------------------------
// Pages

bool TMORVATIndexFile::IsValidPageNumber(std::uint32_t PageNumber) const {
  return IsValidBlockNumber(PageNumber, FHeader.NextEndingPage);
}

std::uint32_t TMORVATIndexFile::GetRootPageNumber(std::int32_t IndexPos) const {
  return PageNumberAt(FHeader.RootPages, IndexPos);
}

void TMORVATIndexFile::SetRootPageNumber(std::int32_t IndexPos, std::uint32_t Value) {
  SetPageNumberAt(FHeader.RootPages, IndexPos, Value);
}

std::uint32_t TMORVATIndexFile::GetDataRootPageNumber(std::int32_t IndexPos) const {
  return PageNumberAt(FHeader.DataRootPages, IndexPos);
}

void TMORVATIndexFile::SetDataRootPageNumber(std::int32_t IndexPos, std::uint32_t Value) {
  SetPageNumberAt(FHeader.DataRootPages, IndexPos, Value);
}

// A position outside the slots reads as 0 and, in the setter below, is ignored, whereas asking for
// the definition at such a position raises an error.
std::uint32_t TMORVATIndexFile::PageNumberAt(const TMORVATPageNumbers& Numbers,
                                             std::int32_t IndexPos) {
  return IsSlot(IndexPos) ? Numbers[static_cast<std::size_t>(IndexPos)] : 0;
}

void TMORVATIndexFile::SetPageNumberAt(TMORVATPageNumbers& Numbers, std::int32_t IndexPos,
                                       std::uint32_t Value) {
  if (IsSlot(IndexPos) && AssignChanged(Numbers[static_cast<std::size_t>(IndexPos)], Value))
    FHeader.IsDirty = true;
}

// This only looks and takes nothing: two calls in a row give the same page until the free chain's
// head or the ending page is moved on. With a free page 7 and an ending page 12 the answer is 7;
// with no free page it is 12.
std::uint32_t TMORVATIndexFile::GetNextFreePageNumber() const {
  return FHeader.NextFreePage != 0 ? FHeader.NextFreePage : FHeader.NextEndingPage;
}

void TMORVATIndexFile::SetNextFreePageNumber(std::uint32_t Value) {
  if (AssignChanged(FHeader.NextFreePage, Value)) FHeader.IsDirty = true;
}

// ---------------------------------------------------------------------------
// Definitions

std::uint8_t TMORVATIndexFile::IndexCount() const {
  // A header re-read from a damaged file must not lead past the slots.
  return std::min(FHeader.IndexCount, MaxSecondaryIndexes);
}

void TMORVATIndexFile::SetIndexCount(std::uint8_t Value) {
  if (AssignChanged(FHeader.IndexCount, std::min(Value, MaxSecondaryIndexes)))
    FHeader.IsDirty = true;
}

const TMORVATIndexDefinition& TMORVATIndexFile::GetIndexDefinition(std::int32_t IndexPos) const {
  // RaiseIndexError does not return, so the array access below is reached with a position inside
  // the array.
  if (!IsSlot(IndexPos)) RaiseIndexError(ErrIndexPagesCorrupt);
  return FIndexDefinitions[static_cast<std::size_t>(IndexPos)];
}

void TMORVATIndexFile::RaiseIndexError(TMORVATErrorCode ErrorCode, std::string_view IndexName,
                                       std::string_view FieldName) const {
  TMORVATErrorNames names;
  names.DatabaseName = ProperDatabaseName();
  names.TableName = ProperFileName();
  names.IndexName = IndexName;
  names.FieldName = FieldName;
  GetEngineManager().RaiseError(ErrorCode, names);
}

// Replaces the whole definition. The old root page number is overwritten and no page is freed
// here, so a caller who still needs to reach the old pages must take the number first.
void TMORVATIndexFile::SetIndexDefinition(std::int32_t IndexPos,
                                          const TMORVATIndexDefinition& Definition) {
  if (!IsSlot(IndexPos)) RaiseIndexError(ErrIndexPagesCorrupt);
  NoteDefinitionsChange();
  TMORVATIndexDefinition& slot = FIndexDefinitions[static_cast<std::size_t>(IndexPos)];
  // The removal mark belongs to the slot, not to the incoming definition, so it is carried over
  // the copy, which Stored has cleared.
  const bool remove = slot.RemoveIndex;
  slot = Stored(Definition);
  slot.RemoveIndex = remove;
  FHeader.RootPages[static_cast<std::size_t>(IndexPos)] = 0;
  MarkAllDirty();
}

// KeyFieldCount, KeySize and the root page stay as they are, so the new key fields must match the
// old ones in number and size, or the existing pages no longer fit the definition. The header is
// not touched and does not become dirty.
void TMORVATIndexFile::UpdateIndexDefinition(std::int32_t IndexPos,
                                             const TMORVATIndexDefinition& Definition) {
  if (!IsSlot(IndexPos)) RaiseIndexError(ErrIndexPagesCorrupt);
  NoteDefinitionsChange();
  TMORVATIndexDefinition& slot = FIndexDefinitions[static_cast<std::size_t>(IndexPos)];
  slot.IndexName.Assign(Definition.IndexName.View());
  slot.KeyFields = Definition.KeyFields;
  slot.KeyDescendingFields = Definition.KeyDescendingFields;
  FIndexesAreDirty = true;
}

// Goes by KeyFieldCount and not by the first 0 entry, cut to the array's length. Entries that name
// no field are passed over without an error here.
void TMORVATIndexFile::CheckNoBlobKeyField(const TMORVATIndexDefinition& Definition,
                                           std::string_view IndexName) const {
  const std::int32_t count = std::min<std::int32_t>(Definition.KeyFieldCount, MaxKeyFields);
  for (std::int32_t i = 0; i < count; ++i) {
    const TMORVATFieldDefinition* field = FindKeyField(FFields, Definition.KeyFields[i]);
    if (field != nullptr && field->DataType == dtBlob)
      RaiseIndexError(ErrInvalidIndexField, IndexName, field->FieldName.View());
  }
}

void TMORVATIndexFile::AddPrimaryIndex(const TMORVATIndexDefinition& Definition) {
  // A key size of 0 marks the position as still empty. The automatic index on the record ID may be
  // replaced, and any other primary index has to be deleted first.
  const TMORVATIndexDefinition& primary = FIndexDefinitions[PrimaryIndexPos];
  if (primary.KeySize != 0 && !AutoPrimaryIndex())
    RaiseIndexError(ErrPrimaryIndexExists, PrimaryIndexErrorName);
  if (Definition.KeyFieldCount > MaxKeyFields)
    RaiseIndexError(ErrIndexLimits, PrimaryIndexErrorName);
  CheckNoBlobKeyField(Definition, PrimaryIndexErrorName);

  // The name is emptied and uniqueness forced whatever the caller gave, because InspectHeader
  // treats a primary index with a name, or one that is not unique, as damaged.
  TMORVATIndexDefinition stored = Stored(Definition);
  stored.IndexName = TIndexName();
  stored.KeyUnique = true;
  NoteDefinitionsChange();
  FIndexDefinitions[PrimaryIndexPos] = stored;
  FHeader.RootPages[PrimaryIndexPos] = 0;
  FHeader.DataRootPages[PrimaryIndexPos] = 0;
  MarkAllDirty();
}

void TMORVATIndexFile::AddSecondaryIndex(const TMORVATIndexDefinition& Definition) {
  const std::string_view name = Definition.IndexName.View();
  const std::uint8_t count = IndexCount();
  // Since a count of 30 stops here, the new position is at most 30 and cannot run into the
  // full-text index at 31.
  if (count >= MaxSecondaryIndexes) RaiseIndexError(ErrIndexLimits, name);
  if (Definition.KeyFieldCount > MaxKeyFields) RaiseIndexError(ErrIndexLimits, name);
  // An empty name also fails the identifier test below, so it must be caught first to get its own
  // error code.
  if (Definition.IndexName.Empty()) RaiseIndexError(ErrIndexNameMissing);
  if (!StartsAsIdentifier(Definition.IndexName)) RaiseIndexError(ErrInvalidIndexName, name);
  for (std::uint8_t pos = 1; pos <= count; ++pos) {
    if (SameTrimmedName(FIndexDefinitions[pos].IndexName, Definition.IndexName))
      RaiseIndexError(ErrIndexExists, name);
  }
  CheckNoBlobKeyField(Definition, name);

  // Secondary indexes fill the positions from 1 without gaps, so the next free one follows the
  // count: the first index added goes to position 1. From here on no check can raise, so a refused
  // definition leaves memory and the stamp unchanged.
  const std::uint8_t pos = count + 1;
  NoteDefinitionsChange();
  FHeader.IndexCount = pos;
  FIndexDefinitions[pos] = Stored(Definition);
  FHeader.RootPages[pos] = 0;
  FHeader.DataRootPages[pos] = 0;
  MarkAllDirty();
}

// Deleting position 1 of three secondary indexes with adjustment moves 2 to 1 and 3 to 2 and
// leaves a count of 2. Positions a caller has kept for later indexes are off by one afterwards.
// Positions 0 and 31 do not shift in either mode.
void TMORVATIndexFile::DeleteIndex(std::int32_t IndexPos, bool AdjustIndexDefinitions) {
  if (!IsSlot(IndexPos)) RaiseIndexError(ErrIndexPagesCorrupt);
  const auto pos = static_cast<std::size_t>(IndexPos);
  NoteDefinitionsChange();
  if (AdjustIndexDefinitions && IndexPos >= 1 && IndexPos <= MaxSecondaryIndexes) {
    const std::size_t last = MaxSecondaryIndexes;
    // Definitions, roots and data roots must move in step, since the position is all that ties
    // them together. The range goes up to 30, so the full-text index stays where it is.
    std::move(FIndexDefinitions.begin() + pos + 1, FIndexDefinitions.begin() + last + 1,
              FIndexDefinitions.begin() + pos);
    std::move(FHeader.RootPages.begin() + pos + 1, FHeader.RootPages.begin() + last + 1,
              FHeader.RootPages.begin() + pos);
    std::move(FHeader.DataRootPages.begin() + pos + 1, FHeader.DataRootPages.begin() + last + 1,
              FHeader.DataRootPages.begin() + pos);
    FIndexDefinitions[last] = TMORVATIndexDefinition{};
    FHeader.RootPages[last] = 0;
    FHeader.DataRootPages[last] = 0;
    // The count is an unsigned byte, and taking 1 from 0 would wrap it to 255.
    if (FHeader.IndexCount > 0) --FHeader.IndexCount;
  } else if (IndexPos != PrimaryIndexPos || !AutoPrimaryIndex()) {
    FHeader.RootPages[pos] = 0;
    // A table keeps a primary index at position 0 in any case, so the automatic one steps in. If
    // the automatic one is there already, the condition above skips this branch and its root page
    // stays.
    if (IndexPos == PrimaryIndexPos) FIndexDefinitions[pos] = AutoPrimaryIndexDefinition;
  }
  MarkAllDirty();
}

// Names are compared without the trimming that AddSecondaryIndex does, so a name with a trailing
// blank is a different one here. The full-text position is not searched.
bool TMORVATIndexFile::IndexExists(std::string_view NewName) const {
  for (std::uint8_t pos = 0; pos <= IndexCount(); ++pos) {
    if (AnsiSameText(FIndexDefinitions[pos].IndexName.View(), NewName)) return true;
  }
  return false;
}

void TMORVATIndexFile::ReadIndexDefinitions() {
  // The whole block is read although few positions may be in use, because it is encrypted as one
  // unit and can be decrypted only as a whole. The definitions in memory are replaced after the
  // read and the decryption, so an error there leaves them as they were.
  std::vector<std::uint8_t> block(IndexDefinitionsSize);
  ReadFileAt(*this, IndexDefinitionsOffset, block.data(), static_cast<std::int32_t>(block.size()));
  DecryptUnit(block.data(), static_cast<std::int32_t>(block.size()));
  NoteDefinitionsChange();
  FIndexDefinitions.fill(TMORVATIndexDefinition{});
  auto load = [&](std::size_t pos) {
    FIndexDefinitions[pos].Load(std::span<const std::uint8_t, IndexDefinitionSize>(
        block.data() + pos * IndexDefinitionSize, IndexDefinitionSize));
  };
  // FHeader must already hold the count of this file, as it decides which positions are loaded.
  for (std::size_t pos = 0; pos <= IndexCount(); ++pos)
    load(pos);
  load(TextIndexPos);
  FIndexesAreDirty = false;
}

bool TMORVATIndexFile::WriteIndexDefinitions(bool Force) {
  if (!Force && !FIndexesAreDirty) return false;
  // With 2 secondary indexes, three positions are in use, 0 to 2, and the full-text one lies 31
  // positions into the block. With 30 indexes both values are equal, no positions lie between, and
  // the block is written in one piece.
  const std::size_t used = (std::size_t{IndexCount()} + 1) * IndexDefinitionSize;
  const std::size_t textAt = std::size_t{TextIndexPos} * IndexDefinitionSize;
  // A file just made has never had bytes in the positions between: they
  // read as zeros without being written, and the full-text position, the
  // last, gives the file its length. An encrypted block is encrypted whole,
  // its zeros too.
  if (FDefinitionsUnwritten && !FEncrypted && used < textAt) {
    // Here the full-text definition sits directly behind the used ones in memory; the second write
    // puts it at its real offset in the file.
    std::vector<std::uint8_t> block(used + IndexDefinitionSize);
    for (std::size_t pos = 0; pos <= IndexCount(); ++pos)
      FIndexDefinitions[pos].Store(std::span<std::uint8_t, IndexDefinitionSize>(
          block.data() + pos * IndexDefinitionSize, IndexDefinitionSize));
    FIndexDefinitions[TextIndexPos].Store(
        std::span<std::uint8_t, IndexDefinitionSize>(block.data() + used, IndexDefinitionSize));
    WriteFileAt(*this, IndexDefinitionsOffset, block.data(), static_cast<std::int32_t>(used));
    WriteFileAt(*this, static_cast<std::int64_t>(IndexDefinitionsOffset + textAt),
                block.data() + used, static_cast<std::int32_t>(IndexDefinitionSize));
  } else {
    std::vector<std::uint8_t> block(IndexDefinitionsSize, 0);
    auto store = [&](std::size_t pos) {
      FIndexDefinitions[pos].Store(std::span<std::uint8_t, IndexDefinitionSize>(
          block.data() + pos * IndexDefinitionSize, IndexDefinitionSize));
    };
    for (std::size_t pos = 0; pos <= IndexCount(); ++pos)
      store(pos);
    store(TextIndexPos);
    // The block is a copy, so the definitions in memory stay readable after the encryption.
    EncryptUnit(block.data(), static_cast<std::int32_t>(block.size()));
    WriteFileAt(*this, IndexDefinitionsOffset, block.data(),
                static_cast<std::int32_t>(block.size()));
  }
  // The flags are cleared after the write and the flush, so an error in either leaves the
  // definitions dirty and a later call writes them again.
  if (ForceBufferFlush()) Flush();
  FIndexesAreDirty = false;
  FDefinitionsUnwritten = false;
  return true;
}

// ---------------------------------------------------------------------------
// Checks and repair

void TMORVATIndexFile::CheckHeader() {
  InspectHeader(nullptr, /*VerifyOnly=*/true);
}

bool TMORVATIndexFile::RepairHeader(const TMORVATRepairLogEvent& Log, bool VerifyOnly) {
  return InspectHeader(&Log, VerifyOnly);
}

// Runs in three modes: without a log it raises at the first fault, with VerifyOnly it logs the
// faults and leaves them, and otherwise it logs and mends. The page count comes first, then each
// index up to IndexCount, then the full-text index, and deletions last.
bool TMORVATIndexFile::InspectHeader(const TMORVATRepairLogEvent* Log, bool VerifyOnly) {
  const bool checking = Log == nullptr;
  const bool mend = !checking && !VerifyOnly;
  bool valid = true;
  // Even a check clears the RemoveIndex marks; mending changes more.
  NoteDefinitionsChange();
  // A fault raises 8961 when checking; otherwise its line is logged, with
  // what was done when mending, and the result tells whether to mend.
  auto fault = [&](const std::string& Line, std::string_view Fixed = ", error fixed") {
    // Without a log this raises and does not return, so Log is not null where it is called below.
    // The result is true just when mending, which lets callers write "if faulty and fault(...)" in
    // front of each repair.
    if (checking) RaiseIndexError(ErrHeaderCorrupt);
    valid = false;
    (*Log)(mend ? Line + std::string(Fixed) : Line);
    return mend;
  };
  constexpr std::string_view field_removed = ", error fixed and field removed from index";
  auto duplicate_name = [&](std::uint8_t Pos) {
    for (std::uint8_t other = 1; other <= IndexCount(); ++other) {
      if (other != Pos &&
          SameTrimmedName(FIndexDefinitions[other].IndexName, FIndexDefinitions[Pos].IndexName))
        return true;
    }
    return false;
  };
  // The key field entries: gaps and fields the table does not have, then
  // what else FieldFault finds in a field (a text that names the fault, an
  // empty one for none).
  auto inspect_fields = [&](TMORVATIndexDefinition& Definition, auto FieldFault) {
    // The index stays put after a removal, since the next entry has moved into its place. With 3,
    // 0, 5 the gap at 1 is removed and 5 is looked at there; a verification steps over the gap
    // instead. Each removal adds a 0 at the end, so the loop comes to an end.
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(MaxKeyFields);) {
      const std::int16_t number = Definition.KeyFields[static_cast<std::size_t>(i)];
      const TMORVATFieldDefinition* field = FindKeyField(FFields, number);
      std::string line;
      std::string_view fixed = field_removed;
      if (number == 0) {
        if (!FieldFollows(Definition, i)) break;
        line = "Invalid field number 0";
      } else if (field == nullptr) {
        line = "Invalid field number " + std::to_string(number);
      } else {
        line = FieldFault(*field);
      }
      if (!line.empty() && fault(line + " in index " + Definition.IndexName.Str(), fixed)) {
        RemoveKeyField(Definition, i);
        continue;
      }
      ++i;
    }
  };
  // The pages the header counts must be in the file: a count beyond its
  // pages (or 0) makes every read past the end and every new page fail.
  // Pages the file holds beyond the count are no fault: they are taken
  // again as the file grows. The page numbers are checked against the count
  // as a repair leaves it, so that a verification reports what a repair
  // then finds.
  const std::int64_t held = PagesHeld();
  // 64 bits hold both the unsigned page count and held + 1 without wrapping. An ending page of 9
  // with 5 pages in the file means 8 pages counted, so the ending page becomes 6.
  std::int64_t ending = FHeader.NextEndingPage;
  if (ending < 1 || ending - 1 > held) {
    ending = held + 1;
    if (fault("Physical index page count not correct"))
      FHeader.NextEndingPage = static_cast<std::uint32_t>(ending);
  }
  const auto valid_page = [&](std::uint32_t Page) { return IsValidBlockNumber(Page, ending); };
  auto inspect_pages = [&](std::uint8_t Pos) {
    const std::string name = FIndexDefinitions[Pos].IndexName.Str();
    if (!valid_page(FHeader.RootPages[Pos])) fault("Invalid root page pointer for index " + name);
    if (!valid_page(FHeader.DataRootPages[Pos]))
      fault("Invalid data root page pointer for index " + name);
  };
  auto inspect_count = [&](TMORVATIndexDefinition& Definition) {
    const std::int32_t counted = CountKeyFields(Definition);
    if (Definition.KeyFieldCount != counted &&
        fault("Invalid key field count of " + std::to_string(Definition.KeyFieldCount) +
              " for index " + Definition.IndexName.Str()))
      Definition.KeyFieldCount = static_cast<std::uint8_t>(counted);
  };

  if (!valid_page(FHeader.NextFreePage)) fault("Invalid free index page pointer");

  // Limits a key to a third of the page body, so that three keys fit by size alone: a body of 4083
  // bytes allows keys up to 1361 bytes.
  const std::int32_t largest_by_page = BufferSize() / 3;
  for (std::uint8_t pos = 0; pos <= IndexCount(); ++pos) {
    TMORVATIndexDefinition& definition = FIndexDefinitions[pos];
    // A mark left from earlier would get the index deleted at the end of a repair, so each one
    // starts out cleared.
    definition.RemoveIndex = false;
    // Looks the name up at each call, so a line logged after a name was mended shows the new name.
    auto name = [&] { return definition.IndexName.Str(); };

    // Names.
    if (pos == PrimaryIndexPos) {
      // Without key fields there is nothing to keep, and the automatic definition replaces the
      // whole entry. Otherwise the name and the uniqueness are put right and the key fields stay.
      const bool no_fields = definition.KeyFields[0] == 0;
      if ((!definition.IndexName.Empty() || !definition.KeyUnique || no_fields) &&
          fault("Invalid primary index definition")) {
        if (no_fields) {
          definition = AutoPrimaryIndexDefinition;
        } else {
          definition.IndexName = TIndexName();
          definition.KeyUnique = true;
        }
      }
    } else if (checking) {
      if (!StartsAsIdentifier(definition.IndexName) || definition.IndexName.Overlong() ||
          duplicate_name(pos))
        fault({});
    } else {
      if (Trim(definition.IndexName.View()).empty()) {
        if (fault("Invalid index name (blank) for index " + name()))
          definition.IndexName = "Repaired_Index" + std::to_string(pos);
      } else if (!StartsAsIdentifier(definition.IndexName)) {
        // A name such as "2nd" becomes "_2nd", which starts as an identifier must.
        if (fault("Invalid index name for index " + name())) definition.IndexName = "_" + name();
      }
      if (definition.IndexName.Overlong() &&
          fault("Invalid index name (too long) for index " + name()))
        definition.IndexName.Assign(definition.IndexName.View());
      // Of two indexes with the same name the lower position is visited first and gets the
      // underscore; the other then has no duplicate left and keeps its name. A verification
      // changes nothing and so logs both.
      if (duplicate_name(pos) && fault("Duplicate index name for index " + name()))
        definition.IndexName = "_" + name();
    }
    if (checking && (definition.KeyFieldCount == 0 || definition.KeyFieldCount > MaxKeyFields))
      fault({});

    // Fields; only the check refuses BLOB key fields.
    inspect_fields(definition, [&](const TMORVATFieldDefinition& Field) {
      if (checking && Field.DataType == dtBlob) fault({});
      return std::string();
    });

    // Sizes. The pages use the stored key size, so it must be the one the
    // fields give.
    const std::int32_t size = CalcKeyFieldsSize(definition, FFields);
    // The index is just marked here: deleting it now would move later indexes to lower positions
    // while the loop is still counting up.
    if ((size == 0 || size > MaxKeySize || size > largest_by_page) &&
        fault("Invalid key size of " + std::to_string(size) + " for index " + name(),
              ", error fixed and index removed"))
      definition.RemoveIndex = true;
    const std::int32_t stored = StoredKeySizeFor(definition, size);
    if (!definition.RemoveIndex && definition.KeySize != stored &&
        fault("Invalid key size of " + std::to_string(definition.KeySize) + " for index " + name()))
      definition.KeySize = static_cast<std::uint16_t>(stored);
    // Must follow the inspection of the fields, so that the count is taken from the entries that
    // are left.
    if (!checking) inspect_count(definition);

    inspect_pages(pos);
  }

  // The full-text index.
  TMORVATIndexDefinition& text = FIndexDefinitions[TextIndexPos];
  // These settings are the engine's own and not the table's choice, so they are put back from the
  // built-in definition. The key fields are kept and inspected separately below.
  if ((!AnsiSameText(text.IndexName.View(), TextIndexName) ||
       text.KeySize != TextIndexDefinition.KeySize ||
       text.KeyCompressionType != TextIndexDefinition.KeyCompressionType || !text.NoKeyStatistics ||
       (checking && text.KeyFieldCount > MaxKeyFields)) &&
      fault("Invalid index definition for index " + text.IndexName.Str())) {
    text.IndexName = TextIndexDefinition.IndexName;
    text.KeySize = TextIndexDefinition.KeySize;
    text.KeyCompressionType = TextIndexDefinition.KeyCompressionType;
    text.NoKeyStatistics = true;
  }
  inspect_fields(text, [](const TMORVATFieldDefinition& Field) {
    // Strings and memo BLOBs may be indexed as text; here, unlike in the other indexes, a BLOB
    // field can be a valid entry.
    if (Field.DataType == dtString || (Field.DataType == dtBlob && Field.SubType == sbMemo))
      return std::string();
    return "Invalid field type " +
           DataTypeToSQLStr(Field.DataType, Field.SubType, Field.DataSize, Field.DataDecimals);
  });
  if (!checking) inspect_count(text);
  inspect_pages(TextIndexPos);

  if (mend) {
    // Goes from the highest position down, since a deletion moves the ones above it. With 2 and 3
    // marked, going up would move 3 to 2 after the first deletion and then step past it. A marked
    // primary index becomes the automatic one.
    for (std::int32_t pos = IndexCount(); pos >= 0; --pos) {
      if (FIndexDefinitions[static_cast<std::size_t>(pos)].RemoveIndex) DeleteIndex(pos, true);
    }
    FHeader.VersionNum = TableFileVersion;
    // The mended state is in memory until the caller writes the header and the definitions. Both
    // are marked dirty even when no fault was found.
    MarkAllDirty();
  }
  // A repair that mended every fault still returns false: the result tells what was found, not
  // what is left.
  return valid;
}

}  // namespace morvat
