// The MQTT client: its packets byte by byte, its reader on bytes from memory,
// its exchanges with a scripted TLS peer, and a real broker (mosquitto) with
// a scripted printer made of mosquitto_pub and mosquitto_sub.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud_standin.hpp"
#include "json.hpp"
#include "lan.hpp"
#include "lan_peer.hpp"
#include "lan_servers.hpp"
#include "platform.hpp"

namespace {

using lan_peer::PeerConn;
using lan_peer::PeerEnd;
using lan_peer::ScriptedPeer;
using lan_peer::TestCert;
using Chunks = lan_peer::MemorySource;

// Expected text for CONNACK return code 4. It tells the user where the access code is found and
// does not contain the code itself.
const std::string kWrongCode =
    "wrong access code. It is on the printer's screen, under the network settings, and it changes when LAN mode "
    "is toggled";
// Expected error texts. They are compared whole, so any change to the client's wording must be
// made here as well.
const std::string kNotConnack = "the printer answered MQTT with something that was not a CONNACK";
const std::string kClosed = "the printer closed the MQTT connection";
const std::string kMalformed = "the printer sent a malformed MQTT packet";
const std::string kTooLong = "an MQTT user name, password or topic is longer than 65535 bytes";

// Each int is cut to a char, so values from 0x80 to 0xFF can be written directly. The braces can
// also hold the zero bytes that a string literal would end on.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out += static_cast<char>(b);
    return out;
}

// A packet with a one-byte remaining length, framed by hand.
std::string frame(int first, const std::string& body) {
    // The remaining length is written as one byte, so `body` must stay at or under 127 bytes. For
    // example, frame(0x20, {0,0}) gives 20 02 00 00.
    return static_cast<char>(first) + std::string(1, static_cast<char>(body.size())) + body;
}

// A QoS 0 PUBLISH has no packet identifier, so the payload follows the topic directly. The topic
// length's high byte is always 0, so topics must be shorter than 256 bytes. A 29-byte report topic
// with payload {"n":1} gives a body of 2+29+7 = 38 bytes.
std::string publish_frame(const std::string& topic, const std::string& payload) {
    return frame(0x30, bytes({0, static_cast<int>(topic.size())}) + topic + payload);
}

// Session-present 0 and return code 0: an accepted connection. kSuback acknowledges packet
// identifier 1 and grants QoS 0.
const std::string kConnackOk = frame(0x20, bytes({0, 0}));
const std::string kSuback = frame(0x90, bytes({0, 1, 0}));

// A report's text, compact.
std::string report_text(const Result<std::optional<JsonValue>>& r) {
    // An error, a missing report and a JSON report all become one string, so a single EXPECT_EQ
    // can check any outcome of wait_for_report.
    if (!r) return "error: " + r.error();
    return *r ? write_json(**r) : "<no report>";
}

// Only whole seconds are returned; microseconds are dropped. If getsockopt fails, tv stays zero
// and the result is 0.
int receive_timeout_s(int fd) {
    timeval tv{};
    socklen_t len = sizeof tv;
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    return static_cast<int>(tv.tv_sec);
}

// Connections to a scripted peer on 127.0.0.84 with a fresh per-user folder.
class ScriptedMqtt : public ::testing::Test {
protected:
    static void SetUpTestSuite() { cert_ = new TestCert(lan_peer::make_cert("printer", "IP:127.0.0.84")); }
    static void TearDownTestSuite() { delete cert_; }
    // make_cert leaves `cert` empty on any failure, so every test stops here instead of serving a
    // null certificate.
    void SetUp() override { ASSERT_TRUE(cert_->cert); }

    static const TestCert& cert() { return *cert_; }
    static Result<PrinterTls> tls() { return build_tls_config("127.0.0.84", kSerial, false); }
    static PrinterTarget target() { return make_lan_target("127.0.0.84", kSerial, kCode); }

    // A connection that has not sent CONNECT, with its own receive time-out.
    static Result<MqttConnection> raw_connection(const ScriptedPeer& peer, int timeout_s) {
        auto config = tls();
        if (!config) return config.take_error();
        auto session = connect_and_handshake(*config, peer.port(), timeout_s);
        if (!session) return session.take_error();
        return MqttConnection{std::move(*session), {}, kSerial, 1};
    }

    static constexpr const char* kSerial = "01S00C123456789";
    static constexpr const char* kCode = "c0de5ec7";
    // Each test gets its own TempConfig. Pins and other state written by one test do not reach the
    // next.
    cloud_standin::TempConfig config_;

private:
    static TestCert* cert_;
};

TestCert* ScriptedMqtt::cert_ = nullptr;

}  // namespace

TEST(lan_mqtt, remaining_length_takes_seven_bits_a_byte_lowest_first) {
    // Each byte carries seven bits, lowest group first, and 0x80 marks that another byte follows.
    // For example, 321 = 2·128 + 65, so the field is 65|0x80 = 0xC1, then 0x02. 16384 = 128² needs
    // three bytes.
    const std::pair<std::size_t, std::string> cases[] = {
        {0, bytes({0x00})},
        {127, bytes({0x7F})},
        {128, bytes({0x80, 0x01})},
        {321, bytes({0xC1, 0x02})},
        {16383, bytes({0xFF, 0x7F})},
        {16384, bytes({0x80, 0x80, 0x01})},
        {2097152, bytes({0x80, 0x80, 0x80, 0x01})},
    };
    for (const auto& [length, field] : cases) {
        const std::string body(length, 'x');
        // Type 3 goes in the high nibble and flags 1 in the low nibble, so the first byte is 0x31.
        const std::string packet = encode_mqtt_packet(3, 1, body);
        EXPECT_EQ(packet.substr(0, 1 + field.size()), "\x31" + field) << length;
        EXPECT_EQ(packet.size(), 1 + field.size() + length) << length;
        // The reader takes back what the encoder wrote.
        std::string buffer = packet + "next";
        // The source has no chunks, so any read ends as Closed. A correct reader decodes the whole
        // packet from the buffer without asking for more.
        Chunks none;
        auto back = read_mqtt_packet_from(buffer, none.source());
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, (MqttPacket{3, body})) << length;
        EXPECT_EQ(buffer, "next");
    }
}

TEST(lan_mqtt, connect_subscribe_publish_and_disconnect_bytes) {
    auto connect = encode_mqtt_connect("quorvane-1234", "bblp", "12345678");
    ASSERT_TRUE(connect.ok());
    // 0x29 = 41 = 10 bytes of variable header plus 2+13, 2+4 and 2+8. Protocol level 4 is MQTT
    // 3.1.1. Flags 0xC2 set user name, password and clean session. 0x003C is a 60-second
    // keep-alive.
    EXPECT_EQ(*connect, bytes({0x10, 0x29, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0xC2, 0x00, 0x3C, 0x00, 0x0D}) +
                            "quorvane-1234" + bytes({0, 4}) + "bblp" + bytes({0, 8}) + "12345678");

    const std::string topic = "device/01S00C123456789/report";
    ASSERT_EQ(topic.size(), 29u);
    auto subscribe = encode_mqtt_subscribe(topic, 1);
    ASSERT_TRUE(subscribe.ok());
    // The first byte 0x82 is SUBSCRIBE with its required flags of 2. 0x22 = 34 = packet id 2 +
    // topic length 2 + topic 29 + requested QoS 1.
    EXPECT_EQ(*subscribe, bytes({0x82, 0x22, 0x00, 0x01, 0x00, 0x1D}) + topic + bytes({0}));
    // The packet identifier is written big-endian in bytes 2 and 3.
    EXPECT_EQ(encode_mqtt_subscribe(topic, 0x1234)->substr(2, 2), "\x12\x34");

    auto publish = encode_mqtt_publish("device/S/request", "{\"a\":1}");
    ASSERT_TRUE(publish.ok());
    // 25 = topic length field 2 + topic 16 + payload 7.
    EXPECT_EQ(*publish, bytes({0x30, 25, 0, 16}) + "device/S/request{\"a\":1}");

    EXPECT_EQ(kMqttDisconnect, bytes({0xE0, 0x00}));
}

TEST(lan_mqtt, texts_too_long_for_their_length_field_are_refused_without_naming_them) {
    const std::string longest(65535, 'k');
    const std::string too_long(65536, 'k');
    auto fits = encode_mqtt_connect("id", "bblp", longest);
    ASSERT_TRUE(fits.ok());
    // The password comes last, so its two-byte length sits 65537 bytes from the end. 0xFFFF shows
    // the largest length still fits.
    EXPECT_EQ(fits->substr(fits->size() - 65537, 2), "\xFF\xFF");
    // Each field over the limit gets the same error. The text never says which field it was, so a
    // password is never described.
    EXPECT_EQ(encode_mqtt_connect("id", "bblp", too_long).error(), kTooLong);
    EXPECT_EQ(encode_mqtt_connect("id", too_long, "code").error(), kTooLong);
    EXPECT_EQ(encode_mqtt_connect(too_long, "bblp", "code").error(), kTooLong);
    EXPECT_EQ(encode_mqtt_publish(too_long, "{}").error(), kTooLong);
    EXPECT_EQ(encode_mqtt_subscribe(too_long, 1).error(), kTooLong);
    EXPECT_TRUE(encode_mqtt_publish(longest, "{}").ok());
}

TEST(lan_mqtt, connack_codes) {
    // Return code 0 means accepted, so there is nothing to report. Codes above 5 get a generic
    // text with the number in it.
    EXPECT_EQ(describe_connack_code(0), std::nullopt);
    const std::pair<int, std::string> cases[] = {
        {1, "the printer refused MQTT protocol version 3.1.1"},
        {2, "the printer rejected the client identifier"},
        {3, "the printer's MQTT service is unavailable"},
        {4, kWrongCode},
        {5, "the printer refused authorisation. Check LAN mode is on"},
        {6, "the printer refused the connection (code 6)"},
        {255, "the printer refused the connection (code 255)"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(describe_connack_code(static_cast<std::uint8_t>(code)), text);
}

TEST(lan_mqtt, reader_assembles_split_packets_and_keeps_what_follows) {
    // The three packets are a PUBLISH (type 3), a SUBACK (type 9) and a PINGRESP (type 13) with an
    // empty body.
    const std::string a = frame(0x30, bytes({0, 1}) + "t{}");
    const std::string b = frame(0x90, bytes({0, 1, 0}));
    const std::string c = frame(0xD0, "");
    std::string all = a + b + c;
    // One byte a read, then everything in one read.
    Chunks split;
    // One byte per read forces the reader to keep reading across the length field and the body.
    for (char ch : all) split.chunks.emplace_back(1, ch);
    Chunks coalesced;
    coalesced.chunks = {all};
    for (Chunks* source : {&split, &coalesced}) {
        std::string buffer;
        std::vector<MqttPacket> got;
        for (int i = 0; i < 3; ++i) {
            auto p = read_mqtt_packet_from(buffer, source->source());
            ASSERT_TRUE(p.ok()) << p.error();
            got.push_back(*p);
        }
        EXPECT_EQ(got, (std::vector<MqttPacket>{{3, bytes({0, 1}) + "t{}"}, {9, bytes({0, 1, 0})}, {13, ""}}));
        EXPECT_EQ(buffer, "");
        // Once the chunks run out, the source's default end is Closed, which the reader reports as
        // kClosed.
        EXPECT_EQ(read_mqtt_packet_from(buffer, source->source()).error(), kClosed);
        // Every read asks for 8192 bytes, however much of the packet is still missing.
        for (std::size_t cap : source->capacities) EXPECT_EQ(cap, 8192u);
    }
    // Coalesced: one read served all three.
    EXPECT_EQ(coalesced.capacities.size(), 2u);
}

TEST(lan_mqtt, reader_failures) {
    struct Case {
        const char* name;
        std::string bytes;
        ReadChunk end;
        std::string error;
        // The number of times the source is called, including the call that returns `end`.
        std::size_t reads;  // reads the reader may make
    };
    // These cases show that a fourth length byte with 0x80 set is malformed at once. A length over
    // 4194304 is refused before its body is awaited; 0x81 0x80 0x80 0x02 = 1 + 2·2²¹ = 4194305. A
    // time-out replaces the OS text with a fixed one, a failure keeps it, and a zero-byte read
    // counts as closed.
    const Case cases[] = {
        {"fourth length byte continues", bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF}), {ReadChunk::End::TimedOut, 0, "x"},
         kMalformed, 1},
        // A packet over the cap is refused from its length alone; one at the
        // cap (4 MiB) is waited for.
        {"longest length is refused at once", bytes({0x30, 0xFF, 0xFF, 0xFF, 0x7F}), {ReadChunk::End::Closed, 0, {}},
         "the printer sent an MQTT packet of 268435455 bytes; more than 4194304 is refused", 1},
        {"one byte over the cap", bytes({0x30, 0x81, 0x80, 0x80, 0x02}), {ReadChunk::End::Closed, 0, {}},
         "the printer sent an MQTT packet of 4194305 bytes; more than 4194304 is refused", 1},
        {"at the cap it waits for its body", bytes({0x30, 0x80, 0x80, 0x80, 0x02}), {ReadChunk::End::Closed, 0, {}},
         kClosed, 2},
        {"half a length field", bytes({0x30, 0x80}), {ReadChunk::End::Closed, 0, {}}, kClosed, 2},
        {"time-out", "", {ReadChunk::End::TimedOut, 0, "Resource temporarily unavailable (os error 11)"},
         "the printer stopped answering on MQTT", 1},
        {"other failure", bytes({0x20}), {ReadChunk::End::Failed, 0, "Connection reset by peer (os error 104)"},
         "MQTT read failed: Connection reset by peer (os error 104)", 2},
        {"a read of no bytes", "", {ReadChunk::End::Data, 0, {}}, kClosed, 1},
    };
    for (const Case& c : cases) {
        Chunks source;
        // With no bytes, the first read already returns `end`.
        if (!c.bytes.empty()) source.chunks = {c.bytes};
        source.end = c.end;
        std::string buffer;
        auto p = read_mqtt_packet_from(buffer, source.source());
        ASSERT_FALSE(p.ok()) << c.name;
        EXPECT_EQ(p.error(), c.error) << c.name;
        EXPECT_EQ(source.capacities.size(), c.reads) << c.name;
    }
}

TEST_F(ScriptedMqtt, a_whole_session_byte_for_byte) {
    const std::string report_topic = std::string("device/") + kSerial + "/report";
    std::string connect, first_subscribe, second_subscribe, request, rest;
    PeerEnd end = PeerEnd::Failed;
    ScriptedPeer peer(cert(), "127.0.0.84", {[&](PeerConn& c) {
        // The peer collects each packet exactly as framed, so the checks at the end compare
        // against the encoders' output byte for byte.
        connect = c.read_mqtt();
        // The CONNACK in two pieces.
        c.send(kConnackOk.substr(0, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.send(kConnackOk.substr(1));
        first_subscribe = c.read_mqtt();
        // The acknowledgement and a report in one record.
        c.send(kSuback + publish_frame(report_topic, "{\"n\":1}"));
        second_subscribe = c.read_mqtt();
        std::string noise;
        // Seven reports and then the SUBACK make the SUBACK the eighth packet, which is accepted.
        // These seven are not what the later wait returns, so packets read before the SUBACK are
        // dropped.
        for (int i = 0; i < 7; ++i) noise += publish_frame(report_topic, "{\"early\":true}");
        c.send(noise + kSuback);
        request = c.read_mqtt();
        // In order: a PINGRESP, a payload that is not JSON, JSON with trailing text, and a PUBLISH
        // whose 200-byte topic length overruns its 5-byte body. All are passed over. The last
        // report is on another topic, and its JSON, once the surrounding whitespace is trimmed, is
        // the one returned.
        c.send(frame(0xD0, "") + publish_frame(report_topic, "not json") +
               publish_frame(report_topic, "{\"n\":2} x") + frame(0x30, bytes({0, 200}) + "short") +
               publish_frame("elsewhere", " \r\n{\"n\":3}\t\n"));
        // Collects whatever the client sends after the request, up to its close.
        end = c.read_to_end(&rest);
    }});
    ASSERT_TRUE(peer.ready());
    auto config = tls();
    ASSERT_TRUE(config.ok()) << config.error();
    auto conn = connect_mqtt(*config, target(), peer.port());
    ASSERT_TRUE(conn.ok()) << conn.error();
    // connect_mqtt sets a 20-second receive time-out on its socket.
    EXPECT_EQ(receive_timeout_s(conn->tls.fd), 20);
    EXPECT_EQ(conn->serial, kSerial);
    ASSERT_TRUE(subscribe_report(*conn).ok());
    EXPECT_EQ(report_text(wait_for_report(*conn, 5)), "{\"n\":1}");
    // The eighth packet after the SUBSCRIBE is still in time.
    Status second = subscribe_report(*conn);
    ASSERT_TRUE(second.ok()) << second.error();
    ASSERT_TRUE(publish_request(*conn, "{\"pushing\":{\"command\":\"pushall\"}}").ok());
    // Not JSON, more than JSON, a topic longer than the body: skipped. The
    // topic is not compared.
    EXPECT_EQ(report_text(wait_for_report(*conn, 5)), "{\"n\":3}");
    disconnect_mqtt(std::move(*conn));
    peer.join();

    // The client identifier is "quorvane-" plus the process id. The user name is "bblp" and the
    // password is the access code.
    EXPECT_EQ(connect, *encode_mqtt_connect("quorvane-" + std::to_string(getpid()), "bblp", kCode));
    EXPECT_EQ(first_subscribe, *encode_mqtt_subscribe(report_topic, 1));
    // The second SUBSCRIBE carries packet identifier 2, so identifiers advance with each
    // subscription.
    EXPECT_EQ(second_subscribe, *encode_mqtt_subscribe(report_topic, 2));
    EXPECT_EQ(request, *encode_mqtt_publish(std::string("device/") + kSerial + "/request",
                                            "{\"pushing\":{\"command\":\"pushall\"}}"));
    // DISCONNECT, then the connection drops without a closing alert.
    EXPECT_EQ(rest, std::string(kMqttDisconnect));
    EXPECT_EQ(end, PeerEnd::Abrupt);
}

TEST_F(ScriptedMqtt, a_refused_connection_is_dropped_without_disconnect) {
    struct Case {
        const char* name;
        // An empty answer makes the script send a closing alert instead of any bytes.
        std::string answer;  // empty: close with a closing alert
        std::string error;
    };
    const std::vector<Case> cases = {
        {"code 4", frame(0x20, bytes({0, 4})), kWrongCode},
        {"code 7", frame(0x20, bytes({0, 7})), "the printer refused the connection (code 7)"},
        {"a PUBLISH first", publish_frame("device/x/report", "{}") + kConnackOk, kNotConnack},
        {"a short CONNACK", frame(0x20, bytes({0})), kNotConnack},
        {"closed", "", kClosed},
    };
    std::vector<std::string> rests(cases.size());
    std::vector<PeerEnd> ends(cases.size(), PeerEnd::Failed);
    std::vector<lan_peer::Script> scripts;
    for (std::size_t i = 0; i < cases.size(); ++i)
        scripts.push_back([&, i](PeerConn& c) {
            c.read_mqtt();
            if (cases[i].answer.empty()) c.close_notify();
            else c.send(cases[i].answer);
            // Records anything the client sends after the refusal. It stays empty because a
            // refused client sends no DISCONNECT.
            ends[i] = c.read_to_end(&rests[i]);
        });
    ScriptedPeer peer(cert(), "127.0.0.84", scripts);
    ASSERT_TRUE(peer.ready());
    auto config = tls();
    ASSERT_TRUE(config.ok()) << config.error();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto conn = connect_mqtt(*config, target(), peer.port());
        ASSERT_FALSE(conn.ok()) << cases[i].name;
        EXPECT_EQ(conn.error(), cases[i].error) << cases[i].name;
        // No error text may contain the access code.
        EXPECT_EQ(conn.error().find(kCode), std::string::npos);
    }
    peer.join();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(rests[i], "") << cases[i].name;
        // The closed case is skipped because there the peer closed first, so how the client's end
        // arrived is not checked.
        if (!cases[i].answer.empty()) {
            EXPECT_EQ(ends[i], PeerEnd::Abrupt) << cases[i].name;
        }
    }
}

TEST_F(ScriptedMqtt, a_suback_as_ninth_packet_is_too_late) {
    const std::string report = publish_frame(std::string("device/") + kSerial + "/report", "{\"lost\":1}");
    ScriptedPeer peer(cert(), "127.0.0.84", {[&](PeerConn& c) {
        c.read_mqtt();
        c.send(kConnackOk);
        c.read_mqtt();
        std::string eight;
        // Eight reports and then the SUBACK make the SUBACK the ninth packet, one past the eight
        // that the whole-session test shows are allowed.
        for (int i = 0; i < 8; ++i) eight += report;
        c.send(eight + kSuback);
        // The connection is held open, so the failure comes from the packet count and not from a
        // close.
        c.read_to_end();
    }});
    ASSERT_TRUE(peer.ready());
    auto config = tls();
    ASSERT_TRUE(config.ok()) << config.error();
    auto conn = connect_mqtt(*config, target(), peer.port());
    ASSERT_TRUE(conn.ok()) << conn.error();
    EXPECT_EQ(subscribe_report(*conn).error(), "the printer never acknowledged the subscription");
}

TEST_F(ScriptedMqtt, waits_end_by_how_the_printer_behaves) {
    const std::string other = frame(0xD0, "");  // a PINGRESP, which is no report
    std::atomic<bool> done{false};
    std::vector<lan_peer::Script> scripts = {
        // A malformed length: an error at once, not a wait for more bytes.
        [&](PeerConn& c) {
            c.send(bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF}));
            c.read_to_end();
        },
        // Closed with and without a closing alert: an error, not "no report".
        [&](PeerConn& c) {
            c.send(other);
            c.close_notify();
        },
        [&](PeerConn& c) { c.send(other); },
        // Silent: no report once the receive time-out (1 s here) runs out.
        [&](PeerConn& c) { c.read_to_end(); },
        // Chatty without reports: no report at the deadline. Were the
        // deadline not checked, the close after ten seconds would be seen.
        [&](PeerConn& c) {
            // 200 sends 50 ms apart last about ten seconds. `done` or a failed send stops the loop
            // earlier, once the client has gone.
            for (int i = 0; i < 200 && !done; ++i) {
                if (!c.send(other)) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        },
    };
    ScriptedPeer peer(cert(), "127.0.0.84", scripts);
    ASSERT_TRUE(peer.ready());
    const std::string expected[] = {"error: " + kMalformed, "error: " + kClosed, "error: " + kClosed,
                                    "<no report>", "<no report>"};
    // One receive time-out per script, in the same order. Only the silent peer gets 1 s, so its
    // wait ends on that time-out instead of the 30-second deadline.
    const int timeouts[] = {20, 20, 20, 1, 20};
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        auto conn = raw_connection(peer, timeouts[i]);
        ASSERT_TRUE(conn.ok()) << conn.error();
        // Only the chatty peer gets a 1-second wait deadline. Its PINGRESPs arrive every 50 ms, so
        // each read succeeds and only the deadline can end the wait.
        EXPECT_EQ(report_text(wait_for_report(*conn, i == 4 ? 1 : 30)), expected[i]) << i;
    }
    // This lets the chatty script stop, so the peer's thread can be joined when `peer` is
    // destroyed.
    done = true;
}

TEST_F(ScriptedMqtt, a_printer_trickling_a_packet_is_cut_off_at_the_time_out) {
    // A report sent one byte every 50 ms: every byte would restart a
    // receive time-out of one second, and the whole packet would arrive.
    const std::string report = publish_frame("device/x/report", R"({"print":{"gcode_state":"RUNNING"}})");
    std::atomic<std::size_t> sent{0};
    ScriptedPeer peer(cert(), "127.0.0.84", {[&](PeerConn& c) {
        for (char byte : report) {
            if (!c.send(std::string(1, byte))) return;
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        c.read_to_end();
    }});
    ASSERT_TRUE(peer.ready());
    auto conn = raw_connection(peer, 1);
    ASSERT_TRUE(conn.ok()) << conn.error();
    // The wait's own deadline is far off: the packet's step ends it.
    EXPECT_EQ(report_text(wait_for_report(*conn, 30)), "<no report>");
    const std::size_t sent_by_then = sent;
    // Fewer than all 54 bytes had gone out when the wait ended, and more than none. So the cut
    // came from a limit on the packet's arrival, not from a silent socket.
    EXPECT_LT(sent_by_then, report.size());
    EXPECT_GT(sent_by_then, 0u);
    *conn = MqttConnection();
    peer.join();
}

// ---- a real broker ----

using lan_servers::Broker;

TEST(lan_mqtt, talks_to_mosquitto_and_a_scripted_printer) {
    // The test is skipped, with the reason shown, when the broker tools are not installed.
    if (!Broker::missing().empty()) GTEST_SKIP() << Broker::missing();
    const std::string code = "c0de5ec7";
    const std::string serial = "01S00C987654321";
    cloud_standin::TempConfig config;
    Broker broker(code);
    ASSERT_EQ(broker.problem(), "");

    auto tls = build_tls_config(broker.ip(), serial, false);
    ASSERT_TRUE(tls.ok()) << tls.error();
    auto conn = connect_mqtt(*tls, make_lan_target(broker.ip(), serial, code), 8883);
    ASSERT_TRUE(conn.ok()) << conn.error();
    // Pinning runs against the broker's certificate in this test's own fresh config, and it
    // reports true here.
    auto pinned = record_certificate_pin(*tls);
    ASSERT_TRUE(pinned.ok()) << pinned.error();
    EXPECT_TRUE(*pinned);
    ASSERT_TRUE(subscribe_report(*conn).ok());

    // The printer listens on the request topic; the broker's log tells when
    // it has subscribed.
    const std::string heard = broker.file("heard");
    const std::string request_topic = "device/" + serial + "/request";
    auto listen = broker.client_args("mosquitto_sub", "printer-listens", code);
    // -C 1 makes the listener exit after one message, and -W 10 bounds its wait to 10 seconds.
    listen.insert(listen.end(), {"-t", request_topic, "-C", "1", "-W", "10"});
    pid_t listener = cloud_standin::spawn(listen, heard);
    ASSERT_GT(listener, 0);
    bool subscribed = false;
    // Polls the broker log for up to 100 × 50 ms = 5 s. A request published before the listener's
    // subscription is registered would not reach it.
    for (int i = 0; i < 100 && !subscribed; ++i) {
        subscribed = broker.log().find("printer-listens 0 " + request_topic) != std::string::npos;
        if (!subscribed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(subscribed) << broker.log();
    const std::string request = R"({"pushing":{"command":"pushall","sequence_id":"0"}})";
    ASSERT_TRUE(publish_request(*conn, request).ok());
    int status = 0;
    waitpid(listener, &status, 0);
    // Exit status 0 shows that the listener received a message within its 10 seconds.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto got = read_file(heard);
    ASSERT_TRUE(got.ok());
    // mosquitto_sub prints each payload followed by a newline.
    EXPECT_EQ(*got, request + "\n");

    // The printer reports; what is not JSON is passed over.
    for (const std::string payload : {"garbage", R"({"print":{"gcode_state":"IDLE"}})"}) {
        auto say = broker.client_args("mosquitto_pub", "printer-reports", code);
        say.insert(say.end(), {"-t", "device/" + serial + "/report", "-m", payload});
        ASSERT_TRUE(cloud_standin::run(say, broker.file("log")));
    }
    EXPECT_EQ(report_text(wait_for_report(*conn, 10)), R"({"print":{"gcode_state":"IDLE"}})");
    disconnect_mqtt(std::move(*conn));

    auto refused = connect_mqtt(*tls, make_lan_target(broker.ip(), serial, "wrong-code"), 8883);
    ASSERT_FALSE(refused.ok());
    // The broker's refusal of the wrong code reaches the user as the text for return code 5, not
    // code 4.
    EXPECT_EQ(refused.error(), "the printer refused authorisation. Check LAN mode is on");
}
