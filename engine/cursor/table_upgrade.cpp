#include "engine/cursor/table_upgrade.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/ansi_case.h"
#include "engine/base/bcd.h"
#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/base/field_definition.h"
#include "engine/base/index_definition.h"
#include "engine/base/literals.h"
#include "engine/base/md5.h"
#include "engine/base/name_helpers.h"
#include "engine/base/text_helpers.h"
#include "engine/base/thread.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/record_layout.h"
#include "engine/cursor/table_exchange.h"
#include "engine/storage/blob_header.h"
#include "engine/storage/data_file.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/engine_locale.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/index_header.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/shared_file.h"
#include "engine/storage/table_file_header.h"
#include "engine/storage/table_password.h"
#include "platform/rtl/currency.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/math_error.h"
#include "platform/rtl/numbers.h"

namespace morvat {

namespace {

// ---------------------------------------------------------------------------
// The old formats (version bytes 0 to 5), as far as the upgrade reads them.
// Integers are little-endian; a short string is a length byte and room for
// the given number of characters.

// The data file: this header, the field definitions, then the record slots.
struct TOldDataHeaderLayout {
  static constexpr std::size_t Size = 127;
  static constexpr std::size_t UpdateStamp = 0;          // i32
  static constexpr std::size_t BlobBlockSize = 4;        // i32
  static constexpr std::size_t VersionNum = 8;           // u8
  static constexpr std::size_t NextFreeRecord = 9;       // i32
  static constexpr std::size_t NextEndingRecord = 13;    // i32
  static constexpr std::size_t LastID = 17;              // i32, record IDs and auto-increments
  static constexpr std::size_t RecordLength = 21;        // u16
  static constexpr std::size_t FieldCount = 23;          // u16
  static constexpr std::size_t BlobFieldCount = 25;      // u16
  static constexpr std::size_t LastUpdate = 27;          // double, a date-time
  static constexpr std::size_t Description = 35;         // short string of 50, scrambled
  static constexpr std::size_t Encrypted = 86;           // boolean
  static constexpr std::size_t Password = 87;            // short string of 15, scrambled
  static constexpr std::size_t LanguageID = 103;         // u16
  static constexpr std::size_t SortID = 105;             // u16
  static constexpr std::size_t UserMajorVersion = 107;   // u16
  static constexpr std::size_t UserMinorVersion = 109;   // u16
  static constexpr std::size_t LastBlobSignature = 112;  // i32
  static constexpr std::size_t DescriptionRoom = 50;
  static constexpr std::size_t PasswordRoom = 15;
};

// A field definition: the offsets of versions 3-5 and of versions 0-2.
struct TOldFieldLayout {
  std::size_t Size;
  std::size_t BcdScale;  // 0: none, the decimals are the scale
  std::size_t Offset;
  std::size_t Required;
  std::size_t CharCase;  // 0: none
  std::size_t Minimum;
  std::size_t Maximum;
  std::size_t Default;
  static constexpr std::size_t FieldNum = 0;      // u16
  static constexpr std::size_t FieldName = 2;     // short string of 30
  static constexpr std::size_t Description = 33;  // short string of 50
  static constexpr std::size_t DataType = 84;
  static constexpr std::size_t SubType = 85;
  static constexpr std::size_t Length = 86;
  static constexpr std::size_t Decimals = 87;
  static constexpr std::size_t NameRoom = 30;
  static constexpr std::size_t TextRoom = 50;
};
constexpr TOldFieldLayout OldFieldLayout{768, 89, 90, 92, 93, 94, 145, 196};
constexpr TOldFieldLayout OldEarlyFieldLayout{265, 0, 88, 90, 0, 92, 143, 194};

constexpr std::size_t OldRecordHeaderSize = 9;  // status, number, record ID

// The index file's header and its index definitions.
struct TOldIndexLayout {
  std::size_t HeaderSize;
  std::size_t DefinitionSize;
  std::size_t KeySizeWidth;  // 1 or 2 bytes
  std::size_t Descending;
  std::size_t CaseInsensitive;
  std::size_t Unique;
  std::size_t Compression;  // 0: none
  std::size_t FieldCount;
  std::size_t Fields;                            // sixteen u16
  static constexpr std::size_t UpdateStamp = 0;  // i32
  static constexpr std::size_t IndexCount = 13;
  static constexpr std::size_t Definitions = 14;
  static constexpr std::size_t Name = 0;  // short string of 30
  static constexpr std::size_t KeySize = 31;
  static constexpr std::size_t NameRoom = 30;
  static constexpr std::size_t MaxFields = 16;
  // Versions 3-5.
  static constexpr std::size_t TextFieldCount = 3891;      // version 5
  static constexpr std::size_t TextFields = 3908;          // version 5, sixteen u16
  static constexpr std::size_t FirstParameterPage = 3950;  // version 5, u32
  static constexpr std::size_t AutoPrimaryIndex = 3978;
};
constexpr TOldIndexLayout OldIndexLayout{4096, 120, 2, 33, 34, 35, 36, 37, 54};
constexpr TOldIndexLayout OldEarlyIndexLayout{2560, 76, 1, 32, 33, 34, 0, 35, 36};

constexpr std::size_t OldPageSize = 4096;
constexpr std::size_t PageNextNumber = 7;  // u32 in a page's header
constexpr std::size_t PageLeftNumber = 3;  // u32

// The BLOB file: header, then blocks of the old block size.
struct TOldBlobLayout {
  static constexpr std::size_t HeaderSize = 512;
  static constexpr std::size_t UpdateStamp = 0;       // i32
  static constexpr std::size_t NextFreeBlock = 9;     // i32
  static constexpr std::size_t NextEndingBlock = 13;  // i32
  static constexpr std::size_t BlockHeaderSize = 18;
  static constexpr std::size_t BlockNext = 0;          // i32
  static constexpr std::size_t BlockPrev = 4;          // i32
  static constexpr std::size_t BlockLength = 8;        // u16
  static constexpr std::size_t BlockSignature = 10;    // i32
  static constexpr std::size_t BlockTotalLength = 14;  // i32
};

constexpr std::int32_t MaxUpgradedRecordLength = 65528;
// The record slots go through in chunks of about this many old bytes, each
// read, converted and written by one thread, by at most this many threads
// beside the calling one. The system copies a large write into its cache in
// larger pieces, at a good deal less cost per byte than several small
// writes, which outweighs the records no longer staying in the processor's
// nearest caches from the read through the write.
constexpr std::size_t ChunkBytes = 1024 * 1024;
constexpr std::size_t MaxConvertThreads = 4;

// ---------------------------------------------------------------------------

void Unscramble(std::uint8_t* Bytes, std::size_t Count, TMORVATScrambleSeeds Seeds) {
  XorScrambleBuffer(Bytes, static_cast<std::int32_t>(Count), Seeds.SeedA, Seeds.SeedB);
}

// A field of the old table and where its value lies in an old record.
struct TUpgradedField {
  TMORVATFieldDefinition Definition;
  std::size_t OldOffset = 0;
  std::size_t OldDataSize = 0;
  std::uint8_t BcdScale = 0;
  bool RenamedFrom = false;
  std::string OldName;
};

// Progress of one step: a whole percentage, sent when it has moved on by the
// session's progress step, and 100 at the end.
class TStepProgress {
 public:
  TStepProgress(const TMORVATCursor& Cursor, std::string Status)
      : FCursor(Cursor),
        FStatus(std::move(Status)),
        FStep(std::max<int>(1, Cursor.DatabaseManager().ProgressPercent())) {}

  void Report(std::int64_t Done, std::int64_t Total) {
    const int percent =
        Total <= 0 ? 100 : static_cast<int>(std::min<std::int64_t>(100, Done * 100 / Total));
    if (FLast >= 0 && percent < FLast + FStep) return;
    Send(percent);
  }
  void Finish() {
    if (FLast != 100) Send(100);
  }

 private:
  void Send(int Percent) {
    FLast = Percent;
    if (FCursor.OnSteppedProgress)
      FCursor.OnSteppedProgress(FStatus, static_cast<std::uint8_t>(Percent));
  }

  const TMORVATCursor& FCursor;
  std::string FStatus;
  int FStep;
  int FLast = -1;
};

// An engine date-time literal from a class-library date-time.
std::int32_t EngineDate(rtl::TDateTime Value) {
  return rtl::DateTimeToTimeStamp(Value).Date;
}
std::int32_t EngineTime(rtl::TDateTime Value) {
  return rtl::DateTimeToTimeStamp(Value).Time;
}
double EngineTimestamp(rtl::TDateTime Value) {
  const rtl::TTimeStamp stamp = rtl::DateTimeToTimeStamp(Value);
  return static_cast<double>(stamp.Date) * 86400000.0 + stamp.Time;
}

// A minimum, maximum or default text of a table before version 5 in the
// engine's own form, read under the format settings in force; a text that
// does not convert raises the conversion error.
std::string UpgradeConstraintText(std::string_view Text, const TMORVATFieldDefinition& Field,
                                  const rtl::TFormatSettings& Settings) {
  if (Text.empty()) return {};
  rtl::TDateTime moment;
  switch (Field.DataType) {
    case dtDate:
      if (AnsiSameText(Text, "DATE")) return "CURRENT_DATE";
      if (rtl::TryStrToDate(Text, moment, Settings)) return DateToEngineStr(EngineDate(moment));
      RaiseConvertError("'%s' is not a valid date", {Text});
    case dtFloat: {
      double value;
      if (rtl::TryStrToFloat(Text, value, Settings) && std::isfinite(value))
        return FloatToEngineStr(value);
      RaiseConvertError("'%s' is not a valid floating point value", {Text});
    }
    case dtBCD: {
      rtl::Currency value;
      if (rtl::TryStrToCurr(Text, value, Settings))
        return CurrToEngineStr(RoundCurrency(Field.Decimals, value));
      RaiseConvertError("'%s' is not a valid floating point value", {Text});
    }
    case dtTime:
      if (AnsiSameText(Text, "TIME")) return "CURRENT_TIME";
      if (rtl::TryStrToTime(Text, moment, Settings))
        return TimeToEngineStr(/*TwentyFourHour=*/true, EngineTime(moment));
      RaiseConvertError("'%s' is not a valid time", {Text});
    case dtTimestamp:
      if (AnsiSameText(Text, "NOW")) return "CURRENT_TIMESTAMP";
      if (AnsiSameText(Text, "DATE")) return "CURRENT_DATE";
      if (AnsiSameText(Text, "TIME")) return "CURRENT_TIME";
      if (rtl::TryStrToDate(Text, moment, Settings)) return DateToEngineStr(EngineDate(moment));
      if (rtl::TryStrToTime(Text, moment, Settings))
        return TimeToEngineStr(/*TwentyFourHour=*/true, EngineTime(moment));
      if (rtl::TryStrToDateTime(Text, moment, Settings))
        return DateTimeToEngineStr(/*TwentyFourHour=*/true, EngineTimestamp(moment));
      RaiseConvertError("'%s' is not a valid date and time", {Text});
    default:
      return std::string(Text);
  }
}

// Count bytes at From in an old record and at To in a new one.
struct TByteRun {
  std::size_t From;
  std::size_t To;
  std::size_t Count;
};

// Count bytes (P to 4 P) put in pieces of P bytes that the compiler writes
// inline, the last piece overlapping the one before where Count is no
// multiple of P: copied from From, or zeros when From is null.
template <std::size_t P>
inline void PutPieces(std::uint8_t* To, const std::uint8_t* From, std::size_t Count) {
  const auto piece = [&](std::size_t At) {
    if (From != nullptr) {
      std::memcpy(To + At, From + At, P);
    } else {
      std::memset(To + At, 0, P);
    }
  };
  piece(0);
  if (Count > 2 * P) piece(P);
  if (Count > 3 * P) piece(2 * P);
  piece(Count - P);
}

// Count bytes copied from From, or zeros when From is null, touching nothing
// outside them: for the short runs of a record, where a library call costs
// more than the bytes.
inline void PutShortRun(std::uint8_t* To, const std::uint8_t* From, std::size_t Count) {
  if (Count > 128) {
    if (From != nullptr) {
      std::memcpy(To, From, Count);
    } else {
      std::memset(To, 0, Count);
    }
  } else if (Count >= 32) {
    PutPieces<32>(To, From, Count);
  } else if (Count >= 8) {
    PutPieces<8>(To, From, Count);
  } else if (Count >= 2) {
    PutPieces<2>(To, From, Count);
  } else if (Count == 1) {
    To[0] = From != nullptr ? From[0] : 0;
  }
}

// A chunk of consecutive record slots on its way through the upgrade: read,
// converted, written, all by one thread. Its buffers serve the thread's
// later chunks.
struct TRecordChunk {
  std::int32_t First = 0;  // the first slot, from 1
  std::size_t Count = 0;
  std::vector<std::uint8_t> Old;
  std::vector<std::uint8_t> New;
  std::vector<std::int32_t> Chains;  // the first blocks of the records' BLOBs
  std::vector<std::uint8_t> Copies;  // records with their BLOB fields zeroed, for hashing
  std::vector<const std::uint8_t*> Messages;
  std::vector<TMD5Digest> Digests;
};

}  // namespace

bool ConvertOldDataHeader(std::span<const std::uint8_t> OldHeader, TMORVATDataHeader& Header,
                          std::string& Password) {
  using L = TOldDataHeaderLayout;
  if (OldHeader.size() < L::Size || OldHeader[L::VersionNum] >= TableFileVersion) return false;
  std::array<std::uint8_t, L::Size> old;
  std::copy_n(OldHeader.begin(), L::Size, old.begin());
  const bool encrypted = old[L::Encrypted] != 0;
  if (encrypted) {
    Unscramble(old.data() + L::Description, L::DescriptionRoom + 1, OldTableStringSeeds);
    Unscramble(old.data() + L::Password, L::PasswordRoom + 1, OldTableStringSeeds);
  }
  const auto text = [&](std::size_t Offset) {
    return std::string(reinterpret_cast<const char*>(old.data()) + Offset + 1, old[Offset]);
  };
  // Lengths within their room; an encrypted table has a password.
  if (old[L::Description] > L::DescriptionRoom || old[L::Password] > L::PasswordRoom) return false;
  if (encrypted && old[L::Password] == 0) return false;
  const auto get32 = [&](std::size_t Offset) { return LoadLE<std::int32_t>(old.data() + Offset); };
  const auto get16 = [&](std::size_t Offset) { return LoadLE<std::uint16_t>(old.data() + Offset); };
  const std::uint8_t version = old[L::VersionNum];
  const std::int32_t nextEnding = get32(L::NextEndingRecord);
  const double lastUpdate = LoadLE<double>(old.data() + L::LastUpdate);
  if (nextEnding < 1 || !std::isfinite(lastUpdate) ||
      get16(L::RecordLength) <= OldRecordHeaderSize ||
      get16(L::BlobFieldCount) > get16(L::FieldCount) || get32(L::BlobBlockSize) > MaxBlobBlockSize)
    return false;

  Header = TMORVATDataHeader{};
  Header.UpdateStamp = get32(L::UpdateStamp);
  // The old version stays, so that the table shows which format it has.
  Header.VersionNum = version;
  Header.FileSignature = GetEngineManager().SignatureDigest();
  Header.NextFreeRecord = get32(L::NextFreeRecord);
  Header.NextEndingRecord = nextEnding;
  Header.LastRecordID = get32(L::LastID);
  Header.LastAutoIncID = Header.LastRecordID;
  Header.RecordCount = 0;
  Header.RecordLength = get16(L::RecordLength);
  Header.FieldCount = get16(L::FieldCount);
  Header.BlobFieldCount = get16(L::BlobFieldCount);
  Header.BlobBlockSize =
      static_cast<std::int32_t>(RoundUpToMultiple(std::max(get32(L::BlobBlockSize), 0), 8));
  // The old tables before version 4 numbered no signatures: the upgrade
  // gives each slot as many as the table has BLOB fields.
  Header.LastBlobSignature =
      version < 4 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(Header.BlobFieldCount) *
                                              static_cast<std::uint32_t>(nextEnding - 1))
                  : get32(L::LastBlobSignature);
  Header.IndexPageSize = DefaultIndexPageSize;
  Header.LastUpdated = lastUpdate - rtl::DateDelta;
  Header.Description = TFieldText(text(L::Description));
  Header.Encrypted = encrypted;
  Header.LocaleID = get16(L::LanguageID) | (static_cast<std::int32_t>(get16(L::SortID)) << 16);
  Header.UserMajorVersion = get16(L::UserMajorVersion);
  Header.UserMinorVersion = get16(L::UserMinorVersion);
  Password = encrypted ? text(L::Password) : std::string();
  return true;
}

namespace {

// ---------------------------------------------------------------------------

class TTableUpgrade {
 public:
  TTableUpgrade(TMORVATCursor& Cursor, bool SendProgress, bool SendLog,
                const TMORVATUpgradeRepairEvent& Repair)
      : FCursor(Cursor),
        FDatabase(Cursor.DatabaseManager()),
        FEngine(GetEngineManager()),
        FSendProgress(SendProgress),
        FSendLog(SendLog),
        FRepair(Repair),
        FTableName(Cursor.TableName()),
        FVersionText(TMORVATEngineManager::VersionToStr(TableFileVersion)) {}

  void Run();

 private:
  [[noreturn]] void Raise(TMORVATErrorCode ErrorCode) const {
    FEngine.RaiseError(ErrorCode, {.DatabaseName = FCursor.ProperDatabaseName(),
                                   .TableName = FCursor.ProperTableName()});
  }
  // Raises 12036 unless the condition holds: old files are checked for
  // plausibility before anything of them is used.
  void Require(bool Condition) const {
    if (!Condition) Raise(ErrInvalidTableFile);
  }
  void Log(const std::string& Line) const {
    if (FCursor.OnLog) FCursor.OnLog(Line);
  }
  // The line that ends a step: What "upgraded to latest table version" V.
  void LogUpgraded(const std::string& What) const {
    Log(What + " upgraded to " + "latest table version " + FVersionText);
  }
  // Creates the work file of the extension, runs Body on it and closes it.
  template <class TBody>
  void WriteWorkFile(const std::string& Extension, TBody Body) const {
    TMORVATEngineFile file;
    file.SetFileName(FileName(FWorkName, Extension));
    file.SetInMemory(FDatabase.InMemory());
    file.SetExclusive(true);
    file.CreateFile();
    RunThenRelease([&] { file.CloseFile(); }, [&] { Body(file); });
  }
  std::string NowText() const {
    return rtl::FormatDateTime("c", FEngine.Clock().Now(), *rtl::FormatSettings());
  }
  std::string FileName(std::string_view Table, const std::string& Extension) const {
    return FDatabase.Directory() + std::string(Table) + Extension;
  }
  // The table's data, index and BLOB file names with the extensions.
  std::array<std::string, 3> TableFileNames(std::string_view Table,
                                            const std::array<std::string, 3>& Extensions) const {
    return {FileName(Table, Extensions[0]), FileName(Table, Extensions[1]),
            FileName(Table, Extensions[2])};
  }
  // Opens the file exclusively: nobody else opens it while this process holds it.
  void OpenHeld(TMORVATEngineFile& File, const std::string& Name) const {
    File.SetFileName(Name);
    File.SetInMemory(FDatabase.InMemory());
    File.SetExclusive(true);
    File.OpenFile();
  }
  std::string ReadString(const std::vector<std::uint8_t>& Bytes, std::size_t Offset,
                         std::size_t Room) const {
    Require(Offset + 1 + Room <= Bytes.size() && Bytes[Offset] <= Room);
    return std::string(reinterpret_cast<const char*>(Bytes.data()) + Offset + 1, Bytes[Offset]);
  }
  template <class T>
  T Get(const std::vector<std::uint8_t>& Bytes, std::size_t Offset) const {
    Require(Offset + sizeof(T) <= Bytes.size());
    return LoadLE<T>(Bytes.data() + Offset);
  }
  void Encrypt(std::uint8_t* Bytes, std::size_t Count) const {
    if (FPassword != nullptr)
      FEngine.Encrypt(FPassword->Data(), Bytes, static_cast<std::int32_t>(Count));
  }
  // A BLOB reference of the old file as a block number: before version 5 a
  // byte offset into the file; -1 for an offset that names no block.
  std::int32_t BlockNumber(std::int32_t Reference) const {
    if (FVersion >= 5 || Reference == 0) return Reference;
    const std::int64_t offset = Reference;
    const auto header = static_cast<std::int64_t>(TOldBlobLayout::HeaderSize);
    if (offset < header || (offset - header) % FOldBlockSize != 0) return -1;
    return static_cast<std::int32_t>((offset - header) / FOldBlockSize + 1);
  }

  // Reading and checking, before anything is written.
  bool ReadVersion();
  void ReadDataHeader();
  void ReadFieldDefinitions();
  void ReadIndexFile();
  void ReadBlobHeader();
  void FindPassword();

  // Writing the files under the work name.
  void WriteDataFile();
  void WriteRecords(TMORVATEngineFile& NewData);
  void PlanRecords();
  void ConvertRecords(std::int32_t FirstSlot, std::size_t Count, std::uint8_t* Old,
                      std::uint8_t* Records, std::vector<std::int32_t>& Chains) const;
  void ConvertFields(std::int32_t Slot, const std::uint8_t* Old, std::uint8_t* Record,
                     std::vector<std::int32_t>& Chains) const;
  void ConvertChunk(TRecordChunk& Chunk) const;
  void HashRecords(std::uint8_t* Records, std::size_t Count, TRecordChunk& Chunk) const;
  void WriteIndexFile();
  void WriteBlobFile();
  void RepackBlobChains(TMORVATEngineFile& NewBlob, std::int32_t& NextFreeBlock);
  void RunRepair();
  void ExchangeFiles();
  void CloseFiles();
  void DeleteWorkFiles() noexcept;

  TMORVATCursor& FCursor;
  TMORVATDatabaseManager& FDatabase;
  TMORVATEngineManager& FEngine;
  const bool FSendProgress;
  const bool FSendLog;
  const TMORVATUpgradeRepairEvent& FRepair;
  const std::string FTableName;
  const std::string FVersionText;

  // The old files, held exclusively from the first read until they are
  // aside, and the work files, held from the end of the repair through the
  // exchange.
  TMORVATEngineFile FOldData;
  TMORVATEngineFile FOldIndex;
  TMORVATEngineFile FOldBlob;
  TMORVATEngineFile FNewData;
  TMORVATEngineFile FNewIndex;
  TMORVATEngineFile FNewBlob;
  bool FHasIndexFile = false;
  bool FHasBlobFile = false;
  std::string FWorkName;

  // The old data file.
  std::uint8_t FVersion = 0;
  std::vector<std::uint8_t> FOldHeader;
  std::int64_t FOldDataSize = 0;
  std::size_t FOldHeaderSize = 0;
  std::size_t FOldRecordLength = 0;
  std::int32_t FSlots = 0;
  std::int32_t FOldBlockSize = 0;
  std::uint16_t FBlobFieldCount = 0;
  std::string FOldPassword;
  TMORVATPassword* FPassword = nullptr;

  // The new data file.
  TMORVATDataHeader FHeader;
  std::vector<TUpgradedField> FFields;
  // How an old record becomes a new one.
  std::vector<TByteRun> FCopyRuns;
  std::vector<TByteRun> FZeroRuns;
  std::vector<const TUpgradedField*> FConvertedFields;
  // The first blocks of the records' BLOBs, for repacking.
  std::vector<std::int32_t> FBlobChains;

  // The old index file.
  std::uint8_t FIndexCount = 0;
  std::int32_t FIndexStamp = 0;
  std::array<TMORVATIndexDefinition, IndexDefinitionSlots> FIndexes{};
  std::vector<std::vector<std::uint8_t>> FParameterPages;

  // The old BLOB file.
  std::int32_t FBlobStamp = 0;
  std::int32_t FNextFreeBlock = 0;
  std::int32_t FNextEndingBlock = 1;
  std::int64_t FOldBlobSize = 0;
};

bool TTableUpgrade::ReadVersion() {
  OpenHeld(FOldData, FileName(FTableName, FEngine.DataExtension()));
  FOldDataSize = FOldData.GetSize();
  Require(FOldDataSize > static_cast<std::int64_t>(TOldDataHeaderLayout::VersionNum));
  FOldHeader.assign(std::min<std::int64_t>(FOldDataSize, TOldDataHeaderLayout::Size), 0);
  ReadFileAt(FOldData, 0, FOldHeader.data(), static_cast<std::int32_t>(FOldHeader.size()));
  FVersion = FOldHeader[TOldDataHeaderLayout::VersionNum];
  if (FVersion == TableFileVersion) {
    Log(FTableName + " is already at the highest " + "table version of " + FVersionText +
        ", upgrade aborted");
    return false;
  }
  if (FVersion > TableFileVersion) {
    Log(FTableName + " is already at a higher " + "table version then the current engine version" +
        ", upgrade aborted");
    return false;
  }
  Require(FOldHeader.size() == TOldDataHeaderLayout::Size);
  return true;
}

void TTableUpgrade::ReadDataHeader() {
  using L = TOldDataHeaderLayout;
  Require(ConvertOldDataHeader(FOldHeader, FHeader, FOldPassword));
  FHeader.VersionNum = TableFileVersion;
  FOldRecordLength = LoadLE<std::uint16_t>(FOldHeader.data() + L::RecordLength);
  FOldBlockSize = LoadLE<std::int32_t>(FOldHeader.data() + L::BlobBlockSize);
  FSlots = FHeader.NextEndingRecord - 1;
  FBlobFieldCount = FHeader.BlobFieldCount;
  if (FHeader.FieldCount == 0 || FHeader.FieldCount > MaxFieldCount) Raise(ErrFieldLimits);
  if (FBlobFieldCount > MaxBlobFieldCount) Raise(ErrBlobLimits);
  Require(FBlobFieldCount <= FHeader.FieldCount);
  if (FBlobFieldCount > 0 &&
      (FOldBlockSize < static_cast<std::int32_t>(TOldBlobLayout::BlockHeaderSize) + 1 ||
       FHeader.BlobBlockSize < MinBlobBlockSize || FHeader.BlobBlockSize > MaxBlobBlockSize))
    Raise(ErrBlobLimits);
}

void TTableUpgrade::ReadFieldDefinitions() {
  const TOldFieldLayout& layout = FVersion >= 3 ? OldFieldLayout : OldEarlyFieldLayout;
  using F = TOldFieldLayout;
  FOldHeaderSize = TOldDataHeaderLayout::Size + layout.Size * FHeader.FieldCount;
  Require(static_cast<std::int64_t>(FOldHeaderSize) <= FOldDataSize);
  Require(static_cast<std::int64_t>(FOldHeaderSize) +
              static_cast<std::int64_t>(FSlots) * static_cast<std::int64_t>(FOldRecordLength) <=
          FOldDataSize);
  std::vector<std::uint8_t> all(layout.Size * FHeader.FieldCount);
  ReadFileAt(FOldData, TOldDataHeaderLayout::Size, all.data(),
             static_cast<std::int32_t>(all.size()));

  // The texts are read under the table's locale formats.
  if (!FEngine.IsValidLocale(FHeader.LocaleID)) Raise(ErrLocaleNotAvailable);
  const TMORVATLocaleSettingsSwap swap(FEngine, FHeader.LocaleID);
  const std::shared_ptr<const rtl::TFormatSettings> settings = rtl::FormatSettings();

  std::int32_t offset = RecordHeaderSize;
  std::uint16_t blobFields = 0;
  for (std::size_t i = 0; i < FHeader.FieldCount; ++i) {
    std::vector<std::uint8_t> old(all.begin() + static_cast<std::ptrdiff_t>(i * layout.Size),
                                  all.begin() + static_cast<std::ptrdiff_t>((i + 1) * layout.Size));
    if (FHeader.Encrypted) Unscramble(old.data(), old.size(), OldTableBodySeeds);
    TUpgradedField& field = FFields.emplace_back();
    TMORVATFieldDefinition& definition = field.Definition;
    definition.FieldNum = Get<std::int16_t>(old, F::FieldNum);
    field.OldName = ReadString(old, F::FieldName, F::NameRoom);
    definition.FieldName = TFieldName(field.OldName);
    definition.Description = TFieldText(ReadString(old, F::Description, F::TextRoom));
    definition.DataType = old[F::DataType];
    definition.SubType = old[F::SubType];
    definition.Length = old[F::Length];
    definition.Decimals = old[F::Decimals];
    definition.Required = old[layout.Required] != 0;
    if (FVersion >= 4) definition.CharCase = old[layout.CharCase];
    Require(definition.CharCase <= ccUpperCase);
    field.BcdScale = layout.BcdScale != 0 ? old[layout.BcdScale] : definition.Decimals;
    Require(definition.DataType != dtBCD || field.BcdScale <= BcdEnginePrecision);
    field.OldOffset = Get<std::uint16_t>(old, layout.Offset);
    switch (definition.DataType) {
      case dtString:
      case dtDate:
      case dtBlob:
      case dtBoolean:
      case dtSmallInt:
      case dtInteger:
      case dtFloat:
      case dtBCD:
      case dtBytes:
      case dtTime:
      case dtTimestamp:
      case dtWord:
      case dtVarBytes:
      case dtLargeInt:
        break;
      default:
        Require(false);
    }
    // The old tables knew no wide strings.
    Require(definition.DataType != dtString || definition.SubType != sbWide);
    if (definition.DataType == dtBlob) {
      ++blobFields;
      if (definition.SubType != sbMemo && definition.SubType != sbGraphic)
        definition.SubType = sbNone;
    }
    SetFieldDataSize(definition);
    SetFieldDataDecimals(definition);
    field.OldDataSize = definition.DataType == dtBCD && FVersion < 5 ? 8 : definition.DataSize;
    Require(field.OldOffset >= OldRecordHeaderSize &&
            field.OldOffset + 1 + field.OldDataSize <= FOldRecordLength);
    const std::string minimum = ReadString(old, layout.Minimum, F::TextRoom);
    const std::string maximum = ReadString(old, layout.Maximum, F::TextRoom);
    const std::string defaultText = ReadString(old, layout.Default, F::TextRoom);
    if (FVersion < 5) {
      definition.Minimum = TFieldText(UpgradeConstraintText(minimum, definition, *settings));
      definition.Maximum = TFieldText(UpgradeConstraintText(maximum, definition, *settings));
      definition.Default = TFieldText(UpgradeConstraintText(defaultText, definition, *settings));
    } else {
      definition.Minimum = TFieldText(minimum);
      definition.Maximum = TFieldText(maximum);
      definition.Default = TFieldText(defaultText);
    }
    if (AnsiSameText(field.OldName, RecordIDFieldDefinition.FieldName.View()) ||
        AnsiSameText(field.OldName, RecordHashFieldDefinition.FieldName.View())) {
      definition.FieldName = TFieldName("_" + field.OldName);
      field.RenamedFrom = true;
    }
    definition.Offset = static_cast<std::uint16_t>(offset);
    offset += definition.DataSize + 1;
    if (offset > MaxUpgradedRecordLength) Raise(ErrMaxRecordSize);
  }
  if (blobFields > MaxBlobFieldCount) Raise(ErrBlobLimits);
  // The header's count numbers the BLOB signatures: it must be the fields'.
  Require(blobFields == FBlobFieldCount);
  const std::int64_t recordLength = RoundUpToMultiple(offset, 8);
  if (recordLength > MaxUpgradedRecordLength) Raise(ErrMaxRecordSize);
  FHeader.RecordLength = static_cast<std::uint16_t>(recordLength);
}

void TTableUpgrade::ReadIndexFile() {
  const std::string name = FileName(FTableName, FEngine.IndexExtension());
  if (!FEngine.FileExists(name, FDatabase.InMemory(), false)) return;
  FHasIndexFile = true;
  OpenHeld(FOldIndex, name);
  const TOldIndexLayout& layout = FVersion >= 3 ? OldIndexLayout : OldEarlyIndexLayout;
  using I = TOldIndexLayout;
  const std::int64_t size = FOldIndex.GetSize();
  Require(size >= static_cast<std::int64_t>(layout.HeaderSize));
  std::vector<std::uint8_t> old(layout.HeaderSize);
  ReadFileAt(FOldIndex, 0, old.data(), static_cast<std::int32_t>(old.size()));
  if (FHeader.Encrypted) Unscramble(old.data(), old.size(), OldTableBodySeeds);
  FIndexStamp = Get<std::int32_t>(old, I::UpdateStamp);
  FIndexCount = old[I::IndexCount];
  Require(FIndexCount <= MaxSecondaryIndexes);
  // A field number of a key: a field of the table, or the record ID or hash.
  const auto keyField = [&](std::uint16_t Number) {
    Require((Number >= 1 && Number <= FHeader.FieldCount) || Number >= 0xFFFE);
    return static_cast<std::int16_t>(Number);
  };
  for (std::size_t i = 0; i <= FIndexCount; ++i) {
    const std::size_t at = I::Definitions + i * layout.DefinitionSize;
    TMORVATIndexDefinition& definition = FIndexes[i];
    definition.IndexName = TIndexName(ReadString(old, at + I::Name, I::NameRoom));
    definition.KeySize =
        layout.KeySizeWidth == 2 ? Get<std::uint16_t>(old, at + I::KeySize) : old[at + I::KeySize];
    definition.KeyDescending = old[at + layout.Descending] != 0;
    definition.KeyCaseInsensitive = old[at + layout.CaseInsensitive] != 0;
    definition.KeyUnique = old[at + layout.Unique] != 0;
    definition.KeyCompressionType = layout.Compression != 0 ? old[at + layout.Compression] : icNone;
    Require(definition.KeyCompressionType <= icFull);
    definition.KeyFieldCount = old[at + layout.FieldCount];
    Require(definition.KeyFieldCount <= I::MaxFields);
    for (std::size_t k = 0; k < definition.KeyFieldCount; ++k) {
      definition.KeyFields[k] = keyField(Get<std::uint16_t>(old, at + layout.Fields + 2 * k));
      definition.KeyDescendingFields[k] = definition.KeyDescending;
    }
  }
  if (FVersion >= 3 && old[I::AutoPrimaryIndex] != 0)
    FIndexes[PrimaryIndexPos] = AutoPrimaryIndexDefinition;
  TMORVATIndexDefinition& text = FIndexes[TextIndexPos];
  text = TextIndexDefinition;
  if (FVersion < 5) return;
  text.KeyFieldCount = old[I::TextFieldCount];
  Require(text.KeyFieldCount <= I::MaxFields);
  for (std::size_t k = 0; k < text.KeyFieldCount; ++k)
    text.KeyFields[k] = keyField(Get<std::uint16_t>(old, I::TextFields + 2 * k));
  // The parameter pages, in chain order; a chain never visits a page twice.
  std::set<std::uint32_t> visited;
  const auto pages = static_cast<std::uint64_t>(size) / OldPageSize;
  for (std::uint32_t page = Get<std::uint32_t>(old, I::FirstParameterPage); page != 0;) {
    Require(page < pages && visited.insert(page).second);
    std::vector<std::uint8_t>& bytes = FParameterPages.emplace_back(OldPageSize);
    ReadFileAt(FOldIndex, static_cast<std::int64_t>(page) * OldPageSize, bytes.data(),
               static_cast<std::int32_t>(OldPageSize));
    if (FHeader.Encrypted) Unscramble(bytes.data(), bytes.size(), OldTableBodySeeds);
    page = Get<std::uint32_t>(bytes, PageNextNumber);
  }
}

void TTableUpgrade::ReadBlobHeader() {
  if (FBlobFieldCount == 0) return;
  const std::string name = FileName(FTableName, FEngine.BlobExtension());
  if (!FEngine.FileExists(name, FDatabase.InMemory(), false)) return;
  FHasBlobFile = true;
  OpenHeld(FOldBlob, name);
  using B = TOldBlobLayout;
  FOldBlobSize = FOldBlob.GetSize();
  Require(FOldBlobSize >= static_cast<std::int64_t>(B::HeaderSize));
  std::vector<std::uint8_t> old(B::HeaderSize);
  ReadFileAt(FOldBlob, 0, old.data(), static_cast<std::int32_t>(old.size()));
  FBlobStamp = Get<std::int32_t>(old, B::UpdateStamp);
  FNextFreeBlock = BlockNumber(Get<std::int32_t>(old, B::NextFreeBlock));
  FNextEndingBlock = BlockNumber(Get<std::int32_t>(old, B::NextEndingBlock));
  Require(FNextEndingBlock >= 1);
  Require(static_cast<std::int64_t>(B::HeaderSize) +
              static_cast<std::int64_t>(FNextEndingBlock - 1) * FOldBlockSize <=
          FOldBlobSize);
}

void TTableUpgrade::FindPassword() {
  if (!FHeader.Encrypted) return;
  TMORVATSessionManager& session = FCursor.SessionManager();
  while (!session.CheckForPassword(FOldPassword))
    if (!session.AskForPassword()) Raise(ErrPasswordRequired);
  FPassword = session.GetDataPassword(FOldPassword);
  if (FPassword == nullptr || !FPassword->HasContext()) Raise(ErrPasswordRequired);
  FHeader.Digest = FPassword->EncryptDigest();
}

// ---------------------------------------------------------------------------
// Writing

void TTableUpgrade::WriteDataFile() {
  WriteWorkFile(FEngine.DataExtension(), [&](TMORVATEngineFile& data) {
    TStepProgress progress(FCursor, "Upgrading field definitions for " + FTableName);
    std::vector<std::uint8_t> definitions(FieldDefinitionSize * FFields.size());
    for (std::size_t i = 0; i < FFields.size(); ++i) {
      const TUpgradedField& field = FFields[i];
      if (field.RenamedFrom)
        Log("Field name '" + field.OldName + "'" +
            " is a reserved field name and has been changed to " + "'" + "_" + field.OldName + "'");
      field.Definition.Store(std::span<std::uint8_t, FieldDefinitionSize>(
                                 definitions.data() + i * FieldDefinitionSize, FieldDefinitionSize),
                             TFieldDefinitionImage::StoredMembers);
      progress.Report(static_cast<std::int64_t>(i + 1), static_cast<std::int64_t>(FFields.size()));
    }
    progress.Finish();
    std::array<std::uint8_t, DataHeaderSize> header{};
    FHeader.Store(header);
    WriteFileAt(data, 0, header.data(), static_cast<std::int32_t>(header.size()));
    Encrypt(definitions.data(), definitions.size());
    WriteFileAt(data, DataHeaderSize, definitions.data(),
                static_cast<std::int32_t>(definitions.size()));
    LogUpgraded("Field definitions of " + FTableName);
    WriteRecords(data);
  });
}

// How the bytes of an old record become those of a new one: runs copied as
// they are (the record header and the fields kept as they were, neighbours
// in both layouts joined), runs of zeros (the fields converted one by one
// and the room after the last field), and the fields converted one by one.
// The record hash in the header is filled in afterwards.
void TTableUpgrade::PlanRecords() {
  const auto add = [](std::vector<TByteRun>& Runs, std::size_t From, std::size_t To,
                      std::size_t Count) {
    if (!Runs.empty() && Runs.back().From + Runs.back().Count == From &&
        Runs.back().To + Runs.back().Count == To) {
      Runs.back().Count += Count;
    } else {
      Runs.push_back({From, To, Count});
    }
  };
  add(FCopyRuns, 0, 0, OldRecordHeaderSize);
  std::size_t end = RecordHeaderSize;
  for (const TUpgradedField& field : FFields) {
    const TMORVATFieldDefinition& definition = field.Definition;
    const std::size_t size = 1 + static_cast<std::size_t>(definition.DataSize);
    if (definition.DataType == dtBlob || (definition.DataType == dtBCD && FVersion < 5)) {
      add(FZeroRuns, definition.Offset, definition.Offset, size);
      FConvertedFields.push_back(&field);
    } else {
      add(FCopyRuns, field.OldOffset, definition.Offset, 1 + field.OldDataSize);
      if (definition.DataType == dtInteger && definition.SubType == sbAutoInc)
        FConvertedFields.push_back(&field);
    }
    end = std::max<std::size_t>(end, definition.Offset + size);
  }
  if (end < FHeader.RecordLength) add(FZeroRuns, end, end, FHeader.RecordLength - end);
}

// Count old slots from FirstSlot at Old, one after another, into new records
// at Records. Each run is put into all of the records before the next run,
// so that the branches of a run's length go the same way record after
// record; the fields converted one by one follow, record by record.
void TTableUpgrade::ConvertRecords(std::int32_t FirstSlot, std::size_t Count, std::uint8_t* Old,
                                   std::uint8_t* Records, std::vector<std::int32_t>& Chains) const {
  const std::size_t oldLength = FOldRecordLength;
  const std::size_t newLength = FHeader.RecordLength;
  if (FHeader.Encrypted)
    for (std::size_t n = 0; n < Count; ++n)
      Unscramble(Old + n * oldLength, oldLength, OldTableBodySeeds);
  for (const TByteRun& run : FCopyRuns)
    for (std::size_t n = 0; n < Count; ++n)
      PutShortRun(Records + n * newLength + run.To, Old + n * oldLength + run.From, run.Count);
  for (const TByteRun& run : FZeroRuns)
    for (std::size_t n = 0; n < Count; ++n)
      PutShortRun(Records + n * newLength + run.To, nullptr, run.Count);
  if (FConvertedFields.empty()) return;
  for (std::size_t n = 0; n < Count; ++n)
    ConvertFields(FirstSlot + static_cast<std::int32_t>(n), Old + n * oldLength,
                  Records + n * newLength, Chains);
}

// The fields of a record that are converted one by one: BLOB references,
// BCD values of the old form, auto-increment values.
void TTableUpgrade::ConvertFields(std::int32_t Slot, const std::uint8_t* Old, std::uint8_t* Record,
                                  std::vector<std::int32_t>& Chains) const {
  const bool live = Old[0] == 0;
  std::int32_t blobField = 0;
  for (const TUpgradedField* field : FConvertedFields) {
    const TMORVATFieldDefinition& definition = field->Definition;
    const std::uint8_t* from = Old + field->OldOffset;
    std::uint8_t* to = Record + definition.Offset;
    const bool present = from[0] != 0;
    if (definition.DataType == dtBlob) {
      ++blobField;
      if (!present) continue;
      to[0] = 1;
      const std::int32_t block = BlockNumber(LoadLE<std::int32_t>(from + 1));
      StoreLE<std::int32_t>(to + 1, block);
      // Before version 4 no signatures were kept: each slot gets one per
      // BLOB field.
      const std::int32_t signature =
          FVersion < 4
              ? static_cast<std::int32_t>(static_cast<std::uint32_t>(Slot - 1) * FBlobFieldCount +
                                          static_cast<std::uint32_t>(blobField))
              : LoadLE<std::int32_t>(from + 5);
      StoreLE<std::int32_t>(to + 5, signature);
      if (block > 0) Chains.push_back(block);
    } else if (definition.DataType == dtBCD) {
      if (!present) continue;
      try {
        const std::int64_t value =
            RoundCurrency(field->BcdScale, LegacyBCDToCurrency(LoadLE<std::int64_t>(from + 1)));
        CurrencyToBcd(field->BcdScale, to + 1, value);
        to[0] = 1;
      } catch (const rtl::EConvertError&) {
        // A deleted slot's value is nobody's: it becomes NULL.
        if (live) throw;
        std::memset(to, 0, 1 + definition.DataSize);
      } catch (const rtl::EInvalidOp&) {
        // Junk of a deleted slot may overflow while it is rounded.
        if (live) throw;
        std::memset(to, 0, 1 + definition.DataSize);
      }
    } else {
      to[0] = 1;  // an auto-increment value is never NULL
    }
  }
}

// The record hash of Count new records at Records: each one's bytes after
// the record header with the BLOB fields counted as zero. The records are
// hashed side by side, which is several times faster than one by one.
void TTableUpgrade::HashRecords(std::uint8_t* Records, std::size_t Count,
                                TRecordChunk& Chunk) const {
  const std::size_t length = FHeader.RecordLength;
  const std::size_t hashed = length - RecordHeaderSize;
  Chunk.Messages.resize(Count);
  Chunk.Digests.resize(Count);
  if (FBlobFieldCount == 0) {
    for (std::size_t n = 0; n < Count; ++n)
      Chunk.Messages[n] = Records + n * length + RecordHeaderSize;
  } else {
    Chunk.Copies.resize(Count * hashed);
    for (std::size_t n = 0; n < Count; ++n) {
      std::uint8_t* copy = Chunk.Copies.data() + n * hashed;
      std::memcpy(copy, Records + n * length + RecordHeaderSize, hashed);
      for (const TUpgradedField& field : FFields)
        if (field.Definition.DataType == dtBlob)
          std::memset(copy + field.Definition.Offset - RecordHeaderSize, 0,
                      1 + field.Definition.DataSize);
      Chunk.Messages[n] = copy;
    }
  }
  MD5DigestBuffers(Chunk.Messages, hashed, Chunk.Digests);
  for (std::size_t n = 0; n < Count; ++n)
    PutRecordHash(Records + n * length, Chunk.Digests[n]);
}

// The chunk's old slots into new records in their places in the chunk,
// hashed a few at a time, so that they stay in the nearest cache while they
// are hashed. Thread-safe: it touches only the chunk and reads the
// upgrade's settled state.
void TTableUpgrade::ConvertChunk(TRecordChunk& Chunk) const {
  constexpr std::size_t HashedTogether = 128;
  const std::size_t oldLength = FOldRecordLength;
  const std::size_t newLength = FHeader.RecordLength;
  Chunk.New.resize(Chunk.Count * newLength);
  for (std::size_t first = 0; first < Chunk.Count; first += HashedTogether) {
    const std::size_t count = std::min(HashedTogether, Chunk.Count - first);
    std::uint8_t* records = Chunk.New.data() + first * newLength;
    ConvertRecords(Chunk.First + static_cast<std::int32_t>(first), count,
                   Chunk.Old.data() + first * oldLength, records, Chunk.Chains);
    HashRecords(records, count, Chunk);
  }
}

// The slots go through in chunks, each read, converted and written at its
// place by the thread that claims it: helper threads and this one claim the
// next chunk until none is left. No thread waits for another but for the
// file sections of reading and writing, and the records of a chunk are
// still in the nearest caches of the processor that writes them. An
// encrypted table goes through this thread alone: a cipher context serves
// one thread, and enciphering costs many times what converting does.
// Progress stays on this thread. A failure stops the claims; the failure
// of the first chunk in slot order is raised, as if the chunks had gone one
// after another.
void TTableUpgrade::WriteRecords(TMORVATEngineFile& NewData) {
  TStepProgress progress(FCursor, "Upgrading records for " + FTableName);
  PlanRecords();
  const std::size_t newLength = FHeader.RecordLength;
  // Threads beyond the processors this process may use would only take
  // turns with this one.
  const std::size_t processors =
      FPassword != nullptr ? 1 : std::min(UsableProcessorCount(), MaxConvertThreads + 1);
  const std::size_t perChunk = std::max<std::size_t>(1, ChunkBytes / FOldRecordLength);
  const std::size_t chunks = (static_cast<std::size_t>(FSlots) + perChunk - 1) / perChunk;
  const std::size_t helpers = std::min(chunks, processors) - std::min<std::size_t>(chunks, 1);
  const std::int64_t newStart =
      static_cast<std::int64_t>(DataHeaderSize + FieldDefinitionSize * FFields.size());
  // The first blocks of the BLOBs of each chunk, joined in slot order at the
  // end.
  std::vector<std::vector<std::int32_t>> chains(FBlobFieldCount > 0 ? chunks : 0);

  std::atomic<std::size_t> claimedChunks = 0;
  std::atomic<std::size_t> doneChunks = 0;
  std::atomic<bool> stopping = false;
  std::mutex failureLock;
  std::size_t failedChunk = chunks;  // the first chunk that failed, under the lock
  std::exception_ptr failure;
  // Claims, reads, converts and writes the next chunk; false when none is
  // left, the upgrade stops, or the chunk failed.
  const auto convertNext = [&](TRecordChunk& Chunk) {
    if (stopping.load(std::memory_order_acquire)) return false;
    const std::size_t claim = claimedChunks.fetch_add(1, std::memory_order_relaxed);
    if (claim >= chunks) return false;
    try {
      Chunk.First = static_cast<std::int32_t>(claim * perChunk + 1);
      Chunk.Count =
          std::min<std::size_t>(perChunk, static_cast<std::size_t>(FSlots) - claim * perChunk);
      Chunk.Old.resize(Chunk.Count * FOldRecordLength);
      ReadFileAt(FOldData,
                 static_cast<std::int64_t>(FOldHeaderSize) +
                     static_cast<std::int64_t>(Chunk.First - 1) *
                         static_cast<std::int64_t>(FOldRecordLength),
                 Chunk.Old.data(), static_cast<std::int32_t>(Chunk.Old.size()));
      ConvertChunk(Chunk);
      for (std::size_t n = 0; n < Chunk.Count; ++n)
        Encrypt(Chunk.New.data() + n * newLength, newLength);
      WriteFileAt(NewData,
                  newStart + static_cast<std::int64_t>(Chunk.First - 1) *
                                 static_cast<std::int64_t>(newLength),
                  Chunk.New.data(), static_cast<std::int32_t>(Chunk.New.size()));
      if (!chains.empty()) chains[claim] = std::exchange(Chunk.Chains, {});
    } catch (...) {
      stopping.store(true, std::memory_order_release);
      const std::lock_guard lock(failureLock);
      if (claim < failedChunk) {
        failedChunk = claim;
        failure = std::current_exception();
      }
      return false;
    }
    doneChunks.fetch_add(1, std::memory_order_relaxed);
    return true;
  };
  std::vector<std::thread> threads;
  // The helpers stop and are joined on every path, a failure included.
  RunThenRelease(
      [&] {
        stopping.store(true, std::memory_order_release);
        for (std::thread& thread : threads)
          thread.join();
      },
      [&] {
        for (std::size_t i = 0; i < helpers; ++i)
          threads.emplace_back([&] {
            TRecordChunk chunk;
            while (convertNext(chunk)) {
            }
          });
        TRecordChunk chunk;
        while (convertNext(chunk))
          progress.Report(static_cast<std::int64_t>(std::min<std::size_t>(
                              doneChunks.load(std::memory_order_relaxed) * perChunk,
                              static_cast<std::size_t>(FSlots))),
                          FSlots);
      });
  if (failure) std::rethrow_exception(failure);
  for (const std::vector<std::int32_t>& some : chains)
    FBlobChains.insert(FBlobChains.end(), some.begin(), some.end());
  progress.Finish();
  LogUpgraded(std::to_string(FSlots) + " records of " + FTableName);
}

void TTableUpgrade::WriteIndexFile() {
  if (!FHasIndexFile) return;
  WriteWorkFile(FEngine.IndexExtension(), [&](TMORVATEngineFile& index) {
    TStepProgress progress(FCursor, "Upgrading index definitions for " + FTableName);
    TMORVATIndexHeader header;
    header.UpdateStamp = FIndexStamp;
    header.VersionNum = TableFileVersion;
    header.FileSignature = FEngine.SignatureDigest();
    header.NextFreePage = 0;
    header.NextEndingPage = static_cast<std::uint32_t>(FParameterPages.size() + 1);
    header.IndexCount = FIndexCount;
    if (!FParameterPages.empty()) header.DataRootPages[TextIndexPos] = 1;
    std::vector<std::uint8_t> bytes(IndexFileHeaderSize);
    header.Store(std::span<std::uint8_t, IndexHeaderSize>(bytes.data(), IndexHeaderSize));
    const auto definitionCount = static_cast<std::int64_t>(FIndexCount) + 2;
    std::int64_t done = 0;
    for (std::size_t slot = 0; slot < IndexDefinitionSlots; ++slot) {
      if (slot > FIndexCount && slot != TextIndexPos) continue;
      FIndexes[slot].Store(std::span<std::uint8_t, IndexDefinitionSize>(
          bytes.data() + IndexDefinitionsOffset + slot * IndexDefinitionSize, IndexDefinitionSize));
      progress.Report(++done, definitionCount);
    }
    progress.Finish();
    Encrypt(bytes.data(), IndexHeaderSize);
    Encrypt(bytes.data() + IndexDefinitionsOffset, IndexDefinitionsSize);
    WriteFileAt(index, 0, bytes.data(), static_cast<std::int32_t>(bytes.size()));
    // The parameter pages become pages 1, 2, ... linked in that order.
    for (std::size_t p = 0; p < FParameterPages.size(); ++p) {
      std::vector<std::uint8_t>& page = FParameterPages[p];
      StoreLE<std::uint32_t>(page.data() + PageLeftNumber,
                             p > 0 ? static_cast<std::uint32_t>(p) : 0);
      StoreLE<std::uint32_t>(page.data() + PageNextNumber, p + 1 < FParameterPages.size()
                                                               ? static_cast<std::uint32_t>(p + 2)
                                                               : 0);
      Encrypt(page.data(), page.size());
      WriteFileAt(index, static_cast<std::int64_t>(IndexFileHeaderSize + p * OldPageSize),
                  page.data(), static_cast<std::int32_t>(page.size()));
    }
    LogUpgraded("Index definitions of " + FTableName);
  });
}

void TTableUpgrade::WriteBlobFile() {
  if (!FHasBlobFile) return;
  WriteWorkFile(FEngine.BlobExtension(), [&](TMORVATEngineFile& blob) {
    using B = TOldBlobLayout;
    TMORVATBlobHeader header;
    header.UpdateStamp = FBlobStamp;
    header.VersionNum = TableFileVersion;
    header.FileSignature = FEngine.SignatureDigest();
    header.NextFreeBlock = FNextFreeBlock;
    header.NextEndingBlock = FNextEndingBlock;
    const auto writeHeader = [&] {
      std::array<std::uint8_t, BlobHeaderSize> bytes{};
      header.Store(bytes);
      Encrypt(bytes.data(), bytes.size());
      WriteFileAt(blob, 0, bytes.data(), static_cast<std::int32_t>(bytes.size()));
    };
    writeHeader();
    LogUpgraded("BLOB header of " + FTableName);
    TStepProgress progress(FCursor, "Upgrading BLOB blocks for " + FTableName);
    const auto oldSize = static_cast<std::size_t>(FOldBlockSize);
    const auto newSize = static_cast<std::size_t>(FHeader.BlobBlockSize);
    const std::int32_t blocks = FNextEndingBlock - 1;
    const std::size_t batch = std::max<std::size_t>(1, (256 * 1024) / oldSize);
    std::vector<std::uint8_t> oldBytes;
    std::vector<std::uint8_t> newBytes;
    for (std::int32_t first = 1; first <= blocks;) {
      const auto count =
          static_cast<std::int32_t>(std::min<std::int64_t>(batch, blocks - first + 1));
      oldBytes.resize(static_cast<std::size_t>(count) * oldSize);
      ReadFileAt(FOldBlob,
                 static_cast<std::int64_t>(B::HeaderSize) +
                     static_cast<std::int64_t>(first - 1) * static_cast<std::int64_t>(oldSize),
                 oldBytes.data(), static_cast<std::int32_t>(oldBytes.size()));
      newBytes.assign(static_cast<std::size_t>(count) * newSize, 0);
      for (std::int32_t n = 0; n < count; ++n) {
        std::uint8_t* old = oldBytes.data() + static_cast<std::size_t>(n) * oldSize;
        if (FHeader.Encrypted) {
          Unscramble(old, B::BlockHeaderSize, OldTableBodySeeds);
          Unscramble(old + B::BlockHeaderSize, oldSize - B::BlockHeaderSize, OldTableBodySeeds);
        }
        TMORVATBlockHeader block;
        block.NextNumber = BlockNumber(LoadLE<std::int32_t>(old + B::BlockNext));
        block.PrevNumber = BlockNumber(LoadLE<std::int32_t>(old + B::BlockPrev));
        block.Length = LoadLE<std::uint16_t>(old + B::BlockLength);
        block.Signature = LoadLE<std::int32_t>(old + B::BlockSignature);
        block.TotalLength = LoadLE<std::int32_t>(old + B::BlockTotalLength);
        std::uint8_t* to = newBytes.data() + static_cast<std::size_t>(n) * newSize;
        block.Store(std::span<std::uint8_t, BlockHeaderSize>(to, BlockHeaderSize));
        std::memcpy(to + BlockHeaderSize, old + B::BlockHeaderSize, oldSize - B::BlockHeaderSize);
        Encrypt(to, newSize);
        progress.Report(first + n, blocks);
      }
      WriteFileAt(blob,
                  static_cast<std::int64_t>(BlobHeaderSize) +
                      static_cast<std::int64_t>(first - 1) * static_cast<std::int64_t>(newSize),
                  newBytes.data(), static_cast<std::int32_t>(newBytes.size()));
      first += count;
    }
    progress.Finish();
    if (newSize != oldSize) {
      std::int32_t nextFree = header.NextFreeBlock;
      RepackBlobChains(blob, nextFree);
      header.NextFreeBlock = nextFree;
      writeHeader();
    }
    LogUpgraded(std::to_string(blocks) + " BLOB blocks of " + FTableName);
  });
}

// The blocks grew, so a chain copied block by block leaves room unused in
// every block but its last, where a BLOB's bytes must follow each other
// through full blocks: each chain that a record names is written anew into full
// blocks from its first block on, and the blocks it no
// longer needs go onto the free chain.
void TTableUpgrade::RepackBlobChains(TMORVATEngineFile& NewBlob, std::int32_t& NextFreeBlock) {
  const auto size = static_cast<std::size_t>(FHeader.BlobBlockSize);
  const std::size_t oldRoom = static_cast<std::size_t>(FOldBlockSize) - BlockHeaderSize;
  const std::size_t newRoom = size - BlockHeaderSize;
  const std::int32_t blocks = FNextEndingBlock - 1;
  const auto position = [&](std::int32_t Block) {
    return static_cast<std::int64_t>(BlobHeaderSize) +
           static_cast<std::int64_t>(Block - 1) * static_cast<std::int64_t>(size);
  };
  std::vector<std::uint8_t> bytes(size);
  const auto readBlock = [&](std::int32_t Block, TMORVATBlockHeader& Header) {
    ReadFileAt(NewBlob, position(Block), bytes.data(), static_cast<std::int32_t>(size));
    if (FPassword != nullptr)
      FEngine.Decrypt(FPassword->Data(), bytes.data(), static_cast<std::int32_t>(size));
    Header.Load(std::span<const std::uint8_t, BlockHeaderSize>(bytes.data(), BlockHeaderSize));
  };
  const auto writeBlock = [&](std::int32_t Block, const TMORVATBlockHeader& Header,
                              const std::uint8_t* Data, std::size_t Count) {
    std::fill(bytes.begin(), bytes.end(), 0);
    Header.Store(std::span<std::uint8_t, BlockHeaderSize>(bytes.data(), BlockHeaderSize));
    if (Count > 0) std::memcpy(bytes.data() + BlockHeaderSize, Data, Count);
    Encrypt(bytes.data(), size);
    WriteFileAt(NewBlob, position(Block), bytes.data(), static_cast<std::int32_t>(size));
  };
  // Blocks 1..blocks already taken into a chain.
  std::vector<bool> taken(static_cast<std::size_t>(std::max(blocks, 0)) + 1);
  std::vector<std::uint8_t> value;
  for (const std::int32_t head : FBlobChains) {
    if (head < 1 || head > blocks || taken[static_cast<std::size_t>(head)]) continue;
    std::vector<std::int32_t> chain;
    TMORVATBlockHeader first;
    value.clear();
    for (std::int32_t block = head;
         block >= 1 && block <= blocks && !taken[static_cast<std::size_t>(block)];) {
      TMORVATBlockHeader header;
      readBlock(block, header);
      if (chain.empty()) first = header;
      taken[static_cast<std::size_t>(block)] = true;
      chain.push_back(block);
      const std::size_t length = std::min<std::size_t>(header.Length, oldRoom);
      value.insert(value.end(), bytes.begin() + BlockHeaderSize,
                   bytes.begin() + static_cast<std::ptrdiff_t>(BlockHeaderSize + length));
      block = header.NextNumber;
    }
    const std::size_t needed = std::max<std::size_t>(1, (value.size() + newRoom - 1) / newRoom);
    for (std::size_t i = 0; i < chain.size(); ++i) {
      TMORVATBlockHeader header;
      if (i < needed) {
        const std::size_t from = i * newRoom;
        const std::size_t count = std::min(newRoom, value.size() - std::min(from, value.size()));
        header.PrevNumber = i > 0 ? chain[i - 1] : 0;
        header.NextNumber = i + 1 < needed ? chain[i + 1] : 0;
        header.Length = static_cast<std::uint16_t>(count);
        header.Signature = first.Signature;
        header.TotalLength = first.TotalLength;
        writeBlock(chain[i], header, value.data() + std::min(from, value.size()), count);
      } else {
        header.NextNumber = NextFreeBlock;
        writeBlock(chain[i], header, nullptr, 0);
        NextFreeBlock = chain[i];
      }
    }
  }
}

void TTableUpgrade::RunRepair() {
  if (!FRepair) return;
  auto work = std::make_unique<TMORVATCursor>(FDatabase);
  work->SetTableName(FWorkName);
  work->SetErrorTableName(FCursor.ProperTableName());
  work->SetExclusive(true);
  work->OnLog = FCursor.OnLog;
  work->OnSteppedProgress = FCursor.OnSteppedProgress;
  FRepair(*work, FSendProgress, FSendLog);
}

// The old files take the upgrade extensions and the new ones the table's
// names, all or none, while this process holds both exclusively: the
// table's data file name always stands for a held file, so that another
// process opening the table is refused (11013) throughout and never finds it
// missing or half exchanged. A failure puts every file renamed back.
void TTableUpgrade::ExchangeFiles() {
  const bool inMemory = FDatabase.InMemory();
  const std::array<std::string, 3> extensions = {FEngine.DataExtension(), FEngine.IndexExtension(),
                                                 FEngine.BlobExtension()};
  const std::array<std::string, 3> work = TableFileNames(FWorkName, extensions);
  const TMORVATTableFiles newFiles = {&FNewData, &FNewIndex, &FNewBlob};
  try {
    // The repair has closed the work files: each one there is held again.
    for (std::size_t i = 0; i < work.size(); ++i)
      if (i == 0 || FEngine.FileExists(work[i], inMemory, false)) OpenHeld(*newFiles[i], work[i]);
    ExchangeHeldTableFiles(
        {&FOldData, &FOldIndex, &FOldBlob}, newFiles, inMemory,
        TableFileNames(FTableName, extensions),
        TableFileNames(FTableName, {FEngine.DataUpgradeExtension(), FEngine.IndexUpgradeExtension(),
                                    FEngine.BlobUpgradeExtension()}));
  } catch (const EMORVATEngineError& error) {
    // The file layer names a file or the work table; the error is the table's.
    Raise(error.ErrorCode());
  }
}

// The table's new index and BLOB files before its data file, which lets
// others in, then the old ones.
void TTableUpgrade::CloseFiles() {
  for (TMORVATEngineFile* file :
       {&FNewIndex, &FNewBlob, &FNewData, &FOldData, &FOldIndex, &FOldBlob})
    file->CloseFile();
}

// After a failure: the work files, unless an old file did not get its name
// back (the old data file would then be under the work name).
void TTableUpgrade::DeleteWorkFiles() noexcept {
  if (FWorkName.empty()) return;
  const std::array<std::string, 3> names = TableFileNames(
      FTableName, {FEngine.DataExtension(), FEngine.IndexExtension(), FEngine.BlobExtension()});
  const std::array<const TMORVATEngineFile*, 3> oldFiles = {&FOldData, &FOldIndex, &FOldBlob};
  for (std::size_t i = 0; i < names.size(); ++i)
    if (oldFiles[i]->IsOpen() && oldFiles[i]->FileName() != names[i]) return;
  try {
    for (TMORVATEngineFile* file : {&FNewIndex, &FNewBlob, &FNewData})
      file->CloseFile();
    FDatabase.DeleteTable(FWorkName);
  } catch (const std::exception&) {
    // The upgrade's own error is the one to raise.
  }
}

void TTableUpgrade::Run() {
  FDatabase.CheckTransaction();
  if (FCursor.IsOpen()) Raise(ErrTableInUse);
  if (!FCursor.Exclusive()) Raise(ErrExclusiveRequired);
  if (FCursor.ReadOnly()) Raise(ErrAccessDenied);
  FDatabase.CheckNotReadOnly(FTableName);
  const auto closeFiles = [&] { CloseFiles(); };
  RunThenRelease(closeFiles, [&] {
    if (!ReadVersion()) return;
    Log("Upgrade of table " + FTableName + " to version " + FVersionText + " started at " +
        NowText());
    // Everything is read and checked before the first write.
    ReadDataHeader();
    ReadFieldDefinitions();
    ReadIndexFile();
    ReadBlobHeader();
    FindPassword();
    try {
      FWorkName = StripFileExt(FDatabase.GetTempTableName(), FEngine.DataExtension());
      WriteDataFile();
      WriteIndexFile();
      WriteBlobFile();
      RunRepair();
      ExchangeFiles();
    } catch (...) {
      DeleteWorkFiles();
      throw;
    }
    Log("Upgrade of table " + FTableName + " to version " + FVersionText + " completed at " +
        NowText());
  });
}

}  // namespace

void UpgradeTable(TMORVATCursor& Cursor, bool SendProgress, bool SendLog,
                  const TMORVATUpgradeRepairEvent& Repair) {
  TTableUpgrade(Cursor, SendProgress, SendLog, Repair).Run();
}

}  // namespace morvat

namespace morvat {

void TMORVATCursor::UpgradeTable(bool SendProgress, bool SendLog) {
  if (FRemote != nullptr) return RemoteUpgradeTable();
  RunThenRelease(
      [&] {
        OnLog = nullptr;
        OnSteppedProgress = nullptr;
      },
      [&] { morvat::UpgradeTable(*this, SendProgress, SendLog, UpgradeRepair); });
}

}  // namespace morvat
