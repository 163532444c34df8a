// The loopback HTTP/1.1 server behind --serve: it serves the browser front
// end's static files from a folder and answers the JSON API next to them.
//
// Every connection carries one request and one response and is then closed:
// no keep-alive, no chunked bodies, no TLS. The server listens on 127.0.0.1
// only and, having no sign-in, refuses requests whose Host or Origin header
// names another site, so a web page the user happens to open cannot drive it
// (a cross-site POST, or a DNS-rebinding page). Each connection runs on its
// own detached thread; only the store of finished slices is shared for
// writing, behind its mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "gcode.hpp"
#include "json.hpp"
#include "platform.hpp"
#include "profile.hpp"
#include "result.hpp"

// The front-end folder when --web is not given: "web" in the working
// directory, found the way the "profiles" folder is.
std::string default_web_folder();

// The largest request body read; a larger declared body closes the
// connection before anything is allocated for it.
constexpr std::uint64_t body_limit = std::uint64_t(256) << 20;

// A request line or one header line longer than this, or more header lines
// than kMaxHeaderLines, closes the connection.
constexpr std::size_t kMaxLineBytes = 8192;
constexpr std::size_t kMaxHeaderLines = 100;

// The finished G-code texts of this server run by slice id. Nothing is removed
// while the server runs; storing an id again replaces its text.
struct SliceStore {
    std::mutex mutex;
    std::map<std::string, std::string> gcode;
};

void store_slice(SliceStore& store, std::string id, std::string gcode);
// A copy of the stored text, taken under the lock.
std::optional<std::string> find_slice(SliceStore& store, const std::string& id);

// Shared by every connection for the life of the server. All but `slices` and
// `active` is read-only once serving starts.
struct ServerState {
    Config config;            // the base profile; every slice works on a copy
    std::string web_dir;      // where the static files come from
    std::string work_dir;     // the per-user folder that uploads are stored in
    Listener listener;
    std::uint16_t port = 0;   // the port really bound; the Host and Origin checks use it
    int io_timeout_ms = 30000;      // each socket read or write; slicing is not timed
    int max_connections = 64;       // connection threads at once; more are closed at once
    // The largest stored G-code file a slice request re-slices. Reading back
    // costs many times the text (every arc becomes up to 4096 points), and up
    // to max_connections slices run at once; larger files belong to the
    // command line.
    std::uint64_t reslice_limit = std::uint64_t(64) << 20;
    std::atomic<int> active{0};     // connection threads running now
    SliceStore slices;
};

// One parsed request. `path` is the target up to its first "?", not decoded;
// `query` holds the pairs after it, values decoded.
struct HttpRequest {
    std::string method;
    std::string path;
    std::string body;
    std::map<std::string, std::string> query;
};

struct HttpResponse {
    std::string status;        // "200 OK"
    std::string content_type;
    std::string body;
};

// Where a request's bytes come from: one read of up to `n` bytes into `buf`,
// 0 at the end of the input.
using RequestSource = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

// A request read off a connection. A request from a foreign page (`foreign`)
// has its method and path but no body: it is refused before the body is read.
struct ReadRequest {
    HttpRequest request;
    bool foreign = false;
};

// Reads one request through an 8192-byte buffer. Fails (and the connection is
// closed without a response) when the input cannot be read, ends inside the
// body, declares a body over `limit`, or passes the line limits. `port` is the
// port the Host and Origin headers must name.
Result<ReadRequest> read_http_request(const RequestSource& source, std::uint16_t port,
                                      std::uint64_t limit);

// "%XX" escapes and "+" as a blank; a malformed escape passes unchanged; the
// bytes are then read as UTF-8 with U+FFFD for every invalid sequence.
std::string decode_query_value(std::string_view s);

// "400 Bad Request" with {"error": message} as compact JSON.
HttpResponse make_json_error(const std::string& message);

// The body of POST /api/slice.
struct SliceRequest {
    std::string id;    // the upload's id
    std::string ext;   // the upload's extension
    std::string name;  // the model's name; the slice's source
    JsonValue overrides = json_object();  // setting key -> any JSON value
};

// The record's name in reader messages: "struct SliceRequest".
std::string_view describe_expected_slice_request();

// Reads a slice request: one JSON value with white space around it. An
// object is read by key (other keys skipped; a repeated key, a wrong type or
// null, or a missing "id", "ext" or "name" fails); an array by position (id,
// ext, name, then optionally overrides). A key repeated inside "overrides"
// keeps its last value. Messages carry the reader's position.
Result<SliceRequest> parse_slice_request(std::string_view text);

// True for one or more ASCII letters and digits and nothing else: the only
// ids and extensions that may name a file in the work folder.
bool is_plain_name(std::string_view s);

// FNV-1a, 64 bits.
std::uint64_t fnv1a_64(std::string_view bytes);
// Lower-case hexadecimal without leading zeros ("0" for zero).
std::string hex_name(std::uint64_t v);

// "{id}-{hash}": the request's id and the FNV-1a 64 of the G-code text.
std::string make_slice_id(const std::string& id, std::string_view gcode);

// The text an override's value reaches apply_set_override with: a string as
// itself, anything else as its compact JSON.
std::string override_value_text(const JsonValue& value);

// The statistics of a slice reply: a value tree (keys sorted) in which a
// number that is not finite is null.
JsonValue make_stats_value(const SliceStats& stats);

// The stored extension of an uploaded name, in lower case: that of the last
// component ("/" and "\" both separate), "stl" when it has none; empty for
// a name ending in a dot.
std::string upload_extension(std::string_view name);

// The id of an upload: FNV-1a 64 of the body xor FNV-1a 64 of the name.
std::string make_upload_id(std::string_view body, std::string_view name);

// POST /api/slice: slices the stored upload (or re-emits a stored G-code
// file) with the request's overrides on a copy of the base profile, keeps the
// G-code under its slice id and answers {"gcode": slice id, "stats": {...}}.
HttpResponse handle_slice_request(ServerState& state, std::string_view body);

// POST /api/upload?name=...: stores the body in the work folder under an id
// from its bytes and name; answers {"bytes", "ext", "id", "name"}.
HttpResponse handle_model_upload(ServerState& state, const HttpRequest& request);

// GET /api/mesh?id=...&ext=...: the stored model centred on the base
// profile's bed, as binary STL.
HttpResponse handle_mesh_request(ServerState& state, const HttpRequest& request);

// The response to one request: the API routes, the G-code of a stored slice
// and the static files.
HttpResponse route_request(ServerState& state, const HttpRequest& request);

// Reads one request, answers it and closes the socket; reports nothing.
void handle_connection(ServerState& state, Socket socket);

// The body of one connection thread; gives back its place under the cap.
void run_connection_thread(ServerState& state, Socket socket);

// Checks the front-end folder, makes the work folder and binds 127.0.0.1 on
// the port (0 for a free one). Fails with "no front end at {}", the work
// folder's error, or "port {}: {}".
Result<std::unique_ptr<ServerState>> open_server(Config config, std::uint16_t port,
                                                 const std::optional<std::string>& web);

// Accepts connections forever, one detached thread each.
[[noreturn]] void accept_connections(ServerState& state);

// --serve: opens the server, prints its address on stdout, opens the browser
// and serves until the process ends. Returns only when it cannot start.
Status serve_front_end(Config config, std::uint16_t port, const std::optional<std::string>& web);
