/*
 * Joins a statement's lines with CR LF between them and none after the last.
 */
#include "app/upgrade_statements.h"

namespace tolva {

std::u16string StatementText(TStatementLines Lines) {
  std::u16string text;
  for (std::size_t n = 0; n < Lines.size(); ++n) {
    if (n > 0) text += u"\r\n";
    text += Lines[n];
  }
  return text;
}

}  // namespace tolva
