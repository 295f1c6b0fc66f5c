// The prompts of the partitioning utility's screen layer: which keys they
// take, and whether keys typed ahead survive.
#include <gtest/gtest.h>

#include "host/key_script.h"
#include "machine/simulated_pc.h"
#include "partitioner/carve.h"

namespace kbox::partitioner {
namespace {

// One simulated machine with the utility on top, built anew for each case so that no screen
// content or leftover key carries over. Members are built in declaration order, so `pc` must stay
// above `carve`, which is constructed from it.
struct Layer {
  machine::SimulatedPc pc{machine::MachineConfig{}};
  Carve<STANDARD_EDITION> carve{pc};
  std::unique_ptr<host::ScriptKeySource> source;

  /// `ahead` is typed before the prompt; `keys` as the prompt waits.
  void keys(const std::string& ahead, const std::string& script) {
    const auto a = host::parse_key_script(ahead, false);
    pc.keyboard().type_ahead(a.value());
    // The keyboard gets only a raw pointer, so the member keeps the source alive while the prompt
    // reads from it.
    source = std::make_unique<host::ScriptKeySource>(host::parse_key_script(script, false).value());
    pc.keyboard().set_source(source.get());
  }
  // Reads characters only, going right from the given cell; attributes are not compared.
  std::string field(uint8_t row, uint8_t column, int width) {
    std::string s;
    for (int i = 0; i < width; ++i) {
      s += static_cast<char>(pc.screen().cell(row, static_cast<uint8_t>(column + i)).character);
    }
    return s;
  }
};

TEST(MenuChoice, DigitsUpToHighestEnterAndEscape) {
  struct Case {
    int highest, initial;
    std::string keys;
    int result;
    char shown;
  } cases[] = {
      {4, 4, "<Enter>", 4, '4'},
      {4, 4, "50a2<Enter>", 2, '2'},
      {4, 4, "2<Esc>", CHOICE_ESCAPE, '2'},
      {3, 1, "<F2><Up>3<Enter>", 3, '3'},
      {3, 1, "<F1><Enter>", 1, '1'},  // one port: F1 does nothing
  };
  for (const auto& c : cases) {
    Layer l;
    // The port count decides what F1 does: with one port it is ignored, with two it ends the
    // prompt with CHOICE_CHANGE_PORT.
    l.carve.ports.port_count = 1;
    l.keys("", c.keys);
    EXPECT_EQ(menu_choice(l.carve, c.highest, c.initial), c.result) << c.keys;
    // The digit stays on screen after the prompt ends, even on Esc, where the result no longer
    // tells which digit was chosen.
    EXPECT_EQ(l.field(15, 21, 1)[0], c.shown) << c.keys;
  }
  Layer two_ports;
  two_ports.carve.ports.port_count = 2;
  two_ports.keys("", "<F1>");
  EXPECT_EQ(menu_choice(two_ports.carve, 4, 4), CHOICE_CHANGE_PORT);
}

// A digit that would pass the limit sets the value to the limit, and the next digit starts afresh.
// With limit 615, "1200" goes 1, 12, 120, 615, and a further 5 gives 5.
TEST(NumberEntry, CapsAtTheLimitAndRestartsFromIt) {
  struct Case {
    uint16_t value, limit;
    std::string keys;
    bool confirmed;
    uint16_t result;
    const char* shown;
  } cases[] = {
      {615, 615, "1200<Enter>", true, 615, " 615"},
      {615, 615, "12005<Enter>", true, 5, "   5"},
      {615, 615, "12<Esc>", false, 12, "  12"},
      {0, 0, "<Enter>", true, 0, "   0"},
      {0, 0, "7<Enter>", true, 0, "   0"},
      {615, 615, "x<Bksp>3<Enter>", true, 3, "   3"},
  };
  for (const auto& c : cases) {
    Layer l;
    l.keys("", c.keys);
    // The entry edits its argument in place, and Esc does not restore it: "12<Esc>" returns false
    // but leaves 12.
    uint16_t value = c.value;
    EXPECT_EQ(number_entry(l.carve, value, c.limit), c.confirmed) << c.keys;
    EXPECT_EQ(value, c.result) << c.keys;
    EXPECT_EQ(l.field(10, 38, 4), c.shown) << c.keys;
  }
}

TEST(ScreenLayer, TypeAheadIsKeptOnlyByTheNumberEntry) {
  Layer number;
  number.keys("42<Enter>", "");
  uint16_t value = 615;
  EXPECT_TRUE(number_entry(number.carve, value, 615));
  EXPECT_EQ(value, 42);

  Layer menu;
  menu.keys("2<Enter>", "3<Enter>");
  // Had the earlier 2 been kept, the result would be 2.
  EXPECT_EQ(menu_choice(menu.carve, 4, 4), 3);

  Layer question;
  question.keys("y", "<Enter>n");
  EXPECT_FALSE(ask_yes_no(question.carve, question.carve.screens.delete_highest_question));

  Layer wait;
  wait.keys("<Enter>", "x<Esc>");
  wait_enter_or_esc(wait.carve);
  // A kept <Enter> would have ended the wait at once and left the script unread.
  EXPECT_EQ(wait.source->keys_left(), 0u);
}

TEST(ScreenLayer, AskYesNoFoldsCaseAndIgnoresOtherKeys) {
  for (const auto& [keys, yes] : std::vector<std::pair<std::string, bool>>{
           {"y", true}, {"Y", true}, {"n", false}, {"N", false}, {"<Esc>", false},
           {"<Enter>x y", true}}) {
    Layer l;
    l.keys("", keys);
    EXPECT_EQ(ask_yes_no(l.carve, l.carve.screens.delete_highest_question), yes) << keys;
  }
}

TEST(ScreenLayer, TextRecordsDrawChainsAndMoveTheCursor) {
  Layer l;
  ChainBuilder b;
  // Records take column before row, while `field` and `cell` take row first.
  b.add(2, 3, "ab");
  // An empty text in the middle must not end the chain.
  b.add(70, 4, "");
  b.add(10, 5, "c");
  const RecordChain chain = b.take();
  const ScreenPosition end = show_text(l.carve, chain, ATTR_BRIGHT);
  EXPECT_EQ(l.field(3, 2, 2), "ab");
  EXPECT_EQ(l.pc.screen().cell(5, 10).attribute, ATTR_BRIGHT);
  EXPECT_EQ(end.row, 5);
  // The end position lies one past the last character: column 10 plus one.
  EXPECT_EQ(end.column, 11);
  const RecordChain empty = record(40, 12, "");
  const ScreenPosition moved = show_text(l.carve, empty, ATTR_NORMAL);
  EXPECT_EQ(l.pc.screen().cursor().row, 12);
  EXPECT_EQ(moved.column, 40);
}

}  // namespace
}  // namespace kbox::partitioner
