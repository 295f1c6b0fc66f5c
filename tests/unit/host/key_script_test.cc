#include "host/key_script.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/terminal_keys.h"
#include "machine/keyboard.h"
#include "machine/run_end.h"

namespace kbox::host {
namespace {

using Bytes = std::vector<uint8_t>;

struct ScriptCase {
  std::string text;
  bool from_file;
  Bytes keys;
};

TEST(KeyScript, ScriptsAndTheirKeys) {
  const std::vector<ScriptCase> cases = {
      {"1<Enter>615<Enter><Esc>y", false, {'1', 0x0D, '6', '1', '5', 0x0D, 0x1B, 'y'}},
      {"<F1>", false, {0x00, 0x3B}},
      {"<f10><F5>", false, {0x00, 0x44, 0x00, 0x3F}},
      {"<ENTER><esc><BkSp><tab><ctrl-C>", false, {0x0D, 0x1B, 0x08, 0x09, 0x03}},
      {"<Up><DOWN><left><Right>", false, {0x00, 0x48, 0x00, 0x50, 0x00, 0x4B, 0x00, 0x4D}},
      {"<lt>Enter>", false, {'<', 'E', 'n', 't', 'e', 'r', '>'}},
      {"a>b", false, {'a', '>', 'b'}},
      {"é╒ ", false, {0x82, 0xD5, 0x20}},
      {"", false, {}},
      {"y\nn", false, {'y', 0x0A, 'n'}},
      {"y\r\n", false, {'y', 0x0D, 0x0A}},
      {"y\nn\r\n<Enter>\n\n", true, {'y', 'n', 0x0D}},
      {"a\rb", true, {'a', 0x0D, 'b'}},  // a CR alone is no line break
      {std::string("a\0b", 3), false, {'a', 0x00, 0x03, 'b'}},  // NUL is Ctrl-@, an extended key
  };
  for (const ScriptCase& c : cases) {
    const KeyScript script = parse_key_script(c.text, c.from_file);
    ASSERT_TRUE(script.ok()) << c.text << ": " << script.error().message;
    EXPECT_EQ(*script, c.keys) << c.text;
  }
}

TEST(KeyScript, ErrorsNameThePlace) {
  const std::vector<std::pair<std::string, std::string>> command_line = {
      {"123456<F11>", "key script: unknown key name <F11> at column 7"},
      {"<>", "key script: unknown key name <> at column 1"},
      {"ab<Enter", "key script: unclosed '<' at column 3"},
      {"<Ent<Enter>", "key script: unclosed '<' at column 1"},
      {"é<F1>€", "key script: '€' has no code page 437 form at column 6"},
      {"y\xFF", "key script: invalid UTF-8 at column 2"},
      // Control characters in a name reach no terminal as they are.
      {"<\x1B]2;X\a>", "key script: unknown key name <\\x1B]2;X\\x07> at column 1"},
      {"<\xC2\x9B""1m\x7F\xFE>", "key script: unknown key name <\\xC2\\x9B1m\\x7F\\xFE> at column 1"},
      {"<é>", "key script: unknown key name <é> at column 1"},
      {"\xC2\x9B", "key script: '\\xC2\\x9B' has no code page 437 form at column 1"},
  };
  for (const auto& [text, error] : command_line) {
    const KeyScript script = parse_key_script(text, false);
    ASSERT_FALSE(script.ok()) << text;
    EXPECT_EQ(script.error().message, error) << text;
    EXPECT_EQ(script.error().kind, machine::ErrorKind::usage) << text;
  }
  EXPECT_EQ(parse_key_script("y\r\n  <nope>", true).error().message,
            "key script: unknown key name <nope> at line 2, column 3");
  EXPECT_EQ(parse_key_script("<Ent\ner>", true).error().message,
            "key script: unclosed '<' at line 1, column 1");
}

TEST(KeyScript, SourceKeysSurviveAFlushThenRunOut) {
  ScriptKeySource source(parse_key_script("1<F1>", false).value());
  machine::Keyboard keyboard(&source);
  const Bytes typed = {'9'};
  keyboard.type_ahead(typed);
  keyboard.flush();
  EXPECT_EQ(keyboard.read(), '1');
  keyboard.flush();
  EXPECT_EQ(keyboard.read(), 0x00);
  EXPECT_EQ(keyboard.read(), 0x3B);
  EXPECT_EQ(source.keys_read(), 3u);
  EXPECT_EQ(source.keys_left(), 0u);
  EXPECT_THROW(keyboard.read(), machine::KeysExhausted);
}

struct DecodeCase {
  std::string input;
  bool paused;
  Bytes keys;
  std::size_t consumed;
};

TEST(TerminalKeys, DecodesSequences) {
  const std::vector<DecodeCase> cases = {
      {"\x1bOP\x1bOQ\x1bOR\x1bOS", false, {0, 0x3B, 0, 0x3C, 0, 0x3D, 0, 0x3E}, 12},
      {"\x1b[11~\x1b[15~\x1b[17~\x1b[21~", false, {0, 0x3B, 0, 0x3F, 0, 0x40, 0, 0x44}, 20},
      {"\x1b[[A\x1b[[E", false, {0, 0x3B, 0, 0x3F}, 8},
      {"\x1b[A\x1b[B\x1b[C\x1b[D\x1bOA", false, {0, 0x48, 0, 0x50, 0, 0x4D, 0, 0x4B, 0, 0x48}, 15},
      {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[H\x1b[F", false,
       {0, 0x52, 0, 0x53, 0, 0x49, 0, 0x51, 0, 0x47, 0, 0x4F}, 22},
      // Unknown and modified keys vanish whole; the keys after them stay.
      {"\x1b[23~\x1b[1;5A\x1bO2P\x1b[Zx", false, {'x'}, 19},
      {"a\x7f\r\x03", false, {'a', 0x08, 0x0D, 0x03}, 4},
      {std::string("\0a", 2), false, {0x00, 0x03, 'a'}, 2},  // Ctrl-@: 00h 03h, as the BIOS gives it
      {"\xc3\xa9\xe2\x82\xac\x80z", false, {0x82, 'z'}, 7},  // é, € (none), a stray byte
      // An ESC not followed by '[' or 'O' is the ESC key.
      {"\x1by\x1b\x1b", false, {0x1B, 'y', 0x1B}, 3},
      // Unfinished at the end: wait, unless the input has paused.
      {"x\x1b", false, {'x'}, 1},
      {"x\x1b", true, {'x', 0x1B}, 2},
      {"\x1b[1", false, {}, 0},
      {"\x1b[1", true, {0x1B, '[', '1'}, 3},
      {"\x1b[[", true, {0x1B, '[', '['}, 3},
      {"\x1bO", true, {0x1B, 'O'}, 2},
      {"\xe2\x95", false, {}, 0},
      {"\xe2\x95", true, {}, 2},
  };
  for (const DecodeCase& c : cases) {
    const Bytes input(c.input.begin(), c.input.end());
    const TerminalDecode decoded = decode_terminal_input(input, c.paused);
    EXPECT_EQ(decoded.keys, c.keys) << testing::PrintToString(input) << " paused " << c.paused;
    EXPECT_EQ(decoded.consumed, c.consumed) << testing::PrintToString(input);
  }
}

Bytes read_all(TerminalKeySource& source) {
  Bytes keys;
  while (const std::optional<uint8_t> key = source.next_key()) keys.push_back(*key);
  return keys;
}

TEST(TerminalKeys, PipeLineEndsAreEnter) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(pipe(fds), 0);
  const std::string text = "c\nab\r\n\x1b[A\r";
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fds[1]);
  TerminalKeySource source(fds[0]);
  EXPECT_FALSE(source.is_terminal());
  EXPECT_EQ(source.next_key(), 'c');
  EXPECT_EQ(read_all(source), (Bytes{0x0D, 'a', 'b', 0x0D, 0x1B, '[', 'A', 0x0D}));
  EXPECT_EQ(source.next_key(), std::nullopt);
  close(fds[0]);
}

// A pseudo-terminal: the test types on the master side, the source reads
// the slave side as it would read the user's terminal.
class TerminalKeysPty : public testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
  }
  void TearDown() override {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  void type(const std::string& text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void wait_for_input() {
    pollfd readable{slave_, POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 2000), 1);
  }

  int master_ = -1;
  int slave_ = -1;
};

TEST_F(TerminalKeysPty, RawModeWhileTheSourceLives) {
  termios before{};
  ASSERT_EQ(tcgetattr(slave_, &before), 0);
  {
    TerminalKeySource source(slave_);
    EXPECT_TRUE(source.is_terminal());
    termios raw{};
    ASSERT_EQ(tcgetattr(slave_, &raw), 0);
    EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
  }
  termios after{};
  ASSERT_EQ(tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

TEST_F(TerminalKeysPty, KeysArriveDecoded) {
  TerminalKeySource source(slave_);
  type("\x1bOP\x03\r");
  EXPECT_EQ(source.next_key(), 0x00);
  EXPECT_EQ(source.next_key(), 0x3B);
  EXPECT_EQ(source.next_key(), 0x03);  // no signal: DOS sees Ctrl-C
  EXPECT_EQ(source.next_key(), 0x0D);
  type("\x1b");  // a lone ESC comes after the escape wait
  EXPECT_EQ(source.next_key(), 0x1B);
  close(master_);
  master_ = -1;
  EXPECT_EQ(source.next_key(), std::nullopt);
}

// Keys typed together (a paste) reach the program one at a time, so the
// flush before each prompt loses none of them; the scan code of an extended
// key half read is all it drops.
TEST_F(TerminalKeysPty, KeysTypedTogetherSurviveFlushes) {
  TerminalKeySource source(slave_);
  machine::Keyboard keyboard(&source);
  type("\x1b[21~ab");
  EXPECT_EQ(keyboard.read(), 0x00);
  keyboard.flush();
  type("c");
  wait_for_input();
  EXPECT_FALSE(keyboard.take_typed_keys());
  for (const char key : {'a', 'b', 'c'}) {
    keyboard.flush();
    EXPECT_EQ(keyboard.read(), static_cast<uint8_t>(key));
  }
}

// A Ctrl-C typed behind keys still waiting to be read breaks a busy program.
TEST_F(TerminalKeysPty, CtrlCBehindWaitingKeysBreaks) {
  TerminalKeySource source(slave_);
  machine::Keyboard keyboard(&source);
  type("1\r");
  EXPECT_EQ(keyboard.read(), '1');
  type("2\x03");
  wait_for_input();
  EXPECT_TRUE(keyboard.take_typed_keys());
}

}  // namespace
}  // namespace kbox::host
