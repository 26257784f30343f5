// The grammar of the statements that define tables and indexes:
//
//   CREATE TABLE [IF NOT EXISTS] table (
//     [column {, column}] [,]           ends at ")" or at an entry beginning
//                                       with CONSTRAINT, PRIMARY, UNIQUE,
//                                       NOCASE, TEXT, DESCRIPTION, BLOB,
//                                       LOCALE, ENCRYPTED or USER
//     [key] [table options] )
//   ALTER TABLE [IF EXISTS] table [change {, change} [,]]
//     [table options] [NOBACKUP]
//   CREATE [UNIQUE] [NOCASE] INDEX [IF NOT EXISTS] index ON table
//     ( field {, field} ) [index options]
//
//   column:  name type [DESCRIPTION text] [NOT NULL | NULLABLE]
//            [PRIMARY KEY | UNIQUE] [DEFAULT value] [MIN[IMUM] value]
//            [MAX[IMUM] value] [CHARCASE UPPER | LOWER | NOCHANGE]
//            [COMPRESS n]
//   key:     [CONSTRAINT name] [UNIQUE] [NOCASE] PRIMARY KEY
//            ( field {, field} ) [index options]
//   field:   name [ASC | ASCENDING | DESC | DESCENDING]
//   index options: [COMPRESS FULL | DUPBYTE | TRAILBYTE | NONE] [NOKEYSTATS]
//   change:  ADD key | REDEFINE key | DROP [CONSTRAINT name] PRIMARY KEY
//          | ADD [COLUMN] [IF NOT EXISTS] name type [AT n] [column options]
//          | REDEFINE [COLUMN] [IF EXISTS] name [type] [newname [type]]
//              [AT n] [column options]
//          | DROP [COLUMN] [IF EXISTS] name [type]
//   table options, each optional, in this order:
//     TEXT INDEX ( [field {, field}] ) [STOP WORDS text] [SPACE CHARS text]
//       [INCLUDE CHARS text]
//     DESCRIPTION text  INDEX PAGE SIZE n  BLOB BLOCK SIZE n  LOCALE ...
//     ENCRYPTED WITH 'password'  {USER MAJOR | MINOR VERSION n} (twice at most)
//     LAST AUTOINC n
//
// Inside ALTER TABLE a column takes no PRIMARY KEY or UNIQUE: the table's
// primary key changes only through the key changes, and its other indexes
// through CREATE INDEX.
//
// Also here: the pieces that the maintenance statements share with these.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/field_definition.h"
#include "engine/base/text_helpers.h"
#include "engine/expr/expr_evaluator.h"
#include "engine/expr/expr_verifier.h"
#include "engine/sql/query_manager.h"
#include "engine/sql/statement_manager.h"
#include "platform/rtl/math_error.h"

namespace morvat {

namespace {

// A CREATE TABLE column list ends at an entry that begins with one of these.
constexpr std::array<std::string_view, 10> ColumnListEndWords{
    "CONSTRAINT",  "PRIMARY", "UNIQUE", "NOCASE",    "TEXT",
    "DESCRIPTION", "BLOB",    "LOCALE", "ENCRYPTED", "USER"};
// The words that begin a primary key clause.
constexpr std::array<std::string_view, 4> KeyClauseWords{"CONSTRAINT", "PRIMARY", "UNIQUE",
                                                         "NOCASE"};
constexpr std::array<std::string_view, 3> AlterWords{"ADD", "REDEFINE", "DROP"};
// A name after REDEFINE's column (and type) is its new name unless it is one
// of these, which begin what may follow the clause. PRIMARY and UNIQUE are
// among them so that they reach the column options, which refuse them.
constexpr std::array<std::string_view, 24> RedefineEndWords{
    "AT",      "DESCRIPTION", "NOT",       "NULLABLE", "DEFAULT", "MIN",      "MINIMUM", "MAX",
    "MAXIMUM", "CHARCASE",    "COMPRESS",  "TEXT",     "STOP",    "SPACE",    "INCLUDE", "INDEX",
    "BLOB",    "LOCALE",      "ENCRYPTED", "USER",     "LAST",    "NOBACKUP", "PRIMARY", "UNIQUE"};
// DEFAULT, MIN and MAX take these words besides a string or a number.
constexpr std::array<std::string_view, 6> DefaultWords{
    "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_GUID", "TRUE", "FALSE"};

template <std::size_t N>
bool IsOneOf(const TMORVATExprParser& Parser, const std::array<std::string_view, N>& Words) {
  return std::any_of(Words.begin(), Words.end(),
                     [&](std::string_view Word) { return Parser.CheckTokenSymbol(Word); });
}

constexpr std::uint64_t MaxInt32 = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t MaxUInt16 = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t MaxUInt8 = std::numeric_limits<std::uint8_t>::max();

}  // namespace

// ---------------------------------------------------------------------------
// CREATE TABLE

void TMORVATQueryManager::ParseCreateTable() {
  TMORVATExprParser& parser = Parser();
  FOnlyIfNotExists = ParseIfNotExists();
  FResultTableName = ParseTableName();
  parser.ErrorIfNotSkipToken('(');
  while (!parser.CheckToken(')') && !IsOneOf(parser, ColumnListEndWords)) {
    ParseColumnOptions(ParseColumnClause(TColumnType::Required));
    if (!parser.SkipToken(',')) break;
  }
  if (IsOneOf(parser, KeyClauseWords)) ParseKeyClause(AddIndexClause());
  ParseTableOptions();
  parser.ErrorIfNotSkipToken(')');
  CheckEndOfStatement();
}

// ---------------------------------------------------------------------------
// ALTER TABLE

void TMORVATQueryManager::ParseAlterTable() {
  TMORVATExprParser& parser = Parser();
  FOnlyIfExists = ParseIfExists();
  FResultTableName = ParseTableName();
  if (IsOneOf(parser, AlterWords)) {
    for (;;) {
      ParseAlterChange();
      if (!parser.SkipToken(',')) break;
      // A "," may end the list.
      if (parser.CheckToken(';') || parser.CheckToken(tkEndOfText)) break;
      if (!IsOneOf(parser, AlterWords)) parser.ExpectedExpressionError("ADD, DROP, or REDEFINE");
    }
  }
  ParseTableOptions();
  CheckEndOfStatement();
}

void TMORVATQueryManager::ParseAlterChange() {
  TMORVATExprParser& parser = Parser();
  if (parser.CheckTokenSymbol("DROP")) {
    parser.NextToken();
    if (parser.CheckTokenSymbol("CONSTRAINT") || parser.CheckTokenSymbol("PRIMARY")) {
      TMORVATCreateIndex& index = AddIndexClause();
      index.FDropIndex = true;
      if (parser.CheckTokenSymbol("CONSTRAINT")) {
        parser.NextToken();
        if (parser.TokenIsSymbol()) parser.NextToken();
      }
      parser.ErrorIfNotSymbol("PRIMARY");
      parser.NextToken();
      parser.ErrorIfNotSymbol("KEY");
      parser.NextToken();
      return;
    }
    if (parser.CheckTokenSymbol("COLUMN")) parser.NextToken();
    const bool ifExists = ParseIfExists();
    TMORVATCreateField& field = ParseColumnClause(TColumnType::Ignored);
    field.FDropField = true;
    field.FOnlyIfExists = ifExists;
    return;
  }

  const bool add = parser.CheckTokenSymbol("ADD");
  parser.NextToken();
  if (IsOneOf(parser, KeyClauseWords)) {
    TMORVATCreateIndex& index = AddIndexClause();
    index.FAddIndex = add;
    index.FRedefineIndex = !add;
    return ParseKeyClause(index);
  }
  if (parser.CheckTokenSymbol("COLUMN")) parser.NextToken();
  if (add) {
    const bool ifNotExists = ParseIfNotExists();
    TMORVATCreateField& field = ParseColumnClause(TColumnType::Required);
    field.FAddField = true;
    field.FOnlyIfNotExists = ifNotExists;
    return ParseColumnPosition(field);
  }
  const bool ifExists = ParseIfExists();
  TMORVATCreateField& field = ParseColumnClause(TColumnType::Optional);
  field.FRedefineField = true;
  field.FOnlyIfExists = ifExists;
  if (parser.TokenIsSymbol() && !IsOneOf(parser, RedefineEndWords)) {
    // The new name, and a type after it.
    field.FNewExpressionTokens = ParseColumnName(field.FNewExpressionLiteral);
    field.FNewFieldName = field.FNewExpressionTokens->FieldName();
    ParseColumnType(field, *field.FNewExpressionTokens, TColumnType::Optional);
  }
  ParseColumnPosition(field);
}

// ---------------------------------------------------------------------------
// CREATE INDEX

void TMORVATQueryManager::ParseCreateIndex() {
  TMORVATExprParser& parser = Parser();
  // The leading word (INDEX, UNIQUE or NOCASE) has been read.
  TMORVATCreateIndex& index = AddIndexClause();
  index.FUnique = FUniqueIndex;
  index.FCaseInsensitive = FNoCaseIndex;
  if (parser.CheckTokenSymbol("UNIQUE")) {
    index.FUnique = true;
    parser.NextToken();
  }
  if (parser.CheckTokenSymbol("NOCASE")) {
    index.FCaseInsensitive = true;
    parser.NextToken();
  }
  if (index.FUnique || index.FCaseInsensitive) {
    parser.ErrorIfNotSymbol("INDEX");
    parser.NextToken();
  }
  // CREATE UNIQUE NOCASE INDEX and CREATE NOCASE UNIQUE INDEX alike.
  FUniqueIndex = index.FUnique;
  FNoCaseIndex = index.FCaseInsensitive;
  FOnlyIfNotExists = ParseIfNotExists();
  index.FIndexName = ParseName("index name");
  parser.ErrorIfNotSymbol("ON");
  parser.NextToken();
  FResultTableName = ParseTableName();
  ParseIndexFields(index, /*AllowEmpty=*/false);
  ParseIndexOptions(index);
  CheckEndOfStatement();
}

// ---------------------------------------------------------------------------
// Columns

TMORVATExprTree TMORVATQueryManager::ParseColumnName(std::string& Literal) {
  TMORVATExprTree column = ParseExpression(&TMORVATExprParser::ParseExpression8, {}, &Literal);
  Verifier().CheckFieldTokenType(column.get());
  return column;
}

TMORVATCreateField& TMORVATQueryManager::ParseColumnClause(TColumnType Type) {
  FCreateFields.push_back(std::make_unique<TMORVATCreateField>(*this));
  TMORVATCreateField& field = *FCreateFields.back();
  field.FExpressionTokens = ParseColumnName(field.FExpressionLiteral);
  field.FFieldName = field.FExpressionTokens->FieldName();
  ParseColumnType(field, *field.FExpressionTokens, Type);
  return field;
}

void TMORVATQueryManager::ParseColumnType(TMORVATCreateField& Field, TMORVATExprToken& Column,
                                          TColumnType Type) {
  if (!Parser().ParseDataTypeExpression(Column, {},
                                        /*IgnoreMissing=*/Type != TColumnType::Required))
    return;
  if (Type == TColumnType::Ignored) return;
  // Lengths from 1 to 512 (a wide character counting two), scales 0 to 4.
  Verifier().VerifyDataTypeToken(&Column);
  Field.FDataType = Column.DataType();
  Field.FSubType = Column.SubType();
  Field.FLength = 0;
  Field.FDecimals = 0;
  if (Column.DataType() == dtString)
    Field.FLength = static_cast<std::uint16_t>(Column.DataSize() - 1);
  else if (Column.DataType() == dtBytes || Column.DataType() == dtVarBytes)
    Field.FLength = static_cast<std::uint16_t>(Column.DataSize());
  else if (Column.DataType() == dtBCD)
    Field.FDecimals = Column.DataDecimals();
}

void TMORVATQueryManager::ParseColumnPosition(TMORVATCreateField& Field) {
  TMORVATExprParser& parser = Parser();
  if (parser.CheckTokenSymbol("AT")) {
    parser.NextToken();
    Field.FAtPos = static_cast<std::uint16_t>(ParseIntegerValue(MaxUInt16));
  }
  ParseColumnOptions(Field);
}

void TMORVATQueryManager::ParseColumnOptions(TMORVATCreateField& Field) {
  TMORVATExprParser& parser = Parser();
  if (parser.CheckTokenSymbol("DESCRIPTION")) {
    parser.NextToken();
    Field.FDescription = ParseDescription();
    Field.FDescriptionSet = true;
  }
  if (parser.CheckTokenSymbol("NOT")) {
    parser.NextToken();
    parser.ErrorIfNotSymbol("NULL");
    parser.NextToken();
    Field.FRequired = true;
    Field.FRequiredSet = true;
  } else if (parser.CheckTokenSymbol("NULLABLE")) {
    parser.NextToken();
    Field.FRequired = false;
    Field.FRequiredSet = true;
  }
  const bool primary = parser.CheckTokenSymbol("PRIMARY");
  if (primary || parser.CheckTokenSymbol("UNIQUE")) {
    // ALTER TABLE changes indexes only through its key changes.
    if (FQueryType == sqlAlterTable) parser.InvalidExpressionError();
    TMORVATCreateIndex& index = AddIndexClause();
    parser.NextToken();
    if (primary) {
      parser.ErrorIfNotSymbol("KEY");
      parser.NextToken();
    } else {
      index.FUnique = true;
      index.FIndexName = Field.FFieldName;
    }
    // The one field: the column, at its place.
    const TMORVATExprToken& column = *Field.FExpressionTokens;
    index.FFieldsList.push_back(std::make_unique<TMORVATCreateIndexField>(*this));
    TMORVATCreateIndexField& item = *index.FFieldsList.back();
    item.FFieldName = Field.FFieldName;
    item.FExpressionLiteral = Field.FExpressionLiteral;
    item.FExpressionTokens.reset(new TMORVATExprToken());
    item.FExpressionTokens->SetTokenType(etFIELD);
    item.FExpressionTokens->SetTokenLiteral(column.TokenLiteral());
    item.FExpressionTokens->SetFieldName(column.FieldName());
    item.FExpressionTokens->SetLine(column.Line());
    item.FExpressionTokens->SetColumn(column.Column());
    item.FExpressionTokens->SetSourceObject(this);
  }
  if (parser.CheckTokenSymbol("DEFAULT")) {
    parser.NextToken();
    Field.FDefaultValue = ParseDefaultValue("default expression");
    Field.FDefaultValueSet = true;
  }
  if (parser.CheckTokenSymbol("MIN") || parser.CheckTokenSymbol("MINIMUM")) {
    parser.NextToken();
    Field.FMinimumValue = ParseDefaultValue("minimum expression");
    Field.FMinimumValueSet = true;
  }
  if (parser.CheckTokenSymbol("MAX") || parser.CheckTokenSymbol("MAXIMUM")) {
    parser.NextToken();
    Field.FMaximumValue = ParseDefaultValue("maximum expression");
    Field.FMaximumValueSet = true;
  }
  if (parser.CheckTokenSymbol("CHARCASE")) {
    parser.NextToken();
    if (parser.CheckTokenSymbol("UPPER"))
      Field.FCharCase = ccUpperCase;
    else if (parser.CheckTokenSymbol("LOWER"))
      Field.FCharCase = ccLowerCase;
    else if (parser.CheckTokenSymbol("NOCHANGE"))
      Field.FCharCase = ccNoChange;
    else
      parser.ExpectedExpressionError("UPPER, LOWER, or NOCHANGE");
    Field.FCharCaseSet = true;
    parser.NextToken();
  }
  if (parser.CheckTokenSymbol("COMPRESS")) {
    parser.NextToken();
    Field.FCompression = static_cast<std::uint8_t>(ParseIntegerValue(MaxUInt8));
    Field.FCompressionSet = true;
  }
}

std::string TMORVATQueryManager::ParseDefaultValue(std::string_view Expected) {
  TMORVATExprParser& parser = Parser();
  std::string text;
  if (parser.CheckToken('-') || parser.CheckToken('+')) {
    text = parser.TokenLiteralString();
    parser.NextToken();
  }
  if (!IsOneOf(parser, DefaultWords) && !parser.TokenIsString() && !parser.CheckToken(tkInteger) &&
      !parser.CheckToken(tkReal))
    parser.ExpectedExpressionError(Expected);
  text += parser.TokenAsString();
  // A field definition holds no more; cut, it would read as another value.
  if (text.size() > MaxFieldTextLength) parser.ExpectedExpressionError(Expected);
  parser.NextToken();
  return text;
}

std::string TMORVATQueryManager::ParseDescription() {
  TMORVATExprParser& parser = Parser();
  if (!parser.TokenIsString() && !parser.TokenIsSymbol()) parser.ExpectedExpressionError("String");
  std::string text = parser.TokenAsString();
  parser.NextToken();
  return text;
}

// ---------------------------------------------------------------------------
// Indexes

TMORVATCreateIndex& TMORVATQueryManager::AddIndexClause() {
  TMORVATExprParser& parser = Parser();
  auto index = std::make_unique<TMORVATCreateIndex>(*this);
  index->FLine = parser.CurLine();
  index->FColumn = parser.CurColumn();
  FCreateIndexes.push_back(std::move(index));
  return *FCreateIndexes.back();
}

void TMORVATQueryManager::ParseKeyClause(TMORVATCreateIndex& Index) {
  TMORVATExprParser& parser = Parser();
  // The constraint's name is not kept.
  if (parser.CheckTokenSymbol("CONSTRAINT")) {
    parser.NextToken();
    if (parser.TokenIsSymbol()) parser.NextToken();
  }
  if (parser.CheckTokenSymbol("UNIQUE")) {
    Index.FUnique = true;
    parser.NextToken();
  }
  if (parser.CheckTokenSymbol("NOCASE")) {
    Index.FCaseInsensitive = true;
    parser.NextToken();
  }
  parser.ErrorIfNotSymbol("PRIMARY");
  parser.NextToken();
  parser.ErrorIfNotSymbol("KEY");
  parser.NextToken();
  ParseIndexFields(Index, /*AllowEmpty=*/false);
  ParseIndexOptions(Index);
}

void TMORVATQueryManager::ParseIndexFields(TMORVATCreateIndex& Index, bool AllowEmpty) {
  TMORVATExprParser& parser = Parser();
  parser.ErrorIfNotSkipToken('(');
  if (AllowEmpty && parser.SkipToken(')')) return;
  do {
    Index.FFieldsList.push_back(std::make_unique<TMORVATCreateIndexField>(*this));
    TMORVATCreateIndexField& item = *Index.FFieldsList.back();
    item.FExpressionTokens = ParseColumnName(item.FExpressionLiteral);
    item.FFieldName = item.FExpressionTokens->FieldName();
    item.FDescending = ParseDescending();
  } while (parser.SkipToken(','));
  parser.ErrorIfNotSkipToken(')');
}

void TMORVATQueryManager::ParseIndexOptions(TMORVATCreateIndex& Index) {
  TMORVATExprParser& parser = Parser();
  if (parser.CheckTokenSymbol("COMPRESS")) {
    parser.NextToken();
    if (parser.CheckTokenSymbol("FULL"))
      Index.FCompressionLevel = icFull;
    else if (parser.CheckTokenSymbol("DUPBYTE"))
      Index.FCompressionLevel = icDuplicate;
    else if (parser.CheckTokenSymbol("TRAILBYTE"))
      Index.FCompressionLevel = icTrailing;
    else if (parser.CheckTokenSymbol("NONE"))
      Index.FCompressionLevel = icNone;
    else
      parser.ExpectedExpressionError("FULL, DUPBYTE, TRAILBYTE, or NONE");
    parser.NextToken();
  }
  if (parser.CheckTokenSymbol("NOKEYSTATS")) {
    Index.FNoKeyStats = true;
    parser.NextToken();
  }
}

// ---------------------------------------------------------------------------
// Table options

void TMORVATQueryManager::ParseTableOptions() {
  TMORVATExprParser& parser = Parser();
  if (parser.CheckTokenSymbol("TEXT")) ParseTextIndex();
  if (parser.CheckTokenSymbol("DESCRIPTION")) {
    parser.NextToken();
    FDescription = ParseDescription();
    FDescriptionSet = true;
  }
  if (parser.CheckTokenSymbol("INDEX")) {
    parser.NextToken();
    parser.ErrorIfNotSymbol("PAGE");
    parser.NextToken();
    parser.ErrorIfNotSymbol("SIZE");
    parser.NextToken();
    FIndexPageSize = static_cast<std::int32_t>(ParseIntegerValue(MaxInt32));
    FIndexPageSizeSet = true;
  }
  if (parser.CheckTokenSymbol("BLOB")) {
    parser.NextToken();
    parser.ErrorIfNotSymbol("BLOCK");
    parser.NextToken();
    parser.ErrorIfNotSymbol("SIZE");
    parser.NextToken();
    FBlobBlockSize = static_cast<std::int32_t>(ParseIntegerValue(MaxInt32));
    FBlobBlockSizeSet = true;
  }
  if (parser.CheckTokenSymbol("LOCALE")) ParseLocale();
  if (parser.CheckTokenSymbol("ENCRYPTED")) ParseEncryption();
  // Twice, so that both versions can be given.
  for (int i = 0; i < 2 && parser.CheckTokenSymbol("USER"); ++i) {
    parser.NextToken();
    const bool major = parser.CheckTokenSymbol("MAJOR");
    if (!major && !parser.CheckTokenSymbol("MINOR"))
      parser.ExpectedExpressionError("MAJOR or MINOR");
    parser.NextToken();
    parser.ErrorIfNotSymbol("VERSION");
    parser.NextToken();
    const auto version = static_cast<std::uint16_t>(ParseIntegerValue(MaxUInt16));
    if (major) {
      FUserMajorVersion = version;
      FUserMajorVersionSet = true;
    } else {
      FUserMinorVersion = version;
      FUserMinorVersionSet = true;
    }
  }
  if (parser.CheckTokenSymbol("LAST")) {
    parser.NextToken();
    parser.ErrorIfNotSymbol("AUTOINC");
    parser.NextToken();
    // -1, "keep the counter", cannot be written.
    FLastAutoInc = static_cast<std::int32_t>(ParseIntegerValue(MaxInt32));
    FStructureAltered = true;
  }
  if (FQueryType == sqlAlterTable && parser.CheckTokenSymbol("NOBACKUP")) {
    FNoBackups = true;
    parser.NextToken();
  }
}

void TMORVATQueryManager::ParseTextIndex() {
  TMORVATExprParser& parser = Parser();
  auto index = std::make_unique<TMORVATCreateIndex>(*this);
  index->FTextIndex = true;
  index->FLine = parser.CurLine();
  index->FColumn = parser.CurColumn();
  FCreateTextIndex = std::move(index);
  parser.NextToken();
  parser.ErrorIfNotSymbol("INDEX");
  parser.NextToken();
  ParseIndexFields(*FCreateTextIndex, /*AllowEmpty=*/true);
  if (parser.CheckTokenSymbol("STOP")) {
    parser.NextToken();
    parser.ErrorIfNotSymbol("WORDS");
    parser.NextToken();
    // Words separated by blanks.
    const std::string words = ParseConstantText(/*NonEmpty=*/false);
    FStopWords = std::make_unique<TMORVATLocaleStringList>();
    for (std::size_t start = 0; start < words.size();) {
      const auto blank = [](char C) { return C > 0 && C <= ' '; };
      const auto from =
          std::find_if_not(words.begin() + static_cast<std::ptrdiff_t>(start), words.end(), blank);
      const auto to = std::find_if(from, words.end(), blank);
      if (from != to) FStopWords->Add(std::string(from, to));
      start = static_cast<std::size_t>(to - words.begin());
    }
    FStopWordsSet = true;
  }
  if (parser.CheckTokenSymbol("SPACE")) {
    parser.NextToken();
    parser.ErrorIfNotSymbol("CHARS");
    parser.NextToken();
    FSpaceChars = StrToCharSet(ParseConstantText(/*NonEmpty=*/false));
    FSpaceCharsSet = true;
  }
  if (parser.CheckTokenSymbol("INCLUDE")) {
    parser.NextToken();
    parser.ErrorIfNotSymbol("CHARS");
    parser.NextToken();
    FIncludeChars = StrToCharSet(ParseConstantText(/*NonEmpty=*/false));
    FIncludeCharsSet = true;
  }
}

// ---------------------------------------------------------------------------
// Pieces of the statements of kinds 5-20

std::string TMORVATQueryManager::ParseConstantText(bool NonEmpty) {
  TMORVATExprTree tree = ParseExpression(&TMORVATExprParser::ParseExpression5, {});
  TMORVATExprVerifier& verifier = Verifier();
  // While the statement is parsed there is no row to read a column from.
  if (const TMORVATExprToken* column = FindFirstFieldToken(tree.get()))
    verifier.ExpectedTokenTypesError(column, {etCONST});
  // No column callback meanwhile (a previous statement's may still be set).
  struct TRestore {
    TMORVATExprVerifier& Verifier;
    TMORVATVerifyFieldEvent Handler;
    TMORVATBaseObject* HandlerObject;
    ~TRestore() { Verifier.SetOnVerifyField(std::move(Handler), HandlerObject); }
  } restore{verifier, verifier.OnVerifyField(), verifier.VerifyFieldObject()};
  verifier.SetOnVerifyField({}, nullptr);
  verifier.VerifyExpression(tree.get(), /*TransformBooleans=*/false, /*AllowUnknownTypes=*/false,
                            /*SetupParameters=*/false);
  verifier.CheckStringTypes(tree.get(), /*AllowUnknownTypes=*/false);
  try {
    EvaluateExprTree(tree.get(), nullptr, 0, {});
  } catch (const rtl::EMathError&) {
    // No text comes of it.
    verifier.ExpectedExpressionError(tree.get(), "String");
  }
  std::string text;
  if (!tree->IsNull()) {
    const auto* value = reinterpret_cast<const char*>(tree->Value());
    const auto size =
        static_cast<std::size_t>(std::clamp(tree->DataSize(), 0, tree->ValueBufferSize()));
    text.assign(value, strnlen(value, size));
  }
  // '' (NULL) would make the terminating zero the character.
  if (NonEmpty && text.empty()) verifier.ExpectedExpressionError(tree.get(), "String");
  return text;
}

bool TMORVATQueryManager::ParseIfExists() {
  TMORVATExprParser& parser = Parser();
  if (!parser.CheckTokenSymbol("IF")) return false;
  parser.NextToken();
  parser.ErrorIfNotSymbol("EXISTS");
  parser.NextToken();
  return true;
}

bool TMORVATQueryManager::ParseIfNotExists() {
  TMORVATExprParser& parser = Parser();
  if (!parser.CheckTokenSymbol("IF")) return false;
  parser.NextToken();
  parser.ErrorIfNotSymbol("NOT");
  parser.NextToken();
  parser.ErrorIfNotSymbol("EXISTS");
  parser.NextToken();
  return true;
}

std::uint64_t TMORVATQueryManager::ParseIntegerValue(std::uint64_t Max) {
  // A value that does not fit its field fails rather than wraps.
  TMORVATExprParser& parser = Parser();
  std::uint64_t value = 0;
  const std::string digits = parser.TokenLiteralString();
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (!parser.CheckToken(tkInteger) || error != std::errc() ||
      end != digits.data() + digits.size() || value > Max)
    parser.ExpectedExpressionError("Integer");
  parser.NextToken();
  return value;
}

std::string TMORVATQueryManager::ParseName(std::string_view Expected) {
  TMORVATExprParser& parser = Parser();
  if (!parser.TokenIsSymbol()) parser.ExpectedExpressionError(Expected);
  std::string name = parser.TokenAsString();
  parser.NextToken();
  return name;
}

}  // namespace morvat
