#pragma once

#include <string_view>
#include <vector>

namespace dataset {

// The names of a ";"-separated list (field names, parameter names), each
// without the blanks around it; empty entries are left out.
inline std::vector<std::u16string_view> SplitNames(std::u16string_view Names) {
  std::vector<std::u16string_view> names;
  std::size_t start = 0;
  while (start <= Names.size()) {
    std::size_t end = Names.find(u';', start);
    if (end == std::u16string_view::npos) end = Names.size();
    std::u16string_view name = Names.substr(start, end - start);
    while (!name.empty() && name.front() == u' ')
      name.remove_prefix(1);
    while (!name.empty() && name.back() == u' ')
      name.remove_suffix(1);
    if (!name.empty()) names.push_back(name);
    start = end + 1;
  }
  return names;
}

}  // namespace dataset
