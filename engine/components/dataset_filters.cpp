// TMORVATDataSet: the framework's filters carried out by the cursor's
// filters, the record searches through them, the record counts, and the
// parking of the filter and range state.
//
// Two cursor filter handles stand for the framework's filters: FExprFilter
// for the Filter text, FFuncFilter for OnFilterRecord (0 for none). They are
// active in the cursor while Filtered or FInternalFiltered is set; switching
// the filters off deactivates both and keeps the handles, so that switching
// them on again makes them anew and drops the old ones.

#include <cstring>
#include <utility>

#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/base/run_then_release.h"
#include "engine/components/components_unit.h"
#include "engine/components/dataset.h"
#include "engine/components/engine_instance.h"
#include "engine/components/engine_text.h"

namespace morvat {

using namespace dataset;

namespace {

bool FilterRecordCountsOn() {
  TMORVATEngineInstance* instance = GetEngineInstance();
  return instance == nullptr || instance->FilterRecordCounts();
}

// A live query result: the filtered base table standing for the result.
bool IsLiveResult(const TMORVATCursor& Cursor) {
  return Cursor.ResultSet() && Cursor.SourceTable();
}

// Sets a flag, then switches the filters as it says; a failure sets the
// flag back, so that it never claims filters that are not in effect.
template <class TSetFlag, class TSwitch>
void SwitchFilters(bool On, TSetFlag SetFlag, TSwitch Switch) {
  SetFlag(On);
  try {
    Switch(On);
  } catch (...) {
    SetFlag(!On);
    throw;
  }
}

bool SameKeyBuffers(const TKeyBuffer& A, const TKeyBuffer& B) {
  return A.Modified == B.Modified && A.FieldCount == B.FieldCount && A.Record == B.Record;
}

}  // namespace

// ---------------------------------------------------------------------------
// Making and installing the cursor's filters

std::int32_t TMORVATDataSet::MakeExprFilter(const std::u16string& Text, TFilterOptions Options) {
  if (FHandle == nullptr || Text.empty()) return 0;
  return FHandle->AddFilter(EngineText(Text, "Filter"), nullptr, nullptr,
                            {.FreeTokens = true,
                             .UseExisting = false,
                             .CalculateCosts = true,
                             .CaseInsensitive = (Options & foCaseInsensitive) != 0,
                             .NoPartialMatch = (Options & foNoPartialCompare) != 0});
}

std::int32_t TMORVATDataSet::MakeFuncFilter() {
  if (FHandle == nullptr || !OnFilterRecord()) return 0;
  // The cursor hands over its own record buffer, which has no calculated
  // fields: the dataset shows it as a record of FRecordSize bytes only.
  TMORVATFilterEvent handler = [this](TMORVATCursor&, std::int32_t, const std::uint8_t* Record,
                                      std::int32_t) {
    return FilterRecordAccepted(const_cast<std::uint8_t*>(Record));
  };
  return FHandle->AddFilter({}, nullptr, std::move(handler),
                            {.UseExisting = true, .CalculateCosts = true});
}

void TMORVATDataSet::InstallFilter(std::int32_t& Slot, std::int32_t Handle) {
  const bool on = Filtered() || FInternalFiltered;
  if (on) CursorPosChanged();
  const std::int32_t old = std::exchange(Slot, Handle);
  // Handle 0 would stand for every filter of the cursor.
  if (old != 0) FHandle->DropFilter(old);
  if (!on || Handle == 0) return;
  try {
    FHandle->ActivateFilter(Handle);
  } catch (...) {
    Slot = 0;
    FHandle->DropFilter(Handle);
    throw;
  }
}

void TMORVATDataSet::ActivateFilters() {
  FFilterExecutionTime = 0;
  if (FHandle == nullptr) return;
  bool exprInstalled = false;
  try {
    InstallFilter(FExprFilter, MakeExprFilter(Filter(), FilterOptions()));
    exprInstalled = true;
    FFilterExecutionTime += FHandle->FilterExecutionTime();
    InstallFilter(FFuncFilter, MakeFuncFilter());
    FFilterExecutionTime += FHandle->FilterExecutionTime();
  } catch (...) {
    // What this activation installed goes again, so that no half of the
    // filters stays in effect.
    if (exprInstalled && FExprFilter != 0) {
      try {
        FHandle->DropFilter(std::exchange(FExprFilter, 0));
      } catch (...) {
        // The failure that ended the activation is the one reported.
      }
    }
    FFilterExecutionTime = 0;
    throw;
  }
}

void TMORVATDataSet::SwitchOwnFilters(bool On) {
  if (On)
    ActivateFilters();
  else
    DeactivateFilters();
}

void TMORVATDataSet::DeactivateFilters() {
  if (FHandle == nullptr) return;
  if (FFuncFilter != 0) FHandle->DeactivateFilter(FFuncFilter);
  if (FExprFilter != 0) FHandle->DeactivateFilter(FExprFilter);
}

// ---------------------------------------------------------------------------
// The writers

void TMORVATDataSet::SetFiltered(bool Value) {
  if (!Active()) {
    StoreFiltered(Value);
    return;
  }
  CheckBrowseMode();
  if (Value != Filtered()) {
    // A text the engine refuses leaves the dataset as it was.
    SwitchFilters(
        Value, [this](bool On) { StoreFiltered(On); }, [this](bool On) { SwitchOwnFilters(On); });
  }
  First();
}

void TMORVATDataSet::SetFilterOptions(TFilterOptions Value) {
  SetFilterData(Filter(), Value);
}

void TMORVATDataSet::SetFilterText(const std::u16string& Value) {
  SetFilterData(Value, FilterOptions());
}

void TMORVATDataSet::SetFilterData(const std::u16string& Text, TFilterOptions Options) {
  const bool live = Active() && Filtered();
  if (live) {
    CheckBrowseMode();
    if (Text != Filter() || Options != FilterOptions()) {
      // Made before anything changes: a refused text raises here.
      const std::int32_t handle = MakeExprFilter(Text, Options);
      FFilterExecutionTime = 0;
      InstallFilter(FExprFilter, handle);
      FFilterExecutionTime = FHandle->FilterExecutionTime();
    }
  }
  StoreFilterText(Text, Options);
  if (live) First();
}

void TMORVATDataSet::SetOnFilterRecord(TFilterRecordEvent Value) {
  if (!Active() || !Filtered()) {
    StoreOnFilterRecord(std::move(Value));
    return;
  }
  CheckBrowseMode();
  StoreOnFilterRecord(std::move(Value));
  const std::int32_t handle = MakeFuncFilter();
  FFilterExecutionTime = 0;
  InstallFilter(FFuncFilter, handle);
  FFilterExecutionTime = FHandle->FilterExecutionTime();
  First();
}

void TMORVATDataSet::SetInternalFiltered(bool Value) {
  if (!Active()) return;
  CheckBrowseMode();
  if (Value == FInternalFiltered) return;
  SwitchFilters(
      Value, [this](bool On) { FInternalFiltered = On; },
      [this](bool On) { SwitchOwnFilters(On); });
}

// ---------------------------------------------------------------------------
// Record searches

bool TMORVATDataSet::FindRecord(bool Restart, bool GoForward) {
  CheckBrowseMode();
  DoBeforeScroll();
  SetFound(false);
  CursorPosChanged();
  UpdateCursorPos();
  const bool internal = !Filtered();
  if (internal) SetInternalFiltered(true);
  bool found = false;
  RunThenRelease(
      [&] {
        if (internal) SetInternalFiltered(false);
      },
      [&] {
        TMORVATCursor& cursor = *FHandle;
        TMORVATErrorCode code = 0;
        if (GoForward) {
          if (Restart) cursor.SetToBegin();
          code = cursor.GetNextRecord(nullptr);
        } else {
          if (Restart) cursor.SetToEnd();
          code = cursor.GetPriorRecord(nullptr);
        }
        if (code != 0) return;
        try {
          Resync(rmExact | rmCenter);
          found = true;
        } catch (const EMORVATEngineError& E) {
          if (E.ErrorCode() != ErrNoCurrentRecord) throw;
        }
      });
  SetFound(found);
  if (found) DoAfterScroll();
  return found;
}

// ---------------------------------------------------------------------------
// Record counts

int TMORVATDataSet::GetRecordCount() {
  CheckActive();
  if (FHandle == nullptr) return 0;
  if (!FilterRecordCountsOn() && (FHandle->FiltersInEffect() || IsLiveResult(*FHandle)))
    return FHandle->TotalRecordCount();
  return FHandle->RecordCount();
}

int TMORVATDataSet::FilterRecordCount() {
  CheckActive();
  return FHandle != nullptr ? FHandle->RecordCount() : 0;
}

bool TMORVATDataSet::IsSequenced() {
  if (!FilterRecordCountsOn()) return FHandle != nullptr;
  return FHandle != nullptr && !FHandle->FiltersInEffect() && !IsLiveResult(*FHandle);
}

TFilterOptimizeLevel TMORVATDataSet::FilterOptimizeLevel() {
  CheckActive();
  if (FHandle == nullptr) return foNone;
  switch (FHandle->FilterOptimizeLevel()) {
    case olPartial:
      return foPartial;
    case olFull:
      return foFull;
    default:
      return foNone;
  }
}

// ---------------------------------------------------------------------------
// Parking the filter and range state

void TMORVATDataSet::ClearKeyBuffer(TKeyBuffer& Key) {
  Key.Modified = false;
  Key.FieldCount = 0;
  std::fill(Key.Record.begin(), Key.Record.end(), std::uint8_t{0});
  if (FHandle != nullptr && !Key.Record.empty()) FHandle->ClearRecord(Key.Record.data());
}

void TMORVATDataSet::SaveFilterState() {
  FSaveFiltered = Filtered();
  FSaveInternalFiltered = FInternalFiltered;
  FSaveFilterText = Filter();
  FSaveFilterOptions = FilterOptions();
  // The handler goes with the handles: a function filter restored without
  // it would pass every record at its next rebuild.
  FSaveOnFilterRecord = OnFilterRecord();
  FSaveExprFilter = std::exchange(FExprFilter, 0);
  FSaveFuncFilter = std::exchange(FFuncFilter, 0);
  FSaveFilterExecutionTime = std::exchange(FFilterExecutionTime, 0);
  FInternalFiltered = false;
  StoreFiltered(false);
  StoreFilterText({}, 0);
  StoreOnFilterRecord(nullptr);
  for (std::size_t i = 0; i < KeyBufferCount; ++i) {
    if (FKeyBuffers[i] == nullptr || FSaveKeyBuffers[i] == nullptr) continue;
    *FSaveKeyBuffers[i] = *FKeyBuffers[i];
    ClearKeyBuffer(*FKeyBuffers[i]);
  }
}

void TMORVATDataSet::SuspendFilters() {
  SetFiltered(false);
  SetInternalFiltered(false);
  SetOnFilterRecord(nullptr);
  SetFilterText({});
  SetFilterOptions(0);
  if (FHandle == nullptr) return;
  FHandle->ResetRange();
  for (std::size_t i = 1; i <= 4; ++i)
    if (FKeyBuffers[i] != nullptr) ClearKeyBuffer(*FKeyBuffers[i]);
}

void TMORVATDataSet::RestoreFilterState() {
  FExprFilter = FSaveExprFilter;
  FFuncFilter = FSaveFuncFilter;
  FInternalFiltered = FSaveInternalFiltered;
  FFilterExecutionTime = FSaveFilterExecutionTime;
  StoreFilterText(FSaveFilterText, FSaveFilterOptions);
  StoreOnFilterRecord(std::move(FSaveOnFilterRecord));
  FSaveOnFilterRecord = nullptr;
  StoreFiltered(FSaveFiltered);
  for (std::size_t i = 0; i < KeyBufferCount; ++i) {
    if (FKeyBuffers[i] == nullptr || FSaveKeyBuffers[i] == nullptr) continue;
    *FKeyBuffers[i] = *FSaveKeyBuffers[i];
  }
  // The in-effect buffers start empty, so that a parked range differs from
  // them and is set again.
  for (std::size_t i = 3; i <= 4; ++i)
    if (FKeyBuffers[i] != nullptr) ClearKeyBuffer(*FKeyBuffers[i]);
  ApplyRangeBuffers();
}

bool TMORVATDataSet::ApplyRangeBuffers() {
  if (FHandle == nullptr || FKeyBuffers[1] == nullptr || FKeyBuffers[4] == nullptr) return false;
  const TKeyBuffer& start = *FKeyBuffers[1];
  const TKeyBuffer& end = *FKeyBuffers[2];
  if (SameKeyBuffers(start, *FKeyBuffers[3]) && SameKeyBuffers(end, *FKeyBuffers[4])) return false;
  FHandle->SetRange(/*KeysProvided=*/false, start.Modified ? start.Record.data() : nullptr,
                    start.FieldCount, end.Modified ? end.Record.data() : nullptr, end.FieldCount);
  *FKeyBuffers[3] = start;
  *FKeyBuffers[4] = end;
  return true;
}

}  // namespace morvat
