#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace morvat {

class TMORVATBlobBuffer;
class TMORVATBufferPin;
class TMORVATCursorServices;
class TMORVATTableManager;

// The text of a memo's value: its bytes up to its terminator, when it has
// one.
std::string_view MemoText(const std::uint8_t* Bytes, std::int32_t Size);

// Reads stored BLOB values from the block chains of a table's BLOB file: the
// one reader of the cursor's BLOB handles and of a repair's full-text checks.
//
// A chain is read for at most the blocks its length needs, every block once:
// a block met again, a number outside the file, or a length longer than the
// file's blocks can hold raise the BLOB file's damaged-file error (8963). A
// compressed field's value is decompressed (15002 for a damaged stream).
//
// Used by the thread of its reader only.
class TMORVATBlobChainReader {
 public:
  // How a read ended.
  enum class TResult {
    Read,
    // The first block carries another signature than the buffer's, or the
    // cache gave up a read because another process changed the table: the
    // value is unread.
    Changed,
    // The chain ends before its length.
    Short,
  };

  // The blocks of one chain walk, each to be met once. The bits of the
  // visited blocks are cleared again when the walk ends, so that a long file
  // costs its bitmap's memory once, not a clearing per walk.
  class TChainVisits {
   public:
    explicit TChainVisits(TMORVATBlobChainReader& Reader) : FBits(Reader.FVisitedBits) {}
    ~TChainVisits();
    TChainVisits(const TChainVisits&) = delete;
    TChainVisits& operator=(const TChainVisits&) = delete;
    // False when the block was met before.
    bool Visit(std::int32_t Block);

   private:
    std::vector<std::uint64_t>& FBits;
    std::vector<std::int32_t> FVisited;
  };

  // Reader is passed to the block cache, which asks it how many blocks to
  // read at once; it answers with ReadAheadBlocks (may be null: one block).
  explicit TMORVATBlobChainReader(TMORVATCursorServices* Reader) : FReader(Reader) {}
  TMORVATBlobChainReader(const TMORVATBlobChainReader&) = delete;
  TMORVATBlobChainReader& operator=(const TMORVATBlobChainReader&) = delete;

  // Reads the chain from the buffer's BlockNumber, whose first block must
  // carry the buffer's Signature, into the buffer's value (the field's
  // definition says whether it is compressed); no chain gives an empty
  // value. The buffer is not dirty afterwards.
  TResult ReadChain(TMORVATTableManager& Table, TMORVATBlobBuffer& Buffer);
  // A block of a chain, 8963 unless it is a block of the file. False when
  // the cache gave up the read (a change of another process). ReadAhead is
  // the number of blocks the chain still needs.
  bool GetChainBlock(TMORVATTableManager& Table, std::int32_t Block, std::int32_t ReadAhead,
                     TMORVATBufferPin& Pin);
  // The blocks the chain being read still needs, which the BLOB file's cache
  // reads at once (up to its own limit).
  std::int32_t ReadAheadBlocks() const { return FReadAheadBlocks; }

 private:
  TMORVATCursorServices* const FReader;
  std::int32_t FReadAheadBlocks = 1;
  std::vector<std::uint64_t> FVisitedBits;
};

// The blocks a value of Size bytes still needs after Done of them.
std::int32_t BlobBlocksNeeded(std::int64_t Size, std::int64_t Done, std::int32_t BlockData);

}  // namespace morvat
