/*
 * Checks the two code-to-name translators of the engine manager from both sides. One test sweeps
 * all 16-bit codes and counts those with a name, which catches a lost or added row; the other two
 * compare chosen codes with their exact names, including codes that must give an empty one.
 */
#include "engine/storage/remote_codes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "engine/storage/engine_manager.h"

namespace morvat::remote_codes_test {
namespace {

using Manager = TMORVATEngineManager;

// Counts the codes for which Translate gives a name that is not empty.
template <class TTranslate>
int NamedCodes(TTranslate Translate) {
  int count = 0;
  // The counter is wider than the codes: a 16-bit one would wrap from 65535 to 0 and the loop
  // would not end.
  for (std::uint32_t code = 0; code <= 0xFFFF; ++code)
    if (!Translate(static_cast<std::uint16_t>(code)).empty()) ++count;
  return count;
}

// Adding or removing a named code means changing the count here too.
TEST(RemoteCodesTest, EveryNamedCodeAndNoOtherHasAName) {
  EXPECT_EQ(NamedCodes(Manager::TranslateRequestConstant), 153);
  EXPECT_EQ(NamedCodes(Manager::TranslateErrorConstant), 103);
}

TEST(RemoteCodesTest, RequestNames) {
  const struct {
    std::uint16_t Code;
    std::string_view Name;
  } cases[] = {
      {0, "REQUEST_CONNECTPARAMS"},
      {1, "REQUEST_PING"},
      {41, "REQUEST_DELALLMEMTABLES"},
      {451, "REQUEST_TABLESIZE"},
      {770, "REQUEST_GETFILTEROPTIMIZELEVEL"},
      {780, "REQUEST_CALLBACKRESPONSE"},
      {840, ""},  // a user's own password change has no constant name
      {901, "REQUEST_GETPROCNAMES"},
      {1181, "REQUEST_GETADMINTHREADCACHESIZE"},
      {1251, "REQUEST_PROCEDURE"},
      {1360, "REQUEST_DELETERECORDBLOCK"},
      {2, ""},
      {9999, ""},
      {65535, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Manager::TranslateRequestConstant(c.Code), c.Name) << c.Code;
  // These pin the numbers behind the constants, which the name lookups above do not use.
  EXPECT_EQ(REQUEST_LOGIN, 20);
  EXPECT_EQ(REQUEST_CALLBACKRESPONSE, 780);
  EXPECT_EQ(RequestModifyUserPassword, 840);
}

// Unnamed codes are taken from gaps between rows: 8707 lies between 8706 and 8708, and 11299 and
// 11307 are the two ends of one gap.
TEST(RemoteCodesTest, ErrorNames) {
  const struct {
    std::uint16_t Code;
    std::string_view Name;
  } cases[] = {
      {0, "MORVAT_NONE"},
      {8705, "MORVAT_BOF"},
      {8707, ""},
      {9729, "MORVAT_KEYVIOL"},
      {11284, "MORVAT_REMOTECALLBACK"},
      {11298, "MORVAT_REMOTEDUPDBUSER"},
      {11299, ""},  // a real error code without a constant name
      {11307, ""},
      {11308, "MORVAT_REMOTEINVREQUEST"},
      {11315, ""},
      {15002, "MORVAT_UNCOMPRESS"},
      {15878, "MORVAT_CANNOTLOADLDDRV"},
      {1, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Manager::TranslateErrorConstant(c.Code), c.Name) << c.Code;
}

}  // namespace
}  // namespace morvat::remote_codes_test
