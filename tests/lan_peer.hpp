// Test helpers shared by the tests of the printer link: certificates made
// for the run, and a scripted TLS peer on a loopback address that plays one
// script per accepted connection, byte by byte, on its own thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lan.hpp"

namespace lan_peer {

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

inline bool add_extension(X509* x, X509V3_CTX* v3, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, v3, nid, value.c_str());
    if (ext == nullptr) return false;
    bool ok = X509_add_ext(x, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A P-256 certificate for `cn`, signed by `issuer` or by itself, valid from
// an hour ago for `valid_s` seconds from now (negative: already expired).
inline TestCert make_cert(const std::string& cn, const std::string& san, const TestCert* issuer = nullptr,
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

inline CertDigest digest_of(const TestCert& c) {
    CertDigest d{};
    unsigned char* der = nullptr;
    int len = i2d_X509(c.cert.get(), &der);
    unsigned int size = 0;
    if (len > 0) EVP_Digest(der, static_cast<std::size_t>(len), d.data(), &size, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    return d;
}

inline std::string hex_of(const TestCert& c) { return format_fingerprint_hex(digest_of(c)); }

inline bool write_pem(const TestCert& c, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = PEM_write_X509(f, c.cert.get()) == 1;
    return std::fclose(f) == 0 && ok;
}

// The private key as PEM, readable by its owner only.
inline bool write_key_pem(const TestCert& c, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    fchmod(fileno(f), 0600);
    bool ok = PEM_write_PrivateKey(f, c.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
}

// A listening socket on a loopback address; port 0 takes any free one.
class PeerListener {
public:
    PeerListener(const std::string& ip, std::uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
        socklen_t len = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 8) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~PeerListener() {
        if (fd_ >= 0) close(fd_);
    }
    PeerListener(const PeerListener&) = delete;
    PeerListener& operator=(const PeerListener&) = delete;

    std::uint16_t port() const { return port_; }
    // The next connection within `ms` milliseconds, or -1.
    int accept_one(int ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (port_ == 0 || poll(&p, 1, ms) <= 0) return -1;
        int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
        return fd;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// How a peer's read of everything up to the end ended.
enum class PeerEnd { CloseNotify, Abrupt, Failed };

// The server side of one accepted TLS connection. Dropping it closes the
// socket without a closing alert.
class PeerConn {
public:
    PeerConn(SSL_CTX* ctx, int fd) : fd_(fd), ssl_(SSL_new(ctx)) {
        SSL_set_fd(ssl_, fd_);
        ok_ = SSL_accept(ssl_) == 1;
        ERR_clear_error();
    }
    ~PeerConn() {
        SSL_free(ssl_);
        close(fd_);
        ERR_clear_error();
    }
    PeerConn(const PeerConn&) = delete;
    PeerConn& operator=(const PeerConn&) = delete;

    bool ok() const { return ok_; }
    bool resumed() const { return SSL_session_reused(ssl_) == 1; }

    bool send(std::string_view bytes) {
        std::size_t n = 0;
        bool sent = bytes.empty() || SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) == 1;
        ERR_clear_error();
        return sent;
    }
    // Up to `n` bytes; fewer when the connection ends first.
    std::string read_exact(std::size_t n) {
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            std::size_t got = 0;
            if (SSL_read_ex(ssl_, buf, std::min(sizeof buf, n - out.size()), &got) != 1) break;
            out.append(buf, got);
        }
        ERR_clear_error();
        return out;
    }
    // One line with its line end; empty when the connection ends first.
    std::string read_line() {
        std::string out;
        char c = 0;
        std::size_t got = 0;
        while (SSL_read_ex(ssl_, &c, 1, &got) == 1) {
            out += c;
            if (c == '\n') break;
        }
        ERR_clear_error();
        return out;
    }
    // One MQTT packet, framed as it came.
    std::string read_mqtt() {
        std::string out = read_exact(2);
        while (out.size() >= 2 && (static_cast<unsigned char>(out.back()) & 0x80) && out.size() < 5)
            out += read_exact(1);
        std::size_t length = 0;
        for (std::size_t i = 1; i < out.size(); ++i)
            length |= static_cast<std::size_t>(static_cast<unsigned char>(out[i]) & 0x7F) << (7 * (i - 1));
        return out + read_exact(length);
    }
    // Everything until the client's end, and how that end came.
    PeerEnd read_to_end(std::string* got = nullptr) {
        char buf[4096];
        for (;;) {
            std::size_t n = 0;
            int rc = SSL_read_ex(ssl_, buf, sizeof buf, &n);
            if (rc == 1) {
                if (got) got->append(buf, n);
                continue;
            }
            int e = SSL_get_error(ssl_, rc);
            unsigned long code = ERR_peek_error();
            ERR_clear_error();
            if (e == SSL_ERROR_ZERO_RETURN) return PeerEnd::CloseNotify;
            if ((e == SSL_ERROR_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
                (e == SSL_ERROR_SYSCALL && code == 0))
                return PeerEnd::Abrupt;
            return PeerEnd::Failed;
        }
    }
    void close_notify() {
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }

private:
    int fd_;
    SSL* ssl_;
    bool ok_ = false;
};

using Script = std::function<void(PeerConn&)>;

// A TLS server on a loopback address that serves its connections one after
// another, the i-th with scripts[i], and closes each without a closing
// alert unless its script sent one. Its sessions can be resumed.
class ScriptedPeer {
public:
    ScriptedPeer(const TestCert& cert, const std::string& ip, std::vector<Script> scripts, std::uint16_t port = 0)
        : listener_(ip, port), scripts_(std::move(scripts)) {
        ctx_.reset(SSL_CTX_new(TLS_server_method()));
        if (!ctx_ || SSL_CTX_use_certificate(ctx_.get(), cert.cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(ctx_.get(), cert.key.get()) != 1)
            return;
        static const unsigned char kContext[] = "quorvane-test";
        SSL_CTX_set_session_id_context(ctx_.get(), kContext, sizeof kContext - 1);
        if (listener_.port() != 0) thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() { join(); }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    bool ready() const { return thread_.joinable(); }
    std::uint16_t port() const { return listener_.port(); }
    SSL_CTX* ctx() const { return ctx_.get(); }
    // Waits until every script has run (or the peer gave up waiting).
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    int accepted() const { return accepted_; }

private:
    void serve() {
        for (Script& script : scripts_) {
            int fd = listener_.accept_one(10000);
            if (fd < 0) return;
            ++accepted_;
            PeerConn conn(ctx_.get(), fd);
            if (conn.ok()) script(conn);
        }
    }

    PeerListener listener_;
    std::unique_ptr<SSL_CTX, CtxFree> ctx_;
    std::vector<Script> scripts_;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// A source that hands out the chunks in turn, then ends as `end` says; it
// records the capacity of every read.
struct MemorySource {
    std::deque<std::string> chunks;
    ReadChunk end{ReadChunk::End::Closed, 0, {}};
    std::vector<std::size_t> capacities;

    ByteSource source() {
        return [this](char* buf, std::size_t capacity) {
            capacities.push_back(capacity);
            if (chunks.empty()) return end;
            std::string& c = chunks.front();
            std::size_t n = std::min(capacity, c.size());
            c.copy(buf, n);
            c.erase(0, n);
            if (c.empty()) chunks.pop_front();
            return ReadChunk{ReadChunk::End::Data, n, {}};
        };
    }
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

}  // namespace lan_peer
