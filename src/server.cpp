// The loopback server: start, the accept loop, reading one request, routing,
// static files, the slice, upload and mesh routes and writing the response.
// See server.hpp.
#include "server.hpp"

#include <set>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "mesh.hpp"
#include "pipeline.hpp"
#include "preset.hpp"
#include "replicate.hpp"
#include "text.hpp"

namespace {

// True when unread bytes are buffered; false at the end of the input.
Result<bool> fill(RequestReader& r) {
    if (r.pos < r.end) return true;
    if (r.at_end) return false;
    auto n = r.source(r.buf.data(), r.buf.size());
    if (!n) return n.take_error();
    if (*n == 0) {
        r.at_end = true;
        return false;
    }
    r.pos = 0;
    r.end = *n;
    return true;
}

// One line without its line feed; false when the input had ended before it.
Result<bool> read_line(RequestReader& r, std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
        auto more = fill(r);
        if (!more) return more.take_error();
        if (!*more) return any;
        any = true;
        const char* from = r.buf.data() + r.pos;
        std::size_t avail = r.end - r.pos;
        const void* nl = std::memchr(from, '\n', avail);
        std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - from) : avail;
        if (line.size() + take > kMaxLineBytes) return fail("request line too long");
        line.append(from, take);
        r.pos += take;
        if (nl) {
            ++r.pos;
            return true;
        }
    }
}

// Decimal digits with an optional "+"; anything else, or an overflow, is 0.
std::uint64_t parse_content_length(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return 0;
    std::uint64_t n = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : v) {
        if (c < '0' || c > '9') return 0;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (n > (kMax - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

HttpResponse too_large(std::string_view length, std::uint64_t limit) {
    return HttpResponse{"413 Payload Too Large", "application/json",
                        "{\"error\":" +
                            json_quote("request body too large: " + std::string(length) + " bytes, over the " +
                                       std::to_string(limit) + " taken here") +
                            "}"};
}

HttpResponse too_large(std::uint64_t length, std::uint64_t limit) {
    return too_large(std::to_string(length), limit);
}

// A length of digits alone that does not fit in 64 bits: a body larger than
// anything taken here, not an empty one.
bool overflows(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return false;
    return v.find_first_not_of('0') != std::string_view::npos && parse_content_length(v) == 0;
}

// A page of another site, or one that DNS rebinding points at us, names
// itself in Host or Origin; the front end served from here names us.
bool sender_is_ours(const std::vector<std::string>& hosts, const std::vector<std::string>& origins,
                    std::uint16_t port) {
    if (hosts.size() > 1) return false;
    const std::string p = std::to_string(port);
    auto names_us = [&](const std::string& text, std::string_view scheme) {
        const std::string v = ascii_lower(text);
        for (std::string_view host : {"127.0.0.1", "localhost"}) {
            std::string plain = std::string(scheme) + std::string(host);
            if (v == plain + ":" + p) return true;
            // A browser leaves out the default port.
            if (port == 80 && v == plain) return true;
        }
        return false;
    };
    if (hosts.size() == 1 && !names_us(hosts.front(), "")) return false;
    for (const std::string& origin : origins)
        if (!names_us(origin, "http://")) return false;
    return true;
}

void split_query(std::string_view query, std::map<std::string, std::string>& out) {
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        std::string key(piece.substr(0, eq));
        out[std::move(key)] =
            eq == std::string_view::npos ? std::string() : decode_query_value(piece.substr(eq + 1));
    }
}

HttpResponse text_response(std::string status, std::string body) {
    return HttpResponse{std::move(status), "text/plain", std::move(body)};
}

HttpResponse forbidden() { return text_response("403 Forbidden", "no"); }

std::string content_type_for(std::string_view rel) {
    std::string_view name = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    std::string_view ext = name.substr(dot + 1);
    struct Type {
        std::string_view ext;
        const char* type;
    };
    static constexpr Type kTypes[] = {
        {"js", "text/javascript; charset=utf-8"},  {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},        {"html", "text/html; charset=utf-8"},
        {"json", "application/json"},              {"svg", "image/svg+xml"},
        {"png", "image/png"},                      {"ttf", "font/ttf"},
        {"woff2", "font/woff2"},                   {"stl", "model/stl"},
    };
    for (const Type& t : kTypes)
        if (t.ext == ext) return t.type;
    return "application/octet-stream";
}

HttpResponse serve_static_file(const ServerState& state, std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    const std::string rel = decode_query_value(path);
    // Joined to the folder, such a path could leave it; a NUL would cut the
    // name short at the system call.
    if (rel.find("..") != std::string::npos || (!rel.empty() && rel.front() == '/') ||
        rel.find('\0') != std::string::npos)
        return forbidden();
    auto bytes = read_file(state.web_dir + "/" + rel);
    if (!bytes) return text_response("404 Not Found", "not here");
    return HttpResponse{"200 OK", content_type_for(rel), std::move(*bytes)};
}

HttpResponse serve_stored_gcode(ServerState& state, const std::string& id) {
    auto gcode = find_slice(state.slices, id);
    if (!gcode) return text_response("404 Not Found", "no such slice");
    return HttpResponse{"200 OK", "text/plain; charset=utf-8", std::move(*gcode)};
}

// The whole response must go out within the bodies' grace plus a second
// per kBodyMinBytesPerS of it: a client that reads slowly cannot hold its
// thread (and its place under the cap) for long.
void write_response(const ServerState& state, const Socket& socket, const HttpResponse& r) {
    const std::string head = "HTTP/1.1 " + r.status + "\r\nContent-Type: " + r.content_type +
                             "\r\nContent-Length: " + std::to_string(r.body.size()) +
                             "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    const std::uint64_t rate = std::max<std::uint64_t>(state.body_min_bytes_per_s, 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(state.body_grace_ms) +
                          std::chrono::milliseconds((head.size() + r.body.size()) * 1000 / rate);
    Status s = socket_write_by(socket, head, deadline);
    if (s) s = socket_write_by(socket, r.body, deadline);
    if (!s) std::fprintf(stderr, "quorvane: %s\n", s.error().c_str());
}

HttpResponse json_response(const JsonValue& value) {
    return HttpResponse{"200 OK", "application/json", write_json(value)};
}

// An object of any values; the value tree keeps the last of a repeated key.
Result<JsonValue> read_overrides(JsonReader& r) {
    json_skip_ws(r);
    if (json_peek(r) != '{') return json_type_error_ahead(r, "a map");
    return json_read_value(r);
}

// The object form; the reader stands just past the opening brace.
Result<SliceRequest> read_slice_request_fields(JsonReader& r) {
    SliceRequest req;
    std::string* strings[] = {&req.id, &req.ext, &req.name};
    constexpr std::string_view names[] = {"id", "ext", "name", "overrides"};
    bool seen[4] = {false, false, false, false};
    std::set<std::string> other_keys;
    bool first = true;
    for (;;) {
        auto key = json_next_key(r, first);
        if (!key) return key.take_error();
        if (!*key) break;
        std::optional<std::size_t> index;
        for (std::size_t i = 0; i < 4; ++i)
            if (**key == names[i]) index = i;
        if (index && seen[*index])
            return json_error_at(r, r.pos, "duplicate field `" + std::string(names[*index]) + "`");
        // A key given twice rejects the request, a skipped one too.
        if (!index && !other_keys.insert(std::string(**key)).second)
            return json_error_at(r, r.pos, "duplicate field `" + std::string(**key) + "`");
        if (Status s = json_expect_colon(r); !s) return s.take_error();
        if (!index) {
            // Skipped, but still read: the body must be JSON throughout.
            auto skipped = json_read_value(r);
            if (!skipped) return skipped.take_error();
            continue;
        }
        seen[*index] = true;
        if (*index < 3) {
            if (Status s = json_read_string_field(r, *strings[*index]); !s) return s.take_error();
        } else {
            auto overrides = read_overrides(r);
            if (!overrides) return overrides.take_error();
            req.overrides = std::move(*overrides);
        }
    }
    for (std::size_t i = 0; i < 3; ++i)
        if (!seen[i]) return json_error_at(r, r.pos, "missing field `" + std::string(names[i]) + "`");
    return req;
}

// The array form: id, ext, name, then optionally the overrides.
Result<SliceRequest> read_slice_request_elements(JsonReader& r) {
    SliceRequest req;
    std::string* strings[] = {&req.id, &req.ext, &req.name};
    bool first = true;
    std::size_t count = 0;
    for (; count < 4; ++count) {
        auto more = json_next_element(r, first);
        if (!more) return more.take_error();
        if (!*more) break;
        if (count < 3) {
            if (Status s = json_read_string_field(r, *strings[count]); !s) return s.take_error();
        } else {
            auto overrides = read_overrides(r);
            if (!overrides) return overrides.take_error();
            req.overrides = std::move(*overrides);
        }
    }
    if (Status s = json_close_array(r); !s) return s.take_error();
    if (count < 3)
        return json_error_at(r, r.pos,
                             "invalid length " + std::to_string(count) + ", expected " +
                                 std::string(describe_expected_slice_request()) + " with 4 elements");
    return req;
}

// Up to `limit` bytes of a file; a longer file is refused while it is read,
// before it costs more than the limit.
Result<std::string> read_file_up_to(const std::string& path, std::uint64_t limit) {
    auto file = open_input_file(path);
    if (!file) return file.take_error();
    std::string out;
    if (auto size = input_file_size(*file); size && *size <= limit) out.reserve(static_cast<std::size_t>(*size));
    std::vector<char> buf(std::size_t(1) << 16);
    for (;;) {
        auto n = read_some(*file, buf.data(), buf.size());
        if (!n) return n.take_error();
        if (*n == 0) return out;
        if (out.size() + *n > limit)
            return fail("that g-code file is over " + std::to_string(limit) +
                        " bytes, too large to re-slice here; re-slice it from the command line");
        out.append(buf.data(), *n);
    }
}

// The path of a stored upload; a refusal that says why when it is not there
// (never uploaded, or deleted to keep the store within its bounds).
Result<std::string> stored_upload_path(const ServerState& state, const std::string& id, const std::string& ext) {
    std::string path = state.work_dir + "/" + id + "." + ext;
    if (!path_exists(path))
        return fail("upload " + id + "." + ext + " is not kept here (only the newest " +
                    std::to_string(state.uploads.max_count) + " are); upload the model again");
    return path;
}

// A turn at the heavy work (slicing, re-slicing, loading a mesh preview):
// waits for one of state.max_heavy_jobs until state.heavy_wait_ms has passed.
class HeavyTurn {
public:
    explicit HeavyTurn(ServerState& state) : state_(state) {
        std::unique_lock<std::mutex> lock(state.heavy_mutex);
        got_ = state.heavy_done.wait_for(lock, std::chrono::milliseconds(state.heavy_wait_ms),
                                         [&] { return state.heavy_running < state.max_heavy_jobs; });
        if (got_) ++state.heavy_running;
    }
    ~HeavyTurn() {
        if (!got_) return;
        {
            std::lock_guard<std::mutex> lock(state_.heavy_mutex);
            --state_.heavy_running;
        }
        state_.heavy_done.notify_one();
    }
    HeavyTurn(const HeavyTurn&) = delete;
    HeavyTurn& operator=(const HeavyTurn&) = delete;
    bool got() const { return got_; }

private:
    ServerState& state_;
    bool got_ = false;
};

HttpResponse busy(const ServerState& state) {
    return HttpResponse{"503 Service Unavailable", "application/json",
                        "{\"error\":" +
                            json_quote("busy: " + std::to_string(state.max_heavy_jobs) +
                                       " slices or previews are running and others are waiting; try again "
                                       "in a minute") +
                            "}"};
}

// The slice of the stored file: a G-code file re-emitted, any other model
// loaded and sliced as a plate of one object.
Result<SliceOutput> slice_stored_file(const ServerState& state, const Config& config, const SliceRequest& req) {
    auto stored = stored_upload_path(state, req.id, req.ext);
    if (!stored) return stored.take_error();
    const std::string& path = *stored;
    if (req.ext == "gcode") {
        auto text = read_file_up_to(path, state.reslice_limit);
        if (!text) return text.take_error();
        if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
        return reslice_gcode(config, *text, req.name);
    }
    auto mesh = load_mesh(path);
    if (!mesh) return mesh.take_error();
    std::vector<Mesh> plate;
    plate.push_back(std::move(*mesh));
    if (Status s = check_printable_plate(plate); !s) return s.take_error();
    return slice_plate(config, std::move(plate), req.name, {}, deadline_after(std::chrono::milliseconds(state.slice_budget_ms)));
}

}  // namespace

std::string default_web_folder() { return "web"; }

void store_slice(SliceStore& store, std::string id, std::string gcode) {
    std::lock_guard<std::mutex> lock(store.mutex);
    auto [it, added] = store.gcode.try_emplace(id);
    if (!added) {
        store.bytes -= it->second.size();
        store.order.remove(id);
    }
    store.bytes += gcode.size();
    it->second = std::move(gcode);
    store.order.push_back(std::move(id));
    // The newest stays whatever its size: its client is about to fetch it.
    while (store.order.size() > 1 &&
           (store.order.size() > store.max_count || store.bytes > store.max_bytes)) {
        auto oldest = store.gcode.find(store.order.front());
        store.bytes -= oldest->second.size();
        store.gcode.erase(oldest);
        store.order.pop_front();
    }
}

std::optional<std::string> find_slice(SliceStore& store, const std::string& id) {
    std::lock_guard<std::mutex> lock(store.mutex);
    auto it = store.gcode.find(id);
    if (it == store.gcode.end()) return std::nullopt;
    return it->second;
}

std::string_view describe_expected_slice_request() { return "struct SliceRequest"; }

Result<SliceRequest> parse_slice_request(std::string_view text) {
    JsonReader r(text);
    json_skip_ws(r);
    int c = json_peek(r);
    if (c != '{' && c != '[') return json_type_error_ahead(r, describe_expected_slice_request());
    ++r.depth;
    ++r.pos;
    auto req = c == '{' ? read_slice_request_fields(r) : read_slice_request_elements(r);
    if (!req) return req;
    if (Status s = json_expect_end(r); !s) return s.take_error();
    return req;
}

bool is_plain_name(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

std::uint64_t fnv1a_64_more(std::uint64_t h, std::string_view bytes) {
    for (char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::uint64_t fnv1a_64(std::string_view bytes) { return fnv1a_64_more(kFnv1a64Start, bytes); }

std::string hex_name(std::uint64_t v) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
    return std::string(buf, res.ptr);
}

std::string make_slice_id(const std::string& id, std::string_view gcode) {
    return id + "-" + hex_name(fnv1a_64(gcode));
}

std::string override_value_text(const JsonValue& value) {
    return value.kind == JsonKind::String ? value.text : write_json(value);
}

JsonValue make_stats_value(const SliceStats& st) {
    JsonValue v = json_object();
    auto count = [&](const char* key, std::uint64_t n) { json_set_member(v, key, json_uint(n)); };
    auto real = [&](const char* key, double x) { json_set_member(v, key, json_real(x)); };
    count("collisions", st.collisions);
    real("cruise_fraction", st.cruise_fraction);
    real("extrude_mm", st.extrude_mm);
    real("filament_mm", st.filament_mm);
    real("grams", st.grams);
    count("layers", st.layers);
    real("makeup_mm3", st.makeup_mm3);
    count("moves", st.moves);
    real("ms_emit", st.ms_emit);
    real("ms_fill", st.ms_fill);
    real("ms_slice", st.ms_slice);
    real("ms_total", st.ms_total);
    real("ms_walls", st.ms_walls);
    JsonValue notes = json_array();
    for (const std::string& note : st.notes) notes.items.push_back(json_string(note));
    json_set_member(v, "notes", std::move(notes));
    count("objects", st.objects);
    JsonValue features = json_array();
    for (const FeatureTime& f : st.per_feature) {
        JsonValue pair = json_array();
        pair.items.push_back(json_string(f.name));
        pair.items.push_back(json_real(f.secs));
        features.items.push_back(std::move(pair));
    }
    json_set_member(v, "per_feature", std::move(features));
    real("secs", st.secs);
    JsonValue size = json_array();
    for (double x : st.size) size.items.push_back(json_real(x));
    json_set_member(v, "size", std::move(size));
    json_set_member(v, "source", json_string(st.source));
    count("spiralled_layers", st.spiralled_layers);
    real("travel_mm", st.travel_mm);
    count("triangles", st.triangles);
    return v;
}

std::string upload_extension(std::string_view name) {
    // The last component, as a path reads it: empty pieces and "." are no
    // components.
    std::string_view last;
    std::size_t at = 0;
    while (at <= name.size()) {
        std::size_t sep = name.find_first_of("/\\", at);
        if (sep == std::string_view::npos) sep = name.size();
        std::string_view piece = name.substr(at, sep - at);
        if (!piece.empty() && piece != ".") last = piece;
        at = sep + 1;
    }
    std::size_t dot = last.rfind('.');
    if (last == ".." || dot == std::string_view::npos || dot == 0) return "stl";
    return ascii_lower(last.substr(dot + 1));
}

std::string make_upload_id(std::uint64_t body_hash, std::string_view name) {
    return hex_name(body_hash ^ fnv1a_64(name));
}

HttpResponse handle_slice_request(ServerState& state, std::string_view body) {
    auto req = parse_slice_request(body);
    if (!req || !is_plain_name(req->id) || !is_plain_name(req->ext))
        return make_json_error("malformed slice request");
    Config config = clone_config(state.config);
    // Applied in key order; the profile copy is dropped on a failure, so
    // nothing of an earlier override survives it.
    for (std::size_t i = 0; i < req->overrides.keys.size(); ++i) {
        Status s = apply_set_override(config, req->overrides.keys[i], override_value_text(req->overrides.items[i]));
        if (!s) return make_json_error(s.error());
    }
    std::vector<std::string> notes = check_print_values(config);
    if (Status s = check_physical_values(config); !s) return make_json_error(s.error());
    HeavyTurn turn(state);
    if (!turn.got()) return busy(state);
    auto out = slice_stored_file(state, config, *req);
    if (!out) return make_json_error(out.error());
    notes.insert(notes.end(), std::make_move_iterator(out->stats.notes.begin()),
                 std::make_move_iterator(out->stats.notes.end()));
    out->stats.notes = std::move(notes);
    std::string slice_id = make_slice_id(req->id, out->gcode);
    JsonValue reply = json_object();
    json_set_member(reply, "gcode", json_string(slice_id));
    json_set_member(reply, "stats", make_stats_value(out->stats));
    store_slice(state.slices, std::move(slice_id), std::move(out->gcode));
    return json_response(reply);
}

namespace {

// Commits a finished draft as the newest upload and deletes the oldest
// files beyond the store's bounds. Under the store's lock, so that a name
// committed again is never deleted for its older copy.
Status keep_upload(ServerState& state, PrivateFileDraft& draft, const std::string& file, std::uint64_t bytes) {
    UploadStore& store = state.uploads;
    std::lock_guard<std::mutex> lock(store.mutex);
    if (Status s = commit_private_file(draft, state.work_dir + "/" + file); !s) return s;
    auto same = std::find_if(store.order.begin(), store.order.end(),
                             [&](const UploadStore::Upload& u) { return u.file == file; });
    if (same != store.order.end()) {
        store.bytes -= same->bytes;
        store.order.erase(same);
    }
    store.order.push_back(UploadStore::Upload{file, bytes});
    store.bytes += bytes;
    // The newest stays whatever its size: its page is about to slice it.
    while (store.order.size() > 1 && (store.order.size() > store.max_count || store.bytes > store.max_bytes)) {
        const UploadStore::Upload& oldest = store.order.front();
        std::remove((state.work_dir + "/" + oldest.file).c_str());
        store.bytes -= oldest.bytes;
        store.order.pop_front();
    }
    return {};
}

// Stores an upload whose `length` body bytes `read_body` hands to a sink:
// hashed and written to a draft as they come, so the body is never held
// whole. Nothing when the body could not be read.
std::optional<HttpResponse> store_upload(ServerState& state, const HttpRequest& request, std::uint64_t length,
                                         const std::function<Status(const BodySink&)>& read_body) {
    auto given = request.query.find("name");
    const std::string name = given != request.query.end() ? given->second : "model.stl";
    const std::string ext = upload_extension(name);
    const bool known = ext == "stl" || ext == "obj" || ext == "3mf" || ext == "gcode";
    // A refused upload's body is still read, so that the answer is not lost
    // to a connection reset.
    std::optional<PrivateFileDraft> draft;
    std::optional<std::string> write_error;
    if (known) {
        auto started = start_private_file(state.work_dir);
        if (started) draft = std::move(*started);
        else write_error = started.error();
    }
    std::uint64_t hash = kFnv1a64Start;
    Status read = read_body([&](std::string_view piece) -> Status {
        hash = fnv1a_64_more(hash, piece);
        if (draft && !write_error) {
            if (Status s = append_private_file(*draft, piece); !s) write_error = s.error();
        }
        return {};
    });
    if (!read) return std::nullopt;
    if (!known) return make_json_error("only STL, OBJ, 3MF and GCODE can be opened");
    if (write_error) return make_json_error(*write_error);
    const std::string id = make_upload_id(hash, name);
    // The file's name comes from our own hash and a fixed extension only,
    // never from the request's text.
    if (Status s = keep_upload(state, *draft, id + "." + ext, length); !s) return make_json_error(s.error());
    JsonValue reply = json_object();
    json_set_member(reply, "bytes", json_uint(length));
    json_set_member(reply, "ext", json_string(ext));
    json_set_member(reply, "id", json_string(id));
    json_set_member(reply, "name", json_string(name));
    return json_response(reply);
}

}  // namespace

std::optional<HttpResponse> receive_model_upload(ServerState& state, const HttpRequest& request,
                                                 RequestReader& reader, std::uint64_t length) {
    return store_upload(state, request, length,
                        [&](const BodySink& sink) { return read_request_body(reader, length, sink); });
}

HttpResponse handle_mesh_request(ServerState& state, const HttpRequest& request) {
    auto id = request.query.find("id");
    auto ext = request.query.find("ext");
    if (id == request.query.end() || ext == request.query.end()) return make_json_error("need an id and an ext");
    if (ext->second == "gcode") return make_json_error("a g-code file has no mesh to show");
    if (!is_plain_name(id->second) || !is_plain_name(ext->second)) return make_json_error("need an id and an ext");
    auto path = stored_upload_path(state, id->second, ext->second);
    if (!path) return make_json_error(path.error());
    HeavyTurn turn(state);
    if (!turn.got()) return busy(state);
    // Refused as the file is read, before a mesh over the cap is built.
    TriangleCap cap;
    cap.most = std::min(state.mesh_view_triangles, kMaxMeshTriangles);
    cap.refuse = [&state](std::uint64_t count) {
        // Over the budget it cannot be sliced either, and is told so.
        if (count > kMaxMeshTriangles) return too_many_triangles(count);
        return fail("that model has " + std::to_string(count) + " triangles, more than the " +
                    std::to_string(state.mesh_view_triangles) + " a preview is sent with; it can still be sliced");
    };
    auto mesh = load_mesh(*path, cap);
    if (!mesh) return make_json_error(mesh.error());
    const auto& bed = state.config.machine.bed;
    centre_on_plate(mesh->triangles, bed[0] / 2, bed[1] / 2);
    return HttpResponse{"200 OK", "model/stl", write_plain_binary_stl(mesh->triangles)};
}

Result<RequestHead> read_request_head(RequestReader& r, std::uint16_t port, std::uint64_t limit) {
    std::string line;
    // A connection closed before its first byte (a browser's unused
    // preconnect) asked for nothing and gets nothing.
    if (auto got = read_line(r, line); !got || !*got) return got ? fail("no request") : got.take_error();
    RequestHead head;
    ReadRequest& out = head.read;
    std::size_t at = 0;
    std::string_view method = next_ws_token(line, at);
    std::string_view target = next_ws_token(line, at);
    out.request.method = method.empty() ? "GET" : std::string(method);
    std::string target_text = target.empty() ? "/" : std::string(target);

    std::uint64_t length = 0;
    std::string too_long;  // a length too large to read, as sent
    bool transfer_encoding = false;
    std::vector<std::string> hosts, origins;
    for (std::size_t count = 0;; ++count) {
        auto got = read_line(r, line);
        if (!got) return got.take_error();
        if (!*got || trim_ws(line).empty()) break;
        if (count == kMaxHeaderLines) return fail("too many header lines");
        const std::string lower = ascii_lower(line);
        if (lower.starts_with("content-length:")) {
            const std::string_view v = trim_ws(std::string_view(line).substr(15));
            length = parse_content_length(v);
            too_long = overflows(v) ? std::string(v) : std::string();
        }
        else if (lower.starts_with("host:"))
            hosts.emplace_back(trim_ws(std::string_view(line).substr(5)));
        else if (lower.starts_with("origin:"))
            origins.emplace_back(trim_ws(std::string_view(line).substr(7)));
        else if (lower.starts_with("transfer-encoding:"))
            transfer_encoding = true;
        else if (lower.starts_with("expect:"))
            head.expect_continue = trim_ws(std::string_view(lower).substr(7)) == "100-continue";
    }

    std::size_t q = target_text.find('?');
    out.request.path = target_text.substr(0, q);
    if (!sender_is_ours(hosts, origins, port)) {
        out.foreign = true;
        return head;
    }
    if (q != std::string::npos) split_query(std::string_view(target_text).substr(q + 1), out.request.query);

    // Either way the body is not read: the answer goes out first, so the
    // client learns why instead of meeting a closed connection.
    if (transfer_encoding) {
        head.refusal = HttpResponse{"411 Length Required", "application/json",
                                    "{\"error\":" +
                                        json_quote("a body sent with a Transfer-Encoding is not read here; "
                                                   "send it with a Content-Length") +
                                        "}"};
        return head;
    }
    if (!too_long.empty()) {
        head.refusal = too_large(too_long, limit);
        return head;
    }
    if (length > limit) {
        head.refusal = too_large(length, limit);
        return head;
    }
    head.content_length = length;
    return head;
}

Status read_request_body(RequestReader& r, std::uint64_t length, const BodySink& sink) {
    std::uint64_t done = 0;
    while (done < length) {
        auto more = fill(r);
        if (!more) return more.take_error();
        if (!*more) return fail("request body ended early");
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(r.end - r.pos, length - done));
        if (Status s = sink(std::string_view(r.buf.data() + r.pos, take)); !s) return s;
        r.pos += take;
        done += take;
    }
    return {};
}

Status read_held_body(RequestReader& r, HttpRequest& request, std::uint64_t length) {
    if (length > kHeldBodyLimit) return fail("request body too large to hold");
    return read_request_body(r, length, [&request](std::string_view piece) -> Status {
        request.body += piece;
        return {};
    });
}

std::string decode_query_value(std::string_view s) {
    std::string bytes;
    bytes.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            bytes += s[i] == '+' ? ' ' : s[i];
        }
    }
    return utf8_lossy(bytes);
}

HttpResponse make_json_error(const std::string& message) {
    return HttpResponse{"400 Bad Request", "application/json", "{\"error\":" + json_quote(message) + "}"};
}

HttpResponse route_request(ServerState& state, const HttpRequest& request) {
    const std::string& method = request.method;
    const std::string& path = request.path;
    if (method == "POST") {
        if (path == "/api/slice") return handle_slice_request(state, request.body);
        // "/api/upload" never comes here: its body goes to its file as it
        // arrives (receive_model_upload), so it is never held.
        return text_response("405 Method Not Allowed", "no");
    }
    if (method != "GET") return text_response("405 Method Not Allowed", "no");
    if (path == "/api/mesh") return handle_mesh_request(state, request);
    if (path == "/api/profile") return HttpResponse{"200 OK", "application/json", write_config_json(state.config)};
    constexpr std::string_view kGcode = "/api/gcode/";
    if (path.starts_with(kGcode)) return serve_stored_gcode(state, path.substr(kGcode.size()));
    if (path == "/") return serve_static_file(state, "index.html");
    return serve_static_file(state, path);
}

namespace {

// A connection's entry among those reading their headers, left when the
// headers are in or the connection ends, always before its socket closes:
// the accept loop may shut the socket only while the entry is there.
class ReadingTicket {
public:
    // `dropped`, when given, is set once the entry turns out to have been
    // given up for a newcomer; its place is given back when its thread ends.
    ReadingTicket(ReadingConnections& reading, std::uint64_t ticket, bool* dropped = nullptr)
        : reading_(reading), ticket_(ticket), dropped_(dropped) {}
    ~ReadingTicket() { leave(); }
    ReadingTicket(const ReadingTicket&) = delete;
    ReadingTicket& operator=(const ReadingTicket&) = delete;

    // True when the connection had been given up for a newcomer, then or
    // at an earlier leave.
    bool leave() {
        if (ticket_ == 0) return given_up_;
        std::lock_guard<std::mutex> lock(reading_.mutex);
        auto& entries = reading_.entries;
        auto it = std::find_if(entries.begin(), entries.end(),
                               [this](const ReadingConnections::Entry& e) { return e.ticket == ticket_; });
        bool dropped = false;
        if (it != entries.end()) {
            dropped = it->dropped;
            entries.erase(it);
        }
        ticket_ = 0;
        given_up_ = dropped;
        if (dropped && dropped_ != nullptr) *dropped_ = true;
        return dropped;
    }

    // Moves the time from which the connection counts as behind; false when
    // it had been given up for a newcomer.
    bool behind_from(std::chrono::steady_clock::time_point t) {
        if (ticket_ == 0) return true;
        std::lock_guard<std::mutex> lock(reading_.mutex);
        for (ReadingConnections::Entry& e : reading_.entries) {
            if (e.ticket != ticket_) continue;
            e.behind_from = t;
            return !e.dropped;
        }
        return true;
    }

    // Takes a body place for a request whose headers are in, from then on
    // behind from `t` (see ReadingConnections): a free one, or that of the
    // body behind the longest, waiting for one until `until` among at most
    // 2 x `places` waiters. False when none came, or when the connection was
    // given up for a newcomer.
    bool take_body_place(std::chrono::steady_clock::time_point t, int places,
                         std::chrono::steady_clock::time_point until) {
        if (ticket_ == 0) return !given_up_;
        std::unique_lock<std::mutex> lock(reading_.mutex);
        auto self = [this]() -> ReadingConnections::Entry* {
            for (ReadingConnections::Entry& e : reading_.entries)
                if (e.ticket == ticket_) return &e;
            return nullptr;
        };
        for (bool waited = false;; waited = true) {
            ReadingConnections::Entry* me = self();
            if (me == nullptr || me->dropped) return false;
            const auto now = std::chrono::steady_clock::now();
            int taken = 0;
            int waiting = 0;
            ReadingConnections::Entry* slowest = nullptr;
            for (ReadingConnections::Entry& e : reading_.entries) {
                if (e.dropped) continue;
                waiting += e.waiting ? 1 : 0;
                if (!e.body) continue;
                ++taken;
                if (e.behind_from <= now && (slowest == nullptr || e.behind_from < slowest->behind_from))
                    slowest = &e;
            }
            if (taken >= places && slowest != nullptr) {
                interrupt_socket(slowest->fd);
                slowest->dropped = true;
                ++reading_.dropped;
                --taken;
            }
            if (taken < places) {
                me->body = true;
                me->waiting = false;
                me->behind_from = t;
                return true;
            }
            if (!waited && waiting >= 2 * places) return false;
            if (now >= until) return false;
            me->waiting = true;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lock.lock();
        }
    }

private:
    ReadingConnections& reading_;
    std::uint64_t ticket_;
    bool* dropped_;
    bool given_up_ = false;
};

using Clock = std::chrono::steady_clock;

int millis_until(Clock::time_point t) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

// Answers a request whose body is not read, then reads (and drops) what the
// client still sends for up to a second or 1 MiB before closing: closed with
// unread bytes waiting, the connection would be reset and the answer lost.
void refuse_unread_body(const ServerState& state, const Socket& socket, const HttpResponse& r) {
    write_response(state, socket, r);
    ::shutdown(socket.fd, SHUT_WR);
    const Clock::time_point until = Clock::now() + std::chrono::seconds(1);
    std::array<char, 8192> sink{};
    for (std::size_t drained = 0; drained < (std::size_t(1) << 20);) {
        auto got = socket_read_within(socket, sink.data(), sink.size(), std::max(millis_until(until), 1));
        if (!got || *got == 0 || Clock::now() >= until) return;
        drained += *got;
    }
}

// Reads one request and answers it; `dropped` is set when the connection
// was given up for a newcomer. The caller closes the socket.
void serve_connection(ServerState& state, const Socket& socket, std::uint64_t ticket, bool& dropped) {
    ReadingTicket reading(state.reading, ticket, &dropped);
    if (!set_socket_timeouts(socket, state.io_timeout_ms)) return;
    // Every read waits at most until the deadline of the headers, then of the
    // body, so a client trickling bytes cannot stretch the request.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(state.header_deadline_ms);
    // Past the headers, each byte that arrives earns its share of time: the
    // declared length alone buys none. Until `body_left` more bytes are in,
    // the connection still reads its request.
    std::optional<Clock::time_point> body_start;
    std::uint64_t body_bytes = 0;
    std::uint64_t body_left = 0;
    const std::uint64_t rate = std::max<std::uint64_t>(state.body_min_bytes_per_s, 1);
    auto earned = [&](int grace_ms) {
        return *body_start + std::chrono::milliseconds(grace_ms) + std::chrono::milliseconds(body_bytes * 1000 / rate);
    };
    const RequestSource source = [&](char* buf, std::size_t n) {
        auto got = socket_read_within(socket, buf, n, std::min(millis_until(deadline), state.io_timeout_ms));
        if (got && body_start) {
            body_bytes += *got;
            deadline = earned(state.body_grace_ms);
            if (body_bytes >= body_left) reading.leave();
            else reading.behind_from(earned(state.body_yield_ms));
        }
        return got;
    };
    RequestReader reader{source};
    auto head = read_request_head(reader, state.port, body_limit);
    if (!head) return;
    HttpRequest& request = head->read.request;
    const bool upload = request.method == "POST" && request.path == "/api/upload";
    // Any body but an upload's is held whole, so it gets the held limit.
    if (!upload && !head->read.foreign && !head->refusal && head->content_length > kHeldBodyLimit)
        head->refusal = too_large(head->content_length, kHeldBodyLimit);
    const std::uint64_t length = head->read.foreign || head->refusal ? 0 : head->content_length;
    // What came with the headers is no longer waited for.
    const std::uint64_t buffered = std::min<std::uint64_t>(reader.end - reader.pos, length);
    body_start = Clock::now();
    body_left = length - buffered;
    // A body still to come may fall behind; nothing else is read.
    bool given_up = false;
    if (body_left == 0 || head->refusal) {
        given_up = reading.leave();
    } else {
        given_up = !reading.take_body_place(earned(state.body_yield_ms), state.max_connections,
                                            Clock::now() + std::chrono::milliseconds(state.header_deadline_ms));
        // Its body arrived while it waited.
        if (!given_up && body_bytes >= body_left) given_up = reading.leave();
    }
    // Shut for a newcomer, the end of its input is no end of its headers.
    if (given_up) return;
    if (head->read.foreign) return write_response(state, socket, forbidden());
    if (head->refusal) return refuse_unread_body(state, socket, *head->refusal);
    if (head->expect_continue && body_left > 0) {
        const std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!socket_write_by(socket, go_on, earned(state.body_grace_ms))) return;
    }

    deadline = earned(state.body_grace_ms);
    if (upload) {
        auto response = receive_model_upload(state, request, reader, length);
        // Given up for a newcomer as its last bytes came: nobody waits for
        // the answer.
        if (response && !reading.leave()) write_response(state, socket, *response);
        return;
    }
    if (!read_held_body(reader, request, length) || reading.leave()) return;
    write_response(state, socket, route_request(state, request));
}

}  // namespace

void handle_connection(ServerState& state, Socket socket, std::uint64_t ticket) {
    bool dropped = false;
    // Out of memory for one request ends that connection, not the server.
    try {
        serve_connection(state, socket, ticket, dropped);
    } catch (const std::bad_alloc&) {
    }
    {
        // The place is given back before the socket closes: a client that
        // sees the close and comes straight back finds it free.
        std::lock_guard<std::mutex> lock(state.reading.mutex);
        if (dropped) --state.reading.dropped;
        state.active.fetch_sub(1);
    }
}

std::uint64_t admit_connection(ServerState& state, int fd) {
    ReadingConnections& reading = state.reading;
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(reading.mutex);
    if (state.active.load() - reading.dropped >= 5 * state.max_connections) return 0;
    // The header place of the connection reading its headers the longest; of
    // equals, the first admitted.
    ReadingConnections::Entry* oldest = nullptr;
    int reading_headers = 0;
    for (ReadingConnections::Entry& e : reading.entries) {
        if (e.dropped || e.body || e.waiting) continue;
        ++reading_headers;
        if (oldest == nullptr || e.behind_from < oldest->behind_from) oldest = &e;
    }
    // One just come may be sending its headers this moment: a burst of
    // newcomers must not shut it before it could.
    if (reading_headers >= state.max_connections && oldest != nullptr &&
        oldest->behind_from + std::chrono::milliseconds(kHeaderShowMs) <= now) {
        interrupt_socket(oldest->fd);
        oldest->dropped = true;
        ++reading.dropped;
    }
    state.active.fetch_add(1);
    const std::uint64_t ticket = reading.next_ticket++;
    reading.entries.push_back(ReadingConnections::Entry{ticket, fd, false, now, false, false});
    return ticket;
}

void count_earlier_uploads(ServerState& state) {
    namespace fs = std::filesystem;
    struct Found {
        fs::file_time_type time;
        std::string file;
        std::uint64_t bytes;
    };
    std::vector<Found> found;
    std::error_code ec;
    for (fs::directory_iterator it(state.work_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos) continue;
        const std::string ext = name.substr(dot + 1);
        if (!is_plain_name(name.substr(0, dot)) ||
            !(ext == "stl" || ext == "obj" || ext == "3mf" || ext == "gcode"))
            continue;
        std::error_code e;
        if (!it->is_regular_file(e) || it->is_symlink(e)) continue;
        const auto bytes = it->file_size(e);
        if (e) continue;
        const auto time = it->last_write_time(e);
        if (e) continue;
        found.push_back(Found{time, name, bytes});
    }
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.time < b.time || (a.time == b.time && a.file < b.file);
    });
    UploadStore& store = state.uploads;
    std::lock_guard<std::mutex> lock(store.mutex);
    for (Found& f : found) {
        store.order.push_back(UploadStore::Upload{std::move(f.file), f.bytes});
        store.bytes += f.bytes;
    }
    // Nothing of this run is stored yet, so none is kept whatever its size.
    while (!store.order.empty() && (store.order.size() > store.max_count || store.bytes > store.max_bytes)) {
        std::remove((state.work_dir + "/" + store.order.front().file).c_str());
        store.bytes -= store.order.front().bytes;
        store.order.pop_front();
    }
}

Result<std::unique_ptr<ServerState>> open_server(Config config, std::uint16_t port,
                                                 const std::optional<std::string>& web) {
    std::string folder = web ? *web : default_web_folder();
    if (!path_exists(folder + "/index.html")) return fail("no front end at " + folder);
    // Per user, private and owner-checked: a shared name straight in /tmp
    // could be planted by another user.
    auto work = temp_work_dir("quorvane-studio");
    if (!work) return work.take_error();
    auto listener = listen_loopback(port, 128);
    if (!listener) return fail("port " + std::to_string(port) + ": " + listener.error());
    auto state = std::make_unique<ServerState>();
    state->config = std::move(config);
    state->web_dir = std::move(folder);
    state->work_dir = std::move(*work);
    state->port = listener->port;
    state->listener = std::move(*listener);
    count_earlier_uploads(*state);
    return state;
}

void accept_connections(ServerState& state) {
    for (;;) {
        auto socket = accept_connection(state.listener);
        if (!socket) continue;
        const std::uint64_t ticket = admit_connection(state, socket->fd);
        if (ticket == 0) continue;
        // The thread owns the socket from here; when it cannot start, the
        // socket goes away with it and is closed.
        try {
            std::thread(handle_connection, std::ref(state), std::move(*socket), ticket).detach();
        } catch (const std::exception&) {
            // No thread (or no memory for one): the socket is closed, the
            // server goes on.
            (void)ReadingTicket(state.reading, ticket).leave();
            state.active.fetch_sub(1);
        }
    }
}

Status serve_front_end(Config config, std::uint16_t port, const std::optional<std::string>& web) {
    auto opened = open_server(std::move(config), port, web);
    if (!opened) return opened.take_error();
    ServerState& state = **opened;
    ignore_broken_pipes();
    // The port really bound: with port 0 the system picked it.
    const std::string url = "http://127.0.0.1:" + std::to_string(state.port) + "/";
    std::printf("Quorvane Studio on %s\n", url.c_str());
    // Whoever reads the port may read it through a pipe.
    std::fflush(stdout);
    open_in_browser(url);
    accept_connections(state);
}
