// The locks an attached image holds, so that other programs see it in use.
//
// Two kinds, taken together on the same descriptor:
// - a whole-file flock, exclusive for a writer and shared for readers, as
//   util-linux's disk tools and udev take it on disks;
// - byte-range OFD locks in the layout emulators use on raw images: a shared
//   lock on byte 100 + n while permission n is held, and on byte 200 + n while
//   it is not shared with others. A conflict is another open file holding
//   byte 200 + n for a permission held here, or byte 100 + n for one not
//   shared here.
// A writer holds "consistent read" and "write" and does not share "write"; a
// reader holds "consistent read" and does not share "write", as an emulator's
// read-only drive does, so readers on both sides share an image.
#pragma once

#include <cstdint>

namespace kbox::machine {

enum class ImageAccess : uint8_t { read_write, read_only };

enum class LockRefusal : uint8_t {
  none,
  flock_held,   ///< another open file holds the flock (another run, a disk tool)
  ranges_held,  ///< another open file holds conflicting byte ranges (an emulator)
  failed,       ///< the lock could not be taken for a host error (`error`)
};

struct LockOutcome {
  LockRefusal refusal = LockRefusal::none;
  int error = 0;  ///< errno when `failed`
};

/// Takes both locks on `fd` for `access`; they last until the descriptor's
/// last copy is closed (also when refused: the caller closes it). A file
/// system without byte-range locks leaves the flock alone to guard it.
[[nodiscard]] LockOutcome lock_image(int fd, ImageAccess access);

/// The refusal means another program holds the file.
[[nodiscard]] inline bool held_by_another(LockOutcome o) {
  return o.refusal == LockRefusal::flock_held || o.refusal == LockRefusal::ranges_held;
}

}  // namespace kbox::machine
