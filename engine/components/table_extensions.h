#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvat {

class TMORVATEngineManager;

// The twelve extensions of a table's files: the live data, index and BLOB
// files, their backup and upgrade copies, and the files of temporary tables.
enum TMORVATTableExtension : std::uint8_t {
  teData,
  teIndex,
  teBlob,
  teDataBackup,
  teIndexBackup,
  teBlobBackup,
  teDataUpgrade,
  teIndexUpgrade,
  teBlobUpgrade,
  teDataTemp,
  teIndexTemp,
  teBlobTemp,
};
inline constexpr std::size_t TableExtensionCount = 12;
using TMORVATTableExtensions = std::array<std::string, TableExtensionCount>;

// The value that setting an extension to Value gives: "." is put in front of
// a value that does not start with it. Nothing is taken (false) when the
// result would make two files of a table one file, or put one elsewhere: an
// empty value or ".", a path delimiter, or a value that leaves the nine live,
// backup and upgrade extensions not pairwise distinct or the three temporary
// ones not distinct (letter case ignored). Held holds the extensions as they
// stand.
bool TakeTableExtension(const TMORVATTableExtensions& Held, TMORVATTableExtension Which,
                        std::string& Value);

// The engine manager's extension of that kind.
std::string EngineTableExtension(const TMORVATEngineManager& Engine, TMORVATTableExtension Which);
void SetEngineTableExtension(TMORVATEngineManager& Engine, TMORVATTableExtension Which,
                             std::string_view Value);

}  // namespace morvat
