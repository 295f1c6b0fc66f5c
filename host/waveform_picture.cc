#include "host/waveform_picture.h"

#include <algorithm>
#include <array>
#include <set>
#include <sstream>

#include "host/vga_font.h"

namespace kbox::host {

namespace {

// Colours of the palette (VGA_PALETTE).
constexpr uint8_t COLOUR_BLACK = 0, COLOUR_DARK_BLUE = 1, COLOUR_GREY = 7, COLOUR_DARK_GREY = 8,
                  COLOUR_GREEN = 10, COLOUR_CYAN = 11, COLOUR_RED = 12, COLOUR_YELLOW = 14,
                  COLOUR_WHITE = 15;

constexpr unsigned LABEL_WIDTH = 136;  // lane names at the left
constexpr unsigned RIGHT_MARGIN = 8;
constexpr unsigned PLOT_WIDTH = WAVE_PICTURE_WIDTH - LABEL_WIDTH - RIGHT_MARGIN;
constexpr unsigned LANE_HEIGHT = 20;
constexpr unsigned HIGH_Y = 3, LOW_Y = 16;  // within a lane
constexpr unsigned TEXT_HEIGHT = VGA_FONT_HEIGHT;
constexpr const char* BUS = "d7-d0";
constexpr char MICRO = '\xE6';  // code page 437

class Canvas {
 public:
  explicit Canvas(Picture& p) : p_(p) {}
  void dot(unsigned x, unsigned y, uint8_t colour) {
    if (x < p_.width && y < p_.height) p_.pixels[size_t{y} * p_.width + x] = colour;
  }
  void vertical(unsigned x, unsigned y0, unsigned y1, uint8_t colour) {
    for (unsigned y = std::min(y0, y1); y <= std::max(y0, y1); ++y) dot(x, y, colour);
  }
  void horizontal(unsigned x0, unsigned x1, unsigned y, uint8_t colour) {
    for (unsigned x = x0; x <= x1; ++x) dot(x, y, colour);
  }
  /// Code page 437 text, its top left at x, y; the background left as it is.
  void text(unsigned x, unsigned y, std::string_view s, uint8_t colour) {
    for (const char c : s) {
      const auto& glyph = VGA_FONT[static_cast<uint8_t>(c)];
      for (unsigned row = 0; row < VGA_FONT_HEIGHT; ++row) {
        for (unsigned column = 0; column < VGA_FONT_WIDTH; ++column) {
          if (((uint32_t{glyph[row]} >> (7U - column)) & 1U) != 0) dot(x + column, y + row, colour);
        }
      }
      x += VGA_FONT_WIDTH;
    }
  }

 private:
  Picture& p_;
};

using Changes = std::vector<std::pair<uint64_t, char>>;

/// The first change after `time_us`.
Changes::const_iterator after(const Changes& changes, uint64_t time_us) {
  return std::upper_bound(
      changes.begin(), changes.end(), time_us,
      [](uint64_t t, const std::pair<uint64_t, char>& c) { return t < c.first; });
}

/// The time at the left edge of plot column `x`.
uint64_t column_time(const WavePanel& panel, unsigned x) {
  return panel.from_us + (panel.to_us - panel.from_us) * x / PLOT_WIDTH;
}

unsigned level_y(char level, unsigned top) {
  return top + (level == '1' ? HIGH_Y : level == '0' ? LOW_Y : (HIGH_Y + LOW_Y) / 2);
}

/// The levels a signal takes in [from, to): the one at `from`, then every
/// change before `to`.
std::set<char> levels_in(const Waveform& wave, const std::string& signal, uint64_t from,
                         uint64_t to) {
  std::set<char> levels{wave.level(signal, from)};
  const auto found = wave.changes.find(signal);
  if (found == wave.changes.end()) return levels;
  const auto& changes = found->second;
  for (auto at = after(changes, from); at != changes.end() && at->first < to; ++at) {
    levels.insert(at->second);
  }
  return levels;
}

void draw_line_lane(Canvas& c, const Waveform& wave, const WavePanel& panel,
                    const std::string& signal, unsigned top, uint8_t colour) {
  char last = wave.level(signal, panel.from_us);
  for (unsigned x = 0; x < PLOT_WIDTH; ++x) {
    // A column at least a microsecond wide: a close look spreads one over several.
    const uint64_t from = column_time(panel, x);
    const uint64_t to = std::max(column_time(panel, x + 1), from + 1);
    const std::set<char> levels = levels_in(wave, signal, from, to);
    // Joined to the column before, so that an edge on a column's border shows.
    std::set<char> drawn = levels;
    drawn.insert(last);
    drawn.erase('x');
    const unsigned px = LABEL_WIDTH + x;
    if (!drawn.empty()) {
      c.vertical(px, level_y(*drawn.begin(), top), level_y(*drawn.rbegin(), top), colour);
    }
    if (levels.count('x') != 0) c.dot(px, level_y('x', top), COLOUR_RED);
    last = wave.level(signal, to - 1);
  }
}

/// The data lines' value at a time; -1 while any is unknown.
int bus_value(const Waveform& wave, uint64_t time_us) {
  int value = 0;
  for (int bit = 0; bit < 8; ++bit) {
    const char level = wave.level("d" + std::to_string(bit), time_us);
    if (level == 'x') return -1;
    value |= (level == '1' ? 1 : 0) << bit;
  }
  return value;
}

void draw_bus_lane(Canvas& c, const Waveform& wave, const WavePanel& panel, unsigned top) {
  // Every time a data line changes inside the panel, in order.
  std::set<uint64_t> times{panel.from_us};
  for (int bit = 0; bit < 8; ++bit) {
    const auto found = wave.changes.find("d" + std::to_string(bit));
    if (found == wave.changes.end()) continue;
    for (const auto& [t, level] : found->second) {
      if (t > panel.from_us && t < panel.to_us) times.insert(t);
    }
  }
  auto x_of = [&](uint64_t t) {
    return static_cast<unsigned>((t - panel.from_us) * PLOT_WIDTH / (panel.to_us - panel.from_us));
  };
  for (auto at = times.begin(); at != times.end(); ++at) {
    const uint64_t until = std::next(at) == times.end() ? panel.to_us : *std::next(at);
    const int value = bus_value(wave, *at);
    const unsigned x0 = x_of(*at), x1 = std::max(x0, x_of(until));
    const uint8_t colour = value < 0 ? COLOUR_RED : COLOUR_CYAN;
    if (at != times.begin()) c.vertical(LABEL_WIDTH + x0, top + HIGH_Y, top + LOW_Y, colour);
    c.horizontal(LABEL_WIDTH + x0, LABEL_WIDTH + std::min(x1, PLOT_WIDTH - 1), top + HIGH_Y,
                 colour);
    c.horizontal(LABEL_WIDTH + x0, LABEL_WIDTH + std::min(x1, PLOT_WIDTH - 1), top + LOW_Y, colour);
    const unsigned text_width = 2 * VGA_FONT_WIDTH;
    if (value >= 0 && x1 - x0 >= text_width + 4) {
      constexpr const char* HEX_DIGITS = "0123456789ABCDEF";
      const char hex[] = {HEX_DIGITS[(value >> 4) & 0x0F], HEX_DIGITS[value & 0x0F], '\0'};
      c.text(LABEL_WIDTH + (x0 + x1 - text_width) / 2, top + 2, hex, COLOUR_WHITE);
    }
  }
}

/// A step of 1, 2 or 5 times a power of ten, at least `least` long.
uint64_t tick_step(uint64_t least) {
  for (uint64_t power = 1;; power *= 10) {
    for (const uint64_t m : {uint64_t{1}, uint64_t{2}, uint64_t{5}}) {
      if (m * power >= least) return m * power;
    }
  }
}

void draw_axis(Canvas& c, const WavePanel& panel, unsigned top) {
  c.horizontal(LABEL_WIDTH, LABEL_WIDTH + PLOT_WIDTH - 1, top, COLOUR_GREY);
  const uint64_t span = panel.to_us - panel.from_us;
  const uint64_t step = tick_step(std::max<uint64_t>(1, span * 120 / PLOT_WIDTH));
  for (uint64_t t = 0; t <= span; t += step) {
    const auto x = static_cast<unsigned>(LABEL_WIDTH + t * PLOT_WIDTH / span);
    c.vertical(x, top, top + 4, COLOUR_GREY);
    std::string label = std::to_string(t);
    if (t != 0) label.insert(label.begin(), '+');
    label += {' ', MICRO, 's'};
    const auto width = static_cast<unsigned>(label.size() * VGA_FONT_WIDTH);
    if (x + width / 2 < WAVE_PICTURE_WIDTH)
      c.text(x - std::min(x, width / 2), top + 6, label, COLOUR_GREY);
  }
}

unsigned panel_height(const WavePanel& panel) {
  return TEXT_HEIGHT + 4 + static_cast<unsigned>(panel.lanes.size()) * LANE_HEIGHT + 6 +
         TEXT_HEIGHT + 12;
}

}  // namespace

char Waveform::level(const std::string& signal, uint64_t time_us) const {
  const auto found = changes.find(signal);
  if (found == changes.end()) return 'x';
  const auto next = after(found->second, time_us);
  return next == found->second.begin() ? 'x' : std::prev(next)->second;
}

std::optional<uint64_t> Waveform::rising_edge(const std::string& signal, unsigned n) const {
  const auto found = changes.find(signal);
  if (found == changes.end() || n == 0) return std::nullopt;
  char before = 'x';
  for (const auto& [t, level] : found->second) {
    if (level == '1' && before != '1' && --n == 0) return t;
    before = level;
  }
  return std::nullopt;
}

std::optional<Waveform> read_waveform(std::string_view text) {
  Waveform wave;
  std::istringstream in{std::string(text)};
  std::map<std::string, std::string> name_of;  // identifier -> signal
  std::string line;
  bool defined = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string var, type, width, id, name;
    if (words >> var >> type >> width >> id >> name && var == "$var" && width == "1") {
      bool taken = false;
      for (const auto& [other_id, other] : name_of) taken = taken || other == name;
      if (!taken) name_of[id] = name;
    }
    if (line == "$enddefinitions $end") {
      defined = true;
      break;
    }
  }
  if (!defined) return std::nullopt;
  uint64_t now = 0;
  bool timed = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '$') continue;
    if (line[0] == '#') {
      now = std::stoull(line.substr(1));
      if (!timed) wave.first_us = now;
      timed = true;
      wave.last_us = now;
      continue;
    }
    const auto name = name_of.find(line.substr(1));
    if (name == name_of.end()) continue;
    const char level = line[0] == '1' ? '1' : line[0] == '0' ? '0' : 'x';
    auto& list = wave.changes[name->second];
    if (!list.empty() && list.back().first == now) {
      list.back().second = level;
    } else {
      list.emplace_back(now, level);
    }
  }
  return wave;
}

Picture render_waveform(const Waveform& wave, const std::string& title,
                        const std::vector<WavePanel>& panels) {
  unsigned height = 4 + TEXT_HEIGHT + 8;
  for (const WavePanel& panel : panels) height += panel_height(panel);
  Picture p;
  p.width = WAVE_PICTURE_WIDTH;
  p.height = height;
  p.pixels.assign(size_t{p.width} * p.height, COLOUR_BLACK);
  Canvas c(p);
  c.text(8, 4, title, COLOUR_WHITE);
  unsigned top = 4 + TEXT_HEIGHT + 8;
  for (const WavePanel& panel : panels) {
    c.text(8, top, panel.title, COLOUR_WHITE);
    top += TEXT_HEIGHT + 4;
    const unsigned lanes_top = top;
    const unsigned lanes_bottom = top + static_cast<unsigned>(panel.lanes.size()) * LANE_HEIGHT;
    // Where a narrower panel looks closer, the background says so.
    for (const WavePanel& other : panels) {
      if (other.to_us - other.from_us >= panel.to_us - panel.from_us) continue;
      for (unsigned x = 0; x < PLOT_WIDTH; ++x) {
        if (column_time(panel, x + 1) <= other.from_us || column_time(panel, x) >= other.to_us)
          continue;
        c.vertical(LABEL_WIDTH + x, lanes_top, lanes_bottom - 1, COLOUR_DARK_BLUE);
      }
    }
    for (const std::string& lane : panel.lanes) {
      c.horizontal(LABEL_WIDTH, LABEL_WIDTH + PLOT_WIDTH - 1, top + LANE_HEIGHT - 1,
                   COLOUR_DARK_GREY);
      const bool step = lane.rfind("step_", 0) == 0;
      c.text(8, top + 2, lane, step ? COLOUR_YELLOW : COLOUR_GREY);
      if (lane == BUS) {
        draw_bus_lane(c, wave, panel, top);
      } else {
        draw_line_lane(c, wave, panel, lane, top, step ? COLOUR_YELLOW : COLOUR_GREEN);
      }
      top += LANE_HEIGHT;
    }
    draw_axis(c, panel, top + 2);
    top += 6 + TEXT_HEIGHT + 12;
  }
  return p;
}

}  // namespace kbox::host
