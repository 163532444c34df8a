// Project 3MF writer and slice-info read-back; see project.hpp.
#include "project.hpp"

#include <cmath>

#include <cstdint>
#include <string>

#include <openssl/evp.h>
#include <zip.h>

#include "text.hpp"

namespace {

// Declares the three default content types the package carries: rels, model, gcode, md5 and config
// entries map to their MIME types by extension alone, so no Override element is needed.
constexpr std::string_view kContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
    " <Default Extension=\"rels\" "
    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
    " <Default Extension=\"model\" "
    "ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/>\n"
    " <Default Extension=\"gcode\" ContentType=\"text/x.gcode\"/>\n"
    " <Default Extension=\"md5\" ContentType=\"text/plain\"/>\n"
    " <Default Extension=\"config\" ContentType=\"application/xml\"/>\n"
    "</Types>\n";

// The single package relationship points the reader at /3D/3dmodel.model, which must match the
// entry name written in write_project_3mf.
constexpr std::string_view kRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
    " <Relationship Target=\"/3D/3dmodel.model\" Id=\"rel-1\" "
    "Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/>\n"
    "</Relationships>\n";

// An empty model with no resources and no build items: the project carries only sliced G-code, not
// the mesh.
constexpr std::string_view kModel =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<model unit=\"millimeter\" xml:lang=\"en-US\" "
    "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\">\n"
    " <resources/>\n"
    " <build/>\n"
    "</model>\n";

// 1980-01-01 00:00:00, the earliest DOS date: no clock reaches the file.
constexpr zip_uint16_t kDosTime = 0;
// The DOS date packs day in bits 0 to 4, month in bits 5 to 8 and years since 1980 above them, so
// (1 << 5) | 1 is month 1, day 1, year 0, the value 33.
constexpr zip_uint16_t kDosDate = (1 << 5) | 1;
// A regular file, rw-r--r--, in the Unix half of the external attributes.
constexpr zip_uint32_t kFileMode = 0100644u << 16;

// Owns an open archive until it is closed; discarding writes nothing.
struct Archive {
    // Set to nullptr once zip_close has succeeded, because a closed archive is already freed and
    // must not be discarded again.
    zip_t* za = nullptr;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    explicit Archive(zip_t* z) : za(z) {}
    ~Archive() {
        if (za != nullptr) zip_discard(za);
    }
};

// Holds one reference to a source.
struct SourceRef {
    // Released in the destructor; zip_source_keep must have added the reference this object gives
    // back.
    zip_source_t* src = nullptr;
    SourceRef(const SourceRef&) = delete;
    SourceRef& operator=(const SourceRef&) = delete;
    explicit SourceRef(zip_source_t* s) : src(s) {}
    ~SourceRef() {
        if (src != nullptr) zip_source_free(src);
    }
};

std::string take_error_text(zip_error_t& error) {
    // The message is copied out before zip_error_fini releases the error's storage.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// The archive only points at `data`, which must outlive zip_close.
Status add_entry(zip_t* za, const char* name, std::string_view data, zip_int32_t method) {
    // Flag 0 means libzip neither copies nor frees `data`.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    if (src == nullptr) return fail(zip_strerror(za));
    zip_int64_t index = zip_file_add(za, name, src, 0);
    if (index < 0) {
        // The archive did not take the source when the add failed, so it is freed here; after a
        // successful add the archive owns it.
        zip_source_free(src);
        return fail(zip_strerror(za));
    }
    auto i = static_cast<zip_uint64_t>(index);
    // Fixed time and mode make two runs over the same G-code give byte-identical archives.
    if (zip_set_file_compression(za, i, method, 0) != 0 ||
        zip_file_set_dostime(za, i, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kFileMode) != 0)
        return fail(zip_strerror(za));
    return {};
}

Result<std::string> md5_hex(std::string_view data) {
    // MD5 fills 16 of these bytes, so the output is 32 lowercase hex digits, high nibble first: a
    // byte 0xA7 gives "a7".
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1)
        return fail("could not compute the MD5 of the G-code");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

// The bytes a closed in-memory archive left in its source.
Result<std::string> read_source(zip_source_t* src) {
    // The source can be reopened for reading because the extra reference kept it alive after
    // zip_close.
    if (zip_source_open(src) != 0) return fail(zip_error_strerror(zip_source_error(src)));
    std::string out;
    zip_stat_t st;
    zip_stat_init(&st);
    // The stat only sizes the reservation; reading stops at the first zero-length read, not at the
    // stated size.
    if (zip_source_stat(src, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) out.reserve(st.size);
    char buf[1 << 14];
    for (;;) {
        zip_int64_t n = zip_source_read(src, buf, sizeof buf);
        if (n < 0) {
            std::string text = zip_error_strerror(zip_source_error(src));
            zip_source_close(src);
            return fail(text);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    zip_source_close(src);
    return out;
}

}  // namespace

// Attribute values here sit in double quotes, so these four characters are the only ones replaced;
// every other byte, UTF-8 sequences included, is copied unchanged.
std::string escape_xml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string write_slice_info_config(const Config& config, const SliceStats& stats,
                                    std::string_view object_name, std::size_t slots) {
    auto metadata = [](std::string_view key, std::string_view value) {
        return "    <metadata key=\"" + std::string(key) + "\" value=\"" + std::string(value) + "\"/>\n";
    };
    // The header and plate index are fixed; only the metadata values, object name and filament
    // rows depend on the inputs.
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<config>\n"
        "  <header>\n"
        "    <header_item key=\"X-BBL-Client-Type\" value=\"slicer\"/>\n"
        "    <header_item key=\"X-BBL-Client-Name\" value=\"Quorvane\"/>\n"
        "  </header>\n"
        "  <plate>\n";
    out += metadata("index", "1");
    out += metadata("printer_model_id", escape_xml(config.machine.name));
    out += metadata("nozzle_diameters", fmt_num(config.machine.nozzle));
    out += metadata("prediction", std::to_string(saturate<std::int64_t>(stats.secs)));
    out += metadata("weight", fmt_fixed(stats.grams, 2));
    out += metadata("outside", "false");
    out += metadata("support_used", config.print.support ? "true" : "false");
    out += metadata("label_object_enabled", "false");
    out += "    <object identify_id=\"1\" name=\"" + escape_xml(object_name) + "\" skipped=\"false\"/>\n";
    // Every slot gets the same share: the plate's length and weight are not
    // split by tool.
    const auto count = static_cast<double>(slots);
    // For 4500 mm of filament, 13.5 g and two slots, every row gets used_m 2.25 and used_g 6.75.
    const std::string used_m = fmt_fixed(stats.filament_mm / 1000 / count, 2);
    const std::string used_g = fmt_fixed(stats.grams / count, 2);
    // Slot ids in the file count from 1, while filament_for_slot counts from 0, hence id - 1.
    for (std::size_t id = 1; id <= slots; ++id) {
        out += "    <filament id=\"" + std::to_string(id) + "\" tray_info_idx=\"\" type=\"" +
               escape_xml(filament_for_slot(config, id - 1).name) + "\" color=\"#FFFFFF\" used_m=\"" +
               used_m + "\" used_g=\"" + used_g + "\"/>\n";
    }
    out += "  </plate>\n</config>\n";
    return out;
}

Result<std::string> write_project_3mf(const Config& config, std::string_view gcode,
                                      const SliceStats& stats, std::string_view object_name,
                                      std::size_t slots) {
    // Both texts must outlive the archive, which only points at them.
    auto md5 = md5_hex(gcode);
    if (!md5) return md5.take_error();
    const std::string slice_info = write_slice_info_config(config, stats, object_name, slots);

    zip_error_t error;
    zip_error_init(&error);
    // An empty growable in-memory buffer; ZIP_TRUNCATE below starts a new archive in it.
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer == nullptr) return fail(take_error_text(error));
    zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (za == nullptr) {
        // On a failed open the source was not handed over, so it is freed here.
        zip_source_free(buffer);
        return fail(take_error_text(error));
    }
    zip_error_fini(&error);
    // Our own reference keeps the written bytes once the archive is closed.
    zip_source_keep(buffer);
    // Declared before `archive`, so on every early return the archive is discarded first and this
    // reference is dropped after it.
    SourceRef bytes(buffer);
    Archive archive(za);

    struct Entry {
        const char* name;
        std::string_view data;
        zip_int32_t method;
    };
    // Deflate at libzip's default level; the G-code is stored so the printer
    // can read it without inflating.
    const Entry entries[] = {
        {"[Content_Types].xml", kContentTypes, ZIP_CM_DEFLATE},
        {"_rels/.rels", kRels, ZIP_CM_DEFLATE},
        {"3D/3dmodel.model", kModel, ZIP_CM_DEFLATE},
        {"Metadata/plate_1.gcode", gcode, ZIP_CM_STORE},
        {"Metadata/plate_1.gcode.md5", *md5, ZIP_CM_DEFLATE},
        {"Metadata/slice_info.config", slice_info, ZIP_CM_DEFLATE},
    };
    // Entries are added in this order, which becomes their order in the central directory; the
    // first failure abandons the whole archive.
    for (const Entry& e : entries) {
        auto added = add_entry(za, e.name, e.data, e.method);
        if (!added) return added.take_error();
    }
    // zip_close writes every entry into `buffer` and frees the archive; on failure the Archive
    // destructor discards it instead.
    if (zip_close(za) != 0) return fail(zip_strerror(za));
    archive.za = nullptr;
    return read_source(buffer);
}

std::optional<SliceInfoFilament> next_slice_info_filament(SliceInfoLines& lines) {
    constexpr std::string_view kTag = "<filament ";
    // Scans forward from lines.pos and returns at the first filament line, so repeated calls walk
    // the text once; nullopt means the text is used up.
    while (lines.pos < lines.text.size()) {
        std::size_t end = lines.text.find('\n', lines.pos);
        if (end == std::string_view::npos) end = lines.text.size();
        std::string_view line = lines.text.substr(lines.pos, end - lines.pos);
        // Past a final line without '\n', pos stops at the size, which ends the loop on the next
        // call.
        lines.pos = end < lines.text.size() ? end + 1 : end;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only the indent goes: trim_ws also trims the end, so cut at where
        // its result starts.
        std::string_view trimmed = trim_ws(line);
        // For "    <filament id=\"1\"/>" the trimmed view starts 4 bytes in, so the line keeps
        // everything from '<' to its end.
        line = trimmed.empty() ? std::string_view{} : line.substr(trimmed.data() - line.data());
        // A filament element must start its own line; one whose tag is split across lines is not
        // found.
        if (line.size() < kTag.size() || line.substr(0, kTag.size()) != kTag) continue;
        SliceInfoFilament filament;
        // A missing attribute leaves the field at its default, so a row may have neither type nor
        // weight.
        if (auto type = read_xml_attr(line, "type")) filament.type = std::string(*type);
        if (auto grams = read_xml_attr(line, "used_g")) {
            double value = 0;
            // A leading "+" reads as a number; a weight that is not a finite
            // number (nan(...), 1e400) counts as none.
            std::string_view text = *grams;
            if (!text.empty() && text[0] == '+') {
                text.remove_prefix(1);
                // "+2.5" reads as 2.5, while "++2" and "+-2" lose all their text.
                if (!text.empty() && (text[0] == '+' || text[0] == '-')) text = {};
            }
            if (parse_double(text, value) && std::isfinite(value)) filament.used_g = value;
        }
        return filament;
    }
    return std::nullopt;
}

// Takes the first occurrence of name="; for used_g in <filament type="PLA" used_g="3.10"/> the
// result is "3.10". An empty value gives an empty view, not nullopt.
std::optional<std::string_view> read_xml_attr(std::string_view line, std::string_view name) {
    std::string key(name);
    key += "=\"";
    std::size_t at = line.find(key);
    // No matching key and no closing quote both count as absent.
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t begin = at + key.size();
    std::size_t end = line.find('"', begin);
    if (end == std::string_view::npos) return std::nullopt;
    return line.substr(begin, end - begin);
}

namespace {

constexpr std::string_view kSliceInfoEntry = "Metadata/slice_info.config";

struct ReadEntry {
    zip_file_t* zf = nullptr;
    ReadEntry(const ReadEntry&) = delete;
    ReadEntry& operator=(const ReadEntry&) = delete;
    explicit ReadEntry(zip_file_t* f) : zf(f) {}
    ~ReadEntry() {
        if (zf != nullptr) zip_fclose(zf);
    }
};

Error slice_info_too_big() {
    return fail("that project's slice_info.config unpacks to more than 16 MiB, which no sliced project needs");
}

// The slice description's text, never more than kMaxSliceInfoBytes.
Result<std::string> read_slice_info_text(std::string_view project) {
    // libzip opens an empty buffer as an empty archive; an empty file is none.
    if (project.empty()) return fail("that is not a readable 3MF");
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(project.data(), project.size(), 0, &error);
    // The buffer points into `project` without copying, so `project` must stay alive while the
    // archive is open.
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (za == nullptr) {
        if (src) zip_source_free(src);
        return fail("that is not a readable 3MF");
    }
    Archive archive(za);
    const std::string name(kSliceInfoEntry);
    // ZIP_FL_ENC_RAW compares the stored name bytes exactly, without decoding them.
    const zip_int64_t index = zip_name_locate(za, name.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return fail("that 3MF has no slice_info.config, so it is a model rather than a sliced project");
    // Encrypted entries, unknown methods and damaged headers do not open.
    ReadEntry entry(zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0));
    if (entry.zf == nullptr)
        return fail("that 3MF has no slice_info.config, so it is a model rather than a sliced project");
    zip_stat_t st;
    zip_stat_init(&st);
    // A stored size over the cap is rejected before any byte is inflated.
    if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
        st.size > kMaxSliceInfoBytes)
        return slice_info_too_big();
    std::string text;
    // The stored size may lie, so the cap is kept while reading too.
    std::string buf(1 << 16, '\0');
    for (;;) {
        const zip_int64_t n = zip_fread(entry.zf, buf.data(), buf.size());
        if (n < 0) return fail(name + ": " + zip_file_strerror(entry.zf));
        if (n == 0) break;
        // The check is made before appending, so `text` never goes over kMaxSliceInfoBytes even
        // when the stored size was wrong.
        if (text.size() + static_cast<std::uint64_t>(n) > kMaxSliceInfoBytes) return slice_info_too_big();
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
    // Checked on the whole text, so a sequence split across two 64 KiB reads is still judged
    // correctly.
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

}  // namespace

Result<std::vector<SliceInfoFilament>> read_project_filaments(std::string_view project) {
    auto text = read_slice_info_text(project);
    if (!text) return text.take_error();
    std::vector<SliceInfoFilament> out;
    // `lines` is a view into `text`, which lives until the function returns.
    SliceInfoLines lines{*text};
    while (auto filament = next_slice_info_filament(lines)) out.push_back(std::move(*filament));
    // A project whose slice info lists no filament is an error rather than an empty list.
    if (out.empty()) return fail("that project lists no filament, so there is nothing to map");
    return out;
}
