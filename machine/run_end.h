// How a run of a program on the simulated PC ends. The platform's calls that
// do not return (terminate, processor reset, bootstrap), a key script that
// runs out and an image's file that fails unwind to run_to_end
// (run_to_end.h) with one of these; the programs never see or catch them.
#pragma once

#include <cstdint>
#include <string>

namespace kbox::machine {

/// The program ended through the platform.
struct RunEnded {
  enum class Kind : uint8_t {
    terminate,        ///< DOS 4Ch with a return code
    terminate_plain,  ///< DOS 00h, no return code (0)
    control_c,        ///< Ctrl-C at a DOS key read: DOS's default break handling
    processor_reset,  ///< jump to FFFF:0000h: the simulated PC restarts
    bootstrap,        ///< INT 19h: the simulated PC restarts
  };
  Kind kind = Kind::terminate;
  uint8_t return_code = 0;
};

/// A key was wanted and the key script had none left.
struct KeysExhausted {
  std::string where;  ///< what was reading the key, for the message
};

/// The file under a drive's image failed (its file system full, a file-size
/// limit, an I/O error, the file cut short by another program): no fault of
/// the simulated drive that a program could handle, so the run ends. The
/// drive has reported the sector failed; every sector acknowledged before is
/// in the image.
struct ImageFailed {
  std::string path;
  int host_error = 0;  ///< errno; 0 for a file cut short
  std::string cause;   ///< for the message: "No space left on device"
  /// The backup file of the image, when it was that file that failed (the
  /// sector was then not written).
  std::string backup_path;
};

}  // namespace kbox::machine
