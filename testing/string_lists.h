#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/rtl/string_list.h"

namespace mtest {

// The strings of a list in list order, to compare with an expected vector.
inline std::vector<std::string> ListStrings(const rtl::TStringList& List) {
  std::vector<std::string> strings;
  strings.reserve(static_cast<std::size_t>(List.Count()));
  for (int i = 0; i < List.Count(); ++i)
    strings.push_back(List[i]);
  return strings;
}

// The strings of a list with their objects, in list order.
inline std::vector<std::pair<std::string, std::intptr_t>> ListItems(const rtl::TStringList& List) {
  std::vector<std::pair<std::string, std::intptr_t>> items;
  items.reserve(static_cast<std::size_t>(List.Count()));
  for (int i = 0; i < List.Count(); ++i)
    items.emplace_back(List[i], List.Objects(i));
  return items;
}

}  // namespace mtest
