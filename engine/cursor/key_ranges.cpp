#include "engine/cursor/key_ranges.h"

#include <algorithm>
#include <cstring>

#include "engine/base/index_definition.h"
#include "engine/base/key_encoding.h"
#include "engine/storage/session_manager.h"

namespace morvat {

namespace {

using TKey = std::vector<std::uint8_t>;

// A walk that keeps finding the table changed by another process gives up.
constexpr int MaxScanRestarts = 16;

// The value's bytes of a constant, no more than its buffer holds.
std::size_t ConstantSize(const TMORVATExprToken& Constant) {
  if (Constant.Value() == nullptr || Constant.DataSize() <= 0) return 0;
  return static_cast<std::size_t>(std::min(Constant.DataSize(), Constant.ValueBufferSize()));
}

// Whether a string constant holds the empty text.
bool IsEmptyText(const TMORVATExprToken& Constant) {
  return ConstantSize(Constant) == 0 || Constant.Value()[0] == 0;
}

bool IsEmpty(TMORVATSparseBitmap& Bitmap) {
  std::int32_t bit = 0;
  return !Bitmap.NextBitSet(bit);
}

}  // namespace

// The keys from Begin to End, both included, each of the active index's key
// size (every key written here is written over that size and read over it
// alone): a statement run again and again makes these at each run.
struct TMORVATKeyRanges::TRange {
  explicit TRange(std::size_t KeySize) : Begin(KeySize), End(KeySize) {}
  TKey Begin;
  TKey End;
};

// A condition's records: the keys of Include, less the keys of Exclude, a
// range inside Include. No Include: no record.
struct TMORVATKeyRanges::TRanges {
  explicit TRanges(std::size_t KeySize) : Include(KeySize), Exclude(KeySize) {}
  bool HasInclude = false;
  bool HasExclude = false;
  TRange Include;
  TRange Exclude;
};

// Makes the key ranges of sets of values of the first key field of the
// active index. In key order an ascending field's keys are the NULL keys
// (not-null byte 0), then the values from the smallest; a descending
// field's keys are the values from the largest, then the NULL keys.
class TMORVATKeyRanges::TRangeMaker {
 public:
  TRangeMaker(const TMORVATKeyBuilder& Keys, std::uint32_t LocaleID)
      : FKeys(Keys),
        FField(Keys.KeyFieldDefinition(0)),
        FLocaleID(LocaleID),
        FFieldKeySize(static_cast<std::int32_t>(GetFieldKeySize(FField))),
        FDescending(Keys.Definition().KeyDescendingFields[0]) {}

  bool IsString() const { return FField.DataType == dtString; }
  std::int32_t FieldKeySize() const { return FFieldKeySize; }

  // The compare length of a value: its not-null byte and PartialLength
  // characters, or the whole field.
  std::int32_t CompareLength(std::int32_t PartialLength) const {
    return PartialLength > 0 ? PartialLength + 1 : FFieldKeySize + 1;
  }

  // Key := not-null byte 1 and the constant's value as a record stores it,
  // in key form; the rest of the key zero.
  void ValueKey(const TMORVATExprToken& Constant, std::uint8_t* Key) const {
    // The field's bytes as a record holds them: the constant cut to the
    // field's size (a string then has no terminator within it, and its key
    // form is cut there too) and zeros after it.
    std::vector<std::uint8_t> stored(std::max<std::size_t>(FField.DataSize, 64) + 1, 0);
    std::memcpy(stored.data(), Constant.Value(),
                std::min<std::size_t>(ConstantSize(Constant), FField.DataSize));
    std::memset(Key, 0, FKeys.KeySize());
    Key[0] = 1;
    EncodeKeyField(FField, stored.data(), Key, FLocaleID, FKeys.Definition().KeyCaseInsensitive);
  }

  // Range := the keys of the values from Low to High (each a value key
  // compared over Length bytes; null: from the smallest value, to the
  // largest), with WithNulls also the NULL keys, which lie next to the
  // smallest values. NullsOnly: the NULL keys alone.
  void Interval(TRange& Range, bool WithNulls, const std::uint8_t* Low, const std::uint8_t* High,
                std::int32_t Length, bool NullsOnly = false) const {
    const bool nullsFirst = !FDescending;
    SetEnd(Range.Begin.data(), nullsFirst ? WithNulls : NullsOnly, nullsFirst ? Low : High, Length,
           /*HighEnd=*/false);
    SetEnd(Range.End.data(), nullsFirst ? NullsOnly : WithNulls, nullsFirst ? High : Low, Length,
           /*HighEnd=*/true);
  }
  void Nulls(TRange& Range) const { Interval(Range, true, nullptr, nullptr, 1, true); }
  void Values(TRange& Range) const { Interval(Range, false, nullptr, nullptr, 1); }
  void Everything(TRange& Range) const { Interval(Range, true, nullptr, nullptr, 1); }

 private:
  // One end of a range: that of the NULL keys (AtNulls), else that of the
  // keys agreeing with Value, else that of the values.
  void SetEnd(std::uint8_t* Key, bool AtNulls, const std::uint8_t* Value, std::int32_t Length,
              bool HighEnd) const {
    if (AtNulls)
      GroupBound(Key, /*NotNull=*/0, HighEnd);
    else if (Value != nullptr)
      ValueBound(Key, Value, Length, HighEnd);
    else
      GroupBound(Key, /*NotNull=*/1, HighEnd);
  }
  // The first (last) key of the NULL keys or of the values.
  void GroupBound(std::uint8_t* Key, std::uint8_t NotNull, bool HighEnd) const {
    std::memset(Key, 0, FKeys.KeySize());
    Key[0] = NotNull;
    Pad(Key, 1, HighEnd);
  }
  // The first (last) key that agrees with Value over Length bytes.
  void ValueBound(std::uint8_t* Key, const std::uint8_t* Value, std::int32_t Length,
                  bool HighEnd) const {
    std::memcpy(Key, Value, FKeys.KeySize());
    Pad(Key, Length, HighEnd);
  }
  void Pad(std::uint8_t* Key, std::int32_t Length, bool HighEnd) const {
    if (HighEnd)
      FKeys.FillKeyRemainderHigh(Key, Length);
    else
      FKeys.FillKeyRemainderLow(Key, Length);
  }

  const TMORVATKeyBuilder& FKeys;
  const TMORVATFieldDefinition& FField;
  const std::uint32_t FLocaleID;
  const std::int32_t FFieldKeySize;
  const bool FDescending;
};

TMORVATKeyRanges::TMORVATKeyRanges(TMORVATCursor& Cursor) : FCursor(Cursor) {}

TMORVATKeyRanges::~TMORVATKeyRanges() = default;

std::size_t TMORVATKeyRanges::KeyBytes() const {
  return std::max<std::size_t>(FCursor.Keys().KeySize(), 1);
}

TMORVATKeyRanges::TRangeMaker TMORVATKeyRanges::Maker() const {
  return TRangeMaker(FCursor.Keys(), static_cast<std::uint32_t>(FCursor.LocaleID()));
}

void TMORVATKeyRanges::ComparisonRanges(TMORVATExprOperator Operator, std::int32_t PartialLength,
                                        const TMORVATExprToken* ConstantToken,
                                        TRanges& Ranges) const {
  const TRangeMaker maker = Maker();
  const bool isString = maker.IsString();
  const bool isNull = ConstantToken == nullptr || ConstantToken->IsNull();
  // Strings order by their text, in which NULL is the empty text.
  const bool noText = isNull || (isString && IsEmptyText(*ConstantToken));
  const bool partial = isString && PartialLength > 0 && (Operator == eoEQ || Operator == eoNE);
  // A prefix longer than the field's text never matches.
  const bool prefixFits = !partial || PartialLength < maker.FieldKeySize();
  const std::int32_t length = maker.CompareLength(partial ? PartialLength : 0);
  TKey value(KeyBytes());
  if (!isNull) maker.ValueKey(*ConstantToken, value.data());

  Ranges.HasInclude = true;
  Ranges.HasExclude = false;
  // A strict comparison: the range of its bound less the bound's own keys.
  const auto lessEqual = [&] {
    Ranges.HasExclude = true;
    maker.Interval(Ranges.Exclude, false, value.data(), value.data(), length);
  };
  switch (Operator) {
    case eoEQ:
      if (isNull)
        maker.Nulls(Ranges.Include);
      else if (prefixFits)
        maker.Interval(Ranges.Include, false, value.data(), value.data(), length);
      else
        Ranges.HasInclude = false;
      return;
    case eoNE:
      if (isNull) return maker.Values(Ranges.Include);
      maker.Everything(Ranges.Include);
      if (prefixFits) lessEqual();
      return;
    case eoGT:
    case eoGE:
      if (noText) {
        // > NULL: every string with a text; >= NULL: every string, but
        // only NULL numbers.
        if (Operator == eoGE)
          isString ? maker.Everything(Ranges.Include) : maker.Nulls(Ranges.Include);
        else if (isString)
          maker.Values(Ranges.Include);
        else
          Ranges.HasInclude = false;
        return;
      }
      maker.Interval(Ranges.Include, false, value.data(), nullptr, length);
      if (Operator == eoGT) lessEqual();
      return;
    case eoLT:
    case eoLE:
      if (noText) {
        // < NULL: nothing; <= NULL: the NULLs.
        if (Operator == eoLE)
          maker.Nulls(Ranges.Include);
        else
          Ranges.HasInclude = false;
        return;
      }
      // NULL strings are the empty text, below every other.
      maker.Interval(Ranges.Include, isString, nullptr, value.data(), length);
      if (Operator == eoLT) lessEqual();
      return;
    default:
      Ranges.HasInclude = false;
      return;
  }
}

void TMORVATKeyRanges::BetweenRanges(const TMORVATExprToken* HighToken,
                                     const TMORVATExprToken* LowToken, TRanges& Ranges) const {
  const TRangeMaker maker = Maker();
  const bool isString = maker.IsString();
  const auto noValue = [isString](const TMORVATExprToken* Token) {
    return Token == nullptr || Token->IsNull() || (isString && IsEmptyText(*Token));
  };
  const bool lowMissing = noValue(LowToken);
  const bool highMissing = noValue(HighToken);
  Ranges.HasInclude = true;
  Ranges.HasExclude = false;
  if (lowMissing && highMissing) return maker.Nulls(Ranges.Include);
  // A number is never >= or <= NULL; a string's text <= '' only when NULL.
  if (highMissing || (lowMissing && !isString)) {
    Ranges.HasInclude = false;
    return;
  }
  TKey high(KeyBytes());
  maker.ValueKey(*HighToken, high.data());
  const std::int32_t length = maker.CompareLength(0);
  if (lowMissing) return maker.Interval(Ranges.Include, true, nullptr, high.data(), length);
  TKey low(KeyBytes());
  maker.ValueKey(*LowToken, low.data());
  maker.Interval(Ranges.Include, false, low.data(), high.data(), length);
}

void TMORVATKeyRanges::BuildComparisonBitmap(TMORVATSparseBitmap& Bitmap,
                                             TMORVATExprOperator Operator,
                                             std::int32_t PartialLength,
                                             const TMORVATExprToken* ConstantToken) {
  TRanges ranges(KeyBytes());
  ComparisonRanges(Operator, PartialLength, ConstantToken, ranges);
  ScanRanges(ranges, Bitmap);
}

void TMORVATKeyRanges::BuildBetweenBitmap(TMORVATSparseBitmap& Bitmap, TMORVATExprOperator Operator,
                                          const TMORVATExprToken* HighToken,
                                          const TMORVATExprToken* LowToken) {
  TRanges ranges(KeyBytes());
  BetweenRanges(HighToken, LowToken, ranges);
  if (Operator == eoNOTBETWEEN) {
    // Every record that BETWEEN does not give, NULLs included: the whole
    // index less the BETWEEN keys.
    ranges.HasExclude = ranges.HasInclude;
    if (ranges.HasExclude) ranges.Exclude = ranges.Include;
    ranges.HasInclude = true;
    Maker().Everything(ranges.Include);
  }
  ScanRanges(ranges, Bitmap);
}

std::int32_t TMORVATKeyRanges::CountComparisonKeys(TMORVATExprOperator Operator,
                                                   std::int32_t PartialLength,
                                                   const TMORVATExprToken* ConstantToken) {
  TRanges ranges(KeyBytes());
  ComparisonRanges(Operator, PartialLength, ConstantToken, ranges);
  return CountRanges(ranges);
}

void TMORVATKeyRanges::ScanRanges(const TRanges& Ranges, TMORVATSparseBitmap& Bitmap) {
  Bitmap.ClearBits();
  if (!Ranges.HasInclude) return;
  ScanKeyRange(Ranges.Include.Begin.data(), Ranges.Include.End.data(), Bitmap);
  if (!Ranges.HasExclude) return;
  TMORVATSparseBitmap excluded(/*Minimal=*/true);
  excluded.SetBitCount(Bitmap.BitCount());
  ScanKeyRange(Ranges.Exclude.Begin.data(), Ranges.Exclude.End.data(), excluded);
  for (std::int32_t bit = 0; excluded.NextBitSet(bit);)
    Bitmap.ClearBit(bit);
}

std::int32_t TMORVATKeyRanges::CountRanges(const TRanges& Ranges) {
  if (!Ranges.HasInclude) return 0;
  std::int32_t count = CountKeysInRange(Ranges.Include.Begin.data(), Ranges.Include.End.data());
  if (Ranges.HasExclude)
    count -= CountKeysInRange(Ranges.Exclude.Begin.data(), Ranges.Exclude.End.data());
  return std::max(count, 0);
}

void TMORVATKeyRanges::ScanKeyRange(const std::uint8_t* BeginKey, const std::uint8_t* EndKey,
                                    TMORVATSparseBitmap& Bitmap) {
  // The bits of an interrupted walk are dropped: a bitmap that held none is
  // cleared again, else the walk goes into a scratch bitmap first.
  const bool direct = IsEmpty(Bitmap);
  if (!direct) {
    if (FScratch == nullptr) FScratch = std::make_unique<TMORVATSparseBitmap>(/*Minimal=*/true);
    FScratch->SetBitCount(Bitmap.BitCount());
  }
  TMORVATSparseBitmap& target = direct ? Bitmap : *FScratch;
  for (int tries = 0;; ++tries) {
    target.ClearBits();
    if (FCursor.Tree().AddKeysToBitmap(BeginKey, EndKey, target)) break;
    if (tries == MaxScanRestarts)
      FCursor.TableManager()->IndexFile().RaiseBuffersCorrupt(
          static_cast<std::int32_t>(FCursor.Tree().RootPageNumber()));
  }
  if (!direct) {
    Bitmap.OrBits(*FScratch);
    FScratch->ClearBits();
  }
  // A long scan lets writers in between scans.
  if (!FCursor.SessionManager().StrictChangeDetection()) FCursor.ReadUnlockTable();
}

std::int32_t TMORVATKeyRanges::CountKeysInRange(const std::uint8_t* BeginKey,
                                                const std::uint8_t* EndKey) {
  if (FCursor.CompareKeys(BeginKey, EndKey, FCursor.KeySize()) > 0) return 0;
  std::int32_t first = 0;
  std::int32_t last = 0;
  FCursor.Tree().KeyRangeSequenceNumbers(BeginKey, EndKey, first, last);
  return first > 0 && last >= first ? last - first + 1 : 0;
}

void TMORVATKeyRanges::SetLowestKey(std::uint8_t* Key) const {
  std::memset(Key, 0, FCursor.KeySize());
  FCursor.FillKeyRemainderLow(Key, 0);
}

void TMORVATKeyRanges::SetHighestKey(std::uint8_t* Key) const {
  std::memset(Key, 0, FCursor.KeySize());
  FCursor.FillKeyRemainderHigh(Key, 0);
}

void TMORVATKeyRanges::BuildAllRecordsBitmap(TMORVATSparseBitmap& Bitmap) {
  Bitmap.ClearBits();
  RunWithActiveIndexKept(FCursor, [&] {
    FCursor.SwitchIndex(PrimaryIndexPos);
    TRange all(KeyBytes());
    SetLowestKey(all.Begin.data());
    SetHighestKey(all.End.data());
    ScanKeyRange(all.Begin.data(), all.End.data(), Bitmap);
  });
}

void TMORVATKeyRanges::RemoveDeletedFromBitmap(TMORVATSparseBitmap& Bitmap) {
  TMORVATSparseBitmap live(/*Minimal=*/true);
  live.SetBitCount(Bitmap.BitCount());
  BuildAllRecordsBitmap(live);
  Bitmap.AndBits(live);
}

}  // namespace morvat
