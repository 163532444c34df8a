// The "trays" command run in process against a scripted printer on a
// loopback address, with the console given as text and a fresh per-user
// folder for the certificate pins.
#include <gtest/gtest.h>

#include <string>

#include "cloud_standin.hpp"
#include "lan_peer.hpp"
#include "main.hpp"

namespace {

using lan_peer::Capture;
using lan_peer::PeerConn;
using lan_peer::ScriptedPeer;
using lan_peer::TestCert;

constexpr const char* kIp = "127.0.0.37";
constexpr const char* kSerial = "01S00C000000037";
constexpr const char* kCode = "c0de5ec7";

const std::string kReport =
    R"({"print":{"ams":{"ams":[{"id":0,"tray":[{"id":0,"tray_type":"PLA","tray_color":"FF0000FF","remain":35},)"
    R"({"id":1,"tray_type":""},{"id":3,"tray_type":"PETG-CF","tray_color":"#202020"}]}]},)"
    R"("vt_tray":{"tray_type":"TPU","tray_color":"00FF00","remain":80}}})";

// CONNECT, SUBSCRIBE and the request, then `then`.
lan_peer::Script printer(std::function<void(PeerConn&)> then) {
    return [then](PeerConn& c) {
        c.read_mqtt();
        c.send(encode_mqtt_packet(2, 0, std::string("\0\0", 2)));
        c.read_mqtt();
        c.send(encode_mqtt_packet(9, 0, std::string("\0\1\0", 3)));
        c.read_mqtt();
        then(c);
    };
}

void send_report(PeerConn& c) {
    c.send(*encode_mqtt_publish(std::string("device/") + kSerial + "/report", kReport));
    c.read_to_end();
}

struct TraysRun {
    Status status;
    std::string out;
    std::string err;
};

TraysRun run_trays_on(const ScriptedPeer& peer) {
    CliOptions o;
    o.trays = true;
    o.host = kIp;
    o.serial = kSerial;
    o.code = kCode;
    Capture out, err;
    Status s = run_trays(o, CloudSettings{}, Console{stdin, out.stream(), err.stream()}, peer.port());
    return TraysRun{std::move(s), out.text(), err.text()};
}

class TraysCommand : public ::testing::Test {
protected:
    static void SetUpTestSuite() { cert_ = new TestCert(lan_peer::make_cert("printer", "IP:127.0.0.37")); }
    static void TearDownTestSuite() { delete cert_; }
    void SetUp() override { ASSERT_TRUE(cert_->cert); }
    static const TestCert& cert() { return *cert_; }

    cloud_standin::TempConfig config_;

private:
    static TestCert* cert_;
};

TestCert* TraysCommand::cert_ = nullptr;

const std::string kPinLine = "  first connection to the printer; its certificate is now pinned\n";

}  // namespace

TEST_F(TraysCommand, lists_records_then_rows_and_notes_the_pin_on_first_contact_only) {
    ScriptedPeer peer(cert(), kIp, {printer(send_report), printer(send_report)});
    ASSERT_TRUE(peer.ready());
    const std::string want =
        "TRAY_JSON={\"colour\":\"#FF0000FF\",\"id\":0,\"kind\":\"PLA\",\"remain\":35}\n"
        "TRAY_JSON={\"colour\":\"#202020\",\"id\":3,\"kind\":\"PETG-CF\",\"remain\":null}\n"
        "TRAY_JSON={\"colour\":\"#00FF00\",\"id\":254,\"kind\":\"TPU\",\"remain\":null}\n"
        "  tray   0  PLA      #FF0000FF   35% left\n"
        "  tray   3  PETG-CF  #202020   amount unknown\n"
        "  tray 254  TPU      #00FF00   amount unknown\n";

    TraysRun first = run_trays_on(peer);
    ASSERT_TRUE(first.status.ok()) << first.status.error();
    EXPECT_EQ(first.out, want);
    EXPECT_NE(first.err.find(kPinLine), std::string::npos) << first.err;
    EXPECT_EQ(first.err.find(kCode), std::string::npos);

    TraysRun second = run_trays_on(peer);
    ASSERT_TRUE(second.status.ok()) << second.status.error();
    EXPECT_EQ(second.out, want);
    EXPECT_EQ(second.err.find(kPinLine), std::string::npos) << second.err;
    peer.join();
}

TEST_F(TraysCommand, a_printer_that_hangs_up_fails_with_nothing_listed_but_its_pin_kept) {
    ScriptedPeer peer(cert(), kIp, {printer([](PeerConn&) {}), printer(send_report)});
    ASSERT_TRUE(peer.ready());
    TraysRun first = run_trays_on(peer);
    ASSERT_FALSE(first.status.ok());
    EXPECT_EQ(first.status.error(), "the printer closed the MQTT connection");
    EXPECT_EQ(first.out, "");
    EXPECT_NE(first.err.find(kPinLine), std::string::npos) << first.err;
    // The pin from the failed run stands.
    TraysRun second = run_trays_on(peer);
    ASSERT_TRUE(second.status.ok()) << second.status.error();
    EXPECT_EQ(second.err.find(kPinLine), std::string::npos) << second.err;
    peer.join();
}
