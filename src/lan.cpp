// The printer target and its TLS side; see lan.hpp. Sockets are plain POSIX
// ones: every address gets a non-blocking connect with its own deadline
// (a blocking connect to an absent host takes minutes on Linux), and the
// socket stays non-blocking: every OpenSSL call is driven by poll() against
// the deadline of its step. A blocking socket's receive time-out restarts
// with every byte, so a peer trickling one byte at a time could hold a read
// forever.
//
// The MQTT and FTP readers keep what they received beyond the current packet
// or line in the connection's buffer, and take new bytes through a source
// function, so that the same code runs on bytes from memory.
#include "lan.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <utility>
#include <vector>

#include "json.hpp"
#include "platform.hpp"
#include "text.hpp"

namespace {

constexpr std::string_view kPinsFile = "printer-pins.json";
constexpr std::string_view kThePrinter = "the printer";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";

// ---- printer target ----

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

std::string broker_host(const CloudSettings& settings, std::string_view region) {
    std::string r = ascii_lower(trim_ws(region));
    return r == "china" || r == "cn" ? settings.cloud_broker_host_cn : settings.cloud_broker_host_us;
}

void write_line(std::FILE* err, const std::string& line) {
    if (err == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), err);
    std::fflush(err);
}

Result<ResolvedPrinter> resolve_cloud(const PrinterOptions& opts, const CloudSettings& settings,
                                      const AccountPrinterLookup& find_printer, std::FILE* err) {
    auto session = load_session();
    if (!session) return session.take_error();
    // The broker needs the uid, so it is fetched before anything else, even
    // when the serial is given.
    if (session->uid.empty()) {
        auto uid = fetch_account_uid(settings, *session);
        if (!uid) return uid.take_error();
        session->uid = std::move(*uid);
        if (Status s = save_session(*session); !s) return s.take_error();
    }
    ResolvedPrinter out;
    if (given(opts.serial)) {
        out.target.serial = *opts.serial;
        out.label = kThePrinter;
    } else if (!given(opts.printer)) {
        return fail("which printer? Pass --printer NAME, or --serial if you know it");
    } else {
        auto printer = find_printer(*opts.printer);
        if (!printer) return printer.take_error();
        out.target.serial = printer->dev_id;
        out.label = printer->name;
    }
    out.target.host = broker_host(settings, session->region);
    out.target.password = session->token;
    out.target.user = "u_" + session->uid;
    out.target.cloud = true;
    write_line(err, "  through Bambu's cloud at " + out.target.host + "\n");
    return out;
}

Result<ResolvedPrinter> resolve_account_lan(const PrinterOptions& opts, const AccountPrinterLookup& find_printer,
                                            std::FILE* err) {
    auto printer = find_printer(*opts.printer);
    if (!printer) return printer.take_error();
    std::string host = given(opts.host) ? *opts.host : printer->dev_ip;
    if (host.empty())
        return fail("your account does not know where " + printer->name +
                    " is on this network. Pass --host with its address, which is on its screen under the "
                    "network settings");
    std::string code = given(opts.code) ? *opts.code : printer->dev_access_code;
    if (code.empty())
        return fail("no LAN access code for " + printer->name + ". It is on the printer's screen; pass --code");
    if (!printer->online)
        write_line(err, "  note: the account thinks " + printer->name +
                            " is offline. Trying anyway, since this goes over the LAN and not through them.\n");
    return ResolvedPrinter{make_lan_target(std::move(host), printer->dev_id, std::move(code)), printer->name};
}

// ---- pins file ----

std::string indent(int level) { return std::string(static_cast<std::size_t>(level) * 2, ' '); }

// Indented JSON: one element or member per line, two blanks per level;
// empty arrays and objects stay on one line.
void write_indented(const JsonValue& v, int level, std::string& out) {
    if (v.kind != JsonKind::Array && v.kind != JsonKind::Object) {
        out += write_json(v);
        return;
    }
    bool object = v.kind == JsonKind::Object;
    out += object ? '{' : '[';
    for (std::size_t i = 0; i < v.items.size(); ++i) {
        out += i == 0 ? "\n" : ",\n";
        out += indent(level + 1);
        if (object) {
            out += json_quote(v.keys[i]);
            out += ": ";
        }
        write_indented(v.items[i], level + 1, out);
    }
    if (!v.items.empty()) {
        out += '\n';
        out += indent(level);
    }
    out += object ? '}' : ']';
}

std::string certificate_changed_text(const CertDigest& expected, const CertDigest& got) {
    return "the printer's certificate changed. Expected " + format_fingerprint_hex(expected) + ", got " +
           format_fingerprint_hex(got) +
           ". If you factory reset it, delete the pin file and connect again; if you did not, something else is "
           "answering on that address";
}

// ---- TLS ----

// The reason of the oldest queued OpenSSL error, which names the cause
// rather than its consequences; the queue is emptied.
std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown TLS error";
    if (const char* reason = ERR_reason_error_string(code)) return reason;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// The text of a failed TLS call: a blocking socket's time-out, the peer's
// close (`closed`), a system error, or the oldest queued OpenSSL error.
std::string ssl_call_error_text(int ssl_error, int saved_errno, std::string_view closed) {
    switch (ssl_error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        ERR_clear_error();
        return os_error_text(saved_errno != 0 ? saved_errno : EAGAIN);
    case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        return std::string(closed);
    case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() != 0) return openssl_error_text();
        if (saved_errno != 0) return os_error_text(saved_errno);
        return std::string(closed);
    default: return openssl_error_text();
    }
}

std::optional<CertDigest> certificate_digest(X509* cert) {
    int len = i2d_X509(cert, nullptr);
    if (len <= 0) return std::nullopt;
    std::vector<unsigned char> der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    if (i2d_X509(cert, &p) != len) return std::nullopt;
    CertDigest digest;
    unsigned int size = 0;
    if (EVP_Digest(der.data(), der.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size())
        return std::nullopt;
    return digest;
}

// OpenSSL's certificate check on the LAN: the leaf's digest alone decides;
// intermediates, names and dates are not looked at. Against the stored pin,
// or else against the first certificate this command accepted.
int verify_pinned_server_cert(X509_STORE_CTX* store, void* arg) {
    auto* identity = static_cast<PinnedIdentity*>(arg);
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    std::optional<CertDigest> digest = leaf ? certificate_digest(leaf) : std::nullopt;
    if (!digest) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    std::lock_guard lock(identity->seen_mutex);
    const std::optional<CertDigest>& want = identity->expected ? identity->expected : identity->seen;
    if (want && *want != *digest) {
        // OpenSSL itself only says "certificate verify failed"; the session
        // carries our text out.
        if (auto* rejection = ssl ? static_cast<std::string*>(SSL_get_app_data(ssl)) : nullptr)
            *rejection = certificate_changed_text(*want, *digest);
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    identity->seen = *digest;
    return 1;
}

enum class HostKind { Unusable, Name, Address };

bool is_dns_label_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A host name as DNS writes one: dot-separated labels of 1 to 63 letters,
// digits, hyphens and underscores, no hyphen at either end of a label, at
// most 253 bytes, an optional final dot. A last label of digits alone is no
// name (the resolver would read "1.2.3" as an address).
bool is_dns_name(std::string_view s) {
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    if (s.empty() || s.size() > 253) return false;
    std::string_view label;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!is_dns_label_byte(c)) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (char c : label)
        if (c < '0' || c > '9') return true;
    return false;
}

HostKind host_kind(const std::string& host) {
    if (host.find('\0') != std::string::npos) return HostKind::Unusable;
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1)
        return HostKind::Address;
    return is_dns_name(host) ? HostKind::Name : HostKind::Unusable;
}

struct AddrInfoFree {
    void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

// One connect attempt bounded by `timeout_s`; the connected socket, still
// non-blocking, or the attempt's error text.
Result<int> connect_one(const addrinfo& ai, int timeout_s) {
    int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0) return fail(os_error_text(errno));
    auto give_up = [fd](int err) {
        ::close(fd);
        return fail(os_error_text(err));
    };
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return give_up(errno);
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return give_up(ETIMEDOUT);
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return give_up(errno);
            if (n > 0) break;
        }
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return give_up(errno);
        if (so_error != 0) return give_up(so_error);
    }
    return fd;
}

// The connected socket, or the text for the could-not-reach message.
Result<int> connect_socket(const std::string& host, std::uint16_t port, bool numeric, int timeout_s) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = numeric ? AI_NUMERICHOST : 0;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) return fail(rc == EAI_SYSTEM ? os_error_text(errno) : std::string(gai_strerror(rc)));
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    std::string last_error = "could not resolve to any addresses";
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        auto fd = connect_one(*ai, timeout_s);
        if (fd) return fd;
        last_error = fd.error();
    }
    return fail(std::move(last_error));
}

void set_socket_options(int fd, int timeout_s) {
    // Failures are ignored: the connection works without them.
    timeval tv{};
    tv.tv_sec = timeout_s;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

using Clock = std::chrono::steady_clock;

// Waits until the socket can do what OpenSSL asked for; false once the
// deadline has passed. A poll failure other than EINTR counts as ready: the
// next call reports the socket's error.
bool wait_for_socket(int fd, int ssl_error, Deadline deadline) {
    const short events = ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (n > 0 || (n < 0 && errno != EINTR)) return true;
    }
}

// How one OpenSSL call ended.
struct SslOutcome {
    bool ok = false;
    int ssl_error = SSL_ERROR_NONE;
    int saved_errno = 0;
    bool timed_out = false;
};

// Runs an OpenSSL call (returning 1 when done) on the session's
// non-blocking socket until it is done, fails, or the deadline passes.
template <class Call>
SslOutcome run_ssl(SSL* ssl, int fd, Deadline deadline, Call call) {
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int rc = call();
        if (rc == 1) return SslOutcome{true, SSL_ERROR_NONE, 0, false};
        const int ssl_error = SSL_get_error(ssl, rc);
        const int saved_errno = errno;
        if (ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE) {
            if (wait_for_socket(fd, ssl_error, deadline)) continue;
            ERR_clear_error();
            return SslOutcome{false, ssl_error, EAGAIN, true};
        }
        if (ssl_error == SSL_ERROR_SYSCALL && saved_errno == EINTR) continue;
        return SslOutcome{false, ssl_error, saved_errno, false};
    }
}

std::string handshake_error_text(SSL* ssl, int ssl_error, int saved_errno) {
    switch (ssl_error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_ZERO_RETURN:
    case SSL_ERROR_SYSCALL:
        return ssl_call_error_text(ssl_error, saved_errno, "the connection closed during the TLS handshake");
    default: {
        std::string text = openssl_error_text();
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK && verify != X509_V_ERR_APPLICATION_VERIFICATION)
            text += ": " + std::string(X509_verify_cert_error_string(verify));
        return text;
    }
    }
}

}  // namespace

Deadline deadline_in(int seconds) { return Clock::now() + std::chrono::seconds(seconds); }

PrinterTarget make_lan_target(std::string host, std::string serial, std::string code) {
    return PrinterTarget{std::move(host), std::move(serial), std::move(code), "bblp", false};
}

Result<ResolvedPrinter> resolve_printer_target(const PrinterOptions& opts, const CloudSettings& settings,
                                               const AccountPrinterLookup& find_printer, std::FILE* err) {
    if (opts.cloud) return resolve_cloud(opts, settings, find_printer, err);
    if (opts.printer) return resolve_account_lan(opts, find_printer, err);
    if (!opts.host || !opts.code)
        return fail("which printer? Either --printer NAME (see `quorvane printers`), or --host, --serial and "
                    "--code for one with no account attached");
    if (!given(opts.serial))
        return fail("--host and --code also need --serial. The serial is the MQTT topic the printer listens on, "
                    "and there is nothing to guess it from");
    return ResolvedPrinter{make_lan_target(*opts.host, *opts.serial, *opts.code), std::string(kThePrinter)};
}

std::string format_fingerprint_hex(const CertDigest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (std::uint8_t b : digest) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

Result<std::string> get_pins_path() {
    auto dir = user_state_path();
    if (!dir) return fail("no config directory on this system");
    return *dir + "/" + std::string(kPinsFile);
}

Result<std::optional<CertDigest>> read_pin(std::string_view pins_text, std::string_view serial) {
    auto pins = parse_json(pins_text);
    if (!pins) return pins.take_error();
    const JsonValue* value = json_member(*pins, serial);
    if (value == nullptr || value->kind != JsonKind::String || value->text.size() != 64)
        return std::optional<CertDigest>();
    CertDigest digest;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        int hi = hex_digit(value->text[2 * i]);
        int lo = hex_digit(value->text[2 * i + 1]);
        if (hi < 0 || lo < 0) return fail(std::string(kInvalidDigit));
        digest[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return std::optional<CertDigest>(digest);
}

std::string pins_text_with(std::optional<std::string_view> old_text, std::string_view serial,
                           const CertDigest& digest) {
    JsonValue pins = json_object();
    if (old_text) {
        auto old = parse_json(*old_text);
        if (old && old->kind == JsonKind::Object) pins = std::move(*old);
    }
    json_set_member(pins, std::string(serial), json_string(format_fingerprint_hex(digest)));
    std::string out;
    write_indented(pins, 0, out);
    return out;
}

Result<PrinterTls> build_tls_config(const std::string& host, const std::string& serial, bool cloud,
                                    const std::string& ca_file) {
    auto verifier = std::make_shared<PinnedIdentity>();
    if (!cloud) {
        auto path = get_pins_path();
        if (!path) return path.take_error();
        // An unreadable file is no pin; a readable one must be JSON.
        if (auto text = read_file(*path)) {
            auto pin = read_pin(*text, serial);
            if (!pin) return pin.take_error();
            verifier->expected = *pin;
        }
    }
    ERR_clear_error();
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (raw == nullptr) return fail("TLS setup failed: " + openssl_error_text());
    // The configuration keeps the verifier alive: OpenSSL holds a bare
    // pointer to it.
    std::shared_ptr<SSL_CTX> config(raw, [keep = verifier](SSL_CTX* ctx) { SSL_CTX_free(ctx); });
    // Set here rather than trusting the system's openssl.cnf.
    if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1)
        return fail("TLS setup failed: " + openssl_error_text());
    // OpenSSL ignores a verify callback's refusal unless the peer is verified.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    if (cloud) {
        if (SSL_CTX_set_default_verify_paths(raw) != 1) return fail("TLS setup failed: " + openssl_error_text());
        if (!ca_file.empty() && SSL_CTX_load_verify_locations(raw, ca_file.c_str(), nullptr) != 1)
            return fail("TLS setup failed: " + openssl_error_text());
    } else {
        SSL_CTX_set_cert_verify_callback(raw, verify_pinned_server_cert, verifier.get());
    }
    return PrinterTls{host, serial, std::move(config), std::move(verifier), cloud};
}

TlsConnection::TlsConnection(TlsConnection&& o) noexcept
    : ssl(std::move(o.ssl)), fd(std::exchange(o.fd, -1)), timeout_s(o.timeout_s), config(std::move(o.config)),
      rejection(std::move(o.rejection)) {}

TlsConnection& TlsConnection::operator=(TlsConnection&& o) noexcept {
    if (this != &o) {
        ssl.reset();
        if (fd >= 0) ::close(fd);
        ssl = std::move(o.ssl);
        fd = std::exchange(o.fd, -1);
        timeout_s = o.timeout_s;
        config = std::move(o.config);
        rejection = std::move(o.rejection);
    }
    return *this;
}

TlsConnection::~TlsConnection() {
    ssl.reset();
    if (fd >= 0) ::close(fd);
}

Result<TlsConnection> connect_tls(const PrinterTls& tls, std::uint16_t port, int timeout_s) {
    // A printer that closes its end must not kill the process on our next
    // write.
    std::signal(SIGPIPE, SIG_IGN);
    const HostKind kind = host_kind(tls.host);
    if (kind == HostKind::Unusable) return fail(tls.host + " is not a usable host name or address");
    if (!tls.config) return fail("TLS setup failed: no TLS configuration");

    TlsConnection conn;
    conn.config = tls.config;
    conn.rejection = std::make_unique<std::string>();
    ERR_clear_error();
    conn.ssl.reset(SSL_new(tls.config.get()));
    SSL* ssl = conn.ssl.get();
    if (ssl == nullptr) return fail("TLS setup failed: " + openssl_error_text());
    SSL_set_app_data(ssl, conn.rejection.get());
    // No server name indication for an address: it names hosts only.
    if (kind == HostKind::Name && SSL_set_tlsext_host_name(ssl, tls.host.c_str()) != 1)
        return fail("TLS setup failed: " + openssl_error_text());
    if (tls.cloud) {
        int ok = kind == HostKind::Name ? SSL_set1_host(ssl, tls.host.c_str())
                                        : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), tls.host.c_str());
        if (ok != 1) return fail("TLS setup failed: " + openssl_error_text());
    }
    SSL_set_connect_state(ssl);

    auto fd = connect_socket(tls.host, port, kind == HostKind::Address, timeout_s);
    if (!fd)
        return fail("could not reach " + tls.host + ":" + std::to_string(port) + " (" + fd.error() +
                    "). Is the printer on, on this network, and is LAN mode enabled on its screen?");
    conn.fd = *fd;
    conn.timeout_s = timeout_s;
    set_socket_options(conn.fd, timeout_s);
    if (SSL_set_fd(ssl, conn.fd) != 1) return fail("TLS setup failed: " + openssl_error_text());
    return conn;
}

Result<TlsConnection> connect_and_handshake(const PrinterTls& tls, std::uint16_t port, int timeout_s) {
    auto conn = connect_tls(tls, port, timeout_s);
    if (!conn) return conn;
    // Timed from the end of the connect, which has a time-out of its own for
    // every address it tries.
    const Deadline deadline = deadline_in(timeout_s);
    SSL* ssl = conn->ssl.get();
    const SslOutcome done = run_ssl(ssl, conn->fd, deadline, [ssl] { return SSL_connect(ssl); });
    if (done.ok) return conn;
    std::string text = conn->rejection->empty() ? handshake_error_text(ssl, done.ssl_error, done.saved_errno)
                                                : *conn->rejection;
    ERR_clear_error();
    constexpr std::string_view kPrefix = "unexpected error: ";
    if (text.compare(0, kPrefix.size(), kPrefix) == 0) text.erase(0, kPrefix.size());
    // The system's text alone names no printer.
    if (done.timed_out && conn->rejection->empty())
        text += " during the TLS handshake with " + tls.host + ":" + std::to_string(port);
    // Dropping the connection closes the socket.
    return fail(std::move(text));
}

Result<bool> record_certificate_pin(const PrinterTls& tls) {
    if (tls.cloud || !tls.verifier) return false;
    std::optional<CertDigest> seen;
    {
        std::lock_guard lock(tls.verifier->seen_mutex);
        seen = tls.verifier->seen;
    }
    if (!seen || tls.verifier->expected) return false;
    auto path = get_pins_path();
    if (!path) return path.take_error();
    if (auto dir = user_state_dir(); !dir) return dir.take_error();
    auto old = read_file(*path);
    std::optional<std::string_view> old_text;
    if (old) old_text = *old;
    if (Status s = write_file_atomic(*path, pins_text_with(old_text, tls.serial, *seen), false); !s)
        return s.take_error();
    return true;
}

// ---- reading and writing ----

namespace {

// The text of a failed TLS read, write or close. When a first write ran the
// handshake and the pin check refused the certificate, its own text wins
// over OpenSSL's "certificate verify failed".
std::string tls_failure_text(const TlsConnection& conn, int ssl_error, int saved_errno) {
    if (conn.rejection && !conn.rejection->empty()) {
        ERR_clear_error();
        return *conn.rejection;
    }
    return ssl_call_error_text(ssl_error, saved_errno, "the connection was closed");
}

// OpenSSL 3 reports a TCP close without a closing alert as this error rather
// than as the end of the stream.
bool is_unexpected_eof(unsigned long code) {
    return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// Appends what one read from `source` brought to `buffer`.
ReadChunk read_into(std::string& buffer, const ByteSource& source, std::size_t size) {
    const std::size_t old = buffer.size();
    buffer.resize(old + size);
    ReadChunk chunk = source(buffer.data() + old, size);
    // A read of no bytes is the end of the stream, whatever the source says.
    if (chunk.end == ReadChunk::End::Data && chunk.size == 0) chunk.end = ReadChunk::End::Closed;
    buffer.resize(old + (chunk.end == ReadChunk::End::Data ? std::min(chunk.size, size) : 0));
    return chunk;
}

}  // namespace

ReadChunk read_tls_some(TlsConnection& conn, char* buf, std::size_t capacity, Deadline deadline) {
    using End = ReadChunk::End;
    SSL* ssl = conn.ssl.get();
    if (ssl == nullptr) return ReadChunk{End::Failed, 0, "no TLS session"};
    std::size_t n = 0;
    const SslOutcome done = run_ssl(ssl, conn.fd, deadline, [&] { return SSL_read_ex(ssl, buf, capacity, &n); });
    if (done.ok) return ReadChunk{End::Data, n, {}};
    if (done.timed_out) return ReadChunk{End::TimedOut, 0, tls_failure_text(conn, done.ssl_error, EAGAIN)};
    if (done.ssl_error == SSL_ERROR_ZERO_RETURN ||
        (done.ssl_error == SSL_ERROR_SSL && is_unexpected_eof(ERR_peek_error())) ||
        (done.ssl_error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && done.saved_errno == 0)) {
        ERR_clear_error();
        return ReadChunk{End::Closed, 0, {}};
    }
    if (done.ssl_error == SSL_ERROR_SYSCALL && (done.saved_errno == EAGAIN || done.saved_errno == EWOULDBLOCK))
        return ReadChunk{End::TimedOut, 0, tls_failure_text(conn, done.ssl_error, done.saved_errno)};
    return ReadChunk{End::Failed, 0, tls_failure_text(conn, done.ssl_error, done.saved_errno)};
}

Status write_tls_all(TlsConnection& conn, std::string_view bytes, Deadline deadline) {
    SSL* ssl = conn.ssl.get();
    if (ssl == nullptr) return fail("no TLS session");
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t n = 0;
        // A retried write passes the same bytes again, as OpenSSL wants.
        const SslOutcome out = run_ssl(ssl, conn.fd, deadline, [&] {
            return SSL_write_ex(ssl, bytes.data() + done, bytes.size() - done, &n);
        });
        if (!out.ok) return fail(tls_failure_text(conn, out.ssl_error, out.saved_errno));
        done += n;
    }
    return {};
}

Status flush_tls(TlsConnection& conn) {
    BIO* out = conn.ssl ? SSL_get_wbio(conn.ssl.get()) : nullptr;
    if (out == nullptr) return fail("no TLS session");
    ERR_clear_error();
    errno = 0;
    if (BIO_flush(out) != 1) return fail(errno != 0 ? os_error_text(errno) : openssl_error_text());
    return {};
}

// ---- MQTT ----

namespace {

constexpr std::size_t kMqttReadSize = 8192;
constexpr std::size_t kMqttMaxField = 65535;
constexpr std::size_t kMqttMaxBody = 268435455;
constexpr std::size_t kMqttMaxSubscribeTries = 8;
constexpr std::uint8_t kConnect = 1, kConnack = 2, kPublish = 3, kSubscribe = 8, kSuback = 9;

constexpr std::string_view kMqttTooLong = "an MQTT user name, password or topic is longer than 65535 bytes";
constexpr std::string_view kMqttMalformed = "the printer sent a malformed MQTT packet";
constexpr std::string_view kMqttClosed = "the printer closed the MQTT connection";
constexpr std::string_view kMqttStopped = "the printer stopped answering on MQTT";

void append_u16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}

// A 16-bit length and the bytes; false when the length does not fit.
bool append_mqtt_text(std::string& out, std::string_view text) {
    if (text.size() > kMqttMaxField) return false;
    append_u16(out, static_cast<std::uint16_t>(text.size()));
    out += text;
    return true;
}

std::string report_topic(const std::string& serial) { return "device/" + serial + "/report"; }
std::string request_topic(const std::string& serial) { return "device/" + serial + "/request"; }

}  // namespace

std::string encode_mqtt_packet(std::uint8_t type, std::uint8_t flags, std::string_view body) {
    std::string out;
    out.reserve(body.size() + 5);
    out += static_cast<char>(((type & 15) << 4) | (flags & 15));
    std::size_t left = body.size();
    do {
        auto byte = static_cast<std::uint8_t>(left & 0x7F);
        left >>= 7;
        if (left != 0) byte |= 0x80;
        out += static_cast<char>(byte);
    } while (left != 0);
    out += body;
    return out;
}

Result<std::string> encode_mqtt_connect(std::string_view client_id, std::string_view user,
                                        std::string_view password) {
    // Protocol name "MQTT", level 4, flags user name + password + clean
    // session, keep-alive 60 s.
    std::string body("\x00\x04MQTT\x04\xC2\x00\x3C", 10);
    if (!append_mqtt_text(body, client_id) || !append_mqtt_text(body, user) || !append_mqtt_text(body, password))
        return fail(std::string(kMqttTooLong));
    return encode_mqtt_packet(kConnect, 0, body);
}

Result<std::string> encode_mqtt_publish(std::string_view topic, std::string_view payload) {
    std::string body;
    if (!append_mqtt_text(body, topic)) return fail(std::string(kMqttTooLong));
    if (payload.size() > kMqttMaxBody - body.size())
        return fail("an MQTT packet cannot carry more than " + std::to_string(kMqttMaxBody) + " bytes");
    body += payload;
    return encode_mqtt_packet(kPublish, 0, body);
}

Result<std::string> encode_mqtt_subscribe(std::string_view topic, std::uint16_t packet_id) {
    std::string body;
    append_u16(body, packet_id);
    if (!append_mqtt_text(body, topic)) return fail(std::string(kMqttTooLong));
    body += '\0';  // QoS 0
    return encode_mqtt_packet(kSubscribe, 2, body);
}

std::optional<std::string> describe_connack_code(std::uint8_t code) {
    switch (code) {
    case 0: return std::nullopt;
    case 1: return "the printer refused MQTT protocol version 3.1.1";
    case 2: return "the printer rejected the client identifier";
    case 3: return "the printer's MQTT service is unavailable";
    case 4:
        return "wrong access code. It is on the printer's screen, under the network settings, and it changes when "
               "LAN mode is toggled";
    case 5: return "the printer refused authorisation. Check LAN mode is on";
    default: return "the printer refused the connection (code " + std::to_string(code) + ")";
    }
}

Result<MqttConnection> connect_mqtt(const PrinterTls& tls, const PrinterTarget& target, std::uint16_t port) {
    // Built first, so that a value too long for its field is refused before
    // anything goes out.
    auto hello = encode_mqtt_connect("quorvane-" + std::to_string(::getpid()), target.user, target.password);
    if (!hello) return hello.take_error();
    auto session = connect_and_handshake(tls, port, kMqttTimeoutS);
    if (!session) return session.take_error();
    MqttConnection conn{std::move(*session), {}, target.serial, 1};
    // Returning a failure drops the connection: no DISCONNECT, no alert.
    if (Status s = write_mqtt_bytes(conn, *hello); !s) return s.take_error();
    auto answer = read_mqtt_packet(conn);
    if (!answer) return answer.take_error();
    if (answer->type != kConnack || answer->body.size() < 2)
        return fail("the printer answered MQTT with something that was not a CONNACK");
    if (auto refused = describe_connack_code(static_cast<std::uint8_t>(answer->body[1]))) return fail(*refused);
    return conn;
}

Status write_mqtt_bytes(MqttConnection& conn, std::string_view bytes) {
    if (Status s = write_tls_all(conn.tls, bytes, deadline_in(conn.tls.timeout_s)); !s)
        return fail("MQTT write failed: " + s.error());
    if (Status s = flush_tls(conn.tls); !s) return fail("MQTT flush failed: " + s.error());
    return {};
}

Result<MqttPacket> read_mqtt_packet_from(std::string& buffer, const ByteSource& source) {
    for (;;) {
        // The remaining length starts at byte 1: up to four bytes, seven bits
        // each, lowest first.
        std::size_t length = 0;
        std::size_t length_bytes = 0;
        bool complete = false;
        for (std::size_t i = 1; i < buffer.size() && i <= 4; ++i) {
            auto byte = static_cast<std::uint8_t>(buffer[i]);
            length |= static_cast<std::size_t>(byte & 0x7F) << (7 * (i - 1));
            if ((byte & 0x80) == 0) {
                complete = true;
                length_bytes = i;
                break;
            }
            // Waiting would never end: no fifth length byte may follow.
            if (i == 4) return fail(std::string(kMqttMalformed));
        }
        if (complete && length > kMqttMaxPacketBytes)
            return fail("the printer sent an MQTT packet of " + std::to_string(length) + " bytes; more than " +
                        std::to_string(kMqttMaxPacketBytes) + " is refused");
        if (complete && buffer.size() - 1 - length_bytes >= length) {
            MqttPacket packet{static_cast<std::uint8_t>(static_cast<std::uint8_t>(buffer[0]) >> 4),
                              buffer.substr(1 + length_bytes, length)};
            buffer.erase(0, 1 + length_bytes + length);
            return packet;
        }
        ReadChunk chunk = read_into(buffer, source, kMqttReadSize);
        switch (chunk.end) {
        case ReadChunk::End::Data: break;
        case ReadChunk::End::Closed: return fail(std::string(kMqttClosed));
        case ReadChunk::End::TimedOut: return fail(std::string(kMqttStopped));
        case ReadChunk::End::Failed: return fail("MQTT read failed: " + chunk.error);
        }
    }
}

Result<MqttPacket> read_mqtt_packet(MqttConnection& conn) {
    const Deadline deadline = deadline_in(conn.tls.timeout_s);
    return read_mqtt_packet_from(conn.buffer, [&conn, deadline](char* buf, std::size_t capacity) {
        return read_tls_some(conn.tls, buf, capacity, deadline);
    });
}

Status subscribe_report(MqttConnection& conn) {
    const std::uint16_t id = conn.next_packet_id++;
    auto packet = encode_mqtt_subscribe(report_topic(conn.serial), id);
    if (!packet) return packet.take_error();
    if (Status s = write_mqtt_bytes(conn, *packet); !s) return s;
    // A report that comes before the acknowledgement is lost.
    for (std::size_t i = 0; i < kMqttMaxSubscribeTries; ++i) {
        auto got = read_mqtt_packet(conn);
        if (!got) return got.take_error();
        if (got->type == kSuback) return {};
    }
    return fail("the printer never acknowledged the subscription");
}

Status publish_request(MqttConnection& conn, std::string_view payload) {
    auto packet = encode_mqtt_publish(request_topic(conn.serial), payload);
    if (!packet) return packet.take_error();
    return write_mqtt_bytes(conn, *packet);
}

Result<std::optional<JsonValue>> wait_for_report(MqttConnection& conn, int seconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    // Checked between packets only: a read waits out the socket's own
    // receive time-out.
    while (Clock::now() < deadline) {
        auto packet = read_mqtt_packet(conn);
        if (!packet) {
            if (packet.error().find("stopped answering") != std::string::npos) return std::optional<JsonValue>();
            return packet.take_error();
        }
        // The topic is not compared: the report topic is the only one
        // subscribed.
        const std::string& body = packet->body;
        if (packet->type != kPublish || body.size() < 2) continue;
        const std::size_t topic_length =
            static_cast<std::size_t>(static_cast<std::uint8_t>(body[0])) << 8 | static_cast<std::uint8_t>(body[1]);
        if (topic_length + 2 > body.size()) continue;
        auto report = parse_json(std::string_view(body).substr(topic_length + 2));
        if (report) return std::optional<JsonValue>(std::move(*report));
    }
    return std::optional<JsonValue>();
}

void disconnect_mqtt(MqttConnection conn) {
    (void)write_mqtt_bytes(conn, kMqttDisconnect);
    // Going out of scope drops the session without a closing alert.
}

// ---- FTP ----

namespace {

constexpr std::size_t kFtpReadSize = 4096;

// Sends the closing alert; the data channel's end of a transfer. Done once
// the alert is out: the peer's own alert is not waited for here.
Status send_close_notify(TlsConnection& conn, Deadline deadline) {
    SSL* ssl = conn.ssl.get();
    const SslOutcome out = run_ssl(ssl, conn.fd, deadline, [ssl] { return SSL_shutdown(ssl) >= 0 ? 1 : -1; });
    if (!out.ok) return fail(tls_failure_text(conn, out.ssl_error, out.saved_errno));
    return flush_tls(conn);
}

// Reads until the peer closes its end, anything fails or the deadline
// passes; what arrives is of no interest.
void drain(TlsConnection& conn, Deadline deadline) {
    char buf[4096];
    while (read_tls_some(conn, buf, sizeof buf, deadline).end == ReadChunk::End::Data) {
    }
}

// Writes the project within the data channel's time-out plus a second per
// kFtpMinUploadBytesPerS, each piece within the time-out: a printer that
// takes the bytes ever more slowly cannot hold the upload open for long.
Status write_project(TlsConnection& data, std::string_view project) {
    const Deadline whole = deadline_in(data.timeout_s) +
                           std::chrono::seconds(project.size() / kFtpMinUploadBytesPerS);
    for (std::size_t at = 0; at < project.size(); at += kFtpUploadPieceBytes) {
        const Deadline piece = std::min(whole, deadline_in(data.timeout_s));
        if (Status s = write_tls_all(data, project.substr(at, kFtpUploadPieceBytes), piece); !s) return s;
    }
    return {};
}

// `s` without trailing Unicode white space.
std::string_view trim_end_ws(std::string_view s) {
    std::string_view t = trim_ws(s);
    if (t.empty()) return {};
    return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::uint16_t three_digit_code(std::string_view s) {
    return static_cast<std::uint16_t>((s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0'));
}

// A line that ends a reply: at least four bytes, a blank fourth.
bool is_last_line(std::string_view line) { return line.size() >= 4 && line[3] == ' '; }

// The data port of a passive-mode reply: the fifth number times 256 plus the
// sixth. The address the first four name is not used.
Result<std::uint16_t> passive_port(const std::string& text) {
    const std::size_t open = text.find('(');
    const std::size_t close = open == std::string::npos ? std::string::npos : text.find(')', open + 1);
    if (close == std::string::npos) return fail("could not read the passive-mode reply: " + text);
    const std::string_view inner = std::string_view(text).substr(open + 1, close - open - 1);
    std::vector<std::uint16_t> numbers;
    std::size_t pos = 0;
    while (auto n = parse_pasv_field(inner, pos)) numbers.push_back(*n);
    if (numbers.size() != 6)
        return fail("passive-mode reply had " + std::to_string(numbers.size()) + " numbers, want 6: " + text);
    return static_cast<std::uint16_t>(numbers[4] * 256 + numbers[5]);
}

}  // namespace

Result<std::string> read_ftp_line_from(std::string& buffer, const ByteSource& source) {
    std::size_t scanned = 0;
    for (;;) {
        const std::size_t lf = buffer.find('\n', scanned);
        if (std::min(lf, buffer.size()) > kFtpMaxLineBytes)
            return fail("the printer sent an FTP line longer than " + std::to_string(kFtpMaxLineBytes) + " bytes");
        if (lf != std::string::npos) {
            std::string line = utf8_lossy(std::string_view(buffer).substr(0, lf + 1));
            buffer.erase(0, lf + 1);
            line.resize(trim_end_ws(line).size());
            return line;
        }
        scanned = buffer.size();
        ReadChunk chunk = read_into(buffer, source, kFtpReadSize);
        switch (chunk.end) {
        case ReadChunk::End::Data: break;
        case ReadChunk::End::Closed: return fail("the printer closed the FTP connection");
        case ReadChunk::End::TimedOut:
        case ReadChunk::End::Failed: return fail("the printer stopped answering on FTP: " + chunk.error);
        }
    }
}

namespace {

ByteSource control_source(FtpControl& control, Deadline deadline) {
    return [&control, deadline](char* buf, std::size_t capacity) {
        return read_tls_some(control.tls, buf, capacity, deadline);
    };
}

}  // namespace

Result<FtpReply> read_ftp_reply_from(std::string& buffer, const ByteSource& source) {
    auto first = read_ftp_line_from(buffer, source);
    if (!first) return first.take_error();
    FtpReply reply;
    const std::string& head = *first;
    const bool numbered = head.size() >= 3 && is_digit(head[0]) && is_digit(head[1]) && is_digit(head[2]);
    if (numbered && is_last_line(head)) {
        reply.code = three_digit_code(head);
        reply.text = std::move(*first);
        return reply;
    }
    // No prefix when the first line is short or its first three bytes end
    // inside a character.
    const bool has_prefix =
        head.size() >= 3 && (head.size() == 3 || (static_cast<std::uint8_t>(head[3]) & 0xC0) != 0x80);
    const std::string prefix = has_prefix ? head.substr(0, 3) : std::string();
    if (numbered) reply.code = three_digit_code(head);
    reply.text = std::move(*first);
    for (;;) {
        auto line = read_ftp_line_from(buffer, source);
        if (!line) return line.take_error();
        if (reply.text.size() + 1 + line->size() > kFtpMaxReplyBytes)
            return fail("the printer sent an FTP reply longer than " + std::to_string(kFtpMaxReplyBytes) + " bytes");
        reply.text += '\n';
        reply.text += *line;
        if (is_last_line(*line) && (!has_prefix || line->compare(0, 3, prefix) == 0)) return reply;
    }
}

Result<FtpReply> read_ftp_reply(FtpControl& control) {
    return read_ftp_reply_from(control.buffer, control_source(control, deadline_in(control.tls.timeout_s)));
}

Result<FtpReply> send_ftp_command(FtpControl& control, std::string_view command,
                                  std::initializer_list<std::uint16_t> accepted) {
    // The command and its reply are one step.
    const Deadline deadline = deadline_in(control.tls.timeout_s);
    std::string wire(command);
    wire += "\r\n";
    if (Status s = write_tls_all(control.tls, wire, deadline); !s) return fail("FTP write failed: " + s.error());
    if (Status s = flush_tls(control.tls); !s) return fail("FTP flush failed: " + s.error());
    auto reply = read_ftp_reply_from(control.buffer, control_source(control, deadline));
    if (!reply) return reply;
    if (std::find(accepted.begin(), accepted.end(), reply->code) != accepted.end()) return reply;
    // The first word only: after PASS comes the access code.
    const std::string_view word = command.substr(0, command.find(' '));
    return fail("FTP " + std::string(word) + " refused: " + reply->text);
}

Status expect_transfer_complete(FtpControl& control) {
    auto reply = read_ftp_reply(control);
    if (!reply) return reply.take_error();
    if (reply->code != 226) return fail("FTP transfer complete: wanted 226, got " + reply->text);
    return {};
}

void quit_ftp(FtpControl control) {
    (void)send_ftp_command(control, "QUIT", {221, 226, 250});
    // Going out of scope drops the session without a closing alert.
}

std::optional<std::uint16_t> parse_pasv_field(std::string_view text, std::size_t& pos) {
    while (pos <= text.size()) {
        const std::size_t comma = text.find(',', pos);
        std::string_view field = text.substr(pos, comma == std::string_view::npos ? comma : comma - pos);
        pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        field = trim_ws(field);
        std::uint16_t value = 0;
        const char* end = field.data() + field.size();
        auto [ptr, ec] = std::from_chars(field.data(), end, value);
        if (!field.empty() && ec == std::errc() && ptr == end) return value;
    }
    return std::nullopt;
}

std::string format_upload_close_error(std::string_view error) {
    return "could not close the upload cleanly: " + std::string(error);
}

Status check_card_name(std::string_view card_name) {
    // A line end in the name would end "STOR" early and send the rest as a
    // command of its own.
    for (char c : card_name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return fail("the file name " + json_quote(card_name) +
                        " has a control character in it, which an FTP command cannot carry; rename the file");
    return {};
}

Status upload_to_card(const PrinterTls& tls, const std::string& access_code, const std::string& card_name,
                      std::string_view project, const std::string& label, std::FILE* out, std::uint16_t port,
                      const FtpUploadOptions& options) {
    if (Status s = check_card_name(card_name); !s) return s;

    auto session = connect_and_handshake(tls, port, options.control_timeout_s);
    if (!session) return session.take_error();
    // From here on, a failure drops every open channel without QUIT.
    FtpControl control{std::move(*session), {}};
    if (options.after_connect) {
        if (Status s = options.after_connect(); !s) return s;
    }
    auto greeting = read_ftp_reply(control);
    if (!greeting) return greeting.take_error();
    if (greeting->code != 220) return fail("FTP greeting: wanted 220, got " + greeting->text);
    // A 230 needs no password, but the printer gets one all the same.
    if (auto r = send_ftp_command(control, "USER bblp", {331, 230}); !r) return r.take_error();
    if (auto r = send_ftp_command(control, "PASS " + access_code, {230}); !r)
        return fail(r.error() + ". The access code is on the printer's screen");
    for (std::string_view command : {"PBSZ 0", "PROT P", "TYPE I"})
        if (auto r = send_ftp_command(control, command, {200}); !r) return r.take_error();

    write_line(out, "  uploading " + card_name + " to " + label + ", " +
                        fmt_fixed(static_cast<double>(project.size()) / 1e6, 1) + " MB\n");
    auto pasv = send_ftp_command(control, "PASV", {227});
    if (!pasv) return pasv.take_error();
    auto data_port = passive_port(pasv->text);
    if (!data_port) return data_port.take_error();
    auto data = connect_tls(tls, *data_port, options.data_timeout_s);
    if (!data) return data.take_error();
    // The printer's server refuses a data channel that does not resume the
    // control channel's TLS session.
    if (SSL_SESSION* resumed = SSL_get1_session(control.tls.ssl.get())) {
        SSL_set_session(data->ssl.get(), resumed);
        SSL_SESSION_free(resumed);
    }
    if (auto r = send_ftp_command(control, "STOR " + card_name, {125, 150}); !r) return r.take_error();

    if (Status s = write_project(*data, project); !s)
        return fail("upload failed part way through " + std::to_string(project.size()) + " bytes: " + s.error());
    // The handshake runs on the first write; an empty project writes nothing,
    // so it runs here or the channel could not be closed cleanly.
    if (!SSL_is_init_finished(data->ssl.get())) {
        SSL* ssl = data->ssl.get();
        const SslOutcome shook =
            run_ssl(ssl, data->fd, deadline_in(data->timeout_s), [ssl] { return SSL_do_handshake(ssl); });
        if (!shook.ok)
            return fail("upload failed part way through 0 bytes: " +
                        tls_failure_text(*data, shook.ssl_error, shook.saved_errno));
    }
    if (Status s = flush_tls(*data); !s) return fail("upload flush failed: " + s.error());
    if (Status s = send_close_notify(*data, deadline_in(data->timeout_s)); !s)
        return fail(format_upload_close_error(s.error()));
    drain(*data, deadline_in(data->timeout_s));
    *data = TlsConnection();  // closes the data socket before the final reply

    if (Status s = expect_transfer_complete(control); !s) return s;
    quit_ftp(std::move(control));
    write_line(out, "  on the card.\n");
    return {};
}
