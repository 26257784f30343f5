#pragma once

#include <string_view>
#include <vector>

namespace dataset {

// The name without the blanks around it.
inline std::u16string_view TrimBlanks(std::u16string_view Name) {
  while (!Name.empty() && Name.front() == u' ')
    Name.remove_prefix(1);
  while (!Name.empty() && Name.back() == u' ')
    Name.remove_suffix(1);
  return Name;
}

// The names of a ";"-separated list (field names, parameter names), each
// without the blanks around it; empty entries are left out.
inline std::vector<std::u16string_view> SplitNames(std::u16string_view Names) {
  std::vector<std::u16string_view> names;
  std::size_t start = 0;
  while (start <= Names.size()) {
    std::size_t end = Names.find(u';', start);
    if (end == std::u16string_view::npos) end = Names.size();
    const std::u16string_view name = TrimBlanks(Names.substr(start, end - start));
    if (!name.empty()) names.push_back(name);
    start = end + 1;
  }
  return names;
}

// The field names of a ";"-separated list, each without the blanks around
// it. An empty entry between two separators, or before the first, stays (and
// names no field); a separator at the end closes the list.
inline std::vector<std::u16string_view> SplitFieldList(std::u16string_view Names) {
  std::vector<std::u16string_view> names;
  std::size_t start = 0;
  while (start < Names.size()) {
    std::size_t end = Names.find(u';', start);
    if (end == std::u16string_view::npos) end = Names.size();
    const std::u16string_view name = TrimBlanks(Names.substr(start, end - start));
    names.push_back(name);
    start = end + 1;
  }
  return names;
}

}  // namespace dataset
