#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/expr/expr_token.h"

namespace morvat {

// Evaluation of typed expression trees (parsed by expr_parser.h, typed by
// expr_verifier.h) for one record. Filters, calculated fields, constant
// folding and the SQL engine evaluate the same tree again and again; every
// node keeps the value it computed last, in its own data type, size and scale
// (value_conversion.h), so the caller reads the root's value and null flag
// afterwards.
//
// NULL rules: NULL = NULL is true and NULL <> NULL false; comparisons never
// give NULL; a NULL string compares as its value's text (the empty text for a
// blank column) in the ordering comparisons; AND, OR and NOT look at values,
// not at null flags; arithmetic with a NULL operand, and division or MOD by
// zero, give NULL.
//
// Integer arithmetic wraps. A float result that is not a finite number raises
// rtl::EOverflow (infinite) or rtl::EInvalidOp (not a number), and so does a
// BCD result beyond the currency range (rtl::EInvalidOp), except in the
// functions that give NULL for domain errors (ACOS, ASIN, COT, EXP, LOG,
// LOG10). These platform errors reach the caller as they are.
//
// The evaluator keeps no state outside the tree and takes no locks; a tree
// is evaluated by one thread at a time.

// The column callback: puts the value of the column node's field in the
// current record into the node's value buffer (setting DataSize where the
// length varies: a string's text and terminator, a memo's text and
// terminator, a BLOB's bytes) and sets its null flag. A blank field's value
// is zero bytes, so a blank string column gives the empty text. RecordData is
// the caller's record buffer, handed over unchanged.
using TMORVATEvaluateFieldEvent =
    std::function<void(const void* RecordData, TMORVATExprToken& FieldToken)>;

// What the evaluator asks of a table's cursor: full-text search for
// TEXTSEARCH and TEXTOCCURS, the last auto-increment value for LASTAUTOINC
// and IDENT_CURRENT, and the table's name for custom-function arguments. The
// cursor implements it beside its own base class; the evaluator finds it
// from a node's data source: the cursor itself, or a source table's cursor
// (sql_services.h).
class TMORVATExprCursorServices {
 public:
  virtual ~TMORVATExprCursorServices();

  // Whether the column value holds the search words (a trailing "*" on a
  // word matches any word it begins), by the table's full-text rules.
  virtual bool TextSearch(std::uint16_t FieldNum, std::string_view FieldName,
                          std::string_view SearchWords, std::string_view Value) = 0;
  // How often the search words occur in the column value.
  virtual std::int32_t TextOccurs(std::uint16_t FieldNum, std::string_view FieldName,
                                  std::string_view SearchWords, std::string_view Value) = 0;
  // The table's last auto-increment value.
  virtual std::int32_t LastAutoIncID() const = 0;
  virtual const std::string& TableName() const = 0;
};

// Evaluates the tree for one record: every node of it that the walk reaches
// holds its value and null flag afterwards. LocaleID is the locale of string
// comparisons, case mapping and LIKE (0: byte order). OnEvaluateField may be
// empty; a column node then raises engine error 11949 "Internal error: Column
// "<name>" specified illegally". AND and OR evaluate their right operand only
// when the left one does not decide; IN stops at the first match; IF, IFNULL,
// COALESCE and CASE evaluate only the branches they take.
void EvaluateExprTree(TMORVATExprToken* Root, const void* RecordData, std::uint32_t LocaleID,
                      const TMORVATEvaluateFieldEvent& OnEvaluateField);

// The operators on values already evaluated; each writes Result's value and
// null flag (Result's data type, size and scale were set by the type checker).
//
// NOT, unary minus and plus.
void EvaluateUnaryOperator(TMORVATExprOperator Operator, const TMORVATExprToken& Operand,
                           TMORVATExprToken& Result);
// Comparisons, AND, OR, +, -, *, / and MOD. A + of two texts joins them into
// Result's DataSize, which the caller sets (the sum of both sizes - 1).
void EvaluateBinaryOperator(TMORVATExprOperator Operator, const TMORVATExprToken& Left,
                            const TMORVATExprToken& Right, std::uint32_t LocaleID,
                            TMORVATExprToken& Result);
// = and <> of two texts, ignoring case when CaseInsensitive is set and over
// the first PartialLength characters only when PartialLength is not 0. The
// NULL rules of = and <> come first; a right operand of no type is never
// equal.
void EvaluateStringCompare(TMORVATExprOperator Operator, std::int32_t PartialLength,
                           bool CaseInsensitive, std::uint32_t LocaleID, TMORVATExprToken& Result,
                           const TMORVATExprToken& Right, const TMORVATExprToken& Left);

}  // namespace morvat
