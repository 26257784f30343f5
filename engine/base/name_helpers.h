#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvat {

// Text, file-name and small system helpers shared by the engine. Texts are
// 8-bit Windows-1252 strings; results are new strings.
//
// Names given to the engine may use "\" or "/" as path delimiter; both are
// accepted everywhere here, and paths built here use "/".

// ---------------------------------------------------------------------------
// Text

// The text without its leading and trailing blanks and control characters
// (every byte up to 32).
std::string_view Trim(std::string_view Text);

// The text as an SQL string literal: quoted with "'", a "'" doubled, and each
// character below 32 written outside the quotes as #code, joined with "+":
// "ab", CR, LF, "cd" gives 'ab'+#13+#10+'cd'.
std::string QuoteSQLLiteral(std::string_view Text);

// The text without carriage returns and line feeds.
std::string RemoveLineBreaks(std::string_view Text);

// Undoes doubled quotes, each pair becoming one, pairs taken from the end of
// the text towards its start: pairs of "'" for Quote "'", pairs of '"' for
// Quote '"', both kinds for any other Quote.
std::string UndoubleQuotes(char Quote, std::string_view Text);

// ---------------------------------------------------------------------------
// File names and path delimiters

// True for "\" and "/".
inline bool IsPathDelimiter(char C) {
  return C == '\\' || C == '/';
}

// Every "\" replaced by "/".
std::string NormalizePathDelimiters(std::string_view Path);

// When the name has a "." after its last path delimiter, removes from that
// "." to the end; when Extension (with its dot) is given, only if the name's
// extension equals it ignoring case (user's locale).
std::string StripFileExt(std::string_view Name, std::string_view Extension = {});

// Trims the name; when its extension equals OldExt ignoring case it is
// replaced by NewExt, otherwise NewExt is appended.
std::string ChangeOrAddFileExt(std::string_view Name, std::string_view OldExt,
                               std::string_view NewExt);

// Trims the name and appends "/" unless it is empty or already ends with a
// path delimiter.
std::string AppendPathDelimiter(std::string_view Name);
// Trim, then remove one path delimiter at the end (at the start).
std::string DropTrailingPathDelimiter(std::string_view Name);
std::string DropLeadingPathDelimiter(std::string_view Name);
// Trim, then remove every path delimiter at the end (at the start).
std::string DropTrailingPathDelimiters(std::string_view Name);
std::string DropLeadingPathDelimiters(std::string_view Name);
// Removes every path delimiter at the start, then every one at the end.
std::string StripPathDelimiters(std::string_view Name);

// True when the name contains ":" or a path delimiter: a directory rather
// than a database name.
bool NameIncludesPath(std::string_view Name);

// True when the name, path delimiters stripped at both ends, is "Memory"
// ignoring case (by the case tables): the in-memory database.
bool IsMemoryDatabaseName(std::string_view Name);

// The file-name part of the path: what follows its last path delimiter.
std::string_view ExtractFileName(std::string_view Path);
// The folder part of the path: up to and with its last path delimiter; empty
// when it has none.
std::string_view ExtractFilePath(std::string_view Path);
// The file-name part of the path, then StripFileExt with the extension.
std::string ExtractFileNameNoExt(std::string_view Path, std::string_view Extension = {});

// ---------------------------------------------------------------------------
// Small system helpers

// Later - Earlier in 32-bit arithmetic: correct across one wrap of the tick
// count.
inline std::uint32_t TickDifference(std::uint32_t Earlier, std::uint32_t Later) {
  return Later - Earlier;
}

// The current date and time in UTC as a date-time double: days since
// 1899-12-30 with the time of day as fraction, to the millisecond.
double UTCNow();

// A new random GUID as text with braces, 38 characters:
// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} in upper-case hexadecimal.
std::string NewGUIDStr();

// N + 1, but 1 after the largest 32-bit signed value: counters that must stay
// positive.
inline std::int32_t NextIntWrapped(std::int32_t N) {
  return N == INT32_MAX ? 1 : N + 1;
}

// N when it is a multiple of Step, else the next multiple above it (N for a
// Step of 0 or less).
std::int64_t RoundUpToMultiple(std::int64_t N, std::int64_t Step);

// Sets a heap buffer (malloc family) to NewSize bytes. NewSize 0 or less frees
// the buffer and sets Size to 0. A larger size allocates a zero-filled buffer
// when there is none, else reallocates keeping the contents and zero-fills
// the new part. A smaller size reallocates only when Shrink is set. Size
// always follows what was done. On failure std::bad_alloc is raised and the
// buffer and Size are unchanged.
void ResizeBuffer(std::int32_t NewSize, void*& Buffer, std::int32_t& Size, bool Shrink);

template <class T>
void ResizeBuffer(std::int32_t NewSize, T*& Buffer, std::int32_t& Size, bool Shrink) {
  void* raw = Buffer;
  ResizeBuffer(NewSize, raw, Size, Shrink);
  Buffer = static_cast<T*>(raw);
}

// Frees a heap block (malloc family) and sets the variable to null; null is
// ignored.
void FreeMemAndNil(void*& Block);

template <class T>
void FreeMemAndNil(T*& Block) {
  void* raw = Block;
  Block = nullptr;
  FreeMemAndNil(raw);
}

}  // namespace morvat
