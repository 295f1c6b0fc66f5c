#include "machine/keyboard.h"

#include <string>

#include "machine/run_end.h"

namespace kbox::machine {

uint8_t Keyboard::read(std::string_view where) {
  if (buffer_.empty()) hand_over_key();
  if (buffer_.empty()) throw KeysExhausted{std::string(where)};
  const uint8_t key = buffer_.front();
  buffer_.pop_front();
  return key;
}

void Keyboard::hand_over_key() {
  if (received_.empty() && source_ != nullptr) {
    const std::optional<uint8_t> key = source_->next_key();
    if (!key) return;
    received_.push_back(*key);
    // The scan code of an extended key follows it at once.
    if (*key == key_code::EXTENDED) {
      if (const std::optional<uint8_t> scan = source_->next_key()) received_.push_back(*scan);
    }
  }
  if (received_.empty()) return;
  const bool extended = received_.front() == key_code::EXTENDED && received_.size() > 1;
  const auto end = received_.begin() + (extended ? 2 : 1);
  buffer_.insert(buffer_.end(), received_.begin(), end);
  received_.erase(received_.begin(), end);
}

void Keyboard::flush() { buffer_.clear(); }

bool Keyboard::take_typed_keys() {
  if (source_ == nullptr) return false;
  const std::vector<uint8_t> keys = source_->keys_typed();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The byte after 00h is a scan code, never a Ctrl-C.
    if (keys[i] == key_code::EXTENDED && i + 1 < keys.size()) {
      received_.insert(received_.end(), {keys[i], keys[i + 1]});
      ++i;
    } else if (keys[i] == key_code::CTRL_C) {
      return true;
    } else {
      received_.push_back(keys[i]);
    }
  }
  return false;
}

void Keyboard::type_ahead(std::span<const uint8_t> keys) {
  buffer_.insert(buffer_.end(), keys.begin(), keys.end());
}

}  // namespace kbox::machine
