/*
 * Checks the exact bytes that installing a driver line into CONFIG.SYS leaves. The new line goes
 * to the front, the first older line of either driver goes out, and the rest keeps its bytes and
 * order. install() takes both paths, new content when there is no file and otherwise an edit
 * inside a larger buffer, and checks that a refused edit left that buffer alone. The expected
 * texts are built from the two line constants plus whatever should survive.
 */
#include "installer/config_sys.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kbox::installer {
namespace {

using namespace std::string_literals;

// Both lines are 35 characters long; the blanks at the end make up for the shorter driver name and
// the unused places of the /T= field. Trimming them breaks the comparisons and the size limits
// below.
const std::string STANDARD = "DEVICE = KBOXLINK.SYS /P=378 /T=0  ";
const std::string ALTERNATE = "DEVICE = KBOXL.SYS /P=378 /T=0     ";

DeviceLine line_of(const std::string& text) {
  DeviceLine line{};
  // The copy checks no bounds, so the text must not be longer than a DeviceLine.
  std::copy(text.begin(), text.end(), line.begin());
  return line;
}

/// The content after installing `line` over `before` (nothing: no file),
/// in a buffer as large as the installer allocates for it; nothing when
/// the edit is refused.
std::optional<std::string> install(const std::optional<std::string>& before,
                                   const std::string& line) {
  if (!before) {
    const auto content = new_config_content(line_of(line));
    return std::string(content.begin(), content.end());
  }
  // The size is in 16-byte units with five to spare: 20 bytes of content get (1 + 5) * 16 = 96.
  // Rounding down loses at most 15 of the 80 extra bytes, so the 37 inserted ones fit. The 0xEE
  // fill makes bytes from beyond the content show up in a wrong result.
  std::vector<uint8_t> buffer((before->size() / 16 + 5) * 16, 0xEE);
  std::copy(before->begin(), before->end(), buffer.begin());
  const std::vector<uint8_t> original = buffer;
  // The length is passed in 16 bits, so a case may hold at most 65,535 bytes before the edit; a
  // longer one would be cut by the cast.
  const auto size =
      edit_config_content(buffer, static_cast<uint16_t>(before->size()), line_of(line));
  if (!size) {
    EXPECT_EQ(buffer, original) << "a refused edit changed the buffer";
    return std::nullopt;
  }
  return std::string(buffer.begin(), buffer.begin() + *size);
}

TEST(DeviceLine, FieldsReplaceTheTemplatesDigits) {
  // The comparison leaves out the last three bytes of the template text, which lie beyond the 35
  // of the line.
  EXPECT_EQ(STANDARD,
            std::string(STANDARD_TEMPLATE.text.begin(), STANDARD_TEMPLATE.text.end() - 3));
  EXPECT_EQ(ALTERNATE,
            std::string(ALTERNATE_TEMPLATE.text.begin(), ALTERNATE_TEMPLATE.text.end() - 3));
  // Each field is exactly three characters, padded with blanks, so filling it in never changes the
  // length of the line.
  const DeviceLine standard = device_line(STANDARD_TEMPLATE, {'3', 'B', 'C'}, {'4', '5', ' '});
  EXPECT_EQ(std::string(standard.begin(), standard.end()), "DEVICE = KBOXLINK.SYS /P=3BC /T=45 ");
  const DeviceLine alternate = device_line(ALTERNATE_TEMPLATE, {'2', '7', '8'}, {' ', ' ', ' '});
  EXPECT_EQ(std::string(alternate.begin(), alternate.end()), "DEVICE = KBOXL.SYS /P=278 /T=      ");
}

TEST(EditConfigContent, ContentsInAndOut) {
  const std::string s = STANDARD + "\r\n";
  const std::string a = ALTERNATE + "\r\n";
  // Only content for a missing file ends in 1Ah; an existing empty file gets none. The rows for a
  // cut line show how much of the key counts: "DEVICE = KBOXL" is enough and matches both drivers,
  // "DEVICE = KBOX" is not.
  struct Case {
    const char* what;
    std::optional<std::string> before;
    const std::string& line;
    std::string after;
  } cases[] = {
      {"no file", std::nullopt, STANDARD, s + "\x1A"},
      {"empty file", "", STANDARD, s},
      {"older standard line between two others",
       "FILES=20\r\nDEVICE = KBOXLINK.SYS /P=278 /T=60 \r\nBUFFERS=30\r\n", STANDARD,
       s + "FILES=20\r\nBUFFERS=30\r\n"},
      {"standard replaces alternate", "DEVICE = KBOXL.SYS /P=278 /T=5\r\nFILES=20\r\n", STANDARD,
       s + "FILES=20\r\n"},
      {"alternate replaces standard", "DEVICE = KBOXLINK.SYS /P=3BC /T=0\r\nFILES=20\r\n",
       ALTERNATE, a + "FILES=20\r\n"},
      {"lower case and missing blanks are not older lines",
       "device = kboxlink.sys /P=378\r\nDEVICE=KBOXLINK.SYS /P=378\r\n", STANDARD,
       s + "device = kboxlink.sys /P=378\r\nDEVICE=KBOXLINK.SYS /P=378\r\n"},
      {"only the first of two older lines goes",
       "DEVICE = KBOXL.SYS /P=278\r\nDEVICE = KBOXLINK.SYS /P=3BC\r\n", STANDARD,
       s + "DEVICE = KBOXLINK.SYS /P=3BC\r\n"},
      {"older line at the end without CR LF, before 1Ah",
       "FILES=20\r\nDEVICE = KBOXLINK.SYS /P=278\x1A", STANDARD, s + "FILES=20\r\n\x1A"},
      {"older line ending the content", "FILES=20\r\nDEVICE = KBOXL", STANDARD,
       s + "FILES=20\r\n"},
      {"a key cut short by the end is no key", "FILES=20\r\nDEVICE = KBOX", STANDARD,
       s + "FILES=20\r\nDEVICE = KBOX"},
      // Only a line that starts with the key, after blanks, is an older
      // line; the key further on a line leaves that line as it is.
      {"blanks before the key", "FILES=20\r\n \t DEVICE = KBOXL.SYS /P=278\r\nBUFFERS=30\r\n",
       STANDARD, s + "FILES=20\r\nBUFFERS=30\r\n"},
      {"a key after another setting", "FILES=20 DEVICE = KBOXLINK.SYS /P=278\r\nBUFFERS=30\r\n",
       STANDARD, s + "FILES=20 DEVICE = KBOXLINK.SYS /P=278\r\nBUFFERS=30\r\n"},
      {"a key in another driver's options", "DEVICE=HIMEM.SYS /X:DEVICE = KBOXLINK.SYS\rFILES=20\r",
       STANDARD, s + "DEVICE=HIMEM.SYS /X:DEVICE = KBOXLINK.SYS\rFILES=20\r"},
      {"a REM line stays and the real older line below it goes",
       "REM see DEVICE = KBOXLINK.SYS below\rDEVICE = KBOXLINK.SYS /P=278\rFILES=20\r", STANDARD,
       s + "REM see DEVICE = KBOXLINK.SYS below\rFILES=20\r"},
      {"a REM line alone stays", "REM DEVICE = KBOXLINK.SYS /P=378\r\nFILES=20\r\n", STANDARD,
       s + "REM DEVICE = KBOXLINK.SYS /P=378\r\nFILES=20\r\n"},
      {"a form feed is not a blank", "\fDEVICE = KBOXL.SYS\r\n", STANDARD,
       s + "\fDEVICE = KBOXL.SYS\r\n"},
      {"what follows a TAB goes with its line",
       "DEVICE = KBOXLINK.SYS\t/P=278 /T=9\r\nFILES=20\r\n", STANDARD, s + "FILES=20\r\n"},
      {"a 1Ah before the key starts its line",
       "FILES=20\x1A"
       "DEVICE = KBOXL.SYS\r\nEND\r\n",
       STANDARD,
       s + "FILES=20\x1A"
           "END\r\n"},
      {"bytes above 7Fh belong to the line", "DEVICE = KBOXL.SYS \x82\xFF\r\nX\r\n", STANDARD,
       s + "X\r\n"},
      {"key right after a partial match", "DEVDEVICE = KBOXL.SYS\r\n", STANDARD,
       s + "DEVDEVICE = KBOXL.SYS\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(install(c.before, c.line), c.after) << c.what;
  }
}

// DOS ends a line at CR LF, at a lone LF and at a lone CR: whatever ends
// the lines, the older line goes whole, blanks before it included, and every
// other line stays byte for byte; a line that holds the key further on (a
// REM, another setting) comes before it and stays, so the driver is not
// loaded twice.
TEST(EditConfigContent, RemovesExactlyTheOlderLineWhateverEndsTheLines) {
  const std::vector<std::string> others{"FILES=30", "BUFFERS=20", "SHELL=C:\\COMMAND.COM /P"};
  // Port 278 differs from the 378 of the new line, so an older line left behind cannot be mistaken
  // for the new one.
  const std::string older = "DEVICE = KBOXLINK.SYS /P=278 /T=0  ";
  struct Ends {
    const char* what;
    std::vector<std::string> cycle;  // the end of line i is cycle[i % size]
  } const endings[] = {
      {"CR LF", {"\r\n"}}, {"LF", {"\n"}}, {"CR", {"\r"}}, {"mixed", {"\r", "\r\n", "\n"}}};
  enum class Place { first, middle, last, last_unended };
  for (const Ends& ends : endings) {
    for (const Place place : {Place::first, Place::middle, Place::last, Place::last_unended}) {
      for (const std::string leading : {"", " \t "}) {
        for (const std::string decoy : {"", "REM see ", "FILES=20 ", "DEVICE=HIMEM.SYS /X:"}) {
          std::vector<std::string> lines = others;
          size_t at = place == Place::first ? 0 : place == Place::middle ? 1 : lines.size();
          lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), leading + older);
          // The decoy goes in front of everything, so the real older line moves down by one and
          // its index must follow.
          if (!decoy.empty()) {
            lines.insert(lines.begin(), decoy + older);
            ++at;
          }
          std::string before;
          std::string kept;
          for (size_t i = 0; i < lines.size(); ++i) {
            // Only the final line loses its end, and in this placement that is the older line
            // itself.
            const bool unended = place == Place::last_unended && i + 1 == lines.size();
            const std::string line = lines[i] + (unended ? "" : ends.cycle[i % ends.cycle.size()]);
            before += line;
            // The expected rest skips line `at` together with its own line end. With CR LF and the
            // older line in the middle, FILES=30 and BUFFERS=20 end up next to each other, each
            // with its own CR LF.
            if (i != at) kept += line;
          }
          EXPECT_EQ(install(before, STANDARD), STANDARD + "\r\n" + kept)
              << ends.what << " line ends, older line " << static_cast<int>(place)
              << ", leading '" << leading << "', decoy '" << decoy << "'";
        }
      }
    }
  }
}

// A file that is no text at all: NULs, bytes above 7Fh and the key after
// them, but no line end. It follows the new line whole.
TEST(EditConfigContent, BinaryContentIsKeptWhole) {
  std::string binary;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) {
      // CR, LF and 1Ah are left out because the text after them starts a new line, and a key there
      // would count as an older line.
      if (b != CR && b != LF && b != END_OF_FILE) binary += static_cast<char>(b);
    }
    // The s suffix makes a string of known length; as a plain C string the literal would end at
    // its leading NUL and add nothing.
    binary += "\0DEVICE = KBOXLINK.SYS /P=278"s;
    binary += "\xFF \tDEVICE = KBOXL.SYS";
  }
  EXPECT_EQ(install(binary, STANDARD), STANDARD + "\r\n" + binary);
  EXPECT_EQ(install(binary, ALTERNATE), ALTERNATE + "\r\n" + binary);
}

TEST(EditConfigContent, RefusesContentThatCannotTakeTheLine) {
  // The new line and its CR LF take 37 bytes: 65,499 + 37 is 65,536, one more than 16 bits can
  // hold, while 65,498 + 37 just fits at 65,535.
  EXPECT_EQ(install(std::string(65'499, 'x'), STANDARD), std::nullopt);
  EXPECT_EQ(install(std::string(65'535, 'x'), STANDARD), std::nullopt);
  const std::optional<std::string> largest = install(std::string(65'498, 'x'), STANDARD);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 65'535u);
  EXPECT_EQ(largest->substr(0, 37), STANDARD + "\r\n");

  // Here the content is small and the buffer is the limit: it lacks one byte of the room for the
  // insertion, so the edit must refuse.
  std::vector<uint8_t> tight(100 + INSERTED_BYTES - 1, 'x');
  EXPECT_EQ(edit_config_content(tight, 100, line_of(STANDARD)), std::nullopt);
}

}  // namespace
}  // namespace kbox::installer
