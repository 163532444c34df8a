// The loopback HTTP/1.1 server behind --serve: it serves the browser front
// end's static files from a folder and answers the JSON API next to them.
//
// Every connection carries one request and one response and is then closed:
// no keep-alive, no chunked bodies, no TLS. The server listens on 127.0.0.1
// only and, having no sign-in, refuses requests whose Host or Origin header
// names another site, so a web page the user happens to open cannot drive it
// (a cross-site POST, or a DNS-rebinding page). Each connection runs on its
// own detached thread; only the stores of finished slices and of uploads and
// the list of connections still reading their requests are shared for
// writing, each behind its mutex.
//
// Memory and threads stay bounded whatever clients do: a request's headers,
// its body and the response each have a deadline for the whole of them, a
// connection still reading its headers, or a body that has fallen behind,
// gives its place up to a newcomer when every place is taken, uploads go to
// their file as they arrive and only the newest are kept, other bodies are
// small, the store keeps the newest slices only, a few slices and previews
// run at once and a preview sends back a bounded number of triangles. A body
// the server does not read (chunked, or over the limit) is answered before
// the connection closes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gcode.hpp"
#include "json.hpp"
#include "platform.hpp"
#include "profile.hpp"
#include "result.hpp"

// The front-end folder when --web is not given: "web" in the working
// directory, found the way the "profiles" folder is.
std::string default_web_folder();

// The largest request body read; a larger declared body closes the
// connection before anything is allocated for it. Only an upload may be
// that large, and it is written to its file as it arrives; every other body
// is held in memory and may have at most kHeldBodyLimit bytes.
constexpr std::uint64_t body_limit = std::uint64_t(256) << 20;
constexpr std::uint64_t kHeldBodyLimit = std::uint64_t(1) << 20;

// The whole-request deadlines: the request line and headers within
// kHeaderDeadlineMs of the connection's start; the body within
// kBodyGraceMs of the headers' end plus one second for every
// kBodyMinBytesPerS bytes of it received so far, so a large declared length
// buys a slow client no time.
constexpr int kHeaderDeadlineMs = 10000;
constexpr int kBodyGraceMs = 10000;
constexpr std::uint64_t kBodyMinBytesPerS = std::uint64_t(1) << 20;

// A connection reading its headers keeps its place this long whatever comes
// after it; past that, when every header place is taken, the one reading
// them the longest gives its place to a newcomer.
constexpr int kHeaderShowMs = 250;

// A body falls behind when it has come slower than kBodyMinBytesPerS since
// the first kBodyYieldMs after its headers; from then on a newcomer may take
// its place. Bodies on the loopback come at hundreds of MiB/s, so only a
// stalled or trickling client is ever behind.
constexpr int kBodyYieldMs = 1000;

// Slices, re-slices and mesh previews running at once: each may take a few
// GiB while it works. The rest wait for a turn up to kHeavyWaitMs, then are
// told to try again (503).
constexpr int kMaxHeavyJobs = 2;
constexpr int kHeavyWaitMs = 60000;

// The most triangles a mesh preview sends back: 50 bytes each in the binary
// STL, so 100 MB; a dense scanned model has about 1.9 million. A larger
// model is refused a preview with its count (it can still be sliced).
constexpr std::uint64_t kMeshViewTriangles = 2'000'000;

// How long one slice of a model may run; a model whose slice would take
// longer (a great many shells crossing each other) gets an error instead of
// holding a thread and a core for good.
constexpr int kSliceBudgetMs = 120000;

// How much G-code the store keeps: the newest slices up to this many and
// this many bytes of text (the newest one always, whatever its size). The
// front end fetches a slice's G-code right after its reply.
constexpr std::size_t kSliceStoreCount = 64;
constexpr std::size_t kSliceStoreBytes = std::size_t(256) << 20;

// A request line or one header line longer than this, or more header lines
// than kMaxHeaderLines, closes the connection.
constexpr std::size_t kMaxLineBytes = 8192;
constexpr std::size_t kMaxHeaderLines = 100;

// The finished G-code texts of this server run by slice id, the newest kept
// within the bounds, oldest dropped first; storing an id again replaces its
// text and makes it the newest.
struct SliceStore {
    std::mutex mutex;
    std::map<std::string, std::string> gcode;
    std::list<std::string> order;  // the ids, oldest first
    std::size_t bytes = 0;         // of every stored text
    std::size_t max_count = kSliceStoreCount;
    std::size_t max_bytes = kSliceStoreBytes;
};

void store_slice(SliceStore& store, std::string id, std::string gcode);
// A copy of the stored text, taken under the lock.
std::optional<std::string> find_slice(SliceStore& store, const std::string& id);

// How many uploads the work folder keeps: the newest up to this many files
// and this many bytes (the newest one always, whatever its size). The front
// end slices what it has just uploaded; without a bound a page left open
// fills the disk. 1 GiB holds a few of the largest uploads a body may be.
constexpr std::size_t kUploadStoreCount = 64;
constexpr std::uint64_t kUploadStoreBytes = std::uint64_t(1) << 30;

// The uploads in the work folder, by file name, oldest first: those left by
// earlier runs, counted when the server starts, then this run's. Storing one
// deletes the oldest files beyond the bounds; storing a name again makes it
// the newest.
struct UploadStore {
    struct Upload {
        std::string file;  // "{id}.{ext}"
        std::uint64_t bytes = 0;
    };
    std::mutex mutex;
    std::list<Upload> order;
    std::uint64_t bytes = 0;  // of every kept upload
    std::size_t max_count = kUploadStoreCount;
    std::uint64_t max_bytes = kUploadStoreBytes;
};

// The connections still reading their request: its line and headers, or its
// body. Headers and bodies have places of their own, max_connections each.
// A newcomer always gets a header place: when every one is taken, the
// connection that has been reading its headers the longest is shut, once it
// has had kHeaderShowMs to show them (until then the newcomer comes in over
// the count, within the cap on threads). Only
// once its headers are in does a request with a body still to come need a
// body place: a free one, or that of the body behind its rate the longest
// (whose socket is shut); when none is, it waits for one among at most
// twice max_connections others, and past that is closed. A request with no
// body left to read (any GET) needs no body place, so clients trickling
// bodies, however many reconnect, never keep it out; nor can a slow
// client's place go to another before that one has shown its whole header.
struct ReadingConnections {
    struct Entry {
        std::uint64_t ticket = 0;
        int fd = -1;
        bool dropped = false;  // shut for a newcomer; its thread is ending
        std::chrono::steady_clock::time_point behind_from;
        bool body = false;     // holds a body place
        bool waiting = false;  // headers in, waiting for a body place
    };
    std::mutex mutex;
    std::vector<Entry> entries;
    std::uint64_t next_ticket = 1;
    int dropped = 0;  // entries dropped whose threads have not ended yet
};

// Shared by every connection for the life of the server. All but `slices`,
// `uploads`, `reading` and `active` is read-only once serving starts.
struct ServerState {
    Config config;            // the base profile; every slice works on a copy
    std::string web_dir;      // where the static files come from
    std::string work_dir;     // the per-user folder that uploads are stored in
    Listener listener;
    std::uint16_t port = 0;   // the port really bound; the Host and Origin checks use it
    int io_timeout_ms = 30000;      // each socket read
    // A model's slice that runs longer fails with "slicing took longer than
    // 120 s and was stopped"; re-slicing a G-code file is bounded by its size.
    int slice_budget_ms = kSliceBudgetMs;
    int header_deadline_ms = kHeaderDeadlineMs;
    int body_grace_ms = kBodyGraceMs;
    std::uint64_t body_min_bytes_per_s = kBodyMinBytesPerS;
    int body_yield_ms = kBodyYieldMs;
    // Header places and body places (see ReadingConnections). Connection
    // threads at once stay under five times it: the places, the waiters for
    // a body place and as many answering; a newcomer past that is closed.
    int max_connections = 64;
    // The largest stored G-code file a slice request re-slices. Reading back
    // costs many times the text (every arc becomes up to 4096 points), and up
    // to max_connections slices run at once; larger files belong to the
    // command line.
    std::uint64_t reslice_limit = std::uint64_t(64) << 20;
    std::atomic<int> active{0};     // connection threads running now
    int max_heavy_jobs = kMaxHeavyJobs;
    int heavy_wait_ms = kHeavyWaitMs;
    std::uint64_t mesh_view_triangles = kMeshViewTriangles;
    std::mutex heavy_mutex;
    std::condition_variable heavy_done;
    int heavy_running = 0;          // slices, re-slices and previews now
    ReadingConnections reading;
    SliceStore slices;
    UploadStore uploads;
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

// Reads a request through an 8192-byte buffer: the head first, then the body
// from the same buffer, so bytes of the body that came with the headers are
// not lost.
struct RequestReader {
    const RequestSource& source;
    std::array<char, 8192> buf{};
    std::size_t pos = 0;
    std::size_t end = 0;
    bool at_end = false;
};

// A request's line and headers; the body, `content_length` bytes, is still
// to be read (none for a foreign request).
struct RequestHead {
    ReadRequest read;
    std::uint64_t content_length = 0;
    // The answer of a request refused before its body is read, which is
    // then not read: a body sent with a Transfer-Encoding (chunked bodies
    // are not read here; 411) or declared over the limit (413).
    std::optional<HttpResponse> refusal;
    bool expect_continue = false;  // "Expect: 100-continue": answer it before the body
};

// Reads the request line and headers. Fails when the input cannot be read or
// passes the line limits. `port` is the port the Host and Origin headers must
// name; a body over `limit` is refused (see RequestHead::refusal).
Result<RequestHead> read_request_head(RequestReader& reader, std::uint16_t port, std::uint64_t limit);

// Takes the pieces of a body as they arrive.
using BodySink = std::function<Status(std::string_view piece)>;

// Reads exactly `length` body bytes into `sink`; fails when the input ends
// first or cannot be read, or with the sink's failure.
Status read_request_body(RequestReader& reader, std::uint64_t length, const BodySink& sink);

// Reads the `length` body bytes of a request other than an upload into its
// `body`; fails, like read_request_body, and over kHeldBodyLimit.
Status read_held_body(RequestReader& reader, HttpRequest& request, std::uint64_t length);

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

// FNV-1a, 64 bits; fnv1a_64_more carries a hash on over more bytes.
constexpr std::uint64_t kFnv1a64Start = 0xcbf29ce484222325ULL;
std::uint64_t fnv1a_64_more(std::uint64_t hash, std::string_view bytes);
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

// The id of an upload: `body_hash`, the FNV-1a 64 of the body, xor FNV-1a 64
// of the name.
std::string make_upload_id(std::uint64_t body_hash, std::string_view name);

// POST /api/slice: slices the stored upload (or re-emits a stored G-code
// file) with the request's overrides on a copy of the base profile, keeps the
// G-code under its slice id and answers {"gcode": slice id, "stats": {...}}.
HttpResponse handle_slice_request(ServerState& state, std::string_view body);

// POST /api/upload?name=...: stores the body of `length` bytes still to be
// read from `reader` in the work folder under an id from its bytes and name,
// as the newest of the upload store; answers {"bytes", "ext", "id", "name"}.
// The body is written to a draft as it arrives and renamed to its id when
// complete. Nothing (close without a response) when the body cannot be read.
// The slice and mesh routes refuse an id the store no longer keeps.
std::optional<HttpResponse> receive_model_upload(ServerState& state, const HttpRequest& request,
                                                 RequestReader& reader, std::uint64_t length);

// GET /api/mesh?id=...&ext=...: the stored model centred on the base
// profile's bed, as binary STL; refused for a model of more triangles than
// state.mesh_view_triangles.
HttpResponse handle_mesh_request(ServerState& state, const HttpRequest& request);

// The response to one request whose body is held: the API routes, the
// G-code of a stored slice and the static files. An upload is answered by
// receive_model_upload instead.
HttpResponse route_request(ServerState& state, const HttpRequest& request);

// The body of one connection thread: reads one request, answers it, gives
// back its place under the cap and closes the socket; reports nothing.
// `ticket` names its entry among the connections reading their request,
// which it leaves once its request is in.
void handle_connection(ServerState& state, Socket socket, std::uint64_t ticket);

// Gives an accepted socket a place: its ticket among the connections reading
// their request, or 0 when every place is taken and no connection is behind
// (the caller then closes it). Counts it in `active`.
std::uint64_t admit_connection(ServerState& state, int fd);

// Counts the uploads earlier runs left in the work folder (files named
// "{id}.{ext}" of an extension an upload may have) into the store, oldest
// first by modification time, and deletes the oldest beyond its bounds.
void count_earlier_uploads(ServerState& state);

// Checks the front-end folder, makes the work folder (its earlier uploads
// counted) and binds 127.0.0.1 on the port (0 for a free one). Fails with "no front end at {}", the work
// folder's error, or "port {}: {}".
Result<std::unique_ptr<ServerState>> open_server(Config config, std::uint16_t port,
                                                 const std::optional<std::string>& web);

// Accepts connections forever, one detached thread each.
[[noreturn]] void accept_connections(ServerState& state);

// --serve: opens the server, prints its address on stdout, opens the browser
// and serves until the process ends. Returns only when it cannot start.
Status serve_front_end(Config config, std::uint16_t port, const std::optional<std::string>& web);
