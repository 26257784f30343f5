// The cursor's filters: adding, activating, building and combining them,
// the visibility test of navigation, and the upkeep after the cursor's own
// record edits.

#include "engine/cursor/cursor_filters.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "engine/base/ansi_case.h"
#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/base/run_then_release.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/filter_optimizer.h"
#include "engine/cursor/key_ranges.h"
#include "engine/cursor/record_condition.h"
#include "engine/cursor/text_index.h"
#include "engine/expr/expr_tree.h"
#include "engine/expr/filter_preparation.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"

namespace morvat {

namespace {

// Keeps, for one cursor, a list of filters, each with a bitmap of the record slots that pass it,
// and joins these with the key range into one combined bitmap that is published to the index tree.
// An expression is parsed, verified and prepared into a tree; activating a filter builds its
// bitmap through an index or by a walk over records. Any change then runs the same closing steps:
// combine, rebuild the sorted key list, reposition. The cursor's own edits update single bits
// instead. The combined bitmap and its count live in the cursor, and the cursor's methods at the
// end forward here or to the remote side.
constexpr std::string_view FilterContext = "filter expression";

// A walk over every slot fetches, once per this many slots, the cache's
// lookup of the slot this far ahead.
constexpr std::int32_t ScanPrefetchRun = 8;
// The walk asks for slot 72 when it is at slot 8 and for slot 80 at slot 16, so a run is requested
// eight runs before it is tested.
constexpr std::int32_t ScanPrefetchDistance = 64;
// A gathering of a filter's keys fetches the cache's lookup of the record
// this many records ahead.
constexpr std::size_t FilterKeyPrefetchDistance = 8;

// This is a range test on the enumerators: whatever is declared from eoEQ through eoLE counts as a
// comparison, so the order of the enumeration matters here.
bool IsComparison(const TMORVATExprToken& Token) {
  return Token.TokenType() == etBINARY && Token.TokenOperator() >= eoEQ &&
         Token.TokenOperator() <= eoLE;
}

}  // namespace

// The verifier's handler and the field reader both capture this, so the object must stay at its
// address for as long as either can be called.
TMORVATCursorFilters::TMORVATCursorFilters(TMORVATCursor& Cursor)
    : FCursor(Cursor),
      FFilterExpressionParser(static_cast<TMORVATBaseObject*>(&Cursor)),
      FFilterExpressionVerifier(static_cast<TMORVATBaseObject*>(&Cursor)) {
  FFilterExpressionParser.SetErrorCode(ErrFilterError);
  FFilterExpressionParser.SetErrorContext(FilterContext);
  FFilterExpressionParser.SetObjectContext(static_cast<TMORVATBaseObject*>(&Cursor));
  FFilterExpressionVerifier.SetErrorCode(ErrFilterError);
  FFilterExpressionVerifier.SetErrorContext(FilterContext);
  FFilterExpressionVerifier.SetOnVerifyField(
      [this](TMORVATExprToken& Token) { return VerifyFilterField(Token); },
      static_cast<TMORVATBaseObject*>(&Cursor));
  FFieldReader = [this](const void* RecordData, TMORVATExprToken& Token) {
    GetFilterFieldValue(RecordData, Token);
  };
}

// The filters are destroyed here in the body, while the handle table and the other members still
// exist, so it does not matter in which order the members are declared.
TMORVATCursorFilters::~TMORVATCursorFilters() {
  FreeFilters();
}

void TMORVATCursorFilters::FreeFilters() noexcept {
  // Each filter leaves the handle table as it goes.
  FFilters.clear();
  // The key list goes with the filters it was built from. An empty list is never in effect, and
  // the position -1 ties it to no index.
  FFilterKeyBytes.clear();
  FFilterKeyIndexPos = -1;
  FFilterKeyPos = 0;
  FRangeBitmap.SetBitCount(0);
}

// Callers rely on this not returning: MakeFilter and FindFilter go straight on after the call as
// if their check had passed.
[[noreturn]] void TMORVATCursorFilters::RaiseFilterError(TMORVATErrorCode ErrorCode,
                                                         std::string_view Message,
                                                         std::int32_t Line,
                                                         std::int32_t Column) const {
  GetEngineManager().RaiseError(ErrorCode, {.DatabaseName = FCursor.ProperDatabaseName(),
                                            .TableName = FCursor.ProperTableName(),
                                            .Message = std::string(Message),
                                            .Line = Line,
                                            .Column = Column});
}

// ---------------------------------------------------------------------------
// Adding, finding and dropping

std::unique_ptr<TMORVATFilter> TMORVATCursorFilters::MakeFilter(
    std::string_view FilterExpr, TMORVATExprToken* NextToken, TMORVATFilterEvent FilterHandler,
    const TMORVATFilterOptions& Options) {
  // The limit is tested before anything is parsed or allocated, so a refused filter leaves nothing
  // to free.
  if (static_cast<std::int32_t>(FFilters.size()) >= MaxCursorFilters)
    RaiseFilterError(ErrTooManyFilters);
  // The sources have a fixed precedence: text, then a ready tree, then a handler. With a non-empty
  // text the other two are ignored, and a tree passed along with it is neither used nor freed
  // here.
  if (!FilterExpr.empty()) {
    TMORVATExprToken* parsed = ParseFilterExpression(FilterExpr);
    TMORVATExprToken* prepared = nullptr;
    // The release comes first in the argument list and the work second. The parsed tree is freed
    // before the filter is made, so the prepared tree must not share nodes with it.
    RunThenRelease([&parsed] { FreeExprTree(parsed); },
                   [&] {
                     // Verification has to come first: it gives the field tokens their numbers and
                     // types, and it refuses an expression that is not boolean before any work is
                     // spent on preparing it.
                     VerifyFilterExpression(parsed);
                     NormalizeFilterComparison(parsed);
                     prepared = PrepareFilterTree(
                         parsed, static_cast<std::uint32_t>(FCursor.LocaleID()),
                         Options.CaseInsensitive, Options.NoPartialMatch, FFieldReader);
                   });
    // The prepared tree is the filter's own, whatever FreeTokens says.
    return std::make_unique<TMORVATFilter>(*this, FilterExpr, prepared, /*FreeTokens=*/true,
                                           Options.UseExisting, Options.CalculateCosts, nullptr);
  }
  // A ready tree is taken as it is: it is not verified, normalized or prepared, so CaseInsensitive
  // and NoPartialMatch have no effect on this path. FreeTokens is passed on from the options,
  // unlike for a parsed text.
  if (NextToken != nullptr)
    return std::make_unique<TMORVATFilter>(*this, "", NextToken, Options.FreeTokens,
                                           Options.UseExisting, Options.CalculateCosts, nullptr);
  // Neither text, tree nor handler was given, so there is nothing the filter could test.
  if (!FilterHandler) RaiseFilterError(ErrFilterError, "invalid filter specified");
  // A callback filter has no tree, hence nothing to free, and it is made without cost calculation
  // whatever the options ask for.
  return std::make_unique<TMORVATFilter>(*this, "", nullptr, false, Options.UseExisting, false,
                                         std::move(FilterHandler));
}

// The filter is made and its optimize level set before it enters the handle table or the list, so
// an error in either step leaves the set as it was. The new filter is not activated or built here.
std::int32_t TMORVATCursorFilters::AddFilter(std::string_view FilterExpr,
                                             TMORVATExprToken* NextToken,
                                             TMORVATFilterEvent FilterHandler,
                                             const TMORVATFilterOptions& Options) {
  std::unique_ptr<TMORVATFilter> filter =
      MakeFilter(FilterExpr, NextToken, std::move(FilterHandler), Options);
  FCursor.RunOperation([&] { filter->SetOptimizeLevel(); });
  FFilterHandles.AddObject(filter.get());
  // The handle is read before the move, after which the local pointer is null. The handle table
  // keeps the bare address, which stays valid because moving the unique_ptr does not move the
  // filter.
  const std::int32_t handle = filter->Handle();
  InsertFilter(std::move(filter));
  return handle;
}

// Differs from AddFilter in that Register takes the place of setting the optimize level. It runs
// before the filter has entered the table or the list, so if it throws, the filter is simply
// destroyed.
std::int32_t TMORVATCursorFilters::AddRemoteFilter(
    std::string_view FilterExpr, TMORVATExprToken* NextToken, TMORVATFilterEvent FilterHandler,
    const TMORVATFilterOptions& Options, const std::function<void(TMORVATFilter&)>& Register) {
  std::unique_ptr<TMORVATFilter> filter =
      MakeFilter(FilterExpr, NextToken, std::move(FilterHandler), Options);
  Register(*filter);
  FFilterHandles.AddObject(filter.get());
  const std::int32_t handle = filter->Handle();
  InsertFilter(std::move(filter));
  return handle;
}

// Handle 0 forgets all filters, and an unknown handle raises an error. Unlike DropFilter, this
// rebuilds no bitmaps and does not reposition the cursor.
void TMORVATCursorFilters::ForgetRemoteFilter(std::int32_t FilterHandle) {
  if (FilterHandle == 0) {
    FFilters.clear();
    return;
  }
  TMORVATFilter& filter = FindFilter(FilterHandle);
  // The filter is matched by address because the list owns the object. Erasing the entry destroys
  // it, so the reference must not be used afterwards.
  std::erase_if(FFilters, [&filter](const auto& F) { return F.get() == &filter; });
}

// One parser serves all expressions, so the names for error messages and the text are set anew on
// each call, and NextToken loads the first token before parsing. The caller owns the returned tree
// and has to free it.
TMORVATExprToken* TMORVATCursorFilters::ParseFilterExpression(std::string_view FilterExpr) {
  TMORVATExprParser& parser = FFilterExpressionParser;
  parser.SetErrorDBName(FCursor.ProperDatabaseName());
  parser.SetErrorTableName(FCursor.ProperTableName());
  parser.SetExpression(FilterExpr);
  parser.NextToken();
  // The whole text is the expression: anything after it is refused.
  return parser.ParseCompleteExpression({pmAllowExtPredicates});
}

// Verifying calls back into VerifyFilterField for the fields. The type of the whole expression is
// tested only afterwards, since field tokens get their data types during that pass.
void TMORVATCursorFilters::VerifyFilterExpression(TMORVATExprToken* Tree) {
  TMORVATExprVerifier& verifier = FFilterExpressionVerifier;
  verifier.SetErrorDBName(FCursor.ProperDatabaseName());
  verifier.SetErrorTableName(FCursor.ProperTableName());
  verifier.VerifyExpression(Tree, /*TransformBooleans=*/true, /*AllowUnknownTypes=*/true,
                            /*SetupParameters=*/false);
  if (Tree->DataType() != dtBoolean)
    RaiseFilterError(ErrFilterError, "filter expression must be a boolean expression", Tree->Line(),
                     Tree->Column());
}

bool TMORVATCursorFilters::VerifyFilterField(TMORVATExprToken& Token) const {
  return ResolveFilterField(FCursor, Token);
}

// Searches the physical fields from position 1 up to and including the count, ignoring case, and
// copies the number and type of the first match into the token. On false the token is left as it
// was.
bool ResolveFilterField(const TMORVATCursor& Cursor, TMORVATExprToken& Token) {
  for (std::int32_t pos = 1; pos <= Cursor.PhysicalFieldCount(); ++pos) {
    const TMORVATFieldDefinition& field = Cursor.GetPhysicalFieldDefinitionByPos(pos);
    if (!AnsiSameText(field.FieldName.View(), Token.FieldName())) continue;
    // A matching field without a number ends the search as unresolved; later positions are not
    // tried.
    if (field.FieldNum == 0) return false;
    Token.SetFieldNumber(static_cast<std::uint16_t>(field.FieldNum));
    Token.SetDataType(field.DataType);
    Token.SetSubType(field.SubType);
    Token.SetDataSize(static_cast<std::int32_t>(field.DataSize));
    Token.SetDataDecimals(field.DataDecimals);
    // The alias took no part in the match, which goes by field name alone, and is cleared once the
    // field is found.
    Token.SetSourceAlias("");
    return true;
  }
  return false;
}

// Brings the field to the left side of a comparison. In 10 < Qty the left side has no field and
// the right side has one, so it goes to ReverseComparison; Qty > 10 is left alone, as is a
// comparison with fields on both sides. Leading NOTs are stepped through, as in NOT (10 < Qty).
void TMORVATCursorFilters::NormalizeFilterComparison(TMORVATExprToken* Tree) {
  TMORVATExprToken* top = Tree;
  for (std::int32_t depth = 0; top != nullptr && top->TokenType() == etUNARY &&
                               top->TokenOperator() == eoNOT && depth < MaxExprTreeDepth;
       ++depth)
    top = top->LeftExpToken();
  // Only a comparison at the top is handled: for an AND or OR the walk stops at that operator and
  // the comparisons below it are not touched. The null test covers a NOT without an operand.
  if (top == nullptr || !IsComparison(*top)) return;
  if (!ContainsFieldToken(top->LeftExpToken()) && ContainsFieldToken(top->RightExpToken()))
    ReverseComparison(*top);
}

// Keeps the filters that use existing bitmaps behind all others, because such a filter is narrowed
// only by those before it in the list. With A, B, C where B and C use existing bitmaps, a plain D
// gives A, D, B, C, while an E that uses them goes to the end.
void TMORVATCursorFilters::InsertFilter(std::unique_ptr<TMORVATFilter> Filter) {
  auto at = FFilters.end();
  if (!Filter->UseExistingBitmaps())
    at = std::find_if(FFilters.begin(), FFilters.end(),
                      [](const auto& F) { return F->UseExistingBitmaps(); });
  FFilters.insert(at, std::move(Filter));
}

// The cast gives null for an unknown handle and also for a handle of some other kind of object, so
// both end in the same error. The reference is good until the filter is dropped.
TMORVATFilter& TMORVATCursorFilters::FindFilter(std::int32_t FilterHandle) const {
  auto* filter = dynamic_cast<TMORVATFilter*>(FFilterHandles.FindObject(FilterHandle));
  if (filter == nullptr) RaiseFilterError(ErrInvalidFilterHandle);
  return *filter;
}

// Handle 0 drops every filter. An unknown handle raises an error before anything is erased.
void TMORVATCursorFilters::DropFilter(std::int32_t FilterHandle) {
  FCursor.RunOperation([&] {
    if (FilterHandle == 0) {
      FFilters.clear();
    } else {
      TMORVATFilter& filter = FindFilter(FilterHandle);
      std::erase_if(FFilters, [&filter](const auto& F) { return F.get() == &filter; });
    }
    // Needed even though the filter is gone: filters after it may have been built inside its
    // records and still lack the ones it refused.
    RebuildAfterFilterSetChange();
  });
}

// ---------------------------------------------------------------------------
// Activation

void TMORVATCursorFilters::ActivateFilter(std::int32_t FilterHandle) {
  // The handle is resolved before any state changes, so an unknown one leaves all filters as they
  // were. Handle 0 stands for all of them.
  TMORVATFilter* one = FilterHandle != 0 ? &FindFilter(FilterHandle) : nullptr;
  if (one != nullptr) {
    one->Activate();
  } else {
    for (const auto& filter : FFilters)
      filter->Activate();
  }
  // This has to follow the change of the active flags and precede the build, because building all
  // bitmaps and combining them both depend on FFiltersInEffect.
  FCursor.UpdateFiltersInEffect();
  FCursor.RunOperation([&] {
    FCursor.Tree().CalcRangeSequenceNumbers(FCursor.TotalRecordCount());
    const auto started = std::chrono::steady_clock::now();
    // The flag keeps a nested call from starting another build while one is running. Such a call
    // leaves the filter bitmaps as they are and goes on to FinishChange.
    if (!FCursor.FRangeFilterUpdating) {
      FCursor.FRangeFilterUpdating = true;
      RunThenRelease([this] { FCursor.FRangeFilterUpdating = false; },
                     [&] {
                       // One filter is built alone. A later filter built while this one was
                       // inactive just holds a wider set of records, and combining the bitmaps
                       // with AND removes the surplus.
                       if (one != nullptr)
                         BuildFilterBitmap(*one);
                       else
                         BuildAllFilterBitmaps();
                     });
    }
    // The time, in seconds, covers only the building of bitmaps; combining, the key list and
    // repositioning come after it.
    FFilterExecutionTime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    FinishChange();
  });
}

// A deactivated filter keeps its handle and its place in the list. The others are rebuilt as after
// a drop, since they may have been narrowed by it.
void TMORVATCursorFilters::DeactivateFilter(std::int32_t FilterHandle) {
  if (FilterHandle != 0) {
    FindFilter(FilterHandle).Deactivate();
  } else {
    for (const auto& filter : FFilters)
      filter->Deactivate();
  }
  FCursor.RunOperation([&] { RebuildAfterFilterSetChange(); });
}

void TMORVATCursorFilters::ResetFilter(std::int32_t FilterHandle, const std::uint8_t* RecordBuffer,
                                       const TMORVATEvaluateFieldEvent& FieldEvaluationHandler,
                                       std::uint32_t LocaleID, bool ForceReset) {
  TMORVATFilter& filter = FindFilter(FilterHandle);
  // Read before Activate: otherwise a filter just switched on would look as if it had been active
  // all along, and the early return below would leave it out of the combined bitmap.
  const bool wasActive = filter.IsActive();
  filter.Activate();
  FCursor.UpdateFiltersInEffect();
  FCursor.RunOperation([&] {
    const bool changed =
        filter.ResetFilterExpression(RecordBuffer, FieldEvaluationHandler, LocaleID, ForceReset);
    // An active filter whose records are current and whose constants kept
    // their values stays as it is.
    if (!changed && wasActive && filter.BitmapCurrent()) return;
    FCursor.Tree().CalcRangeSequenceNumbers(FCursor.TotalRecordCount());
    // A filter that was inactive but is unchanged and still current needs no new build;
    // FinishChange alone brings its bitmap into the combination.
    if (changed || !filter.BitmapCurrent()) BuildFilterBitmap(filter);
    FinishChange();
  });
}

// Folds the levels of all filters, inactive ones included, as if they were joined by AND. Without
// filters the level is olNone.
TMORVATOptimizeLevel TMORVATCursorFilters::FilterOptimizeLevel() const {
  if (FFilters.empty()) return olNone;
  TMORVATOptimizeLevel level = FFilters.front()->OptimizeLevel();
  for (std::size_t i = 1; i < FFilters.size(); ++i)
    level = EvaluateAndOptimizeLevels(level, FFilters[i]->OptimizeLevel());
  return level;
}

bool TMORVATCursorFilters::AnyActive() const {
  return std::any_of(FFilters.begin(), FFilters.end(), [](const auto& F) { return F->IsActive(); });
}

bool TMORVATCursorFilters::HasActiveCallbackFilter() const {
  return std::any_of(FFilters.begin(), FFilters.end(),
                     [](const auto& F) { return F->IsActive() && F->IsCallbackFilter(); });
}

void TMORVATCursorFilters::RebuildAfterFilterSetChange() {
  FCursor.UpdateFiltersInEffect();
  FCursor.Tree().CalcRangeSequenceNumbers(FCursor.TotalRecordCount());
  // A filter built inside the records of the filters before it keeps their
  // restriction: it is built again inside those that are active now.
  if (!FCursor.FRangeFilterUpdating) {
    FCursor.FRangeFilterUpdating = true;
    RunThenRelease([this] { FCursor.FRangeFilterUpdating = false; },
                   [&] {
                     // Suppose record 7 fails A and passes B, and B was built inside A's records:
                     // its bit in B is clear, and it would stay hidden after A is dropped unless B
                     // is built again. The rebuild goes in list order, so each filter starts from
                     // earlier bitmaps that are already renewed. Filters at olFull are skipped
                     // because they are never narrowed by others.
                     for (const auto& filter : FFilters)
                       if (filter->IsActive() && filter->UseExistingBitmaps() &&
                           filter->OptimizeLevel() != olFull)
                         BuildFilterBitmap(*filter);
                   });
  }
  FinishChange();
}

// The order matters: combining sets the bitmap and the count from which the key list is built, and
// the cursor is repositioned only once both are ready.
void TMORVATCursorFilters::FinishChange() {
  FCursor.CombineFilterBitmaps();
  BuildFilterKeys();
  if (!FCursor.FilterRepositionDeferred()) FCursor.RepositionCurrentRecord();
}

// ---------------------------------------------------------------------------
// Building

void TMORVATCursorFilters::ResetFilters() {
  for (const auto& filter : FFilters)
    filter->Reset();
}

// Rebuilds everything as an activation of all filters does, but neither reactivates filters nor
// repositions the current record.
void TMORVATCursorFilters::RefreshFilters() {
  BuildAllFilterBitmaps();
  CombineFilterBitmaps();
  BuildFilterKeys();
}

// The bitmap has one bit per slot in use and is cleared before the scan, so that no bit of an
// earlier range survives. The bounds are the same tree keys that RecordInRange tests single
// records against.
void TMORVATCursorFilters::BuildRangeBitmap() {
  FRangeBitmap.SetBitCount(FCursor.PhysicalRecordsUsed());
  FRangeBitmap.ClearBits();
  TMORVATKeyRanges ranges(FCursor);
  ranges.ScanKeyRange(FCursor.Tree().BeginKey(), FCursor.Tree().EndKey(), FRangeBitmap);
}

// Seeds the filter's bitmap with what already limits the result, then lets the filter update it.
// With 1000 slots, a range of 200 records and an earlier filter passing 50 of them, a filter that
// uses existing bitmaps starts from those 50 bits.
void TMORVATCursorFilters::BuildFilterBitmap(TMORVATFilter& Filter) {
  const std::int32_t used = FCursor.PhysicalRecordsUsed();
  if (!Filter.IsActive() || used == 0) return;
  FCursor.FFilterBitmap.SetBitCount(used);
  const bool range = FCursor.RangeInEffect();
  if (range) BuildRangeBitmap();
  TMORVATSparseBitmap& bitmap = Filter.FilterBitmap();
  TMORVATExprOperator upper = eoNOTDEFINED;
  // Passing eoAND tells the update that the bitmap already holds the candidates; eoNOTDEFINED says
  // it holds no such restriction. ScanRecords makes this distinction when it chooses between the
  // set bits and every slot.
  if (range) {
    bitmap.Assign(FRangeBitmap);
    upper = eoAND;
  } else {
    bitmap.SetBitCount(used);
  }
  if (Filter.OptimizeLevel() != olFull && Filter.UseExistingBitmaps()) {
    for (const auto& before : FFilters) {
      // Only the filters before this one count, which is why InsertFilter keeps the order it does.
      if (before.get() == &Filter) break;
      if (!before->IsActive()) continue;
      // The first restriction is copied and each later one is ANDed with it. After the copy, upper
      // becomes eoAND so that the next filter narrows instead of overwriting.
      if (upper == eoAND)
        bitmap.AndBits(before->FilterBitmap());
      else
        bitmap.Assign(before->FilterBitmap());
      upper = eoAND;
    }
  }
  Filter.Update(upper);
}

// Goes in list order because a filter may start from the bitmaps of those before it, which have to
// be finished by then.
void TMORVATCursorFilters::BuildAllFilterBitmaps() {
  if (!FCursor.FFiltersInEffect || FCursor.PhysicalRecordsUsed() == 0) return;
  for (const auto& filter : FFilters)
    BuildFilterBitmap(*filter);
}

bool TMORVATCursorFilters::BuildTokenBitmap(TMORVATExprToken& Token,
                                            const TMORVATSparseBitmap* ExistingBitmap) {
  TMORVATIndexScan scan(FCursor, *this, FCursor.TextIndex());
  return scan.BuildTokenBitmap(Token, ExistingBitmap);
}

// Tries to compile the condition into one that tests record bytes directly. Where that is not
// possible, the expression tree is evaluated for each record on a copy. Both ways share the walk
// in ScanRecords.
void TMORVATCursorFilters::EvaluateFilterRecords(TMORVATSparseBitmap& Bitmap,
                                                 TMORVATExprToken& Condition,
                                                 TMORVATExprOperator UpperOperator) {
  TMORVATRecordCondition compiled;
  if (compiled.Compile(Condition, FCursor.Layout())) {
    // Tested in the slots as the cache holds them, unless the cursor's
    // records have expression fields, computed as a record is read, or a
    // slot is shorter than the fields compared: such a record is read as
    // a copy (zero-filled past the slot's end).
    const bool inPlace = !FCursor.Layout().HasExpressionFields();
    const std::int32_t bytesRead = compiled.BytesRead();
    std::vector<std::uint8_t> record;
    ScanRecords(Bitmap, UpperOperator, [&](std::int32_t Number) {
      if (inPlace) {
        // The pin exists only within this block, so it has ended before a record that turns out
        // too short is read as a copy below.
        TMORVATBufferPin pin;
        FCursor.PinRecord(Number, /*ReadAhead=*/true, ReadAheadForward, pin);
        const auto& slot = pin.As<TMORVATRecord>();
        if (slot.Status() == RecordStatusDeleted) return false;
        // If the condition reads 40 bytes and the slot holds 32, testing in place would run past
        // the slot, so the record falls through to the copy.
        if (slot.Size() >= bytesRead) return compiled.Holds(slot.Buffer());
      }
      // The buffer is sized on first need and keeps its storage between records; a walk done
      // wholly in place never allocates it.
      record.resize(static_cast<std::size_t>(FCursor.RecordSize()));
      FCursor.ReadRecordIntoBuffer(Number, record.data(), /*ReadAhead=*/true, ReadAheadForward);
      return GetRecordStatus(record.data()) != RecordStatusDeleted && compiled.Holds(record.data());
    });
    return;
  }
  const std::uint32_t locale = static_cast<std::uint32_t>(FCursor.LocaleID());
  EvaluateRecords(Bitmap, UpperOperator, [&](const std::uint8_t* Record, std::int32_t) {
    // The result is written into the condition's own root token, so it has to be read before the
    // next record is evaluated.
    EvaluateExprTree(&Condition, Record, locale, FFieldReader);
    // A null value means the condition has no result, and the record does not pass. Otherwise the
    // boolean is two little-endian bytes, with any nonzero value counting as true.
    return Condition.Value() != nullptr && LoadLE<std::uint16_t>(Condition.Value()) != 0;
  });
}

// Test is called for records that are not deleted. It gets the same buffer each time, so the
// pointer must not be kept beyond the call.
void TMORVATCursorFilters::EvaluateRecords(
    TMORVATSparseBitmap& Bitmap, TMORVATExprOperator UpperOperator,
    const std::function<bool(const std::uint8_t* Record, std::int32_t Number)>& Test) {
  std::vector<std::uint8_t> record(static_cast<std::size_t>(FCursor.RecordSize()));
  ScanRecords(Bitmap, UpperOperator, [&](std::int32_t Number) {
    FCursor.ReadRecordIntoBuffer(Number, record.data(), /*ReadAhead=*/true, ReadAheadForward);
    return GetRecordStatus(record.data()) != RecordStatusDeleted && Test(record.data(), Number);
  });
}

// Runs the test over the candidates and leaves a bit set for each record that passes. Meanwhile
// the cursor stands on the physical order index, so the test must not count on the index that was
// active before.
template <class TPasses>
void TMORVATCursorFilters::ScanRecords(TMORVATSparseBitmap& Bitmap,
                                       TMORVATExprOperator UpperOperator, TPasses&& Passes) {
  // Under strict change detection the table is not unlocked between batches or at the end;
  // otherwise writers may change records during the walk, and the handler below deals with those.
  const bool strict = FCursor.SessionManager().StrictChangeDetection();
  const std::uint8_t kept = FCursor.IndexPos();
  RunThenRelease(
      [&] {
        // The index goes back first, and then the filters in effect are determined again for it,
        // as they were last considered before the walk changed the position.
        FCursor.SwitchIndex(kept);
        FCursor.UpdateFiltersInEffect();
        if (!strict) FCursor.ReadUnlockTable();
      },
      [&] {
        FCursor.SwitchIndex(PhysicalOrderIndexPos);
        // Whether the record passes; a deleted record, or one changed or
        // deleted while the build went on (8708), does not.
        const auto passes = [&](std::int32_t Number) {
          try {
            return Passes(Number);
          } catch (const EMORVATEngineError& E) {
            if (E.ErrorCode() != ErrRecordChanged) throw;
            return false;
          }
        };
        const bool within = UpperOperator == eoAND;
        // With eoAND only the set bits are visited, so they alone set the batch size. They are
        // counted before the walk starts clearing any.
        const std::int32_t count = within ? Bitmap.TotalBitsSet() : Bitmap.BitCount();
        // Writers get in between batches, about MaxReadLockCount times a
        // scan.
        const std::int32_t batch = std::max<std::int32_t>(
            1, count / std::max<std::int32_t>(1, GetEngineManager().MaxReadLockCount()));
        // With 10000 candidates and a maximum of 100 locks, a batch is 100 records long and the
        // lock is given up 100 times. With 50 candidates the division gives 0, which is raised to
        // 1; the inner maximum keeps the divisor from being zero.
        std::int32_t inBatch = 0;
        const auto endOfBatch = [&] {
          if (++inBatch < batch) return;
          inBatch = 0;
          if (!strict) FCursor.ReadUnlockTable();
        };
        if (within) {
          // The search for the next bit goes on from the current number, so clearing that bit does
          // not disturb the walk. It starts from 0 because records are numbered from 1.
          for (std::int32_t number = 0; Bitmap.NextBitSet(number);) {
            if (!passes(number)) Bitmap.ClearBit(number);
            endOfBatch();
          }
        } else {
          // Every slot is tested; the bits of those that pass are set.
          Bitmap.ClearBits();
          const TMORVATDataFile& data = FCursor.DataFile();
          for (std::int32_t number = 1; number <= count; ++number) {
            // The cache finds a block's slot in a table that holds runs of
            // neighbouring numbers together, each run somewhere else:
            // fetching the place of a run well ahead keeps the walk from
            // waiting for memory at every run.
            if (number % ScanPrefetchRun == 0) data.PrefetchBuffer(number + ScanPrefetchDistance);
            if (passes(number)) Bitmap.SetBit(number);
            endOfBatch();
          }
        }
      });
}

// Reads one field for the tree evaluation, reached through FFieldReader. The token gets its data
// source on first use and keeps it for later records.
void TMORVATCursorFilters::GetFilterFieldValue(const void* RecordData, TMORVATExprToken& Token) {
  if (Token.DataSource() == nullptr) Token.SetDataSource(static_cast<TMORVATBaseObject*>(&FCursor));
  FCursor.Layout().GetColumnValue(static_cast<const std::uint8_t*>(RecordData), Token);
}

// ---------------------------------------------------------------------------
// Combining

void TMORVATCursorFilters::CombineFilterBitmaps() {
  TMORVATSparseBitmap& combined = FCursor.FFilterBitmap;
  std::int32_t& count = FCursor.FFilterRecordCount;
  // When no filter is in effect the bitmap and the count keep their values, and only the
  // publishing at the end takes place.
  if (FCursor.FFiltersInEffect) {
    const std::int32_t used = FCursor.PhysicalRecordsUsed();
    combined.SetBitCount(used);
    const bool range = FCursor.RangeInEffect();
    // While first is true the combined bitmap holds nothing usable, so the first active filter is
    // copied instead of ANDed. A range has already filled the bitmap and clears the flag from the
    // start.
    bool first = !range;
    if (range) combined.Assign(FRangeBitmap);
    for (const auto& filter : FFilters) {
      if (!filter->IsActive()) continue;
      if (first)
        combined.Assign(filter->FilterBitmap());
      else
        combined.AndBits(filter->FilterBitmap());
      first = false;
    }
    if (used == 0) {
      count = 0;
    } else if (first) {
      // Neither range nor filter (physical order): every slot in use; the
      // walk passes over the deleted ones.
      combined.SetBits();
      // The count is taken from the table, not from the bits: with 100 slots of which 10 are
      // deleted, all 100 bits are set but the count is 90.
      count = FCursor.TotalRecordCount();
    } else {
      count = combined.TotalBitsSet();
      // Under a range the count is held to the table's record total, so 120 set bits in a table of
      // 100 records count as 100.
      if (range) count = std::min(count, FCursor.TotalRecordCount());
    }
  }
  FCursor.PublishFilterToTree();
}

// Collects the index keys of the visible records, sorted and packed side by side, so that a
// position can be found by binary search among them. The old list is dropped first, so every early
// return leaves no list in effect.
void TMORVATCursorFilters::BuildFilterKeys() {
  FFilterKeyBytes.clear();
  FFilterKeyIndexPos = -1;
  FFilterKeyPos = 0;
  const std::int32_t used = FCursor.PhysicalRecordsUsed();
  const std::int32_t count = FCursor.FFilterRecordCount;
  // A list is made only for a non-empty result that is small enough against the slots in use, and
  // only when navigation follows an index without a range.
  if (!FCursor.FFiltersInEffect || used == 0 || FCursor.IsPhysicalNavigation() ||
      FCursor.RangeInEffect() || count <= 0 ||
      !WithinFilterKeyThreshold(count, used, GetEngineManager().FilterIndexThreshhold()))
    return;
  const std::uint16_t size = FCursor.KeySize();
  // EraseFilterKey later computes its offsets with this size, so it has to match the width of the
  // keys stored below.
  FFilterKeySize = size;
  std::vector<std::uint8_t> record(static_cast<std::size_t>(FCursor.RecordSize()));
  // The records lie anywhere in the cache: the numbers first, so that the
  // cache's lookup of each is fetched from memory a few records ahead.
  std::vector<std::int32_t>& numbers = FFilterKeyOrder;
  numbers.clear();
  TMORVATSparseBitmap& combined = FCursor.FFilterBitmap;
  for (std::int32_t number = 0; combined.NextBitSet(number);)
    numbers.push_back(number);
  // The keys side by side in the order of the records, then copied in key
  // order: the lists are kept from build to build, so that a statement run
  // again and again allocates nothing here.
  std::vector<std::uint8_t>& keys = FFilterKeyScratch;
  // All keys have the same width and start as zeros, so bytes that a key leaves unwritten do not
  // differ from one record to another.
  keys.assign(numbers.size() * size, 0);
  const TMORVATDataFile& data = FCursor.DataFile();
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i + FilterKeyPrefetchDistance < numbers.size())
      data.PrefetchBuffer(numbers[i + FilterKeyPrefetchDistance]);
    FCursor.ReadRecordIntoBuffer(numbers[i], record.data());
    FCursor.GetKeyValues(record.data(), keys.data() + i * size);
  }
  // This is the same vector under another name: the record numbers, no longer needed once the keys
  // are read, are overwritten with positions into the keys.
  std::vector<std::int32_t>& order = numbers;
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = static_cast<std::int32_t>(i);
  const auto keyOf = [&](std::int32_t I) {
    return keys.data() + static_cast<std::size_t>(I) * size;
  };
  // Positions are sorted instead of the keys themselves. For keys C, A, B the order becomes 1, 2,
  // 0, and the copy below then writes A, B, C.
  std::sort(order.begin(), order.end(), [&](std::int32_t A, std::int32_t B) {
    return FCursor.CompareKeys(keyOf(A), keyOf(B), size) < 0;
  });
  FFilterKeyBytes.resize(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    std::memcpy(FFilterKeyBytes.data() + i * size, keyOf(order[i]), size);
  // Set last, so a build that ends in an error before this point leaves the list tied to no index.
  FFilterKeyIndexPos = FCursor.IndexPos();
}

// Switching to another index puts the list out of effect without clearing it, and switching back
// makes it usable again.
bool TMORVATCursorFilters::FilterKeysInEffect() const {
  return FCursor.FFiltersInEffect && !FFilterKeyBytes.empty() &&
         FFilterKeyIndexPos == FCursor.IndexPos();
}

// Binary search over the sorted key list. On a miss Index is the place where the key belongs, from
// 0 to the count: for 10, 20, 30 and key 25 the probes are 20 and then 30, which ends with Index
// 2. An empty list gives false and 0.
bool TMORVATCursorFilters::FindFilterKey(const std::uint8_t* Key, std::int32_t& Index) const {
  Index = 0;
  std::int32_t low = 0;
  std::int32_t high = FilterKeyCount() - 1;
  const std::uint16_t size = FCursor.KeySize();
  while (low <= high) {
    const std::int32_t probe = low + (high - low) / 2;
    const int order = FCursor.CompareKeys(FilterKey(probe), Key, size);
    if (order == 0) {
      Index = probe;
      return true;
    }
    if (order < 0)
      low = probe + 1;
    else
      high = probe - 1;
  }
  Index = low;
  return false;
}

// ---------------------------------------------------------------------------
// Visibility and upkeep

bool TMORVATCursorFilters::UpkeepApplies() const {
  return FCursor.FFiltersInEffect && FCursor.PhysicalRecordsUsed() > 0;
}

bool TMORVATCursorFilters::RecordInRange(const std::uint8_t* RecordBuffer) {
  // FKey is a buffer shared between calls, so its contents last only until the next record is
  // tested.
  FKey.resize(MaxKeyBufferSize);
  FCursor.GetKeyValues(RecordBuffer, FKey.data());
  const std::uint16_t size = FCursor.KeySize();
  const TMORVATIndexTree& tree = FCursor.Tree();
  // Both ends of the range belong to it: a key equal to the begin or the end key is inside.
  return FCursor.CompareKeys(FKey.data(), tree.BeginKey(), size) >= 0 &&
         FCursor.CompareKeys(FKey.data(), tree.EndKey(), size) <= 0;
}

// Decides whether navigation may stop on a record, and corrects the range bitmap from the record's
// present contents on the way. The combined bitmap is not changed here; ForgetRecord does that.
bool TMORVATCursorFilters::CheckRecordFilters(std::int32_t RecordNumber,
                                              const std::uint8_t* RecordBuffer) {
  if (FCursor.PhysicalRecordsUsed() == 0) return false;
  const bool range = FCursor.RangeInEffect() && !FCursor.IsPhysicalNavigation();
  if (GetRecordStatus(RecordBuffer) == RecordStatusDeleted) {
    // A slot number past the bitmap's end has no bit to clear. The deleted record is reported to
    // the active filters even in physical order, as this comes before the test for it.
    if (RecordNumber <= FRangeBitmap.BitCount()) FRangeBitmap.ClearBit(RecordNumber);
    for (const auto& filter : FFilters)
      if (filter->IsActive()) filter->DeleteRecord(RecordNumber);
    return false;
  }
  // In physical order every record that is not deleted is visible, and the filters are not asked.
  if (FCursor.IsPhysicalNavigation()) return true;
  bool visible = true;
  if (range) {
    visible = RecordInRange(RecordBuffer);
    // The slot may have been added after the bitmap was built: slot 101 needs a bitmap of 100 bits
    // to grow first.
    if (RecordNumber > FRangeBitmap.BitCount()) FRangeBitmap.SetBitCount(RecordNumber);
    if (visible)
      FRangeBitmap.SetBit(RecordNumber);
    else
      FRangeBitmap.ClearBit(RecordNumber);
  }
  // The loop does not stop at the first refusal: each active filter verifies the record, even one
  // already outside the range.
  for (const auto& filter : FFilters)
    if (filter->IsActive() && !filter->VerifyRecord(RecordNumber, RecordBuffer)) visible = false;
  return visible;
}

// Bitmaps only grow here, never shrink. It has to run before a bit is set or tested for a record
// appended since the last build.
void TMORVATCursorFilters::GrowBitmaps() {
  const std::int32_t used = FCursor.PhysicalRecordsUsed();
  if (FCursor.RangeInEffect() && FRangeBitmap.BitCount() < used) FRangeBitmap.SetBitCount(used);
  for (const auto& filter : FFilters)
    if (filter->IsActive() && filter->FilterBitmap().BitCount() < used)
      filter->FilterBitmap().SetBitCount(used);
  if (FCursor.FFilterBitmap.BitCount() < used) FCursor.FFilterBitmap.SetBitCount(used);
}

// Works out one record's combined bit from the range and filter bitmaps, which must already be up
// to date for it. Live is false for a deleted record, which then cannot be visible through a range
// or filter.
void TMORVATCursorFilters::CombineRecord(std::int32_t RecordNumber, bool Live) {
  TMORVATSparseBitmap& combined = FCursor.FFilterBitmap;
  std::int32_t& count = FCursor.FFilterRecordCount;
  const bool range = FCursor.RangeInEffect() && !FCursor.IsPhysicalNavigation();
  if (!range && !AnyActive()) {
    // Physical order without filters: every slot in use.
    combined.SetBit(RecordNumber);
    // The bit is set here even for a deleted record, as in the full combination, and the count
    // comes from the table.
    count = FCursor.TotalRecordCount();
  } else {
    bool visible = Live && (!range || FRangeBitmap.BitSet(RecordNumber));
    for (const auto& filter : FFilters)
      if (visible && filter->IsActive() && !filter->FilterBitmap().BitSet(RecordNumber))
        visible = false;
    // The count moves only when the bit flips: hiding a visible record takes 50 to 49, while an
    // edit that leaves it visible keeps 50. Without this test, repeated edits would count the same
    // record again.
    if (visible != combined.BitSet(RecordNumber)) {
      if (visible) {
        combined.SetBit(RecordNumber);
        ++count;
      } else {
        combined.ClearBit(RecordNumber);
        if (count > 0) --count;
      }
    }
    if (range) count = std::min(count, FCursor.TotalRecordCount());
  }
  FCursor.PublishFilterToTree();
}

void TMORVATCursorFilters::UpdateRecord(std::int32_t RecordNumber, const std::uint8_t* RecordBuffer,
                                        const std::uint8_t* OldRecordBuffer) {
  // The table changed under every filter's cached bitmaps; an inactive
  // filter's records are no longer current.
  ResetFilters();
  // The reset above has run in any case; the bit by bit upkeep is only for filters in effect and a
  // real record number.
  if (!UpkeepApplies() || RecordNumber < 1) return;
  GrowBitmaps();
  if (FCursor.RangeInEffect() && !FCursor.IsPhysicalNavigation()) {
    if (RecordInRange(RecordBuffer))
      FRangeBitmap.SetBit(RecordNumber);
    else
      FRangeBitmap.ClearBit(RecordNumber);
  }
  for (const auto& filter : FFilters)
    if (filter->IsActive()) filter->UpdateRecord(RecordNumber, RecordBuffer);
  CombineRecord(RecordNumber, /*Live=*/true);
  // This comes last because it reads the record's combined bit to decide whether the new key
  // belongs in the list.
  UpdateFilterKey(RecordNumber, RecordBuffer, OldRecordBuffer);
}

// Clears the record's bit in the range and in each active filter before recombining.
void TMORVATCursorFilters::DeleteRecord(std::int32_t RecordNumber,
                                        const std::uint8_t* RecordBuffer) {
  ResetFilters();
  if (!UpkeepApplies() || RecordNumber < 1) return;
  GrowBitmaps();
  if (RecordNumber <= FRangeBitmap.BitCount()) FRangeBitmap.ClearBit(RecordNumber);
  for (const auto& filter : FFilters)
    if (filter->IsActive()) filter->DeleteRecord(RecordNumber);
  CombineRecord(RecordNumber, /*Live=*/false);
  // The key can only be computed from the record's contents; with a null buffer its entry stays in
  // the list.
  if (RecordBuffer != nullptr) DeleteFilterKey(RecordBuffer);
}

// Hides one record in the combined bitmap alone, leaving the range and filter bitmaps untouched.
// The test of the bit makes a second call for the same record do nothing, so the count drops once.
void TMORVATCursorFilters::ForgetRecord(std::int32_t RecordNumber) {
  TMORVATSparseBitmap& combined = FCursor.FFilterBitmap;
  if (RecordNumber < 1 || RecordNumber > combined.BitCount() || !combined.BitSet(RecordNumber))
    return;
  combined.ClearBit(RecordNumber);
  if (FCursor.FFilterRecordCount > 0) --FCursor.FFilterRecordCount;
  FCursor.PublishFilterToTree();
  // Its entry stays in the key list, where the cursor stands on it: the
  // step past it goes from there in either direction and passes over it
  // again, as over any record not visible.
}

// Moves a record's entry to its new place. With 10, 20, 30 and a change from 20 to 35, the old key
// is erased, the search for 35 misses at position 2, and the list becomes 10, 30, 35.
void TMORVATCursorFilters::UpdateFilterKey(std::int32_t RecordNumber,
                                           const std::uint8_t* RecordBuffer,
                                           const std::uint8_t* OldRecordBuffer) {
  // An empty list is not started here, even if it was emptied by deletions; only BuildFilterKeys
  // begins one. A list for another index is left alone, as its keys are not comparable with this
  // index's keys.
  if (FFilterKeyBytes.empty() || FFilterKeyIndexPos != FCursor.IndexPos()) return;
  const std::uint16_t size = FCursor.KeySize();
  std::vector<std::uint8_t> key(size, 0);
  std::int32_t at = 0;
  if (OldRecordBuffer != nullptr) {
    FCursor.GetKeyValues(OldRecordBuffer, key.data());
    if (FindFilterKey(key.data(), at)) EraseFilterKey(at);
  }
  // The old entry is gone by now, so a record that no longer passes simply stays out.
  if (!FCursor.FFilterBitmap.BitSet(RecordNumber)) return;
  // The buffer still holds the old key; zeroing it keeps leftover bytes out of the new one.
  std::fill(key.begin(), key.end(), 0);
  FCursor.GetKeyValues(RecordBuffer, key.data());
  // A key already in the list is not entered twice. On a miss, at is the insertion point that
  // keeps the list sorted.
  if (FindFilterKey(key.data(), at)) return;
  FFilterKeyBytes.insert(FFilterKeyBytes.begin() + static_cast<std::ptrdiff_t>(at) * size,
                         key.begin(), key.end());
}

void TMORVATCursorFilters::DeleteFilterKey(const std::uint8_t* RecordBuffer) {
  if (FFilterKeyBytes.empty() || FFilterKeyIndexPos != FCursor.IndexPos()) return;
  std::vector<std::uint8_t> key(FCursor.KeySize(), 0);
  FCursor.GetKeyValues(RecordBuffer, key.data());
  std::int32_t at = 0;
  if (FindFilterKey(key.data(), at)) EraseFilterKey(at);
}

// Index must come from a successful FindFilterKey. With keys of 12 bytes, index 2 removes bytes 24
// to 35; the widening cast comes before the multiplication, so the offset is not computed in 32
// bits.
void TMORVATCursorFilters::EraseFilterKey(std::int32_t Index) {
  const auto at = FFilterKeyBytes.begin() + static_cast<std::ptrdiff_t>(Index) * FFilterKeySize;
  FFilterKeyBytes.erase(at, at + static_cast<std::ptrdiff_t>(FFilterKeySize));
}

// ---------------------------------------------------------------------------
// The cursor's filter operations

std::int32_t TMORVATCursor::AddFilter(std::string_view FilterExpr, TMORVATExprToken* NextToken,
                                      TMORVATFilterEvent FilterHandler,
                                      const TMORVATFilterOptions& Options) {
  // A cursor with a remote side takes its own path for adding, dropping and switching filters;
  // otherwise the local set does the work.
  if (FRemote != nullptr)
    return RemoteAddFilter(FilterExpr, NextToken, std::move(FilterHandler), Options);
  return FFilterSet->AddFilter(FilterExpr, NextToken, std::move(FilterHandler), Options);
}

// Looks in the local set for a remote cursor too, without asking the remote side.
TMORVATFilter& TMORVATCursor::FindFilter(std::int32_t FilterHandle) const {
  return FFilterSet->FindFilter(FilterHandle);
}

void TMORVATCursor::DropFilter(std::int32_t FilterHandle) {
  if (FRemote != nullptr) return RemoteDropFilter(FilterHandle);
  FFilterSet->DropFilter(FilterHandle);
}

void TMORVATCursor::ActivateFilter(std::int32_t FilterHandle) {
  if (FRemote != nullptr) return RemoteSwitchFilter(FilterHandle, /*Activate=*/true);
  FFilterSet->ActivateFilter(FilterHandle);
}

void TMORVATCursor::DeactivateFilter(std::int32_t FilterHandle) {
  if (FRemote != nullptr) return RemoteSwitchFilter(FilterHandle, /*Activate=*/false);
  FFilterSet->DeactivateFilter(FilterHandle);
}

void TMORVATCursor::ResetFilter(std::int32_t FilterHandle, const std::uint8_t* RecordBuffer,
                                const TMORVATEvaluateFieldEvent& FieldEvaluationHandler,
                                std::uint32_t LocaleID, bool ForceReset) {
  FFilterSet->ResetFilter(FilterHandle, RecordBuffer, FieldEvaluationHandler, LocaleID, ForceReset);
}

TMORVATOptimizeLevel TMORVATCursor::FilterOptimizeLevel() const {
  return FFilterSet->FilterOptimizeLevel();
}

double TMORVATCursor::FilterExecutionTime() const {
  return FFilterSet->FilterExecutionTime();
}

// Called after the cursor has changed a record. The tree's range numbers are renewed for the
// current record total before the filters are updated; without a tree nothing is done, and the
// filters are not reset either.
void TMORVATCursor::RefreshRangeAndFilterUpdate(std::int32_t RecordUpdated,
                                                const std::uint8_t* RecordBuffer,
                                                const std::uint8_t* OldRecordBuffer) {
  if (FTree == nullptr) return;
  FTree->CalcRangeSequenceNumbers(TotalRecordCount());
  FFilterSet->UpdateRecord(RecordUpdated, RecordBuffer, OldRecordBuffer);
}

// The counterpart for a deletion, with the same order: range numbers first, then the bits and the
// key list.
void TMORVATCursor::RefreshRangeAndFilterDelete(std::int32_t RecordDeleted,
                                                const std::uint8_t* RecordBuffer) {
  if (FTree == nullptr) return;
  FTree->CalcRangeSequenceNumbers(TotalRecordCount());
  FFilterSet->DeleteRecord(RecordDeleted, RecordBuffer);
}

}  // namespace morvat
