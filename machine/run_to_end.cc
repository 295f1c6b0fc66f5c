#include "machine/run_to_end.h"

#include <cstring>
#include <string>
#include <utility>

#include "machine/adapter.h"
#include "machine/ppdev_port.h"
#include "machine/simulated_pc.h"

namespace kbox::machine {

namespace {

RunEnd failed(Error error) {
  RunEnd end;
  end.way = RunEnd::Way::failed;
  end.error = std::move(error);
  return end;
}

Error image_failure(const ImageFailed& failed) {
  if (!failed.backup_path.empty()) {
    return {ErrorKind::backup_failed,
            "backup file " + failed.backup_path + ": " + std::strerror(failed.host_error) +
                "; the run ends here, before the sector reached image " + failed.path,
            failed.host_error};
  }
  return {ErrorKind::io_error, "image " + failed.path + ": " + failed.cause + "; the run ends here",
          failed.host_error};
}

}  // namespace

// The platform's calls that do not return, a key script run out and the
// machine's own failures unwind the program's stack, which has no way to
// see them; they end here.
RunEnd run_to_end(SimulatedPc& pc, const ProgramBody& program) {
  try {
    program(pc);
    return {};
  } catch (const RunEnded& ended) {
    RunEnd end;
    end.way = RunEnd::Way::ended;
    end.ended = ended;
    return end;
  } catch (const KeysExhausted&) {
    RunEnd end;
    end.way = RunEnd::Way::keys_exhausted;
    return end;
  } catch (const ProtocolBreach& breach) {
    return failed({ErrorKind::software, std::string("adapter protocol breach: ") + breach.what()});
  } catch (const PortFailure& failure) {
    return failed({ErrorKind::io_error, failure.what()});
  } catch (const ImageFailed& image) {
    // The drive's image failed under the program: the port goes back to
    // the printer as the program's own release would have done.
    pc.release_ports();
    return failed(image_failure(image));
  }
}

}  // namespace kbox::machine
