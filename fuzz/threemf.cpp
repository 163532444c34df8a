// Feeds arbitrary bytes to the 3MF reader. The first byte picks a mode:
//   0: the rest is the archive itself (the ZIP reader's own checks);
//   1: the rest is a stored entry "3D/3dmodel.model" of a valid archive;
//   2: the same entry packed with Deflate;
//   3: the rest is split in two model entries (Deflate "b/part.model", then
//      stored "a.model") beside a "3D/Other.MODEL" that is never read.
// Modes 1 to 3 build the archive in memory, so the input reaches the model
// parser past the archive's CRC checks. The archive is read from a file, with
// the entry cap kept small so that a tiny input cannot inflate into the
// fuzzer's memory limit.
#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "mesh.hpp"

namespace {

struct Entry {
    const char* name;
    std::string_view data;
    zip_int32_t method;
};

// The bytes of an archive holding the entries, or nothing when libzip fails
// (which would be a fault of this harness, not of the reader).
std::string build_archive(const Entry* entries, std::size_t count) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (out == nullptr) std::abort();
    zip_source_keep(out);
    zip* za = zip_open_from_source(out, ZIP_TRUNCATE, &error);
    if (za == nullptr) std::abort();
    for (std::size_t i = 0; i < count; ++i) {
        zip_source_t* src = zip_source_buffer(za, entries[i].data.data(), entries[i].data.size(), 0);
        if (src == nullptr) std::abort();
        zip_int64_t index = zip_file_add(za, entries[i].name, src, ZIP_FL_ENC_UTF_8);
        if (index < 0) std::abort();
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index), entries[i].method, 1);
        zip_file_set_dostime(za, static_cast<zip_uint64_t>(index), 0, 0x21, 0);
    }
    if (zip_close(za) != 0) std::abort();
    std::string bytes;
    if (zip_source_open(out) != 0) std::abort();
    zip_source_seek(out, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(out);
    zip_source_seek(out, 0, SEEK_SET);
    if (size > 0) {
        bytes.resize(static_cast<std::size_t>(size));
        if (zip_source_read(out, bytes.data(), bytes.size()) != size) std::abort();
    }
    zip_source_close(out);
    zip_source_free(out);
    zip_error_fini(&error);
    return bytes;
}

Result<Model3mf> read_archive_file(std::string_view archive, std::uint64_t cap) {
    return read_through_file(archive, ".3mf", [cap](const std::string& p) { return read_3mf(p, cap); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0] % 4;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    constexpr std::uint64_t cap = 16u << 20;
    if (mode == 0) {
        (void)read_archive_file(rest, cap);
        return 0;
    }
    std::string archive;
    if (mode == 1 || mode == 2) {
        Entry e{"3D/3dmodel.model", rest, mode == 1 ? ZIP_CM_STORE : ZIP_CM_DEFLATE};
        archive = build_archive(&e, 1);
    } else {
        // The split point comes from the input, so the fuzzer can move it.
        std::size_t cut = rest.empty() ? 0 : static_cast<std::uint8_t>(rest[0]) * rest.size() / 256;
        Entry e[3] = {{"b/part.model", rest.substr(0, cut), ZIP_CM_DEFLATE},
                      {"3D/Other.MODEL", rest, ZIP_CM_STORE},
                      {"a.model", rest.substr(cut), ZIP_CM_STORE}};
        archive = build_archive(e, 3);
    }
    auto model = read_archive_file(archive, cap);
    if (model.ok()) {
        // Every mesh carries one paint entry per triangle, and the largest
        // object is one of the objects.
        bool found = false;
        for (const Mesh& m : model->objects) {
            if (m.triangles.empty() || m.paint.size() != m.triangles.size()) std::abort();
            if (m.triangles.size() == model->largest.triangles.size()) found = true;
        }
        if (!found || model->largest.paint.size() != model->largest.triangles.size()) std::abort();
    }
    return 0;
}
