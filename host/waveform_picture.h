// A waveform as a picture, as a logic analyser's screen shows it: one lane per
// line, high or low, a lane for the data lines as one bus with its values in
// hexadecimal, a time axis; in the screenshots' palette and font, written as
// a PNG by host/screenshot.h. It makes the README's picture of a sector's
// write from a --vcd file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/screenshot.h"

namespace kbox::host {

/// The changes of a VCD file's one-bit signals, by name (the first scope
/// that has a name wins): at each time, '0', '1' or 'x' (dumped off).
struct Waveform {
  std::map<std::string, std::vector<std::pair<uint64_t, char>>> changes;
  uint64_t first_us = 0;
  uint64_t last_us = 0;

  /// The level of `signal` at `time_us`; 'x' before its first change.
  [[nodiscard]] char level(const std::string& signal, uint64_t time_us) const;
  /// The time of the `n`th rising edge of `signal` (1 the first).
  [[nodiscard]] std::optional<uint64_t> rising_edge(const std::string& signal, unsigned n) const;
};

/// The waveform of a VCD file's text; nothing when it is no VCD.
std::optional<Waveform> read_waveform(std::string_view text);

/// A stretch of time and the lanes shown for it: signals by name, or
/// "d7-d0" for the data lines as one bus.
struct WavePanel {
  std::string title;
  uint64_t from_us = 0;
  uint64_t to_us = 0;
  std::vector<std::string> lanes;
};

inline constexpr unsigned WAVE_PICTURE_WIDTH = 1280;

Picture render_waveform(const Waveform& wave, const std::string& title,
                        const std::vector<WavePanel>& panels);

}  // namespace kbox::host
