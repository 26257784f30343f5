/*
 * Splits a report text into literal pieces and bracketed values. CompileText finds the brackets
 * and hands each inside to ReadValue, which tries a field, then an aggregate, then a single word.
 * ParseFieldRef serves both fields and aggregate arguments. What cannot be read raises
 * EReportError, its message starting with the caller's Where.
 */
#include "platform/report/report_text.h"

#include "platform/report/report_template.h"

namespace report {

namespace {

bool IsNameChar(QChar C) {
  return C.isLetterOrNumber() || C == u'_';
}

bool IsName(const QString& Text) {
  if (Text.isEmpty() || Text[0].isDigit()) return false;
  for (QChar c : Text)
    if (!IsNameChar(c)) return false;
  return true;
}

TTextSegment ReadValue(const QString& Inside, const QString& Where) {
  const QString value = Inside.trimmed();
  TTextSegment segment;
  // SUM(Data."Belob") also has a dot, but fails here because "SUM(Data" is not a name, and so
  // reaches the aggregates below.
  if (ParseFieldRef(value, segment.DataSet, segment.Field)) {
    segment.Kind = TSegmentKind::Field;
    return segment;
  }
  for (const auto& [word, kind] : {std::pair{QStringLiteral("SUM"), TSegmentKind::Sum},
                                   std::pair{QStringLiteral("COUNT"), TSegmentKind::Count}}) {
    if (!value.startsWith(word, Qt::CaseInsensitive) || !value.endsWith(u')')) continue;
    const QString rest = value.mid(word.size()).trimmed();
    if (!rest.startsWith(u'(')) continue;
    // Drops the outer parentheses: (Data."Belob") has 14 characters, and the 12 from index 1 are
    // kept.
    const QString argument = rest.mid(1, rest.size() - 2).trimmed();
    if (!ParseFieldRef(argument, segment.DataSet, segment.Field))
      throw EReportError(QStringLiteral("%1: %2 skal tælle et felt: [%3]").arg(Where, word, value));
    segment.Kind = kind;
    return segment;
  }
  if (IsName(value)) {
    if (value.compare(u"Page", Qt::CaseInsensitive) == 0) {
      segment.Kind = TSegmentKind::Page;
    } else if (value.compare(u"Pages", Qt::CaseInsensitive) == 0) {
      segment.Kind = TSegmentKind::Pages;
    } else if (value.compare(u"Date", Qt::CaseInsensitive) == 0) {
      segment.Kind = TSegmentKind::Date;
    } else {
      segment.Kind = TSegmentKind::Variable;
      // Any other name is accepted as a variable, in the spelling given; whether it has a value is
      // not checked here.
      segment.Text = value;
    }
    return segment;
  }
  throw EReportError(QStringLiteral("%1: ukendt udtryk [%2]").arg(Where, value));
}

}  // namespace

// Sets DataSet and Field only on success, so a failed attempt leaves them untouched.
bool ParseFieldRef(const QString& Text, QString& DataSet, QString& Field) {
  const QString value = Text.trimmed();
  const qsizetype dot = value.indexOf(u'.');
  // Covers both no dot (-1) and an empty dataset (0).
  if (dot <= 0) return false;
  const QString data = value.left(dot).trimmed();
  QString field = value.mid(dot + 1).trimmed();
  if (!IsName(data)) return false;
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (field.size() >= 2 && field.startsWith(u'"') && field.endsWith(u'"')) {
    field = field.mid(1, field.size() - 2);
    if (field.isEmpty() || field.contains(u'"')) return false;
  } else if (!IsName(field)) {
    return false;
  }
  DataSet = data;
  Field = field;
  return true;
}

// Quotes the field even where a plain name would do, so names with spaces read back through
// ParseFieldRef.
QString FieldRefText(const QString& DataSet, const QString& Field) {
  return DataSet + QStringLiteral(".\"") + Field + u'"';
}

std::vector<TTextSegment> CompileText(const QString& Text, const QString& Where) {
  std::vector<TTextSegment> segments;
  QString literal;
  qsizetype i = 0;
  while (i < Text.size()) {
    if (Text[i] != u'[') {
      literal += Text[i++];
      continue;
    }
    // The value runs to the first "]" outside double quotes.
    qsizetype end = i + 1;
    bool quoted = false;
    while (end < Text.size() && (quoted || Text[end] != u']')) {
      if (Text[end] == u'"') quoted = !quoted;
      ++end;
    }
    // An unclosed quote ends here too, since it hides the "]" after it.
    if (end >= Text.size())
      throw EReportError(QStringLiteral("%1: \"[\" uden \"]\" i teksten").arg(Where));
    // Adjacent values such as [Date][WPath] get no empty literal between them.
    if (!literal.isEmpty()) {
      segments.push_back({TSegmentKind::Literal, literal, {}, {}});
      literal.clear();
    }
    segments.push_back(ReadValue(Text.mid(i + 1, end - i - 1), Where));
    i = end + 1;
  }
  if (!literal.isEmpty()) segments.push_back({TSegmentKind::Literal, literal, {}, {}});
  return segments;
}

}  // namespace report
