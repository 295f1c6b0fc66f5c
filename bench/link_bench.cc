// The cost of the simulated link: one port access, one poll, a whole ready
// time-out against a drive that stays busy, and sectors moved per second.
// On a real ISA bus a port access takes about 1 us.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include "drive_link/drive.h"
#include "machine/disk_image.h"
#include "machine/simulated_pc.h"

namespace {

using namespace kbox;

constexpr uint32_t DRIVE_SECTORS = 615u * 4 * 17;

/// A fresh sparse image of the bench's drive in the temporary folder,
/// removed at the end.
struct ScratchImage {
  std::string path;

  explicit ScratchImage(const std::string& name)
      : path((std::filesystem::temp_directory_path() /
              (name + std::to_string(::getpid()) + ".img"))
                 .string()) {}
  ~ScratchImage() { std::filesystem::remove(path); }
  [[nodiscard]] std::unique_ptr<machine::DiskImage> create() const {
    return machine::DiskImage::create(path, DRIVE_SECTORS).value().image;
  }
};

struct Bench {
  ScratchImage scratch{"kbox-bench-"};
  std::unique_ptr<machine::SimulatedPc> pc;
  std::unique_ptr<drive_link::Link<drive_link::CARVE_LINK>> link;
  std::unique_ptr<drive_link::Drive<drive_link::CARVE_DRIVE>> drive;

  explicit Bench(machine::DriveSettings settings = {}) {
    machine::MachineConfig config;
    machine::PortSetup port;
    port.device = machine::PortSetup::Device::drive;
    port.image = scratch.create();
    port.drive = settings;
    config.ports.push_back(std::move(port));
    pc = std::make_unique<machine::SimulatedPc>(std::move(config));
    link = std::make_unique<drive_link::Link<drive_link::CARVE_LINK>>(*pc);
    drive = std::make_unique<drive_link::Drive<drive_link::CARVE_DRIVE>>(*link);
    link->link_acquire();
  }
  ~Bench() {
    link->link_release();
    drive.reset();
    link.reset();
    pc.reset();
  }
};

// Simulated port accesses per second, as the machine counts them (fused
// sequences included).
void count_accesses(benchmark::State& state, const Bench& b, uint64_t before) {
  state.counters["accesses/s"] = benchmark::Counter(
      static_cast<double>(b.pc->port_accesses() - before), benchmark::Counter::kIsRate);
}

void BM_PortAccess(benchmark::State& state) {
  Bench b;
  platform::Platform& pc = *b.pc;
  uint8_t sink = 0;
  for (auto _ : state) {
    // A nibble strobe and a status read, as the link's read-back makes them.
    pc.port_out(0x37A, 0x01);
    pc.port_out(0x37A, 0x03);
    sink = static_cast<uint8_t>(sink ^ pc.port_in(0x379));
    pc.port_out(0x378, 0x00);
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations() * 4);
  state.counters["accesses/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 4), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PortAccess);

void BM_Poll(benchmark::State& state) {
  Bench b;
  const uint64_t before = b.pc->port_accesses();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        b.link->link_poll(drive_link::REG_ALT_STATUS_CONTROL, drive_link::FLAGS_READ_CONTROL));
  }
  state.SetItemsProcessed(state.iterations());
  count_accesses(state, b, before);
}
BENCHMARK(BM_Poll);

void BM_WaitReadyTimeOut(benchmark::State& state) {
  Bench b({.stays_busy = true});
  const uint64_t before = b.pc->port_accesses();
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.drive->drive_wait_ready());
  }
  count_accesses(state, b, before);
  state.counters["polls"] = drive_link::Drive<drive_link::CARVE_DRIVE>::WAIT_READY_POLLS;
}
BENCHMARK(BM_WaitReadyTimeOut)->Unit(benchmark::kMillisecond)->Iterations(3);

void count_sectors(benchmark::State& state) {
  state.counters["sectors/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ReadSectors(benchmark::State& state) {
  Bench b;
  std::array<uint8_t, 512> buffer{};
  uint32_t lba = 0;
  const uint64_t before = b.pc->port_accesses();
  for (auto _ : state) {
    if (b.drive->drive_read_sectors(lba++ % DRIVE_SECTORS, 1, buffer) != drive_link::Status::OK) {
      state.SkipWithError("read");
    }
  }
  count_accesses(state, b, before);
  count_sectors(state);
}
BENCHMARK(BM_ReadSectors);

void write_sectors(benchmark::State& state, uint8_t fill) {
  Bench b;
  std::array<uint8_t, 512> buffer{};
  buffer.fill(fill);
  uint32_t lba = 0;
  const uint64_t before = b.pc->port_accesses();
  for (auto _ : state) {
    if (b.drive->drive_write_sectors(lba++ % DRIVE_SECTORS, 1, buffer) != drive_link::Status::OK) {
      state.SkipWithError("write");
    }
  }
  count_accesses(state, b, before);
  count_sectors(state);
}

void BM_WriteSectors(benchmark::State& state) { write_sectors(state, 0xE5); }
BENCHMARK(BM_WriteSectors);

// Sectors of zeros into a fresh sparse image, as most of the whole job's
// writes go: they stay holes, so what remains is the link's and the drive's
// own cost.
void BM_WriteZeroSectors(benchmark::State& state) { write_sectors(state, 0); }
BENCHMARK(BM_WriteZeroSectors);

// The image's own sector I/O, without the link or the drive: each sector's
// pread or pwrite, its checks, and the Result<void> it returns.
struct ImageBench {
  ScratchImage scratch{"kbox-bench-image-"};
  std::unique_ptr<machine::DiskImage> image = scratch.create();
};

void BM_ImageReadSector(benchmark::State& state) {
  ImageBench b;
  std::array<uint8_t, 512> buffer{};
  uint64_t lba = 0;
  for (auto _ : state) {
    if (!b.image->read_sector(lba++ % DRIVE_SECTORS, buffer)) state.SkipWithError("read");
  }
  benchmark::DoNotOptimize(buffer);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImageReadSector);

void BM_ImageWriteSector(benchmark::State& state) {
  ImageBench b;
  std::array<uint8_t, 512> buffer{};
  buffer.fill(0xE5);
  uint64_t lba = 0;
  for (auto _ : state) {
    if (!b.image->write_sector(lba++ % DRIVE_SECTORS, buffer)) state.SkipWithError("write");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImageWriteSector);

}  // namespace

BENCHMARK_MAIN();
