/*
 * Turns a printer's JSON status reports into Trays, then matches a project's filament slots to
 * them by material and nearest colour, and sends the print. Report numbers may arrive as JSON
 * numbers or as decimal strings, so they pass through one reader that also turns out-of-range
 * values into infinities or zero. send_project runs in a fixed order: check the upload name,
 * resolve the printer and its TLS setup, query the trays unless --no-ams, upload or reuse a card
 * file, confirm, then publish the print command on a fresh connection. Each of its connections
 * shares one record_pin closure, so the certificate pin is recorded on the first one only.
 */
#include "ams.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "text.hpp"

namespace {

// True when a decimal number's magnitude is at least 1: its first
// significant digit stands before the point once the exponent is applied.
bool magnitude_at_least_one(std::string_view s) {
    // Exponent digits saturate at 10^12, so a huge exponent cannot overflow exp10 yet still
    // dominates place.
    const std::size_t e = s.find_first_of("eE");
    const std::string_view mant = s.substr(0, e);
    long long exp10 = 0;
    if (e != std::string_view::npos) {
        std::string_view x = s.substr(e + 1);
        const bool neg = !x.empty() && x.front() == '-';
        if (!x.empty() && (x.front() == '-' || x.front() == '+')) x.remove_prefix(1);
        for (char c : x) exp10 = std::min(exp10 * 10 + (c - '0'), 1'000'000'000'000LL);
        if (neg) exp10 = -exp10;
    }
    const std::size_t dot = std::min(mant.find('.'), mant.size());
    const std::size_t first = mant.find_first_of("123456789");
    if (first == std::string_view::npos) return false;
    // place counts where the first significant digit sits: "12.3" gives 2, "0.5" gives 0 and
    // "0.05" gives -1. So "0.05e2" gives -1 + 2 = 1 > 0, which is true (it is 5).
    const long long place = first < dot ? static_cast<long long>(dot - first) : -static_cast<long long>(first - dot - 1);
    return place + exp10 > 0;
}

// A decimal number as a float reader takes it: an optional sign ("+"
// included), and values beyond the range as infinities or zero.
std::optional<double> read_report_decimal(std::string_view s) {
    // from_chars rejects a leading '+', so one is stripped here; a second sign after it ("++1",
    // "+-1") is refused.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
    }
    const bool negative = !s.empty() && s.front() == '-';
    double out = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    if (s.empty() || r.ptr != s.data() + s.size()) return std::nullopt;
    // On overflow or underflow the digits decide: "1e400" reads as infinity and "1e-400" as 0, and
    // "-1e-400" keeps its sign as -0.0.
    if (r.ec == std::errc::result_out_of_range) {
        const double mag = magnitude_at_least_one(s.substr(negative ? 1 : 0)) ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -mag : mag;
    }
    if (r.ec != std::errc()) return std::nullopt;
    return out;
}

// A report number: a JSON number, or a string holding a decimal number
// (firmware sends both). Nothing for anything else.
std::optional<double> report_number(const JsonValue* v) {
    if (!v) return std::nullopt;
    if (json_is_number(*v)) return json_number_value(*v);
    if (v->kind != JsonKind::String) return std::nullopt;
    // String values are trimmed of whitespace before reading, so " 42 " reads as 42.
    return read_report_decimal(trim_ws(v->text));
}

// Unit and tray ids: clamped to a byte and truncated; unreadable ones are 0.
std::uint8_t report_id(const JsonValue& obj) {
    auto n = report_number(json_member(obj, "id"));
    if (!n || std::isnan(*n)) return 0;
    // Clamping happens before the cast, so the conversion stays defined: 3.9 gives 3, -2 gives 0,
    // and 300 or infinity gives 255.
    return static_cast<std::uint8_t>(std::clamp(*n, 0.0, 255.0));
}

std::optional<std::int32_t> report_remain(const JsonValue& obj) {
    // Missing, unreadable, NaN and negative values all give no amount, so the result is either
    // nothing or at least 0.
    auto n = report_number(json_member(obj, "remain"));
    if (!n || std::isnan(*n)) return std::nullopt;
    auto v = saturate<std::int32_t>(std::trunc(*n));
    if (v < 0) return std::nullopt;
    return v;
}

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Longer names come before the names they contain.
constexpr std::array<std::string_view, 18> kMaterialFamilies = {
    "PAHT-CF", "PET-CF", "PLA-CF", "PA6-CF", "HIPS", "PETG", "PVA", "TPU", "ASA",
    "ABS",     "PLA",    "PET",    "PPS",    "PPA",  "PEEK", "PCTG", "PA",  "PC",
};

}  // namespace

std::optional<Tray> parse_ams_tray(const JsonValue& tray, std::uint8_t id) {
    // A tray needs an object with a string tray_type that is not blank. A missing or non-string
    // colour becomes "#FFFFFF", and a colour without '#' gets one in front.
    if (tray.kind != JsonKind::Object) return std::nullopt;
    const JsonValue* type = json_member(tray, "tray_type");
    if (!type || type->kind != JsonKind::String) return std::nullopt;
    std::string_view trimmed = trim_ws(type->text);
    if (trimmed.empty()) return std::nullopt;

    Tray out;
    out.type = std::string(trimmed);
    const JsonValue* colour = json_member(tray, "tray_color");
    if (!colour || colour->kind != JsonKind::String)
        out.colour = "#FFFFFF";
    else if (colour->text.starts_with('#'))
        out.colour = colour->text;
    else
        out.colour = "#" + colour->text;
    // The external spool's holder cannot measure what is left, whatever the
    // report claims.
    if (id != kExternalSpoolId) out.remain = report_remain(tray);
    out.id = id;
    return out;
}

// Accepts a report with or without a "print" wrapper. Trays are read from print.ams.ams[].tray[]
// in order, and the external spool from vt_tray is added last.
std::vector<Tray> collect_report_trays(const JsonValue& report) {
    std::vector<Tray> trays;
    if (report.kind != JsonKind::Object) return trays;
    const JsonValue* status = json_member(report, "print");
    if (!status) status = &report;

    const JsonValue* units = json_member(*status, "ams");
    if (units) units = json_member(*units, "ams");
    if (units && units->kind == JsonKind::Array) {
        for (const JsonValue& unit : units->items) {
            if (unit.kind != JsonKind::Object) continue;
            // Tray ids are numbered unit by unit, four per unit: unit 1, tray 2 gives 4 + 2 = 6.
            // Unit 64 wraps to base 0 and so shares ids with unit 0.
            unsigned base = (unsigned{report_id(unit)} * 4) % 256;
            const JsonValue* list = json_member(unit, "tray");
            if (!list || list->kind != JsonKind::Array) continue;
            for (const JsonValue& tray : list->items) {
                // report_id gives 0 for a non-object, as it has no "id".
                auto id = static_cast<std::uint8_t>((base + report_id(tray)) % 256);
                // Entries that parse_ams_tray refuses are dropped silently, and the rest keep
                // their report order.
                if (auto t = parse_ams_tray(tray, id)) trays.push_back(std::move(*t));
            }
        }
    }
    if (const JsonValue* spool = json_member(*status, "vt_tray")) {
        if (auto t = parse_ams_tray(*spool, kExternalSpoolId)) trays.push_back(std::move(*t));
    }
    return trays;
}

Result<std::vector<Tray>> query_ams_trays(MqttConnection& conn, int deadline_s, int wait_s) {
    // The subscription comes before the request, so a report the printer sends in answer to it
    // reaches this connection.
    if (auto s = subscribe_report(conn); !s) return s.take_error();
    if (auto s = publish_request(conn, kPushallRequest); !s) return s.take_error();
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(deadline_s);
    while (Clock::now() < deadline) {
        auto report = wait_for_report(conn, wait_s);
        if (!report) return report.take_error();
        // An empty wait is not an error: the loop keeps waiting until the deadline, and only a
        // report holding at least one tray ends it early.
        if (!*report) continue;
        std::vector<Tray> trays = collect_report_trays(**report);
        if (!trays.empty()) return trays;
    }
    return fail(std::string(kTrayQueryTimedOut));
}

// Keys are set as colour, id, kind and remain. A negative remain is written as a signed integer
// and a missing one as null.
std::string make_tray_json(const Tray& tray) {
    JsonValue record = json_object();
    json_set_member(record, "colour", json_string(tray.colour));
    json_set_member(record, "id", json_uint(tray.id));
    json_set_member(record, "kind", json_string(tray.type));
    JsonValue remain = json_null();
    if (tray.remain && *tray.remain >= 0) {
        remain = json_uint(static_cast<std::uint64_t>(*tray.remain));
    } else if (tray.remain) {
        remain.kind = JsonKind::NegInt;
        remain.sint = *tray.remain;
    }
    json_set_member(record, "remain", std::move(remain));
    return write_json(record);
}

std::vector<FilamentSlot> build_filament_slots(const Config& config, double total_grams,
                                               std::size_t slot_count) {
    // The count is clamped to 1..256, so a count of 0 still gives one slot holding all the weight;
    // 30 g over 3 slots gives 10 g each.
    std::size_t count = std::clamp<std::size_t>(slot_count, 1, 256);
    std::vector<FilamentSlot> slots;
    slots.reserve(count);
    double share = total_grams / static_cast<double>(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Filament& f = filament_for_slot(config, i);
        slots.push_back(FilamentSlot{find_material_family(f.name), f.colour, i, share});
    }
    return slots;
}

// The name is upper-cased in ASCII and checked against the families in list order. A match must
// not touch a letter or digit on either side, so "PLA+" gives PLA but "PLAX" gives nothing. With
// no match, the trimmed name is returned in its own case.
std::string find_material_family(std::string_view name) {
    std::string upper(name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (std::string_view family : kMaterialFamilies) {
        // Only the first occurrence counts: "XPLA PLA" is not PLA.
        std::size_t at = upper.find(family);
        if (at == std::string::npos) continue;
        std::size_t end = at + family.size();
        bool glued_before = at > 0 && is_ascii_alnum(upper[at - 1]);
        bool glued_after = end < upper.size() && is_ascii_alnum(upper[end]);
        if (glued_before || glued_after) continue;
        return std::string(family);
    }
    return std::string(trim_ws(name));
}

// Equal after trimming and ASCII case folding: " pla" and "PLA" match, while "PLA-S" and "PLA" do
// not.
bool is_same_material(std::string_view a, std::string_view b) {
    a = trim_ws(a);
    b = trim_ws(b);
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Any number of leading '#' is removed, and only the first six characters are read, so "#FF000080"
// reads as (255, 0, 0). Fewer than six, or a non-hex digit among them, gives nothing.
std::optional<std::array<std::uint8_t, 3>> parse_hex_colour(std::string_view text) {
    text = trim_ws(text);
    while (text.starts_with('#')) text.remove_prefix(1);
    if (text.size() < 6) return std::nullopt;
    std::array<std::uint8_t, 3> rgb{};
    for (std::size_t i = 0; i < 3; ++i) {
        int hi = hex_digit(text[2 * i]);
        int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        rgb[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return rgb;
}

// A blank colour on either side counts as a perfect match (0). An unreadable one gets the largest
// double, so any readable tray is preferred. Otherwise the distance is Euclidean in RGB: black to
// white is sqrt(3·255²) ≈ 441.7.
double colour_distance(std::string_view slot_colour, std::string_view tray_colour) {
    if (trim_ws(slot_colour).empty() || trim_ws(tray_colour).empty()) return 0;
    auto a = parse_hex_colour(slot_colour);
    auto b = parse_hex_colour(tray_colour);
    if (!a || !b) return std::numeric_limits<double>::max();
    double sum = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        double d = static_cast<double>((*a)[i]) - static_cast<double>((*b)[i]);
        sum += d * d;
    }
    return std::sqrt(sum);
}

namespace {

constexpr double kColourWarnDistance = 60;
// A percent of a tray counts as 10 g.
constexpr double kGramsPerPercent = 10;

// Joins the colour warning and the amount warning with "; ". An unreadable colour's maximum
// distance always passes 60 and so always warns.
std::optional<std::string> assignment_warning(const FilamentSlot& slot, const Tray& tray,
                                              double distance) {
    std::vector<std::string> parts;
    if (distance > kColourWarnDistance)
        parts.push_back("colour is off: slot " + std::to_string(slot.slot) + " wants " +
                        slot.colour + " and tray " + std::to_string(tray.id) + " is " +
                        tray.colour);
    if (tray.remain && *tray.remain >= 0) {
        // Example: 5% left gives 50 g, so a slot needing 80 g is warned about.
        double left = static_cast<double>(*tray.remain) * kGramsPerPercent;
        if (left < slot.grams)
            parts.push_back("tray " + std::to_string(tray.id) + " reports " +
                            std::to_string(*tray.remain) + "% left (~" + fmt_fixed(left, 0) +
                            " g) and slot " + std::to_string(slot.slot) + " needs " +
                            fmt_fixed(slot.grams, 0) + " g");
    }
    if (parts.empty()) return std::nullopt;
    if (parts.size() == 1) return parts[0];
    return parts[0] + "; " + parts[1];
}

// Separates two cases: the material is loaded but every matching tray went to an earlier slot, or
// the material is not loaded at all, in which case every reported tray is listed.
Error unfed_slot_error(const FilamentSlot& slot, const std::vector<Tray>& trays) {
    std::string idx = std::to_string(slot.slot);
    bool loaded = std::any_of(trays.begin(), trays.end(), [&](const Tray& t) {
        return is_same_material(t.type, slot.material);
    });
    if (loaded)
        return fail("slot " + idx + " needs " + slot.material + " and every " + slot.material +
                    " tray is already assigned to another slot; load another " + slot.material +
                    " spool");
    std::string list;
    for (const Tray& t : trays) {
        if (!list.empty()) list += ", ";
        list += "tray " + std::to_string(t.id) + " " + t.type;
    }
    return fail("slot " + idx + " needs " + slot.material +
                " and the printer has none loaded. Loaded: " + list +
                ". Quorvane will not substitute another material: temperature, retraction and "
                "flow are all wrong for it");
}

}  // namespace

// Assigns greedily in slot order, and each tray id goes to at most one slot. An earlier slot can
// take the tray a later one also needed, and that later slot then fails. Trays sharing an id count
// as given together.
Result<std::vector<TrayAssignment>> map_slots_to_trays(const std::vector<FilamentSlot>& slots,
                                                       const std::vector<Tray>& trays) {
    std::vector<TrayAssignment> out;
    if (slots.empty()) return out;
    if (trays.empty())
        return fail(
            "the printer reports no filament loaded; load the AMS or use the external spool "
            "before sending");

    std::vector<std::uint8_t> given;
    for (const FilamentSlot& slot : slots) {
        const Tray* kept = nullptr;
        double kept_distance = 0;
        for (const Tray& tray : trays) {
            if (std::find(given.begin(), given.end(), tray.id) != given.end()) continue;
            // The tray's type as reported: a "PLA-S" tray never feeds PLA.
            if (!is_same_material(tray.type, slot.material)) continue;
            double d = colour_distance(slot.colour, tray.colour);
            // The strict comparison keeps the earliest tray among equal distances.
            if (!kept || kept_distance > d) {
                kept = &tray;
                kept_distance = d;
            }
        }
        if (!kept) return unfed_slot_error(slot, trays);
        given.push_back(kept->id);
        out.push_back(TrayAssignment{assignment_warning(slot, *kept, kept_distance), slot.slot,
                                     kept->id});
    }
    return out;
}

// Returns tray ids ordered by slot number. The position in the list, not the slot number, is what
// the print command carries, so the two agree only when slots run 0, 1, 2 and so on.
std::vector<std::int32_t> build_ams_mapping(const std::vector<TrayAssignment>& assignments) {
    std::vector<TrayAssignment> sorted = assignments;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TrayAssignment& a, const TrayAssignment& b) { return a.slot < b.slot; });
    std::vector<std::int32_t> ids;
    ids.reserve(sorted.size());
    for (const TrayAssignment& a : sorted) ids.push_back(std::int32_t{a.tray});
    return ids;
}

// ---- starting prints ----

namespace {

// A null stream silences all output.
void put_text(std::FILE* out, std::string_view text) {
    if (out != nullptr) std::fwrite(text.data(), 1, text.size(), out);
}

// The state the printer reports in answer to the command, or `fallback`.
std::string reported_state(const JsonValue& report, std::string_view fallback) {
    const JsonValue* print = json_member(report, "print");
    const JsonValue* state = print ? json_member(*print, "gcode_state") : nullptr;
    if (state && state->kind == JsonKind::String) return state->text;
    return std::string(fallback);
}

// Subscribes, publishes the job and waits for one report; the connection is
// dropped on a failure. Prints the sent line with `no_state` for a report
// without a state, or the wait and then `check` when none came.
Status publish_and_report(MqttConnection conn, const PrintJob& job, std::string_view no_state,
                          std::string_view check, std::FILE* out) {
    if (Status s = subscribe_report(conn); !s) return s;
    if (Status s = send_project_file_command(conn, job); !s) return s;
    auto report = wait_for_report(conn, kPrintStateWaitS);
    if (!report) return report.take_error();
    if (*report)
        put_text(out, "  sent. The printer says: " + reported_state(**report, no_state) + "\n");
    else
        put_text(out, "  sent, but nothing came back inside " + std::to_string(kPrintStateWaitS) + " s. " +
                          std::string(check) + "\n");
    // Only the success path disconnects explicitly; the early returns leave the moved-in
    // connection to its destructor.
    disconnect_mqtt(std::move(conn));
    return {};
}

}  // namespace

// The JSON is built by hand with keys in alphabetical order. Only the user-supplied strings go
// through json_quote, and the mapping ints are written bare: [2,0] becomes "[2,0]" and an empty
// mapping becomes "[]".
std::string make_print_command(const PrintJob& job) {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    std::string mapping;
    for (std::size_t i = 0; i < job.ams_mapping.size(); ++i) {
        if (i) mapping += ',';
        mapping += std::to_string(job.ams_mapping[i]);
    }
    std::string j = "{\"print\":{\"ams_mapping\":[" + mapping + "]";
    j += std::string(",\"bed_leveling\":") + flag(job.bed_leveling);
    j += ",\"bed_type\":" + json_quote(job.bed_type);
    j += ",\"command\":\"project_file\"";
    j += std::string(",\"flow_cali\":") + flag(job.flow_cali);
    j += ",\"layer_inspect\":true,\"md5\":\"\",\"param\":\"Metadata/plate_1.gcode\",\"profile_id\":\"0\"";
    j += ",\"project_id\":\"0\",\"sequence_id\":\"1\",\"subtask_id\":\"0\"";
    j += ",\"subtask_name\":" + json_quote(job.subtask_name);
    j += ",\"task_id\":\"0\"";
    j += std::string(",\"timelapse\":") + flag(job.timelapse);
    j += ",\"url\":" + json_quote("file:///sdcard/" + job.file);
    j += std::string(",\"use_ams\":") + flag(job.use_ams);
    j += std::string(",\"vibration_cali\":") + flag(job.vibration_cali);
    j += "}}";
    return j;
}

Status send_project_file_command(MqttConnection& conn, const PrintJob& job) {
    return publish_request(conn, make_print_command(job));
}

std::string add_no_ams_hint(std::string_view message) {
    return std::string(message) + ", or pass --no-ams to print with whatever is already loaded";
}

std::string format_tray_row(const Tray& t) {
    return "  tray " + pad_left(std::to_string(t.id), 3) + "  " + pad_right(t.type, 8) + " " + t.colour +
           (t.remain ? "   " + std::to_string(*t.remain) + "% left" : std::string("   amount unknown"));
}

namespace {

// The printer a command means, and the TLS side of its connections.
struct ReachedPrinter {
    ResolvedPrinter printer;
    PrinterTls tls;
};

// Resolves which printer is meant, then builds the TLS setup from its host, serial and cloud flag;
// the first failure ends it.
Result<ReachedPrinter> resolve_printer_tls(const PrinterOptions& printer, const PrintLink& link) {
    auto resolved = resolve_printer_target(printer, link.settings, link.find_printer, link.err);
    if (!resolved) return resolved.take_error();
    const PrinterTarget& target = resolved->target;
    auto tls = build_tls_config(target.host, target.serial, target.cloud, link.settings.ca_file);
    if (!tls) return tls.take_error();
    return ReachedPrinter{std::move(*resolved), std::move(*tls)};
}

// Asks "Start printing {name} on {label} now?" unless -y was given; a no
// prints `declined` and gives false, which the flows end on successfully.
Result<bool> confirm_start(const PrintSwitches& sw, const PrintLink& link, const std::string& name,
                           const std::string& label, std::string_view declined) {
    // With -y no question is asked. A declined prompt is a success that carries false, which
    // callers end on.
    if (sw.yes) return true;
    auto yes = link.confirm("Start printing " + name + " on " + label + " now?");
    if (!yes) return yes.take_error();
    if (!*yes) put_text(link.out, declined);
    return *yes;
}

}  // namespace

Status send_project(const PrinterOptions& printer, const PrintSwitches& sw, std::string_view project,
                    const std::vector<FilamentSlot>& slots, const std::string& plate, const PrintLink& link) {
    // The upload's name comes from a file name; one that FTP cannot carry
    // is refused before any connection opens.
    const std::string upload_name = plate + ".3mf";
    if (!sw.on_card) {
        // The name is only checked when it will be uploaded; an --on-card file is used as given.
        if (Status s = check_card_name(upload_name); !s) return s;
    }
    auto reached = resolve_printer_tls(printer, link);
    if (!reached) return reached.take_error();
    const PrinterTarget& target = reached->printer.target;
    const std::string& label = reached->printer.label;
    PrinterTls* tls = &reached->tls;

    // The send's first connection records the pin, whichever it is (the
    // tray query, the upload, or the print command): the access code goes
    // out on every one of them, so none may trust an unpinned printer twice.
    bool pin_settled = false;
    // pin_settled is set before recording, so a failed recording is not tried again. It still
    // returns the error, which ends the send.
    auto record_pin = [&]() -> Status {
        if (pin_settled) return {};
        pin_settled = true;
        auto pinned = record_certificate_pin(*tls);
        if (!pinned) return pinned.take_error();
        if (*pinned)
            put_text(link.out, "  first connection to " + label +
                                   ". Its certificate is now pinned, and a different one will stop the next send.\n");
        return {};
    };

    std::vector<std::int32_t> mapping;
    if (sw.no_ams) {
        put_text(link.out, "  --no-ams: printing with whatever is at the nozzle, unchecked\n");
    } else {
        auto conn = connect_mqtt(*tls, target, link.mqtt_port);
        if (!conn) return conn.take_error();
        if (Status s = record_pin(); !s) return s;
        auto trays = query_ams_trays(*conn);
        // Tray query failures get the --no-ams hint; this path returns without disconnecting
        // explicitly.
        if (!trays) return fail(add_no_ams_hint(trays.error()));
        disconnect_mqtt(std::move(*conn));
        std::string rows;
        for (const Tray& t : *trays) rows += format_tray_row(t) + "\n";
        put_text(link.out, rows);
        auto assignments = map_slots_to_trays(slots, *trays);
        if (!assignments) return assignments.take_error();
        std::string lines;
        for (const TrayAssignment& a : *assignments) {
            if (a.warning) lines += "  warning: " + *a.warning + "\n";
            lines += "  slot " + std::to_string(a.slot) + " prints from tray " + std::to_string(a.tray) + "\n";
        }
        put_text(link.out, lines);
        // mapping stays empty under --no-ams, or when there are no slots, and that turns use_ams
        // off below.
        mapping = build_ams_mapping(*assignments);
    }

    std::string card_name;
    if (sw.on_card) {
        card_name = *sw.on_card;
        put_text(link.out, "  --on-card: using " + card_name + ", already on the printer\n");
    } else if (target.cloud) {
        // Checked after the trays on purpose: the cloud can still list them.
        return fail(std::string(kCloudSendRefused));
    } else {
        card_name = upload_name;
        FtpUploadOptions options;
        // When the upload is the first connection (under --no-ams), its hook records the pin.
        options.after_connect = record_pin;
        if (Status s =
                upload_to_card(*tls, target.password, card_name, project, label, link.out, link.ftp_port, options);
            !s)
            return s;
    }
    // Returns before the confirmation and before any command connection.
    if (sw.upload_only) {
        put_text(link.out, "  --upload-only: not started. Pick it from the printer's screen when you want it.\n");
        return {};
    }
    auto go = confirm_start(sw, link, card_name, label, "  left on the card, not started.\n");
    if (!go) return go.take_error();
    if (!*go) return {};

    PrintJob job;
    job.file = card_name;
    job.subtask_name = plate;
    job.use_ams = !mapping.empty();
    job.ams_mapping = std::move(mapping);
    job.flow_cali = sw.flow_cali;
    job.timelapse = sw.timelapse;
    // A fresh connection; it records the pin only when it is the first.
    auto conn = connect_mqtt(*tls, target, link.mqtt_port);
    if (!conn) return conn.take_error();
    if (Status s = record_pin(); !s) return s;
    return publish_and_report(std::move(*conn), job, "no state reported yet",
                              "Check the printer's screen.", link.out);
}

// Needs a non-blank file name. It confirms before connecting and records the pin directly, since
// this flow opens only one connection.
Status start_file_on_card(const PrinterOptions& printer, const PrintSwitches& sw, const PrintLink& link) {
    const std::string name = sw.on_card.value_or(std::string());
    if (trim_ws(name).empty()) return fail("which file? Pass the name as it appears on the printer");
    auto reached = resolve_printer_tls(printer, link);
    if (!reached) return reached.take_error();
    const PrinterTarget& target = reached->printer.target;
    const std::string& label = reached->printer.label;
    PrinterTls* tls = &reached->tls;
    // Asked before any connection opens.
    auto go = confirm_start(sw, link, name, label, "  not started.\n");
    if (!go) return go.take_error();
    if (!*go) return {};

    PrintJob job;
    job.file = name;
    // Only the exact lower-case suffix goes, as often as it repeats.
    std::string_view subtask = name;
    while (subtask.ends_with(".3mf")) subtask.remove_suffix(4);
    // "a.3mf.3mf" gives "a", while "a.3MF" stays as it is.
    job.subtask_name = std::string(subtask);
    job.flow_cali = sw.flow_cali;
    job.timelapse = sw.timelapse;
    auto conn = connect_mqtt(*tls, target, link.mqtt_port);
    if (!conn) return conn.take_error();
    auto pinned = record_certificate_pin(*tls);
    if (!pinned) return pinned.take_error();
    if (*pinned) put_text(link.out, "  first connection to " + label + "; its certificate is now pinned\n");
    return publish_and_report(std::move(*conn), job, "no state yet",
                              "Check the screen.", link.out);
}
