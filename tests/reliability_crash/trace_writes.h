// The sector writes a protocol trace shows: each WRITE SECTORS command, the
// data words sent for it and whether the drive acknowledged the sector (a
// status read after the last word with BSY and DRQ clear and no error).
//
// The trace writes a run of repeated lines once and then a note
// ("(repeated 255 times)", "(last 5 lines repeated 2 times)"); the notes are
// expanded here, so a sector of zeros comes back as 256 words.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kbox::test {

inline constexpr size_t SECTOR_BYTES = 512;
using Sector = std::array<uint8_t, SECTOR_BYTES>;

struct SectorWrite {
  uint32_t lba = 0;
  Sector data{};
};

struct TraceWrites {
  std::vector<uint32_t> commands;         ///< LBA of each WRITE SECTORS issued, in order
  std::vector<SectorWrite> acknowledged;  ///< the sectors the drive reported written, in order
  std::string problem;                    ///< what the trace shows that this reading cannot follow
};

namespace trace_detail {

constexpr uint8_t STATUS_BSY = 0x80;
constexpr uint8_t STATUS_DRQ = 0x08;
constexpr uint8_t STATUS_ERR = 0x01;
constexpr size_t SECTOR_WORDS = SECTOR_BYTES / 2;

/// The value after `prefix` up to the 'h' of a hexadecimal number.
inline std::optional<unsigned> hex_after(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  const std::string digits(line.substr(prefix.size()));
  if (digits.empty() || digits.back() != 'h') return std::nullopt;
  return static_cast<unsigned>(std::stoul(digits.substr(0, digits.size() - 1), nullptr, 16));
}

class Reader {
 public:
  void event(std::string_view line) {
    if (line.starts_with("command 30h ")) return command(line);
    if (!in_flight_) return;
    if (const auto word = hex_after(line, "write data <- "))
      return data_word(static_cast<uint16_t>(*word));
    std::optional<unsigned> status = hex_after(line, "read status -> ");
    if (!status) status = hex_after(line, "read alternate status -> ");
    if (status && words_ == SECTOR_WORDS && (*status & (STATUS_BSY | STATUS_DRQ)) == 0) {
      if ((*status & STATUS_ERR) == 0) result_.acknowledged.push_back(current_);
      in_flight_ = false;
    }
  }
  TraceWrites take() { return std::move(result_); }
  void problem(const std::string& what) {
    if (result_.problem.empty()) result_.problem = what;
  }

 private:
  void command(std::string_view line) {
    const size_t lba_at = line.find(" LBA ");
    if (lba_at == std::string_view::npos || !line.ends_with(" count 1")) {
      return problem("a write this reading cannot follow: " + std::string(line));
    }
    current_ = SectorWrite{};
    current_.lba = static_cast<uint32_t>(std::stoul(std::string(line.substr(lba_at + 5))));
    result_.commands.push_back(current_.lba);
    in_flight_ = true;
    words_ = 0;
  }
  void data_word(uint16_t word) {
    if (words_ == SECTOR_WORDS) return problem("more than one sector of data for a write");
    current_.data[2 * words_] = static_cast<uint8_t>(word & 0xFF);
    current_.data[2 * words_ + 1] = static_cast<uint8_t>(word >> 8);
    ++words_;
  }

  TraceWrites result_;
  SectorWrite current_;
  bool in_flight_ = false;
  size_t words_ = 0;
};

/// The count of a note, and how many lines it repeats; nothing for other lines.
inline std::optional<std::pair<size_t, uint64_t>> repetition(std::string_view line) {
  size_t lines = 1;
  std::string_view rest;
  if (line.starts_with("(repeated ")) {
    rest = line.substr(10);
  } else if (line.starts_with("(last ")) {
    const size_t space = line.find(' ', 6);
    if (space == std::string_view::npos || line.substr(space).find(" lines repeated ") != 0)
      return std::nullopt;
    lines = std::stoul(std::string(line.substr(6, space - 6)));
    rest = line.substr(space + 16);
  } else {
    return std::nullopt;
  }
  if (!line.ends_with(" time)") && !line.ends_with(" times)")) return std::nullopt;
  return std::pair{lines, std::stoull(std::string(rest))};
}

}  // namespace trace_detail

/// Reads the whole lines of `trace` (a killed writer may leave half a line).
inline TraceWrites read_trace_writes(const std::string& trace) {
  trace_detail::Reader reader;
  std::deque<std::string> shown;  // the lines a note can refer to
  std::istringstream in(trace.substr(0, trace.rfind('\n') + 1));
  for (std::string line; std::getline(in, line);) {
    if (const auto note = trace_detail::repetition(line)) {
      if (note->first > shown.size()) {
        reader.problem("a note repeats more lines than were shown: " + line);
        break;
      }
      for (uint64_t round = 0; round < note->second; ++round) {
        for (size_t i = shown.size() - note->first; i < shown.size(); ++i) reader.event(shown[i]);
      }
      continue;
    }
    reader.event(line);
    shown.push_back(line);
    if (shown.size() > 16) shown.pop_front();
  }
  return reader.take();
}

}  // namespace kbox::test
