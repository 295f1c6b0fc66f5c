/*
 * Turns a partition listing into JSON or plain text and writes it to a stream in one piece. The
 * two forms take parallel paths: json_of calls json_of_disk for each drive, while text_of calls
 * disk_text, which leaves the partition rows to entries_text. Both share the helpers for hex
 * numbers, character conversion and the geometry warning, so a fact reads the same in either form.
 * A drive that failed becomes an error record among the others, but a listing that failed as a
 * whole takes neither path. The helpers only build values, and print_listing does all the output.
 */
#include "host/listing_output.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <string>

#include "machine/cp437.h"

namespace kbox::host {

namespace {

/// Texts from the drive and its sectors are code page 437 bytes.
std::string utf8(const std::string& cp437) {
  // The conversion must come before any JSON is dumped: dump throws on a string that is not valid
  // UTF-8, and a lone 82h ("é" in code page 437) is not. The size is passed along, so a zero byte
  // does not end the text.
  return machine::to_utf8(
      std::span(reinterpret_cast<const uint8_t*>(cp437.data()), cp437.size()));
}

// Upper-case hex, padded with zeros to at least `digits` and never cut: type 1 at width 2 gives
// "01", port 8078h at width 3 still gives "8078". A 32-bit value needs at most 8 digits, so the
// buffer has room for the widths of 2 and 3 used here.
std::string hex(uint32_t value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, value);
  return buf;
}

/// The warning of a table laid out for another geometry, as one line.
std::string geometry_warning(const partitioner::TableGeometry& t) {
  std::string text = "the partition table does not fit the geometry in use";
  // The two halves are chosen independently, as either value may be absent. With 16 heads and 63
  // sectors in made_for and a suggestion of 1023 cylinders, the result is "the partition table was
  // made for 16 heads and 63 sectors per track; /H=16 /S=63 /C=1023 reads it right".
  if (t.made_for) {
    text = "the partition table was made for " + std::to_string(t.made_for->heads) + " heads and " +
           std::to_string(t.made_for->sectors) + " sectors per track";
  }
  if (t.suggestion) {
    text += "; /H=" + std::to_string(t.suggestion->heads) + " /S=" + std::to_string(t.suggestion->sectors) +
            " /C=" + std::to_string(t.suggestion->cylinders) + " reads it right";
  } else {
    text += "; no geometry of up to 16 heads reads it right";
  }
  // No full stop at the end: disk_text adds its own, and the JSON "text" goes without.
  return text;
}

nlohmann::ordered_json json_of_geometry(const partitioner::TableGeometry& t) {
  // Becomes JSON null, so the "geometry_warning" key is there for every drive that could be read.
  if (!t.disagrees) return nullptr;
  // Both keys start as null to fix their place and presence; ordered_json keeps the order of
  // insertion, and the assignments below only replace the values.
  nlohmann::ordered_json w = {{"made_for", nullptr}, {"suggestion", nullptr}, {"text", geometry_warning(t)}};
  if (t.made_for) w["made_for"] = {{"heads", t.made_for->heads}, {"sectors", t.made_for->sectors}};
  if (t.suggestion) {
    w["suggestion"] = {{"cylinders", t.suggestion->cylinders},
                       {"heads", t.suggestion->heads},
                       {"sectors", t.suggestion->sectors}};
  }
  return w;
}

nlohmann::ordered_json json_of_disk(const partitioner::ListedDisk& l, bool system_names) {
  const auto& d = l.drive;
  // A failed drive has only its port and "error", so a reader must look for "error" before using
  // "partitions".
  if (!l.ok) return {{"drive", {{"port", hex(d.port, 3)}}}, {"error", utf8(l.message)}};
  nlohmann::ordered_json drive = {
      {"port", hex(d.port, 3)},        {"model", utf8(d.model)},
      {"serial", utf8(d.serial)},      {"cylinders", d.geometry.cylinders},
      {"heads", d.geometry.heads},     {"sectors", d.geometry.sectors},
      {"total_sectors", uint32_t{d.geometry.cylinders} * d.geometry.heads * d.geometry.sectors}};
  nlohmann::ordered_json partitions = nlohmann::ordered_json::array();
  // Both branches give the same JSON type, as the conditional operator needs. The value is
  // computed by the caller even when it is then dropped for null.
  const auto or_null = [](bool present, auto value) {
    return present ? nlohmann::ordered_json(value) : nlohmann::ordered_json();
  };
  for (const auto& e : l.entries) {
    const bool extended = e.type == partitioner::TYPE_EXTENDED;
    nlohmann::ordered_json p = {{"record", e.record},
                                {"number", or_null(!extended, e.number)},
                                {"linux_number", or_null(!e.link, e.linux_number)},
                                {"link", e.link},
                                {"type", hex(e.type, 2)},
                                {"kind", partitioner::type_label(e.type)},
                                {"active", e.active},
                                {"start_cylinder", e.start_cylinder},
                                {"end_cylinder", e.end_cylinder},
                                {"cylinders", e.cylinders},
                                {"mib", e.mebibytes},
                                {"start", e.start},
                                {"size", e.sectors}};
    // The key stays, as null, when system names are off, whereas the text form drops the whole
    // column.
    p["system"] = or_null(system_names && !extended, utf8(e.system));
    partitions.push_back(std::move(p));
  }
  nlohmann::ordered_json unshown = nlohmann::ordered_json::array();
  for (const auto& u : l.unshown) {
    // The index counts from 0 and the output from 1: index 0 is entry 1, as in disk_text.
    unshown.push_back({{"record_sector", u.record}, {"entry", u.index + 1}, {"type", hex(u.type, 2)},
                       {"start", u.start}, {"size", u.sectors}});
  }
  return {{"drive", drive},   {"partitions", partitions}, {"cut_short", l.cut_short},
          {"gpt", l.gpt},     {"unshown", unshown},
          {"geometry_warning", json_of_geometry(l.table_geometry)},
          {"whole_disk_fat", l.whole_disk_fat}};
}

nlohmann::ordered_json json_of(const partitioner::Listing& l, const char* program, bool system_names) {
  nlohmann::ordered_json disks = nlohmann::ordered_json::array();
  for (const auto& disk : l.disks) disks.push_back(json_of_disk(disk, system_names));
  return {{"listing", {{"version", 2}, {"program", program}, {"drives", disks}}}};
}

std::string entries_text(const partitioner::ListedDisk& l, bool system_names) {
  char line[256];
  std::string out;
  out += "Part Linux Rec Start   End  Cyls   MiB Type      Start     Sectors A";
  out += system_names ? " System\n" : "\n";
  for (const auto& e : l.entries) {
    // An empty string is still padded to its column width by the format below, so the later
    // columns do not shift. JSON has null in these places.
    const std::string number = e.type == partitioner::TYPE_EXTENDED ? "" : std::to_string(e.number);
    const std::string linux_number = e.link ? "" : std::to_string(e.linux_number);
    std::snprintf(line, sizeof line, "%4s %5s %3u %5u %5u %5u %5u %-3s %2s %10u %11u %c", number.c_str(),
                  linux_number.c_str(), unsigned{e.record}, unsigned{e.start_cylinder},
                  unsigned{e.end_cylinder}, unsigned{e.cylinders}, e.mebibytes, partitioner::type_label(e.type),
                  hex(e.type, 2).c_str(), e.start, e.sectors, e.active ? 'A' : ' ');
    out += line;
    // The row of an inactive partition without a system name ends in the blank of its A column;
    // the loop after this line strips such trailing blanks.
    if (system_names && e.type != partitioner::TYPE_EXTENDED) out += " " + utf8(e.system);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += "\n";
  }
  if (l.cut_short) out += "The partition chain goes on past these 31 entries.\n";
  return out;
}

std::string disk_text(const partitioner::ListedDisk& l, bool system_names) {
  const auto& d = l.drive;
  const auto& g = d.geometry;
  char line[256];
  if (!l.ok) {
    std::snprintf(line, sizeof line, "Drive at port %s: %s\n", hex(d.port, 3).c_str(), utf8(l.message).c_str());
    return line;
  }
  // Widening the first factor keeps the product unsigned; 16-bit factors alone would be multiplied
  // as signed int.
  const uint32_t total = uint32_t{g.cylinders} * g.heads * g.sectors;
  std::string out;
  std::snprintf(line, sizeof line, "Drive at port %s: %s, serial %s\n", hex(d.port, 3).c_str(),
                utf8(d.model).c_str(), utf8(d.serial).c_str());
  out += line;
  // 2048 sectors of 512 bytes make one MiB, and a remainder rounds up: 1023/16/63 is 1031184
  // sectors, which is 503 MiB and 1040 sectors, shown as 504.
  std::snprintf(line, sizeof line, "%u cylinders, %u heads, %u sectors per track: %u sectors (%u MiB)\n\n",
                unsigned{g.cylinders}, unsigned{g.heads}, unsigned{g.sectors}, total,
                total / 2048 + (total % 2048 != 0 ? 1 : 0));
  out += line;
  if (l.gpt) out += "GPT disk: only its master boot record is shown; nothing is written to it.\n\n";
  if (l.entries.empty()) out += "No partitions.\n";
  if (!l.entries.empty()) out += entries_text(l, system_names);
  // Independent of the entries above: a drive can say "No partitions." and still list some here.
  if (!l.unshown.empty()) {
    out += "\nPartitions this program cannot show (no write may drop or overlap them):\n";
    for (const auto& u : l.unshown) {
      std::snprintf(line, sizeof line, "  record sector %u, entry %u: type %s, start %llu, %u sectors\n",
                    u.record, unsigned{u.index} + 1, hex(u.type, 2).c_str(),
                    static_cast<unsigned long long>(u.start), u.sectors);
      out += line;
    }
  }
  if (l.table_geometry.disagrees) out += "Warning: " + geometry_warning(l.table_geometry) + ".\n";
  if (l.whole_disk_fat) {
    out += "Warning: sector 0 holds a FAT file system on the whole disk, with no partition table; "
           "writing partition data destroys it.\n";
  }
  return out;
}

/// Every drive's block, a blank line between two.
std::string text_of(const partitioner::Listing& l, bool system_names) {
  std::string out;
  for (const auto& disk : l.disks) {
    if (!out.empty()) out += "\n";
    out += disk_text(disk, system_names);
  }
  return out;
}

}  // namespace

machine::Result<int> print_listing(const partitioner::Listing& listing, ListFormat format,
                                   const char* program, std::FILE* out) {
  // The message goes to standard error even when JSON was asked for, so `out` receives nothing. A
  // return code of 0 becomes 1, or a script would take the failure for success; a 4 stays 4.
  if (!listing.ok) {
    std::fprintf(stderr, "%s: %s\n", program, utf8(listing.message).c_str());
    return listing.return_code == 0 ? 1 : int{listing.return_code};
  }
  const bool system_names = listing.system_names;
  // dump ends without a line break, so one is added; the text form already ends each line with its
  // own.
  const std::string text = format == ListFormat::json ? json_of(listing, program, system_names).dump(2) + "\n"
                                                      : text_of(listing, system_names);
  // Cleared so that an error left by some earlier call is not reported as the cause of this
  // write's failure.
  errno = 0;
  bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  const int error = errno;  // the first failure's, before the flush tries again
  // The flush stands first in the expression so that it runs even after a failed write. A short
  // listing may sit in the stream's buffer until now, so a full disk may show only here.
  written = std::fflush(out) == 0 && written;
  if (written) return 0;
  const int cause = error != 0 ? error : errno;
  return machine::Error{machine::ErrorKind::io_error,
                        std::string("cannot write ") +
                            (out == stdout ? "standard output" : "the listing") +
                            (cause != 0 ? std::string(": ") + std::strerror(cause) : ""),
                        cause};
}

}  // namespace kbox::host
