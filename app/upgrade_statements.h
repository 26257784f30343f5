#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tolva {

// The statements of the schema upgrade that make tables and their indexes,
// each the lines that the upgrade joins by line breaks. A new database makes
// these tables with the same statements, so that an upgraded and a new
// database agree.
using TStatementLines = std::span<const std::u16string_view>;

inline constexpr std::u16string_view CreateHelligTable[] = {
    u"CREATE TABLE IF NOT EXISTS Hellig", u"(RecId AutoInc,", u"Navn VARCHAR(20), ", u"Dato Date)"};
inline constexpr std::u16string_view CreateHelligDatoIdx[] = {
    u"CREATE NOCASE INDEX IF NOT EXISTS \"DatoIdx\"", u"ON Hellig(Dato) COMPRESS FULL"};

inline constexpr std::u16string_view CreateUdskriftNrTable[] = {
    u"CREATE TABLE IF NOT EXISTS UdskriftNr",
    u"(LbNr AutoInc, ",
    u"Nr Integer,",
    u"Tekst VarChar(30),",
    u"TilSkPrEm VarChar(1),",
    u"PrinterNr Integer,",
    u"VenstreMargin Integer,",
    u"Notat VarChar(50))"};
inline constexpr std::u16string_view CreateUdskriftNrNrIdx[] = {
    u"CREATE NOCASE INDEX IF NOT EXISTS \"NrIdx\"", u"ON UdskriftNr(Nr) COMPRESS FULL"};

inline constexpr std::u16string_view CreatePrinterTable[] = {
    u"CREATE TABLE IF NOT EXISTS Printer", u"(RecId AutoInc,",
    u"ListePrinter VarChar(100), ",        u"ListePrinterNr Integer,",
    u"FormularPrinter VarChar(100), ",     u"FormularPrinterNr Integer)"};

inline constexpr std::u16string_view CreateTempDataTable[] = {
    u"CREATE TABLE IF NOT EXISTS TempData", u"(RecId AutoInc,", u"Tekst VarChar(200), ",
    u"MemoTxt Memo,", u"Nummer Integer)"};

inline constexpr std::u16string_view CreateFilLogTable[] = {u"CREATE TABLE IF NOT EXISTS FilLog",
                                                            u"(RecId AutoInc,",
                                                            u"FilType VarChar(30), ",
                                                            u"FilNavn VarChar(30), ",
                                                            u"Dato Date, ",
                                                            u"Klokken Time, ",
                                                            u"FilIndhold Memo)"};
inline constexpr std::u16string_view CreateFilLogDatoKlIdx[] = {
    u"CREATE NOCASE INDEX IF NOT EXISTS \"DatoKlIdx\"", u"ON FilLog(Dato,Klokken) COMPRESS FULL"};
inline constexpr std::u16string_view CreateFilLogFilDatoKlIdx[] = {
    u"CREATE NOCASE INDEX IF NOT EXISTS \"FilDatoKlIdx\"",
    u"ON FilLog(FilNavn,Dato,Klokken) COMPRESS FULL"};

// The statements above that make the five tables with their indexes, in the
// upgrade's order.
inline constexpr TStatementLines UpgradeTableStatements[] = {
    CreateHelligTable,     CreateHelligDatoIdx,   CreateUdskriftNrTable,
    CreateUdskriftNrNrIdx, CreatePrinterTable,    CreateTempDataTable,
    CreateFilLogTable,     CreateFilLogDatoKlIdx, CreateFilLogFilDatoKlIdx};

// The statement's text: its lines joined by line breaks.
std::u16string StatementText(TStatementLines Lines);

}  // namespace tolva
