#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/rtl/exceptions.h"

namespace dataset {

class TDataSet;
class TField;

// A record buffer: bytes whose layout the dataset that allocated it decides.
using TRecordBuffer = std::uint8_t*;

enum TDataSetState {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
  dsOldValue,
  dsCurValue,
  dsBlockRead,
  dsInternalCalc,
  dsOpening,
};

inline bool IsEditState(TDataSetState State) {
  return State == dsEdit || State == dsInsert || State == dsSetKey;
}

// What a dataset tells its data sources and links.
enum TDataEvent {
  deFieldChange,      // Info: the field
  deRecordChange,     // Info: the field, or 0 for the whole record
  deDataSetChange,    // the record window was refilled
  deDataSetScroll,    // Info: records the window's content moved forward
  deLayoutChange,     // fields or their order changed
  deUpdateRecord,     // controls write their pending edits
  deUpdateState,      // the state changed
  deCheckBrowseMode,  // controls finish their edits before the dataset moves
  deFocusControl,     // Info: the field whose control takes the focus
  dePropertyChange,   // a setting that decides the dataset's definitions changed
};

enum TGetMode { gmCurrent, gmNext, gmPrior };
enum TGetResult { grOK, grBOF, grEOF, grError };

// The mark a record buffer carries: a record of the data, the crack before
// the first or after the last, or a record inserted and not yet posted.
enum TBookmarkFlag : std::uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };

// Resynchronising: rmExact requires the current record to be found;
// rmCenter puts it in the middle of the window.
enum TResyncModeFlag : unsigned { rmExact = 1, rmCenter = 2 };
using TResyncMode = unsigned;

enum TLocateOption : unsigned { loCaseInsensitive = 1, loPartialKey = 2 };
using TLocateOptions = unsigned;

enum TFilterOption : unsigned { foCaseInsensitive = 1, foNoPartialCompare = 2 };
using TFilterOptions = unsigned;

enum TBlobStreamMode { bmRead, bmWrite, bmReadWrite };

// The answer of an error event of Edit, Post and Delete.
enum TDataAction { daFail, daAbort, daRetry };
// The answer about one record that could not be applied.
enum TUpdateAction { uaFail, uaAbort, uaSkip, uaRetry, uaApplied };
// What a changed record is.
enum TUpdateKind { ukModify, ukInsert, ukDelete };
// The change a cached record stands for when it fails to apply.
enum TUpdateType { utInsert = 0, utUpdate = 1, utDelete = 2 };

// The kind of a field: its value comes from the record (fkData), from
// OnCalcFields, from another dataset, from the dataset's own calculation,
// or from an aggregate. "fkData or beyond fkLookup" are the fields with a
// place in the record.
enum TFieldKind { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };
static_assert(fkInternalCalc > fkLookup && fkAggregate > fkLookup && fkData < fkLookup);

// The field types. Their order matters: ftBlob .. ftTypedBinary are the
// BLOB types; ftADT .. ftIDispatch and every type from ftTimeStamp on are
// types no field class of the engine holds.
enum TFieldType {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftParadoxOle,
  ftDBaseOle,
  ftTypedBinary,
  ftCursor,
  ftFixedChar,
  ftWideString,
  ftLargeint,
  ftADT,
  ftArray,
  ftReference,
  ftDataSet,
  ftOraBlob,
  ftOraClob,
  ftVariant,
  ftInterface,
  ftIDispatch,
  ftGuid,
  ftTimeStamp,
  ftFMTBcd,
  ftWideMemo,
  ftLongWord,
  ftShortint,
  ftByte,
  ftExtended,
  ftSingle,
};

static_assert(ftBlob < ftMemo && ftGraphic < ftTypedBinary && ftParadoxOle < ftTypedBinary &&
              ftTypedBinary < ftCursor);
static_assert(ftADT < ftOraBlob && ftOraClob < ftIDispatch && ftVariant < ftIDispatch &&
              ftGuid > ftIDispatch && ftGuid < ftTimeStamp);
static_assert(ftTimeStamp < ftFMTBcd && ftTimeStamp < ftWideMemo && ftTimeStamp < ftLongWord &&
              ftTimeStamp < ftSingle);

inline bool IsBlobType(TFieldType Type) {
  return Type >= ftBlob && Type <= ftTypedBinary;
}
// The name of a type ("Integer" for ftInteger), for messages.
const char* FieldTypeName(TFieldType Type);

// Attributes of a field definition, as bits.
enum TFieldAttribute : unsigned {
  faHiddenCol = 1,
  faReadonly = 2,
  faRequired = 4,
  faLink = 8,
  faUnNamed = 16,
  faFixed = 32,
};
using TFieldAttributes = unsigned;

// Options of an index definition, as bits.
enum TIndexOption : unsigned {
  ixPrimary = 1,
  ixUnique = 2,
  ixDescending = 4,
  ixCaseInsensitive = 8,
  ixExpression = 16,
  ixNonMaintained = 32,
};
using TIndexOptions = unsigned;

// How a data provider uses a field, as bits.
enum TProviderFlag : unsigned { pfInUpdate = 1, pfInWhere = 2, pfInKey = 4, pfHidden = 8 };
using TProviderFlags = unsigned;

// Events of datasets.
using TDataSetNotifyEvent = std::function<void(TDataSet* DataSet)>;
using TDataSetErrorEvent =
    std::function<void(TDataSet* DataSet, const rtl::EDatabaseError& E, TDataAction& Action)>;
using TFilterRecordEvent = std::function<void(TDataSet* DataSet, bool& Accept)>;

// A position in a dataset: the bookmark bytes of a record, with the number
// of the layout they were taken under. A dataset takes back only bookmarks
// of its own current layout (a layout number is never used twice, by any
// dataset); an empty bookmark stands for none.
class TBookmark {
 public:
  TBookmark() = default;

  bool Empty() const { return FLayout == 0; }
  std::span<const std::uint8_t> Bytes() const { return FBytes; }
  std::uint64_t Layout() const { return FLayout; }
  bool operator==(const TBookmark& Other) const = default;

 private:
  friend class TDataSet;
  std::vector<std::uint8_t> FBytes;
  std::uint64_t FLayout = 0;
};

}  // namespace dataset
