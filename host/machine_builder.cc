#include "host/machine_builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <utility>

#include "host/backups.h"

namespace kbox::host {

namespace {

using machine::Error;
using machine::ErrorKind;
using machine::Result;

/// A drive's image, attached.
struct OpenedDrive {
  std::unique_ptr<machine::DiskImage> image;
  Geometry geometry;
  bool created = false;
  bool made_read_only = false;  ///< the file has no write permission bit
};

std::string geometry_text(const Geometry& g) {
  return std::to_string(g.cylinders) + "/" + std::to_string(g.heads) + "/" +
         std::to_string(g.sectors);
}

// " (chs=1000/16/63 fits; the 2560 bytes past it are not used)", or nothing
// for a file too small for any drive.
std::string geometry_suggestion(uint64_t bytes) {
  const std::optional<Geometry> g = largest_geometry_within(bytes);
  if (!g) return "";
  const uint64_t unused = bytes - uint64_t{g->cylinders} * g->heads * g->sectors * 512;
  return " (chs=" + geometry_text(*g) + " fits" +
         (unused != 0 ? "; the " + std::to_string(unused) + " bytes past it are not used" : "") +
         ")";
}

// A disk's geometry from its size, as a drive reports one: 16 heads and 63
// sectors per track where the size allows no exact shape, the cylinders that
// fit (the rest of the disk unused, as a BIOS leaves it), at most 65535.
std::optional<Geometry> device_geometry(const std::string& path) {
  const std::optional<uint64_t> bytes = machine::block_device_bytes(path);
  if (!bytes) return std::nullopt;
  if (const auto exact = geometry_from_size(*bytes)) return exact;
  const uint64_t cylinders = std::min<uint64_t>(*bytes / (16 * 63 * 512), 65535);
  if (cylinders != 0) return Geometry{static_cast<uint16_t>(cylinders), 16, 63};
  return largest_geometry_within(*bytes);
}

Result<OpenedDrive> open_image(const DriveOption& option) {
  OpenedDrive r;
  struct stat st {};
  const bool exists = ::stat(option.image.c_str(), &st) == 0;
  DriveOption d = option;
  // A file nobody may write is not written, also by a program run as root
  // (the DOS file layer treats such files the same way).
  if (exists && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0 && !d.drive.read_only) {
    d.drive.read_only = true;
    r.made_read_only = true;
  }
  if (d.chs) {
    r.geometry = *d.chs;
  } else if (exists && S_ISBLK(st.st_mode)) {
    const std::optional<Geometry> g = device_geometry(d.image);
    if (!g) {
      return Error{ErrorKind::no_image, "cannot tell the size of " + d.image + "; give chs=C/H/S"};
    }
    r.geometry = *g;
  } else if (exists && S_ISREG(st.st_mode) && !machine::is_kernel_file(d.image) &&
             !machine::container_format(d.image)) {
    // (A kernel's file or an emulator's image the opening refuses, by name.)
    const auto g = geometry_from_size(static_cast<uint64_t>(st.st_size));
    if (!g) {
      return Error{ErrorKind::no_image, "cannot tell the geometry of image " + d.image + " (" +
                                            std::to_string(st.st_size) + " bytes); give chs=C/H/S" +
                                            geometry_suggestion(static_cast<uint64_t>(st.st_size))};
    }
    r.geometry = *g;
  }
  const uint64_t sectors = uint64_t{r.geometry.cylinders} * r.geometry.heads * r.geometry.sectors;
  const machine::ImageAccess access =
      d.drive.read_only ? machine::ImageAccess::read_only : machine::ImageAccess::read_write;
  Result<machine::OpenedImage> opened = d.create
                                            ? machine::DiskImage::create(d.image, sectors, access)
                                            : machine::DiskImage::open(d.image, sectors, access);
  if (!opened) {
    Error refused = std::move(opened).error();
    // An image that was to be made, and was not there, could not be
    // created, whatever stopped it.
    if (refused.kind != ErrorKind::in_use && d.create && !exists) {
      refused.kind = ErrorKind::cant_create;
    }
    return refused;
  }
  r.image = std::move(opened->image);
  r.created = opened->created;
  return r;
}

// The folders of the default image are made as needed; refused naming the
// folder and the cause when that fails.
Result<void> make_default_image_folder(const std::string& image) {
  const std::filesystem::path folder = std::filesystem::path(image).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec) return {};
  return Error{ErrorKind::cant_create,
               "cannot make the folder " + folder.string() + " for the default drive image: " +
                   ec.message() + " (set XDG_DATA_HOME, or KBOX_DRIVE_IMAGE to the image's path)",
               ec.value()};
}

// The images a build made, taken back when it fails: a run refused before
// it starts leaves nothing behind. Declared before anything that holds them
// open, so that they are closed first.
class MadeImages {
 public:
  MadeImages() = default;
  MadeImages(const MadeImages&) = delete;
  MadeImages& operator=(const MadeImages&) = delete;
  ~MadeImages() {
    for (const std::string& path : paths_) ::unlink(path.c_str());
  }
  void add(const std::string& path) { paths_.push_back(path); }
  /// The build succeeded: they stay, and the run holds them.
  std::vector<std::string> keep() { return std::exchange(paths_, {}); }

 private:
  std::vector<std::string> paths_;
};

std::array<uint16_t, 3> bios_list(const Options& o, const std::vector<machine::PortSetup>& ports) {
  std::array<uint16_t, 3> list{};
  if (o.bios_lpt) {
    std::copy(o.bios_lpt->begin(), o.bios_lpt->end(), list.begin());
    return list;
  }
  size_t n = 0;
  for (uint16_t base : o.port_order) {
    for (const auto& p : ports) {
      if (p.base == base && p.layout == machine::PortLayout::standard && n < list.size()) {
        list[n++] = base;
      }
    }
    for (const RealPortOption& r : o.real_ports) {
      if (r.port == base && n < list.size()) list[n++] = base;
    }
  }
  return list;
}

}  // namespace

std::string default_image_path() {
  if (const char* explicit_path = std::getenv("KBOX_DRIVE_IMAGE"); explicit_path && *explicit_path) {
    return explicit_path;
  }
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    base = ".";
  }
  return (base / "kestrel-box" / "drive.img").string();
}

std::optional<Geometry> geometry_from_size(uint64_t bytes) {
  for (const Geometry shape : {Geometry{0, 16, 63}, Geometry{0, 4, 17}}) {
    const uint64_t cylinder_bytes = uint64_t{shape.heads} * shape.sectors * 512;
    const uint64_t cylinders = bytes / cylinder_bytes;
    if (bytes % cylinder_bytes == 0 && cylinders >= 1 && cylinders <= 65535) {
      return Geometry{static_cast<uint16_t>(cylinders), shape.heads, shape.sectors};
    }
  }
  return std::nullopt;
}

std::optional<Geometry> largest_geometry_within(uint64_t bytes) {
  const uint64_t sectors = bytes / 512;
  std::optional<Geometry> best;
  uint64_t best_sectors = 0;
  // More sectors per track first, then more heads: the first of a size wins.
  for (uint16_t per_track = 63; per_track >= 1; --per_track) {
    for (uint16_t heads = 16; heads >= 2; --heads) {
      const uint64_t cylinders = std::min<uint64_t>(sectors / (heads * per_track), 65535);
      const uint64_t total = cylinders * heads * per_track;
      if (cylinders != 0 && total > best_sectors) {
        best = Geometry{static_cast<uint16_t>(cylinders), heads, per_track};
        best_sectors = total;
      }
    }
  }
  return best;
}

Result<BuiltMachine> build_machine(const Options& options, const MachineDefaults& defaults,
                                   const char* program_name, machine::PpdevCalls* ppdev) {
  MadeImages made_images;
  BuiltMachine built;
  Options o = options;
  if (!o.real_ports.empty() && defaults.layout == PortLayout::alternate) {
    return Error{ErrorKind::usage,
                 "this program drives a printer port of the alternate layout; a Linux parallel "
                 "port (--parport) has the standard layout only"};
  }
  if (Result<void> possible = backup_possible(o); !possible) return std::move(possible).error();
  const bool use_default = !o.has_machine_ports() && defaults.default_drive;
  if (use_default) {
    DriveOption d;
    d.image = default_image_path();
    d.create = true;
    if (Result<void> made = make_default_image_folder(d.image); !made) {
      return std::move(made).error();
    }
    o.drives.push_back(d);
    o.port_order.push_back(defaults.port);
  }

  machine::MachineConfig config;
  const std::time_t started = std::time(nullptr);  // one time in every backup's name
  for (DriveOption& d : o.drives) {
    // A program that never writes to a drive shares its image with other readers.
    if (defaults.drives_only_read) d.drive.read_only = true;
    Result<OpenedDrive> attached_drive = open_image(d);
    if (!attached_drive) return std::move(attached_drive).error();
    OpenedDrive& opened = *attached_drive;
    if (opened.created) made_images.add(d.image);
    if (use_default) {
      built.notice += std::string(program_name) + ": drive image " + d.image + " (" +
                      geometry_text(opened.geometry) + (opened.created ? ", created" : "") + ")\n";
    }
    struct stat attached {};
    if (::stat(d.image.c_str(), &attached) == 0) {
      built.image_files.emplace_back(attached.st_dev, attached.st_ino);
    }
    if (o.backup && opened.made_read_only) {
      return Error{ErrorKind::usage, "--backup: image " + d.image +
                                         " has no write permission and is never written; drop "
                                         "--backup"};
    }
    if (o.backup) {
      Result<std::unique_ptr<machine::SectorBackup>> made =
          make_backup(d.image, opened.image->size_bytes(), *o.backup, started);
      if (!made) return std::move(made).error();
      if (struct stat file{}; ::stat((*made)->path().c_str(), &file) == 0) {
        built.backup_files.emplace_back(file.st_dev, file.st_ino);
      }
      opened.image->set_journal(made->get());
      built.backups.push_back({std::move(*made), d.image});
    }
    if (opened.made_read_only) {
      built.notice += std::string(program_name) + ": image " + d.image +
                      " has no write permission: attached read-only\n";
    }
    machine::PortSetup p;
    p.base = d.port.value_or(defaults.port);
    p.layout = d.layout.value_or(defaults.layout);
    p.device = machine::PortSetup::Device::drive;
    p.drive = d.drive;
    p.drive.cylinders = opened.geometry.cylinders;
    p.drive.heads = opened.geometry.heads;
    p.drive.sectors = opened.geometry.sectors;
    p.drive.read_only = p.drive.read_only || opened.made_read_only;
    p.image = std::move(opened.image);
    config.ports.push_back(std::move(p));
  }
  for (const BarePortOption& b : o.bare_ports) {
    machine::PortSetup p;
    p.base = b.port;
    p.layout = b.layout.value_or(defaults.layout);
    p.device = b.adapter ? machine::PortSetup::Device::adapter : machine::PortSetup::Device::nothing;
    config.ports.push_back(std::move(p));
  }
  // Claimed last, so that nothing above can fail with a port held; a failure
  // below releases it with the machine's configuration.
  for (const RealPortOption& r : o.real_ports) {
    Result<std::unique_ptr<machine::PpdevPort>> claimed = machine::PpdevPort::claim(
        ppdev != nullptr ? *ppdev : machine::system_ppdev_calls(), r.device, r.port);
    if (!claimed) return std::move(claimed).error();
    config.real_ports.push_back(std::move(*claimed));
  }
  config.bios_lpt = bios_list(o, config.ports);
  config.port_word = o.port_word.value_or(0);
  config.dos = {o.dos_major, o.dos_minor};
  config.memory_kb = o.memory_kb;
  config.time_reads_per_second = o.speed;
  config.screen_columns = defaults.screen_columns;
  config.command_tail.assign(o.command_tail.begin(), o.command_tail.end());
  config.strict = o.strict;

  auto pc = std::make_unique<machine::SimulatedPc>(std::move(config));
  for (const auto& [letter, dir] : o.mounts) {
    if (Result<void> mounted = pc->files().mount(letter, dir); !mounted) {
      return std::move(mounted).error();
    }
  }
  if (o.current_drive) {
    if (Result<void> current = pc->files().set_current(*o.current_drive); !current) {
      return std::move(current).error();
    }
  }
  built.pc = std::move(pc);
  built.created_images = made_images.keep();
  return built;
}

}  // namespace kbox::host
