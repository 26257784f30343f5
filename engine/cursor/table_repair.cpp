#include "engine/cursor/table_repair.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/data_types.h"
#include "engine/base/engine_error.h"
#include "engine/base/index_definition.h"
#include "engine/base/name_helpers.h"
#include "engine/base/sparse_bitmap.h"
#include "engine/cursor/blob_buffer.h"
#include "engine/cursor/blob_chain_reader.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/key_builder.h"
#include "engine/cursor/primary_index_rebuild.h"
#include "engine/cursor/record_layout.h"
#include "engine/cursor/text_index.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/cursor_services.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_file.h"
#include "engine/storage/index_page.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/table_manager.h"

namespace morvat {

namespace {

constexpr std::int32_t MaxInt32 = std::numeric_limits<std::int32_t>::max();
// Slots read at once by the record passes.
constexpr std::int32_t MaxRecordsAhead = 128;

// The blocks (slots, pages) a file holds whole, and no more than its header
// counts: a header that counts more than the file holds is reported by the
// header check, and nothing past the end is read.
std::int32_t BlocksHeld(TMORVATBufferedFile& File) {
  if (!File.IsOpen() || File.IOBlockSize() <= 0) return 0;
  const std::int64_t beyond = std::max<std::int64_t>(File.GetSize() - File.HeaderSize(), 0);
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(beyond / File.IOBlockSize(), std::max(File.IOBlocksUsed(), 0)));
}

// The sum of 128-bit hashes of (key, slot) pairs, which stands for the set
// of pairs: the keys built from the records and the keys on an index's
// leaves are the same set exactly when their counts and sums agree (a
// different set with the same sum turns up with a chance of about 2^-128).
// This takes the place of one descent of every index for every record.
class TKeySum {
 public:
  void Add(const std::uint8_t* Key, std::size_t Size, std::uint32_t Slot) {
    std::uint64_t a = 0x9E3779B97F4A7C15ULL ^ Slot;
    std::uint64_t b = 0xC2B2AE3D27D4EB4FULL + Slot;
    std::size_t at = 0;
    for (; at + 8 <= Size; at += 8) {
      const auto word = LoadLE<std::uint64_t>(Key + at);
      a = Mix(a ^ word);
      b = Mix(b + word * 0xFF51AFD7ED558CCDULL);
    }
    std::uint64_t tail = Size;
    for (; at < Size; ++at)
      tail = (tail << 8) | Key[at];
    FA += Mix(a ^ tail);
    FB += Mix(b + tail * 0xC4CEB9FE1A85EC53ULL);
  }
  friend bool operator==(const TKeySum&, const TKeySum&) = default;

 private:
  // The finalizer of SplitMix64.
  static std::uint64_t Mix(std::uint64_t Z) {
    Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBULL;
    return Z ^ (Z >> 31);
  }

  std::uint64_t FA = 0;
  std::uint64_t FB = 0;
};

// What the block caches ask of the reader: how far to read ahead. The
// record passes walk every slot in order, and a chain is read block after
// block for as many blocks as its length still needs.
class TRepairReader final : public TMORVATCursorServices {
 public:
  std::int32_t ReadAheadCount(std::uint8_t /*Direction*/) override { return RecordsAhead; }
  std::int32_t ReadAheadBlocks() override { return BlocksAhead; }
  void Reset() override {}
  std::int32_t RemoteID() const override { return 0; }

  std::int32_t RecordsAhead = 1;
  std::int32_t BlocksAhead = 1;
};

// The memos of the full-text index as the BLOB file holds them, read by the
// engine's one chain reader. A memo whose chain cannot be read (damaged,
// which the BLOB checks report, or carrying another signature until it is
// taken over after the record pass) gives no text.
class TRepairMemos final : public TMORVATTextIndexMemoSource {
 public:
  TRepairMemos(TMORVATTableManager& Table, TRepairReader& Reader)
      : FTable(Table), FReader(Reader), FChains(&Reader) {}

  // The blocks the BLOB file holds: references past them are not read.
  void SetBlocks(std::int32_t Blocks) { FBlocks = Blocks; }

  // A repair posts no edit.
  void ForEachChangedMemo(const TMORVATFieldDefinition&, const TChangedMemoEvent&) override {}

  std::string ReadStoredMemo(const TMORVATFieldDefinition& Field,
                             const std::uint8_t* Record) override {
    if (Record[Field.Offset] == 0) return {};
    TMORVATBlobBuffer chain;
    chain.SetFieldDefinition(Field);
    chain.SetBlockNumber(LoadLE<std::int32_t>(Record + Field.Offset + 1));
    chain.SetSignature(LoadLE<std::int32_t>(Record + Field.Offset + 5));
    if (chain.BlockNumber() < 1 || chain.BlockNumber() > FBlocks) return {};
    // Block by block: the chain was read ahead by its check just before.
    FReader.BlocksAhead = 1;
    try {
      if (FChains.ReadChain(FTable, chain) != TMORVATBlobChainReader::TResult::Read) return {};
    } catch (const EMORVATEngineError&) {
      return {};
    }
    return std::string(MemoText(chain.Buffer(), chain.Size()));
  }

 private:
  TMORVATTableManager& FTable;
  TRepairReader& FReader;
  TMORVATBlobChainReader FChains;
  std::int32_t FBlocks = 0;
};

class TTableRepair {
 public:
  TTableRepair(TMORVATTableManager& Table, const TMORVATRepairOptions& Options,
               const std::function<void(const std::string&)>& Log,
               const std::function<void(const std::string&, std::uint8_t)>& Progress)
      : FTable(Table),
        FData(FTable.DataFile()),
        FIndex(FTable.IndexFile()),
        FBlob(FTable.BlobFile()),
        FVerify(Options.VerifyOnly),
        FFixSignatures(Options.FixBlobSignatures),
        FRecover(Options.RecoverDeletedRecords),
        // A verification runs the key checks whatever it is asked: a
        // verification that skips them cannot tell that the indexes match.
        FForced(!Options.VerifyOnly &&
                (Options.ForceIndexRebuild || Options.RecoverDeletedRecords)),
        FLog(Log),
        FProgress(Progress),
        FOwner(FTable),
        FLayout(FOwner),
        FMemos(FTable, FReader) {}

  bool Run() {
    Headers();
    // A verification of a table whose stored record length is not the
    // fields' cannot find the slots: the header line says it all.
    if (FVerify && FData.RecordLength() != RequiredRecordLength(FData.FieldDefinitions()))
      return FValid;
    Setup();
    RecordPass();
    AfterRecordPass();
    IndexStructure();
    RebuildIndexes();
    Counters();
    if (!FVerify) FinishRepair();
    return FValid;
  }

 private:
  // A record slot that the pass found live (or revived).
  struct TLiveSlot {
    std::int32_t Number;
    bool Revived;
  };
  // A BLOB field whose chain's first block carried another signature, taken
  // over after the record pass.
  struct TDeferredField {
    std::int32_t Slot;
    std::int32_t RecordID;
    std::size_t Field;
    std::int32_t Block;
    bool Head;
  };
  // One index whose keys are checked and rebuilt.
  struct TIndexCheck {
    std::uint8_t Pos = 0;
    bool Unique = false;
    // The automatic primary index: its keys are the record IDs, which the
    // record pass has made unique.
    bool ByRecordID = false;
    TMORVATKeyBuilder Keys;
    // The records' keys with their slots (see TKeySum).
    TKeySum RecordKeys;
    std::unique_ptr<TMORVATIndexTree> Tree;
  };

  // ---- Lines

  void Log(const std::string& Line) {
    if (FLog) FLog(Line);
  }
  // A finding: the valid flag is cleared and the line logged, ending in
  // Fixed when repairing.
  void Finding(const std::string& Line, std::string_view Fixed) {
    FValid = false;
    Log(FVerify ? Line : Line + std::string(Fixed));
  }
  // The ending of the lines about one record.
  std::string RecordEnding(std::int32_t Slot, std::int32_t ID) const {
    return "physical record # " + std::to_string(Slot) + " (logical record ID of " +
           std::to_string(ID) + ")";
  }
  // The BLOB lines: "... (logical record ID of ID)" or "..., error fixed".
  // A memo of the full-text index whose chain is damaged cannot be checked
  // against its words, and a repair changes its text: the indexes are made
  // anew.
  void BlobFinding(const std::string& Text, std::int32_t Slot, std::int32_t ID, std::size_t Field) {
    Finding(Text + RecordEnding(Slot, ID), ", error fixed");
    if (FText != nullptr && FText->FieldHasTextIndex(FData.FieldDefinitions()[Field].FieldNum))
      FIndexesValid = false;
  }
  // A step's percentage, sent when it is at least the session's progress
  // step above the last one sent; 100 once at the end.
  void Step(const std::string& Verifying, const std::string& Repairing, std::int64_t Done,
            std::int64_t Total) {
    const std::int32_t percent =
        Total <= 0 ? 100
                   : static_cast<std::int32_t>(std::min<std::int64_t>(Done * 100 / Total, 100));
    const std::int32_t step = std::max<std::int32_t>(FTable.SessionManager().ProgressPercent(), 1);
    if (percent == FLastPercent) return;
    if (FLastPercent >= 0 && percent != 100 && percent < FLastPercent + step) return;
    FLastPercent = percent;
    if (FProgress) FProgress(FVerify ? Verifying : Repairing, static_cast<std::uint8_t>(percent));
  }
  void StartStep() { FLastPercent = -1; }
  // An error met on one record: logged, and the pass goes on.
  void UnexpectedError(const std::exception& E, std::int32_t Slot, std::int32_t ID) {
    FValid = false;
    Log("Unexpected error '" + std::string(E.what()) + "'" +
        (FVerify ? " during verification for " : " during repair for ") + RecordEnding(Slot, ID) +
        (FVerify ? ", continuing with verification" : ", continuing with repair"));
  }

  // ---- Headers and rules

  void Headers() {
    StartStep();
    Step("Verifying headers", "Repairing headers", 0, 100);
    FStartFreeRecord = FData.Header().NextFreeRecord;
    bool data_valid = true;
    bool index_valid = true;
    bool blob_valid = true;
    FTable.RepairHeaders([this](const std::string& Line) { Log(Line); }, FVerify, data_valid,
                         index_valid, blob_valid);
    FValid = data_valid && index_valid && blob_valid;
    FIndexesValid = index_valid;

    try {
      FLayout.Open(FData.FieldDefinitions(), FData.RecordLength(), FData.LocaleID());
    } catch (const EMORVATEngineError&) {
      // Definitions that a verification leaves damaged (a field outside the
      // record): no field of a record is read. A repair has mended them.
      if (!FVerify) throw;
      FFieldsUsable = false;
    }
    FText = std::make_unique<TMORVATTextIndex>(FTable, FLayout, &FReader, &FMemos);
    try {
      FText->ReadTextIndexParams();
    } catch (const EMORVATEngineError&) {
      Finding("Invalid or corrupt text indexing parameters in index", ", error fixed");
      FIndexesValid = false;
      FTextParamsBad = true;
    }
    Step("Verifying headers", "Repairing headers", 100, 100);
  }

  void Setup() {
    FSlots = BlocksHeld(FData);
    FBlocks = FTable.HasBlobFields() ? BlocksHeld(FBlob) : 0;
    FMemos.SetBlocks(FBlocks);
    FRecordLength = FData.RecordLength();
    // Fields outside the slot (a damaged definition a verification leaves
    // as it is) are never read.
    FFieldsUsable = FFieldsUsable && FRecordLength >= RecordHeaderSize;
    for (const TMORVATFieldDefinition& field : FData.FieldDefinitions()) {
      if (field.ExpressionField) continue;
      if (field.Offset < RecordHeaderSize || field.Offset + 1 + field.DataSize > FRecordLength)
        FFieldsUsable = false;
      if (field.DataType == dtBlob) FBlobFields.push_back(&field - FData.FieldDefinitions().data());
      if (field.DataType == dtInteger && field.SubType == sbAutoInc)
        FAutoIncFields.push_back(&field - FData.FieldDefinitions().data());
    }
    if (!FFieldsUsable) FIndexesValid = false;
    FRecord.assign(static_cast<std::size_t>(std::max(FLayout.RecordSize(), FRecordLength)), 0);
    FSlotStates.assign(static_cast<std::size_t>(FSlots) + 1, ssFree);
    FBlockMarks.assign(static_cast<std::size_t>(FBlocks) + 1, false);
    FKey.assign(MaxKeyBufferSize, 0);
    FIDs.SetBitCount(MaxInt32);
    if (FFieldsUsable) LoadIndexes();
  }

  void LoadIndexes() {
    try {
      for (std::int32_t pos = 0; pos <= FIndex.IndexCount(); ++pos) {
        auto check = std::make_unique<TIndexCheck>();
        const TMORVATIndexDefinition& definition = FIndex.GetIndexDefinition(pos);
        check->Pos = static_cast<std::uint8_t>(pos);
        check->Unique = pos == PrimaryIndexPos || definition.KeyUnique;
        check->ByRecordID = pos == PrimaryIndexPos && FIndex.AutoPrimaryIndex();
        check->Keys.LoadKeyDefinition(check->Pos, definition, FLayout);
        check->Tree = std::make_unique<TMORVATIndexTree>(FIndex, check->Keys, &FReader);
        FIndexes.push_back(std::move(check));
      }
    } catch (const EMORVATEngineError&) {
      // A definition that keys cannot be built from: a verification reports
      // the indexes invalid; a repair's header inspection has mended it.
      if (!FVerify) throw;
      FIndexes.clear();
      FIndexesValid = false;
    }
  }

  // ---- The record pass

  // The slot's bytes into FRecord.
  void ReadSlot(std::int32_t Number, bool ReadAhead) {
    // Never past the slots the file holds (a header may count more).
    FReader.RecordsAhead = std::clamp(FSlots - Number + 1, 1, MaxRecordsAhead);
    TMORVATBufferPin pin;
    if (!FTable.GetRecord(&FReader, Number, ReadAhead, ReadAheadForward, pin))
      FData.RaiseBuffersCorrupt(Number);
    std::fill(FRecord.begin(), FRecord.end(), 0);
    std::memcpy(FRecord.data(), pin->Buffer(), static_cast<std::size_t>(FRecordLength));
  }
  // Repairing: FRecord goes into the slot when it differs.
  void WriteSlot(std::int32_t Number) {
    if (FVerify) return;
    TMORVATBufferPin pin;
    if (!FTable.GetRecord(&FReader, Number, false, ReadAheadNone, pin))
      FData.RaiseBuffersCorrupt(Number);
    if (std::memcmp(pin->Buffer(), FRecord.data(), static_cast<std::size_t>(FRecordLength)) == 0)
      return;
    std::memcpy(pin->Buffer(), FRecord.data(), static_cast<std::size_t>(FRecordLength));
    pin->SetIsDirty(true);
  }

  void RecordPass() {
    StartStep();
    const std::string verifying = "Verifying record, index, and BLOB data";
    const std::string repairing = "Repairing record, index, and BLOB data";
    for (std::int32_t slot = 1; slot <= FSlots; ++slot) {
      std::int32_t id = 0;
      try {
        ReadSlot(slot, /*ReadAhead=*/true);
        id = GetRecordID(FRecord.data());
        CheckSlot(slot);
        WriteSlot(slot);
      } catch (const std::exception& E) {
        UnexpectedError(E, slot, id);
      }
      Step(verifying, repairing, slot, FSlots);
    }
    Step(verifying, repairing, 100, 100);
  }

  void CheckSlot(std::int32_t Slot) {
    std::uint8_t* record = FRecord.data();
    const bool deleted = GetRecordStatus(record) == RecordStatusDeleted;
    const bool revived = deleted && FRecover;
    if (deleted && !revived) {
      FDeleted.push_back(Slot);
      CheckBlobFields(Slot);
      return;
    }
    if (revived) {
      FRevivedLinks[Slot] = GetRecordNo(record);
      PutRecordStatus(record, RecordStatusLive);
      PutRecordNo(record, Slot);
    } else if (GetRecordStatus(record) != RecordStatusLive) {
      PutRecordStatus(record, RecordStatusLive);
    }
    FSlotStates[static_cast<std::size_t>(Slot)] = revived ? ssRevived : ssLive;
    FLiveSlots.push_back({Slot, revived});
    CheckRecordID(Slot, revived);

    if (FFieldsUsable) {
      const TMD5Digest hash = FLayout.CalcRecordHash(record);
      if (!(hash == GetRecordHash(record))) {
        Finding("Checksum for physical record # " + std::to_string(Slot) +
                    " (logical record ID of " + std::to_string(GetRecordID(record)) +
                    ") is invalid and the data is most likely corrupted",
                ", error fixed");
        PutRecordHash(record, hash);
      }
    }
    // A revived slot's keys cannot be there yet (a verification only
    // reports it, a repair rebuilds).
    if (FIndexesValid && !FForced && !revived) CheckKeys(Slot);
    if (FFieldsUsable) {
      for (const std::size_t pos : FAutoIncFields) {
        const TMORVATFieldDefinition& field = FData.FieldDefinitions()[pos];
        if (record[field.Offset] == 0) continue;
        const auto value = LoadLE<std::int32_t>(record + field.Offset + 1);
        if (value != 0) FHighestAutoInc = std::max(FHighestAutoInc, value);
      }
    }
    CheckBlobFields(Slot);
    if (FIndexesValid && !FForced && FFieldsUsable && !revived) {
      try {
        if (!FText->CheckTextIndexWords(record, Slot)) FIndexesValid = false;
      } catch (const EMORVATEngineError&) {
        FIndexesValid = false;
      }
    }
  }

  // An ID not above 0, or one met before, is reported; the slot gets a new
  // one after the pass, above every ID met. Of a revived slot and a live one
  // with the same ID, the revived slot gives it up.
  void CheckRecordID(std::int32_t Slot, bool Revived) {
    const std::int32_t id = GetRecordID(FRecord.data());
    const auto report = [&](std::int32_t Number) {
      Finding("Record ID " + std::to_string(id) + " for physical record # " +
                  std::to_string(Number) + " is invalid",
              ", error fixed");
      FNewIDSlots.push_back(Number);
      // The keys built from the ID change with it.
      FIndexesValid = false;
    };
    if (id <= 0) {
      report(Slot);
      return;
    }
    if (!FIDs.BitSet(id)) {
      FIDs.SetBit(id);
      FHighestID = std::max(FHighestID, id);
      if (Revived) FRevivedIDs[id] = Slot;
      return;
    }
    const auto holder = FRevivedIDs.find(id);
    if (!Revived && holder != FRevivedIDs.end()) {
      const std::int32_t revived_slot = holder->second;
      FRevivedIDs.erase(holder);
      report(revived_slot);
      return;
    }
    report(Slot);
  }

  // The record's key of every index joins the index's sum; the leaves are
  // summed and compared when the trees are walked.
  void CheckKeys(std::int32_t Slot) {
    for (const auto& index : FIndexes) {
      index->Keys.GetKeyValues(FRecord.data(), FKey.data());
      index->RecordKeys.Add(FKey.data(), index->Keys.KeySize(), static_cast<std::uint32_t>(Slot));
    }
  }

  // ---- BLOB chains

  void CheckBlobFields(std::int32_t Slot) {
    if (FBlobFields.empty() || !FFieldsUsable) return;
    std::uint8_t* record = FRecord.data();
    const std::int32_t id = GetRecordID(record);
    for (const std::size_t pos : FBlobFields) {
      const TMORVATFieldDefinition& field = FData.FieldDefinitions()[pos];
      std::uint8_t* value = record + field.Offset + 1;
      std::int32_t block = LoadLE<std::int32_t>(value);
      const std::int32_t signature = LoadLE<std::int32_t>(value + 4);
      if (block != 0 && (block < 0 || block > FBlocks)) {
        BlobFinding("Invalid BLOB offset into BLOB file for ", Slot, id, pos);
        block = 0;
      } else if (block != 0) {
        if (!CheckChainHead(Slot, id, pos, block, signature)) block = 0;
      } else if (record[field.Offset] != 0) {
        BlobFinding("Invalid BLOB offset into BLOB file for ", Slot, id, pos);
      }
      if (FVerify) continue;
      StoreLE<std::int32_t>(value, block);
      if (block == 0) {
        record[field.Offset] = 0;
        StoreLE<std::int32_t>(value + 4, 0);
      }
    }
  }

  // The first block of a field's chain: false when the field loses it. A
  // block of another signature is left for after the pass when it may be
  // taken over.
  bool CheckChainHead(std::int32_t Slot, std::int32_t ID, std::size_t Field, std::int32_t Block,
                      std::int32_t Signature) {
    TMORVATBufferPin pin;
    ReadBlock(Block, pin);
    TMORVATBlock& first = pin.As<TMORVATBlock>();
    if (first.Signature() != Signature) {
      if (FFixSignatures) {
        FDeferred.push_back({Slot, ID, Field, Block, first.PrevNumber() == 0});
        return true;
      }
      BlobFinding("Invalid BLOB offset in BLOB file for ", Slot, ID, Field);
      return false;
    }
    pin.Release();
    return CheckChain(Slot, ID, Field, Block);
  }

  // Block Number, and as many after it as Ahead asks for when it is not
  // cached.
  void ReadBlock(std::int32_t Number, TMORVATBufferPin& Pin, std::int64_t Ahead = 1) {
    FReader.BlocksAhead = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(std::min<std::int64_t>(Ahead, FBlocks - Number + 1), 1, 1024));
    if (!FTable.GetBlock(&FReader, Number, Ahead > 1, ReadAheadForward, Pin))
      FBlob.RaiseBuffersCorrupt(Number);
  }

  bool Marked(std::int32_t Block) const { return FBlockMarks[static_cast<std::size_t>(Block)]; }
  void Mark(std::int32_t Block) { FBlockMarks[static_cast<std::size_t>(Block)] = true; }

  // The chain from its first block, whose signature is the field's: false
  // when another chain owns the first block (the field loses it). Faults
  // further on cut or mend the chain.
  bool CheckChain(std::int32_t Slot, std::int32_t ID, std::size_t Field, std::int32_t Block) {
    if (Marked(Block)) {
      BlobFinding("Invalid BLOB offset in BLOB file for ", Slot, ID, Field);
      return false;
    }
    Mark(Block);
    const std::int32_t area = FBlob.BufferSize();
    TMORVATBufferPin first_pin;
    ReadBlock(Block, first_pin);
    TMORVATBlock& first = first_pin.As<TMORVATBlock>();
    if (!FVerify) first.SetPrevNumber(0);
    const std::int32_t total = first.TotalLength();
    const auto blocks_left = [&](std::int64_t Done) {
      return area <= 0 ? 1 : (static_cast<std::int64_t>(total) - Done + area - 1) / area;
    };
    std::int64_t done = 0;
    if (total > 0) {
      TMORVATBufferPin pin;
      ReadBlock(Block, pin);
      std::int32_t current = Block;
      for (std::int32_t walked = 0;; ++walked) {
        TMORVATBlock& block = pin.As<TMORVATBlock>();
        std::int32_t length = block.Length();
        if (done < total) {
          const auto expected =
              static_cast<std::int32_t>(std::min<std::int64_t>(area, total - done));
          if (length != expected) {
            BlobFinding("Invalid block size in BLOB file for ", Slot, ID, Field);
            if (!FVerify) block.SetLength(static_cast<std::uint16_t>(expected));
            length = expected;
          }
        }
        const std::int32_t next = block.NextNumber();
        if (next == 0) break;
        if (next < 0 || next > FBlocks || walked >= FBlocks) {
          BlobFinding("Invalid intra-block pointer in BLOB file for ", Slot, ID, Field);
          if (!FVerify) block.SetNextNumber(0);
          break;
        }
        if (Marked(next)) {
          BlobFinding("Recursive intra-block pointer in BLOB file for ", Slot, ID, Field);
          if (!FVerify) block.SetNextNumber(0);
          break;
        }
        Mark(next);
        if (done < total) done += length;
        TMORVATBufferPin next_pin;
        ReadBlock(next, next_pin, blocks_left(done));
        if (!FVerify) next_pin.As<TMORVATBlock>().SetPrevNumber(current);
        pin = std::move(next_pin);
        current = next;
      }
      // The last block's bytes.
      TMORVATBlock& last = pin.As<TMORVATBlock>();
      if (done < total)
        done += std::min<std::int64_t>(last.Length(), std::min<std::int64_t>(area, total - done));
    }
    if (done != total) {
      BlobFinding("BLOB size mismatch in BLOB file for ", Slot, ID, Field);
      if (!FVerify) first.SetTotalLength(static_cast<std::int32_t>(done));
    }
    return true;
  }

  // ---- After the pass

  void AfterRecordPass() {
    TakeOverDeferredChains();
    AssignNewRecordIDs();
    WalkFreeRecordChain();
    WalkFreeBlockChain();
  }

  // Chains whose first block carried another signature are taken over now,
  // when no chain met in the pass owns the block: chain heads first, so that
  // a field pointing into the middle of another such chain never cuts it.
  void TakeOverDeferredChains() {
    std::stable_partition(FDeferred.begin(), FDeferred.end(),
                          [](const TDeferredField& F) { return F.Head; });
    for (const TDeferredField& deferred : FDeferred) {
      try {
        const TMORVATFieldDefinition& field = FData.FieldDefinitions()[deferred.Field];
        bool keep = !Marked(deferred.Block);
        if (keep) {
          if (!FVerify) {
            TMORVATBufferPin pin;
            ReadBlock(deferred.Block, pin);
            ReadSlot(deferred.Slot, false);
            pin.As<TMORVATBlock>().SetSignature(
                LoadLE<std::int32_t>(FRecord.data() + field.Offset + 1 + 4));
          }
          keep = CheckChain(deferred.Slot, deferred.RecordID, deferred.Field, deferred.Block);
        } else {
          BlobFinding("Invalid BLOB offset in BLOB file for ", deferred.Slot, deferred.RecordID,
                      deferred.Field);
        }
        if (keep || FVerify) continue;
        ReadSlot(deferred.Slot, false);
        std::uint8_t* value = FRecord.data() + field.Offset + 1;
        FRecord[field.Offset] = 0;
        StoreLE<std::int32_t>(value, 0);
        StoreLE<std::int32_t>(value + 4, 0);
        WriteSlot(deferred.Slot);
      } catch (const std::exception& E) {
        UnexpectedError(E, deferred.Slot, deferred.RecordID);
      }
    }
  }

  // Slots whose ID was invalid get IDs above every ID met and the table's
  // last record ID, wrapping as record IDs wrap and passing over IDs in use.
  void AssignNewRecordIDs() {
    FOriginalHighestID = FHighestID;
    FAdvancedLastID = FData.GetLastRecordID();
    if (FNewIDSlots.empty()) return;
    std::sort(FNewIDSlots.begin(), FNewIDSlots.end());
    std::int32_t next = std::max(FHighestID, std::max(FAdvancedLastID, 0));
    for (const std::int32_t slot : FNewIDSlots) {
      std::int64_t tries = 0;
      do {
        next = NextIntWrapped(next);
      } while (FIDs.BitSet(next) && ++tries < MaxInt32);
      FIDs.SetBit(next);
      FHighestID = std::max(FHighestID, next);
      FAdvancedLastID = next;
      if (FVerify) continue;
      ReadSlot(slot, false);
      PutRecordID(FRecord.data(), next);
      WriteSlot(slot);
    }
  }

  // The chain of deleted slots from the header's head (as it was before the
  // header inspection), bounded by the slots: a member out of range, live,
  // or met twice is a broken chain. A repair builds the chain anew.
  void WalkFreeRecordChain() {
    std::int32_t member = FStartFreeRecord;
    // An out-of-range head was reported by the header inspection.
    if (member < 0 || member > FSlots) return;
    std::vector<bool> met(static_cast<std::size_t>(FSlots) + 1, false);
    for (std::int32_t walked = 0; member != 0; ++walked) {
      // Revived slots were deleted ones: on the chain they break nothing.
      if (member < 0 || member > FSlots || walked > FSlots ||
          met[static_cast<std::size_t>(member)] ||
          FSlotStates[static_cast<std::size_t>(member)] == ssLive) {
        Finding("Invalid next free record pointer", ", error fixed");
        return;
      }
      met[static_cast<std::size_t>(member)] = true;
      NextFreeOf(member);
    }
  }
  // Moves Member on to the next slot of its chain.
  void NextFreeOf(std::int32_t& Member) {
    // A revived slot's link was overwritten by then.
    if (const auto link = FRevivedLinks.find(Member); link != FRevivedLinks.end()) {
      Member = link->second;
      return;
    }
    TMORVATBufferPin pin;
    if (!FTable.GetRecord(&FReader, Member, false, ReadAheadNone, pin))
      FData.RaiseBuffersCorrupt(Member);
    Member = GetRecordNo(pin->Buffer());
  }

  // The chain of free blocks, bounded by the blocks: a member out of range,
  // owned by a chain or met twice ends it (the repair empties it).
  void WalkFreeBlockChain() {
    if (!FTable.HasBlobFields()) return;
    std::int32_t member = FBlob.GetHeader().NextFreeBlock;
    if (member < 0 || member > FBlocks) return;
    std::vector<bool> met(static_cast<std::size_t>(FBlocks) + 1, false);
    for (std::int32_t walked = 0; member != 0; ++walked) {
      if (member < 0 || member > FBlocks || walked > FBlocks ||
          met[static_cast<std::size_t>(member)] || Marked(member)) {
        Finding("Invalid free BLOB block pointer in header", ", error fixed");
        if (!FVerify) FBlob.SetNextFreeBlockNumber(0);
        return;
      }
      met[static_cast<std::size_t>(member)] = true;
      TMORVATBufferPin pin;
      ReadBlock(member, pin);
      member = pin.As<TMORVATBlock>().NextNumber();
    }
  }

  // ---- Index structure

  // Walks a tree from its root, each page once and 64 levels at most,
  // marking its pages in use; with a live-slot check every leaf key must
  // point to a live slot. LeafKeys counts the leaf keys, and LeafSum when
  // given sums them with their slots. False when the tree is not sound.
  bool WalkTree(std::uint8_t Pos, std::uint32_t Root, bool CheckSlots, std::int64_t& LeafKeys,
                TKeySum* LeafSum = nullptr) {
    LeafKeys = 0;
    if (Root == 0) return true;
    const std::int32_t pages = FIndex.IOBlocksUsed();
    std::vector<std::pair<std::uint32_t, std::int32_t>> stack{{Root, 1}};
    while (!stack.empty()) {
      const auto [number, level] = stack.back();
      stack.pop_back();
      if (level > MaxTreeLevels || number == 0 || number > static_cast<std::uint32_t>(pages) ||
          FPagesInUse[number])
        return false;
      FPagesInUse[number] = true;
      TMORVATBufferPin pin;
      if (!FIndex.GetBuffer(&FReader, Pos, static_cast<std::int32_t>(number), false, ReadAheadNone,
                            pin))
        return false;
      TMORVATPage& page = pin.As<TMORVATPage>();
      if (page.PageType() == ptRaw) return false;
      const std::int32_t keys = page.NumberOfKeys();
      if (IsLeafPage(page.PageType())) {
        LeafKeys += keys;
        if (LeafSum != nullptr) {
          for (std::int32_t at = 1; at <= keys; ++at)
            LeafSum->Add(page.GetKey(at), page.KeySize(), page.GetRecordNumber(at));
        }
        if (!CheckSlots) continue;
        for (std::int32_t at = 1; at <= keys; ++at) {
          const std::uint32_t slot = page.GetRecordNumber(at);
          if (slot < 1 || slot > static_cast<std::uint32_t>(FSlots) || FSlotStates[slot] != ssLive)
            return false;
        }
      } else {
        for (std::int32_t at = keys; at >= 1; --at)
          stack.emplace_back(page.GetRecordNumber(at), level + 1);
      }
    }
    return true;
  }

  void IndexStructure() {
    StartStep();
    const std::string verifying = "Verifying index data";
    const std::string repairing = "Repairing index data";
    // A forced rebuild makes the trees anew whatever they hold.
    if (!FIndexesValid || FForced) {
      Step(verifying, repairing, 100, 100);
      return;
    }
    const std::int32_t pages = FIndex.IOBlocksUsed();
    FPagesInUse.assign(static_cast<std::size_t>(std::max(pages, 0)) + 1, false);
    // Revived slots have no keys yet.
    const auto live = static_cast<std::int64_t>(std::count_if(
        FLiveSlots.begin(), FLiveSlots.end(), [](const TLiveSlot& S) { return !S.Revived; }));
    try {
      for (std::size_t i = 0; i < FIndexes.size() && FIndexesValid; ++i) {
        TIndexCheck& index = *FIndexes[i];
        const std::uint32_t root = FIndex.GetRootPageNumber(index.Pos);
        std::int64_t keys = 0;
        TKeySum leaves;
        if (!WalkTree(index.Pos, root, /*CheckSlots=*/true, keys, &leaves) || keys != live ||
            !(leaves == index.RecordKeys) ||
            (root != 0 &&
             !index.Tree->VerifyIndexPage(root, nullptr, static_cast<std::int32_t>(live), FSlots)))
          FIndexesValid = false;
        if (FIndex.IndexCount() > 0)
          Step(verifying, repairing, static_cast<std::int64_t>(i), FIndex.IndexCount());
      }
      if (FIndexesValid) {
        std::int64_t keys = 0;
        if (!WalkTree(TextIndexPos, FIndex.GetRootPageNumber(TextIndexPos), false, keys))
          FIndexesValid = false;
      }
      if (FIndexesValid) WalkTextParamChain();
      if (FIndexesValid) WalkFreePageChain();
    } catch (const EMORVATEngineError&) {
      FIndexesValid = false;
    }
    Step(verifying, repairing, 100, 100);
  }

  // The full-text rule pages are in use as well.
  void WalkTextParamChain() {
    std::uint32_t page = FIndex.GetDataRootPageNumber(TextIndexPos);
    const auto pages = static_cast<std::uint32_t>(FIndex.IOBlocksUsed());
    for (std::uint32_t walked = 0; page != 0 && walked <= pages; ++walked) {
      if (page > pages || FPagesInUse[page]) return;
      FPagesInUse[page] = true;
      TMORVATBufferPin pin;
      if (!FIndex.GetBuffer(&FReader, TextIndexPos, static_cast<std::int32_t>(page), false,
                            ReadAheadNone, pin))
        return;
      page = pin.As<TMORVATPage>().RightNumber();
    }
  }

  // The chain of free pages through RightNumber, bounded by the pages: a
  // member in use, out of range or met twice breaks it; the rebuild mends it.
  void WalkFreePageChain() {
    std::uint32_t member = FIndex.GetHeader().NextFreePage;
    const auto pages = static_cast<std::uint32_t>(FIndex.IOBlocksUsed());
    // An invalid head was reported by the header inspection.
    if (member > pages) return;
    std::vector<bool> met(static_cast<std::size_t>(pages) + 1, false);
    for (std::uint32_t walked = 0; member != 0; ++walked) {
      if (member > pages || walked > pages || met[member] || FPagesInUse[member]) {
        Finding("Invalid free index page pointer", ", error fixed");
        FIndexesValid = false;
        return;
      }
      met[member] = true;
      TMORVATBufferPin pin;
      if (!FIndex.GetBuffer(&FReader, PrimaryIndexPos, static_cast<std::int32_t>(member), false,
                            ReadAheadNone, pin))
        return;
      member = pin.As<TMORVATPage>().RightNumber();
    }
  }

  // ---- Rebuild

  void RebuildIndexes() {
    if (FIndexesValid && !FForced) return;
    if (FVerify) {
      Log("Indexes do not match record data and are invalid");
      FValid = false;
      return;
    }
    if (!FForced) Log("Indexes do not match record data and are invalid, starting to fix indexes");
    if (!FTextParamsBad) FText->GetTextIndexParams();
    FTable.EmptyIndex();
    FIndex.SetIndexesAreDirty(true);
    // The rules the words are indexed under: those read, or the engine's
    // defaults for a damaged chain (the emptied file holds none).
    FText->ForgetTextIndexParams();
    FText->GetTextIndexParams();
    FText->MarkTextParamsDirty();

    // Formerly live slots first: a revived slot never takes a unique key
    // from a record that was live.
    std::stable_partition(FLiveSlots.begin(), FLiveSlots.end(),
                          [](const TLiveSlot& S) { return !S.Revived; });
    StartStep();
    const std::string step = FForced ? "Rebuilding indexes" : "Repairing indexes";
    std::vector<TLiveSlot> kept;
    std::int64_t done = 0;
    for (const TLiveSlot& live : FLiveSlots) {
      ++done;
      std::int32_t id = 0;
      try {
        ReadSlot(live.Number, /*ReadAhead=*/true);
        id = GetRecordID(FRecord.data());
        if (AddRecordKeys(live.Number)) {
          kept.push_back(live);
        } else {
          Finding("Error rebuilding index keys for " + RecordEnding(live.Number, id) +
                      ", error fixed but physical record deleted",
                  "");
          DeleteSlot(live.Number);
        }
      } catch (const std::exception& E) {
        FValid = false;
        Log("Unexpected error '" + std::string(E.what()) + "' during rebuild of index keys for " +
            RecordEnding(live.Number, id) + ", continuing with repair");
        kept.push_back(live);
      }
      Step(step, step, done, static_cast<std::int64_t>(FLiveSlots.size()));
    }
    FLiveSlots = std::move(kept);
    FText->WriteTextIndexParams();
    Step(step, step, 100, 100);
    if (!FForced) {
      Log("Invalid indexes fixed");
      FValid = false;
    }
  }

  // The record's keys into every index and its words into the full-text
  // index; false, adding nothing, when a unique index holds its key.
  bool AddRecordKeys(std::int32_t Slot) {
    for (const auto& index : FIndexes) {
      if (!index->Unique || index->ByRecordID) continue;
      index->Keys.GetKeyValues(FRecord.data(), FKey.data());
      if (index->Tree->KeyExists(FKey.data())) return false;
    }
    for (const auto& index : FIndexes) {
      index->Keys.GetKeyValues(FRecord.data(), FKey.data());
      index->Tree->AddKey(FKey.data(), static_cast<std::uint32_t>(Slot));
    }
    FText->AddStoredTextIndexWords(FRecord.data(), Slot);
    return true;
  }

  // A record that repeats a unique key: its BLOBs emptied (their chains
  // stay with the slot for its next record), the slot deleted.
  void DeleteSlot(std::int32_t Slot) {
    if (FFieldsUsable) {
      for (const std::size_t pos : FBlobFields) {
        const TMORVATFieldDefinition& field = FData.FieldDefinitions()[pos];
        const std::int32_t block = LoadLE<std::int32_t>(FRecord.data() + field.Offset + 1);
        if (block <= 0 || block > FBlocks) continue;
        TMORVATBufferPin pin;
        ReadBlock(block, pin);
        TMORVATBlock& first = pin.As<TMORVATBlock>();
        first.SetTotalLength(0);
        first.TruncateBlockData(0);
      }
    }
    PutRecordStatus(FRecord.data(), RecordStatusDeleted);
    WriteSlot(Slot);
    FSlotStates[static_cast<std::size_t>(Slot)] = ssFree;
    FDeleted.push_back(Slot);
  }

  // ---- Counters

  void Counters() {
    const std::int32_t last_id = FData.GetLastRecordID();
    const bool id_fault =
        last_id < FOriginalHighestID || (last_id == MaxInt32 && FOriginalHighestID != MaxInt32);
    if (id_fault) {
      Finding("Invalid next available record ID of " + std::to_string(FAdvancedLastID),
              ", error fixed");
    }
    // The highest ID in use: after new IDs that wrapped past the largest
    // integer that is the largest integer, which the next ID wraps from.
    if (!FVerify && (id_fault || !FNewIDSlots.empty())) FData.SetLastRecordID(FHighestID);

    const std::int32_t last_auto = FData.GetLastAutoIncID();
    if (last_auto < FHighestAutoInc || (last_auto == MaxInt32 && FHighestAutoInc != MaxInt32)) {
      Finding("Invalid next available auto-increment value of " + std::to_string(last_auto),
              ", error fixed");
      if (!FVerify) FData.SetLastAutoIncID(FHighestAutoInc);
    }

    const auto live = static_cast<std::int32_t>(FLiveSlots.size());
    if (FData.RecordCount() != live) {
      FValid = false;
      if (FRecover) {
        Log("Record count adjusted to reflect undeleted records");
      } else {
        Finding("Invalid total record count of " + std::to_string(FData.RecordCount()),
                ", error fixed");
      }
      if (!FVerify) FData.SetRecordCount(live);
    }
  }

  // The free-record chain built from the deleted slots, then everything
  // written.
  void FinishRepair() {
    std::sort(FDeleted.begin(), FDeleted.end());
    std::int32_t head = 0;
    for (const std::int32_t slot : FDeleted) {
      TMORVATBufferPin pin;
      if (!FTable.GetRecord(&FReader, slot, false, ReadAheadNone, pin))
        FData.RaiseBuffersCorrupt(slot);
      auto& record = pin.As<TMORVATRecord>();
      if (record.Status() != RecordStatusDeleted) record.SetStatus(RecordStatusDeleted);
      if (record.NextFreeNumber() != head) record.SetNextFreeNumber(head);
      head = slot;
    }
    FData.SetNextFreeRecord(head);
    FTable.FlushBuffers(
        {.ForceDataHeader = true, .ForceIndexHeader = true, .ForceBlobHeader = true});
  }

  TMORVATTableManager& FTable;
  TRepairReader FReader;
  TMORVATDataFile& FData;
  TMORVATIndexFile& FIndex;
  TMORVATBlobFile& FBlob;
  const bool FVerify;
  const bool FFixSignatures;
  const bool FRecover;
  const bool FForced;
  const std::function<void(const std::string&)>& FLog;
  const std::function<void(const std::string&, std::uint8_t)>& FProgress;
  TMORVATTableRecordOwner FOwner;
  TMORVATRecordLayout FLayout;
  TRepairMemos FMemos;
  std::unique_ptr<TMORVATTextIndex> FText;

  bool FValid = true;
  bool FIndexesValid = true;
  bool FTextParamsBad = false;
  bool FFieldsUsable = true;
  std::int32_t FLastPercent = 0;
  std::int32_t FStartFreeRecord = 0;
  std::int32_t FSlots = 0;
  std::int32_t FBlocks = 0;
  std::int32_t FRecordLength = 0;
  std::vector<std::size_t> FBlobFields;
  std::vector<std::size_t> FAutoIncFields;
  std::vector<std::unique_ptr<TIndexCheck>> FIndexes;
  std::vector<std::uint8_t> FRecord;
  std::vector<std::uint8_t> FKey;

  // What the pass met: each slot free (deleted), live, or revived.
  enum TSlotState : std::uint8_t { ssFree, ssLive, ssRevived };
  std::vector<std::uint8_t> FSlotStates;
  std::vector<TLiveSlot> FLiveSlots;
  std::vector<std::int32_t> FDeleted;
  TMORVATSparseBitmap FIDs{/*Minimal=*/false};
  std::unordered_map<std::int32_t, std::int32_t> FRevivedIDs;
  // The free-chain link each revived slot held.
  std::unordered_map<std::int32_t, std::int32_t> FRevivedLinks;
  std::vector<std::int32_t> FNewIDSlots;
  std::int32_t FHighestID = 0;
  std::int32_t FOriginalHighestID = 0;
  std::int32_t FAdvancedLastID = 0;
  std::int32_t FHighestAutoInc = 0;
  std::vector<bool> FBlockMarks;
  std::vector<TDeferredField> FDeferred;
  std::vector<bool> FPagesInUse;
};

}  // namespace

bool RunTableRepair(
    TMORVATTableManager& Table, const TMORVATRepairOptions& Options,
    const std::function<void(const std::string& Line)>& Log,
    const std::function<void(const std::string& Step, std::uint8_t Percent)>& Progress) {
  return TTableRepair(Table, Options, Log, Progress).Run();
}

}  // namespace morvat
