// A waveform (Value Change Dump) as the tests read it: the signals by
// identifier, the body as blocks of lines at one time each; the link's words
// decoded from its pins; and the body with its repetitions folded, as golden
// files hold it.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kbox::test {

struct VcdBlock {
  uint64_t time_us = 0;
  std::vector<std::string> lines;  ///< value changes and $dump keywords, as written
};

struct VcdFile {
  std::string header;                        ///< up to "$enddefinitions $end"
  std::map<std::string, std::string> names;  ///< identifier -> signal
  std::vector<VcdBlock> blocks;
};

inline VcdFile read_vcd(const std::string& text) {
  VcdFile vcd;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    vcd.header += line + "\n";
    std::istringstream words(line);
    std::string var, type, width, id, name;
    if (words >> var >> type >> width >> id >> name && var == "$var") vcd.names[id] = name;
    if (line == "$enddefinitions $end") break;
  }
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      vcd.blocks.push_back({std::stoull(line.substr(1)), {}});
    } else if (!vcd.blocks.empty()) {
      vcd.blocks.back().lines.push_back(line);
    }
  }
  return vcd;
}

/// A time span [from, to) in which a file shows the lines: from a $dumpvars
/// or $dumpon to the next $dumpoff, or to the end of the file.
struct ShownSpan {
  uint64_t from_us = 0;
  uint64_t to_us = UINT64_MAX;
};

inline std::vector<ShownSpan> shown_spans(const VcdFile& vcd) {
  std::vector<ShownSpan> spans;
  for (const VcdBlock& block : vcd.blocks) {
    for (const std::string& line : block.lines) {
      if (line == "$dumpvars" || line == "$dumpon") spans.push_back({block.time_us});
      if (line == "$dumpoff" && !spans.empty()) spans.back().to_us = block.time_us;
    }
  }
  return spans;
}

/// What crossed the link, from the pins: a register selected (its code), a
/// word written, a word read.
struct LinkEvent {
  enum class Kind : uint8_t { select, write, read } kind;
  uint16_t value = 0;
  uint64_t time_us = 0;
};

/// The adapter's side of the port's lines: the address strobe (strobe)
/// latches the data lines; nibbles shift in on each rising nibble strobe
/// (autofeed) and are stored on the rising write strobe (d0); a read request
/// (d1 up) loads the return lines (busy inverted, ack, paper-out, select),
/// shifted out on the three strobes after it. Only while init is low: the
/// adapter is enabled.
inline std::vector<LinkEvent> link_events(const VcdFile& vcd) {
  std::map<std::string, int> level, before;
  std::vector<LinkEvent> out;
  uint32_t shift = 0;
  int reading = 0;  // nibbles of a read still to come
  auto nibble_in = [&] {
    return ((level["busy"] ^ 1) << 3) | (level["ack"] << 2) | (level["paper_out"] << 1) |
           level["select"];
  };
  auto data = [&] {
    int value = 0;
    for (int bit = 0; bit < 8; ++bit) value |= level["d" + std::to_string(bit)] << bit;
    return value;
  };
  auto end_block = [&](uint64_t time_us) {
    auto rose = [&](const char* name) { return before[name] == 0 && level[name] == 1; };
    if (level["init"] == 0 && before["init"] == 0) {
      if (rose("strobe"))
        out.push_back({LinkEvent::Kind::select, static_cast<uint16_t>(data()), time_us});
      if (rose("autofeed")) {
        if ((data() & 0x02) != 0) {
          shift = static_cast<uint32_t>(nibble_in());
          reading = 3;
        } else if (reading > 0) {
          shift = (shift << 4) | static_cast<uint32_t>(nibble_in());
          if (--reading == 0)
            out.push_back({LinkEvent::Kind::read, static_cast<uint16_t>(shift), time_us});
        } else {
          shift = ((shift << 4) | static_cast<uint32_t>(data() >> 4)) & 0xFFFF;
        }
      }
      if (rose("d0"))
        out.push_back({LinkEvent::Kind::write, static_cast<uint16_t>(shift), time_us});
    }
    before = level;
  };
  // A $dumpvars or $dumpon block gives the levels a recording starts from,
  // not edges: nothing was seen rising into them.
  for (const VcdBlock& block : vcd.blocks) {
    bool starts = false;
    for (const std::string& line : block.lines) {
      if (line == "$dumpvars" || line == "$dumpon") starts = true;
      if (line.empty() || line[0] == '$') continue;
      const auto name = vcd.names.find(line.substr(1));
      if (name != vcd.names.end()) level[name->second] = line[0] == '1' ? 1 : 0;
    }
    if (starts) {
      before = level;
    } else {
      end_block(block.time_us);
    }
  }
  return out;
}

/// The file with every run of blocks that repeats -- the same changes, as
/// far apart -- written once, followed by a note of how often it repeats.
/// Of the periods up to `longest` blocks, the one that folds most blocks
/// away is taken: a whole poll rather than the nibble strobes inside it; a
/// run that would fold fewer than `fewest` away is written out.
inline std::string folded(const VcdFile& vcd, std::size_t longest = 512, std::size_t fewest = 8) {
  // Each block as a number: blocks with the same changes at the same
  // distance from the block before get the same one.
  std::map<std::string, int> numbers;
  std::vector<int> keys;
  uint64_t last_us = 0;
  for (const VcdBlock& block : vcd.blocks) {
    std::string key = std::to_string(block.time_us - last_us);
    for (const std::string& line : block.lines) key += "\n" + line;
    keys.push_back(numbers.emplace(key, static_cast<int>(numbers.size())).first->second);
    last_us = block.time_us;
  }
  const std::size_t n = keys.size();
  auto same = [&](std::size_t a, std::size_t b, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
      if (keys[a + i] != keys[b + i]) return false;
    }
    return true;
  };
  std::string out = vcd.header;
  auto write_block = [&](const VcdBlock& block) {
    out += "#" + std::to_string(block.time_us) + "\n";
    for (const std::string& line : block.lines) out += line + "\n";
  };
  for (std::size_t i = 0; i < n;) {
    std::size_t period = 0, repeats = 0;
    for (std::size_t p = 1; p <= longest && i + 2 * p <= n; ++p) {
      std::size_t k = 0;
      while (i + (k + 2) * p <= n && same(i, i + (k + 1) * p, p)) ++k;
      if (p * k > period * repeats) {
        period = p;
        repeats = k;
      }
    }
    if (period * repeats < fewest) {
      write_block(vcd.blocks[i++]);
      continue;
    }
    for (std::size_t b = i; b < i + period; ++b) write_block(vcd.blocks[b]);
    const uint64_t every_us = vcd.blocks[i + period].time_us - vcd.blocks[i].time_us;
    out += "(the last " + std::to_string(period) + (period == 1 ? " block" : " blocks") +
           " repeated " + std::to_string(repeats) + (repeats == 1 ? " time" : " times") +
           ", every " + std::to_string(every_us) + " us)\n";
    i += period * (repeats + 1);
  }
  return out;
}

}  // namespace kbox::test
