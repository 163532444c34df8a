// Profile records, built-in defaults and the profile's JSON form; see
// profile.hpp.
#include "profile.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <type_traits>
#include <variant>

#include "platform.hpp"
#include "text.hpp"

// Value-initialises the record, so each field takes its in-class default. Traits<Machine>::make
// builds from this, and so does every reader: any key a profile leaves out keeps this value.
Machine make_default_machine() { return Machine{}; }

Print make_default_print() { return Print{}; }

// Like the two above. Traits<Config>::make uses this as the starting point for reading a whole
// profile.
Config make_default_config() { return Config{}; }


// Every member is a value type, so the copy is deep.
Config clone_config(const Config& config) { return config; }

// Slots count from 1 into `filaments`. Slot 0, or any slot past the end, falls back to the main
// `filament`. The `slot >= 1` test runs first, so `slot - 1` cannot wrap around. Example: with two
// extra filaments, slot 2 gives filaments[1] and slot 3 gives `filament`.
const Filament& filament_for_slot(const Config& config, std::size_t slot) {
    if (slot >= 1 && slot - 1 < config.filaments.size()) return config.filaments[slot - 1];
    return config.filament;
}

// The result is at least highest_tool + 1, raised to cover every object's slot. Example:
// highest_tool 2 and object_filaments {0x105, 1} give max(3, 5 + 1, 1 + 1) = 6. An empty object
// list leaves highest_tool + 1.
std::size_t count_plate_slots(const std::vector<std::uint64_t>& object_filaments,
                              std::uint8_t highest_tool) {
    // Only the low byte reaches the G-code, so a larger value cannot ask for
    // more than 256 slots.
    std::size_t slots = std::size_t{highest_tool} + 1;
    // Masking keeps each term at 256 or below, so the sum cannot overflow however large the stored
    // value is.
    for (std::uint64_t f : object_filaments) slots = std::max<std::size_t>(slots, (f & 0xFF) + 1);
    return slots;
}

// The bed-width test decides on its own. Only a wider bed (or a NaN width, which fails the
// comparison) falls through to a case-insensitive search for "mini" in the name. Example: bed[0] =
// 180 is true whatever the name.
bool is_a1_mini(const Machine& machine) {
    if (machine.bed[0] <= 181) return true;
    return ascii_lower(machine.name).find("mini") != std::string::npos;
}

// ---------------------------------------------------------------------------
// Field tables. Each list names the record's fields in declaration order; the
// order is the JSON key order and the array-form position order.

#define QV_MACHINE_FIELDS(X)                                                                  \
    X(name) X(nozzle) X(bed) X(height) X(max_accel) X(max_speed) X(max_speed_z) X(max_speed_e) \
    X(max_accel_z) X(max_accel_e) X(jerk) X(jerk_z) X(jerk_e) X(z_step) X(safe_z)              \
    X(sock_height) X(sock_diameter) X(head) X(body_z) X(body_lead_y) X(duct_z) X(duct_lead_y)  \
    X(hotend_lead_y) X(wiper) X(kinematics) X(start_gcode) X(end_gcode) X(layer_gcode)         \
    X(change_filament_gcode)

// Its length, 20, is pinned by the static_assert below. The position of each name is also its
// index in the array form of a filament.
#define QV_FILAMENT_FIELDS(X)                                                              \
    X(name) X(colour) X(diameter) X(density) X(flow_ratio) X(nozzle_temp)                 \
    X(nozzle_temp_first) X(bed_temp) X(bed_temp_first) X(max_volumetric) X(fan)           \
    X(fan_first_layer) X(retract) X(retract_speed) X(deretract_speed) X(retract_min_travel) \
    X(retract_before_wipe) X(wipe_distance) X(extra_prime) X(z_hop)

// 89 names, pinned below. Index 85 must stay smartvase because the spiral alias resolves to that
// position.
#define QV_PRINT_FIELDS(X)                                                                      \
    X(layer_height) X(first_layer_height) X(walls) X(top_layers) X(bottom_layers) X(infill)     \
    X(infill_pattern) X(infill_angle) X(infill_spacing) X(preset) X(support)                    \
    X(support_density) X(support_pattern) X(extra_extrude) X(solid_angle) X(width_outer)        \
    X(width_inner) X(width_infill) X(width_first) X(speed_outer) X(speed_inner) X(speed_solid)  \
    X(speed_infill) X(speed_top) X(speed_first) X(speed_travel) X(accel) X(accel_outer)         \
    X(accel_first) X(accel_travel) X(seam) X(simplify) X(arcs) X(arc_tolerance)                 \
    X(arc_min_radius) X(combing) X(brim) X(monotonic) X(infill_min_cells) X(fuzzy_skin)         \
    X(fuzzy_skin_point_dist) X(adaptive_layers) X(adaptive_min) X(adaptive_max)                 \
    X(adaptive_quality) X(flush_volume) X(slope) X(min_layer_time) X(min_layer_speed)           \
    X(cool_fan_boost) X(small_perimeter) X(small_perimeter_speed) X(hush) X(variable_width)     \
    X(vww_min_frac) X(vww_max_frac) X(seaport) X(seaport_release_temp) X(seaport_dwell)         \
    X(seaport_beep) X(seaport_speed) X(seaport_accel) X(modifier_objects) X(modifier_infill)    \
    X(object_filaments) X(object_gap) X(structing_one_layer) X(structing_bancross)              \
    X(max_overhang) X(max_bridge) X(infill_ramp) X(structing) X(outer_wall_last) X(ironing)     \
    X(ironing_flow) X(ironing_spacing) X(ironing_speed) X(plate_text) X(plate_text_string)      \
    X(plate_text_cap) X(no_fun) X(turnaround_smooth) X(turnaround_span) X(short_fill_len)       \
    X(short_fill_flow_max) X(smartvase) X(spiral_min_layers) X(spiral_arcs) X(keep_xy)

// The nested records come in this order, so the array form of a whole profile is [machine,
// filament, filaments, print].
#define QV_CONFIG_FIELDS(X) X(machine) X(filament) X(filaments) X(print)

// Expands each listed name to a string literal plus a comma, which fills a record's `keys` array.
#define QV_KEY(name) #name,
// Calls `f` on each member of `rec` in list order. `rec` is a template parameter, so the same
// expansion serves const records (for writing) and mutable ones (for reading).
#define QV_VISIT(name) f(rec.name);

namespace {

// One specialisation per record type. It holds the type name used in type errors, the key list,
// the default maker, and a visitor. Readers, the tree builder and the writer all pair the i-th
// visited field with keys[i], which is why visit and keys expand the same list.
template <class R>
struct Traits;

template <>
struct Traits<Machine> {
    static constexpr std::string_view expected = "struct Machine";
    static constexpr std::string_view keys[] = {QV_MACHINE_FIELDS(QV_KEY)};
    static Machine make() { return make_default_machine(); }
    template <class Rec, class F>
    static void visit(Rec& rec, F&& f) { QV_MACHINE_FIELDS(QV_VISIT) }
};

template <>
struct Traits<Filament> {
    static constexpr std::string_view expected = "struct Filament";
    static constexpr std::string_view keys[] = {QV_FILAMENT_FIELDS(QV_KEY)};
    // Filament has no make_default_ helper; its value-initialised form gives the defaults.
    static Filament make() { return Filament{}; }
    template <class Rec, class F>
    static void visit(Rec& rec, F&& f) { QV_FILAMENT_FIELDS(QV_VISIT) }
};

template <>
struct Traits<Print> {
    static constexpr std::string_view expected = "struct Print";
    static constexpr std::string_view keys[] = {QV_PRINT_FIELDS(QV_KEY)};
    static Print make() { return make_default_print(); }
    template <class Rec, class F>
    static void visit(Rec& rec, F&& f) { QV_PRINT_FIELDS(QV_VISIT) }
};

template <>
struct Traits<Config> {
    static constexpr std::string_view expected = "struct Config";
    static constexpr std::string_view keys[] = {QV_CONFIG_FIELDS(QV_KEY)};
    static Config make() { return make_default_config(); }
    template <class Rec, class F>
    static void visit(Rec& rec, F&& f) { QV_CONFIG_FIELDS(QV_VISIT) }
};

// These pin the list lengths, so a name added to or dropped from a list stops the build until the
// count here changes too.
static_assert(std::size(Traits<Machine>::keys) == 29);
static_assert(std::size(Traits<Filament>::keys) == 20);
static_assert(std::size(Traits<Print>::keys) == 89);

// "spiral" is a read-only second name of smartvase.
constexpr std::string_view kSpiralAlias = "spiral";
// The position of smartvase in the print keys. The assert below fails the build if the print list
// shifts it.
constexpr std::size_t kSmartvaseIndex = 85;
static_assert(Traits<Print>::keys[kSmartvaseIndex] == "smartvase");

// A linear search that returns the field's position, which then indexes field_ptrs. For Print
// only, "spiral" maps to smartvase's position, so giving both keys trips the duplicate check. An
// unknown key fails with every valid key listed, and "spiral" is listed right after smartvase.
template <class R>
Result<std::size_t> match_key(std::string_view key) {
    const auto& keys = Traits<R>::keys;
    for (std::size_t i = 0; i < std::size(keys); ++i)
        if (keys[i] == key) return i;
    if constexpr (std::is_same_v<R, Print>)
        if (key == kSpiralAlias) return kSmartvaseIndex;
    std::string msg = "unknown field `" + echo_for_message(key) + "`, expected one of ";
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        if (i) msg += ", ";
        msg += "`" + std::string(keys[i]) + "`";
        if constexpr (std::is_same_v<R, Print>)
            if (i == kSmartvaseIndex) msg += ", `" + std::string(kSpiralAlias) + "`";
    }
    return fail(std::move(msg));
}

using FieldPtr =
    std::variant<double*, std::string*, std::array<double, 2>*, std::array<double, 3>*,
                 std::vector<double>*, std::uint64_t*, bool*, std::optional<double>*,
                 std::vector<std::uint64_t>*, Machine*, Filament*, std::vector<Filament>*, Print*>;

// Pointers into `rec`, in key order, so a match_key index or an array position selects its field
// directly. They stay usable only while `rec` is alive and not moved.
template <class R>
std::vector<FieldPtr> field_ptrs(R& rec) {
    std::vector<FieldPtr> out;
    out.reserve(std::size(Traits<R>::keys));
    Traits<R>::visit(rec, [&](auto& field) { out.emplace_back(&field); });
    return out;
}

// The types read and written as nested records rather than as plain values.
template <class T>
constexpr bool is_record_v = std::is_same_v<T, Machine> || std::is_same_v<T, Filament> ||
                             std::is_same_v<T, Print> || std::is_same_v<T, Config>;

// Matches only arrays of double, the only fixed-size array types in FieldPtr.
template <class T>
struct is_fixed_array : std::false_type {};
template <std::size_t N>
struct is_fixed_array<std::array<double, N>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class E>
struct is_vector<std::vector<E>> : std::true_type {};

// Used for both the expected-type text and the length errors of fixed arrays. Example: n = 2 gives
// "an array of length 2".
std::string fixed_array_name(std::size_t n) { return "an array of length " + std::to_string(n); }

// ---------------------------------------------------------------------------
// Reading from text.

Status enter(JsonReader& r) {
    // The depth check runs before the reader moves past the opening bracket or brace, so a depth
    // error points at that bracket. The 129th nested level fails.
    if (++r.depth > 128) return json_error_here(r, "recursion limit exceeded");
    ++r.pos;
    return {};
}

// Only '-' or a digit may start a number here. A quoted number or a leading '+' is refused with a
// type error before any reading.
bool number_ahead(int c) { return c == '-' || (c >= '0' && c <= '9'); }

template <class R>
Result<R> read_record_text(JsonReader& r);

// Reads one JSON value at the reader's position into `out`. The branch is picked at compile time
// from the field's type.
template <class T>
Status read_text(JsonReader& r, T& out) {
    json_skip_ws(r);
    int c = json_peek(r);
    if constexpr (std::is_same_v<T, double>) {
        if (!number_ahead(c)) return json_type_error_ahead(r, "f64");
        auto n = json_read_number(r);
        if (!n) return n.take_error();
        out = json_number_value(*n);
    } else if constexpr (std::is_same_v<T, std::optional<double>>) {
        // A literal null clears the optional. json_read_value consumes the token, so the reader
        // moves past it.
        if (c == 'n') {
            auto v = json_read_value(r);
            if (!v) return v.take_error();
            out.reset();
            return {};
        }
        double d = 0;
        if (Status s = read_text(r, d); !s) return s;
        out = d;
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        if (!number_ahead(c)) return json_type_error_ahead(r, "usize");
        auto n = json_read_number(r);
        if (!n) return n.take_error();
        // A negative integer is reported as a bad value, while a fraction or another non-integer
        // is reported as a bad type. Both are refused.
        if (n->kind == JsonKind::NegInt)
            return json_error_at(r, r.pos, "invalid value: " + describe_json_kind(*n) + ", expected usize");
        if (n->kind != JsonKind::UInt)
            return json_error_at(r, r.pos, "invalid type: " + describe_json_kind(*n) + ", expected usize");
        out = n->uint;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (c != 't' && c != 'f') return json_type_error_ahead(r, "a boolean");
        auto v = json_read_value(r);
        if (!v) return v.take_error();
        out = v->boolean;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (Status s = json_read_string_field(r, out); !s) return s;
    } else if constexpr (is_fixed_array<T>::value) {
        // Exactly out.size() elements are read in place. Running out early fails at 786, and
        // json_close_array handles whatever follows the last one.
        if (c != '[') return json_type_error_ahead(r, fixed_array_name(out.size()));
        if (Status s = enter(r); !s) return s;
        bool first = true;
        for (std::size_t i = 0; i < out.size(); ++i) {
            auto more = json_next_element(r, first);
            if (!more) return more.take_error();
            if (!*more)
                return json_error_at(r, r.pos, "invalid length " + std::to_string(i) + ", expected " +
                                                   fixed_array_name(out.size()));
            if (Status s = read_text(r, out[i]); !s) return s;
        }
        return json_close_array(r);
    } else if constexpr (is_vector<T>::value) {
        if (c != '[') return json_type_error_ahead(r, "a sequence");
        if (Status s = enter(r); !s) return s;
        // Elements go into a local list and reach `out` only after the closing bracket. A failed
        // read leaves the field with its previous contents.
        T list;
        bool first = true;
        for (;;) {
            auto more = json_next_element(r, first);
            if (!more) return more.take_error();
            if (!*more) break;
            // Filament is the only record type that appears inside a vector, and it can itself be
            // in object or array form.
            if constexpr (std::is_same_v<typename T::value_type, Filament>) {
                auto f = read_record_text<Filament>(r);
                if (!f) return f.take_error();
                list.push_back(std::move(*f));
            } else {
                typename T::value_type v{};
                if (Status s = read_text(r, v); !s) return s;
                list.push_back(v);
            }
        }
        if (Status s = json_close_array(r); !s) return s;
        out = std::move(list);
    } else {
        // Anything that is not a scalar, array or vector must be one of the four records.
        static_assert(is_record_v<T>);
        auto rec = read_record_text<T>(r);
        if (!rec) return rec.take_error();
        out = std::move(*rec);
    }
    return {};
}

// Dispatches on the pointer's alternative, so each field is read with the read_text branch for its
// own type.
Status read_field_text(JsonReader& r, const FieldPtr& field) {
    return std::visit([&](auto* p) { return read_text(r, *p); }, field);
}

// The object form; the reader stands just past the opening brace.
template <class R>
Result<R> read_fields_text(JsonReader& r) {
    // Starting from the defaults gives every field that is not named its
    // default value.
    R rec = Traits<R>::make();
    // `seen` runs parallel to `fields`. A key repeated in the text, or a Print alias together with
    // its target, fails at 841 instead of the later value silently winning.
    std::vector<FieldPtr> fields = field_ptrs(rec);
    std::vector<bool> seen(fields.size(), false);
    bool first = true;
    for (;;) {
        auto key = json_next_key(r, first);
        if (!key) return key.take_error();
        if (!*key) break;
        auto index = match_key<R>(**key);
        if (!index) return json_error_at(r, r.pos, index.error());
        if (seen[*index])
            return json_error_at(r, r.pos, "duplicate field `" + std::string(Traits<R>::keys[*index]) + "`");
        seen[*index] = true;
        if (Status s = json_expect_colon(r); !s) return s.take_error();
        if (Status s = read_field_text(r, fields[*index]); !s) return s.take_error();
    }
    return rec;
}

// Accepts either the object form or the array form. In the array form values are positional and
// may stop early, leaving the remaining fields at their defaults. Example: [0.2, 0.2] for Print
// sets layer_height and first_layer_height only.
template <class R>
Result<R> read_record_text(JsonReader& r) {
    json_skip_ws(r);
    int c = json_peek(r);
    if (c != '{' && c != '[') return json_type_error_ahead(r, Traits<R>::expected);
    // `enter` moves past '{' as well as '[', which read_fields_text expects.
    if (Status s = enter(r); !s) return s.take_error();
    if (c == '{') return read_fields_text<R>(r);
    R rec = Traits<R>::make();
    std::vector<FieldPtr> fields = field_ptrs(rec);
    bool first = true;
    for (const FieldPtr& field : fields) {
        auto more = json_next_element(r, first);
        if (!more) return more.take_error();
        if (!*more) break;
        if (Status s = read_field_text(r, field); !s) return s.take_error();
    }
    if (Status s = json_close_array(r); !s) return s.take_error();
    return rec;
}

// ---------------------------------------------------------------------------
// Reading from a value tree.

Error tree_type_error(const JsonValue& v, std::string_view expected) {
    // The message names what was found and what was expected, in the same form as the text
    // reader's type errors.
    return fail("invalid type: " + describe_json_kind(v) + ", expected " + std::string(expected));
}

// Raised when a tree array has more items than the fixed array or record it fills.
Error too_long(std::size_t len) {
    return fail("invalid length " + std::to_string(len) + ", expected fewer elements in array");
}

template <class R>
Result<R> read_record_tree(const JsonValue& v);

// Fills `out` from an already-parsed value tree, covering the same types as read_text. Type and
// length errors come back without a position, since a tree node has none.
template <class T>
Status read_tree(const JsonValue& v, T& out) {
    if constexpr (std::is_same_v<T, double>) {
        if (!json_is_number(v)) return tree_type_error(v, "f64");
        out = json_number_value(v);
    } else if constexpr (std::is_same_v<T, std::optional<double>>) {
        if (v.kind == JsonKind::Null) {
            out.reset();
            return {};
        }
        if (!json_is_number(v)) return tree_type_error(v, "f64");
        out = json_number_value(v);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        if (v.kind == JsonKind::NegInt)
            return fail("invalid value: " + describe_json_kind(v) + ", expected usize");
        if (v.kind != JsonKind::UInt) return tree_type_error(v, "usize");
        out = v.uint;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (v.kind != JsonKind::Bool) return tree_type_error(v, "a boolean");
        out = v.boolean;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (v.kind != JsonKind::String) return tree_type_error(v, "a string");
        out = v.text;
    } else if constexpr (is_fixed_array<T>::value) {
        if (v.kind != JsonKind::Array) return tree_type_error(v, fixed_array_name(out.size()));
        // Items are read before the length is judged, so a bad element is reported ahead of a
        // wrong count. Example: [1] against a 2-array fails with "invalid length 1".
        std::size_t n = std::min(v.items.size(), out.size());
        for (std::size_t i = 0; i < n; ++i)
            if (Status s = read_tree(v.items[i], out[i]); !s) return s;
        if (v.items.size() < out.size())
            return fail("invalid length " + std::to_string(v.items.size()) + ", expected " +
                        fixed_array_name(out.size()));
        if (v.items.size() > out.size()) return too_long(v.items.size());
    } else if constexpr (is_vector<T>::value) {
        // As with the text reader, `out` is replaced only when every element reads.
        if (v.kind != JsonKind::Array) return tree_type_error(v, "a sequence");
        T list;
        list.reserve(v.items.size());
        for (const JsonValue& item : v.items) {
            if constexpr (std::is_same_v<typename T::value_type, Filament>) {
                auto f = read_record_tree<Filament>(item);
                if (!f) return f.take_error();
                list.push_back(std::move(*f));
            } else {
                typename T::value_type e{};
                if (Status s = read_tree(item, e); !s) return s;
                list.push_back(e);
            }
        }
        out = std::move(list);
    } else {
        static_assert(is_record_v<T>);
        auto rec = read_record_tree<T>(v);
        if (!rec) return rec.take_error();
        out = std::move(*rec);
    }
    return {};
}

// The object form of an object node.
template <class R>
Result<R> read_fields_tree(const JsonValue& v) {
    // Each member is matched by key, so any subset of keys may appear. The rest keep the defaults
    // from `make`.
    if (v.kind != JsonKind::Object) return tree_type_error(v, Traits<R>::expected);
    R rec = Traits<R>::make();
    std::vector<FieldPtr> fields = field_ptrs(rec);
    // Members come sorted by key; only the alias pair can collide.
    std::vector<bool> seen(fields.size(), false);
    for (std::size_t m = 0; m < v.items.size(); ++m) {
        auto index = match_key<R>(v.keys[m]);
        if (!index) return index.take_error();
        // Both "smartvase" and "spiral" in one print object end up here.
        if (seen[*index]) return fail("duplicate field `" + std::string(Traits<R>::keys[*index]) + "`");
        seen[*index] = true;
        Status s = std::visit([&](auto* p) { return read_tree(v.items[m], *p); }, fields[*index]);
        if (!s) return s.take_error();
    }
    return rec;
}

// Like the text reader, this takes the object form or the positional array form. Missing trailing
// items keep their defaults. Example: 30 items for Machine (29 fields) read the first 29, then
// fail with "invalid length 30".
template <class R>
Result<R> read_record_tree(const JsonValue& v) {
    if (v.kind == JsonKind::Object) return read_fields_tree<R>(v);
    if (v.kind != JsonKind::Array) return tree_type_error(v, Traits<R>::expected);
    R rec = Traits<R>::make();
    std::vector<FieldPtr> fields = field_ptrs(rec);
    std::size_t n = std::min(v.items.size(), fields.size());
    for (std::size_t i = 0; i < n; ++i) {
        Status s = std::visit([&](auto* p) { return read_tree(v.items[i], *p); }, fields[i]);
        if (!s) return s.take_error();
    }
    if (v.items.size() > fields.size()) return too_long(v.items.size());
    return rec;
}

// ---------------------------------------------------------------------------
// Building the value tree. It walks the same field lists as the readers and
// writers, so the three cannot disagree on keys.

// The only fields of these types; their members come from the put_ helpers.
static_assert(Traits<Machine>::keys[23] == "wiper");
static_assert(Traits<Print>::keys[14] == "solid_angle");

// Non-finite doubles become null. check_physical_values relies on this when it looks for nulls to
// find numbers the printer cannot take.
JsonValue number_value(double v) { return std::isfinite(v) ? json_real(v) : json_null(); }

template <class R>
JsonValue make_record_value(const R& rec);

// Builds the tree node for one field value. Arrays and vectors recurse per element, and records go
// to make_record_value.
template <class T>
JsonValue make_value(const T& v) {
    if constexpr (std::is_same_v<T, double>) {
        return number_value(v);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return json_uint(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return json_bool(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return json_string(v);
    } else if constexpr (is_fixed_array<T>::value || is_vector<T>::value) {
        JsonValue arr = json_array();
        arr.items.reserve(v.size());
        for (const auto& item : v) arr.items.push_back(make_value(item));
        return arr;
    } else {
        static_assert(is_record_v<T>);
        return make_record_value(v);
    }
}

// `i` advances alongside visit, so keys[i] names the field being visited. The vector<double> and
// optional<double> fields (wiper and solid_angle, per the asserts above) go through the put_
// helpers, which set their own keys.
template <class R>
JsonValue make_record_value(const R& rec) {
    JsonValue obj = json_object();
    std::size_t i = 0;
    Traits<R>::visit(rec, [&](const auto& field) {
        using T = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::vector<double>>)
            put_wiper_field(obj, field);
        else if constexpr (std::is_same_v<T, std::optional<double>>)
            put_solid_angle_field(obj, field);
        else
            json_set_member(obj, std::string(Traits<R>::keys[i]), make_value(field));
        // Advanced for the helper-written fields too, so the fields after them keep their own
        // keys.
        ++i;
    });
    return obj;
}

// ---------------------------------------------------------------------------
// Writing.

struct Writer {
    // The JSON text built so far. Each write_ call appends to it.
    std::string out;
    // Off means compact output with no newlines or spaces.
    bool pretty = false;

    // Starts a new line indented by two spaces per level when pretty. Example: level 2 gives a
    // newline then four spaces. In compact mode it adds nothing.
    void line(int level) {
        if (!pretty) return;
        out += '\n';
        out.append(static_cast<std::size_t>(level) * 2, ' ');
    }
};

template <class R>
void write_record(Writer& w, const R& rec, int level);

// Appends one value's text. Scalars go out directly. Arrays and vectors put each element on its
// own line one level deeper. An empty one stays "[]" even in pretty mode.
template <class T>
void write_value(Writer& w, const T& v, int level) {
    if constexpr (std::is_same_v<T, double>) {
        w.out += json_number_text(v);
    } else if constexpr (std::is_same_v<T, std::optional<double>>) {
        w.out += v ? json_number_text(*v) : "null";
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        w.out += std::to_string(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::string>) {
        w.out += json_quote(v);
    } else if constexpr (is_fixed_array<T>::value || is_vector<T>::value) {
        if (v.empty()) {
            w.out += "[]";
            return;
        }
        w.out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) w.out += ',';
            first = false;
            w.line(level + 1);
            write_value(w, item, level + 1);
        }
        w.line(level);
        w.out += ']';
    } else {
        static_assert(is_record_v<T>);
        write_record(w, v, level);
    }
}

// Writes every field in key order, with a comma before each field but the first. Pretty mode puts
// each field on its own line and a space after the colon. Example compact start:
// {"machine":{"name":...
template <class R>
void write_record(Writer& w, const R& rec, int level) {
    w.out += '{';
    std::size_t i = 0;
    Traits<R>::visit(rec, [&](const auto& field) {
        if (i) w.out += ',';
        w.line(level + 1);
        w.out += '"';
        w.out += Traits<R>::keys[i];
        w.out += w.pretty ? "\": " : "\":";
        write_value(w, field, level + 1);
        ++i;
    });
    w.line(level);
    w.out += '}';
}

}  // namespace

// Reads a whole Config from a value tree. This is the path apply_set_override uses to re-check an
// edited tree.
Result<Config> read_config_from_value(const JsonValue& value) { return read_record_tree<Config>(value); }

// The tree holds every field of the profile, with non-finite numbers shown as null.
JsonValue make_config_value(const Config& config) { return make_record_value(config); }

// An unset value and a non-finite one both become null in the tree.
void put_solid_angle_field(JsonValue& print_object, const std::optional<double>& solid_angle) {
    json_set_member(print_object, "solid_angle", solid_angle ? number_value(*solid_angle) : json_null());
}

// Each element goes through number_value, so a non-finite wiper entry shows up as null.
void put_wiper_field(JsonValue& machine_object, const std::vector<double>& wiper) {
    JsonValue arr = json_array();
    arr.items.reserve(wiper.size());
    for (double v : wiper) arr.items.push_back(number_value(v));
    json_set_member(machine_object, "wiper", std::move(arr));
}

// Example: key "print.infill_pattern" with value "gyroid". The key splits into ["print",
// "infill_pattern"]. The value is not valid JSON, so it is stored as the string "gyroid". The
// whole tree is then re-read, so a value of the wrong type fails with the key prefixed. `config`
// is replaced only on success.
Status apply_set_override(Config& config, const std::string& key, const std::string& value) {
    // Built straight from the records, so a stored text that is not valid
    // JSON text (stray bytes from an earlier override) cannot block this one.
    JsonValue tree = make_config_value(config);

    // A key without a dot gives a single part, which is looked up at the top level. An empty key
    // gives one empty part, which no member matches.
    std::vector<std::string_view> parts;
    std::string_view rest = key;
    for (;;) {
        std::size_t dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    JsonValue* node = &tree;
    // Every part but the last must name a section. The last part is looked up inside that section.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        node = json_member(*node, parts[i]);
        if (!node) return fail("no such section: " + std::string(parts[i]));
    }
    JsonValue* member = json_member(*node, parts.back());
    if (!member) return fail("no such setting: " + key);

    // The key is found before the value is looked at, so a wrong key is
    // reported whatever the value.
    auto parsed = parse_json(value);
    *member = parsed ? std::move(*parsed) : json_string(value);

    // Re-reading the whole tree applies the same type and length checks a loaded profile gets.
    auto next = read_config_from_value(tree);
    if (!next) return fail(key + ": " + next.error());
    config = std::move(*next);
    return {};
}

// Reads one Config in object or array form. json_expect_end then refuses anything but trailing
// content it allows after the value.
Result<Config> parse_profile(std::string_view text) {
    JsonReader r(text);
    auto config = read_record_text<Config>(r);
    if (!config) return config;
    if (Status s = json_expect_end(r); !s) return s.take_error();
    return config;
}

// The UTF-8 check runs on the whole file before parsing. Every error is prefixed with the path.
Result<Config> load_profile(const std::string& path) {
    auto text = read_file(path);
    if (!text) return fail(path + ": " + text.error());
    if (!is_valid_utf8(*text)) return fail(path + ": stream did not contain valid UTF-8");
    auto config = parse_profile(*text);
    if (!config) return fail(path + ": " + config.error());
    return config;
}

// Two-space indented output, built by the same record walk as the compact form below.
std::string write_config_json_pretty(const Config& config) {
    Writer w;
    w.pretty = true;
    write_record(w, config, 0);
    return std::move(w.out);
}

// Single-line output with no spaces between tokens.
std::string write_config_json(const Config& config) {
    Writer w;
    write_record(w, config, 0);
    return std::move(w.out);
}

