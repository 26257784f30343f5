/*
 * Implements the expression tree node: its memory, value buffer, copying and comparing, its form
 * as a statement parameter, and its packing into bytes. Two per-thread free lists recycle nodes
 * and 1024-byte value buffers, and SetValueBufferSize decides how large a node's buffer is, while
 * the memory itself is taken at the first call of Value(). CopyToBuffer and CopyFromBuffer mirror
 * each other item by item through a small writer and reader, so a change to the order or width of
 * an item has to be made in both and in PackedNodeFixedSize. The writer relies on a buffer sized
 * beforehand; the reader checks each length against what is left.
 */
#include "engine/expr/expr_token.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "engine/base/ansi_case.h"
#include "engine/base/bcd.h"
#include "engine/base/byte_order.h"
#include "engine/base/error_codes.h"
#include "engine/base/locale_compare.h"
#include "engine/base/sanitizer_poison.h"
#include "engine/expr/value_conversion.h"
#include "platform/rtl/exceptions.h"

namespace morvat {

namespace {

// Every node owns at least this much value buffer.
constexpr std::int32_t MinValueBufferSize = 1024;
// A string of more characters than this travels as a memo BLOB parameter.
constexpr std::int32_t MaxParamStringLength = 512;
// The 32-bit length and the 4 zero bytes that GetParamData writes for a BLOB.
constexpr std::int32_t ParamBlobSlotSize = 8;

// The types whose DataSize counts a terminating zero. CopyAttributes gives them size 1 for that
// reason, and CopyFromBuffer forces their last byte to zero.
bool IsTextValue(TMORVATDataType DataType, TMORVATSubType SubType) {
  return DataType == dtString || (DataType == dtBlob && SubType == sbMemo);
}

// ---- Memory kept for the next nodes of the thread

// The blocks of one size that a thread keeps, at most MaxBlocks of them.
// Trivially destructible, so that it still serves while the thread's other
// objects (and on the main thread the static ones) are destroyed after
// Close has given its blocks back to the heap.
class TKeptBlocks {
 public:
  // Has to stay constexpr: the thread's two lists are declared constinit and so must be built
  // without code that runs at thread start.
  constexpr TKeptBlocks(std::size_t BlockSize, std::size_t MaxBlocks)
      : FBlockSize(BlockSize), FMaxBlocks(MaxBlocks) {}

  // Returns raw memory: a reused block still holds its old bytes, so the caller constructs or
  // zero-fills it.
  void* Take() {
    if (FFree == nullptr) return ::operator new(FBlockSize);
    // Give poisoned the whole block, the link included, so the poison is lifted before Next is
    // read.
    MORVAT_UNPOISON(FFree, FBlockSize);
    TFreeBlock* block = FFree;
    FFree = block->Next;
    --FCount;
    return block;
  }

  // Takes back a block of exactly FBlockSize bytes that came from operator new, whether or not
  // Take had it from the list. Once the list is full or closed, the block goes to the heap.
  void Give(void* Block) noexcept {
    if (FClosed || FCount == FMaxBlocks) {
      ::operator delete(Block);
      return;
    }
    // The first block kept registers the clean-up at thread end; a thread that keeps nothing
    // registers nothing. After Close the test above returns first, so the clean-up is not
    // registered again while the thread is being torn down.
    if (!FArmed) {
      CloseWhenThreadEnds();
      FArmed = true;
    }
    auto* block = static_cast<TFreeBlock*>(Block);
    block->Next = FFree;
    FFree = block;
    ++FCount;
    // Last, because the link has just been written into the block's own first bytes.
    MORVAT_POISON(Block, FBlockSize);
  }

  // Gives the kept blocks back to the heap; blocks given later go there too.
  void Close() noexcept {
    FClosed = true;
    while (FFree != nullptr) {
      MORVAT_UNPOISON(FFree, FBlockSize);
      TFreeBlock* block = FFree;
      FFree = block->Next;
      ::operator delete(block);
    }
    FCount = 0;
  }

 private:
  // The link lies inside the free block itself, so the list needs no memory of its own, but a
  // block must be at least as large as a pointer.
  struct TFreeBlock {
    TFreeBlock* Next;
  };
  static void CloseWhenThreadEnds() noexcept;

  std::size_t FBlockSize;
  std::size_t FMaxBlocks;
  TFreeBlock* FFree = nullptr;
  std::size_t FCount = 0;
  bool FArmed = false;   // CloseWhenThreadEnds was called
  bool FClosed = false;  // the thread is ending
};

// A thread keeps up to this many bytes of each kind: the nodes of a tree of
// some 1,600 nodes and 512 value buffers.
constexpr std::size_t KeptBytesPerKind = std::size_t{512} << 10;

// Both lists are limited by bytes, not by count: 524,288 / 1024 gives the 512 value buffers, and
// the number of nodes follows sizeof(TMORVATExprToken) when fields are added.
thread_local constinit TKeptBlocks KeptNodes{sizeof(TMORVATExprToken),
                                             KeptBytesPerKind / sizeof(TMORVATExprToken)};
thread_local constinit TKeptBlocks KeptValueBuffers{MinValueBufferSize,
                                                    KeptBytesPerKind / MinValueBufferSize};

// The first call in a thread constructs the closer, whose destructor then runs at thread end. It
// closes both lists, whichever of them called; a later call from the other list finds the closer
// already made.
void TKeptBlocks::CloseWhenThreadEnds() noexcept {
  struct TCloser {
    ~TCloser() {
      KeptNodes.Close();
      KeptValueBuffers.Close();
    }
  };
  thread_local TCloser closer;
  (void)closer;
}

// A zero-filled value buffer of Size bytes, and back.
std::uint8_t* NewValueBuffer(std::int32_t Size) {
  const auto size = static_cast<std::size_t>(Size);
  // The exact size decides between the kept blocks and the heap. DeleteValueBuffer makes the same
  // choice from the size it is given, so that must be the size the buffer was made with.
  void* buffer = Size == MinValueBufferSize ? KeptValueBuffers.Take() : ::operator new(size);
  return static_cast<std::uint8_t*>(std::memset(buffer, 0, size));
}

void DeleteValueBuffer(std::uint8_t* Buffer, std::int32_t Size) noexcept {
  if (Buffer == nullptr) return;
  if (Size == MinValueBufferSize)
    KeptValueBuffers.Give(Buffer);
  else
    ::operator delete(Buffer);
}

// ---- Writing packed items

class TPackedNodeWriter {
 public:
  // Checks no bounds: the vector must already reach to the end of the node, which CopyToBuffer
  // ensures by resizing it first. The writer must not outlive the vector.
  TPackedNodeWriter(std::vector<std::uint8_t>& Buffer, std::int32_t Position)
      : FBuffer(Buffer), FPos(static_cast<std::size_t>(Position)) {}

  void Item(const void* Data, std::size_t Length) {
    StoreLE<std::uint32_t>(&FBuffer[FPos], static_cast<std::uint32_t>(Length));
    FPos += 4;
    if (Length > 0) std::memcpy(&FBuffer[FPos], Data, Length);
    FPos += Length;
  }
  void Text(const std::string& Value) { Item(Value.data(), Value.size()); }
  // An item of Length bytes: the Available bytes at Data, then zeros.
  void Padded(const void* Data, std::size_t Available, std::size_t Length) {
    StoreLE<std::uint32_t>(&FBuffer[FPos], static_cast<std::uint32_t>(Length));
    FPos += 4;
    // With 1024 bytes available and a length of 2000, 1024 bytes are copied and 976 zeros follow.
    // With nothing available Data may be nil, as memcpy is then skipped.
    const std::size_t copied = Available < Length ? Available : Length;
    if (copied > 0) std::memcpy(&FBuffer[FPos], Data, copied);
    if (Length > copied) std::memset(&FBuffer[FPos + copied], 0, Length - copied);
    FPos += Length;
  }
  template <class T>
  void Fixed(T Value) {
    std::uint8_t bytes[sizeof(T)];
    StoreLE<T>(bytes, Value);
    Item(bytes, sizeof(T));
  }
  void Flag(bool Value) { Fixed<std::uint8_t>(Value ? 1 : 0); }

 private:
  std::vector<std::uint8_t>& FBuffer;
  std::size_t FPos;
};

// ---- Reading packed items: never past the buffer; any damage raises 15002.

class TPackedNodeReader {
 public:
  TPackedNodeReader(const std::uint8_t* Buffer, std::int32_t BufferSize, std::int32_t Position)
      : FBuffer(Buffer), FSize(BufferSize), FPos(Position) {
    // From here on 0 <= FPos <= FSize holds, so Remaining() is never negative and its cast to
    // unsigned in Item is exact.
    if (Buffer == nullptr || BufferSize < 0 || Position < 0 || Position > BufferSize)
      RaisePackedTreeDamaged();
  }

  std::int32_t Position() const { return FPos; }
  std::int32_t Remaining() const { return FSize - FPos; }

  // The next item's bytes.
  const std::uint8_t* Item(std::int32_t& Length) {
    if (Remaining() < 4) RaisePackedTreeDamaged();
    const std::uint32_t length = LoadLE<std::uint32_t>(FBuffer + FPos);
    FPos += 4;
    // Compared as unsigned: a length of 0xFFFFFFFF is then too large instead of turning into -1.
    // After this test the length fits a signed 32-bit number.
    if (length > static_cast<std::uint32_t>(Remaining())) RaisePackedTreeDamaged();
    // Points into the caller's buffer without copying, so it is valid no longer than that buffer.
    const std::uint8_t* data = FBuffer + FPos;
    Length = static_cast<std::int32_t>(length);
    FPos += Length;
    return data;
  }
  std::string Text() {
    std::int32_t length;
    const std::uint8_t* data = Item(length);
    return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
  // An item of exactly the field's width.
  template <class T>
  T Fixed() {
    std::int32_t length;
    const std::uint8_t* data = Item(length);
    // The width is tested before the load, which reads sizeof(T) bytes whatever the item's length
    // says.
    if (length != static_cast<std::int32_t>(sizeof(T))) RaisePackedTreeDamaged();
    return LoadLE<T>(data);
  }
  bool Flag() { return Fixed<std::uint8_t>() != 0; }

 private:
  const std::uint8_t* FBuffer;
  std::int32_t FSize;
  std::int32_t FPos;
};

}  // namespace

// The two numberings overlap, so a kind must be converted exactly once: etFIELD is 5 here and 4 in
// the old numbering, while 4 here is etEXTBINARY, which becomes 12. Kinds 0 to 3 are the same in
// both.
std::uint8_t ConvertTokenTypeToLegacy(std::uint8_t TokenType) {
  switch (TokenType) {
    case etEXTBINARY:
      return 12;
    case etFIELD:
      return 4;
    case etCONST:
      return 5;
    case etTUPLE:
      return 6;
    case etFUNC:
      return 10;
    default:
      return TokenType;
  }
}

// Without this step an old 5, a constant, would pass for a column, and an old 12 would fail the
// range check in CopyFromBuffer.
std::uint8_t ConvertTokenTypeFromLegacy(std::uint8_t TokenType) {
  switch (TokenType) {
    case 4:
      return etFIELD;
    case 5:
      return etCONST;
    case 6:
      return etTUPLE;
    case 10:
      return etFUNC;
    case 12:
      return etEXTBINARY;
    default:
      return TokenType;
  }
}

// Declared noreturn: the callers carry on after their checks as if the condition held, so
// RaiseError must not come back.
void RaisePackedTreeDamaged() {
  GetEngineManager().RaiseError(ErrUncompressing);
}

void RaisePackedTreeInvalid() {
  GetEngineManager().RaiseError(ErrInvalidRequest);
}

// ---------------------------------------------------------------------------

TMORVATExprToken::TMORVATExprToken() {
  // 513 is rounded up to 1024. As FValue is still nil, this merely records the size and takes no
  // memory.
  SetValueBufferSize(513);
}

TMORVATExprToken::~TMORVATExprToken() {
  DeleteValueBuffer(FValue, FValueBufferSize);
}

// A derived class of another size does not fit the kept blocks and goes to the heap. The
// destructor is virtual, so operator delete receives the size of the object's real class and makes
// the same choice.
void* TMORVATExprToken::operator new(std::size_t Size) {
  return Size == sizeof(TMORVATExprToken) ? KeptNodes.Take() : ::operator new(Size);
}

void TMORVATExprToken::operator delete(void* Block, std::size_t Size) noexcept {
  if (Block == nullptr) return;
  if (Size == sizeof(TMORVATExprToken))
    KeptNodes.Give(Block);
  else
    ::operator delete(Block);
}

// Sets the size that Value() will make, or replaces a buffer already made. Pointers obtained from
// Value() earlier are invalid once the buffer has been replaced or freed.
void TMORVATExprToken::SetValueBufferSize(std::int32_t Value) {
  if (Value <= 0) {
    DeleteValueBuffer(FValue, FValueBufferSize);
    FValue = nullptr;
    FValueBufferSize = 0;
    return;
  }
  // With a buffer of 4000 bytes, a request of 513 shrinks it to 1024, one of 3000 leaves it at
  // 4000 and one of 5000 grows it to 5000.
  const std::int32_t size = Value <= MinValueBufferSize ? MinValueBufferSize : Value;
  if (size == FValueBufferSize) return;
  if (size < FValueBufferSize && size != MinValueBufferSize) return;  // never shrinks above 1024
  // A buffer not made yet is all zeros at any size: it stays to be made.
  if (FValue != nullptr) {
    // The new buffer is made before the old one is given up, so a failed allocation leaves the
    // node as it was.
    std::uint8_t* buffer = NewValueBuffer(size);
    std::memcpy(buffer, FValue,
                static_cast<std::size_t>(size < FValueBufferSize ? size : FValueBufferSize));
    // Needs the old size, which is why FValueBufferSize is updated afterwards.
    DeleteValueBuffer(FValue, FValueBufferSize);
    FValue = buffer;
  }
  FValueBufferSize = size;
}

// Called by Value() while FValue is nil; called with a buffer in place it would leak that one.
// FValue is mutable so that a const node can make its buffer too.
std::uint8_t* TMORVATExprToken::MakeValueBuffer() const {
  if (FValueBufferSize <= 0) return nullptr;
  FValue = NewValueBuffer(FValueBufferSize);
  return FValue;
}

void TMORVATExprToken::SetDataSize(std::int32_t Value) {
  // An unchanged size leaves the buffer alone, even one that was released through
  // SetValueBufferSize(0).
  if (Value == FDataSize) return;
  // The buffer comes first, so that DataSize keeps its old value if the allocation fails. A size
  // of 0 asks for 1 byte, since a request of 0 would free the buffer.
  SetValueBufferSize(Value < 1 ? 1 : Value);
  FDataSize = Value;
}

TMORVATExprToken* TMORVATExprToken::GetArgumentExpToken(std::int32_t Index) const {
  if (Index < 0 || Index >= FArgumentExpTokens.Count()) return nullptr;
  return static_cast<TMORVATExprToken*>(FArgumentExpTokens.GetObject(Index));
}

void TMORVATExprToken::SetArgumentExpToken(std::int32_t Index, TMORVATExprToken* Value) {
  if (Index < 0) return;
  // Setting index 4 in a list of 2 makes it 5 long, with entries 2 and 3 left nil; readers of the
  // arguments have to expect such gaps.
  if (Index >= FArgumentExpTokens.Count()) FArgumentExpTokens.SetCount(Index + 1);
  FArgumentExpTokens.SetObject(Index, Value);
}

bool TMORVATExprToken::CheckBitmap() {
  if (FBitmap != nullptr) return false;
  FBitmap = std::make_unique<TMORVATSparseBitmap>(/*Minimal=*/true);
  return true;
}

// ---- Copies and comparisons

void TMORVATExprToken::CopyValue(const TMORVATExprToken& Other) {
  if (&Other == this) return;
  // Afterwards this buffer is at least as large as the other's, so the copy below fits. If the
  // other has released its buffer, this one is released too.
  SetValueBufferSize(Other.FValueBufferSize);
  // The other's whole buffer; one not made yet is zeros, which this node's
  // buffer holds already while it is not made either.
  if (Other.FValue != nullptr) {
    std::memcpy(Value(), Other.FValue, static_cast<std::size_t>(Other.FValueBufferSize));
  } else if (FValue != nullptr) {
    std::memset(FValue, 0, static_cast<std::size_t>(Other.FValueBufferSize));
  }
  FIsNull = Other.FIsNull;
  FInvalidValue = Other.FInvalidValue;
  FDataType = Other.FDataType;
  FSubType = Other.FSubType;
  // Stored directly, because SetDataSize would size the buffer anew and give one back to a node
  // that has just released its own.
  FDataSize = Other.FDataSize;
  FDataDecimals = Other.FDataDecimals;
}

// Afterwards both nodes point to the same operands and arguments, so a tree operation must replace
// the links in one of them before it frees both.
void TMORVATExprToken::Copy(const TMORVATExprToken& Other) {
  if (&Other == this) return;
  FTokenLiteral = Other.FTokenLiteral;
  FTokenType = Other.FTokenType;
  FTokenOperator = Other.FTokenOperator;
  FOptimizeLevel = Other.FOptimizeLevel;
  FOptimizeCount = Other.FOptimizeCount;
  FOptimizeCost = Other.FOptimizeCost;
  FLevel = Other.FLevel;
  FFieldName = Other.FFieldName;
  FFieldNumber = Other.FFieldNumber;
  FSourceAlias = Other.FSourceAlias;
  FDataSource = Other.FDataSource;
  FSourceObject = Other.FSourceObject;
  FIsParameter = Other.FIsParameter;
  CopyValue(Other);
  FPartialLength = Other.FPartialLength;
  FCaseInsensitive = Other.FCaseInsensitive;
  FDescending = Other.FDescending;
  FUpperExpToken = Other.FUpperExpToken;
  FLeftExpToken = Other.FLeftExpToken;
  FRightExpToken = Other.FRightExpToken;
  FArgumentExpTokens.Assign(Other.FArgumentExpTokens);
}

void TMORVATExprToken::CopyAttributes(const TMORVATExprToken& Other) {
  FIsNull = true;
  FInvalidValue = Other.FInvalidValue;
  FDataType = Other.FDataType;
  FSubType = Other.FSubType;
  FDataDecimals = Other.FDataDecimals;
  // Depends on the type copied just above. Size 1 is an empty text, its terminator alone.
  SetDataSize(IsTextValue(FDataType, FSubType) ? 1 : 0);
  // SetDataSize keeps the old contents, and does nothing at all when the size is unchanged, so the
  // previous value has to be cleared here.
  if (FValue != nullptr) std::memset(FValue, 0, static_cast<std::size_t>(FValueBufferSize));
}

bool TMORVATExprToken::Compare(const TMORVATExprToken& Other) const {
  if (FTokenType != Other.FTokenType || FTokenOperator != Other.FTokenOperator ||
      AnsiUpperCase(FFieldName) != AnsiUpperCase(Other.FFieldName) ||
      CompareTextNoCase(FSourceAlias, Other.FSourceAlias) != 0 ||
      FPartialLength != Other.FPartialLength || FCaseInsensitive != Other.FCaseInsensitive ||
      FDescending != Other.FDescending || FDataType != Other.FDataType ||
      FSubType != Other.FSubType || FDataSize != Other.FDataSize ||
      FDataDecimals != Other.FDataDecimals) {
    return false;
  }
  if (FTokenType == etCONST && Other.FTokenType == etCONST) {
    if (FIsNull != Other.FIsNull) return false;
    // Both sizes are known to be equal by now, so one length serves for both buffers.
    if (FDataSize > 0 &&
        std::memcmp(Value(), Other.Value(), static_cast<std::size_t>(FDataSize)) != 0)
      return false;
  }
  return true;
}

// Size is looked at for strings and BLOBs alone; for the other types Buffer must hold the full
// width, such as 4 bytes for a date or 8 for a timestamp. The null flag is not consulted, so a
// caller has to deal with NULL itself.
bool TMORVATExprToken::CompareValue(const void* Buffer, std::int32_t Size) const {
  const std::uint8_t* own = Value();
  if (Buffer == nullptr || own == nullptr) return false;
  switch (FDataType) {
    case dtString:
    case dtBlob:
      return Size == FDataSize &&
             (FDataSize <= 0 || std::memcmp(own, Buffer, static_cast<std::size_t>(FDataSize)) == 0);
    case dtDate:
    case dtInteger:
      return LoadLE<std::int32_t>(own) == LoadLE<std::int32_t>(Buffer);
    case dtSmallInt:
    case dtWord:
      // Equality of the 16 bits does not depend on the sign, so one unsigned load serves both
      // types.
      return LoadLE<std::uint16_t>(own) == LoadLE<std::uint16_t>(Buffer);
    case dtBoolean:
      return NormalizeBoolWord(LoadLE<std::uint16_t>(own)) ==
             NormalizeBoolWord(LoadLE<std::uint16_t>(Buffer));
    case dtFloat:
    case dtTimestamp:
      // Compared as numbers, not bytes: 0.0 equals -0.0, and a NaN differs even from itself.
      return LoadLE<double>(own) == LoadLE<double>(Buffer);
    case dtBCD:
      try {
        return BcdToCurrency(own) == BcdToCurrency(Buffer);
      } catch (const rtl::Exception&) {
        return false;
      }
    case dtLargeInt:
      return LoadLE<std::int64_t>(own) == LoadLE<std::int64_t>(Buffer);
    default:
      return false;
  }
}

// ---- Parameters

namespace {

bool IsLongString(TMORVATDataType DataType, std::int32_t DataSize) {
  // DataSize includes the terminator: 513 means 512 characters and stays a string, 514 means 513
  // characters and becomes a memo.
  return DataType == dtString && DataSize - 1 > MaxParamStringLength;
}

}  // namespace

// The parameter's type, sub-type, size and data all rest on IsLongString, so they describe the
// same form; a new limit belongs there and not in one of them.
TMORVATDataType TMORVATExprToken::GetParamDataType() const {
  return IsLongString(FDataType, FDataSize) ? dtBlob : FDataType;
}

TMORVATSubType TMORVATExprToken::GetParamSubType() const {
  return IsLongString(FDataType, FDataSize) ? sbMemo : FSubType;
}

std::int32_t TMORVATExprToken::GetParamDataSize() const {
  if (IsLongString(FDataType, FDataSize) || FDataType == dtBlob) return ParamBlobSlotSize;
  return FDataSize;
}

// Buffer must have room for GetParamDataSize() bytes. BlobCopy owns the copied bytes, and whoever
// holds it must keep it as long as the parameter is in use.
void TMORVATExprToken::GetParamData(void* Buffer, TMORVATMemoryPtr& BlobCopy) const {
  // Frees a copy left from an earlier call, and leaves nil for NULL and for values that are not
  // BLOBs.
  BlobCopy.reset();
  const bool longString = IsLongString(FDataType, FDataSize);
  if (!longString && FDataType != dtBlob) {
    if (FDataSize > 0) std::memcpy(Buffer, Value(), static_cast<std::size_t>(FDataSize));
    return;
  }
  std::int32_t length = 0;
  if (!FIsNull) {
    // A long string of DataSize 601 sends 601 bytes, its terminator included, while a memo of the
    // same size sends 600. A memo of size 0 would give -1, which the next line raises to 0.
    length = (!longString && FSubType == sbMemo) ? FDataSize - 1 : FDataSize;
    if (length < 0) length = 0;
    // At least one byte, because malloc(0) may return nil and would look like a failed allocation.
    // An empty value thus has a copy while NULL has none, though both have length 0.
    BlobCopy.reset(std::malloc(static_cast<std::size_t>(length > 0 ? length : 1)));
    if (BlobCopy == nullptr) throw std::bad_alloc();
    if (length > 0) std::memcpy(BlobCopy.get(), Value(), static_cast<std::size_t>(length));
  }
  auto* slot = static_cast<std::uint8_t*>(Buffer);
  StoreLE<std::int32_t>(slot, length);
  StoreLE<std::uint32_t>(slot + 4, 0);
}

// ---- Packing

std::int64_t TMORVATExprToken::GetTotalPackSize() const {
  // The fixed 111 bytes are 19 lengths of 4, which make 76, and 35 bytes of fixed-width fields. A
  // literal of 5, a column name of 5 and a value of 9 bytes give 130.
  return PackedNodeFixedSize + static_cast<std::int64_t>(FTokenLiteral.size()) +
         static_cast<std::int64_t>(FFieldName.size()) + (FDataSize > 0 ? FDataSize : 0);
}

std::int32_t TMORVATExprToken::CopyToBuffer(std::vector<std::uint8_t>& Buffer,
                                            std::int32_t Position, bool LegacyTokenTypes) {
  // Summed in 64 bits, so that a position near the 32-bit limit cannot wrap round before it is
  // tested.
  const std::int64_t end = static_cast<std::int64_t>(Position) + GetTotalPackSize();
  if (Position < 0 || end > std::numeric_limits<std::int32_t>::max()) throw std::bad_alloc();
  if (Buffer.size() < static_cast<std::size_t>(end)) Buffer.resize(static_cast<std::size_t>(end));
  FPackPos = Position;

  // A negative size travels as 0, just as GetTotalPackSize counted it; otherwise the writer would
  // not end at the computed position.
  const std::int32_t dataSize = FDataSize > 0 ? FDataSize : 0;
  TPackedNodeWriter writer(Buffer, Position);
  writer.Text(FTokenLiteral);
  writer.Fixed<std::uint8_t>(LegacyTokenTypes ? ConvertTokenTypeToLegacy(FTokenType)
                                              : static_cast<std::uint8_t>(FTokenType));
  writer.Fixed<std::uint8_t>(FTokenOperator);
  writer.Fixed<std::uint8_t>(FOptimizeLevel);
  writer.Text(FFieldName);
  writer.Fixed<std::uint16_t>(FFieldNumber);
  writer.Fixed<std::int32_t>(dataSize);
  // Bytes past a buffer released on purpose, and all of one not made yet,
  // travel as the zeros they stand for.
  writer.Padded(FValue, FValue != nullptr ? static_cast<std::size_t>(FValueBufferSize) : 0,
                static_cast<std::size_t>(dataSize));
  writer.Flag(FIsNull);
  writer.Fixed<std::int32_t>(FPartialLength);
  writer.Flag(FCaseInsensitive);
  writer.Flag(FDescending);
  writer.Fixed<std::uint8_t>(FDataType);
  writer.Fixed<std::uint8_t>(FSubType);
  writer.Fixed<std::uint8_t>(FDataDecimals);
  // The offsets are written as they stand now, so they must be set before this call. They do not
  // affect the node's size: once they are known, it can be written again at the same position over
  // its first form.
  writer.Fixed<std::int32_t>(FLeftPackOffset);
  writer.Fixed<std::int32_t>(FRightPackOffset);
  writer.Fixed<std::int32_t>(FArgumentExpTokens.Count());
  writer.Fixed<std::int32_t>(FArgumentsPackOffset);
  return static_cast<std::int32_t>(end);
}

// Fields are stored as they are read, so after an error the node holds a mixture of new and old
// ones. The operand links are not touched: the caller makes the children from the offsets and the
// argument count.
std::int32_t TMORVATExprToken::CopyFromBuffer(const std::uint8_t* Buffer, std::int32_t BufferSize,
                                              std::int32_t Position, bool LegacyTokenTypes) {
  TPackedNodeReader reader(Buffer, BufferSize, Position);
  FUnpackPos = Position;

  FTokenLiteral = reader.Text();
  std::uint8_t tokenType = reader.Fixed<std::uint8_t>();
  // Converted before the range check, which knows the current numbering.
  if (LegacyTokenTypes) tokenType = ConvertTokenTypeFromLegacy(tokenType);
  const std::uint8_t tokenOperator = reader.Fixed<std::uint8_t>();
  const std::uint8_t optimizeLevel = reader.Fixed<std::uint8_t>();
  if (tokenType >= ExprTokenTypeCount || tokenOperator >= ExprOperatorCount ||
      optimizeLevel >= OptimizeLevelCount) {
    RaisePackedTreeInvalid();
  }
  FTokenType = static_cast<TMORVATExprTokenType>(tokenType);
  FTokenOperator = static_cast<TMORVATExprOperator>(tokenOperator);
  FOptimizeLevel = static_cast<TMORVATOptimizeLevel>(optimizeLevel);
  FFieldName = reader.Text();
  FFieldNumber = reader.Fixed<std::uint16_t>();

  const std::int32_t dataSize = reader.Fixed<std::int32_t>();
  if (dataSize < 0) RaisePackedTreeInvalid();
  std::int32_t valueLength;
  const std::uint8_t* value = reader.Item(valueLength);
  // The item is known to lie inside the buffer, so with this test a huge DataSize in a short
  // buffer fails before memory is allocated for it.
  if (valueLength != dataSize) RaisePackedTreeDamaged();
  SetValueBufferSize(dataSize < 1 ? 1 : dataSize);
  FDataSize = dataSize;
  // The buffer holds at least dataSize bytes; the rest is zeroed.
  if (dataSize > 0) {
    std::uint8_t* own = Value();
    std::memcpy(own, value, static_cast<std::size_t>(dataSize));
    // The buffer may be larger than asked for: with 4000 bytes kept from before and 1500 read, the
    // remaining 2500 are cleared of the old value.
    std::memset(own + dataSize, 0, static_cast<std::size_t>(FValueBufferSize - dataSize));
  } else if (FValue != nullptr) {
    std::memset(FValue, 0, static_cast<std::size_t>(FValueBufferSize));
  }

  FIsNull = reader.Flag();
  FPartialLength = reader.Fixed<std::int32_t>();
  FCaseInsensitive = reader.Flag();
  FDescending = reader.Flag();
  FDataType = reader.Fixed<std::uint8_t>();
  FSubType = reader.Fixed<std::uint8_t>();
  FDataDecimals = reader.Fixed<std::uint8_t>();
  FLeftPackOffset = reader.Fixed<std::int32_t>();
  FRightPackOffset = reader.Fixed<std::int32_t>();
  const std::int32_t argumentCount = reader.Fixed<std::int32_t>();
  FArgumentsPackOffset = reader.Fixed<std::int32_t>();
  // Every argument takes at least one node after this one: a count beyond
  // the nodes the whole buffer could hold is no tree's, one beyond what is
  // left of it announces bytes that are not there.
  if (argumentCount < 0 || argumentCount > BufferSize / PackedNodeFixedSize)
    RaisePackedTreeInvalid();
  // In a buffer of 1110 bytes, room for 10 nodes, a count of 11 is invalid. After a first node of
  // 111 bytes 999 are left, room for 9, so a count of 10 is damage and 9 passes. This also bounds
  // the list made below.
  if (argumentCount > reader.Remaining() / PackedNodeFixedSize) RaisePackedTreeDamaged();
  // Cleared first, so that no argument from an earlier use of the node remains among the nil
  // entries.
  FArgumentExpTokens.Clear();
  FArgumentExpTokens.SetCount(argumentCount);

  // Text from a peer is kept terminated within its size.
  if (IsTextValue(FDataType, FSubType) && dataSize > 0) Value()[dataSize - 1] = 0;
  return reader.Position();
}

// ---- Node tests

bool IsCaseFunctionToken(const TMORVATExprToken* Token) {
  return Token != nullptr && Token->TokenType() == etFUNC &&
         (Token->TokenOperator() == eoUPPER || Token->TokenOperator() == eoLOWER);
}

// Accepts UPPER(Name), but not UPPER(LOWER(Name)), whose argument is a function node, nor an UPPER
// whose argument entry is still nil.
bool IsCaseFunctionOfColumn(const TMORVATExprToken* Token) {
  if (!IsCaseFunctionToken(Token) || Token->ArgumentCount() != 1) return false;
  const TMORVATExprToken* argument = Token->GetArgumentExpToken(0);
  return argument != nullptr && argument->TokenType() == etFIELD;
}

bool IsTextSearchToken(const TMORVATExprToken* Token) {
  return Token != nullptr && Token->TokenType() == etFUNC && Token->TokenOperator() == eoTEXTSEARCH;
}

}  // namespace morvat
