/*
 * Tests for choosing a printer target, for the TLS connection with certificate pinning, and for
 * the pins file. TempConfig points the per-user config folder at a temporary directory, so
 * sessions and pins written by the code under test stay inside the test. TlsPeer is a scripted
 * loopback server. It shows certificates in a set order and records completed handshakes, SNI
 * names and HTTP request heads, and the tests compare those records with what the client reports.
 * FakeAccount stands in for the account lookup and records every name it is asked for. Connection
 * tests follow the same order of calls: build_tls_config, connect_and_handshake or connect_tls,
 * then record_certificate_pin.
 */
#include "lan.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud.hpp"
#include "cloud_standin.hpp"
#include "json.hpp"
#include "lan_peer.hpp"
#include "platform.hpp"

namespace {

using cloud_standin::closed_port;
using cloud_standin::EnvGuard;
using cloud_standin::TempDir;

// Points the per-user folder at a fresh temporary one for the test's length.
class TempConfig {
public:
    // Members are built in declaration order, so xdg_ exists before dir_ and before this body
    // changes the variable, and it is destroyed after the folder.
    TempConfig() { setenv("XDG_CONFIG_HOME", (dir_.path() + "/cfg").c_str(), 1); }
    // The folder the code under test writes into. The pins file lives here, and so does the
    // session file that a later test deletes.
    std::string state_dir() const { return dir_.path() + "/cfg/quorvane"; }
    std::string pins_file() const { return state_dir() + "/printer-pins.json"; }
    std::string scratch(const std::string& name) const { return dir_.path() + "/" + name; }
    // Writes the pins file, making its folder first.
    void write_pins(std::string_view text) const {
        // A failed ASSERT inside a void helper returns only from the helper; the calling test
        // carries on and fails on its own later checks.
        ASSERT_TRUE(user_state_dir().ok());
        ASSERT_TRUE(write_file(pins_file(), text));
    }
    std::string read_pins() const {
        auto text = read_file(pins_file());
        // A marker that cannot equal any expected JSON, so a missing file makes the comparison
        // fail visibly instead of matching an empty expectation.
        return text ? *text : "<unreadable>";
    }

private:
    EnvGuard xdg_{"XDG_CONFIG_HOME"};
    TempDir dir_;
};

// Returns only the permission bits. It returns 0 when stat fails, so a folder that was never made
// can never pass a 0700 check.
unsigned mode_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

using lan_peer::Capture;
using lan_peer::CtxFree;
using lan_peer::digest_of;
using lan_peer::hex_of;
using lan_peer::make_cert;
using lan_peer::TestCert;
using lan_peer::write_pem;

// ---- a scripted TLS peer ----

// Listens on a loopback address and serves every connection on its own
// thread, one after another: connection i presents certs[i] (the last one
// for any later connection). In HTTP mode it reads one request head and
// answers with a JSON body; otherwise it closes after the handshake.
class TlsPeer {
public:
    struct Options {
        std::string ip = "127.0.0.2";
        std::vector<const TestCert*> certs;
        // Passed to SSL_CTX_set_max_proto_version only when nonzero; a test passes TLS1_2_VERSION
        // to make the peer speak no higher than TLS 1.2.
        int max_version = 0;     // 0: the library's highest
        std::string http_body;   // empty: no HTTP
    };

    // Builds one server context per certificate, in order. A failure frees that context and
    // returns early, which leaves ctxs_ short, port_ at 0 and no thread, so ready() is false.
    explicit TlsPeer(Options options) : options_(std::move(options)) {
        for (const TestCert* c : options_.certs) {
            SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
            if (!ctx || SSL_CTX_use_certificate(ctx, c->cert.get()) != 1 ||
                SSL_CTX_use_PrivateKey(ctx, c->key.get()) != 1) {
                SSL_CTX_free(ctx);
                return;
            }
            if (options_.max_version) SSL_CTX_set_max_proto_version(ctx, options_.max_version);
            ctxs_.emplace_back(ctx);
        }
        // The port in addr stays zero, so bind lets the kernel pick a free port, and getsockname
        // reads the chosen one back into port_.
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, options_.ip.c_str(), &addr.sin_addr);
        socklen_t len = sizeof addr;
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 8) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        // Started last, once the socket listens and every context exists, because serve() reads
        // both without the mutex.
        thread_ = std::thread([this] { serve(); });
    }

    // serve() checks stop_ at least every 20 ms of polling, but a connection in progress finishes
    // first; its five-second socket time-outs limit how long join can wait.
    ~TlsPeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) close(listen_fd_);
    }

    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    // Usable only when the socket is bound and every certificate was loaded. A peer with no
    // certificates is never ready.
    bool ready() const { return port_ != 0 && ctxs_.size() == options_.certs.size() && !ctxs_.empty(); }
    std::uint16_t port() const { return port_; }

    // Waits until `n` connections were served; false when they never come.
    bool wait_served(int n) {
        // The predicate is checked under the mutex, and serve() notifies after each connection, so
        // a count reached before the call returns at once. Gives up after 30 seconds.
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return served_ >= n; });
    }
    int handshakes() {
        std::lock_guard lock(mutex_);
        return handshakes_;
    }
    std::vector<std::string> server_names() {
        std::lock_guard lock(mutex_);
        return server_names_;
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Handles one connection at a time on this thread; further clients wait in the backlog of 8.
    // index counts accepted connections. With certs {A, B}, connection 0 gets A, connection 1 gets
    // B, and connection 2 gets B again through the min.
    void serve() {
        int index = 0;
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // A 20 ms poll instead of a blocking accept, so a stop request is noticed without
            // another connection arriving.
            if (poll(&p, 1, 20) <= 0) continue;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Receive and send time-outs stop a client that goes quiet from holding the only
            // serving thread forever.
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            std::size_t which = std::min<std::size_t>(static_cast<std::size_t>(index++), ctxs_.size() - 1);
            serve_one(fd, ctxs_[which].get());
            close(fd);
            // served_ counts every accepted connection, including those whose handshake failed.
            // Tests compare it with handshakes_ to show that a client broke off a handshake.
            std::lock_guard lock(mutex_);
            ++served_;
            cv_.notify_all();
        }
    }

    void serve_one(int fd, SSL_CTX* ctx) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            {
                std::lock_guard lock(mutex_);
                ++handshakes_;
                server_names_.push_back(sni ? sni : "<none>");
            }
            if (!options_.http_body.empty()) answer_http(ssl);
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        // Clears this thread's OpenSSL error queue, so a failed handshake leaves no errors behind
        // for the next connection.
        ERR_clear_error();
    }

    // Reads until the blank line that ends the request head; any body is ignored. When the client
    // closes first, it returns with nothing recorded and no reply sent.
    void answer_http(SSL* ssl) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(head);
        }
        // Content-Length and Connection: close tell the client where the JSON body ends, and the
        // connection closes right after.
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(options_.http_body.size()) + "\r\nConnection: close\r\n\r\n" +
                            options_.http_body;
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    }

    Options options_;
    std::vector<std::unique_ptr<SSL_CTX, CtxFree>> ctxs_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int served_ = 0;
    int handshakes_ = 0;
    std::vector<std::string> server_names_;
    std::vector<std::string> requests_;
};

// The account stand-in for printer lookups: counts calls, answers from a
// list or fails with a fixed message.
struct FakeAccount {
    // asked records every name passed to the lookup, including names that fail, so tests can prove
    // the account was consulted exactly once or not at all.
    std::vector<Device> devices;
    std::vector<std::string> asked;

    // The function captures this, so the FakeAccount must outlive every call through it.
    AccountPrinterLookup lookup() {
        return [this](const std::string& name) -> Result<Device> {
            asked.push_back(name);
            for (const Device& d : devices)
                if (d.name == name) return d;
            // The list of known printers after "Have: " is always empty here, and the tests expect
            // exactly that text.
            return fail("no printer called \"" + name + "\" on this account. Have: ");
        };
    }
};

// Argument order is printer, host, serial, code, then the cloud flag; an empty optional stands for
// an option that was not passed.
PrinterOptions options(std::optional<std::string> printer, std::optional<std::string> host,
                       std::optional<std::string> serial, std::optional<std::string> code, bool cloud = false) {
    return PrinterOptions{std::move(printer), std::move(host), std::move(serial), std::move(code), cloud};
}

// Expected error texts, compared in full, so any change to the wording in the code under test
// breaks these tests.
const std::string kWhichPrinter =
    "which printer? Either --printer NAME (see `quorvane printers`), or --host, --serial and --code for one with "
    "no account attached";
const std::string kNeedSerial =
    "--host and --code also need --serial. The serial is the MQTT topic the printer listens on, and there is "
    "nothing to guess it from";
const std::string kCloudWhich = "which printer? Pass --printer NAME, or --serial if you know it";

// The expected message when a stored pin does not match: the stored digest first, then the one the
// peer showed.
std::string changed_text(const std::string& expected, const std::string& got) {
    return "the printer's certificate changed. Expected " + expected + ", got " + got +
           ". If you factory reset it, delete the pin file and connect again; if you did not, something else is "
           "answering on that address";
}

}  // namespace

// ---- printer target ----

TEST(lan, lan_target_takes_values_as_given) {
    // Values are kept exactly: spaces are not trimmed, an empty serial is accepted, and the user
    // is always "bblp" with the cloud flag off.
    EXPECT_EQ(make_lan_target(" h ", "", "c"), (PrinterTarget{" h ", "", "c", "bblp", false}));
}

// Without --printer the account is never asked and nothing goes to the error stream. The serial
// message appears only when host and code are both present. For example "no code" (host and serial
// only) gets kWhichPrinter, while "no serial" (host and code) gets kNeedSerial.
TEST(lan, account_less_road_cases) {
    struct Case {
        const char* name;
        PrinterOptions opts;
        std::string error;  // empty: succeeds with the given values
    };
    const Case cases[] = {
        {"all three", options({}, "192.168.1.9", "01S00", "1234"), ""},
        {"empty host and code pass on", options({}, "", " 01S00 ", ""), ""},
        {"no options", options({}, {}, {}, {}), kWhichPrinter},
        {"no code", options({}, "h", "01S00", {}), kWhichPrinter},
        {"no host", options({}, {}, "01S00", "c"), kWhichPrinter},
        {"no serial", options({}, "h", {}, "c"), kNeedSerial},
        {"empty serial", options({}, "h", "", "c"), kNeedSerial},
    };
    for (const Case& c : cases) {
        FakeAccount account;
        Capture err;
        auto got = resolve_printer_target(c.opts, CloudSettings{}, account.lookup(), err.stream());
        EXPECT_TRUE(account.asked.empty()) << c.name;
        EXPECT_EQ(err.text(), "") << c.name;
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
            // Compared against make_lan_target of the raw values, so an empty host and code, and a
            // serial padded with spaces, pass through unchanged.
            EXPECT_EQ(got->target, make_lan_target(*c.opts.host, *c.opts.serial, *c.opts.code)) << c.name;
            EXPECT_EQ(got->label, "the printer") << c.name;
        } else {
            ASSERT_FALSE(got.ok()) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
        }
    }
}

// Judging by the expected targets, a Device's second, fifth and sixth values become the serial,
// access code and host. The fourth value is the online flag.
TEST(lan, account_lan_road_cases) {
    const Device online{"Shop A1", "SER-A", "N2S", true, "acc-a", "10.0.0.5"};
    const Device offline_bare{"Attic", "SER-B", "N1", false, "", ""};
    const Device offline_known{"Cellar", "SER-C", "C12", false, "acc-c", "10.0.0.7"};
    const std::string offline_note = " is offline. Trying anyway, since this goes over the LAN and not through them.\n";
    struct Case {
        const char* name;
        PrinterOptions opts;
        std::string error;
        PrinterTarget target;
        std::string note;
    };
    const Case cases[] = {
        {"the account's values", options("Shop A1", {}, {}, {}), "", {"10.0.0.5", "SER-A", "acc-a", "bblp", false}, ""},
        {"--host wins, account code", options("Shop A1", "192.168.0.2", {}, {}), "",
         {"192.168.0.2", "SER-A", "acc-a", "bblp", false}, ""},
        {"--code wins, --serial ignored", options("Shop A1", "", "OTHER", "mine"), "",
         {"10.0.0.5", "SER-A", "mine", "bblp", false}, ""},
        {"offline without address", options("Attic", {}, {}, "c"),
         "your account does not know where Attic is on this network. Pass --host with its address, which is on its "
         "screen under the network settings",
         {}, ""},
        {"offline without code", options("Attic", "h", {}, ""),
         "no LAN access code for Attic. It is on the printer's screen; pass --code", {}, ""},
        {"offline with both given", options("Attic", "h", {}, "c"), "", {"h", "SER-B", "c", "bblp", false},
         "  note: the account thinks Attic" + offline_note},
        {"offline but known", options("Cellar", {}, {}, {}), "", {"10.0.0.7", "SER-C", "acc-c", "bblp", false},
         "  note: the account thinks Cellar" + offline_note},
        {"lookup failure", options("Nope", "h", "s", "c"), "no printer called \"Nope\" on this account. Have: ", {},
         ""},
    };
    for (const Case& c : cases) {
        FakeAccount account{{online, offline_bare, offline_known}, {}};
        Capture err;
        auto got = resolve_printer_target(c.opts, CloudSettings{}, account.lookup(), err.stream());
        // The lookup is asked exactly once, with the --printer name, whether it succeeds or fails.
        EXPECT_EQ(account.asked, std::vector<std::string>{*c.opts.printer}) << c.name;
        // The offline note is written only when an offline printer still resolves; every failing
        // case leaves the stream empty.
        EXPECT_EQ(err.text(), c.note) << c.name;
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
            EXPECT_EQ(got->target, c.target) << c.name;
            EXPECT_EQ(got->label, *c.opts.printer) << c.name;
        } else {
            ASSERT_FALSE(got.ok()) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
        }
    }
}

// Each region is saved as the session before resolving. A region that trims and lower-cases to
// "cn" or "china" picks the CN broker; anything else, including empty, "cn-1" and "chinese", picks
// the US one.
TEST(lan, cloud_road_chooses_the_broker_by_region_and_uses_the_session) {
    TempConfig config;
    CloudSettings settings;
    settings.cloud_broker_host_cn = "cn.broker.test";
    settings.cloud_broker_host_us = "us.broker.test";
    const std::pair<const char*, const char*> regions[] = {
        {"China", "cn.broker.test"}, {"cn", "cn.broker.test"},  {" \tCN \n", "cn.broker.test"},
        {"cHiNa ", "cn.broker.test"}, {"", "us.broker.test"},  {"cn-1", "us.broker.test"},
        {"c n", "us.broker.test"},   {"us", "us.broker.test"}, {"chinese", "us.broker.test"},
    };
    for (const auto& [region, broker] : regions) {
        ASSERT_TRUE(save_session(Session{"tok \"1\"", " 42 ", region}));
        FakeAccount account;
        Capture err;
        auto got = resolve_printer_target(options({}, "ignored", "SER-9", "ignored", true), settings,
                                          account.lookup(), err.stream());
        ASSERT_TRUE(got.ok()) << region << ": " << got.error();
        // The session token becomes the password and the user is "u_" followed by the stored uid
        // exactly as saved, spaces included. --host and --code are ignored.
        EXPECT_EQ(got->target, (PrinterTarget{broker, "SER-9", "tok \"1\"", "u_ 42 ", true})) << region;
        EXPECT_EQ(got->label, "the printer");
        EXPECT_TRUE(account.asked.empty());
        EXPECT_EQ(err.text(), std::string("  through Bambu's cloud at ") + broker + "\n");
    }
}

// On the cloud road the account supplies only the serial, so an offline printer with no address or
// code still resolves.
TEST(lan, cloud_road_looks_up_by_name_and_ignores_the_lan_details) {
    TempConfig config;
    ASSERT_TRUE(save_session(Session{"tok", "7", "us"}));
    // Offline, no address and no access code: none of it matters here.
    FakeAccount account{{{"Attic", "SER-B", "N1", false, "", ""}}, {}};
    // The second set passes an empty --serial together with --printer, and the name lookup still
    // runs.
    for (const PrinterOptions& opts : {options("Attic", {}, {}, {}, true), options("Attic", "h", "", "c", true)}) {
        Capture err;
        auto got = resolve_printer_target(opts, CloudSettings{}, account.lookup(), err.stream());
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(got->target, (PrinterTarget{CloudSettings{}.cloud_broker_host_us, "SER-B", "tok", "u_7", true}));
        EXPECT_EQ(got->label, "Attic");
        EXPECT_EQ(err.text(), "  through Bambu's cloud at " + CloudSettings{}.cloud_broker_host_us + "\n");
    }

    struct Case {
        const char* name;
        PrinterOptions opts;
        std::string error;
    };
    // With no usable serial and no printer name, the fixed question comes back before any lookup,
    // and nothing is written to the error stream.
    const Case failures[] = {
        {"neither serial nor printer", options({}, "h", {}, "c", true), kCloudWhich},
        {"both empty", options("", {}, "", {}, true), kCloudWhich},
        {"lookup fails", options("Nope", {}, {}, {}, true), "no printer called \"Nope\" on this account. Have: "},
    };
    for (const Case& c : failures) {
        Capture err;
        auto got = resolve_printer_target(c.opts, CloudSettings{}, account.lookup(), err.stream());
        ASSERT_FALSE(got.ok()) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
        EXPECT_EQ(err.text(), "") << c.name;
    }

    // With the session file gone the result is a sign-in error. A null error stream is accepted.
    std::filesystem::remove(config.state_dir() + "/bambu-session.json");
    auto signed_out = resolve_printer_target(options({}, {}, "S", {}, true), CloudSettings{}, account.lookup(), nullptr);
    ASSERT_FALSE(signed_out.ok());
    EXPECT_EQ(signed_out.error(), "not signed in. Run `quorvane login` first");
}

// The peer plays the account's HTTPS API, with a certificate from a test CA passed through
// ca_file. A session with an empty uid triggers one preference request, and the uid that comes
// back is saved.
TEST(lan, cloud_road_fetches_and_saves_a_missing_uid_first) {
    TempConfig config;
    TestCert ca = make_cert("Quorvane test CA", "", nullptr, true);
    TestCert api = make_cert("api", "IP:127.0.0.1", &ca);
    ASSERT_TRUE(ca.cert && api.cert);
    ASSERT_TRUE(write_pem(ca, config.scratch("ca.pem")));
    // http_body is set, so the peer answers one HTTP request per connection with this JSON.
    TlsPeer peer({"127.0.0.1", {&api}, 0, R"({"uid":1234567})"});
    ASSERT_TRUE(peer.ready());
    CloudSettings settings;
    settings.cloud_api_base = "https://127.0.0.1:" + std::to_string(peer.port());
    settings.ca_file = config.scratch("ca.pem");

    ASSERT_TRUE(save_session(Session{"tok-5", "", "cn"}));
    FakeAccount account;
    Capture err;
    auto got = resolve_printer_target(options("Shop", {}, "SER-1", {}, true), settings, account.lookup(),
                                      err.stream());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->target, (PrinterTarget{settings.cloud_broker_host_cn, "SER-1", "tok-5", "u_1234567", true}));
    EXPECT_EQ(got->label, "the printer");
    EXPECT_TRUE(account.asked.empty());  // the serial was given
    auto saved = load_session();
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, (Session{"tok-5", "1234567", "cn"}));
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    // rfind with position 0 checks that the request head starts with this request line.
    EXPECT_EQ(requests[0].rfind("GET /v1/design-user-service/my/preference ", 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find("Authorization: Bearer tok-5\r\n"), std::string::npos);

    // A uid the account will not give fails before any printer is chosen,
    // and the session stays as it was.
    TlsPeer no_uid({"127.0.0.1", {&api}, 0, R"({"uid":null})"});
    ASSERT_TRUE(no_uid.ready());
    settings.cloud_api_base = "https://127.0.0.1:" + std::to_string(no_uid.port());
    ASSERT_TRUE(save_session(Session{"tok-6", "", ""}));
    auto failed = resolve_printer_target(options("Shop", {}, {}, {}, true), settings, account.lookup(), nullptr);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "the account did not report a user id, which the cloud broker needs");
    EXPECT_TRUE(account.asked.empty());
    EXPECT_EQ(*load_session(), (Session{"tok-6", "", ""}));
}

// ---- TLS and pinning ----

class Pinning : public ::testing::Test {
protected:
    // Both certificates are made once for the whole suite and shared by every test. They are
    // heap-allocated so they outlive each fixture instance.
    static void SetUpTestSuite() {
        first_ = new TestCert(make_cert("printer", ""));
        second_ = new TestCert(make_cert("printer", ""));
    }
    static void TearDownTestSuite() {
        delete first_;
        delete second_;
    }
    // A failed ASSERT in SetUp ends the test before its body runs.
    void SetUp() override { ASSERT_TRUE(first_->cert && second_->cert); }

    static const TestCert& first() { return *first_; }
    static const TestCert& second() { return *second_; }

    // One command's connection to the peer: build, connect, and the pin
    // record's answer.
    static Result<bool> run_command(TlsPeer& peer, const std::string& serial = "SER1") {
        auto tls = build_tls_config("127.0.0.2", serial, false);
        if (!tls) return tls.take_error();
        auto conn = connect_and_handshake(*tls, peer.port(), 20);
        if (!conn) return conn.take_error();
        return record_certificate_pin(*tls);
    }

    // Each test gets a fresh fixture, so every test starts with an empty config folder.
    TempConfig config_;

private:
    static TestCert* first_;
    static TestCert* second_;
};

TestCert* Pinning::first_ = nullptr;
TestCert* Pinning::second_ = nullptr;

// First contact returns true, creates the state folder with mode 0700 and writes one member. A
// second run returns false and leaves the file byte for byte the same.
TEST_F(Pinning, first_contact_writes_one_pin_and_a_second_run_keeps_it) {
    TlsPeer peer({"127.0.0.2", {&first()}, 0, ""});
    ASSERT_TRUE(peer.ready());
    auto pinned = run_command(peer);
    ASSERT_TRUE(pinned.ok()) << pinned.error();
    EXPECT_TRUE(*pinned);
    EXPECT_EQ(mode_of(config_.state_dir()), 0700u);
    const std::string text = config_.read_pins();
    EXPECT_EQ(text, "{\n  \"SER1\": \"" + hex_of(first()) + "\"\n}");

    auto again = run_command(peer);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_FALSE(*again);
    EXPECT_EQ(config_.read_pins(), text);
    // The client can finish before the peer's thread records the handshake, so wait until both
    // connections are counted before reading the number.
    ASSERT_TRUE(peer.wait_served(2));
    EXPECT_EQ(peer.handshakes(), 2);
}

// For each starting file, the SER1 member is set and the rest is written back with keys sorted by
// byte value ("AA", "SER1", "SER10", "m", "zz"), nested objects sorted too, and two-space
// indentation.
TEST_F(Pinning, rewriting_keeps_other_members_sorted_and_replaces_what_is_no_pin) {
    TlsPeer peer({"127.0.0.2", {&first()}, 0, ""});
    ASSERT_TRUE(peer.ready());
    const std::string pin = hex_of(first());
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    // Values that are not a 64-character hex string, such as 63 characters or a number, are
    // replaced without error. Keys are case-sensitive, so "ser1" is kept. A top level that is not
    // an object becomes an object.
    const Case cases[] = {
        {"other printers", R"({"zz":"x","AA":[1,{"k":null,"e":[],"o":{}}],"m":-1.5,"SER10":"q"})",
         "{\n  \"AA\": [\n    1,\n    {\n      \"e\": [],\n      \"k\": null,\n      \"o\": {}\n    }\n  ],\n"
         "  \"SER1\": \"" + pin + "\",\n  \"SER10\": \"q\",\n  \"m\": -1.5,\n  \"zz\": \"x\"\n}"},
        {"63 characters", "{\"SER1\": \"" + std::string(63, 'e') + "\"}", "{\n  \"SER1\": \"" + pin + "\"\n}"},
        {"not a string", "{\"SER1\": 5, \"ser1\": \"" + std::string(64, 'e') + "\"}",
         "{\n  \"SER1\": \"" + pin + "\",\n  \"ser1\": \"" + std::string(64, 'e') + "\"\n}"},
        {"array top level", "[\"SER1\"]", "{\n  \"SER1\": \"" + pin + "\"\n}"},
        {"null", "null", "{\n  \"SER1\": \"" + pin + "\"\n}"},
    };
    for (const Case& c : cases) {
        config_.write_pins(c.before);
        // None of these holds a pin, so the connection takes any certificate.
        auto pinned = run_command(peer);
        ASSERT_TRUE(pinned.ok()) << c.name << ": " << pinned.error();
        EXPECT_TRUE(*pinned) << c.name;
        EXPECT_EQ(config_.read_pins(), c.after) << c.name;
    }
}

// A stored pin in upper case still matches. The result is false and the file keeps its original
// upper-case text, so a match causes no rewrite.
TEST_F(Pinning, stored_pins_are_checked_and_a_changed_certificate_ends_the_handshake) {
    TlsPeer peer({"127.0.0.2", {&second()}, 0, ""});
    ASSERT_TRUE(peer.ready());
    // Upper-case digits are the same pin.
    std::string upper = hex_of(second());
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string accepted = "{\"SER1\":\"" + upper + "\"}";
    config_.write_pins(accepted);
    auto same = run_command(peer);
    ASSERT_TRUE(same.ok()) << same.error();
    EXPECT_FALSE(*same);
    EXPECT_EQ(config_.read_pins(), accepted);

    const std::string other = "{\"SER1\": \"" + hex_of(first()) + "\"}";
    config_.write_pins(other);
    // Makes sure the first connection has been fully served, so the next served count belongs to
    // the refused connection.
    ASSERT_TRUE(peer.wait_served(1));
    auto tls = build_tls_config("127.0.0.2", "SER1", false);
    ASSERT_TRUE(tls.ok()) << tls.error();
    auto conn = connect_and_handshake(*tls, peer.port(), 20);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error(), changed_text(hex_of(first()), hex_of(second())));
    // The refusal really ended the handshake: the peer never completed one.
    ASSERT_TRUE(peer.wait_served(2));
    // Only the first connection completed a handshake; on the second the client rejected the
    // certificate before the peer's SSL_accept could succeed.
    EXPECT_EQ(peer.handshakes(), 1);
    // After a refused connection nothing is recorded, and the mismatching pin stays in the file.
    auto record = record_certificate_pin(*tls);
    ASSERT_TRUE(record.ok());
    EXPECT_FALSE(*record);
    EXPECT_EQ(config_.read_pins(), other);
}

// The peer shows the first certificate, then the second. The same TLS config remembers what the
// first connection accepted, even though no pins file exists yet.
TEST_F(Pinning, a_certificate_changing_within_one_command_fails_the_later_connection) {
    TlsPeer peer({"127.0.0.2", {&first(), &second()}, 0, ""});
    ASSERT_TRUE(peer.ready());
    auto tls = build_tls_config("127.0.0.2", "SER1", false);
    ASSERT_TRUE(tls.ok()) << tls.error();
    auto conn = connect_and_handshake(*tls, peer.port(), 20);
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto later = connect_and_handshake(*tls, peer.port(), 20);
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error(), changed_text(hex_of(first()), hex_of(second())));
    // What gets pinned is the certificate the command accepted.
    auto pinned = record_certificate_pin(*tls);
    ASSERT_TRUE(pinned.ok()) << pinned.error();
    EXPECT_TRUE(*pinned);
    EXPECT_EQ(config_.read_pins(), "{\n  \"SER1\": \"" + hex_of(first()) + "\"\n}");
}

// With pinning, the certificate's name and dates are not checked, and the peer is capped at TLS
// 1.2.
TEST_F(Pinning, tls_1_2_and_a_stale_certificate_for_another_name_are_fine_on_the_lan) {
    // Printers' certificates name no address and may be out of date: only
    // the digest counts.
    TestCert stale = make_cert("some other name", "DNS:elsewhere.invalid", nullptr, false, -3600);
    ASSERT_TRUE(stale.cert);
    TlsPeer peer({"127.0.0.2", {&stale}, TLS1_2_VERSION, ""});
    ASSERT_TRUE(peer.ready());
    auto pinned = run_command(peer);
    ASSERT_TRUE(pinned.ok()) << pinned.error();
    EXPECT_TRUE(*pinned);
    EXPECT_EQ(config_.read_pins(), "{\n  \"SER1\": \"" + hex_of(stale) + "\"\n}");
    auto again = run_command(peer);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_FALSE(*again);
}

// A pins file that cannot be used fails at build_tls_config, before any connection, with the
// parser's message, and the file is left as it was.
TEST_F(Pinning, a_pins_file_that_cannot_be_read_as_pins_fails_before_any_connection) {
    TlsPeer peer({"127.0.0.2", {&first()}, 0, ""});
    ASSERT_TRUE(peer.ready());
    const std::string e62 = std::string(62, 'e');
    struct Case {
        std::string text;
        std::string error;
    };
    // The first five values are 64 characters long, one stray character past a run of e's, so only
    // the hex-digit check rejects them.
    const Case cases[] = {
        {"<pins/>", "expected value at line 1 column 1"},
        {"{\"SER1\": \"" + e62 + " f\"}", "invalid digit found in string"},
        {"{\"SER1\": \"" + e62 + "+f\"}", "invalid digit found in string"},
        {"{\"SER1\": \"" + e62 + "f \"}", "invalid digit found in string"},
        {"{\"SER1\": \"-f" + e62 + "\"}", "invalid digit found in string"},
        {"{\"SER1\": \"" + std::string(60, 'e') + "\\u00e9ee\"}", "invalid digit found in string"},
    };
    for (const Case& c : cases) {
        config_.write_pins(c.text);
        auto tls = build_tls_config("127.0.0.2", "SER1", false);
        ASSERT_FALSE(tls.ok()) << c.text;
        EXPECT_EQ(tls.error(), c.error) << c.text;
        EXPECT_EQ(config_.read_pins(), c.text);
    }
    // Another printer's broken pin is no concern of this one.
    config_.write_pins("{\"SER2\": \"" + e62 + "+f\"}");
    auto pinned = run_command(peer);
    ASSERT_TRUE(pinned.ok()) << pinned.error();
    EXPECT_TRUE(*pinned);
    ASSERT_TRUE(peer.wait_served(1));
    EXPECT_EQ(peer.handshakes(), 1);
}

TEST_F(Pinning, host_names_and_addresses) {
    TlsPeer peer({"127.0.0.1", {&first()}, 0, ""});
    ASSERT_TRUE(peer.ready());
    auto by_name = build_tls_config("localhost", "SER1", false);
    auto by_address = build_tls_config("127.0.0.1", "SER1", false);
    ASSERT_TRUE(by_name.ok() && by_address.ok());
    // A name is sent as the server name; an address is not.
    ASSERT_TRUE(connect_and_handshake(*by_name, peer.port(), 20).ok());
    ASSERT_TRUE(connect_and_handshake(*by_address, peer.port(), 20).ok());
    ASSERT_TRUE(peer.wait_served(2));
    EXPECT_EQ(peer.server_names(), (std::vector<std::string>{"localhost", "<none>"}));

    // Each of these is rejected by connect_tls with the same message before any traffic. The list
    // covers spaces, empty labels, edge hyphens, bracketed IPv6, an embedded NUL, non-ASCII bytes
    // and a 64-character label.
    for (const std::string& host : std::vector<std::string>{"printer 1", "", "a..b", "-a.local", "a-.local", ".", "1.2.3", "[::1]",
                             std::string("a\0b", 3), "pr\xc3\xafnter", std::string(64, 'a') + ".local"}) {
        auto tls = build_tls_config(host, "SER1", false);
        ASSERT_TRUE(tls.ok()) << tls.error();
        auto conn = connect_tls(*tls, peer.port(), 20);
        ASSERT_FALSE(conn.ok()) << host;
        EXPECT_EQ(conn.error(), host + " is not a usable host name or address");
    }
    // No traffic reached the peer.
    EXPECT_EQ(peer.handshakes(), 2);

    // A port that refuses connections, so each of these hosts fails at the TCP stage with a
    // message naming host and port.
    const std::uint16_t port = closed_port();
    for (const std::string host : {"127.0.0.1", "::1", "my_printer.invalid."}) {
        auto tls = build_tls_config(host, "SER1", false);
        ASSERT_TRUE(tls.ok()) << tls.error();
        auto conn = connect_and_handshake(*tls, port, 20);
        ASSERT_FALSE(conn.ok()) << host;
        EXPECT_EQ(conn.error().rfind("could not reach " + host + ":" + std::to_string(port) + " (", 0), 0u)
            << conn.error();
    }
    auto tls = build_tls_config("127.0.0.1", "SER1", false);
    // The full text for a refused connection: the OS error in brackets, followed by advice for the
    // user.
    EXPECT_EQ(connect_and_handshake(*tls, port, 20).error(),
              "could not reach 127.0.0.1:" + std::to_string(port) +
                  " (Connection refused (os error 111)). Is the printer on, on this network, and is LAN mode "
                  "enabled on its screen?");
}

// The socket listens but nothing calls accept, so the handshake never gets an answer and the short
// time-out of 1 ends it.
TEST_F(Pinning, a_peer_that_never_answers_the_handshake_runs_into_the_time_out_named_with_its_address) {
    // The kernel completes the TCP connection from the backlog; nobody
    // speaks TLS on it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.3", &addr.sin_addr);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    auto tls = build_tls_config("127.0.0.3", "SER1", false);
    ASSERT_TRUE(tls.ok()) << tls.error();
    auto conn = connect_and_handshake(*tls, ntohs(addr.sin_port), 1);
    close(fd);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error(), "Resource temporarily unavailable (os error 11) during the TLS handshake with 127.0.0.3:" +
                                std::to_string(ntohs(addr.sin_port)));
    // A failed connection leaves nothing to pin, and no pins file is created.
    auto record = record_certificate_pin(*tls);
    ASSERT_TRUE(record.ok());
    EXPECT_FALSE(*record);
    EXPECT_FALSE(std::filesystem::exists(config_.pins_file()));
}

// The peer thread sends at most 400 bytes 50 ms apart, about 20 seconds in all. The client's
// time-out of 1 must cut it off well before that. sent is read before join, while the thread may
// still be sending.
TEST_F(Pinning, a_peer_trickling_its_handshake_is_cut_off_at_the_time_out) {
    // A record header that promises 16 KiB of handshake, then one byte every
    // 50 ms: each byte would restart a receive time-out, and the record
    // would take over 13 minutes to arrive.
    lan_peer::PeerListener listener("127.0.0.3", 0);
    ASSERT_NE(listener.port(), 0);
    std::atomic<int> sent{0};
    std::thread peer([&] {
        int fd = listener.accept_one(5000);
        if (fd < 0) return;
        const char header[] = {0x16, 0x03, 0x03, 0x40, 0x00};
        bool open = ::send(fd, header, sizeof header, MSG_NOSIGNAL) == sizeof header;
        for (int i = 0; open && i < 400; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            open = ::send(fd, "\x01", 1, MSG_NOSIGNAL) == 1;
            if (open) ++sent;
        }
        close(fd);
    });
    auto tls = build_tls_config("127.0.0.3", "SER1", false);
    ASSERT_TRUE(tls.ok()) << tls.error();
    auto conn = connect_and_handshake(*tls, listener.port(), 1);
    const int sent_by_then = sent;
    peer.join();
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error(), "Resource temporarily unavailable (os error 11) during the TLS handshake with 127.0.0.3:" +
                                std::to_string(listener.port()));
    // The client gave up while the peer was still trickling.
    EXPECT_LT(sent_by_then, 400);
    EXPECT_GT(sent_by_then, 0);
}

// With a CA file the connection verifies the chain and the address. The peer shows good,
// wrong_name and untrusted on successive connections, and only the first completes a handshake.
TEST_F(Pinning, cloud_connections_check_the_chain_and_name_and_leave_the_pins_alone) {
    TestCert ca = make_cert("Quorvane test CA", "", nullptr, true);
    TestCert good = make_cert("broker", "IP:127.0.0.1", &ca);
    TestCert wrong_name = make_cert("broker", "DNS:wrong-name.invalid", &ca);
    TestCert untrusted = make_cert("broker", "IP:127.0.0.1");
    ASSERT_TRUE(ca.cert && good.cert && wrong_name.cert && untrusted.cert);
    ASSERT_TRUE(write_pem(ca, config_.scratch("ca.pem")));
    TlsPeer peer({"127.0.0.1", {&good, &wrong_name, &untrusted}, 0, ""});
    ASSERT_TRUE(peer.ready());
    // A pins file the LAN road would refuse is not even read.
    config_.write_pins("not json");

    auto tls = build_tls_config("127.0.0.1", "SER1", true, config_.scratch("ca.pem"));
    ASSERT_TRUE(tls.ok()) << tls.error();
    auto conn = connect_and_handshake(*tls, peer.port(), 20);
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto recorded = record_certificate_pin(*tls);
    ASSERT_TRUE(recorded.ok());
    EXPECT_FALSE(*recorded);
    // In cloud mode the pins file is never parsed or rewritten, so even "not json" survives.
    EXPECT_EQ(config_.read_pins(), "not json");

    auto other_name = connect_and_handshake(*tls, peer.port(), 20);
    ASSERT_FALSE(other_name.ok());
    EXPECT_EQ(other_name.error(), "certificate verify failed: IP address mismatch");
    auto unknown_ca = connect_and_handshake(*tls, peer.port(), 20);
    ASSERT_FALSE(unknown_ca.ok());
    EXPECT_EQ(unknown_ca.error(), "certificate verify failed: self-signed certificate");
    ASSERT_TRUE(peer.wait_served(3));
    EXPECT_EQ(peer.handshakes(), 1);
}

// get_pins_path only works out the path and creates no folder. Without XDG_CONFIG_HOME and HOME
// there is no path: the LAN config fails, while the cloud config still builds because it needs no
// pins.
TEST(lan, no_per_user_folder_means_no_pins_path) {
    EnvGuard xdg("XDG_CONFIG_HOME");
    EnvGuard home("HOME");
    TempDir dir;
    setenv("XDG_CONFIG_HOME", (dir.path() + "/cfg").c_str(), 1);
    auto path = get_pins_path();
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, dir.path() + "/cfg/quorvane/printer-pins.json");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/cfg"));
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    EXPECT_EQ(get_pins_path().error(), "no config directory on this system");
    EXPECT_EQ(build_tls_config("127.0.0.2", "S", false).error(), "no config directory on this system");
    EXPECT_TRUE(build_tls_config("127.0.0.2", "S", true).ok());
}

// Byte i is i*8+7: byte 0 is 7, shown as "07", and byte 31 is 255, shown as "ff". So each byte
// gives two lower-case digits, 64 characters in all.
TEST(lan, fingerprints) {
    CertDigest d{};
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 8 + 7);
    EXPECT_EQ(format_fingerprint_hex(d), "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
}
