#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rtl {
class TStrings;
class TStringList;
}  // namespace rtl

namespace morvat {

// The components' text crossing into the engine and back: the framework's
// UTF-16 strings become the engine's Windows-1252 text at the calls into the
// engine, and the engine's text becomes UTF-16 on the way back. A character
// that Windows-1252 lacks is refused, never replaced: a "?" in its place
// would make two passwords one and a name another table's.

// The text as Windows-1252. A character the code page lacks (or an unpaired
// surrogate) raises rtl::EConvertError naming Setting, the property or
// argument the text was given for.
std::string EngineText(std::u16string_view Text, std::string_view Setting);
// Raises as EngineText would, converting nothing.
void CheckEngineText(std::u16string_view Text, std::string_view Setting);
// Windows-1252 text as UTF-16 (every byte has a character).
std::u16string FrameworkText(std::string_view Text);
// The same into Out, Length characters (no terminator).
void WidenEngineText(const char* Text, std::size_t Length, char16_t* Out);
// The text before its first 0, at most Size bytes (nothing after them is
// read), as UTF-16 into Out (no terminator); returns its length.
std::size_t WidenTerminatedEngineText(const char* Text, std::size_t Size, char16_t* Out);
// The same into Out, which has room for Size characters: those after the
// text may be written too (dataset::TWidenText, for fields that read their
// text where it lies in a record).
std::size_t WidenFieldText(const char* Text, std::size_t Size, char16_t* Out);

// The UTF-16 text before its first 0, at most Size characters (nothing
// after them is read), as Windows-1252 into Out (no terminator), which has
// room for Size bytes (those after the text may be written too); Length is
// set to its length. False, Length unset, at a character the code page lacks
// or an unpaired surrogate.
bool NarrowTerminatedEngineText(const char16_t* Text, std::size_t Size, char* Out,
                                std::size_t& Length);

// Every string of the list as EngineText; none for a null list.
std::vector<std::string> EngineTextList(const rtl::TStrings* List, std::string_view Setting);
// Replaces the list's strings by the engine's (objects kept), announced once.
void SetFrameworkList(rtl::TStrings& List, const std::vector<std::string>& Strings);
void SetFrameworkList(rtl::TStrings& List, const rtl::TStringList& Strings);

}  // namespace morvat
