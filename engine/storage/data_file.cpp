/*
 * Keeps a table's data file: a fixed-size header, an array of field definitions behind it, and
 * then record slots of equal length served through a buffer cache. Opening reads the header first,
 * because its field count and encryption flag decide how the definitions are read, and sets up the
 * buffers last. Setters change the header in memory and mark it dirty; WriteHeader and
 * WriteFieldDefinitions then write the two parts separately. One inspection class runs the same
 * checks over both parts to raise, report or fix. Locks are byte ranges counted downwards from
 * base offsets that the engine manager gives.
 */
#include "engine/storage/data_file.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "engine/base/ansi_case.h"
#include "engine/base/bcd.h"
#include "engine/base/name_helpers.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/shared_file.h"
#include "engine/storage/table_file_header.h"
#include "platform/rtl/date_time.h"

namespace morvat {

namespace {

// Visits the header's members with their slots. The empty spaces are not
// members.
template <class THeader, class TVisit>
void ForEachDataHeaderMember(THeader& Header, TVisit Visit) {
  using L = TDataHeaderLayout;
  // Load and Store both walk this one list, so besides its slot in the layout a new member needs
  // just one line here. A member left out would load as its default and be stored as zeros.
  Visit(TSlotAt<L::UpdateStamp>{}, Header.UpdateStamp);
  Visit(TSlotAt<L::VersionNum>{}, Header.VersionNum);
  Visit(TSlotAt<L::FileSignature>{}, Header.FileSignature);
  Visit(TSlotAt<L::NextFreeRecord>{}, Header.NextFreeRecord);
  Visit(TSlotAt<L::NextEndingRecord>{}, Header.NextEndingRecord);
  Visit(TSlotAt<L::LastRecordID>{}, Header.LastRecordID);
  Visit(TSlotAt<L::LastAutoIncID>{}, Header.LastAutoIncID);
  Visit(TSlotAt<L::RecordCount>{}, Header.RecordCount);
  Visit(TSlotAt<L::RecordLength>{}, Header.RecordLength);
  Visit(TSlotAt<L::FieldCount>{}, Header.FieldCount);
  Visit(TSlotAt<L::BlobFieldCount>{}, Header.BlobFieldCount);
  Visit(TSlotAt<L::BlobBlockSize>{}, Header.BlobBlockSize);
  Visit(TSlotAt<L::LastBlobSignature>{}, Header.LastBlobSignature);
  Visit(TSlotAt<L::IndexPageSize>{}, Header.IndexPageSize);
  Visit(TSlotAt<L::LastUpdated>{}, Header.LastUpdated);
  Visit(TSlotAt<L::Description>{}, Header.Description);
  Visit(TSlotAt<L::Encrypted>{}, Header.Encrypted);
  Visit(TSlotAt<L::Digest>{}, Header.Digest);
  Visit(TSlotAt<L::LocaleID>{}, Header.LocaleID);
  Visit(TSlotAt<L::UserMajorVersion>{}, Header.UserMajorVersion);
  Visit(TSlotAt<L::UserMinorVersion>{}, Header.UserMinorVersion);
  Visit(TSlotAt<L::IsDirty>{}, Header.IsDirty);
}

// Counters are signed 32-bit values that must not overflow as signed values.
std::int32_t Increment(std::int32_t Value) {
  // The sum is taken unsigned, where wrapping is defined: 2147483647 becomes -2147483648 instead
  // of undefined behaviour.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(Value) + 1u);
}

// Adding 7 carries any remainder into the next multiple before the integer division drops it: 41
// gives 48 / 8 * 8 = 48, and 48 gives 55 / 8 * 8 = 48, so an exact multiple stays put.
std::int64_t RoundUpTo8(std::int64_t Value) {
  return (Value + 7) / 8 * 8;
}

// The types whose size follows from Length. For all others the inspection demands a Length of 0.
bool IsVariableLength(TMORVATDataType DataType) {
  return DataType == dtString || DataType == dtBytes || DataType == dtVarBytes;
}

// The longest Length a string, bytes or varbytes field may have.
std::uint16_t MaxFieldLength(const TMORVATFieldDefinition& Definition) {
  // Both limits lead to the same largest DataSize for a string: 2 * 256 + 1 = 513 for a wide one
  // and 512 + 1 = 513 for a narrow one.
  return Definition.DataType == dtString && Definition.SubType == sbWide ? 256 : 512;
}

// The cast matters where plain char is signed: bytes from 128 up would otherwise compare as
// negative and be refused. Digits and byte 255 are not accepted.
bool IsValidFirstNameChar(char C) {
  const auto c = static_cast<std::uint8_t>(C);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

// Counts by data type alone, so a BLOB definition that is an expression field counts too.
std::int32_t CountBlobFields(std::span<const TMORVATFieldDefinition> Definitions) {
  return static_cast<std::int32_t>(
      std::count_if(Definitions.begin(), Definitions.end(),
                    [](const TMORVATFieldDefinition& d) { return d.DataType == dtBlob; }));
}

// The texts of the header findings.
constexpr std::string_view RecordLengthFinding = "Invalid physical record length in table header";
constexpr std::string_view AlignmentFinding =
    "Physical records not aligned on even record size boundaries";
constexpr std::string_view RecordCountFinding = "Physical record count not correct";
constexpr std::string_view NextFreeFinding = "Invalid next free record pointer";
constexpr std::string_view BlobFieldCountFinding = "Invalid BLOB field count in table header";
constexpr std::string_view IndexPageSizeFinding = "Invalid index page size in table header";
constexpr std::string_view BlobBlockSizeFinding = "Invalid BLOB block size in table header";

}  // namespace

// ---------------------------------------------------------------------------
// Header image

void TMORVATDataHeader::Load(std::span<const std::uint8_t, DataHeaderSize> Bytes) {
  *this = TMORVATDataHeader{};
  // The slot travels as the type of At because LoadSlot needs it as a template argument, which the
  // value of a lambda parameter cannot be.
  ForEachDataHeaderMember(
      *this, [Bytes](auto At, auto& Member) { LoadSlot<decltype(At)::Slot>(Bytes, Member); });
}

void TMORVATDataHeader::Store(std::span<std::uint8_t, DataHeaderSize> Bytes) const {
  // Clearing first makes the spaces between the slots go out as zeros instead of whatever the
  // caller's buffer held.
  std::fill(Bytes.begin(), Bytes.end(), 0);
  ForEachDataHeaderMember(*this, [Bytes](auto At, const auto& Member) {
    StoreSlot<decltype(At)::Slot>(Bytes, Member);
  });
}

// ---------------------------------------------------------------------------
// Field routines

void SetFieldDataSize(TMORVATFieldDefinition& Definition) {
  // DataSize excludes the null flag, which the offset and length sums add as one more byte per
  // field.
  switch (Definition.DataType) {
    case dtString:
      // A string takes one byte beyond its characters: Length 20 gives 21 bytes, or 41 when each
      // character is two bytes wide.
      Definition.DataSize = static_cast<std::uint16_t>(
          Definition.SubType == sbWide ? 2 * Definition.Length + 1 : Definition.Length + 1);
      break;
    case dtDate:
    case dtInteger:
    case dtTime:
      Definition.DataSize = 4;
      break;
    case dtBlob:
    case dtFloat:
    case dtTimestamp:
    case dtLargeInt:
      Definition.DataSize = 8;
      break;
    case dtBoolean:
    case dtSmallInt:
    case dtWord:
      Definition.DataSize = 2;
      break;
    case dtBCD:
      Definition.DataSize = 34;
      break;
    case dtBytes:
    case dtVarBytes:
      Definition.DataSize = Definition.Length;
      break;
    // An unknown type holds no data, but the length sums still give it the one byte of its null
    // flag.
    default:
      Definition.DataSize = 0;
      break;
  }
}

void SetFieldDataDecimals(TMORVATFieldDefinition& Definition) {
  Definition.DataDecimals = Definition.Decimals;
}

bool IsValidConstraintText(std::string_view Text, TMORVATDataType DataType) {
  // Empty text means that no constraint is set, so it passes for every type, BLOB included. The
  // repair relies on this when it clears a bad text.
  if (Text.empty()) return true;
  switch (DataType) {
    case dtString:
    case dtBytes:
    case dtVarBytes:
      return true;
    case dtDate:
      return Text == "CURRENT_DATE" || IsEngineDateStr(Text);
    case dtTime:
      return Text == "CURRENT_TIME" || IsEngineTimeStr(Text);
    case dtTimestamp:
      // A timestamp accepts a date alone or a time alone as well as both together, and likewise
      // any of the three keywords.
      return AnsiSameText(Text, "CURRENT_TIMESTAMP") || AnsiSameText(Text, "CURRENT_DATE") ||
             AnsiSameText(Text, "CURRENT_TIME") || IsEngineDateStr(Text) ||
             IsEngineDateTimeStr(Text) || IsEngineTimeStr(Text);
    case dtBlob:
      return false;
    case dtBoolean:
      return IsEngineBooleanStr(Text);
    case dtSmallInt:
      return IsSmallIntStr(Text);
    case dtInteger:
      return IsIntegerStr(Text);
    case dtFloat:
      return IsEngineFloatStr(Text);
    case dtBCD:
      return IsEngineCurrStr(Text);
    case dtWord:
      return IsWordStr(Text);
    case dtLargeInt:
      return IsLargeIntStr(Text);
    default:
      return true;
  }
}

// Sums the record header and, for each stored field, its null flag and data, then rounds up. An
// integer and a 20-character narrow string add 5 + 22 = 27 bytes to the header. Expression fields
// take no room. DataSize is used as it stands, so it must have been set before the call.
std::int64_t RequiredRecordLength(std::span<const TMORVATFieldDefinition> Definitions) {
  std::int64_t length = RecordHeaderSize;
  for (const TMORVATFieldDefinition& definition : Definitions) {
    if (!definition.ExpressionField) length += std::int64_t{definition.DataSize} + 1;
  }
  return RoundUpTo8(length);
}

// ---------------------------------------------------------------------------
// Record slots

TMORVATRecord::TMORVATRecord(TMORVATDataFile& Owner, std::int32_t RoomSize)
    : TMORVATSlabBuffer(Owner, reinterpret_cast<std::uint8_t*>(this + 1), RoomSize) {}

// Records have to be made through here: the constructor takes the bytes directly behind the object
// as its buffer, so the slab must provide that room together with the object.
std::unique_ptr<TMORVATBuffer> TMORVATRecord::New(TMORVATDataFile& Owner,
                                                  TMORVATBufferSlabs& Slabs) {
  return TMORVATSlabBuffer::New<TMORVATRecord>(Owner, Slabs, Owner.BufferSize(), MinRoomSize);
}

TMORVATDataFile& TMORVATRecord::DataFile() const {
  // The downcast holds because the constructor accepts nothing but a data file as owner.
  return static_cast<TMORVATDataFile&>(BufferedFile());
}

std::span<std::uint8_t, RecordHeaderSize> TMORVATRecord::HeaderBytes() const {
  // A slot shorter than the record header would let the accessors read past the buffer, so it is
  // raised as corruption under the record's number.
  if (Size() < RecordHeaderSize) BufferedFile().RaiseBuffersCorrupt(Number());
  // The const_cast lets the const getters and the setters share this one accessor; the getters
  // turn the span back to const.
  return std::span<std::uint8_t, RecordHeaderSize>(const_cast<std::uint8_t*>(Buffer()),
                                                   RecordHeaderSize);
}

// Decodes the value from the record's bytes on each call, so no cached copy can go stale when the
// block is read again.
template <TLayoutSlot Slot, class T>
T TMORVATRecord::HeaderValue() const {
  T value{};
  LoadSlot<Slot>(std::span<const std::uint8_t, RecordHeaderSize>(HeaderBytes()), value);
  return value;
}

template <TLayoutSlot Slot, class T>
void TMORVATRecord::SetHeaderValue(const T& Value, bool MarkDirty) {
  StoreSlot<Slot>(HeaderBytes(), Value);
  // The mark is optional so that SetOriginalNumber can change the bytes without making the record
  // one that has to be written.
  if (MarkDirty) SetIsDirty(true);
}

std::uint8_t TMORVATRecord::Status() const {
  return HeaderValue<TRecordHeaderLayout::Status, std::uint8_t>();
}

void TMORVATRecord::SetStatus(std::uint8_t Value) {
  SetHeaderValue<TRecordHeaderLayout::Status>(Value, true);
}

// One link slot serves two uses, told apart by the status: in a deleted record it holds the next
// free record, otherwise the original number. The answer is therefore 0 for a record that is not
// deleted.
std::int32_t TMORVATRecord::NextFreeNumber() const {
  return Status() == RecordStatusDeleted ? OriginalNumber() : 0;
}

// Writes the link whatever the status is; NextFreeNumber returns it only once the status is
// deleted, so the two setters belong together.
void TMORVATRecord::SetNextFreeNumber(std::int32_t Value) {
  SetHeaderValue<TRecordHeaderLayout::Link>(Value, true);
}

std::int32_t TMORVATRecord::OriginalNumber() const {
  return HeaderValue<TRecordHeaderLayout::Link, std::int32_t>();
}

// Shares its slot with the free chain's link, so calling this on a deleted record would break the
// chain. The dirty mark stays as it was.
void TMORVATRecord::SetOriginalNumber(std::int32_t Value) {
  SetHeaderValue<TRecordHeaderLayout::Link>(Value, false);
}

std::int32_t TMORVATRecord::ID() const {
  return HeaderValue<TRecordHeaderLayout::ID, std::int32_t>();
}

void TMORVATRecord::SetID(std::int32_t Value) {
  SetHeaderValue<TRecordHeaderLayout::ID>(Value, true);
}

TMD5Digest TMORVATRecord::Hash() const {
  return HeaderValue<TRecordHeaderLayout::Hash, TMD5Digest>();
}

void TMORVATRecord::SetHash(const TMD5Digest& Value) {
  SetHeaderValue<TRecordHeaderLayout::Hash>(Value, true);
}

// The block is deciphered before the base class gets it, so the rest of the buffer code works on
// plain bytes.
void TMORVATRecord::ReadBlock(std::uint8_t* Block) {
  if (DataFile().Encrypted()) DataFile().DecryptBytes(Block, Size());
  TMORVATBuffer::ReadBlock(Block);
}

// Mirrors ReadBlock in the opposite order: the base class does its part on the plain bytes, and
// enciphering comes last.
void TMORVATRecord::WriteBlock(std::uint8_t* Block) {
  TMORVATBuffer::WriteBlock(Block);
  if (DataFile().Encrypted()) DataFile().EncryptBytes(Block, Size());
}

// ---------------------------------------------------------------------------
// Header checks: one list of findings for the check on open (the first
// finding raises), verification (each finding reported) and repair (each
// finding reported and fixed).

enum class TInspectionMode { Check, Verify, Repair };

// Walks the definitions first and the header second, because the record length and slot count
// follow from the definitions. It holds the file's own header and definitions by reference, so a
// repair changes them in memory and marks them dirty for a later write. Only the cut of an uneven
// file end touches the disk here.
class TDataHeaderInspection {
 public:
  TDataHeaderInspection(TMORVATDataFile& File, TInspectionMode Mode,
                        const TMORVATRepairLogEvent* Log)
      : FFile(File), FHeader(File.FHeader), FMode(Mode), FLog(Log) {}

  bool Run() {
    std::int64_t expected = RecordHeaderSize;
    // The expected offset runs through the loop: the first null flag belongs right behind the
    // record header, and an integer field moves the next one on by 4 + 1 = 5 bytes.
    for (std::size_t i = 0; i < FFile.FFieldDefinitions.size(); ++i)
      expected = InspectField(static_cast<std::int32_t>(i + 1), expected);
    InspectHeader(RoundUpTo8(expected));
    if (FMode == TInspectionMode::Repair) {
      // A repair does this even when it found nothing. With the free chain emptied,
      // GetNextFreeRecord falls back to the slot behind the last one, so no old link is followed.
      FHeader.VersionNum = DataFileVersion;
      FHeader.NextFreeRecord = 0;
      FHeader.IsDirty = true;
      FFile.FFieldsAreDirty = true;
    }
    // False means that something was found. After a repair it does not tell whether the findings
    // could be fixed.
    return FValid;
  }

 private:
  // One finding. Checking raises 8961 with the text and the verifying
  // ending; verifying reports that line; repairing reports the text with the
  // repairing ending and fixes.
  template <class TFix>
  void Finding(const std::string& Text, std::string_view VerifyEnding,
               std::string_view RepairEnding, TFix Fix) {
    FValid = false;
    switch (FMode) {
      case TInspectionMode::Check:
        // The raise leaves the function, which is why this case has no break before the next one.
        FFile.RaiseTableError(ErrHeaderCorrupt, Text + std::string(VerifyEnding));
      case TInspectionMode::Verify:
        Report(Text + std::string(VerifyEnding));
        break;
      case TInspectionMode::Repair:
        Report(Text + std::string(RepairEnding));
        // The text was built before the fix runs, so the report shows the value as it was found.
        Fix();
        break;
    }
  }
  template <class TFix>
  void FieldFinding(const std::string& Text, TFix Fix) {
    Finding(Text, " in table header", " in table header, error fixed", Fix);
  }
  template <class TFix>
  void HeaderFinding(std::string_view Text, TFix Fix) {
    Finding(std::string(Text), "", ", error fixed", Fix);
  }
  void Report(const std::string& Line) {
    // The log may be absent, as in a check, or present but empty; both are passed over silently.
    if (FLog != nullptr && *FLog) (*FLog)(Line);
  }

  // Checks definition Position, whose null flag belongs at Expected; the
  // offset of the next one.
  std::int64_t InspectField(std::int32_t Position, std::int64_t Expected) {
    TMORVATFieldDefinition& d = FFile.FFieldDefinitions[static_cast<std::size_t>(Position - 1)];
    const std::string number = std::to_string(Position);
    // A function and not a copy, because a fix may rename the field between two checks and later
    // findings must show the current name.
    const auto name = [&d] { return d.FieldName.Str(); };
    // Recomputed in every mode, since the offset and record length checks below rest on DataSize
    // and must not depend on what was loaded.
    SetFieldDataSize(d);
    SetFieldDataDecimals(d);

    // Used for the name as stored and again for a name made by the duplicate fix. An empty name is
    // skipped because it has no first character to look at.
    const auto first_character = [&] {
      if (!d.FieldName.Empty() && !IsValidFirstNameChar(d.FieldName.View()[0]))
        FieldFinding("Invalid field name (first character) for field " + name(),
                     [&] { d.FieldName = "_" + name(); });
    };
    // Blank names come first so that a repaired one, such as Repaired_Fld3, goes through the
    // remaining name checks like any other.
    if (d.FieldName.Empty())
      FieldFinding("Invalid field name (blank) for field # " + number,
                   [&] { d.FieldName = "Repaired_Fld" + number; });
    first_character();
    if (d.FieldName.Overlong())
      FieldFinding("Invalid field name (too long) for field " + name(),
                   [&] { d.FieldName = name(); });
    // Comparing with earlier definitions only means that the first of two equal names is kept and
    // the later one is reported. Case and surrounding blanks do not make names differ.
    for (std::int32_t other = 1; other < Position; ++other) {
      const TMORVATFieldDefinition& o =
          FFile.FFieldDefinitions[static_cast<std::size_t>(other - 1)];
      if (!AnsiSameText(Trim(o.FieldName.View()), Trim(d.FieldName.View()))) continue;
      // A field 3 called Name that repeats field 1 becomes 3Name here and then _3Name through the
      // first character check, which logs a finding of its own.
      FieldFinding("Invalid field name (duplicate) for field " + name(),
                   [&] { d.FieldName = number + name(); });
      // The number in front is no valid first character: a repaired name
      // must pass the checks it was repaired for.
      if (FMode == TInspectionMode::Repair) first_character();
      break;
    }
    if (d.DataType == dtUnknown) {
      // The empty fix leaves the type alone: a repair reports it, but nothing in the definition
      // tells what the type was.
      Finding("Invalid field data type (Unknown) for field " + name(), " in table header",
              " in table header, error cannot be fixed", [] {});
    }
    if (IsVariableLength(d.DataType)) {
      const std::string text = "Invalid field length for field " + name() + " in table header (" +
                               std::to_string(d.Length);
      // The size must be derived again after the cut, because later offsets build on it: a narrow
      // string of Length 600 becomes 512 with a DataSize of 513.
      if (d.Length > MaxFieldLength(d)) {
        Finding(text, ")", "), error fixed", [&] {
          d.Length = MaxFieldLength(d);
          SetFieldDataSize(d);
        });
      } else if (d.Length == 0) {
        // A length of 0 is reported and kept, since no usable length can be derived from the
        // definition.
        Finding(text, ")", "), error cannot be fixed", [] {});
      }
    } else if (d.Length != 0) {
      FieldFinding("Invalid field length for field " + name(), [&] {
        d.Length = 0;
        SetFieldDataSize(d);
      });
    }
    // The three constraint texts are judged against the data type, and a bad one is dropped rather
    // than corrected.
    if (!IsValidConstraintText(d.Default.View(), d.DataType))
      FieldFinding("Invalid default value for field " + name(), [&] { d.Default = ""; });
    if (!IsValidConstraintText(d.Minimum.View(), d.DataType))
      FieldFinding("Invalid minimum value for field " + name(), [&] { d.Minimum = ""; });
    if (!IsValidConstraintText(d.Maximum.View(), d.DataType))
      FieldFinding("Invalid maximum value for field " + name(), [&] { d.Maximum = ""; });
    if (d.DataType != dtBCD && d.Decimals != 0) {
      FieldFinding("Invalid field decimals for field " + name(), [&] {
        d.Decimals = 0;
        SetFieldDataDecimals(d);
      });
    }
    // Compared after the length fix above, so the offset is judged against the sizes as repaired.
    // One wrong size can thus show up as wrong offsets in the fields behind it.
    if (d.Offset != Expected) {
      FieldFinding("Invalid field offset for field " + name(),
                   [&] { d.Offset = static_cast<std::uint16_t>(Expected); });
    }
    if (d.FieldNum != Position) {
      FieldFinding("Invalid field number for field " + name(),
                   [&] { d.FieldNum = static_cast<std::int16_t>(Position); });
    }
    return Expected + d.DataSize + 1;
  }

  void InspectHeader(std::int64_t Computed) {
    if (FHeader.RecordLength != Computed) {
      // A length over the limit has no fix: the cast below would wrap it in the 16-bit header
      // member, so even a repair raises here.
      if (FMode == TInspectionMode::Repair && Computed > MaxRecordLength)
        FFile.RaiseTableError(ErrHeaderCorrupt, RecordLengthFinding);
      HeaderFinding(RecordLengthFinding,
                    [&] { FHeader.RecordLength = static_cast<std::uint16_t>(Computed); });
    }
    // The slots are counted with the length the definitions give, also when
    // a verification leaves a wrong stored length as it is.
    const std::int64_t length = Computed;
    // A file that ends inside its header area counts as having no slots instead of a negative
    // number of bytes.
    std::int64_t beyond = std::max<std::int64_t>(FFile.GetSize() - FFile.HeaderSize(), 0);
    // The divisor cannot be 0, because the computed length starts from the record header's size
    // and is rounded up.
    if (beyond % length != 0) {
      HeaderFinding(AlignmentFinding, [&] {
        // Drops the incomplete slot at the end. With a length of 48 and 500 bytes beyond the
        // header, the remainder is 20, so 480 bytes and 10 whole slots are left.
        const std::int64_t remainder = beyond % length;
        {
          TMORVATFileSection section(FFile);
          FFile.Seek(-remainder, FileSeekFromEnd);
          FFile.Write(nullptr, 0);
        }
        if (FFile.ForceBufferFlush()) FFile.Flush();
        // Keeps the slot count below in step with the shortened file; in the other modes the
        // division simply ignores the remainder.
        beyond -= remainder;
      });
    }
    const std::int64_t slots = beyond / length;
    // Slots are numbered from 1 and this member names the one behind the last, so 10 slots require
    // 11.
    if (FHeader.NextEndingRecord != slots + 1) {
      HeaderFinding(RecordCountFinding,
                    [&] { FHeader.NextEndingRecord = static_cast<std::int32_t>(slots + 1); });
    }
    // 0 is valid and means that the free chain is empty; any other value must name an existing
    // slot.
    if (FHeader.NextFreeRecord < 0 || FHeader.NextFreeRecord > slots)
      HeaderFinding(NextFreeFinding, [&] { FHeader.NextFreeRecord = 0; });
    const std::int32_t blob_fields = CountBlobFields(FFile.FFieldDefinitions);
    if (FHeader.BlobFieldCount != blob_fields) {
      HeaderFinding(BlobFieldCountFinding,
                    [&] { FHeader.BlobFieldCount = static_cast<std::uint16_t>(blob_fields); });
    }
    if (FHeader.IndexPageSize < MinIndexPageSize || FHeader.IndexPageSize > MaxIndexPageSize)
      HeaderFinding(IndexPageSizeFinding, [&] { FHeader.IndexPageSize = DefaultIndexPageSize; });
    // Without BLOB fields the block size is not looked at, so any stored value passes.
    if (blob_fields > 0 &&
        (FHeader.BlobBlockSize < MinBlobBlockSize || FHeader.BlobBlockSize > MaxBlobBlockSize))
      HeaderFinding(BlobBlockSizeFinding, [&] { FHeader.BlobBlockSize = DefaultBlobBlockSize; });
  }

  TMORVATDataFile& FFile;
  TMORVATDataHeader& FHeader;
  const TInspectionMode FMode;
  const TMORVATRepairLogEvent* FLog;
  bool FValid = true;
};

// ---------------------------------------------------------------------------
// The data file

TMORVATDataFile::TMORVATDataFile(TMORVATBufferedFileOwner* TableManager)
    : TMORVATBufferedFile(TableManager) {}

TMORVATDataFile::~TMORVATDataFile() {
  // The buffers go before the definitions their reads may need.
  FreeBuffers();
}

// Any failure after the base class has opened the file closes it again and passes the error on, so
// the caller is not left with a half-opened table.
void TMORVATDataFile::OpenFile() {
  TMORVATBufferedFile::OpenFile();
  try {
    FHeader = TMORVATDataHeader{};
    FFieldDefinitions.clear();
    ReadHeader();
    // Version and signature are judged before any other header value is used, since the rest means
    // nothing in a foreign file.
    if (const TMORVATErrorCode error =
            TableFileHeaderError(FHeader.VersionNum, FHeader.FileSignature))
      RaiseTableError(error);
    if (FHeader.FieldCount > MaxFieldCount) RaiseTableError(ErrHeaderCorrupt, "field count");
    // The digest is verified before the definitions are read, because in an encrypted table they
    // are enciphered too.
    if (FHeader.Encrypted) {
      if (FTableManager == nullptr) RaiseTableError(ErrPasswordRequired);
      FTableManager->VerifyDigest(FHeader.Digest);
    }
    ReadFieldDefinitions();
    // A repair skips this check; otherwise a table with wrong sizes could not be opened to be
    // mended.
    if (!FRepairing) CheckSizes();
    InitializeBuffers();
  } catch (...) {
    CloseFile();
    throw;
  }
}

// Checks what record access depends on, without the full inspection of CheckHeader. The stored
// length must cover both the sum of the fields and the furthest byte a stored offset reaches, as
// offsets may lie beyond the sum: an integer at offset 60 ends at 60 + 1 + 4 = 65, so a length of
// 64 is refused. A longer record than needed passes.
void TMORVATDataFile::CheckSizes() {
  const std::int64_t need = RequiredRecordLength(FFieldDefinitions);
  std::int64_t furthest = MinRecordLength;
  for (const TMORVATFieldDefinition& d : FFieldDefinitions) {
    if (!d.ExpressionField) furthest = std::max<std::int64_t>(furthest, d.Offset + 1 + d.DataSize);
  }
  if (FHeader.RecordLength < std::max(need, furthest))
    RaiseTableError(ErrHeaderCorrupt, RecordLengthFinding);
  if (FHeader.IndexPageSize < MinIndexPageSize || FHeader.IndexPageSize > MaxIndexPageSize)
    RaiseTableError(ErrHeaderCorrupt, IndexPageSizeFinding);
  const std::int32_t blob_fields = CountBlobFields(FFieldDefinitions);
  if (FHeader.BlobFieldCount != blob_fields)
    RaiseTableError(ErrHeaderCorrupt, BlobFieldCountFinding);
  // As in the inspection, the block size matters only when there are BLOB fields.
  if (blob_fields > 0 &&
      (FHeader.BlobBlockSize < MinBlobBlockSize || FHeader.BlobBlockSize > MaxBlobBlockSize))
    RaiseTableError(ErrHeaderCorrupt, BlobBlockSizeFinding);
}

void TMORVATDataFile::CloseFile() {
  FreeFieldDefinitions();
  TMORVATBufferedFile::CloseFile();
}

void TMORVATDataFile::CreateFile() {
  TMORVATBufferedFile::CreateFile();
  // The new header exists only in memory at this point; the dirty mark below makes the next
  // WriteHeader put it on disk. The definitions stay clean until SetFieldDefinitions supplies
  // some.
  FHeader = TMORVATDataHeader{};
  FFieldDefinitions.clear();
  FFieldsAreDirty = false;
  FHeader.VersionNum = DataFileVersion;
  FHeader.FileSignature = GetEngineManager().SignatureDigest();
  // Slot numbers start at 1, so in an empty file the first record to be added is number 1.
  FHeader.NextEndingRecord = 1;
  FHeader.IsDirty = true;
}

// ---- Header

// The data header is never enciphered.
void TMORVATDataFile::ReadHeader() {
  // It has to be readable before any password is known, because OpenFile takes the encryption flag
  // and the digest from it.
  ReadHeaderUnit<DataHeaderSize>(*this, /*Encrypted=*/false, FHeader);
}

// Returns whether the header was written. ForceHeader writes a clean one too, which also renews
// its time of last update.
bool TMORVATDataFile::WriteHeader(bool ForceHeader) {
  if (!ForceHeader && !FHeader.IsDirty) return false;
  // The time is stored less DateDelta, and LastUpdated adds it back; the two must change together.
  FHeader.LastUpdated = GetEngineManager().Clock().Now() - rtl::DateDelta;
  WriteHeaderUnit<DataHeaderSize>(*this, /*Encrypted=*/false, /*Force=*/true, FHeader);
  MarkWrittenTo();
  return true;
}

void TMORVATDataFile::UpdateHeaderStamp() {
  RaiseHeaderStamp(FHeader);
  MarkWrittenTo();
}

// The read replaces the whole header in memory, so changes not yet written are lost. Any
// difference in the stamp counts, not just a higher one, because ClearHeader sets it back to 0.
bool TMORVATDataFile::CheckForChanges() {
  const std::int32_t stamp = FHeader.UpdateStamp;
  ReadHeader();
  return FHeader.UpdateStamp != stamp;
}

// Replaces the table's settings and the last autoinc value, leaving the other counters alone. Only
// the flag and digest of the encryption change here; bytes already in the file are neither
// enciphered nor deciphered.
void TMORVATDataFile::UpdateHeader(std::int32_t NewLocaleID, std::uint16_t NewUserMajorVersion,
                                   std::uint16_t NewUserMinorVersion, bool NewEncrypted,
                                   const TMD5Digest& NewDigest, std::string_view NewDescription,
                                   std::int32_t NewIndexPageSize, std::int32_t NewBlobBlockSize,
                                   std::int32_t NewLastAutoIncID) {
  FHeader.LocaleID = NewLocaleID;
  FHeader.UserMajorVersion = NewUserMajorVersion;
  FHeader.UserMinorVersion = NewUserMinorVersion;
  FHeader.Encrypted = NewEncrypted;
  FHeader.Digest = NewDigest;
  FHeader.Description = NewDescription;
  FHeader.IndexPageSize = NewIndexPageSize;
  FHeader.BlobBlockSize = NewBlobBlockSize;
  FHeader.LastAutoIncID = NewLastAutoIncID;
  FHeader.IsDirty = true;
}

// Returns the header to that of a table without records. The definitions, the settings and
// LastBlobSignature are kept, so BLOB signatures go on from where they were.
void TMORVATDataFile::ClearHeader() {
  TMORVATBufferedFile::ClearHeader();
  FHeader.UpdateStamp = 0;
  FHeader.NextFreeRecord = 0;
  FHeader.NextEndingRecord = 1;
  FHeader.LastRecordID = 0;
  FHeader.LastAutoIncID = 0;
  FHeader.RecordCount = 0;
  FHeader.IsDirty = true;
}

void TMORVATDataFile::CheckHeader() {
  // A locale of 0 passes without being looked up.
  if (FHeader.LocaleID != 0 && !GetEngineManager().IsValidLocale(FHeader.LocaleID))
    RaiseTableError(ErrLocaleNotAvailable);
  // No log is needed, since in this mode the first finding raises instead of being reported.
  TDataHeaderInspection(*this, TInspectionMode::Check, nullptr).Run();
}

// True means that nothing was found; a repair that fixed everything still returns false. It can
// also raise, when the definitions add up to more than the longest record.
bool TMORVATDataFile::RepairHeader(const TMORVATRepairLogEvent& Log, bool VerifyOnly) {
  return TDataHeaderInspection(*this,
                               VerifyOnly ? TInspectionMode::Verify : TInspectionMode::Repair, &Log)
      .Run();
}

double TMORVATDataFile::LastUpdated() const {
  return FHeader.LastUpdated + rtl::DateDelta;
}

// ---- Field definitions

void TMORVATDataFile::SetFieldDefinitions(std::span<const TMORVATFieldDefinition> Definitions) {
  // All limits are checked before anything is changed, so a refusal leaves the previous
  // definitions and header as they were.
  if (Definitions.size() > static_cast<std::size_t>(MaxFieldCount)) RaiseTableError(ErrFieldLimits);
  const std::int32_t blob_fields = CountBlobFields(Definitions);
  if (blob_fields > MaxBlobFieldCount) RaiseTableError(ErrBlobLimits);
  // Summed in 64 bits: the 16-bit header field must not wrap.
  const std::int64_t length = RequiredRecordLength(Definitions);
  if (length > MaxRecordLength) RaiseTableError(ErrMaxRecordSize);
  FFieldDefinitions.assign(Definitions.begin(), Definitions.end());
  // The copies must not go on using the expression tokens of the caller's definitions.
  for (TMORVATFieldDefinition& d : FFieldDefinitions)
    d.ExpressionTokens = nullptr;
  FHeader.FieldCount = static_cast<std::uint16_t>(Definitions.size());
  FHeader.BlobFieldCount = static_cast<std::uint16_t>(blob_fields);
  FHeader.RecordLength = static_cast<std::uint16_t>(length);
  FHeader.IsDirty = true;
  FFieldsAreDirty = true;
}

void TMORVATDataFile::ReadFieldDefinitions() {
  // OpenFile has already refused a larger count; the bound also holds for a call made without it.
  const std::size_t count = std::min<std::size_t>(FHeader.FieldCount, MaxFieldCount);
  std::vector<std::uint8_t> bytes(count * FieldDefinitionSize);
  if (count > 0) {
    TMORVATFileSection section(*this);
    if (Seek(DataHeaderSize, FileSeekFromBeginning) != static_cast<std::int64_t>(DataHeaderSize))
      RaiseFileError(ErrReadingFile);
    // A short read raises, so definitions are not built from a partly filled buffer.
    Read(bytes.data(), static_cast<std::int32_t>(bytes.size()), /*IgnoreLessBytes=*/false);
  }
  // Deciphered in one call over the whole run, just as WriteFieldDefinitions enciphers it; both
  // must cover the same bytes.
  if (FHeader.Encrypted && count > 0)
    DecryptBytes(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  // Fresh definitions make sure that members the stored image does not hold start from their
  // defaults.
  FFieldDefinitions.assign(count, TMORVATFieldDefinition{});
  for (std::size_t i = 0; i < count; ++i) {
    FFieldDefinitions[i].Load(std::span<const std::uint8_t, FieldDefinitionSize>(
                                  bytes.data() + i * FieldDefinitionSize, FieldDefinitionSize),
                              TFieldDefinitionImage::StoredMembers);
  }
  FFieldsAreDirty = false;
}

bool TMORVATDataFile::WriteFieldDefinitions() {
  if (!FFieldsAreDirty) return false;
  // The image is built in a buffer of its own, so enciphering it leaves the definitions in memory
  // readable.
  std::vector<std::uint8_t> bytes(FFieldDefinitions.size() * FieldDefinitionSize);
  for (std::size_t i = 0; i < FFieldDefinitions.size(); ++i) {
    FFieldDefinitions[i].Store(std::span<std::uint8_t, FieldDefinitionSize>(
                                   bytes.data() + i * FieldDefinitionSize, FieldDefinitionSize),
                               TFieldDefinitionImage::StoredMembers);
  }
  if (FHeader.Encrypted && !bytes.empty())
    EncryptBytes(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  if (!bytes.empty()) {
    TMORVATFileSection section(*this);
    // The definitions start directly behind the fixed header, at the place where
    // ReadFieldDefinitions looks for them.
    if (Seek(DataHeaderSize, FileSeekFromBeginning) != static_cast<std::int64_t>(DataHeaderSize))
      RaiseFileError(ErrWritingFile);
    Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  }
  if (ForceBufferFlush()) Flush();
  MarkWrittenTo();
  // Cleared only after the write and flush have succeeded: if either raises, the next call writes
  // the definitions again.
  FFieldsAreDirty = false;
  return true;
}

// FieldIndex counts from 1. The data type, length, offset and sizes are not taken over, since the
// records in the file are already laid out by them.
void TMORVATDataFile::UpdateFieldDefinitionByPos(std::int32_t FieldIndex,
                                                 const TMORVATFieldDefinition& Definition) {
  if (FieldIndex < 1 || FieldIndex > static_cast<std::int32_t>(FFieldDefinitions.size()))
    RaiseTableError(ErrInvalidFieldDefinition);
  TMORVATFieldDefinition& d = FFieldDefinitions[static_cast<std::size_t>(FieldIndex - 1)];
  d.FieldNum = Definition.FieldNum;
  d.FieldName = Definition.FieldName;
  d.SubType = Definition.SubType;
  d.Description = Definition.Description;
  d.Required = Definition.Required;
  d.Minimum = Definition.Minimum;
  d.Maximum = Definition.Maximum;
  d.Default = Definition.Default;
  FFieldsAreDirty = true;
}

// Pointers handed out by the lookups below point into this vector and are invalid after this call.
void TMORVATDataFile::FreeFieldDefinitions() {
  FFieldDefinitions.clear();
}

// The record ID and record hash are not in the vector; their special numbers lead to two members
// of the file object. Null means that there is no such position. Unlike the lookups by number and
// name, this one leaves FieldPos alone.
TMORVATFieldDefinition* TMORVATDataFile::GetFieldDefinitionByPos(std::int32_t FieldIndex) {
  if (FieldIndex == RecordIDFieldNum) return &FRecordIDField;
  if (FieldIndex == RecordHashFieldNum) return &FRecordHashField;
  if (FieldIndex < 1 || FieldIndex > static_cast<std::int32_t>(FFieldDefinitions.size()))
    return nullptr;
  return &FFieldDefinitions[static_cast<std::size_t>(FieldIndex - 1)];
}

// Searches by the stored FieldNum, which need not equal the position. The 1-based position found
// is noted in FieldPos, so the third of the definitions gets 3.
TMORVATFieldDefinition* TMORVATDataFile::GetFieldDefinitionByNumber(std::int32_t FieldNum) {
  if (FieldNum == RecordIDFieldNum) return &FRecordIDField;
  if (FieldNum == RecordHashFieldNum) return &FRecordHashField;
  for (std::size_t i = 0; i < FFieldDefinitions.size(); ++i) {
    if (FFieldDefinitions[i].FieldNum == FieldNum) {
      FFieldDefinitions[i].FieldPos = static_cast<std::int16_t>(i + 1);
      return &FFieldDefinitions[i];
    }
  }
  return nullptr;
}

// Case is ignored and the two special fields are tried first, so a table field with one of their
// names would not be found here.
TMORVATFieldDefinition* TMORVATDataFile::GetFieldDefinitionByName(std::string_view NameOfField) {
  if (AnsiSameText(NameOfField, FRecordIDField.FieldName.View())) return &FRecordIDField;
  if (AnsiSameText(NameOfField, FRecordHashField.FieldName.View())) return &FRecordHashField;
  for (std::size_t i = 0; i < FFieldDefinitions.size(); ++i) {
    if (AnsiSameText(FFieldDefinitions[i].FieldName.View(), NameOfField)) {
      FFieldDefinitions[i].FieldPos = static_cast<std::int16_t>(i + 1);
      return &FFieldDefinitions[i];
    }
  }
  return nullptr;
}

// Returns the position and not the stored FieldNum, and 0 when the name is unknown. Being const,
// it does not set FieldPos.
std::uint16_t TMORVATDataFile::GetFieldNumber(std::string_view NameOfField) const {
  if (AnsiSameText(NameOfField, FRecordIDField.FieldName.View())) return RecordIDFieldNumber;
  if (AnsiSameText(NameOfField, FRecordHashField.FieldName.View())) return RecordHashFieldNumber;
  for (std::size_t i = 0; i < FFieldDefinitions.size(); ++i) {
    if (AnsiSameText(FFieldDefinitions[i].FieldName.View(), NameOfField))
      return static_cast<std::uint16_t>(i + 1);
  }
  return 0;
}

// ---- Counters

void TMORVATDataFile::SetHeaderValue(std::int32_t& Member, std::int32_t Value) {
  // Member has to be one of FHeader's own, because the dirty mark set with it is the header's.
  Member = Value;
  FHeader.IsDirty = true;
}

void TMORVATDataFile::SetRecordCount(std::int32_t Value) {
  SetHeaderValue(FHeader.RecordCount, Value);
}

void TMORVATDataFile::IncRecordCount() {
  SetRecordCount(Increment(FHeader.RecordCount));
}

void TMORVATDataFile::DecRecordCount() {
  SetRecordCount(static_cast<std::int32_t>(static_cast<std::uint32_t>(FHeader.RecordCount) - 1u));
}

// Prefers the head of the free chain to growing the file: with a chain head of 7 and an ending
// record of 11 the answer is 7, and with no chain it is 11. Nothing is taken from the chain here.
std::int32_t TMORVATDataFile::GetNextFreeRecord() const {
  return FHeader.NextFreeRecord != 0 ? FHeader.NextFreeRecord : FHeader.NextEndingRecord;
}

void TMORVATDataFile::SetNextFreeRecord(std::int32_t Value) {
  // An unchanged value does not make the header dirty and so causes no needless write.
  if (FHeader.NextFreeRecord != Value) SetHeaderValue(FHeader.NextFreeRecord, Value);
}

void TMORVATDataFile::SetLastRecordID(std::int32_t Value) {
  SetHeaderValue(FHeader.LastRecordID, Value);
}

// The new ID is stored before it is returned, so each call uses one up even if the caller then
// adds no record.
std::int32_t TMORVATDataFile::NextRecordID() {
  SetLastRecordID(NextIntWrapped(FHeader.LastRecordID));
  return FHeader.LastRecordID;
}

void TMORVATDataFile::SetLastAutoIncID(std::int32_t Value) {
  SetHeaderValue(FHeader.LastAutoIncID, Value);
}

void TMORVATDataFile::SetLastBlobSignature(std::int32_t Value) {
  SetHeaderValue(FHeader.LastBlobSignature, Value);
}

// Works as NextRecordID does, with its own counter.
std::int32_t TMORVATDataFile::NextBlobSignature() {
  SetLastBlobSignature(NextIntWrapped(FHeader.LastBlobSignature));
  return FHeader.LastBlobSignature;
}

// ---- Locks

bool TMORVATDataFile::LockRecordByte(std::int32_t Record, bool LockIt) {
  const TMORVATEngineManager& engine = GetEngineManager();
  // A number outside the range is answered with false and no lock call, as its byte would fall
  // outside those meant for records.
  if (Record < 1 || Record > engine.MaximumNumRecords()) return false;
  return LockRegion(engine.RecordLockByte() - Record, 1, LockIt);
}

bool TMORVATDataFile::UnlockRecords(std::span<const std::int32_t> Records) {
  const TMORVATEngineManager& engine = GetEngineManager();
  // Record n's byte lies n bytes before the record lock byte: the bytes
  // ascend as the records descend.
  std::vector<std::int64_t> bytes;
  bytes.reserve(Records.size());
  bool inRange = true;
  // Expects Records in ascending order. With a record lock byte of 1000, records 5 and 9 are
  // walked as 9 and 5 and give bytes 991 and 995.
  for (auto record = Records.rbegin(); record != Records.rend(); ++record) {
    // A bad number is skipped instead of ending the loop, so the remaining records are still
    // unlocked; the result is false all the same.
    if (*record < 1 || *record > engine.MaximumNumRecords())
      inRange = false;
    else
      bytes.push_back(engine.RecordLockByte() - *record);
  }
  return UnlockEach(bytes) && inRange;
}

bool TMORVATDataFile::LockRecordRange(std::int32_t First, std::int32_t Last) {
  const TMORVATEngineManager& engine = GetEngineManager();
  if (First < 1 || Last < First || Last > engine.MaximumNumRecords()) return false;
  // The region starts at Last, whose byte is the lowest. With a lock byte of 1000, records 3 to 7
  // take 5 bytes from 993 to 997.
  return LockRegion(engine.RecordLockByte() - Last, static_cast<std::int64_t>(Last) - First + 1,
                    true);
}

bool TMORVATDataFile::SplitRecordRange(std::int32_t First, std::int32_t Last,
                                       std::span<const std::int32_t> Keep) {
  const TMORVATEngineManager& engine = GetEngineManager();
  // The range must be given as it was to LockRecordRange, because the region is computed in the
  // same way from First and Last.
  if (First < 1 || Last < First || Last > engine.MaximumNumRecords()) return false;
  // Higher records lie at lower bytes.
  std::vector<std::int64_t> bytes;
  bytes.reserve(Keep.size());
  for (const std::int32_t record : Keep)
    bytes.push_back(engine.RecordLockByte() - record);
  // Keep may come in any order and with repeats; sorting and removing equal bytes gives an
  // ascending list that names each byte once.
  std::sort(bytes.begin(), bytes.end());
  bytes.erase(std::unique(bytes.begin(), bytes.end()), bytes.end());
  return SplitRegionLock(engine.RecordLockByte() - Last,
                         static_cast<std::int64_t>(Last) - First + 1, bytes);
}

bool TMORVATDataFile::LockTableRange(bool LockIt) {
  const TMORVATEngineManager& engine = GetEngineManager();
  // The region ends just before the record lock byte, so it overlaps the single bytes that
  // LockRecordByte uses for the records in that range.
  return LockRegion(engine.RecordLockByte() - engine.RecordLockRange(), engine.RecordLockRange(),
                    LockIt);
}

bool TMORVATDataFile::LockSemaphoreByte(std::int32_t Semaphore, bool LockIt) {
  const TMORVATEngineManager& engine = GetEngineManager();
  if (Semaphore < 1 || Semaphore > engine.SemaphoreLockRange()) return false;
  // Semaphores count down from a base of their own: with a base of 2000, semaphore 1 is byte 1999.
  return LockRegion(engine.SemaphoreLockByte() - Semaphore, 1, LockIt);
}

// ---- Cipher

void TMORVATDataFile::EncryptBytes(void* Buffer, std::int32_t Size) {
  // The cipher belongs to the table manager, so a data file without one cannot handle enciphered
  // bytes and raises instead of passing them through.
  if (FTableManager == nullptr) RaiseTableError(ErrPasswordRequired);
  FTableManager->Encrypt(Buffer, Size);
}

void TMORVATDataFile::DecryptBytes(void* Buffer, std::int32_t Size) {
  if (FTableManager == nullptr) RaiseTableError(ErrPasswordRequired);
  FTableManager->Decrypt(Buffer, Size);
}

// ---- The cache's slots

std::unique_ptr<TMORVATBuffer> TMORVATDataFile::CreateBuffer() {
  // The cache gets its buffers from here, which is what makes each of them a TMORVATRecord.
  return TMORVATRecord::New(*this, BufferSlabs());
}

TMORVATErrorCode TMORVATDataFile::BuffersCorruptCode() const {
  return ErrDataRecordsCorrupt;
}

void TMORVATDataFile::CheckFileFull() {
  const TMORVATEngineManager& engine = GetEngineManager();
  // The block count is refused on reaching the maximum, because one more record would have a
  // number that LockRecordByte rejects. The size is refused only once it is over its limit.
  if (IOBlocksUsed() >= engine.MaximumNumRecords() || FileSize() > engine.MaximumFileSize())
    RaiseTableError(ErrTableFull);
}

void TMORVATDataFile::IncEndingBlock() {
  SetHeaderValue(FHeader.NextEndingRecord, Increment(FHeader.NextEndingRecord));
}

std::int32_t TMORVATDataFile::GetMaxBuffers() const {
  const TMORVATEngineManager& engine = GetEngineManager();
  // Without a buffer size there is nothing to divide by, so the count limit alone applies.
  if (BufferSize() == 0) return engine.MaxDataBufferCount();
  // The byte budget and the count limit both apply: 65536 bytes for records of 1000 bytes allow
  // 65, if the count limit is higher. A record larger than the budget still gets one buffer.
  return std::max(1,
                  std::min(engine.MaxDataBufferSize() / BufferSize(), engine.MaxDataBufferCount()));
}

std::int32_t TMORVATDataFile::GetReadAheadReserve() const {
  // A quarter of the capacity, so 65 buffers give 16; fewer than 4 would round to 0 and are raised
  // to 1.
  return std::max(1, BufferCapacity() / 4);
}

std::int32_t TMORVATDataFile::GetReadAheadCount(TMORVATCursorServices* Cursor,
                                                std::uint8_t Direction) {
  // Without a table manager there is nobody to ask, so records are read one at a time.
  return FTableManager != nullptr ? FTableManager->ReadAheadCount(Cursor, Direction) : 1;
}

}  // namespace morvat
