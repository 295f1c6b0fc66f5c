// Running a program on the simulated PC to its end, whichever way it ends:
// the one place that turns what unwinds out of a run into a value.
#pragma once

#include <cstdint>
#include <functional>

#include "machine/error.h"
#include "machine/run_end.h"
#include "platform/platform.h"

namespace kbox::machine {

class SimulatedPc;

/// How a run ended.
struct RunEnd {
  enum class Way : uint8_t {
    ended,           ///< through the platform: `ended` says how
    keys_exhausted,  ///< a key was wanted and the key script had none left
    returned,        ///< the program returned, as no DOS program does
    failed,          ///< the machine failed under the program: `error` says how
  };
  Way way = Way::returned;
  RunEnded ended;  ///< Way::ended only
  /// Way::failed only: an adapter protocol breach in strict mode
  /// (ErrorKind::software), a real port that failed (io_error), or the file
  /// under an image (io_error) or its backup (backup_failed) that failed.
  Error error;
};

/// A program's run on the platform it is given.
using ProgramBody = std::function<void(platform::Platform&)>;

/// Runs `program` on `pc` until it ends. After an image's file failed the
/// ports are released, as the program's own link release would have done.
RunEnd run_to_end(SimulatedPc& pc, const ProgramBody& program);

}  // namespace kbox::machine
