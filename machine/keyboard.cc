#include "machine/keyboard.h"

#include <string>

#include "machine/run_end.h"

namespace kbox::machine {

uint8_t Keyboard::read(std::string_view where) {
  if (!buffer_.empty()) {
    const uint8_t key = buffer_.front();
    buffer_.pop_front();
    return key;
  }
  if (source_ != nullptr) {
    if (const std::optional<uint8_t> key = source_->next_key()) return *key;
  }
  throw KeysExhausted{std::string(where)};
}

void Keyboard::flush() {
  buffer_.clear();
  if (source_ != nullptr) source_->discard_typed_ahead();
}

void Keyboard::type_ahead(std::span<const uint8_t> keys) {
  buffer_.insert(buffer_.end(), keys.begin(), keys.end());
}

}  // namespace kbox::machine
