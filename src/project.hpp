// Project 3MF output: the package a Bambu Lab printer starts a print from, and
// the reading back of its slice description for the send command.
//
// The package is a ZIP archive in the Open Packaging Conventions layout built
// in memory. It carries no geometry: an empty 3D model part, the plate's
// G-code (stored, so the printer can stream it), its MD5 and
// Metadata/slice_info.config, which names one filament line per slot. Every
// entry is dated 1980-01-01 00:00 with mode 0644, so the same slice always
// gives the same bytes.
//
// The slice description is read back line by line, not as XML: a filament
// line is a line that starts with "<filament " once its indent is removed,
// and attribute values are taken as they stand, entities undecoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gcode.hpp"
#include "profile.hpp"
#include "result.hpp"

// The archive bytes. `slots` is the plate's filament slot count
// (count_plate_slots); `object_name` names the plate's one object. A ZIP
// writer failure comes back as its message and no bytes.
Result<std::string> write_project_3mf(const Config& config, std::string_view gcode,
                                      const SliceStats& stats, std::string_view object_name,
                                      std::size_t slots);

// Metadata/slice_info.config: one filament line per slot, each with an even
// share of the plate's length and weight.
std::string write_slice_info_config(const Config& config, const SliceStats& stats,
                                    std::string_view object_name, std::size_t slots);

// "&" first, then "<", ">" and the double quote; apostrophes stay as they are.
std::string escape_xml(std::string_view text);

// A position in a slice_info.config text; lines end at LF, a CR before it is
// dropped.
struct SliceInfoLines {
    std::string_view text;
    std::size_t pos = 0;
};

struct SliceInfoFilament {
    std::string type;    // as written, entities undecoded; empty when absent
    double used_g = 0;   // 0 when absent or not a number
};

// Advances past the next filament line and returns it; none when no filament
// line is left.
std::optional<SliceInfoFilament> next_slice_info_filament(SliceInfoLines& lines);

// The value of the first `name="..."` in the line. The search is for the text
// alone, so "type" also finds a "subtype" that comes first.
std::optional<std::string_view> read_xml_attr(std::string_view line, std::string_view name);

// The most a project's slice_info.config may unpack to: 16 MiB.
inline constexpr std::uint64_t kMaxSliceInfoBytes = 16u << 20;

// The filament lines of a finished project's Metadata/slice_info.config, in
// file order, read from the archive's bytes. Fails with "that is not a
// readable 3MF" for bytes that are no ZIP archive, with the no-slice-info
// message when the entry is missing or cannot be opened, with the oversize
// message past kMaxSliceInfoBytes, with the reader's text for a damaged or
// non-UTF-8 entry, and when it lists no filament.
Result<std::vector<SliceInfoFilament>> read_project_filaments(std::string_view project);
