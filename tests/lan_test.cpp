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
#include "json.hpp"
#include "platform.hpp"

namespace {

// Restores one environment variable when it goes away.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvGuard() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/quorvane-lan-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Points the per-user folder at a fresh temporary one for the test's length.
class TempConfig {
public:
    TempConfig() { setenv("XDG_CONFIG_HOME", (dir_.path() + "/cfg").c_str(), 1); }
    std::string state_dir() const { return dir_.path() + "/cfg/quorvane"; }
    std::string pins_file() const { return state_dir() + "/printer-pins.json"; }
    std::string scratch(const std::string& name) const { return dir_.path() + "/" + name; }
    // Writes the pins file, making its folder first.
    void write_pins(std::string_view text) const {
        ASSERT_TRUE(user_state_dir().ok());
        ASSERT_TRUE(write_file(pins_file(), text));
    }
    std::string read_pins() const {
        auto text = read_file(pins_file());
        return text ? *text : "<unreadable>";
    }

private:
    EnvGuard xdg_{"XDG_CONFIG_HOME"};
    TempDir dir_;
};

// ---- certificates made for the run ----

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

struct TestCert {
    std::unique_ptr<X509, X509Free> cert;
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
};

bool add_extension(X509* x, X509V3_CTX* v3, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, v3, nid, value.c_str());
    if (ext == nullptr) return false;
    bool ok = X509_add_ext(x, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A P-256 certificate for `cn`, signed by `issuer` or by itself, valid from
// an hour ago for `valid_s` seconds from now (negative: already expired).
TestCert make_cert(const std::string& cn, const std::string& san, const TestCert* issuer = nullptr,
                   bool ca = false, long valid_s = 86400) {
    TestCert out;
    out.key.reset(EVP_EC_gen("P-256"));
    out.cert.reset(X509_new());
    X509* x = out.cert.get();
    if (!out.key || !x) return out;
    std::uint32_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(serial >> 1));
    X509_gmtime_adj(X509_getm_notBefore(x), valid_s < 0 ? 2 * valid_s : -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), valid_s);
    X509_set_pubkey(x, out.key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
    bool ok = add_extension(x, &v3, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (ca) ok = ok && add_extension(x, &v3, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (!san.empty()) ok = ok && add_extension(x, &v3, NID_subject_alt_name, san);
    if (!ok || X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()) == 0) out.cert.reset();
    return out;
}

bool write_pem(const TestCert& c, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = PEM_write_X509(f, c.cert.get()) == 1;
    return std::fclose(f) == 0 && ok;
}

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
        int max_version = 0;     // 0: the library's highest
        std::string http_body;   // empty: no HTTP
    };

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
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, options_.ip.c_str(), &addr.sin_addr);
        socklen_t len = sizeof addr;
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 8) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~TlsPeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) close(listen_fd_);
    }

    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    bool ready() const { return port_ != 0 && ctxs_.size() == options_.certs.size() && !ctxs_.empty(); }
    std::uint16_t port() const { return port_; }

    // Waits until `n` connections were served; false when they never come.
    bool wait_served(int n) {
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
    void serve() {
        int index = 0;
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            std::size_t which = std::min<std::size_t>(static_cast<std::size_t>(index++), ctxs_.size() - 1);
            serve_one(fd, ctxs_[which].get());
            close(fd);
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
        ERR_clear_error();
    }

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

// What a function wrote to a stream.
class Capture {
public:
    Capture() { stream_ = open_memstream(&buf_, &size_); }
    ~Capture() {
        if (stream_) std::fclose(stream_);
        std::free(buf_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::FILE* stream() { return stream_; }
    std::string text() {
        std::fflush(stream_);
        return std::string(buf_, size_);
    }

private:
    char* buf_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* stream_ = nullptr;
};

// The account stand-in for printer lookups: counts calls, answers from a
// list or fails with a fixed message.
struct FakeAccount {
    std::vector<Device> devices;
    std::vector<std::string> asked;

    AccountPrinterLookup lookup() {
        return [this](const std::string& name) -> Result<Device> {
            asked.push_back(name);
            for (const Device& d : devices)
                if (d.name == name) return d;
            return fail("no printer called \"" + name + "\" on this account. Have: ");
        };
    }
};

PrinterOptions options(std::optional<std::string> printer, std::optional<std::string> host,
                       std::optional<std::string> serial, std::optional<std::string> code, bool cloud = false) {
    return PrinterOptions{std::move(printer), std::move(host), std::move(serial), std::move(code), cloud};
}

const std::string kWhichPrinter =
    "which printer? Either --printer NAME (see `quorvane printers`), or --host, --serial and --code for one with "
    "no account attached";
const std::string kNeedSerial =
    "--host and --code also need --serial. The serial is the MQTT topic the printer listens on, and there is "
    "nothing to guess it from";
const std::string kCloudWhich = "which printer? Pass --printer NAME, or --serial if you know it";

}  // namespace

// ---- printer target ----

TEST(lan, lan_target_takes_values_as_given) {
    EXPECT_EQ(make_lan_target(" h ", "", "c"), (PrinterTarget{" h ", "", "c", "bblp", false}));
}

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
            EXPECT_EQ(got->target, make_lan_target(*c.opts.host, *c.opts.serial, *c.opts.code)) << c.name;
            EXPECT_EQ(got->label, "the printer") << c.name;
        } else {
            ASSERT_FALSE(got.ok()) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
        }
    }
}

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
        EXPECT_EQ(account.asked, std::vector<std::string>{*c.opts.printer}) << c.name;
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
        EXPECT_EQ(got->target, (PrinterTarget{broker, "SER-9", "tok \"1\"", "u_ 42 ", true})) << region;
        EXPECT_EQ(got->label, "the printer");
        EXPECT_TRUE(account.asked.empty());
        EXPECT_EQ(err.text(), std::string("  through Bambu's cloud at ") + broker + "\n");
    }
}

TEST(lan, cloud_road_looks_up_by_name_and_ignores_the_lan_details) {
    TempConfig config;
    ASSERT_TRUE(save_session(Session{"tok", "7", "us"}));
    // Offline, no address and no access code: none of it matters here.
    FakeAccount account{{{"Attic", "SER-B", "N1", false, "", ""}}, {}};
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

    std::filesystem::remove(config.state_dir() + "/bambu-session.json");
    auto signed_out = resolve_printer_target(options({}, {}, "S", {}, true), CloudSettings{}, account.lookup(), nullptr);
    ASSERT_FALSE(signed_out.ok());
    EXPECT_EQ(signed_out.error(), "not signed in. Run `quorvane login` first");
}

TEST(lan, cloud_road_fetches_and_saves_a_missing_uid_first) {
    TempConfig config;
    TestCert ca = make_cert("Quorvane test CA", "", nullptr, true);
    TestCert api = make_cert("api", "IP:127.0.0.1", &ca);
    ASSERT_TRUE(ca.cert && api.cert);
    ASSERT_TRUE(write_pem(ca, config.scratch("ca.pem")));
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
