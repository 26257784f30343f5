#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base_object.h"
#include "engine/base/data_types.h"
#include "engine/base/object_list.h"
#include "engine/base/sparse_bitmap.h"
#include "engine/storage/engine_manager.h"

namespace morvat {

// ---------------------------------------------------------------------------
// Kinds of expression nodes, operators and optimisation levels. The numbers
// are stored in packed trees.

// The kind of a node, which fixes where its operands are.
enum TMORVATExprTokenType : std::uint8_t {
  etNULL = 0,     // no kind (never made by the parser)
  etUNARY = 1,    // operand in LeftExpToken
  etBINARY = 2,   // operands in LeftExpToken and RightExpToken; also comparisons, AND, OR, IS NULL
  etCOMPARE = 3,  // string comparison with a partial length or without case
  etEXTBINARY = 4,  // LIKE, BETWEEN, IN and their negations: all operands are arguments
  etFIELD = 5,      // column, the all-columns marker "*", or a sub-select
  etCONST = 6,      // constant, NULL or parameter marker
  etTUPLE = 7,      // declared, never made
  etFUNC = 8,       // function, aggregate or custom function: operands are arguments
};
inline constexpr std::uint8_t ExprTokenTypeCount = 9;

// How far a node can be answered from indexes (set by filter optimisation).
enum TMORVATOptimizeLevel : std::uint8_t { olNone = 0, olPartial = 1, olFull = 2 };
inline constexpr std::uint8_t OptimizeLevelCount = 3;

// The operators and functions of the expression language.
enum TMORVATExprOperator : std::uint8_t {
  eoNOTDEFINED,
  eoISBLANK,
  eoNOTBLANK,
  eoEQ,
  eoNE,
  eoGT,
  eoLT,
  eoGE,
  eoLE,
  eoNOT,
  eoAND,
  eoOR,
  eoTUPLE,
  eoFIELD,
  eoCONST,
  eoMINUS,
  eoPLUS,
  eoADD,
  eoSUB,
  eoMUL,
  eoDIV,
  eoSUM,
  eoRUNSUM,
  eoCOUNT,
  eoMIN,
  eoMAX,
  eoAVG,
  eoSTDDEV,
  eoLIKE,
  eoIN,
  eoSUBIN,
  eoUPPER,
  eoLOWER,
  eoBETWEEN,
  eoNOTBETWEEN,
  eoNOTLIKE,
  eoNOTIN,
  eoNOTSUBIN,
  eoSUBSTRING,
  eoREPLACE,
  eoPOS,
  eoOCCURS,
  eoTRIMLEADING,
  eoTRIMTRAILING,
  eoTRIMBOTH,
  eoLENGTH,
  eoLEFT,
  eoRIGHT,
  eoREPEAT,
  eoCONCAT,
  eoCAST,
  eoEXTRACTYEAR,
  eoEXTRACTMONTH,
  eoEXTRACTWEEK,
  eoEXTRACTDAY,
  eoEXTRACTDAYOFWEEK,
  eoEXTRACTDAYOFYEAR,
  eoEXTRACTHOUR,
  eoEXTRACTMINUTE,
  eoEXTRACTSECOND,
  eoEXTRACTMSECOND,
  eoMSECSYEARS,
  eoMSECSDAYS,
  eoMSECSHOURS,
  eoMSECSMINS,
  eoMSECSSECS,
  eoMSECSMSECS,
  eoIF,
  eoCOALESCE,
  eoIFNULL,
  eoABS,
  eoROUND,
  eoMOD,
  eoACOS,
  eoASIN,
  eoATAN,
  eoATAN2,
  eoCEILING,
  eoCOS,
  eoCOT,
  eoDEGREES,
  eoEXP,
  eoFLOOR,
  eoLOG,
  eoLOG10,
  eoPI,
  eoPOWER,
  eoRADIANS,
  eoRAND,
  eoSIGN,
  eoSIN,
  eoSQRT,
  eoTAN,
  eoTRUNCATE,
  eoTEXTSEARCH,
  eoTEXTOCCURS,
  eoLASTAUTOINC,
  eoIDENTCURRENT,
  eoCUSTOMFUNC,
  eoCURDATE,
  eoCURTIME,
  eoCURTIMESTAMP,
  eoCURGUID,
  eoSUBEXISTS,
  eoNOTSUBEXISTS,
  eoNULLIF,
  eoCASE,
  eoCASEOPTION,
  eoCASERESULT,
  eoLIST,
};
inline constexpr std::uint8_t ExprOperatorCount = 110;
static_assert(eoLIST == ExprOperatorCount - 1);

// ---------------------------------------------------------------------------
// Packed nodes. A node travels as 19 items, each a 32-bit little-endian
// length followed by that many bytes:
//
//   #  item                 bytes
//   1  TokenLiteral         its length (no terminator)
//   2  TokenType            1
//   3  TokenOperator        1
//   4  OptimizeLevel        1
//   5  FieldName            its length (no terminator)
//   6  FieldNumber          2
//   7  DataSize             4
//   8  value                DataSize
//   9  IsNull               1
//  10  PartialLength        4
//  11  CaseInsensitive      1
//  12  Descending           1
//  13  DataType             1
//  14  SubType              1
//  15  DataDecimals         1
//  16  LeftPackOffset       4
//  17  RightPackOffset      4
//  18  argument count       4
//  19  ArgumentsPackOffset  4
//
// so a node takes 111 bytes besides its two strings and its value. Links,
// Line, Column, SourceAlias, DataSource, SourceObject, IsParameter,
// InvalidValue and the optimiser's other fields do not travel.
inline constexpr std::int32_t PackedNodeItemCount = 19;
inline constexpr std::int32_t PackedNodeFixedSize = 111;

// Raises engine error 15002: a packed tree's bytes end before an item, or
// an item has another width than its field.
[[noreturn]] void RaisePackedTreeDamaged();
// Raises engine error 11308: a packed tree's items are well formed but hold
// what no tree holds (an unknown kind, operator or optimise level, a
// negative size or count, more arguments than the buffer has nodes, a tree
// deeper than the limit).
[[noreturn]] void RaisePackedTreeInvalid();

// Peers whose engine version is 4.05 or lower number the node kinds
// differently: etEXTBINARY 12, etFIELD 4, etCONST 5, etTUPLE 6, etFUNC 10.
inline constexpr std::int64_t LastLegacyTokenTypeVersion = 40500;
inline bool UsesLegacyTokenTypes(std::int64_t RemoteEngineVersion) {
  return RemoteEngineVersion <= LastLegacyTokenTypeVersion;
}
// A kind in the old numbering, and back; other values pass unchanged.
std::uint8_t ConvertTokenTypeToLegacy(std::uint8_t TokenType);
std::uint8_t ConvertTokenTypeFromLegacy(std::uint8_t TokenType);

// ---------------------------------------------------------------------------

// One node of an expression tree. The parser builds trees of them, the type
// checker settles each node's data type, size and scale, the evaluator keeps
// each node's last value in it, and the filter optimiser adds its
// bookkeeping and record bitmap.
//
// The value lives in the node's value buffer in the engine's record
// representation of DataType (see value_conversion.h). The buffer is never
// smaller than 1024 bytes, so fixed-width values (at most 34 bytes) can be
// read and written without looking at DataSize; DataSize is the value's
// size (for strings the characters plus the terminating zero).
//
// The buffer's memory is taken on the first call of Value(), zero-filled, so
// that the many nodes that never hold a value (operators, columns until they
// are evaluated) cost no buffer: until then the buffer is all zeros in every
// respect but its address. Value() is therefore not safe to call on one node
// from two threads at once, also through a const node.
//
// A node does not own its operands or arguments: the tree operations of
// expr_tree.h free and copy trees node by node. A node frees its own value
// buffer, bitmap and argument list (not the arguments).
//
// The trees of expressions are made and freed a whole tree at a time. Each
// thread keeps the memory of the nodes and 1024-byte value buffers it frees,
// up to a bound, for the next ones it makes: a large tree given back to the
// heap at once would leave the heap's top free, the heap would return it to
// the system, and the next tree would fault all its pages in afresh.
class TMORVATExprToken : public TMORVATBaseObject {
 public:
  // Value buffer of 1024 bytes, an empty argument list, OptimizeNumber -1,
  // everything else zero, nil or empty.
  TMORVATExprToken();
  ~TMORVATExprToken() override;

  // Node memory from the thread's kept blocks (see above).
  static void* operator new(std::size_t Size);
  static void operator delete(void* Block, std::size_t Size) noexcept;

  // ---- The node

  const std::string& TokenLiteral() const { return FTokenLiteral; }
  void SetTokenLiteral(std::string_view Value) { FTokenLiteral = Value; }
  TMORVATExprTokenType TokenType() const { return FTokenType; }
  void SetTokenType(TMORVATExprTokenType Value) { FTokenType = Value; }
  TMORVATExprOperator TokenOperator() const { return FTokenOperator; }
  void SetTokenOperator(TMORVATExprOperator Value) { FTokenOperator = Value; }
  // Position of the node's text in the source, 1-based.
  std::int32_t Line() const { return FLine; }
  void SetLine(std::int32_t Value) { FLine = Value; }
  std::int32_t Column() const { return FColumn; }
  void SetColumn(std::int32_t Value) { FColumn = Value; }
  // Kept for the SQL engine.
  std::int32_t Level() const { return FLevel; }
  void SetLevel(std::int32_t Value) { FLevel = Value; }

  // ---- Columns

  // The column name, trimmed; "*" for all columns.
  const std::string& FieldName() const { return FFieldName; }
  void SetFieldName(std::string_view Value) { FFieldName = Value; }
  std::uint16_t FieldNumber() const { return FFieldNumber; }
  void SetFieldNumber(std::uint16_t Value) { FFieldNumber = Value; }
  // The table qualifier, without the data file extension.
  const std::string& SourceAlias() const { return FSourceAlias; }
  void SetSourceAlias(std::string_view Value) { FSourceAlias = Value; }
  // The resolved owner of the column (set by the column resolver), or the
  // source table made for LASTAUTOINC and IDENT_CURRENT.
  TMORVATBaseObject* DataSource() const { return FDataSource; }
  void SetDataSource(TMORVATBaseObject* Value) { FDataSource = Value; }
  // The parser's object context when the node was made (a cursor or a query
  // manager); for a sub-select node the sub-select's query manager.
  TMORVATBaseObject* SourceObject() const { return FSourceObject; }
  void SetSourceObject(TMORVATBaseObject* Value) { FSourceObject = Value; }
  // The node is a "?" parameter marker.
  bool IsParameter() const { return FIsParameter; }
  void SetIsParameter(bool Value) { FIsParameter = Value; }
  // A custom function's declaration.
  const TMORVATFunctionDefinition* FunctionDefinition() const { return FFunctionDefinition; }
  void SetFunctionDefinition(const TMORVATFunctionDefinition* Value) {
    FFunctionDefinition = Value;
  }

  // ---- The value

  // The value buffer of ValueBufferSize bytes; nil when that size is 0.
  std::uint8_t* Value() { return FValue != nullptr ? FValue : MakeValueBuffer(); }
  const std::uint8_t* Value() const { return FValue != nullptr ? FValue : MakeValueBuffer(); }
  std::int32_t ValueBufferSize() const { return FValueBufferSize; }
  // A request of 0 (or less) frees the buffer; 1 to 1024 makes it exactly
  // 1024 bytes (shrinking a larger one); a larger request grows it to that
  // size and never shrinks it. Growth keeps the contents and zero-fills the
  // rest; a new buffer is zero-filled.
  void SetValueBufferSize(std::int32_t Value);

  bool IsNull() const { return FIsNull; }
  void SetIsNull(bool Value) { FIsNull = Value; }
  // The value could not be represented (set by conversions).
  bool InvalidValue() const { return FInvalidValue; }
  void SetInvalidValue(bool Value) { FInvalidValue = Value; }
  TMORVATDataType DataType() const { return FDataType; }
  void SetDataType(TMORVATDataType Value) { FDataType = Value; }
  TMORVATSubType SubType() const { return FSubType; }
  void SetSubType(TMORVATSubType Value) { FSubType = Value; }
  std::int32_t DataSize() const { return FDataSize; }
  // When the size changes, applies the value buffer rule to it (at least 1,
  // so that a node always keeps its buffer) and stores it.
  void SetDataSize(std::int32_t Value);
  // The scale of BCD values.
  std::uint8_t DataDecimals() const { return FDataDecimals; }
  void SetDataDecimals(std::uint8_t Value) { FDataDecimals = Value; }

  // ---- Comparison settings

  // Compare only this many leading characters (0: the whole value).
  std::int32_t PartialLength() const { return FPartialLength; }
  void SetPartialLength(std::int32_t Value) { FPartialLength = Value; }
  bool CaseInsensitive() const { return FCaseInsensitive; }
  void SetCaseInsensitive(bool Value) { FCaseInsensitive = Value; }
  // Descending order (ORDER BY items).
  bool Descending() const { return FDescending; }
  void SetDescending(bool Value) { FDescending = Value; }

  // ---- Links

  // The parent (set by the type checker).
  TMORVATExprToken* UpperExpToken() const { return FUpperExpToken; }
  void SetUpperExpToken(TMORVATExprToken* Value) { FUpperExpToken = Value; }
  TMORVATExprToken* LeftExpToken() const { return FLeftExpToken; }
  void SetLeftExpToken(TMORVATExprToken* Value) { FLeftExpToken = Value; }
  TMORVATExprToken* RightExpToken() const { return FRightExpToken; }
  void SetRightExpToken(TMORVATExprToken* Value) { FRightExpToken = Value; }
  // An auxiliary link of the SQL engine.
  TMORVATExprToken* ParamExpToken() const { return FParamExpToken; }
  void SetParamExpToken(TMORVATExprToken* Value) { FParamExpToken = Value; }

  // The argument nodes; the list holds only TMORVATExprToken nodes (or nil)
  // and does not own them.
  TMORVATObjectList& ArgumentExpTokens() { return FArgumentExpTokens; }
  const TMORVATObjectList& ArgumentExpTokens() const { return FArgumentExpTokens; }
  std::int32_t ArgumentCount() const { return FArgumentExpTokens.Count(); }
  // The argument at Index; nil when Index is not in 0..ArgumentCount - 1.
  TMORVATExprToken* GetArgumentExpToken(std::int32_t Index) const;
  // Grows the list to Index + 1 entries (new entries nil) when needed and
  // stores the node. A negative Index is ignored.
  void SetArgumentExpToken(std::int32_t Index, TMORVATExprToken* Value);

  // ---- Filter optimisation

  TMORVATOptimizeLevel OptimizeLevel() const { return FOptimizeLevel; }
  void SetOptimizeLevel(TMORVATOptimizeLevel Value) { FOptimizeLevel = Value; }
  std::int32_t OptimizeNumber() const { return FOptimizeNumber; }
  void SetOptimizeNumber(std::int32_t Value) { FOptimizeNumber = Value; }
  std::int32_t OptimizeCount() const { return FOptimizeCount; }
  void SetOptimizeCount(std::int32_t Value) { FOptimizeCount = Value; }
  std::int64_t OptimizeCost() const { return FOptimizeCost; }
  void SetOptimizeCost(std::int64_t Value) { FOptimizeCost = Value; }
  // The record bitmap, nil until CheckBitmap makes it.
  TMORVATSparseBitmap* Bitmap() const { return FBitmap.get(); }
  void FreeBitmap() { FBitmap.reset(); }
  // Makes a minimal bitmap when there is none; true when it had to be made.
  bool CheckBitmap();

  // ---- Copies and comparisons

  // Takes the other node's literal, kind, operator, optimise level, count and
  // cost, level, column name and number, source alias, data source, source
  // object, parameter flag, whole value buffer (resized to the other's buffer
  // size), null and invalid flags, partial length, case and descending flags,
  // data type, sub-type, size, scale, parent and operand links, and the same
  // argument nodes (shared). Not OptimizeNumber, Line, Column, ParamExpToken,
  // the pack offsets, the function definition or the bitmap.
  void Copy(const TMORVATExprToken& Other);
  // Takes the whole value buffer, null and invalid flags, data type,
  // sub-type, size and scale.
  void CopyValue(const TMORVATExprToken& Other);
  // Makes this node a NULL of the other node's type: null; invalid flag,
  // data type, sub-type and scale from the other; size 1 for a string or a
  // memo and 0 otherwise; the value buffer zero-filled.
  void CopyAttributes(const TMORVATExprToken& Other);
  // The same kind, operator, column name (ignoring case), source alias
  // (ignoring case, user's locale), partial length, case and descending
  // flags, data type, sub-type, size and scale; for two constants also the
  // same null flag and value bytes. Links and arguments are not compared.
  bool Compare(const TMORVATExprToken& Other) const;
  // True when the node's value equals the value at Buffer in record form:
  // strings and BLOBs byte for byte and only when Size is DataSize; dates and
  // integers as 32-bit, smallints and words as 16-bit, booleans as 0 or 1,
  // floats and timestamps as doubles, BCD values as currency values, largeints
  // as 64-bit. Times, bytes, varbytes, any other type and a damaged BCD
  // value answer false (the caller then counts the value as changed).
  bool CompareValue(const void* Buffer, std::int32_t Size) const;

  // ---- The value as a statement parameter or custom-function argument

  // A string of more than 512 characters travels as a memo BLOB. Such a
  // string and every BLOB take 8 bytes: a 32-bit length and a 4-byte pointer
  // slot. The slot stays zero; the copy of the bytes is handed beside the
  // buffer (nil and length 0 for NULL): DataSize bytes of a long string,
  // DataSize - 1 of a memo, DataSize of another BLOB. Any other value is its
  // DataSize bytes.
  TMORVATDataType GetParamDataType() const;
  TMORVATSubType GetParamSubType() const;
  std::int32_t GetParamDataSize() const;
  void GetParamData(void* Buffer, TMORVATMemoryPtr& BlobCopy) const;

  // ---- Packing (see the layout above)

  std::int32_t LeftPackOffset() const { return FLeftPackOffset; }
  void SetLeftPackOffset(std::int32_t Value) { FLeftPackOffset = Value; }
  std::int32_t RightPackOffset() const { return FRightPackOffset; }
  void SetRightPackOffset(std::int32_t Value) { FRightPackOffset = Value; }
  std::int32_t ExtraPackOffset() const { return FExtraPackOffset; }
  void SetExtraPackOffset(std::int32_t Value) { FExtraPackOffset = Value; }
  std::int32_t ArgumentsPackOffset() const { return FArgumentsPackOffset; }
  void SetArgumentsPackOffset(std::int32_t Value) { FArgumentsPackOffset = Value; }
  std::int32_t PackPos() const { return FPackPos; }
  std::int32_t UnpackPos() const { return FUnpackPos; }

  // 111 + the literal's length + the column name's length + DataSize.
  std::int64_t GetTotalPackSize() const;
  // Writes the node's items at Position, growing Buffer (zero-filled, never
  // shrinking) to exactly the bytes needed; returns the position after the
  // node. With LegacyTokenTypes the kind is written in the old numbering
  // (the node itself keeps its kind). Raises std::bad_alloc when the
  // position would pass the 32-bit range.
  std::int32_t CopyToBuffer(std::vector<std::uint8_t>& Buffer, std::int32_t Position,
                            bool LegacyTokenTypes = false);
  // Reads the node's items at Position of a buffer of BufferSize bytes and
  // returns the position after the node; the argument list becomes that many
  // nil entries. With LegacyTokenTypes the kind is read in the old
  // numbering. Nothing past the buffer is read. Engine error 15002 for an
  // item that reaches past it, a fixed-width item of another width or a
  // value item that is not DataSize long; 11308 for a negative size or
  // count, a kind, operator or optimise level out of range, or more
  // arguments than the whole buffer has nodes. A string or memo value is
  // kept terminated within DataSize.
  std::int32_t CopyFromBuffer(const std::uint8_t* Buffer, std::int32_t BufferSize,
                              std::int32_t Position, bool LegacyTokenTypes = false);

 private:
  // Takes the memory of a buffer not yet made; nil for a buffer of size 0.
  std::uint8_t* MakeValueBuffer() const;

  std::int32_t FValueBufferSize = 0;
  std::string FTokenLiteral;
  TMORVATExprTokenType FTokenType = etNULL;
  TMORVATExprOperator FTokenOperator = eoNOTDEFINED;
  TMORVATOptimizeLevel FOptimizeLevel = olNone;
  std::int32_t FOptimizeNumber = -1;
  std::int32_t FOptimizeCount = 0;
  std::int64_t FOptimizeCost = 0;
  std::int32_t FLevel = 0;
  std::string FFieldName;
  std::uint16_t FFieldNumber = 0;
  std::string FSourceAlias;
  TMORVATBaseObject* FDataSource = nullptr;
  TMORVATBaseObject* FSourceObject = nullptr;
  bool FIsParameter = false;
  // Nil until Value() makes the buffer (or while its size is 0); owned.
  mutable std::uint8_t* FValue = nullptr;
  bool FIsNull = false;
  bool FInvalidValue = false;
  std::int32_t FPartialLength = 0;
  bool FCaseInsensitive = false;
  bool FDescending = false;
  TMORVATDataType FDataType = dtUnknown;
  TMORVATSubType FSubType = sbNone;
  std::int32_t FDataSize = 0;
  std::uint8_t FDataDecimals = 0;
  std::int32_t FLine = 0;
  std::int32_t FColumn = 0;
  TMORVATExprToken* FUpperExpToken = nullptr;
  TMORVATExprToken* FLeftExpToken = nullptr;
  TMORVATExprToken* FRightExpToken = nullptr;
  TMORVATExprToken* FParamExpToken = nullptr;
  TMORVATObjectList FArgumentExpTokens{/*OwnsObjects=*/false};
  std::int32_t FLeftPackOffset = 0;
  std::int32_t FRightPackOffset = 0;
  std::int32_t FExtraPackOffset = 0;
  std::int32_t FArgumentsPackOffset = 0;
  std::int32_t FPackPos = 0;
  std::int32_t FUnpackPos = 0;
  const TMORVATFunctionDefinition* FFunctionDefinition = nullptr;
  std::unique_ptr<TMORVATSparseBitmap> FBitmap;
};

// Node tests of the filter preparation and the SQL engine.
// A function node with UPPER or LOWER.
bool IsCaseFunctionToken(const TMORVATExprToken* Token);
// Such a node with exactly one argument, a column node.
bool IsCaseFunctionOfColumn(const TMORVATExprToken* Token);
// A function node with TEXTSEARCH.
bool IsTextSearchToken(const TMORVATExprToken* Token);

}  // namespace morvat
