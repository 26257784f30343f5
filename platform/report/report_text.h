#pragma once

#include <QString>
#include <vector>

namespace report {

// One piece of an object's text: literal text, or a bracketed value.
enum class TSegmentKind { Literal, Field, Variable, Page, Pages, Date, Sum, Count };

struct TTextSegment {
  TSegmentKind Kind = TSegmentKind::Literal;
  // Literal: the text; Variable: its name.
  QString Text;
  // Field, Sum, Count: the dataset and the field.
  QString DataSet;
  QString Field;
};

// The pieces of a text, read once: a value is written in brackets,
// "[Data."Field"]" (the field name in double quotes, or a plain name),
// "[Page]", "[Pages]", "[Date]", "[SUM(Data."Field")]", "[COUNT(Data."Field")]"
// (the words without regard to case) or a variable's name. A bracket inside
// the quotes of a field name belongs to the name. Field values are inserted
// as they are and never read for brackets again. Raises EReportError, naming
// Where, for a bracket that is not closed or a value that is none of these.
std::vector<TTextSegment> CompileText(const QString& Text, const QString& Where);

// Reads Data."Field" (or Data.Field); false when Text is not of that form.
bool ParseFieldRef(const QString& Text, QString& DataSet, QString& Field);

// The text of a field reference as templates write it.
QString FieldRefText(const QString& DataSet, const QString& Field);

}  // namespace report
