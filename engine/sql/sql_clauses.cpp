/*
 * Turns aggregate operators into the calculation a result column stores, and lets a column's first
 * field name other than "*" become its result name.
 */
#include "engine/sql/sql_clauses.h"

namespace morvat {

TMORVATResultCalculation AggregateCalculation(TMORVATExprOperator Operator) {
  switch (Operator) {
    case eoSUM:
      return rcSum;
    case eoRUNSUM:
      return rcRunSum;
    case eoCOUNT:
      return rcCount;
    case eoMIN:
      return rcMin;
    case eoMAX:
      return rcMax;
    case eoAVG:
      return rcAvg;
    case eoSTDDEV:
      return rcStdDev;
    case eoLIST:
      return rcList;
    default:
      return rcNone;
  }
}

void TMORVATResultField::SetFieldName(std::string_view Value) {
  if (Value == FFieldName) return;
  FFieldName = Value;
  // Set field name a, then b, and the result name stays a.
  if (FResultName.empty() && Value != "*") FResultName = Value;
}

}  // namespace morvat
