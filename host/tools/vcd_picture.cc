// Build tool for the README's pictures: panels of a --vcd file drawn as a
// PNG, as host/waveform_picture.h draws them.
//
// kbox_vcd_picture VCD PNG TITLE PANEL...
//   PANEL   TITLE|FROM|LENGTH|LANE,LANE,...
//   FROM    a time in microseconds; "start", the file's first time; or
//           SIGNAL^N, the Nth rising edge of SIGNAL
//   LENGTH  microseconds, or "end": up to the file's last time
//   LANE    a signal's name, or d7-d0 for the data lines as one bus
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/waveform_picture.h"

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::optional<uint64_t> time_of(const kbox::host::Waveform& wave, const std::string& from) {
  if (from == "start") return wave.first_us;
  const std::size_t caret = from.find('^');
  if (caret == std::string::npos) return std::stoull(from);
  return wave.rising_edge(from.substr(0, caret),
                          static_cast<unsigned>(std::stoul(from.substr(caret + 1))));
}

int fail(const std::string& why) {
  std::fprintf(stderr, "kbox_vcd_picture: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return fail("usage: kbox_vcd_picture VCD PNG TITLE PANEL...");
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::optional<kbox::host::Waveform> wave = kbox::host::read_waveform(text);
  if (!wave) return fail(std::string(argv[1]) + " is no VCD file");
  std::vector<kbox::host::WavePanel> panels;
  for (int i = 4; i < argc; ++i) {
    const std::vector<std::string> parts = split(argv[i], '|');
    if (parts.size() != 4) return fail(std::string("bad panel '") + argv[i] + "'");
    const std::optional<uint64_t> from = time_of(*wave, parts[1]);
    if (!from) return fail("no time " + parts[1] + " in " + argv[1]);
    const uint64_t to = parts[2] == "end" ? wave->last_us : *from + std::stoull(parts[2]);
    if (to <= *from) return fail(std::string("panel '") + argv[i] + "' lasts no time");
    panels.push_back({parts[0] + ", from " + std::to_string(*from) +
                          " \xE6"
                          "s",
                      *from, to, split(parts[3], ',')});
  }
  if (const auto png = kbox::host::png_available(); !png) return fail(png.error().message);
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return fail(std::string("cannot write ") + argv[2]);
  const bool written =
      kbox::host::write_png(kbox::host::render_waveform(*wave, argv[3], panels), out);
  if (std::fclose(out) != 0 || !written) return fail(std::string("cannot write ") + argv[2]);
  return 0;
}
