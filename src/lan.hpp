// The way to one printer: which printer a command means and how to reach it
// (its own address and LAN access code, or the maker's cloud MQTT broker with
// the account's token), and the TLS side of every connection to it.
//
// Printers present certificates that no public authority signed, so on the
// LAN a certificate is checked by pinning alone: the SHA-256 digest of the
// leaf's DER bytes is kept under the printer's serial in "printer-pins.json"
// in the per-user folder, and every later connection must present the same
// one. Within one command the first certificate accepted is the expected one
// for every later connection of that command, pin or no pin, so a printer
// that has no pin yet cannot be swapped half-way through a send. Cloud
// connections get the usual chain, name and date checks and never touch the
// pins file.
//
// The pins file is one JSON object, written indented by two blanks per level,
// members sorted by the bytes of their names, no line end after the closing
// brace; members that are not pins are kept when it is rewritten.
//
// Over those connections run the printers' two protocols: a small MQTT 3.1.1
// client (requests out, reports in) and the FTP upload of a project to the
// printer's card. Neither ever puts the access code into a message.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloud.hpp"
#include "json.hpp"
#include "result.hpp"

// How to reach one printer.
struct PrinterTarget {
    std::string host;      // LAN: the printer's address; cloud: the broker's host name
    std::string serial;    // the MQTT topics' key and the key of the printer's pin
    std::string password;  // LAN: the access code; cloud: the account's token
    std::string user;      // LAN: "bblp"; cloud: "u_{uid}"
    bool cloud = false;

    bool operator==(const PrinterTarget&) const = default;
};

// A LAN target with the values exactly as given, user "bblp".
PrinterTarget make_lan_target(std::string host, std::string serial, std::string code);

// The options of the command line that choose the printer, as given (an
// absent option differs from an empty one; nothing is trimmed).
struct PrinterOptions {
    std::optional<std::string> printer;
    std::optional<std::string> host;
    std::optional<std::string> serial;
    std::optional<std::string> code;
    bool cloud = false;
};

// A target and the label prompts and notes show for it: the printer's name on
// the account, or "the printer".
struct ResolvedPrinter {
    PrinterTarget target;
    std::string label;
};

// Finds a printer of the signed-in account by the name the user gave, or
// fails with the message the user is to see.
using AccountPrinterLookup = std::function<Result<Device>(const std::string& name)>;

// Picks the road: the cloud with --cloud, the account's printer with
// --printer, else the printer given by --host, --serial and --code. Writes
// the cloud line or the offline note to `err`. On the cloud road a missing
// uid is fetched and the session file rewritten first.
Result<ResolvedPrinter> resolve_printer_target(const PrinterOptions& opts, const CloudSettings& settings,
                                               const AccountPrinterLookup& find_printer, std::FILE* err);

// A SHA-256 digest of a certificate's DER bytes.
using CertDigest = std::array<std::uint8_t, 32>;

// 64 lower-case hexadecimal digits, two per byte in order.
std::string format_fingerprint_hex(const CertDigest& digest);

// The LAN certificate check. `expected` is the stored pin; `seen` is the
// digest of the certificate the last handshake accepted.
struct PinnedIdentity {
    std::optional<CertDigest> expected;
    mutable std::mutex seen_mutex;
    std::optional<CertDigest> seen;  // guarded by seen_mutex
};

// The TLS side of one printer command, shared by all its connections.
struct PrinterTls {
    std::string host;
    std::string serial;
    std::shared_ptr<SSL_CTX> config;            // immutable once built
    std::shared_ptr<PinnedIdentity> verifier;  // holds no pin on the cloud
    bool cloud = false;
};

// The full path of "printer-pins.json" in the per-user folder; creates
// nothing. Fails with "no config directory on this system".
Result<std::string> get_pins_path();

// The pin of `serial` in a pins file's text: none unless the top level is an
// object whose member of exactly that name is a 64-byte string. Fails with
// the JSON reader's message for text that is not JSON, and with "invalid
// digit found in string" when a pair is not two hexadecimal digits.
Result<std::optional<CertDigest>> read_pin(std::string_view pins_text, std::string_view serial);

// The pins file's new text with `serial` set to `digest`. `old_text` is the
// file as read (none when unreadable); anything but an object starts afresh.
std::string pins_text_with(std::optional<std::string_view> old_text, std::string_view serial,
                           const CertDigest& digest);

// Builds the TLS client configuration: TLS 1.2 and 1.3; on the LAN the pin
// check alone (reading the pins file), on the cloud the system's roots plus
// `ca_file` when not empty, and the host name check.
Result<PrinterTls> build_tls_config(const std::string& host, const std::string& serial, bool cloud,
                                    const std::string& ca_file = {});

// Frees an SSL session.
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// When a step of a conversation must be over: a handshake, one packet or
// reply read, one write. Counted from the step's start, so a peer that
// trickles bytes cannot stretch a step past its time-out.
using Deadline = std::chrono::steady_clock::time_point;

// The deadline of a step of `seconds` starting now.
Deadline deadline_in(int seconds);

// One TLS client session over one connected TCP socket, both owned: they go
// away with the value. Movable only. The socket does not block: every call
// waits for it only until its step's deadline.
struct TlsConnection {
    std::unique_ptr<SSL, SslFree> ssl;
    int fd = -1;
    int timeout_s = 0;  // the time-out it was opened with: the length of one step
    // Keeps the configuration and its verifier alive as long as the session.
    std::shared_ptr<SSL_CTX> config;
    // Why the pin check refused the certificate; read through the session's
    // application data, so it must not move.
    std::unique_ptr<std::string> rejection;

    TlsConnection() = default;
    TlsConnection(TlsConnection&& o) noexcept;
    TlsConnection& operator=(TlsConnection&& o) noexcept;
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;
    ~TlsConnection();
};

// Connects to the target's host on `port`, every resolved address in turn,
// each bounded by `timeout_s`; the socket gets receive and send time-outs of
// `timeout_s` and TCP no-delay, and every later step of the connection is
// given `timeout_s` from its start. The handshake has not run yet.
Result<TlsConnection> connect_tls(const PrinterTls& tls, std::uint16_t port, int timeout_s);

// connect_tls, then the whole handshake within `timeout_s`; a failure closes
// the socket. A handshake that runs out of time fails with the system's
// time-out text followed by " during the TLS handshake with {host}:{port}".
Result<TlsConnection> connect_and_handshake(const PrinterTls& tls, std::uint16_t port, int timeout_s);

// After a connection: writes the certificate seen under the serial when the
// printer had no pin. True when a pin was written; false on the cloud, with
// nothing seen, or when a pin existed.
Result<bool> record_certificate_pin(const PrinterTls& tls);

// ---- reading from a connection ----
//
// The MQTT and FTP readers take their bytes from a source rather than from
// the TLS session itself, so that they can be fed bytes from memory.

// What one read from a connection brought.
struct ReadChunk {
    enum class End {
        Data,      // `size` bytes arrived
        Closed,    // the peer closed the connection, with or without a closing alert
        TimedOut,  // nothing arrived within the receive time-out
        Failed,    // any other failure
    };
    End end = End::Data;
    std::size_t size = 0;
    std::string error;  // TimedOut and Failed: the error's text
};

// Reads up to `capacity` bytes into `buf`.
using ByteSource = std::function<ReadChunk(char* buf, std::size_t capacity)>;

// One read from a TLS session (running its handshake when it has not run);
// TimedOut once `deadline` passes with the read unfinished.
ReadChunk read_tls_some(TlsConnection& conn, char* buf, std::size_t capacity, Deadline deadline);

// Writes every byte through a TLS session by `deadline`; the failure is the
// I/O error's text (a time-out's is the system's EAGAIN text), which the
// caller wraps.
Status write_tls_all(TlsConnection& conn, std::string_view bytes, Deadline deadline);
Status flush_tls(TlsConnection& conn);

// ---- MQTT 3.1.1 client ----
//
// One connection per command: CONNECT with user name and password, one
// SUBSCRIBE to "device/{serial}/report", PUBLISH at QoS 0 both ways to and
// from "device/{serial}/request" and the report topic, a blocking packet
// reader, DISCONNECT at the end. No pings, no session, no retries: the
// keep-alive announced (60 s) is longer than any command's exchange.

constexpr std::uint16_t kMqttPort = 8883;
// The length of every step: the handshake, one packet read, one write.
constexpr int kMqttTimeoutS = 20;
// The largest packet read. A printer's full report is tens of kilobytes;
// a longer packet is refused from its length field, before it is buffered.
constexpr std::size_t kMqttMaxPacketBytes = std::size_t(4) << 20;

// One open MQTT session.
struct MqttConnection {
    TlsConnection tls;               // receive and send time-outs of 20 s
    std::string buffer;              // received bytes not yet returned as packets
    std::string serial;              // forms both topics
    std::uint16_t next_packet_id = 1;  // of the next SUBSCRIBE
};

// One received packet: the type (the high four bits of the first byte; the
// flags are dropped) and every byte after the remaining length.
struct MqttPacket {
    std::uint8_t type = 0;
    std::string body;

    bool operator==(const MqttPacket&) const = default;
};

// The two bytes of a DISCONNECT.
inline constexpr std::string_view kMqttDisconnect{"\xE0\x00", 2};

// The framed packet: type and flags in the first byte, then the remaining
// length seven bits a byte, lowest first, bit 7 on every byte but the last.
// The body must be at most 268,435,455 bytes (four length bytes).
std::string encode_mqtt_packet(std::uint8_t type, std::uint8_t flags, std::string_view body);

// The framed CONNECT: protocol "MQTT" level 4, user name, password and clean
// session, keep-alive 60 s. Fails, naming no value, when a text is longer
// than its 16-bit length field can say.
Result<std::string> encode_mqtt_connect(std::string_view client_id, std::string_view user,
                                        std::string_view password);
// The framed PUBLISH at QoS 0.
Result<std::string> encode_mqtt_publish(std::string_view topic, std::string_view payload);
// The framed SUBSCRIBE (flags 2) of one topic at QoS 0.
Result<std::string> encode_mqtt_subscribe(std::string_view topic, std::uint16_t packet_id);

// Nothing for 0 (accepted), else the message for a CONNACK's return code.
std::optional<std::string> describe_connack_code(std::uint8_t code);

// Connects to the printer (or the cloud broker) on `port`, sends CONNECT as
// "quorvane-{pid}" with the target's user and password, and takes the
// CONNACK. Any failure after the TLS connection drops it without DISCONNECT.
Result<MqttConnection> connect_mqtt(const PrinterTls& tls, const PrinterTarget& target,
                                    std::uint16_t port = kMqttPort);

// Writes and flushes bytes.
Status write_mqtt_bytes(MqttConnection& conn, std::string_view bytes);

// The next packet from the front of `buffer`, reading from `source` while it
// is incomplete; bytes after the packet stay in `buffer`. A packet whose
// body is over kMqttMaxPacketBytes fails as soon as its length is read. On a
// connection the whole packet must arrive within its time-out.
Result<MqttPacket> read_mqtt_packet_from(std::string& buffer, const ByteSource& source);
Result<MqttPacket> read_mqtt_packet(MqttConnection& conn);

// Subscribes to the report topic and waits, at most eight packets, for the
// acknowledgement; what comes before it is dropped.
Status subscribe_report(MqttConnection& conn);

// Publishes `payload` to the request topic.
Status publish_request(MqttConnection& conn, std::string_view payload);

// The first PUBLISH whose payload is one JSON document, or none when the
// deadline passes (checked between packets) or the printer stops answering.
// A closed connection is an error.
Result<std::optional<JsonValue>> wait_for_report(MqttConnection& conn, int seconds);

// Sends DISCONNECT, ignoring failures, and drops the connection without a
// closing alert.
void disconnect_mqtt(MqttConnection conn);

// ---- FTP upload over implicit TLS ----
//
// The printer's FTP server speaks TLS from the first byte on port 990; the
// passive data channel is TLS too and must resume the control channel's TLS
// session. The data channel always goes to the control channel's host,
// whatever address the passive-mode reply names.

constexpr std::uint16_t kFtpPort = 990;
// One control step (a command and its reply, or a reply alone) must be over
// within this.
constexpr int kFtpControlTimeoutS = 30;
// The data channel's handshake, its close and the wait for its end each get
// this; the project's bytes get it too, plus one second per
// kFtpMinUploadBytesPerS, and each piece of kFtpUploadPieceBytes must go out
// within it.
constexpr int kFtpDataTimeoutS = 60;
constexpr std::size_t kFtpMinUploadBytesPerS = std::size_t(64) << 10;
constexpr std::size_t kFtpUploadPieceBytes = std::size_t(1) << 20;
// Far beyond any real server's replies: a longer line or reply is refused
// rather than buffered.
constexpr std::size_t kFtpMaxLineBytes = 4096;
constexpr std::size_t kFtpMaxReplyBytes = 16384;

// The control channel.
struct FtpControl {
    TlsConnection tls;
    std::string buffer;  // received bytes not yet returned as lines
};

// One server reply: its three-digit code (0 when it has none) and its lines,
// each without trailing white space, joined with line feeds.
struct FtpReply {
    std::uint16_t code = 0;
    std::string text;

    bool operator==(const FtpReply&) const = default;
};

// The next line, decoded as UTF-8 (invalid sequences become U+FFFD), without
// trailing white space. A line of more than kFtpMaxLineBytes before its line
// feed fails.
Result<std::string> read_ftp_line_from(std::string& buffer, const ByteSource& source);

// The next reply, single-line or multi-line; one whose text grows past
// kFtpMaxReplyBytes fails. On a connection the whole reply must arrive
// within the control time-out.
Result<FtpReply> read_ftp_reply_from(std::string& buffer, const ByteSource& source);
Result<FtpReply> read_ftp_reply(FtpControl& control);

// Sends "{command}\r\n" and reads the reply, both within one control
// time-out; a code not among `accepted` is a refusal, whose message names
// only the command's first word.
Result<FtpReply> send_ftp_command(FtpControl& control, std::string_view command,
                                  std::initializer_list<std::uint16_t> accepted);

// Reads the reply that ends a transfer: 226, or a message.
Status expect_transfer_complete(FtpControl& control);

// Sends QUIT, whatever its answer, and drops the channel without a closing
// alert.
void quit_ftp(FtpControl control);

// The next comma-separated field of `text` from `pos` that, trimmed, reads
// as a 16-bit unsigned decimal number; fields that do not are skipped. None
// at the end.
std::optional<std::uint16_t> parse_pasv_field(std::string_view text, std::size_t& pos);

// "could not close the upload cleanly: {}".
std::string format_upload_close_error(std::string_view error);

// Refuses a card name with a control character in it: it would end the
// STOR command early.
Status check_card_name(std::string_view card_name);

// How an upload runs beyond its target: the steps' time-outs, and what to do
// once the control channel's handshake succeeded (before the login: the
// access code goes out only after it).
struct FtpUploadOptions {
    int control_timeout_s = kFtpControlTimeoutS;
    int data_timeout_s = kFtpDataTimeoutS;
    std::function<Status()> after_connect;  // its failure ends the upload
};

// Uploads `project` to the card as `card_name`, logging in as "bblp" with
// the access code, and waits for the printer's confirmation. Writes the
// progress lines to `out`. A name that check_card_name refuses is refused
// before any connection.
Status upload_to_card(const PrinterTls& tls, const std::string& access_code, const std::string& card_name,
                      std::string_view project, const std::string& label, std::FILE* out,
                      std::uint16_t port = kFtpPort, const FtpUploadOptions& options = {});
