#include "machine/keyboard.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "machine/run_end.h"

namespace kbox::machine {
namespace {

// Gives its keys in order when read; `typed` are the keys that have come
// without a read, which keys_typed hands over.
class FakeSource final : public KeySource {
 public:
  explicit FakeSource(std::vector<uint8_t> keys, std::vector<uint8_t> typed_keys = {})
      : typed(std::move(typed_keys)), keys_(std::move(keys)) {}
  std::optional<uint8_t> next_key() override {
    if (next_ == keys_.size()) return std::nullopt;
    return keys_[next_++];
  }
  std::vector<uint8_t> keys_typed() override { return std::exchange(typed, {}); }
  std::vector<uint8_t> typed;

 private:
  std::vector<uint8_t> keys_;
  std::size_t next_ = 0;
};

std::vector<uint8_t> read_until_exhausted(Keyboard& keyboard) {
  std::vector<uint8_t> keys;
  try {
    for (;;) keys.push_back(keyboard.read());
  } catch (const KeysExhausted&) {
  }
  return keys;
}

// Keys that came while the program was busy wait to be read in order, except
// that a Ctrl-C is a break (a scan code 03h is not).
TEST(Keyboard, TypedKeysWaitInOrderAndCtrlCBreaks) {
  struct Case {
    std::vector<uint8_t> typed;
    bool breaks;
    std::vector<uint8_t> read;
  } cases[] = {
      {{'a', key_code::EXTENDED, 0x03, 'b'}, false, {'a', key_code::EXTENDED, 0x03, 'b'}},
      {{'a', key_code::CTRL_C, 'b'}, true, {'a'}},
      {{}, false, {}},
  };
  for (const Case& c : cases) {
    FakeSource source({}, c.typed);
    Keyboard keyboard(&source);
    EXPECT_EQ(keyboard.take_typed_keys(), c.breaks);
    EXPECT_FALSE(keyboard.has_typed_ahead());  // not in the buffer until read
    EXPECT_EQ(read_until_exhausted(keyboard), c.read);
  }
}

TEST(Keyboard, TypeAheadComesBeforeTheSource) {
  FakeSource source({'s'});
  Keyboard keyboard(&source);
  const std::vector<uint8_t> typed = {key_code::EXTENDED, scan_code::F1, 'y'};
  keyboard.type_ahead(typed);
  EXPECT_EQ(keyboard.read(), 0x00);
  EXPECT_EQ(keyboard.read(), 0x3B);
  EXPECT_EQ(keyboard.read(), 'y');
  EXPECT_EQ(keyboard.read(), 's');
}

// Keys that arrive together (a paste, tmux send-keys) reach the buffer one
// key at a time, so a flush between reads drops only what the buffer holds:
// keys typed ahead into it and the scan code of an extended key half read.
TEST(Keyboard, FlushDropsOnlyWhatTheBufferHolds) {
  FakeSource source({'s', key_code::EXTENDED, scan_code::F10, 't'}, {'r'});
  Keyboard keyboard(&source);
  const std::vector<uint8_t> typed = {'1', '2'};
  keyboard.type_ahead(typed);
  keyboard.flush();
  EXPECT_FALSE(keyboard.has_typed_ahead());
  EXPECT_FALSE(keyboard.take_typed_keys());
  keyboard.flush();
  EXPECT_EQ(keyboard.read(), 'r');
  keyboard.flush();
  EXPECT_EQ(keyboard.read(), 's');
  keyboard.flush();
  EXPECT_EQ(keyboard.read(), key_code::EXTENDED);
  keyboard.flush();
  EXPECT_EQ(keyboard.read(), 't');
}

TEST(Keyboard, NoKeyLeftThrowsKeysExhausted) {
  FakeSource source({'a'});
  Keyboard keyboard(&source);
  EXPECT_EQ(keyboard.read(), 'a');
  try {
    keyboard.read("DOS function 08h");
    FAIL() << "no exception";
  } catch (const KeysExhausted& e) {
    EXPECT_EQ(e.where, "DOS function 08h");
  }

  Keyboard without_source;
  const std::vector<uint8_t> typed = {'q'};
  without_source.type_ahead(typed);
  EXPECT_EQ(without_source.read(), 'q');
  without_source.flush();
  EXPECT_THROW(without_source.read(), KeysExhausted);
}

}  // namespace
}  // namespace kbox::machine
