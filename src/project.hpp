// Project 3MF output: the package a Bambu Lab printer starts a print from.
//
// The package is a ZIP archive in the Open Packaging Conventions layout built
// in memory. It carries no geometry: an empty 3D model part, the plate's
// G-code (stored, so the printer can stream it), its MD5 and
// Metadata/slice_info.config, which names one filament line per slot. Every
// entry is dated 1980-01-01 00:00 with mode 0644, so the same slice always
// gives the same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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
