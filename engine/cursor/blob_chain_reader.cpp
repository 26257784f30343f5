#include "engine/cursor/blob_chain_reader.h"

#include <algorithm>

#include "engine/cursor/blob_buffer.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/table_manager.h"

namespace morvat {

std::string_view MemoText(const std::uint8_t* Bytes, std::int32_t Size) {
  const std::string_view value(reinterpret_cast<const char*>(Bytes),
                               static_cast<std::size_t>(std::max(Size, 0)));
  return value.substr(0, value.find('\0'));
}

std::int32_t BlobBlocksNeeded(std::int64_t Size, std::int64_t Done, std::int32_t BlockData) {
  if (Size <= Done) return 1;
  return static_cast<std::int32_t>((Size - Done + BlockData - 1) / BlockData);
}

// ---------------------------------------------------------------------------
// Chain visits

TMORVATBlobChainReader::TChainVisits::~TChainVisits() {
  for (const std::int32_t block : FVisited)
    FBits[static_cast<std::size_t>(block) / 64] &= ~(std::uint64_t{1} << (block % 64));
}

bool TMORVATBlobChainReader::TChainVisits::Visit(std::int32_t Block) {
  const auto word = static_cast<std::size_t>(Block) / 64;
  const std::uint64_t bit = std::uint64_t{1} << (Block % 64);
  if (word >= FBits.size()) FBits.resize(std::max(word + 1, 2 * FBits.size()), 0);
  if ((FBits[word] & bit) != 0) return false;
  FVisited.push_back(Block);
  FBits[word] |= bit;
  return true;
}

// ---------------------------------------------------------------------------
// Reading

bool TMORVATBlobChainReader::GetChainBlock(TMORVATTableManager& Table, std::int32_t Block,
                                           std::int32_t ReadAhead, TMORVATBufferPin& Pin) {
  TMORVATBlobFile& file = Table.BlobFile();
  // A reference or a link from a record or block on disk; the number after
  // the last block would make the cache append one.
  if (Block < 1 || Block > file.IOBlocksUsed()) file.RaiseBuffersCorrupt(Block);
  FReadAheadBlocks = std::max(ReadAhead, 1);
  const bool got = Table.GetBlock(FReader, Block, /*ReadAhead=*/ReadAhead > 1,
                                  ReadAhead > 1 ? ReadAheadForward : ReadAheadNone, Pin);
  FReadAheadBlocks = 1;
  return got;
}

TMORVATBlobChainReader::TResult TMORVATBlobChainReader::ReadChain(TMORVATTableManager& Table,
                                                                  TMORVATBlobBuffer& Buffer) {
  Buffer.SetIsDirty(false);
  if (Buffer.BlockNumber() == 0) {
    Buffer.AllocateValue(0);
    return TResult::Read;
  }
  TMORVATBlobFile& file = Table.BlobFile();
  const std::int32_t blockData = file.BufferSize();
  TMORVATBufferPin pin;
  if (!GetChainBlock(Table, Buffer.BlockNumber(), 1, pin)) return TResult::Changed;
  auto* block = &pin.As<TMORVATBlock>();
  if (block->Signature() != Buffer.Signature()) {
    // Whether another process changed the table: its stale blocks are then
    // dropped, so that the record and the chain are read afresh.
    pin.Release();
    Table.ReadLockForMiss(FReader);
    return TResult::Changed;
  }
  // The length comes from disk: no longer than the file's blocks hold.
  const std::int32_t size = block->TotalLength();
  if (size < 0 || size > static_cast<std::int64_t>(file.IOBlocksUsed()) * blockData)
    file.RaiseBuffersCorrupt(Buffer.BlockNumber());
  std::uint8_t* value = Buffer.AllocateValue(size);

  TChainVisits visits(*this);
  visits.Visit(Buffer.BlockNumber());
  std::int64_t done = 0;
  while (done < size) {
    const auto wanted = static_cast<std::int32_t>(std::min<std::int64_t>(blockData, size - done));
    const std::int32_t got = block->GetBlockData(0, wanted, value + done);
    done += got;
    if (got < wanted || done == size) break;
    const std::int32_t next = block->NextNumber();
    if (next == 0) break;
    // A chain that comes back to a block it holds would give its bytes
    // again, and a writer would run round it.
    if (next < 0 || next > file.IOBlocksUsed() || !visits.Visit(next))
      file.RaiseBuffersCorrupt(next);
    TMORVATBufferPin following;
    if (!GetChainBlock(Table, next, BlobBlocksNeeded(size, done, blockData), following))
      return TResult::Changed;
    pin = std::move(following);
    block = &pin.As<TMORVATBlock>();
  }
  if (done != size) return TResult::Short;
  pin.Release();
  Buffer.DecompressBuffer();
  return TResult::Read;
}

}  // namespace morvat
