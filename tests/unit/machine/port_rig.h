// A printer port with an adapter and a drive on a scratch image, on a bus,
// and a link player to drive it: the hardware half of the machine as the
// programs meet it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "machine/adapter.h"
#include "machine/ata_drive.h"
#include "machine/disk_image.h"
#include "machine/io_bus.h"
#include "machine/printer_port.h"
#include "tests/unit/machine/link_player.h"
#include "tests/unit/machine/scratch_files.h"

namespace kbox::machine::test {

inline constexpr uint16_t RIG_BASE = 0x378;

inline DriveSettings rig_drive() {
  DriveSettings s;
  s.cylinders = 20;
  s.heads = 4;
  s.sectors = 17;
  return s;
}

struct PortRig {
  enum class Attached { drive, adapter_only, nothing };

  explicit PortRig(PortLayout layout, DriveSettings settings = rig_drive(),
                   Attached attached = Attached::drive)
      : port(RIG_BASE, layout), link(bus, RIG_BASE, layout) {
    if (attached == Attached::drive) {
      const uint64_t sectors = uint64_t{settings.cylinders} * settings.heads * settings.sectors;
      Result<OpenedImage> opened = DiskImage::create(folder.file("rig.img"), sectors);
      EXPECT_TRUE(opened) << opened.error().message;
      if (opened) image = std::move(opened->image);
      drive = std::make_unique<AtaDrive>(*image, std::move(settings));
    }
    if (attached != Attached::nothing) {
      adapter = std::make_unique<Adapter>(drive.get());
      adapter->set_strict(true);
      port.attach(adapter.get());
    }
    bus.attach(port);
  }

  ScratchFolder folder;
  std::unique_ptr<DiskImage> image;
  std::unique_ptr<AtaDrive> drive;
  std::unique_ptr<Adapter> adapter;
  PrinterPort port;
  IoBus bus;
  LinkPlayer link;
};

inline std::string layout_name(const ::testing::TestParamInfo<PortLayout>& info) {
  return port_layout_name(info.param);
}

}  // namespace kbox::machine::test
