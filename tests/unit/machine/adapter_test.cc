/*
 * Plays port sequences through the rig's link into a simulated adapter, and checks what arrives in
 * the adapter's shift register, the drive's registers and the image file. Each test builds its own
 * PortRig and runs once per port layout, so expected values must hold for both. Register traffic
 * goes between acquire, which enables the adapter, and release, which gives the port back.
 * Sequences that break the protocol either throw ProtocolBreach or are counted, depending on
 * strict mode.
 */
#include "machine/adapter.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/unit/machine/port_rig.h"

namespace kbox::machine {
namespace {

using namespace test;

class AdapterTest : public ::testing::TestWithParam<PortLayout> {};

INSTANTIATE_TEST_SUITE_P(Layouts, AdapterTest,
                         ::testing::Values(PortLayout::standard, PortLayout::alternate),
                         layout_name);

TEST_P(AdapterTest, ProbeReadsBackEveryPattern) {
  PortRig rig(GetParam());
  EXPECT_EQ(rig.link.probe(), PROBE_PATTERNS);
  EXPECT_EQ(rig.adapter->breaches(), 0u);
  EXPECT_FALSE(rig.adapter->enabled()) << "the probe gives the port back";
}

TEST_P(AdapterTest, ProbeFailsAtTheFirstPatternWithoutAnAdapter) {
  PortRig rig(GetParam(), rig_drive(), PortRig::Attached::nothing);
  // With nothing attached the first pattern already fails to come back, so the count of matched
  // patterns is 0, and the mismatching value stays readable through last_read_back.
  EXPECT_EQ(rig.link.probe(), 0u);
  EXPECT_EQ(rig.link.last_read_back(), 0xFFFF);
  EXPECT_EQ(rig.bus.read(rig.link.data_address()), 0x00);
}

TEST_P(AdapterTest, RegisterWritesAndReadsReachTheDrive) {
  PortRig rig(GetParam());
  rig.link.acquire();
  rig.link.select(REG_DATA);
  // The word travels as four nibbles, highest first, each in the upper half of a data byte: A, B,
  // C, D. Shifted in one after another, they make up ABCDh again.
  rig.link.write_word(0xABCD, FLAGS_WRITE_COMMAND);  // A4h B4h C4h D4h, 05h, 04h
  EXPECT_EQ(rig.adapter->shift_register(), 0xABCD);
  rig.link.select(REG_SECTOR_NUMBER);
  rig.link.write_word(0x0123, FLAGS_WRITE_COMMAND);  // only the low byte reaches the register
  EXPECT_EQ(rig.drive->read(AtaRegister::sector_number), 0x23);
  rig.link.reg_write(REG_CYLINDER_HIGH, 0x01);
  EXPECT_EQ(rig.link.reg_read(REG_CYLINDER_HIGH), 0x01);
  EXPECT_EQ(rig.link.reg_read(REG_SECTOR_NUMBER), 0x23);
  EXPECT_EQ(rig.link.reg_read(REG_STATUS_COMMAND), 0x50);
  EXPECT_EQ(rig.link.reg_read(REG_ERROR), 0x01);
  rig.link.release();
}

// drive_write_sectors and drive_read_sectors for one sector, line by line.
TEST_P(AdapterTest, SectorRoundTripsThroughThePort) {
  // Three busy polls make both wait loops below really loop; with none, a missing wait could go
  // unnoticed.
  DriveSettings settings = rig_drive();
  settings.busy_polls = 3;
  PortRig rig(GetParam(), settings);
  LinkPlayer& link = rig.link;
  // Polls until bit 7 (BSY) clears, then reads the whole status through the register path, so
  // callers can compare all its bits. The loop has no limit: a drive that stayed busy would hang
  // the test.
  auto wait_not_busy = [&] {
    while ((link.poll() & 0x80) != 0) {
    }
    return link.reg_read(REG_STATUS_COMMAND);
  };
  // Sets 4 heads (03h + 1) and 17 sectors with command 91h, then addresses C14 H2 S15: (14 * 4 +
  // 2) * 17 + 14 = 1000. The sector count register first carries the sectors per track, so it has
  // to be written again with 1 before the transfer command. The data register is selected last,
  // ready for the caller's 256 words.
  auto address_lba_1000 = [&](uint8_t command) {
    link.reg_write(REG_DRIVE_HEAD, 0x03);
    link.reg_write(REG_SECTOR_COUNT, 17);
    link.reg_write(REG_STATUS_COMMAND, 0x91);
    wait_not_busy();
    link.reg_write(REG_CYLINDER_LOW, 14);
    link.reg_write(REG_CYLINDER_HIGH, 0);
    link.reg_write(REG_DRIVE_HEAD, 2);
    link.reg_write(REG_SECTOR_NUMBER, 15);
    link.reg_write(REG_SECTOR_COUNT, 1);
    link.reg_write(REG_STATUS_COMMAND, command);
    EXPECT_EQ(wait_not_busy(), 0x58) << "DRQ";
    link.select(REG_DATA);
  };

  link.acquire();
  address_lba_1000(0x30);
  // Each word differs from the others, so a lost or doubled word shows up as a shift when the
  // sector is read back.
  for (uint16_t i = 0; i < 256; ++i) link.write_word(static_cast<uint16_t>(0xAB00 + i), FLAGS_WRITE_COMMAND);
  EXPECT_EQ(wait_not_busy(), 0x50);
  link.release();
  EXPECT_FALSE(rig.image->dirty()) << "handing the port back flushes";
  // Bytes 2k, 2k+1 are the word's low and high byte.
  EXPECT_EQ(file_bytes(rig.folder.file("rig.img"), 1000 * 512 + 2, 2),
            (std::vector<uint8_t>{0x01, 0xAB}));

  // The port was given back, so it is acquired afresh and the full address is sent again before
  // the read.
  link.acquire();
  address_lba_1000(0x20);
  for (uint16_t i = 0; i < 256; ++i) {
    ASSERT_EQ(link.read_word(FLAGS_READ_COMMAND), 0xAB00 + i) << i;
  }
  link.release();
  EXPECT_EQ(rig.adapter->breaches(), 0u);
}

TEST_P(AdapterTest, AdapterWithoutADriveReadsAllOnes) {
  PortRig rig(GetParam(), rig_drive(), PortRig::Attached::adapter_only);
  // The probe needs only the adapter: its patterns come back although no drive is behind it. The
  // registers then read as all ones.
  EXPECT_EQ(rig.link.probe(), PROBE_PATTERNS);
  rig.link.acquire();
  EXPECT_EQ(rig.link.reg_read(REG_STATUS_COMMAND), 0xFF);
  rig.link.select(REG_DATA);
  EXPECT_EQ(rig.link.read_word(FLAGS_READ_COMMAND), 0xFFFF);
  rig.link.reg_write(REG_SECTOR_COUNT, 0x12);  // goes nowhere, harmlessly
  rig.link.release();
}

TEST_P(AdapterTest, DisabledAdapterIgnoresEveryLine) {
  PortRig rig(GetParam());
  LinkPlayer& link = rig.link;
  // A register write as link_write_word makes it, but with control bit 2 set.
  constexpr uint8_t OFF = 0x04;
  // The sequence that follows carries the word 0042h in nibbles 0, 0, 4, 2 for the sector count
  // register. If the adapter listened, that register would change from 1 to 42h and the shift
  // register would not stay 0.
  link.data(REG_SECTOR_COUNT);
  link.control(static_cast<uint8_t>(link.address_strobe() | OFF));
  link.control(static_cast<uint8_t>(link.idle() | OFF));
  for (uint8_t nibble : std::initializer_list<uint8_t>{0x00, 0x00, 0x40, 0x20}) {
    link.data(static_cast<uint8_t>(nibble | 0x04));
    link.control(static_cast<uint8_t>(link.nibble_strobe() | OFF));
    link.control(static_cast<uint8_t>(link.idle() | OFF));
  }
  link.data(FLAGS_WRITE_COMMAND);
  EXPECT_FALSE(rig.adapter->enabled());
  EXPECT_EQ(rig.drive->read(AtaRegister::sector_count), 1);
  EXPECT_EQ(rig.adapter->shift_register(), 0);
  EXPECT_EQ(rig.adapter->selected_code(), 0x00);
}

TEST_P(AdapterTest, LevelsFoundOnEnablingAreNoEdges) {
  PortRig rig(GetParam());
  LinkPlayer& link = rig.link;
  // The upper nibble 4 is there to be noticed: a strobe level mistaken for an edge would shift it
  // in or take a register code from this byte.
  link.data(0x45);  // write strobe line high, before the adapter is enabled
  // Enable with both strobe lines already active: bit 2 clear, the strobe bits active.
  const uint8_t both_active = GetParam() == PortLayout::standard ? 0x00 : 0x03;
  link.control(both_active);
  // Going back to idle ends both strobes, so the adapter sees them go inactive while enabled, and
  // that must not latch anything either.
  link.control(link.idle());
  EXPECT_TRUE(rig.adapter->enabled());
  EXPECT_EQ(rig.adapter->selected_code(), 0x00) << "no address strobe";
  EXPECT_EQ(rig.adapter->shift_register(), 0) << "no nibble strobe";
  EXPECT_EQ(rig.adapter->breaches(), 0u) << "no write strobe";
}

// One forbidden sequence. The message has to match the exception text exactly, so a change to the
// adapter's wording must be repeated here.
struct Breach {
  const char* what;
  std::function<void(LinkPlayer&)> play;
  const char* message;
};

const Breach BREACHES[] = {
    {"write strobe after three nibbles",
     [](LinkPlayer& link) {
       // The register is selected properly, so the missing fourth nibble is the one thing wrong
       // when the write flags raise the strobe.
       link.select(REG_SECTOR_COUNT);
       for (uint8_t nibble : std::initializer_list<uint8_t>{0x00, 0x10, 0x20}) {
         link.data(static_cast<uint8_t>(nibble | 0x04));
         link.strobe_nibble();
       }
       link.data(FLAGS_WRITE_COMMAND);
     },
     "write strobe after 3 nibbles (register code 24h)"},
    {"control block bits with the data register",
     [](LinkPlayer& link) {
       // The flags carry the control block bits (08h) while the selected code has the command
       // block's 04h; the two are compared at the nibble strobe.
       link.select(REG_DATA);
       link.write_word(0x1234, FLAGS_WRITE_CONTROL);
     },
     "block bits 08h at a nibble strobe do not match register code 04h"},
    {"control block bits on a read of status",
     [](LinkPlayer& link) {
       link.select(REG_STATUS_COMMAND);
       link.read_word(FLAGS_READ_CONTROL);
     },
     "block bits 08h at a nibble strobe do not match register code 74h"},
    {"read request of the latch",
     [](LinkPlayer& link) {
       link.select(REG_NONE);
       link.read_word(0x02);
     },
     "read request with no drive register selected (code 00h)"},
};

TEST_P(AdapterTest, StrictModeThrowsOnABreach) {
  // A fresh rig for each entry, because the throw skips release and leaves the port in the middle
  // of a sequence. The rig is strict without being told so.
  for (const Breach& breach : BREACHES) {
    PortRig rig(GetParam());
    rig.link.acquire();
    try {
      breach.play(rig.link);
      // Reached only if play returns normally, which means that the breach went unreported.
      ADD_FAILURE() << breach.what << ": no breach reported";
    } catch (const ProtocolBreach& e) {
      EXPECT_STREQ(e.what(), breach.message) << breach.what;
    }
  }
}

TEST_P(AdapterTest, OutsideStrictModeBreachesAreCounted) {
  for (const Breach& breach : BREACHES) {
    PortRig rig(GetParam());
    rig.adapter->set_strict(false);
    rig.link.acquire();
    breach.play(rig.link);
    // A sequence that goes on after its first breach may commit more, so the count is checked as a
    // minimum.
    EXPECT_GE(rig.adapter->breaches(), 1u) << breach.what;
  }
}

}  // namespace
}  // namespace kbox::machine
