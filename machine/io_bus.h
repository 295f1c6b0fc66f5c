// The PC's I/O address space as the programs see it: the printer ports, and
// nothing else. An address no device decodes reads FFh (the floating ISA
// bus) and ignores writes.
#pragma once

#include <cstdint>
#include <vector>

#include "machine/printer_port.h"

namespace kbox::machine {

class IoBus {
 public:
  /// The port answers at base..base+2 from now on; it must outlive the bus
  /// and not overlap a port already attached (the first attached would win).
  void attach(PrinterPort& port);

  uint8_t read(uint16_t address) const {
    for (const PrinterPort* port : ports_) {
      if (port->covers(address)) return port->read(address);
    }
    return 0xFF;
  }

  void write(uint16_t address, uint8_t value) {
    for (PrinterPort* port : ports_) {
      if (port->covers(address)) {
        port->write(address, value);
        return;
      }
    }
  }

 private:
  std::vector<PrinterPort*> ports_;
};

}  // namespace kbox::machine
