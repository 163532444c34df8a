// Feeds arbitrary bytes to the send command's reading of a finished project:
// the ZIP archive, its slice description and the filament lines. The first
// byte picks a mode:
//   0: the rest is the archive itself;
//   1: the rest is Metadata/slice_info.config, stored, in a valid archive;
//   2: the same entry packed with Deflate.
// A project that reads has at least one filament, one slot per filament in
// order, and finite weights.
#include <zip.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "main.hpp"
#include "project.hpp"

namespace {

std::string one_entry_archive(std::string_view data, zip_int32_t method) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (out == nullptr) std::abort();
    zip_source_keep(out);
    zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &error);
    if (za == nullptr) std::abort();
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_int64_t index = src ? zip_file_add(za, "Metadata/slice_info.config", src, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) std::abort();
    zip_set_file_compression(za, static_cast<zip_uint64_t>(index), method, 1);
    if (zip_close(za) != 0) std::abort();
    std::string bytes;
    if (zip_source_open(out) != 0) std::abort();
    zip_source_seek(out, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(out);
    zip_source_seek(out, 0, SEEK_SET);
    bytes.resize(static_cast<std::size_t>(size));
    if (size > 0 && zip_source_read(out, bytes.data(), bytes.size()) != size) std::abort();
    zip_source_close(out);
    zip_source_free(out);
    zip_error_fini(&error);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string archive;
    switch (data[0] % 3) {
    case 0: archive = std::string(rest); break;
    case 1: archive = one_entry_archive(rest, ZIP_CM_STORE); break;
    default: archive = one_entry_archive(rest, ZIP_CM_DEFLATE); break;
    }
    auto filaments = read_project_filaments(archive);
    auto project = read_project_to_send(archive, "dir/plate.3mf");
    if (filaments.ok() != project.ok()) std::abort();
    if (!filaments.ok()) {
        if (filaments.error().empty() || filaments.error() != project.error()) std::abort();
        return 0;
    }
    if (filaments->empty() || project->slots.size() != filaments->size() || project->plate != "plate") std::abort();
    for (std::size_t i = 0; i < project->slots.size(); ++i) {
        const FilamentSlot& slot = project->slots[i];
        if (slot.slot != i || !slot.colour.empty() || !std::isfinite(slot.grams) ||
            slot.grams != (*filaments)[i].used_g)
            std::abort();
    }
    return 0;
}
