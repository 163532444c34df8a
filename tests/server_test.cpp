// The loopback server: request reading from bytes in memory, and the server
// itself started in this process (or as the program) on a free port and
// driven over raw sockets and curl. No test opens a browser: in-process
// servers never try, and the program runs with a PATH that holds no xdg-open.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <list>
#include <mutex>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json.hpp"
#include "mesh.hpp"
#include "pipeline.hpp"
#include "platform.hpp"
#include "preset.hpp"
#include "replicate.hpp"
#include "server.hpp"

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/quorvane-serve-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// A front-end folder with one file per content type, and a secret beside it
// that no request may reach.
struct FrontEnd {
    TempDir dir;
    std::string web = dir / "web";
    FrontEnd() {
        std::filesystem::create_directories(web + "/sub");
        const std::pair<const char*, const char*> files[] = {
            {"index.html", "<p>studio</p>"}, {"app.js", "js"},       {"app.mjs", "mjs"},
            {"style.css", "css"},            {"data.json", "{}"},     {"pic.svg", "svg"},
            {"pic.png", "png"},              {"font.ttf", "ttf"},     {"font.woff2", "woff2"},
            {"part.stl", "stl"},             {"upper.JS", "JS"},      {"README", "readme"},
            {".hidden", "hidden"},           {"a b.txt", "blank"},    {"dots..txt", "dots"},
            {"sub/page.html", "page"},       {"index.html.gz", "gz"},
        };
        for (const auto& [name, text] : files) EXPECT_TRUE(write_file(web + "/" + name, text).ok());
        EXPECT_TRUE(write_file(dir / "secret.txt", "secret").ok());
    }
};

// Starts a server on a free port in this process. It serves until the test
// program ends, so its state is never freed.
// `deadline_ms` is both the headers' deadline and the bodies' grace;
// `work_dir`, when given, replaces the work folder; `min_bytes_per_s` is the
// slowest rate a body or a response may go at; `yield_ms` how long a body
// may lag before a newcomer can take its place.
ServerState& start_server(const std::string& web, int timeout_ms = 30000, int max_connections = 64,
                          int deadline_ms = kHeaderDeadlineMs, const std::string& work_dir = "",
                          std::uint64_t min_bytes_per_s = kBodyMinBytesPerS, int yield_ms = kBodyYieldMs) {
    auto opened = open_server(make_default_config(), 0, web);
    EXPECT_TRUE(opened.ok()) << opened.error();
    if (!opened) std::abort();
    ServerState* state = opened->release();
    state->io_timeout_ms = timeout_ms;
    state->max_connections = max_connections;
    state->header_deadline_ms = state->body_grace_ms = deadline_ms;
    state->body_min_bytes_per_s = min_bytes_per_s;
    state->body_yield_ms = yield_ms;
    if (!work_dir.empty()) {
        state->work_dir = work_dir;
        state->uploads.order.clear();
        state->uploads.bytes = 0;
        count_earlier_uploads(*state);
    }
    std::thread([state] { accept_connections(*state); }).detach();
    return *state;
}

// A client connection with a receive time-out, so a faulty server fails the
// test rather than hanging it.
struct Client {
    int fd = -1;
    // `receive_buffer`, when not 0, is the socket's receive buffer size.
    explicit Client(std::uint16_t port, long timeout_s = 10, int receive_buffer = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{timeout_s, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Client() { ::close(fd); }
    void send(const std::string& bytes) {
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void finish_sending() { ::shutdown(fd, SHUT_WR); }
    // Sends what it can without waiting; false once the server has closed.
    bool send_now(const std::string& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || errno == EAGAIN;
    }
    // True when the server has closed the connection (within `ms`).
    bool closed_by_server(int ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        char c;
        return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
    }
    // Everything up to the server's close; "(timed out)" appended if it never
    // closes.
    std::string read_all() {
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0) return out;
            if (n < 0) return out + (errno == EAGAIN ? "(timed out)" : "(reset)");
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
};

// Sends the bytes, ends the sending side and reads the whole answer.
std::string round_trip(std::uint16_t port, const std::string& request) {
    Client c(port);
    c.send(request);
    c.finish_sending();
    return c.read_all();
}

struct Reply {
    std::string status;
    std::string content_type;
    std::string body;
    bool well_formed = false;
};

// Checks the fixed header lines while taking the answer apart.
Reply parse_reply(const std::string& raw) {
    Reply r;
    std::size_t head_end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return r;
    std::string head = raw.substr(0, head_end + 2);
    r.body = raw.substr(head_end + 4);
    std::size_t eol = head.find("\r\n");
    r.status = head.substr(9, eol - 9);
    std::size_t ct = head.find("\r\nContent-Type: ");
    if (ct != std::string::npos) r.content_type = head.substr(ct + 16, head.find("\r\n", ct + 2) - ct - 16);
    const std::string want_tail = "\r\nContent-Length: " + std::to_string(r.body.size()) +
                                  "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    r.well_formed = head == "HTTP/1.1 " + r.status + "\r\nContent-Type: " + r.content_type + want_tail;
    return r;
}

// Reads a request as a connection does: its head, then a held body unless
// it comes from a foreign page.
Result<ReadRequest> read_request(const RequestSource& source, std::uint16_t port, std::uint64_t limit) {
    RequestReader reader{source};
    auto head = read_request_head(reader, port, limit);
    if (!head) return head.take_error();
    if (head->refusal) return fail(head->refusal->status);
    if (!head->read.foreign) {
        if (Status s = read_held_body(reader, head->read.request, head->content_length); !s) return s.take_error();
    }
    return std::move(head->read);
}

// Reads a request from memory, `chunk` bytes per read.
Result<ReadRequest> read_from(const std::string& bytes, std::size_t chunk = 8192,
                              std::uint16_t port = 8420, std::uint64_t limit = body_limit) {
    std::size_t at = 0;
    RequestSource source = [&](char* buf, std::size_t n) -> Result<std::size_t> {
        std::size_t take = std::min({n, chunk, bytes.size() - at});
        std::copy_n(bytes.data() + at, take, buf);
        at += take;
        return take;
    };
    return read_request(source, port, limit);
}

std::string program_output(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return "(no popen)";
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

TEST(server, decode_query_value_table) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"a+b", "a b"},
        {"%41%62c", "Abc"},
        {"%e2%82%AC", "\xE2\x82\xAC"},  // the euro sign, escapes in either case
        {"%ff", "\xEF\xBF\xBD"},        // a lone byte FF is no UTF-8
        {"%", "%"},
        {"%4", "%4"},
        {"x%4", "x%4"},
        {"%zz", "%zz"},
        {"%+1", "% 1"},
        {"%4g%41", "%4gA"},
        {"100%25", "100%"},
        {"%2B", "+"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_query_value(c.in), c.out) << c.in;
}

TEST(server, json_error_is_one_compact_object) {
    HttpResponse r = make_json_error("bad \"key\"\n");
    EXPECT_EQ(r.status, "400 Bad Request");
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, "{\"error\":\"bad \\\"key\\\"\\n\"}");
    auto back = parse_json(r.body);
    ASSERT_TRUE(back.ok());
}

TEST(server, request_line_headers_and_body) {
    struct Case {
        const char* label;
        std::string raw;
        std::string method, path, body;
    };
    const Case cases[] = {
        {"plain", "GET /a.js HTTP/1.1\r\nHost: 127.0.0.1:8420\r\n\r\n", "GET", "/a.js", ""},
        {"method alone", "GET\r\n\r\n", "GET", "/", ""},
        {"empty line", "\r\n\r\n", "GET", "/", ""},
        {"extra tokens", "PUT /x HTTP/1.1 junk\r\n\r\n", "PUT", "/x", ""},
        {"plus sign", "POST /p\r\nContent-Length: +12\r\n\r\nhello world!", "POST", "/p", "hello world!"},
        {"letters after digits", "POST /p\r\nContent-Length: 12abc\r\n\r\nhello", "POST", "/p", ""},
        {"negative", "POST /p\r\nContent-Length: -1\r\n\r\nhello", "POST", "/p", ""},
        {"sign alone", "POST /p\r\nContent-Length: +\r\n\r\nhello", "POST", "/p", ""},
        {"blank before colon", "POST /p\r\nContent-Length : 3\r\n\r\nabc", "POST", "/p", ""},
        {"leading blank", "POST /p\r\n Content-Length: 3\r\n\r\nabc", "POST", "/p", ""},
        {"any letter case, value trimmed", "POST /p\r\nCONTENT-length:\t 3 \r\n\r\nabcdef", "POST", "/p", "abc"},
        {"later one wins", "POST /p\r\nContent-Length: 2\r\nContent-Length: 4\r\n\r\nabcd", "POST", "/p", "abcd"},
        {"bare line feeds", "POST /p\nContent-Length: 2\n\nab", "POST", "/p", "ab"},
        {"headers end with the input", "GET /i.html HTTP/1.1\r\nAccept: */*\r\n", "GET", "/i.html", ""},
        {"blank-only line ends headers", "POST /p\r\n  \r\nContent-Length: 2\r\n\r\nab", "POST", "/p", ""},
    };
    for (const Case& c : cases) {
        for (std::size_t chunk : {std::size_t(8192), std::size_t(1)}) {
            auto r = read_from(c.raw, chunk);
            ASSERT_TRUE(r.ok()) << c.label << ": " << r.error();
            EXPECT_FALSE(r->foreign) << c.label;
            EXPECT_EQ(r->request.method, c.method) << c.label;
            EXPECT_EQ(r->request.path, c.path) << c.label;
            EXPECT_EQ(r->request.body, c.body) << c.label << " chunk " << chunk;
        }
    }
}

TEST(server, query_pairs) {
    auto r = read_from("GET /api/mesh?id=a%20b&&x&id=c+d&%41=%41&e=1=2 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->request.path, "/api/mesh");
    const std::map<std::string, std::string> want = {
        {"id", "c d"}, {"x", ""}, {"%41", "A"}, {"e", "1=2"}};
    EXPECT_EQ(r->request.query, want);
}

TEST(server, unreadable_requests_fail) {
    const std::string line_limit(kMaxLineBytes, 'a');
    std::string many_headers = "GET /\r\n";
    for (std::size_t i = 0; i < kMaxHeaderLines; ++i) many_headers += "X-A: 1\r\n";
    struct Case {
        const char* label;
        std::string raw;
        bool ok;
    };
    const Case cases[] = {
        {"short body", "POST /p\r\nContent-Length: 10\r\n\r\nabc", false},
        {"body over the limit", "POST /p\r\nContent-Length: 101\r\n\r\n", false},
        // Too large to read is over any limit, not an empty body.
        {"a length past 64 bits", "POST /p\r\nContent-Length: 99999999999999999999999\r\n\r\nx", false},
        {"a chunked body", "POST /p\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false},
        {"body at the limit", "POST /p\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'), true},
        // The limit counts the carriage return but not the line feed.
        {"request line at the limit", "GET /" + line_limit.substr(6) + "\r\n\r\n", true},
        {"request line over it", "GET /" + line_limit.substr(5) + "\r\n\r\n", false},
        {"no bytes at all", "", false},
        {"header line over it", "GET /\r\nX-A: " + line_limit + "\r\n\r\n", false},
        {"100 header lines", many_headers + "\r\n", true},
        {"101 header lines", many_headers + "X-A: 1\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        auto r = read_from(c.raw, 8192, 8420, 100);
        EXPECT_EQ(r.ok(), c.ok) << c.label;
    }
    // A failing source is a failed request, with nothing answered.
    RequestSource broken = [](char*, std::size_t) -> Result<std::size_t> { return fail("reset"); };
    EXPECT_FALSE(read_request(broken, 8420, body_limit).ok());
}

TEST(server, host_and_origin_must_name_this_server) {
    struct Case {
        std::string headers;
        std::uint16_t port;
        bool foreign;
    };
    const Case cases[] = {
        {"", 8420, false},
        {"Host: 127.0.0.1:8420\r\n", 8420, false},
        {"host: LOCALHOST:8420\r\n", 8420, false},
        {"Host: 127.0.0.1:8420\r\nOrigin: http://127.0.0.1:8420\r\n", 8420, false},
        {"Host: localhost:8420\r\nOrigin: http://localhost:8420\r\n", 8420, false},
        {"Host: 127.0.0.1\r\n", 80, false},
        {"Host: localhost:80\r\nOrigin: http://localhost\r\n", 80, false},
        {"Host: 127.0.0.1\r\n", 8420, true},
        {"Host: 127.0.0.1:8421\r\n", 8420, true},
        {"Host: evil.example:8420\r\n", 8420, true},
        {"Host: 127.0.0.1:8420.evil.example\r\n", 8420, true},
        {"Host: \r\n", 8420, true},
        {"Host: 127.0.0.1:8420\r\nHost: 127.0.0.1:8420\r\n", 8420, true},
        {"Origin: null\r\n", 8420, true},
        {"Origin: http://evil.example\r\n", 8420, true},
        {"Origin: https://127.0.0.1:8420\r\n", 8420, true},
        {"Host: 127.0.0.1:8420\r\nOrigin: http://127.0.0.1:8420\r\nOrigin: null\r\n", 8420, true},
    };
    for (const Case& c : cases) {
        // The body is never there: a foreign request is refused before it.
        auto r = read_from("POST /api/slice?a=1 HTTP/1.1\r\n" + c.headers + "Content-Length: 5\r\n\r\n", 8192,
                           c.port);
        if (c.foreign) {
            ASSERT_TRUE(r.ok()) << c.headers;
            EXPECT_TRUE(r->foreign) << c.headers;
            EXPECT_EQ(r->request.path, "/api/slice");
        } else {
            EXPECT_FALSE(r.ok()) << c.headers << " should wait for its body";
        }
    }
}

TEST(server, routes_status_texts_and_static_files) {
    FrontEnd fe;
    ServerState& state = start_server(fe.web);
    store_slice(state.slices, "s1", "G1 X1\n");
    store_slice(state.slices, "s2", "old");
    store_slice(state.slices, "s2", "G28\n");
    const std::string html = "text/html; charset=utf-8";
    const std::string octet = "application/octet-stream";
    const std::string index = "<p>studio</p>";
    struct Case {
        std::string request;  // the request line
        std::string status, content_type, body;
    };
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1", "200 OK", html, index},
        {"GET", "200 OK", html, index},
        {"", "200 OK", html, index},
        {"GET /?tab=2 HTTP/1.1", "200 OK", html, index},
        {"GET /index.html HTTP/1.1", "200 OK", html, index},
        {"GET //app.js HTTP/1.1", "200 OK", "text/javascript; charset=utf-8", "js"},
        {"GET /app.mjs", "200 OK", "text/javascript; charset=utf-8", "mjs"},
        {"GET /style.css", "200 OK", "text/css; charset=utf-8", "css"},
        {"GET /data.json", "200 OK", "application/json", "{}"},
        {"GET /pic.svg", "200 OK", "image/svg+xml", "svg"},
        {"GET /pic.png", "200 OK", "image/png", "png"},
        {"GET /font.ttf", "200 OK", "font/ttf", "ttf"},
        {"GET /font.woff2", "200 OK", "font/woff2", "woff2"},
        {"GET /part.stl", "200 OK", "model/stl", "stl"},
        {"GET /upper.JS", "200 OK", octet, "JS"},
        {"GET /README", "200 OK", octet, "readme"},
        {"GET /.hidden", "200 OK", octet, "hidden"},
        {"GET /index.html.gz", "200 OK", octet, "gz"},
        {"GET /sub/page.html", "200 OK", html, "page"},
        {"GET /a%20b.txt", "200 OK", octet, "blank"},
        {"GET /a+b.txt", "200 OK", octet, "blank"},
        {"GET /missing.html", "404 Not Found", "text/plain", "not here"},
        {"GET /sub", "404 Not Found", "text/plain", "not here"},
        {"GET /api/slice", "404 Not Found", "text/plain", "not here"},
        {"GET /../secret.txt", "403 Forbidden", "text/plain", "no"},
        {"GET /sub/../../secret.txt", "403 Forbidden", "text/plain", "no"},
        {"GET /%2e%2e/secret.txt", "403 Forbidden", "text/plain", "no"},
        {"GET /sub/%2E%2E%2f%2E%2E%2Fsecret.txt", "403 Forbidden", "text/plain", "no"},
        {"GET /dots..txt", "403 Forbidden", "text/plain", "no"},
        {"GET /%2Fetc%2Fpasswd", "403 Forbidden", "text/plain", "no"},
        {"GET /index.html%00.png", "403 Forbidden", "text/plain", "no"},
        {"GET /api/gcode/s1", "200 OK", "text/plain; charset=utf-8", "G1 X1\n"},
        {"GET /api/gcode/s1?x=2", "200 OK", "text/plain; charset=utf-8", "G1 X1\n"},
        {"GET /api/gcode/s2", "200 OK", "text/plain; charset=utf-8", "G28\n"},
        {"GET /api/gcode/S1", "404 Not Found", "text/plain", "no such slice"},
        {"GET /api/gcode/%73%31", "404 Not Found", "text/plain", "no such slice"},
        {"GET /api/gcode/", "404 Not Found", "text/plain", "no such slice"},
        {"GET /api/profile", "200 OK", "application/json", write_config_json(state.config)},
        {"POST /api/slice", "400 Bad Request", "application/json", "{\"error\":\"malformed slice request\"}"},
        {"POST /api/upload?name=a.gz", "400 Bad Request", "application/json",
         "{\"error\":\"only STL, OBJ, 3MF and GCODE can be opened\"}"},
        {"GET /api/mesh?id=1", "400 Bad Request", "application/json", "{\"error\":\"need an id and an ext\"}"},
        {"POST /api/profile", "405 Method Not Allowed", "text/plain", "no"},
        {"POST /", "405 Method Not Allowed", "text/plain", "no"},
        {"HEAD / HTTP/1.1", "405 Method Not Allowed", "text/plain", "no"},
        {"PUT /index.html", "405 Method Not Allowed", "text/plain", "no"},
        {"post /api/slice", "405 Method Not Allowed", "text/plain", "no"},
        {"get /", "405 Method Not Allowed", "text/plain", "no"},
    };
    for (const Case& c : cases) {
        Reply r = parse_reply(round_trip(state.port, c.request + "\r\n\r\n"));
        EXPECT_TRUE(r.well_formed) << c.request;
        EXPECT_EQ(r.status, c.status) << c.request;
        EXPECT_EQ(r.content_type, c.content_type) << c.request;
        EXPECT_EQ(r.body, c.body) << c.request;
    }
}

TEST(server, bodies_and_closed_connections) {
    FrontEnd fe;
    ServerState& state = start_server(fe.web);
    // Headers ended by the end of the input are a whole request.
    EXPECT_EQ(parse_reply(round_trip(state.port, "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                   std::to_string(state.port) + "\r\n")).body,
              "js");
    // A body read whole, in several pieces, before the answer.
    {
        Client c(state.port);
        c.send("POST /api/slice HTTP/1.1\r\nContent-Length: 6\r\n\r\nab");
        c.send("cd");
        c.send("ef");
        EXPECT_EQ(parse_reply(c.read_all()).status, "400 Bad Request");
    }
    // A short body: closed with no answer.
    EXPECT_EQ(round_trip(state.port, "POST /api/slice HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"), "");
    // Bodies that are not read are refused at once, before the connection
    // closes: one over the limit (a length too large to read is over any),
    // and a chunked upload (curl -T -), with nothing stored.
    const struct {
        const char* label;
        std::vector<std::string> sends;
        std::string status, body;
    } refused[] = {
        {"over the limit",
         {"POST /api/upload HTTP/1.1\r\nContent-Length: " + std::to_string(body_limit + 1) + "\r\n\r\n"},
         "413 Payload Too Large",
         "{\"error\":\"request body too large: 268435457 bytes, over the 268435456 taken here\"}"},
        {"a length too large to read",
         {"POST /api/upload HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\nabc"},
         "413 Payload Too Large",
         "{\"error\":\"request body too large: 99999999999999999999999 bytes, over the 268435456 taken here\"}"},
        {"chunked",
         {"POST /api/upload?name=a.stl HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nsolid\r\n",
          "0\r\n\r\n"},
         "411 Length Required",
         "{\"error\":\"a body sent with a Transfer-Encoding is not read here; send it with a Content-Length\"}"},
    };
    for (const auto& c : refused) {
        Client client(state.port);
        for (const std::string& part : c.sends) client.send(part);
        Reply r = parse_reply(client.read_all());
        EXPECT_TRUE(r.well_formed) << c.label;
        EXPECT_EQ(r.status, c.status) << c.label;
        EXPECT_EQ(r.body, c.body) << c.label;
    }
    // "Expect: 100-continue" is answered before the body is sent.
    {
        Client c(state.port);
        c.send("POST /api/slice HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\n");
        char buf[64];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "HTTP/1.1 100 Continue\r\n\r\n");
        c.send("{}");
        EXPECT_EQ(parse_reply(c.read_all()).status, "400 Bad Request");
    }
}

TEST(server, foreign_pages_are_refused_before_their_body) {
    FrontEnd fe;
    ServerState& state = start_server(fe.web);
    const std::string port = std::to_string(state.port);
    const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
                                  "Cache-Control: no-store\r\nConnection: close\r\n\r\nno";
    const std::string refused[] = {
        "Host: evil.example:" + port + "\r\n",
        "Host: 127.0.0.1:" + port + "\r\nHost: 127.0.0.1:" + port + "\r\n",
        "Host: 127.0.0.1:" + port + "\r\nOrigin: null\r\n",
        "Host: 127.0.0.1:" + port + "\r\nOrigin: http://evil.example\r\n",
    };
    for (const std::string& headers : refused) {
        // The declared body never comes; the answer must not wait for it.
        Client c(state.port);
        c.send("POST /api/slice HTTP/1.1\r\n" + headers + "Content-Length: 100\r\n\r\n");
        EXPECT_EQ(c.read_all(), forbidden) << headers;
    }
    // What a browser sends from the page it was served: accepted.
    const std::string url = "http://127.0.0.1:" + port;
    std::string out = program_output("curl -s -i -X POST -H 'Origin: " + url +
                                     "' -H 'Content-Type: application/json' --data-binary '{}' " + url +
                                     "/api/slice");
    Reply r = parse_reply(out);
    EXPECT_TRUE(r.well_formed) << out;
    EXPECT_EQ(r.status, "400 Bad Request") << out;
    EXPECT_EQ(r.body, "{\"error\":\"malformed slice request\"}");
    out = program_output("curl -s -i http://localhost:" + port + "/style.css");
    EXPECT_EQ(parse_reply(out).body, "css") << out;
}

TEST(server, idle_clients_time_out) {
    FrontEnd fe;
    ServerState& state = start_server(fe.web, 1000);
    Client c(state.port);
    EXPECT_EQ(c.read_all(), "");  // closed by the server, not by our own time-out
}

TEST(server, a_full_house_gives_the_oldest_header_reader_up_and_closes_newcomers_only_when_none_is_left) {
    FrontEnd fe;
    // Bodies may lag for a minute before they give their places up.
    ServerState& state = start_server(fe.web, 30000, 2, kHeaderDeadlineMs, "", kBodyMinBytesPerS, 60000);
    {
        // Two connections still without headers: a newcomer takes the place
        // of the older, whose connection is shut.
        Client idle1(state.port), idle2(state.port);
        // Just come, they may be sending their headers: their places are
        // theirs for kHeaderShowMs.
        std::this_thread::sleep_for(std::chrono::milliseconds(kHeaderShowMs + 100));
        EXPECT_EQ(parse_reply(round_trip(state.port, "GET /app.js\r\n\r\n")).body, "js");
        EXPECT_TRUE(idle1.closed_by_server(5000));
        EXPECT_FALSE(idle2.closed_by_server(0));
    }
    {
        // Two connections past their headers, waiting for bodies that are
        // not yet behind: nobody's place can be taken, so the newcomer is
        // closed at once.
        Client waiting1(state.port), waiting2(state.port);
        waiting1.send("POST /api/slice HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
        waiting2.send("POST /api/slice HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
        // Both must be past their headers (no longer behind) before the
        // newcomer knocks; on a busy machine that can take a while.
        for (int wait = 0; wait < 500; ++wait) {
            bool reading = true;
            {
                std::lock_guard<std::mutex> lock(state.reading.mutex);
                const auto now = std::chrono::steady_clock::now();
                reading = state.reading.entries.size() != 2 ||
                          std::any_of(state.reading.entries.begin(), state.reading.entries.end(),
                                      [&](const ReadingConnections::Entry& e) { return e.behind_from <= now; });
            }
            if (!reading && state.active.load() == 2) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A request with no body to read needs no body place: answered.
        EXPECT_EQ(parse_reply(round_trip(state.port, "GET /app.js\r\n\r\n")).body, "js");
        // One with a body to come finds no body place and waits for one
        // among at most four others; a fifth waiter is closed at once.
        std::vector<std::unique_ptr<Client>> waiters;
        auto waiting = [&] {
            std::lock_guard<std::mutex> lock(state.reading.mutex);
            return std::count_if(state.reading.entries.begin(), state.reading.entries.end(),
                                 [](const ReadingConnections::Entry& e) { return e.waiting && !e.dropped; });
        };
        for (int i = 0; i < 4; ++i) {
            waiters.push_back(std::make_unique<Client>(state.port));
            waiters.back()->send("POST /api/slice HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
            for (int wait = 0; wait < 500 && waiting() != i + 1; ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_EQ(waiting(), i + 1);
        }
        Client fifth(state.port);
        fifth.send("POST /api/slice HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
        std::string got = fifth.read_all();
        EXPECT_TRUE(got.empty() || got == "(reset)") << got;
        // Waiters whose bodies come are answered as places come free.
        for (auto& w : waiters) w->send("0123456789");
        waiting1.send("0123456789");
        waiting2.send("0123456789");
        for (auto& w : waiters) {
            const std::string raw = w->read_all();
            EXPECT_EQ(parse_reply(raw).status, "400 Bad Request") << raw;
        }
    }
    // With those gone, their places come free again.
    std::string body;
    for (int attempt = 0; attempt < 500 && body != "js"; ++attempt) {
        body = parse_reply(round_trip(state.port, "GET /app.js\r\n\r\n")).body;
        if (body != "js") std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(body, "js");
}

// Every place of the server held by a client that sends one of `starts`
// (in turn) and then a byte every 200 ms, until stop().
struct Drips {
    std::vector<std::unique_ptr<Client>> clients;
    std::atomic<bool> done{false};
    std::thread dripper;
    Drips(const ServerState& state, const std::vector<std::string>& starts) {
        for (int i = 0; i < state.max_connections; ++i) {
            clients.push_back(std::make_unique<Client>(state.port));
            clients.back()->send(starts[static_cast<std::size_t>(i) % starts.size()]);
        }
        dripper = std::thread([this] {
            while (!done) {
                for (auto& c : clients) c->send_now("a");
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    void stop() {
        done = true;
        if (dripper.joinable()) dripper.join();
    }
    ~Drips() { stop(); }
};

TEST(server, dripping_clients_cannot_lock_out_a_normal_request) {
    FrontEnd fe;
    ServerState& state = start_server(fe.web);
    // As many connections as there are places, each dripping its headers a
    // byte every 200 ms, well inside every per-read time-out.
    Drips dripping(state, {"GET /app.js HTTP/1.1\r\nX-Slow: "});
    std::vector<std::unique_ptr<Client>>& drips = dripping.clients;
    // Each normal request is answered, within a generous bound of 5 s.
    for (int probe = 0; probe < 5; ++probe) {
        Client c(state.port, 5);
        c.send("GET /app.js HTTP/1.1\r\n\r\n");
        c.finish_sending();
        EXPECT_EQ(parse_reply(c.read_all()).body, "js") << "probe " << probe;
    }
    dripping.stop();
    // The first took the place of the oldest dripping connection, which was
    // shut without an answer; that place served the others in turn.
    EXPECT_EQ(drips.front()->read_all(), "");
    int closed = 0;
    for (auto& c : drips) closed += c->closed_by_server(0) ? 1 : 0;
    EXPECT_EQ(closed, 1);
    // The rest end their headers with the end of their input, and are
    // answered before they go.
    for (std::size_t i = 1; i < drips.size(); ++i) {
        drips[i]->finish_sending();
        drips[i]->read_all();
    }
}

TEST(server, trickling_bodies_give_their_places_up_to_a_newcomer) {
    FrontEnd fe;
    TempDir work;
    // Headers and bodies have a minute: no place would come free by a
    // deadline while the probe waits.
    ServerState& state = start_server(fe.web, 30000, 64, 60000, work.path);
    // Every place held by a body that a client trickles a byte every 200 ms,
    // half of them uploads.
    const std::string starts[] = {
        "POST /api/slice HTTP/1.1\r\nContent-Length: 100000\r\n\r\n",
        "POST /api/upload?name=a.stl HTTP/1.1\r\nContent-Length: 100000\r\n\r\n",
    };
    Drips dripping(state, {starts[0], starts[1]});
    std::vector<std::unique_ptr<Client>>& drips = dripping.clients;
    // A request without a body needs no body place: answered at once, and
    // no trickling body loses its place for it.
    EXPECT_EQ(parse_reply(round_trip(state.port, "GET /app.js HTTP/1.1\r\n\r\n")).body, "js");
    // A newcomer whose body comes after its headers takes the place of a
    // body that has fallen behind, within a generous 20 s.
    Client c(state.port, 20);
    c.send("POST /api/slice HTTP/1.1\r\nContent-Length: 2\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.send_now("{}");
    EXPECT_EQ(parse_reply(c.read_all()).status, "400 Bad Request");
    dripping.stop();
    // It took the place of one trickling body, closed without an answer; the
    // others still hold theirs.
    int closed = 0;
    for (auto& c : drips) {
        if (!c->closed_by_server(0)) continue;
        ++closed;
        EXPECT_EQ(c->read_all(), "");
    }
    EXPECT_EQ(closed, 1);
}

// Three times as many clients as places trickle slice bodies and come back
// as soon as they are dropped; every plain request is still answered.
TEST(server, reconnecting_slow_bodies_cannot_lock_out_well_behaved_clients) {
    FrontEnd fe;
    // Bodies fall behind after 100 ms, so places change hands all the time.
    ServerState& state = start_server(fe.web, 30000, 4, 60000, "", kBodyMinBytesPerS, 100);
    std::atomic<bool> done{false};
    std::atomic<int> reconnects{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < 3 * state.max_connections; ++i)
        slow.emplace_back([&] {
            while (!done) {
                Client c(state.port, 1);
                c.send_now("POST /api/slice HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
                while (!done && c.send_now("a") && !c.closed_by_server(20)) {
                }
                ++reconnects;
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int probe = 0; probe < 20; ++probe) {
        Client c(state.port, 5);
        c.send("GET /app.js HTTP/1.1\r\n\r\n");
        c.finish_sending();
        EXPECT_EQ(parse_reply(c.read_all()).body, "js") << "probe " << probe;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    done = true;
    for (std::thread& t : slow) t.join();
    // The slow clients really were dropped and came back meanwhile.
    EXPECT_GT(reconnects.load(), 3 * state.max_connections);
}

TEST(server, headers_and_bodies_have_deadlines_for_the_whole_of_them) {
    FrontEnd fe;
    TempDir work;
    ServerState& state = start_server(fe.web, 30000, 64, 1000, work.path);
    struct Case {
        const char* label;
        std::string start;  // then one byte every 100 ms, for up to 20 s
    };
    const Case cases[] = {
        {"headers", "GET /app.js HTTP/1.1\r\nX-Slow: "},
        {"body", "POST /api/slice HTTP/1.1\r\nContent-Length: 1000\r\n\r\n"},
        {"upload", "POST /api/upload?name=a.stl HTTP/1.1\r\nContent-Length: 1000\r\n\r\n"},
        // 200 MiB declared: the length earns no time, only received bytes do.
        {"large upload", "POST /api/upload?name=a.stl HTTP/1.1\r\nContent-Length: 209715200\r\n\r\n"},
    };
    for (const Case& c : cases) {
        Client client(state.port);
        client.send(c.start);
        int drips = 0;
        while (drips < 200 && client.send_now("a") && !client.closed_by_server(100)) ++drips;
        // Closed without an answer while the client was still dripping.
        EXPECT_LT(drips, 200) << c.label;
        EXPECT_EQ(client.read_all(), "") << c.label;
    }
    // Nothing of the cut-off upload is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(work.path));
}

TEST(server, a_client_reading_its_answer_slowly_is_cut_off_at_the_answers_deadline) {
    // More than the socket buffers hold, and an answer deadline of 1 s plus
    // 1 s at 8 MiB/s.
    FrontEnd fe;
    const std::string big(std::size_t(8) << 20, 'g');
    ASSERT_TRUE(write_file(fe.web + "/big.bin", big).ok());
    ServerState& state = start_server(fe.web, 30000, 64, 1000, "", std::size_t(8) << 20);
    Client c(state.port, 10, 4096);
    c.send("GET /big.bin HTTP/1.1\r\n\r\n");
    // A kilobyte every 20 ms for 3 s: each read is progress, so no per-write
    // time-out would ever end the answer.
    std::string got;
    char buf[1024];
    const auto slow_until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < slow_until) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    got += c.read_all();
    // The server gave up and closed (what it had queued still arrived): the
    // answer is cut short, not waited for.
    EXPECT_EQ(got.find("(timed out)"), std::string::npos);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_LT(got.size(), big.size());
}

TEST(server, start_failures) {
    FrontEnd fe;
    auto no_index = open_server(make_default_config(), 0, fe.dir.path);
    ASSERT_FALSE(no_index.ok());
    EXPECT_EQ(no_index.error(), "no front end at " + fe.dir.path);

    auto busy = listen_loopback(0, 1);
    ASSERT_TRUE(busy.ok()) << busy.error();
    auto taken = open_server(make_default_config(), busy->port, fe.web);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error(), "port " + std::to_string(busy->port) + ": Address already in use (os error 98)");
}

namespace {

// The program started with `args` (after its own name), PATH and TMPDIR set
// to `dir` (no xdg-open there: the browser step fails quietly) and standard
// error sent to `err_path`; its pid (0 when it could not start) and the
// first line it printed.
struct Spawned {
    pid_t pid = 0;
    std::string line;
};

Spawned spawn_program(const std::vector<std::string>& args, const std::string& dir, const std::string& err_path) {
    Spawned out;
    int out_pipe[2];
    if (pipe(out_pipe) != 0) return out;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = QUORVANE_BINARY;
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path_var = "PATH=" + dir;
    std::string tmp_var = "TMPDIR=" + dir;
    char* envp[] = {path_var.data(), tmp_var.data(), nullptr};
    if (posix_spawn(&out.pid, program.c_str(), &actions, nullptr, argv.data(), envp) != 0) out.pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    char ch;
    while (out.pid != 0 && ::read(out_pipe[0], &ch, 1) == 1 && ch != '\n') out.line += ch;
    ::close(out_pipe[0]);
    return out;
}

}  // namespace

// The program: "--serve 0" prints the port it really bound, at once through
// a pipe, and serves the profile corrected by the value checks. The work
// folder is private to the user.
TEST(server, program_serves_on_the_port_it_prints) {
    FrontEnd fe;
    TempDir tmp;
    const Spawned server = spawn_program({"--serve", "0", "--web", fe.web, "--set", "print.first_layer_height=0.9"},
                                         tmp.path, tmp / "stderr");
    ASSERT_NE(server.pid, 0);
    const pid_t pid = server.pid;
    const std::string& line = server.line;
    const std::string prefix = "Quorvane Studio on http://127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    ASSERT_EQ(line.back(), '/') << line;
    const int port = std::atoi(line.substr(prefix.size()).c_str());
    EXPECT_GT(port, 0) << line;

    Reply index = parse_reply(round_trip(static_cast<std::uint16_t>(port), "GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(index.body, "<p>studio</p>");
    Reply profile = parse_reply(round_trip(static_cast<std::uint16_t>(port), "GET /api/profile HTTP/1.1\r\n\r\n"));
    auto tree = parse_json(profile.body);
    ASSERT_TRUE(tree.ok()) << profile.body;
    const JsonValue* first = json_member(*json_member(*tree, "print"), "first_layer_height");
    ASSERT_NE(first, nullptr);
    EXPECT_LT(json_number_value(*first), 0.9);

    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    auto err = read_file(tmp / "stderr");
    EXPECT_EQ(err->rfind("  note: first_layer_height", 0), 0u) << *err;

    struct stat st;
    const std::string work = tmp / ("quorvane-" + std::to_string(geteuid()) + "/quorvane-studio");
    ASSERT_EQ(lstat(work.c_str(), &st), 0) << work;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
}

// ---------------------------------------------------------------------------
// The slice API, uploads and meshes.

namespace {

// A 10 mm cube as OBJ text: 8 vertices, 12 triangles.
const std::string kCubeObj =
    "v 0 0 0\nv 10 0 0\nv 10 10 0\nv 0 10 0\nv 0 0 10\nv 10 0 10\nv 10 10 10\nv 0 10 10\n"
    "f 1 3 2\nf 1 4 3\nf 5 6 7\nf 5 7 8\nf 1 2 6\nf 1 6 5\nf 2 3 7\nf 2 7 6\n"
    "f 3 4 8\nf 3 8 7\nf 4 1 5\nf 4 5 8\n";

// A server whose uploads go to a folder of the test's own.
struct Studio {
    FrontEnd fe;
    TempDir work;
    ServerState& state;
    explicit Studio(std::uint64_t reslice_limit = std::uint64_t(64) << 20,
                    std::uint64_t upload_bytes = kUploadStoreBytes, int slice_budget_ms = kSliceBudgetMs)
        : state(start_in(fe.web, work.path, reslice_limit, upload_bytes, slice_budget_ms)) {}

    // Everything is set before the server starts: its threads only read it.
    static ServerState& start_in(const std::string& web, const std::string& work_dir,
                                 std::uint64_t reslice_limit, std::uint64_t upload_bytes,
                                 int slice_budget_ms) {
        auto opened = open_server(make_default_config(), 0, web);
        EXPECT_TRUE(opened.ok()) << opened.error();
        if (!opened) std::abort();
        ServerState* state = opened->release();
        state->work_dir = work_dir;
        state->reslice_limit = reslice_limit;
        state->uploads.max_bytes = upload_bytes;
        state->uploads.order.clear();
        state->uploads.bytes = 0;
        count_earlier_uploads(*state);
        state->slice_budget_ms = slice_budget_ms;
        std::thread([state] { accept_connections(*state); }).detach();
        return *state;
    }

    Reply post(const std::string& target, const std::string& body) const {
        return parse_reply(round_trip(state.port, "POST " + target + " HTTP/1.1\r\nContent-Length: " +
                                                      std::to_string(body.size()) + "\r\n\r\n" + body));
    }
    Reply get(const std::string& target) const {
        return parse_reply(round_trip(state.port, "GET " + target + " HTTP/1.1\r\n\r\n"));
    }
    // Uploads and returns the id the server gave.
    std::string upload(const std::string& name, const std::string& body) const {
        Reply r = post("/api/upload?name=" + name, body);
        EXPECT_EQ(r.status, "200 OK") << r.body;
        auto tree = parse_json(r.body);
        if (!tree) return "";
        const JsonValue* id = json_member(*tree, "id");
        return id ? id->text : "";
    }
    std::size_t stored_slices() {
        std::lock_guard<std::mutex> lock(state.slices.mutex);
        return state.slices.gcode.size();
    }
};

std::string error_of(const Reply& r) {
    auto tree = parse_json(r.body);
    if (!tree || !json_member(*tree, "error")) return "(no error: " + r.status + " " + r.body + ")";
    return json_member(*tree, "error")->text;
}

// The answer naming an upload that the store does not keep.
std::string not_kept(const std::string& id, const std::string& ext) {
    return "upload " + id + "." + ext + " is not kept here (only the newest " + std::to_string(kUploadStoreCount) +
           " are); upload the model again";
}

std::vector<std::string> notes_of(const JsonValue& reply) {
    std::vector<std::string> out;
    for (const JsonValue& n : json_member(*json_member(reply, "stats"), "notes")->items) out.push_back(n.text);
    return out;
}

// A slice reply without the stage timings, which differ from run to run.
std::string untimed(const Reply& r) {
    auto tree = parse_json(r.body);
    if (!tree) return "(not JSON: " + r.body + ")";
    JsonValue* stats = json_member(*tree, "stats");
    if (!stats) return r.body;
    for (const char* key : {"ms_emit", "ms_fill", "ms_slice", "ms_total", "ms_walls"})
        json_set_member(*stats, key, json_null());
    return write_json(*tree);
}

float f32_at(const std::string& bytes, std::size_t at) {
    float f;
    std::memcpy(&f, bytes.data() + at, 4);
    return f;
}

}  // namespace

TEST(server, slice_request_decoding) {
    struct Case {
        const char* label;
        std::string body;
        bool ok;
    };
    const Case cases[] = {
        {"object", R"({"id":"a1","ext":"stl","name":"m.stl"})", true},
        {"white space around", " \n\t{\"id\":\"a\",\"ext\":\"stl\",\"name\":\"\"}\r\n ", true},
        {"unknown keys skipped", R"({"x":[1,{}],"id":"a","y":null,"ext":"stl","name":"n"})", true},
        {"unknown key twice", R"({"x":[1,{}],"id":"a","x":null,"ext":"stl","name":"n"})", false},
        {"overrides", R"({"id":"a","ext":"stl","name":"n","overrides":{"print.walls":3}})", true},
        {"array of 3", R"(["a","stl","n"])", true},
        {"array of 4", R"(["a","stl","n",{"print.walls":3}])", true},
        {"array of 2", R"(["a","stl"])", false},
        {"array of 5", R"(["a","stl","n",{},1])", false},
        {"array with null overrides", R"(["a","stl","n",null])", false},
        {"overrides null", R"({"id":"a","ext":"stl","name":"n","overrides":null})", false},
        {"overrides an array", R"({"id":"a","ext":"stl","name":"n","overrides":[]})", false},
        {"no name", R"({"id":"a","ext":"stl"})", false},
        {"no id", R"({"ext":"stl","name":"n"})", false},
        {"no ext", R"({"id":"a","name":"n"})", false},
        {"id twice", R"({"id":"a","id":"a","ext":"stl","name":"n"})", false},
        {"overrides twice", R"({"id":"a","ext":"stl","name":"n","overrides":{},"overrides":{}})", false},
        {"id a number", R"({"id":1,"ext":"stl","name":"n"})", false},
        {"name null", R"({"id":"a","ext":"stl","name":null})", false},
        {"a string", R"("a")", false},
        {"empty body", "", false},
        {"trailing characters", R"({"id":"a","ext":"stl","name":"n"} x)", false},
        {"two values", R"({"id":"a","ext":"stl","name":"n"}{})", false},
        {"bad JSON in a skipped key", R"({"id":"a","ext":"stl","name":"n","x":[1,]})", false},
    };
    for (const Case& c : cases) {
        auto r = parse_slice_request(c.body);
        EXPECT_EQ(r.ok(), c.ok) << c.label << ": " << (r ? "" : r.error());
    }

    auto r = parse_slice_request(R"(["id9","obj","Cube \u00e9",{"b":1,"a":"x","b":2}])");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->id, "id9");
    EXPECT_EQ(r->ext, "obj");
    EXPECT_EQ(r->name, "Cube \xC3\xA9");
    EXPECT_EQ(write_json(r->overrides), R"({"a":"x","b":2})");  // the last "b" kept
    auto plain = parse_slice_request(R"({"id":"a","ext":"stl","name":"n"})");
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->overrides, json_object());
    auto missing = parse_slice_request(R"({"id":"a","ext":"stl"})");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "missing field `name` at line 1 column 22");
    auto type = parse_slice_request("3");
    ASSERT_FALSE(type.ok());
    EXPECT_EQ(type.error(), "invalid type: integer `3`, expected struct SliceRequest at line 1 column 1");
}

TEST(server, names_hashes_and_override_texts) {
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
    EXPECT_EQ(hex_name(0), "0");
    EXPECT_EQ(hex_name(0xfULL), "f");
    EXPECT_EQ(hex_name(0x0abcULL), "abc");
    EXPECT_EQ(hex_name(0xffffffffffffffffULL), "ffffffffffffffff");
    EXPECT_EQ(make_slice_id("x1", "foobar"), "x1-85944171f73967e8");
    EXPECT_EQ(make_upload_id(fnv1a_64(""), "a"), hex_name(0xcbf29ce484222325ULL ^ 0xaf63dc4c8601ec8cULL));

    for (const char* s : {"a", "Z9", "0", "abcXYZ019"}) EXPECT_TRUE(is_plain_name(s)) << s;
    for (const char* s : {"", "a/b", "a\\b", "a.b", "a b", "a-b", "\xC3\xA9", "..", "%2e"})
        EXPECT_FALSE(is_plain_name(s)) << s;

    struct Case {
        const char* json;
        const char* text;
    };
    const Case cases[] = {
        {"0.2", "0.2"}, {"\"0.2\"", "0.2"}, {"true", "true"},   {"false", "false"},
        {"null", "null"}, {"3", "3"},       {"-4", "-4"},       {"\"grid\"", "grid"},
        {"\"\"", ""},   {"[1, \"a\"]", "[1,\"a\"]"},            {"{\"b\": 1, \"a\": [ ]}", "{\"a\":[],\"b\":1}"},
    };
    for (const Case& c : cases) {
        auto v = parse_json(c.json);
        ASSERT_TRUE(v.ok()) << c.json;
        EXPECT_EQ(override_value_text(*v), c.text) << c.json;
    }
}

TEST(server, statistics_are_a_sorted_tree_with_null_for_non_finite) {
    SliceStats st;
    st.source = "cube.obj";
    st.triangles = 12;
    st.objects = 1;
    st.layers = 50;
    st.size = {10, 10.5, std::numeric_limits<double>::infinity()};
    st.moves = 7;
    st.grams = 1.25;
    st.secs = std::numeric_limits<double>::quiet_NaN();
    st.collisions = 2;
    st.per_feature = {{"Outer wall", 3.5}, {"Sparse infill", -std::numeric_limits<double>::infinity()}};
    st.notes = {"b note", "a note"};
    EXPECT_EQ(write_json(make_stats_value(st)),
              "{\"collisions\":2,\"cruise_fraction\":0.0,\"extrude_mm\":0.0,\"filament_mm\":0.0,"
              "\"grams\":1.25,\"layers\":50,\"makeup_mm3\":0.0,\"moves\":7,\"ms_emit\":0.0,\"ms_fill\":0.0,"
              "\"ms_slice\":0.0,\"ms_total\":0.0,\"ms_walls\":0.0,\"notes\":[\"b note\",\"a note\"],"
              "\"objects\":1,\"per_feature\":[[\"Outer wall\",3.5],[\"Sparse infill\",null]],\"secs\":null,"
              "\"size\":[10.0,10.5,null],\"source\":\"cube.obj\",\"spiralled_layers\":0,\"travel_mm\":0.0,"
              "\"triangles\":12}");
}

TEST(server, upload_extensions) {
    struct Case {
        const char* name;
        const char* ext;
    };
    const Case cases[] = {
        {"model.stl", "stl"},   {"part.STL", "stl"},     {"part.Obj", "obj"},       {"a.3MF", "3mf"},
        {"a.GCode", "gcode"},   {"noext", "stl"},        {".hidden", "stl"},        {"..", "stl"},
        {".", "stl"},           {"", "stl"},             {"/", "stl"},              {"a.", ""},
        {"...", ""},            {"a.tar.gz", "gz"},      {"dir.obj/model", "stl"},  {"dir.stl\\part.obj", "obj"},
        {"c:\\x\\y.3mf", "3mf"}, {"a/b.obj/", "obj"},    {"a/b.obj/.", "obj"},      {"x.obj/..", "stl"},
        {"\xC3\xA9.\xC3\x89", "\xC3\x89"},
    };
    for (const Case& c : cases) EXPECT_EQ(upload_extension(c.name), c.ext) << c.name;
}

TEST(server, uploads_are_stored_under_their_hash) {
    Studio s;
    struct Case {
        std::string query;  // after "/api/upload"
        std::string body;
        std::string name, ext;
    };
    const std::vector<Case> cases = {
        {"", "solid x", "model.stl", "stl"},
        {"?name=", "solid x", "", "stl"},
        {"?name=Part.STL", "solid x", "Part.STL", "stl"},
        {"?name=cube.Obj", kCubeObj, "cube.Obj", "obj"},
        {"?name=noext", "n", "noext", "stl"},
        {"?name=.hidden", "h", ".hidden", "stl"},
        {"?name=..", "d", "..", "stl"},
        {"?name=my%20dir%5Cplate.3mf", "zip", "my dir\\plate.3mf", "3mf"},
        {"?name=old.gcode", "G1 X1\n", "old.gcode", "gcode"},
        {"?name=empty.stl", "", "empty.stl", "stl"},
    };
    for (const Case& c : cases) {
        Reply r = s.post("/api/upload" + c.query, c.body);
        ASSERT_EQ(r.status, "200 OK") << c.query << " " << r.body;
        EXPECT_EQ(r.content_type, "application/json");
        const std::string id = make_upload_id(fnv1a_64(c.body), c.name);
        EXPECT_EQ(r.body, "{\"bytes\":" + std::to_string(c.body.size()) + ",\"ext\":\"" + c.ext + "\",\"id\":\"" + id +
                              "\",\"name\":" + json_quote(c.name) + "}")
            << c.query;
        const std::string file = s.work / (id + "." + c.ext);
        auto stored = read_file(file);
        ASSERT_TRUE(stored.ok()) << c.query;
        EXPECT_EQ(*stored, c.body) << c.query;
        struct stat st;
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.query;
    }
    for (const char* name : {"a.", "a.gz", "a.stl.zip", "x.obj%5C..."}) {
        Reply r = s.post(std::string("/api/upload?name=") + name, "x");
        EXPECT_EQ(r.status, "400 Bad Request") << name;
        EXPECT_EQ(error_of(r), "only STL, OBJ, 3MF and GCODE can be opened") << name;
    }
    // One file under two names: two ids, two files.
    EXPECT_NE(s.upload("a.stl", "same"), s.upload("b.stl", "same"));
    // Nothing but the uploads themselves was left in the folder.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(s.work.path)) {
        ++files;
        EXPECT_EQ(entry.path().filename().string().find(".XXX"), std::string::npos);
    }
    EXPECT_EQ(files, cases.size() + 2);
}

TEST(server, upload_ids_drop_leading_zeros_and_replace_links) {
    Studio s;
    // A name that, with the body, hashes to a value below 2^60.
    std::string name;
    for (int i = 0; name.empty(); ++i) {
        std::string candidate = "n" + std::to_string(i) + ".stl";
        if ((fnv1a_64("z") ^ fnv1a_64(candidate)) >> 60 == 0) name = candidate;
    }
    const std::string id = s.upload(name, "z");
    EXPECT_LT(id.size(), 16u);
    EXPECT_NE(id.front(), '0');
    EXPECT_EQ(id, hex_name(fnv1a_64("z") ^ fnv1a_64(name)));

    // A link planted where the upload goes is replaced, never written through.
    TempDir elsewhere;
    ASSERT_TRUE(write_file(elsewhere / "victim", "keep").ok());
    const std::string target = s.work / (make_upload_id(fnv1a_64("new"), "l.stl") + ".stl");
    ASSERT_EQ(symlink((elsewhere / "victim").c_str(), target.c_str()), 0);
    EXPECT_EQ(s.upload("l.stl", "new"), make_upload_id(fnv1a_64("new"), "l.stl"));
    EXPECT_EQ(*read_file(elsewhere / "victim"), "keep");
    struct stat st;
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(*read_file(target), "new");
}

TEST(server, uploads_go_to_their_file_as_they_arrive_and_other_bodies_stay_small) {
    Studio s;
    std::string body(std::size_t(4) << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
    Client c(s.state.port);
    c.send("POST /api/upload?name=big.stl HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    const std::size_t half = body.size() / 2;
    c.send(body.substr(0, half));
    // Half the body is on disk, in a draft, before the rest is sent.
    std::uintmax_t on_disk = 0;
    for (int i = 0; i < 500 && on_disk < half; ++i) {
        for (const auto& entry : std::filesystem::directory_iterator(s.work.path))
            if (entry.path().filename().string().rfind("draft.", 0) == 0) on_disk = entry.file_size();
        if (on_disk < half) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(on_disk, half);
    c.send(body.substr(half));
    Reply r = parse_reply(c.read_all());
    ASSERT_EQ(r.status, "200 OK") << r.body;
    const std::string id = make_upload_id(fnv1a_64(body), "big.stl");
    EXPECT_EQ(r.body, R"({"bytes":4194304,"ext":"stl","id":")" + id + R"(","name":"big.stl"})");
    EXPECT_TRUE(*read_file(s.work / (id + ".stl")) == body);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(s.work.path)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);

    // Any other body is held in memory, so it may be 1 MiB at most.
    const std::string at_limit(kHeldBodyLimit, ' ');
    EXPECT_EQ(s.post("/api/slice", at_limit).status, "400 Bad Request");
    // One byte more is not waited for: answered 413 at once, before the
    // connection closes.
    Client over(s.state.port);
    over.send("POST /api/slice HTTP/1.1\r\nContent-Length: " + std::to_string(kHeldBodyLimit + 1) + "\r\n\r\n");
    Reply refused = parse_reply(over.read_all());
    EXPECT_EQ(refused.status, "413 Payload Too Large");
    EXPECT_EQ(refused.body, "{\"error\":\"request body too large: 1048577 bytes, over the 1048576 taken here\"}");
}

TEST(server, the_store_keeps_the_newest_slices_and_a_dropped_one_is_not_found) {
    SliceStore store;
    store.max_bytes = 10;
    for (const char* id : {"a", "b", "c"}) store_slice(store, id, "G1\n;");
    EXPECT_FALSE(find_slice(store, "a"));
    store_slice(store, "b", "G0\n;");  // now the newest
    store_slice(store, "d", "G28;");
    EXPECT_FALSE(find_slice(store, "c"));
    EXPECT_EQ(*find_slice(store, "b"), "G0\n;");
    EXPECT_EQ(store.bytes, 8u);
    // One slice over the whole bound is kept alone: its client fetches it next.
    store_slice(store, "e", std::string(20, 'x'));
    EXPECT_EQ(store.order, std::list<std::string>{"e"});
    EXPECT_EQ(store.bytes, 20u);

    Studio s;
    {
        std::lock_guard<std::mutex> lock(s.state.slices.mutex);
        s.state.slices.max_count = 2;
    }
    const std::string id = s.upload("cube.obj", kCubeObj);
    std::vector<std::string> slice_ids;
    for (const char* height : {"0.12", "0.16", "0.2"}) {
        Reply r = s.post("/api/slice", R"({"id":")" + id + R"(","ext":"obj","name":"Cube","overrides":)" +
                                           R"({"print.layer_height":)" + height + "}}");
        ASSERT_EQ(r.status, "200 OK") << r.body;
        slice_ids.push_back(json_member(*parse_json(r.body), "gcode")->text);
    }
    Reply dropped = s.get("/api/gcode/" + slice_ids[0]);
    EXPECT_EQ(dropped.status, "404 Not Found");
    EXPECT_EQ(dropped.body, "no such slice");
    for (std::size_t i = 1; i < slice_ids.size(); ++i) EXPECT_EQ(s.get("/api/gcode/" + slice_ids[i]).status, "200 OK");
    EXPECT_EQ(s.stored_slices(), 2u);
}

TEST(server, the_upload_store_keeps_the_newest_and_names_a_dropped_upload) {
    auto files_in = [](const std::string& dir) {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
        return n;
    };
    {
        Studio s;
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < kUploadStoreCount + 6; ++i)
            ids.push_back(s.upload("cube" + std::to_string(i) + ".obj", kCubeObj));
        EXPECT_EQ(files_in(s.work.path), kUploadStoreCount);
        // The oldest six are gone from disk and named as such by both routes.
        for (std::size_t i = 0; i < 6; ++i) {
            EXPECT_FALSE(path_exists(s.work / (ids[i] + ".obj"))) << i;
            EXPECT_EQ(error_of(s.get("/api/mesh?id=" + ids[i] + "&ext=obj")), not_kept(ids[i], "obj")) << i;
        }
        EXPECT_EQ(error_of(s.post("/api/slice", R"({"id":")" + ids[0] + R"(","ext":"obj","name":"c"})")),
                  not_kept(ids[0], "obj"));
        // The newest answer.
        for (std::size_t i = 6; i < ids.size(); ++i)
            EXPECT_EQ(s.get("/api/mesh?id=" + ids[i] + "&ext=obj").status, "200 OK") << i;
        // Uploaded again, the oldest kept becomes the newest: the next upload
        // drops the one after it.
        EXPECT_EQ(s.upload("cube6.obj", kCubeObj), ids[6]);
        s.upload("one-more.obj", kCubeObj);
        EXPECT_TRUE(path_exists(s.work / (ids[6] + ".obj")));
        EXPECT_FALSE(path_exists(s.work / (ids[7] + ".obj")));
        EXPECT_EQ(files_in(s.work.path), kUploadStoreCount);
    }
    {
        // The byte budget: three cubes fit, and an upload over the whole
        // budget is still kept, alone.
        Studio s(std::uint64_t(64) << 20, 3 * kCubeObj.size());
        std::vector<std::string> ids;
        for (int i = 0; i < 5; ++i) ids.push_back(s.upload("cube" + std::to_string(i) + ".obj", kCubeObj));
        EXPECT_EQ(files_in(s.work.path), 3u);
        EXPECT_TRUE(path_exists(s.work / (ids[2] + ".obj")));
        EXPECT_FALSE(path_exists(s.work / (ids[1] + ".obj")));
        const std::string big = kCubeObj + std::string(4 * kCubeObj.size(), '\n');
        const std::string id = s.upload("big.obj", big);
        EXPECT_EQ(files_in(s.work.path), 1u);
        EXPECT_EQ(s.get("/api/mesh?id=" + id + "&ext=obj").status, "200 OK");
    }
    {
        // One file uploaded five times takes its size once: with two others
        // after it, all three fit the budget of three.
        Studio s(std::uint64_t(64) << 20, 3 * kCubeObj.size());
        std::string again;
        for (int i = 0; i < 5; ++i) again = s.upload("same.obj", kCubeObj);
        const std::string b = s.upload("b.obj", kCubeObj);
        const std::string c = s.upload("c.obj", kCubeObj);
        EXPECT_EQ(files_in(s.work.path), 3u);
        for (const std::string& id : {again, b, c}) EXPECT_TRUE(path_exists(s.work / (id + ".obj"))) << id;
    }
    {
        // Uploads an earlier run left behind count against the bounds of the
        // next: the oldest beyond them go when it starts, the rest stay.
        TempDir work;
        const std::pair<const char*, int> left[] = {
            {"a1.obj", 1}, {"b2.stl", 2}, {"c3.3mf", 3}, {"d4.gcode", 4}, {"e5.obj", 5}};
        for (const auto& [name, age] : left) {
            ASSERT_TRUE(write_file(work / name, kCubeObj).ok());
            std::filesystem::last_write_time(work / name, std::filesystem::file_time_type::clock::now() -
                                                             std::chrono::hours(10 - age));
        }
        ASSERT_TRUE(write_file(work / "notes.txt", "x").ok());
        ASSERT_TRUE(write_file(work / "draft.Ab3dEf", "x").ok());
        auto state = std::make_unique<ServerState>();
        state->work_dir = work.path;
        state->uploads.max_count = 3;
        count_earlier_uploads(*state);
        EXPECT_FALSE(path_exists(work / "a1.obj"));
        EXPECT_FALSE(path_exists(work / "b2.stl"));
        for (const char* kept : {"c3.3mf", "d4.gcode", "e5.obj", "notes.txt", "draft.Ab3dEf"})
            EXPECT_TRUE(path_exists(work / kept)) << kept;
        EXPECT_EQ(state->uploads.order.size(), 3u);
        EXPECT_EQ(state->uploads.bytes, 3 * kCubeObj.size());
        EXPECT_EQ(state->uploads.order.front().file, "c3.3mf");
    }
}

TEST(server, mesh_route) {
    Studio s;
    const std::string id = s.upload("cube.obj", kCubeObj);
    struct Case {
        std::string query;
        std::string error;
    };
    const std::vector<Case> errors = {
        {"?id=" + id, "need an id and an ext"},
        {"?ext=obj", "need an id and an ext"},
        {"", "need an id and an ext"},
        {"?id=" + id + "&ext=gcode", "a g-code file has no mesh to show"},
        {"?id=..%2Fx&ext=gcode", "a g-code file has no mesh to show"},
        {"?id=..%2Fx&ext=obj", "need an id and an ext"},
        {"?id=" + id + "&ext=", "need an id and an ext"},
        {"?id=" + id + "&ext=o.bj", "need an id and an ext"},
        {"?id=&ext=obj", "need an id and an ext"},
        {"?id=" + id + "&ext=stl", not_kept(id, "stl")},
        {"?id=" + id + "&ext=GCODE", not_kept(id, "GCODE")},
    };
    for (const Case& c : errors) {
        Reply r = s.get("/api/mesh" + c.query);
        EXPECT_EQ(r.status, "400 Bad Request") << c.query;
        EXPECT_EQ(error_of(r), c.error) << c.query;
    }

    Reply r = s.get("/api/mesh?id=" + id + "&ext=obj");
    ASSERT_EQ(r.status, "200 OK") << r.body;
    EXPECT_EQ(r.content_type, "model/stl");
    ASSERT_EQ(r.body.size(), 84u + 50u * 12u);
    EXPECT_EQ(r.body.substr(0, 80), std::string(80, '\0'));
    EXPECT_EQ(r.body.substr(80, 4), std::string("\x0c\0\0\0", 4));
    double lo[3] = {1e9, 1e9, 1e9}, hi[3] = {-1e9, -1e9, -1e9};
    for (std::size_t t = 0; t < 12; ++t) {
        const std::size_t at = 84 + 50 * t;
        EXPECT_EQ(r.body.substr(at, 12), std::string(12, '\0')) << t;
        EXPECT_EQ(r.body.substr(at + 48, 2), std::string(2, '\0')) << t;
        for (std::size_t k = 0; k < 9; ++k) {
            double v = f32_at(r.body, at + 12 + 4 * k);
            lo[k % 3] = std::min(lo[k % 3], v);
            hi[k % 3] = std::max(hi[k % 3], v);
        }
    }
    // The default bed is 256 mm square: the cube sits in its middle, on z 0.
    EXPECT_EQ(lo[0], 123.0);
    EXPECT_EQ(hi[0], 133.0);
    EXPECT_EQ(lo[1], 123.0);
    EXPECT_EQ(hi[1], 133.0);
    EXPECT_EQ(lo[2], 0.0);
    EXPECT_EQ(hi[2], 10.0);
}

// A preview sends back at most state.mesh_view_triangles; a larger model is
// refused with its count, four at once as one.
TEST(server, mesh_previews_are_capped_in_triangles) {
    Studio s;
    const std::string id = s.upload("cube.obj", kCubeObj);
    s.state.mesh_view_triangles = 11;
    std::vector<std::thread> four;
    std::vector<Reply> replies(4);
    for (std::size_t i = 0; i < 4; ++i)
        four.emplace_back([&, i] { replies[i] = s.get("/api/mesh?id=" + id + "&ext=obj"); });
    for (std::thread& t : four) t.join();
    for (const Reply& r : replies) {
        EXPECT_EQ(r.status, "400 Bad Request");
        EXPECT_EQ(error_of(r), "that model has 12 triangles, more than the 11 a preview is sent with; it can "
                               "still be sliced");
    }
    s.state.mesh_view_triangles = 12;
    EXPECT_EQ(s.get("/api/mesh?id=" + id + "&ext=obj").body.size(), 84u + 50u * 12u);
}

// Slices and previews take turns: with every turn taken, one waits for a
// turn to come free, and past its wait is told to try again.
TEST(server, heavy_jobs_wait_for_a_turn_or_are_told_to_retry) {
    Studio s;
    const std::string id = s.upload("cube.obj", kCubeObj);
    const std::string mesh = "/api/mesh?id=" + id + "&ext=obj";
    auto set_running = [&](int n) {
        {
            std::lock_guard<std::mutex> lock(s.state.heavy_mutex);
            s.state.heavy_running = n;
        }
        s.state.heavy_done.notify_all();
    };
    set_running(kMaxHeavyJobs);
    s.state.heavy_wait_ms = 100;
    const std::string busy = "busy: 2 slices or previews are running and others are waiting; try again in a minute";
    Reply r = s.get(mesh);
    EXPECT_EQ(r.status, "503 Service Unavailable");
    EXPECT_EQ(error_of(r), busy);
    r = s.post("/api/slice", R"({"id":")" + id + R"(","ext":"obj","name":"c"})");
    EXPECT_EQ(r.status, "503 Service Unavailable");
    EXPECT_EQ(error_of(r), busy);
    // A turn that comes free within the wait is taken.
    s.state.heavy_wait_ms = 20000;
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        set_running(kMaxHeavyJobs - 1);
    });
    EXPECT_EQ(s.get(mesh).status, "200 OK");
    later.join();
    set_running(0);
}

TEST(server, slice_requests) {
    Studio s;
    const std::string id = s.upload("cube.obj", kCubeObj);
    const std::string request = R"({"id":")" + id + R"(","ext":"obj","name":"Cube"})";
    Reply first = s.post("/api/slice", request);
    ASSERT_EQ(first.status, "200 OK") << first.body;
    EXPECT_EQ(first.content_type, "application/json");
    auto reply = parse_json(first.body);
    ASSERT_TRUE(reply.ok()) << first.body;
    ASSERT_EQ(reply->keys, (std::vector<std::string>{"gcode", "stats"}));
    const std::string slice_id = json_member(*reply, "gcode")->text;
    const JsonValue& stats = *json_member(*reply, "stats");
    EXPECT_EQ(json_member(stats, "source")->text, "Cube");
    EXPECT_EQ(json_member(stats, "triangles")->uint, 12u);
    EXPECT_EQ(stats.keys.size(), 22u);

    // The text fetched is the text stored, and it names the slice.
    Reply fetched = s.get("/api/gcode/" + slice_id);
    ASSERT_EQ(fetched.status, "200 OK");
    EXPECT_EQ(slice_id, make_slice_id(id, fetched.body));
    EXPECT_EQ(fetched.body, *find_slice(s.state.slices, slice_id));

    // The base profile unchanged: the same as a slice done here.
    Config base = make_default_config();
    std::vector<std::string> check_notes = check_print_values(base);
    auto direct = slice_plate(base, {*load_mesh(s.work / (id + ".obj"))}, "Cube", {});
    ASSERT_TRUE(direct.ok()) << direct.error();
    EXPECT_EQ(fetched.body, direct->gcode);

    // The same request again: the same slice, one entry.
    const std::size_t stored = s.stored_slices();
    Reply again = s.post("/api/slice", " [\"" + id + "\", \"obj\", \"Cube\"] ");
    EXPECT_EQ(json_member(*parse_json(again.body), "gcode")->text, slice_id);
    EXPECT_EQ(s.stored_slices(), stored);

    // 0.2 as a number and as a string are one setting; true and null apply.
    auto slice_with = [&](const std::string& overrides) {
        return s.post("/api/slice", R"({"id":")" + id + R"(","ext":"obj","name":"Cube","overrides":)" + overrides + "}");
    };
    Reply number = slice_with(R"({"print.layer_height":0.2})");
    Reply text = slice_with(R"({"print.layer_height":"0.2"})");
    ASSERT_EQ(number.status, "200 OK") << number.body;
    EXPECT_EQ(untimed(number), untimed(text));
    EXPECT_NE(json_member(*parse_json(number.body), "gcode")->text, slice_id);
    EXPECT_EQ(slice_with(R"({"print.ironing":true,"print.solid_angle":null})").status, "200 OK");
    // A repeated key keeps its last value.
    EXPECT_EQ(untimed(slice_with(R"({"print.layer_height":"x","print.layer_height":0.2})")), untimed(number));

    // The notes of the value checks come first, then the slicer's own.
    Reply noted = slice_with(R"({"print.infill":0.9,"print.first_layer_height":0.9})");
    ASSERT_EQ(noted.status, "200 OK") << noted.body;
    Config checked = make_default_config();
    ASSERT_TRUE(apply_set_override(checked, "print.infill", "0.9").ok());
    ASSERT_TRUE(apply_set_override(checked, "print.first_layer_height", "0.9").ok());
    std::vector<std::string> want = check_print_values(checked);
    ASSERT_EQ(want.size(), 2u);
    auto own = slice_plate(checked, {*load_mesh(s.work / (id + ".obj"))}, "Cube", {});
    ASSERT_TRUE(own.ok());
    want.insert(want.end(), own->stats.notes.begin(), own->stats.notes.end());
    EXPECT_EQ(notes_of(*parse_json(noted.body)), want);

    // A refused override stores nothing, though one before it was applied.
    const std::size_t before = s.stored_slices();
    Reply refused = slice_with(R"({"print.layer_height":0.12,"print.zzz":1})");
    EXPECT_EQ(refused.status, "400 Bad Request");
    EXPECT_EQ(error_of(refused), "no such setting: print.zzz");
    EXPECT_EQ(error_of(slice_with(R"({"nowhere.x":1})")), "no such section: nowhere");
    EXPECT_EQ(s.stored_slices(), before);

    const std::vector<std::string> malformed = {
        R"({"id":")" + id + R"(","ext":"obj","name":"Cube","overrides":null})",
        R"({"id":")" + id + R"(","ext":"obj"})",
        R"({"id":")" + id + R"(","id":")" + id + R"(","ext":"obj","name":"Cube"})",
        R"({"id":"a/b","ext":"obj","name":"Cube"})",
        R"({"id":"a\\b","ext":"obj","name":"Cube"})",
        R"({"id":"a.b","ext":"obj","name":"Cube"})",
        R"({"id":"","ext":"obj","name":"Cube"})",
        R"({"id":")" + id + R"(","ext":"o/bj","name":"Cube"})",
        R"({"id":")" + id + R"(","ext":"","name":"Cube"})",
        "not json",
    };
    for (const std::string& body : malformed) {
        Reply r = s.post("/api/slice", body);
        EXPECT_EQ(r.status, "400 Bad Request") << body;
        EXPECT_EQ(error_of(r), "malformed slice request") << body;
    }
    // A file that is not there is named before anything is loaded.
    EXPECT_EQ(error_of(s.post("/api/slice", R"({"id":"abc","ext":"stl","name":"n"})")), not_kept("abc", "stl"));
    EXPECT_EQ(s.stored_slices(), before);
}

TEST(server, a_slice_past_its_time_budget_is_an_error_and_stores_nothing) {
    Studio s(std::uint64_t(64) << 20, kUploadStoreBytes, 0);
    const std::string id = s.upload("cube.obj", kCubeObj);
    Reply r = s.post("/api/slice", R"({"id":")" + id + R"(","ext":"obj","name":"Cube"})");
    EXPECT_EQ(r.status, "400 Bad Request");
    EXPECT_EQ(error_of(r), "slicing took longer than 0 s and was stopped");
    EXPECT_EQ(s.stored_slices(), 0u);
}

TEST(server, gcode_uploads_are_re_emitted) {
    Studio s;
    const std::string cube = s.upload("cube.obj", kCubeObj);
    Reply sliced = s.post("/api/slice", R"({"id":")" + cube + R"(","ext":"obj","name":"Cube"})");
    ASSERT_EQ(sliced.status, "200 OK") << sliced.body;
    const std::string gcode = s.get("/api/gcode/" + json_member(*parse_json(sliced.body), "gcode")->text).body;

    const std::string id = s.upload("cube.gcode", gcode);
    Reply again = s.post("/api/slice", R"({"id":")" + id + R"(","ext":"gcode","name":"Old"})");
    ASSERT_EQ(again.status, "200 OK") << again.body;
    auto reply = parse_json(again.body);
    EXPECT_EQ(json_member(*json_member(*reply, "stats"), "source")->text, "Old");
    auto direct = reslice_gcode(make_default_config(), gcode, "Old");
    ASSERT_TRUE(direct.ok());
    const std::string slice_id = json_member(*reply, "gcode")->text;
    EXPECT_EQ(slice_id, make_slice_id(id, direct->gcode));
    EXPECT_EQ(s.get("/api/gcode/" + slice_id).body, direct->gcode);

    // The same letters in upper case are a mesh file's extension.
    Reply upper = s.post("/api/slice", R"({"id":")" + id + R"(","ext":"GCODE","name":"Old"})");
    EXPECT_EQ(error_of(upper), not_kept(id, "GCODE"));

    // Text that is not UTF-8, and a file over the re-slice limit.
    const std::string bad = s.upload("bad.gcode", "G1 X1 E1 ; \xff\n");
    EXPECT_EQ(error_of(s.post("/api/slice", R"({"id":")" + bad + R"(","ext":"gcode","name":"b"})")),
              "stream did not contain valid UTF-8");
    for (std::uint64_t limit : {gcode.size() - 1, gcode.size()}) {
        Studio small(limit);
        ASSERT_EQ(small.upload("cube.gcode", gcode), id);
        Reply r = small.post("/api/slice", R"({"id":")" + id + R"(","ext":"gcode","name":"Old"})");
        if (limit < gcode.size())
            EXPECT_EQ(error_of(r), "that g-code file is over " + std::to_string(limit) +
                                       " bytes, too large to re-slice here; re-slice it from the command line");
        else
            EXPECT_EQ(r.status, "200 OK") << r.body;
    }
}

// Slices on their connection threads side by side; run under ThreadSanitizer
// too.
TEST(server, parallel_slices) {
    Studio s;
    const std::string id = s.upload("cube.obj", kCubeObj);
    const char* heights[] = {"0.12", "0.16", "0.2", "0.24", "0.28", "0.12", "0.2", "0.28"};
    std::vector<std::string> ids(std::size(heights));
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < std::size(heights); ++i)
        clients.emplace_back([&, i] {
            Reply r = s.post("/api/slice", R"({"id":")" + id + R"(","ext":"obj","name":"Cube","overrides":)" +
                                               R"({"print.layer_height":)" + heights[i] + "}}");
            auto tree = parse_json(r.body);
            if (r.status == "200 OK" && tree) ids[i] = json_member(*tree, "gcode")->text;
        });
    for (std::thread& t : clients) t.join();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ASSERT_FALSE(ids[i].empty()) << heights[i];
        EXPECT_EQ(ids[i], make_slice_id(id, s.get("/api/gcode/" + ids[i]).body));
    }
    EXPECT_EQ(ids[0], ids[5]);
    EXPECT_EQ(ids[2], ids[6]);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_EQ(s.stored_slices(), 5u);
}

namespace {

// The model text of one object made of `count` copies of one triangle,
// generated as the archive reads it: hundreds of MiB that deflate to about
// a megabyte, never held whole.
struct RepeatedTriangles {
    static constexpr std::string_view kHead =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\"><resources>"
        "<object id=\"1\" type=\"model\"><mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"/>"
        "<vertex x=\"10\" y=\"0\" z=\"0\"/><vertex x=\"0\" y=\"10\" z=\"0\"/></vertices><triangles>";
    static constexpr std::string_view kTriangle = "<triangle v1=\"0\" v2=\"1\" v3=\"2\"/>";
    static constexpr std::string_view kTail =
        "</triangles></mesh></object></resources><build><item objectid=\"1\"/></build></model>\n";
    std::uint64_t count = 0;
    std::uint64_t at = 0;

    std::uint64_t size() const { return kHead.size() + count * kTriangle.size() + kTail.size(); }
    // Up to `n` bytes from `at` on.
    std::size_t read(char* out, std::size_t n) {
        std::size_t done = 0;
        while (done < n && at < size()) {
            std::string_view part;
            std::uint64_t from = at;
            if (from < kHead.size()) {
                part = kHead.substr(from);
            } else if ((from -= kHead.size()) < count * kTriangle.size()) {
                part = kTriangle.substr(from % kTriangle.size());
            } else {
                part = kTail.substr(from - count * kTriangle.size());
            }
            const std::size_t take = std::min(part.size(), n - done);
            std::memcpy(out + done, part.data(), take);
            done += take;
            at += take;
        }
        return done;
    }

    static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* gen = static_cast<RepeatedTriangles*>(self);
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            gen->at = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return static_cast<zip_int64_t>(gen->read(static_cast<char*>(data), static_cast<std::size_t>(len)));
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = gen->size();
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR: {
            zip_error_t e;
            zip_error_init_with_code(&e, ZIP_ER_INTERNAL);
            const zip_int64_t n = zip_error_to_data(&e, data, len);
            zip_error_fini(&e);
            return n;
        }
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            return -1;
        }
    }
};

// Writes the 3MF of RepeatedTriangles, its model entry deflated.
bool write_repeated_3mf(const std::string& path, std::uint64_t count) {
    RepeatedTriangles gen;
    gen.count = count;
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (za == nullptr) return false;
    zip_source_t* src = zip_source_function(za, &RepeatedTriangles::callback, &gen);
    const zip_int64_t index = src ? zip_file_add(za, "3D/3dmodel.model", src, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0 || zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1) != 0) {
        if (src && index < 0) zip_source_free(src);
        zip_discard(za);
        return false;
    }
    return zip_close(za) == 0;
}

}  // namespace

// A small file over the triangle budget: refused with one line naming the
// count and the limit, on the command line in a fraction of the memory its
// mesh would take, and in the server by both routes that load it.
TEST(server_heavy, a_3mf_over_the_triangle_budget_is_refused_in_bounded_memory) {
    TempDir dir;
    const std::uint64_t count = kMaxMeshTriangles + 7;
    const std::string path = dir / "dense.3mf";
    ASSERT_TRUE(write_repeated_3mf(path, count));
    auto bytes = read_file(path);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_LT(bytes->size(), std::size_t(4) << 20);
    const std::string refusal = too_many_triangles(count).message;

    const std::string err = dir / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string out = dir / "out.gcode";
    const char* argv[] = {QUORVANE_BINARY, path.c_str(), "-o", out.c_str(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, QUORVANE_BINARY, &actions, nullptr, const_cast<char* const*>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_file(err).value(), "quorvane: " + refusal + "\n");
    // Peak resident size in KiB: the text is counted, not kept, so it stays
    // far below the 1 GiB the mesh would take (or the 373 MB of its text).
    EXPECT_LT(usage.ru_maxrss, 256L << 10);

    Studio s;
    const std::string id = s.upload("dense.3mf", *bytes);
    EXPECT_EQ(error_of(s.get("/api/mesh?id=" + id + "&ext=3mf")), refusal);
    EXPECT_EQ(error_of(s.post("/api/slice", R"({"id":")" + id + R"(","ext":"3mf","name":"d"})")), refusal);
}

// Four previews at once of a model under the slicing budget but over the
// preview cap are refused as the file is read: the server's peak memory
// stays far below the mesh (8 million triangles, 700 MB) any of them would
// have built.
TEST(server_heavy, four_large_previews_at_once_stay_in_bounded_memory) {
    TempDir dir;
    const std::uint64_t count = 8'000'000;
    const std::string model = dir / "dense.3mf";
    ASSERT_TRUE(write_repeated_3mf(model, count));
    auto bytes = read_file(model);
    ASSERT_TRUE(bytes.ok()) << bytes.error();

    FrontEnd fe;
    const Spawned server = spawn_program({"--serve", "0", "--web", fe.web}, dir.path, "/dev/null");
    ASSERT_NE(server.pid, 0);
    const pid_t pid = server.pid;
    const std::string& line = server.line;
    const std::string prefix = "Quorvane Studio on http://127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const auto port = static_cast<std::uint16_t>(std::atoi(line.substr(prefix.size()).c_str()));

    Reply up = parse_reply(round_trip(port, "POST /api/upload?name=dense.3mf HTTP/1.1\r\nContent-Length: " +
                                                std::to_string(bytes->size()) + "\r\n\r\n" + *bytes));
    ASSERT_EQ(up.status, "200 OK") << up.body;
    const std::string id = make_upload_id(fnv1a_64(*bytes), "dense.3mf");
    std::vector<Reply> replies(4);
    std::vector<std::thread> four;
    for (Reply& r : replies)
        four.emplace_back([&, port] {
            r = parse_reply(round_trip(port, "GET /api/mesh?id=" + id + "&ext=3mf HTTP/1.1\r\n\r\n"));
        });
    for (std::thread& t : four) t.join();

    kill(pid, SIGTERM);
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
    for (const Reply& r : replies)
        EXPECT_EQ(error_of(r), "that model has 8000000 triangles, more than the 2000000 a preview is sent with; it "
                               "can still be sliced");
    // Peak resident size in KiB.
    EXPECT_LT(usage.ru_maxrss, 256L << 10);
}
