// The engine component's conversions between values and the engine's
// literal texts: the framework's values and UTF-16 texts on one side, the
// engine's conversions of the same meaning on the other.

#include "engine/base/literals.h"
#include "engine/base/name_helpers.h"
#include "engine/components/engine_component.h"
#include "engine/components/engine_text.h"
#include "platform/rtl/code_page.h"

namespace morvat {

namespace {

// A text to read as 8-bit: a character the code page lacks becomes "?",
// which no literal holds, so that the reader refuses the text with its own
// message.
std::string ReadableText(const std::u16string& Value) {
  return rtl::UnicodeToAnsiString(Value);
}

}  // namespace

std::u16string TMORVATEngine::QuotedSQLStr(const std::u16string& Value) const {
  return FrameworkText(QuoteSQLLiteral(EngineText(Value, "QuotedSQLStr")));
}

std::u16string TMORVATEngine::DateToAnsiStr(rtl::TDateTime Value) const {
  return FrameworkText(DateToEngineStr(rtl::DateTimeToTimeStamp(Value).Date));
}

std::u16string TMORVATEngine::TimeToAnsiStr(rtl::TDateTime Value, bool MilitaryTime) const {
  return FrameworkText(TimeToEngineStr(MilitaryTime, rtl::DateTimeToTimeStamp(Value).Time));
}

std::u16string TMORVATEngine::DateTimeToAnsiStr(rtl::TDateTime Value, bool MilitaryTime) const {
  return FrameworkText(
      DateTimeToEngineStr(MilitaryTime, rtl::TimeStampToMSecs(rtl::DateTimeToTimeStamp(Value))));
}

rtl::TDateTime TMORVATEngine::AnsiStrToDate(const std::u16string& Value) const {
  return rtl::TimeStampToDateTime({.Time = 0, .Date = EngineStrToDate(ReadableText(Value))});
}

rtl::TDateTime TMORVATEngine::AnsiStrToTime(const std::u16string& Value) const {
  return static_cast<double>(EngineStrToTime(ReadableText(Value))) / rtl::MSecsPerDay;
}

rtl::TDateTime TMORVATEngine::AnsiStrToDateTime(const std::u16string& Value) const {
  return rtl::TimeStampToDateTime(rtl::MSecsToTimeStamp(EngineStrToDateTime(ReadableText(Value))));
}

std::u16string TMORVATEngine::BooleanToAnsiStr(bool Value) const {
  return FrameworkText(BooleanToEngineStr(Value));
}

bool TMORVATEngine::AnsiStrToBoolean(const std::u16string& Value) const {
  return EngineStrToBoolean(ReadableText(Value));
}

std::u16string TMORVATEngine::FloatToAnsiStr(double Value) const {
  return FrameworkText(FloatToEngineStr(Value));
}

double TMORVATEngine::AnsiStrToFloat(const std::u16string& Value) const {
  return EngineStrToFloat(ReadableText(Value));
}

std::u16string TMORVATEngine::CurrToAnsiStr(rtl::Currency Value) const {
  return FrameworkText(CurrToEngineStr(Value));
}

rtl::Currency TMORVATEngine::AnsiStrToCurr(const std::u16string& Value) const {
  return EngineStrToCurr(ReadableText(Value));
}

}  // namespace morvat
