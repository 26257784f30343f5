/*
 * Cuts, joins and quotes names and short texts, and wraps the clock, random bytes and the C heap.
 * The path functions rest on a few steps: ExtensionDot finds where an extension starts,
 * DropTrailing and DropLeading narrow a view, and the public functions copy what is left into a
 * new string. Trim, ExtractFileName and ExtractFilePath return views into their argument instead,
 * so the caller's text must outlive the result. ResizeBuffer and FreeMemAndNil work on variables
 * that the caller owns; no function here keeps state between calls.
 */
#include "engine/base/name_helpers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "engine/base/ansi_case.h"
#include "engine/base/locale_compare.h"
#include "engine/base/random.h"
#include "platform/rtl/date_time.h"

namespace morvat {

namespace {

// The position of the extension's "." after the last path delimiter; npos when
// the name has none.
std::size_t ExtensionDot(std::string_view name) {
  std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return dot;
  std::size_t delimiter = name.find_last_of("\\/");
  // A dot before the last delimiter belongs to a folder: in "dir.tmp/data" the dot is at 3 and the
  // delimiter at 7, so the name has no extension.
  if (delimiter != std::string_view::npos && delimiter > dot) return std::string_view::npos;
  return dot;
}

// The result is a view into the same storage. With all false "a//" becomes "a/", with all true
// "a". A name made of delimiters alone can shrink to nothing, so the empty test must come before
// back().
std::string_view DropTrailing(std::string_view name, bool all) {
  while (!name.empty() && IsPathDelimiter(name.back())) {
    name.remove_suffix(1);
    if (!all) break;
  }
  return name;
}

std::string_view DropLeading(std::string_view name, bool all) {
  while (!name.empty() && IsPathDelimiter(name.front())) {
    name.remove_prefix(1);
    if (!all) break;
  }
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------
// Text

std::string_view Trim(std::string_view Text) {
  // The cast matters where char is signed: bytes from 128 up would be negative there, compare
  // below the blank and be cut off as if they were control characters.
  while (!Text.empty() && static_cast<unsigned char>(Text.front()) <= ' ')
    Text.remove_prefix(1);
  while (!Text.empty() && static_cast<unsigned char>(Text.back()) <= ' ')
    Text.remove_suffix(1);
  return Text;
}

std::string QuoteSQLLiteral(std::string_view Text) {
  std::string result = "'";
  // True while the result ends inside a quoted part. It starts true because the opening quote is
  // already written, so a text that begins with a control character gets an empty literal first: a
  // tab and "x" give ''+#9+'x'.
  bool open = true;
  for (char c : Text) {
    auto code = static_cast<unsigned char>(c);
    if (code < 32) {
      // Only the first control character of a run closes the quotes; CR LF after "ab" gives
      // 'ab'+#13+#10.
      if (open) result += '\'';
      open = false;
      result += "+#";
      result += std::to_string(code);
    } else {
      if (!open) result += "+'";
      open = true;
      result += c;
      if (c == '\'') result += '\'';
    }
  }
  if (open) result += '\'';
  return result;
}

std::string RemoveLineBreaks(std::string_view Text) {
  std::string result;
  result.reserve(Text.size());
  for (char c : Text)
    if (c != '\r' && c != '\n') result += c;
  return result;
}

std::string UndoubleQuotes(char Quote, std::string_view Text) {
  // Tells which characters can form a pair. The two must still be the same character, so a "'"
  // next to a '"' is never joined.
  auto isPairQuote = [Quote](char c) {
    if (Quote == '\'' || Quote == '"') return c == Quote;
    return c == '\'' || c == '"';
  };
  // Built backwards, from the end of the text towards its start.
  std::string reversed;
  reversed.reserve(Text.size());
  std::size_t i = Text.size();
  // i counts the characters not yet read, and Text[i - 1] is the next one. Three quotes in a row
  // are one pair and one single, so two are left.
  while (i > 0) {
    char c = Text[i - 1];
    if (i >= 2 && isPairQuote(c) && Text[i - 2] == c) {
      reversed += c;
      i -= 2;
    } else {
      reversed += c;
      i -= 1;
    }
  }
  return std::string(reversed.rbegin(), reversed.rend());
}

// ---------------------------------------------------------------------------
// File names and path delimiters

std::string NormalizePathDelimiters(std::string_view Path) {
  std::string result(Path);
  for (char& c : result)
    if (c == '\\') c = '/';
  return result;
}

std::string StripFileExt(std::string_view Name, std::string_view Extension) {
  // The name is not trimmed here, so a blank at its end counts as part of the extension.
  std::size_t dot = ExtensionDot(Name);
  if (dot == std::string_view::npos) return std::string(Name);
  if (!Extension.empty() && CompareTextNoCase(Name.substr(dot), Extension) != 0)
    return std::string(Name);
  return std::string(Name.substr(0, dot));
}

std::string ChangeOrAddFileExt(std::string_view Name, std::string_view OldExt,
                               std::string_view NewExt) {
  std::string_view name = Trim(Name);
  std::size_t dot = ExtensionDot(name);
  std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  // Without an extension the view is empty and nothing is cut, whatever the comparison gives. With
  // OldExt ".tmp", "data.tmp" loses four characters before NewExt is added, while "data.txt" keeps
  // its own.
  if (CompareTextNoCase(extension, OldExt) == 0) name.remove_suffix(extension.size());
  std::string result(name);
  result += NewExt;
  return result;
}

std::string AppendPathDelimiter(std::string_view Name) {
  std::string result(Trim(Name));
  // The empty test guards back() and keeps an empty name from becoming "/", the root folder.
  if (!result.empty() && !IsPathDelimiter(result.back())) result += '/';
  return result;
}

std::string DropTrailingPathDelimiter(std::string_view Name) {
  return std::string(DropTrailing(Trim(Name), false));
}

std::string DropLeadingPathDelimiter(std::string_view Name) {
  return std::string(DropLeading(Trim(Name), false));
}

std::string DropTrailingPathDelimiters(std::string_view Name) {
  return std::string(DropTrailing(Trim(Name), true));
}

std::string DropLeadingPathDelimiters(std::string_view Name) {
  return std::string(DropLeading(Trim(Name), true));
}

std::string StripPathDelimiters(std::string_view Name) {
  // There is no Trim here, so a blank outside the delimiters stops the removal: " /a/ " comes back
  // as it is.
  return std::string(DropTrailing(DropLeading(Name, true), true));
}

bool NameIncludesPath(std::string_view Name) {
  // The colon counts here although IsPathDelimiter does not accept it: "C:data" includes a path,
  // yet ExtractFilePath finds no folder in it.
  return Name.find_first_of(":\\/") != std::string_view::npos;
}

bool IsMemoryDatabaseName(std::string_view Name) {
  return AnsiSameText(DropTrailing(DropLeading(Name, true), true), "Memory");
}

std::string_view ExtractFileName(std::string_view Path) {
  // The folder's length is the index just after the last delimiter, so folder and file name joined
  // give the path again.
  return Path.substr(ExtractFilePath(Path).size());
}

std::string_view ExtractFilePath(std::string_view Path) {
  const std::size_t delimiter = Path.find_last_of("\\/");
  return delimiter == std::string_view::npos ? std::string_view() : Path.substr(0, delimiter + 1);
}

std::string ExtractFileNameNoExt(std::string_view Path, std::string_view Extension) {
  return StripFileExt(ExtractFileName(Path), Extension);
}

// ---------------------------------------------------------------------------
// Small system helpers

double UTCNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Whole milliseconds, as the system time of day is given.
  const std::int64_t ms = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  constexpr std::int64_t MsPerDay = rtl::MSecsPerDay;
  constexpr double UnixEpochDays = 25569.0;  // 1970-01-01 after 1899-12-30
  std::int64_t days = ms / MsPerDay;
  std::int64_t msOfDay = ms % MsPerDay;
  // Division rounds towards zero, so a time before 1970 leaves a negative rest. For ms = -1 the
  // day is 0 and the rest -1, which becomes day -1 and MsPerDay - 1.
  if (msOfDay < 0) {
    msOfDay += MsPerDay;
    --days;
  }
  // The time of day is converted to double before the division, which would otherwise drop the
  // fraction. Noon on 1970-01-01 gives 25569.5.
  return UnixEpochDays + static_cast<double>(days) + static_cast<double>(msOfDay) / MsPerDay;
}

std::string NewGUIDStr() {
  unsigned char b[16];
  SystemRandomBytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4: random
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10xx
  // The first three groups are little-endian integers in the GUID's bytes; as
  // the bytes are random, writing them in order gives the same distribution.
  char text[39];
  // 32 digits, 4 hyphens and 2 braces make 38 characters; the 39th place in text is for the
  // terminator.
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return std::string(text, 38);
}

std::int64_t RoundUpToMultiple(std::int64_t N, std::int64_t Step) {
  if (Step <= 0) return N;
  std::int64_t rest = N % Step;
  if (rest == 0) return N;
  // The rest has the sign of N. 513 with Step 512 leaves 1 and gives 513 - 1 + 512 = 1024; -513
  // leaves -1, and taking that away already gives the multiple above, -512.
  return rest > 0 ? N - rest + Step : N - rest;
}

void ResizeBuffer(std::int32_t NewSize, void*& Buffer, std::int32_t& Size, bool Shrink) {
  if (NewSize <= 0) {
    std::free(Buffer);
    Buffer = nullptr;
    Size = 0;
    return;
  }
  const auto newSize = static_cast<std::size_t>(NewSize);
  if (Buffer == nullptr) {
    void* fresh = std::calloc(newSize, 1);
    if (fresh == nullptr) throw std::bad_alloc();
    Buffer = fresh;
    Size = NewSize;
    return;
  }
  const std::size_t oldSize = Size > 0 ? static_cast<std::size_t>(Size) : 0;
  // Without Shrink the larger block stays and Size keeps its old value, so Size still tells how
  // much is allocated.
  if (newSize == oldSize || (newSize < oldSize && !Shrink)) return;
  // The result goes into its own variable first: a failed realloc returns null and leaves the old
  // block valid, so Buffer must still point to it when the exception is thrown.
  void* moved = std::realloc(Buffer, newSize);
  if (moved == nullptr) throw std::bad_alloc();
  // realloc leaves the added bytes undefined. Growing from 8 to 32 clears 24 bytes from offset 8.
  if (newSize > oldSize) std::memset(static_cast<char*>(moved) + oldSize, 0, newSize - oldSize);
  Buffer = moved;
  Size = NewSize;
}

void FreeMemAndNil(void*& Block) {
  void* block = Block;
  // Cleared before the block is freed, so the caller's variable does not hold the address of a
  // freed block.
  Block = nullptr;
  std::free(block);
}

}  // namespace morvat
