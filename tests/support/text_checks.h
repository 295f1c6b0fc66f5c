// Looking into the texts tests read back: screens, messages, outputs.
#pragma once

#include <string_view>

namespace kbox::test {

/// Whether `part` appears anywhere in `text`.
inline bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace kbox::test
