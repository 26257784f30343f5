/*
 * Checks a proposed file extension against the set a table already holds, and reads or writes the
 * engine manager's extensions by kind. TakeTableExtension puts the value into its final form in
 * place and answers whether it fits; it stores nothing, so the caller must keep the result. The
 * other two functions go through a table of getter and setter pointers indexed by kind and apply
 * none of those rules themselves.
 */
#include "engine/components/table_extensions.h"

#include "engine/base/name_helpers.h"
#include "engine/storage/engine_manager.h"
#include "platform/rtl/ansi_case.h"

namespace morvat {

namespace {

// The extensions of one file kind must differ from each other: the live,
// backup and upgrade files of a table sit side by side, and so do the
// temporary ones.
bool InSameGroup(TMORVATTableExtension A, TMORVATTableExtension B) {
  // The enum order carries the grouping: teDataBackup and teBlobUpgrade both lie below teDataTemp
  // and must differ, while teBlob and teBlobTemp fall on different sides and may be equal.
  return (A >= teDataTemp) == (B >= teDataTemp);
}

using TGetter = const std::string& (TMORVATEngineManager::*)() const;
using TSetter = void (TMORVATEngineManager::*)(std::string_view);

struct TEngineExtension {
  TGetter Get;
  TSetter Set;
};

// The rows must stand in the order of TMORVATTableExtension, because the enum value is used
// directly as the index.
constexpr std::array<TEngineExtension, TableExtensionCount> EngineExtensions = {{
    {&TMORVATEngineManager::DataExtension, &TMORVATEngineManager::SetDataExtension},
    {&TMORVATEngineManager::IndexExtension, &TMORVATEngineManager::SetIndexExtension},
    {&TMORVATEngineManager::BlobExtension, &TMORVATEngineManager::SetBlobExtension},
    {&TMORVATEngineManager::DataBackupExtension, &TMORVATEngineManager::SetDataBackupExtension},
    {&TMORVATEngineManager::IndexBackupExtension, &TMORVATEngineManager::SetIndexBackupExtension},
    {&TMORVATEngineManager::BlobBackupExtension, &TMORVATEngineManager::SetBlobBackupExtension},
    {&TMORVATEngineManager::DataUpgradeExtension, &TMORVATEngineManager::SetDataUpgradeExtension},
    {&TMORVATEngineManager::IndexUpgradeExtension, &TMORVATEngineManager::SetIndexUpgradeExtension},
    {&TMORVATEngineManager::BlobUpgradeExtension, &TMORVATEngineManager::SetBlobUpgradeExtension},
    {&TMORVATEngineManager::DataTempExtension, &TMORVATEngineManager::SetDataTempExtension},
    {&TMORVATEngineManager::IndexTempExtension, &TMORVATEngineManager::SetIndexTempExtension},
    {&TMORVATEngineManager::BlobTempExtension, &TMORVATEngineManager::SetBlobTempExtension},
}};

}  // namespace

bool TakeTableExtension(const TMORVATTableExtensions& Held, TMORVATTableExtension Which,
                        std::string& Value) {
  // The dot goes in before the length test, so an empty value becomes "." and is refused with it,
  // while "abc" becomes ".abc". Value keeps the added dot even when the answer is false.
  if (Value.empty() || Value.front() != '.') Value.insert(0, ".");
  if (Value.size() < 2) return false;
  for (const char c : Value)
    if (IsPathDelimiter(c)) return false;
  // The kind being set is left out of the comparison, so giving an extension the value it already
  // has is accepted.
  for (std::size_t other = 0; other < TableExtensionCount; ++other) {
    const auto kind = static_cast<TMORVATTableExtension>(other);
    if (kind != Which && InSameGroup(kind, Which) && rtl::AnsiSameText(Held[other], Value))
      return false;
  }
  return true;
}

std::string EngineTableExtension(const TMORVATEngineManager& Engine, TMORVATTableExtension Which) {
  return (Engine.*EngineExtensions[Which].Get)();
}

void SetEngineTableExtension(TMORVATEngineManager& Engine, TMORVATTableExtension Which,
                             std::string_view Value) {
  (Engine.*EngineExtensions[Which].Set)(Value);
}

}  // namespace morvat
