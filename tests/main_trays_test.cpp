// The "trays" command run in process against a scripted printer on a
// loopback address, and through a real broker (mosquitto) with a printer made
// of mosquitto_sub and mosquitto_pub; the console is given as text and the
// per-user folder for the certificate pins is fresh.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <future>
#include <string>
#include <thread>

#include "ams.hpp"
#include "cloud_standin.hpp"
#include "lan_peer.hpp"
#include "lan_servers.hpp"
#include "main.hpp"

namespace {

using lan_peer::Capture;
using lan_peer::PeerConn;
using lan_peer::ScriptedPeer;
using lan_peer::TestCert;

constexpr const char* kIp = "127.0.0.37";
constexpr const char* kSerial = "01S00C000000037";
// The access code; the first test checks that it never shows up on the error stream.
constexpr const char* kCode = "c0de5ec7";

// One AMS unit plus the external spool: tray 0 has a colour without '#' and remain 35, tray 1 has
// an empty type and is left out of the listing, tray 3 has no remain and is listed with remain
// null, and vt_tray is listed as id 254.
const std::string kReport =
    R"({"print":{"ams":{"ams":[{"id":0,"tray":[{"id":0,"tray_type":"PLA","tray_color":"FF0000FF","remain":35},)"
    R"({"id":1,"tray_type":""},{"id":3,"tray_type":"PETG-CF","tray_color":"#202020"}]}]},)"
    R"("vt_tray":{"tray_type":"TPU","tray_color":"00FF00","remain":80}}})";

// CONNECT, SUBSCRIBE and the request, then `then`.
lan_peer::Script printer(std::function<void(PeerConn&)> then) {
    // Each script serves one connection and answers in MQTT order, so the command gets as far as
    // sending its request before `then` runs.
    return [then](PeerConn& c) {
        c.read_mqtt();
        // Packet type 2 is CONNACK; the two zero bytes mean no session present and return code 0,
        // accepted.
        c.send(encode_mqtt_packet(2, 0, std::string("\0\0", 2)));
        c.read_mqtt();
        // Type 9 is SUBACK: packet id 1, then granted QoS 0.
        c.send(encode_mqtt_packet(9, 0, std::string("\0\1\0", 3)));
        // The command's publish on the request topic is read here but not checked; the broker test
        // checks its payload.
        c.read_mqtt();
        // An empty `then` ends the script right after the request, and the command sees this as
        // the printer hanging up.
        then(c);
    };
}

void send_report(PeerConn& c) {
    c.send(*encode_mqtt_publish(std::string("device/") + kSerial + "/report", kReport));
    // Holds the connection open until the command closes it, so the run ends when the command
    // leaves and not when the peer does.
    c.read_to_end();
}

struct TraysRun {
    Status status;
    std::string out;
    std::string err;
};

// Runs the command in process with the fixed host, serial and code; the peer's port is passed as
// the last argument, so the command connects to the scripted peer.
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
    // One certificate is made for the whole suite, with an IP entry for kIp; SetUp stops each test
    // at once if making it failed.
    static void SetUpTestSuite() { cert_ = new TestCert(lan_peer::make_cert("printer", "IP:127.0.0.37")); }
    static void TearDownTestSuite() { delete cert_; }
    void SetUp() override { ASSERT_TRUE(cert_->cert); }
    static const TestCert& cert() { return *cert_; }

    // A fresh per-user folder for each test, so pins never carry over between tests, while the two
    // runs within one test share it.
    cloud_standin::TempConfig config_;

private:
    static TestCert* cert_;
};

TestCert* TraysCommand::cert_ = nullptr;

// Written only when the printer had no pin yet; the tests use it to tell first contact from later
// contact.
const std::string kPinLine = "  first connection to the printer; its certificate is now pinned\n";

}  // namespace

TEST_F(TraysCommand, lists_records_then_rows_and_notes_the_pin_on_first_contact_only) {
    ScriptedPeer peer(cert(), kIp, {printer(send_report), printer(send_report)});
    ASSERT_TRUE(peer.ready());
    // One TRAY_JSON record per listed tray, with keys in sorted order, then the table rows in the
    // same order; tray 1 appears in neither.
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

    // The same folder is still in place, so the first run's pin is found and the pin line is not
    // written again.
    TraysRun second = run_trays_on(peer);
    ASSERT_TRUE(second.status.ok()) << second.status.error();
    EXPECT_EQ(second.out, want);
    EXPECT_EQ(second.err.find(kPinLine), std::string::npos) << second.err;
    peer.join();
}

TEST_F(TraysCommand, a_printer_that_hangs_up_fails_with_nothing_listed_but_its_pin_kept) {
    // The first connection hangs up after the request; the second one reports normally.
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

// ---- through a real broker ----

namespace {

using lan_servers::Broker;

const std::string kRequestTopic = std::string("device/") + kSerial + "/request";
const std::string kReportTopic = std::string("device/") + kSerial + "/report";

// Like run_trays_on, but aims the command at the broker's address and port.
TraysRun run_trays_via(const Broker& broker) {
    CliOptions o;
    o.trays = true;
    o.host = broker.ip();
    o.serial = kSerial;
    o.code = kCode;
    Capture out, err;
    Status s = run_trays(o, CloudSettings{}, Console{stdin, out.stream(), err.stream()}, broker.port());
    return TraysRun{std::move(s), out.text(), err.text()};
}

// Waits up to five seconds for the broker to log that the command's client
// left, and says how: "disconnected." after a DISCONNECT, "closed its
// connection." when the line was dropped.
std::string how_the_client_left(const Broker& broker) {
    // 100 polls 50 ms apart give the five seconds; each poll fetches the whole log and scans it
    // again.
    for (int i = 0; i < 100; ++i) {
        const std::string log = broker.log();
        std::size_t start = 0;
        while (start < log.size()) {
            // If the last line has no newline, it runs to the end of the log.
            std::size_t end = log.find('\n', start);
            if (end == std::string::npos) end = log.size();
            const std::string_view line(log.data() + start, end - start);
            // Only lines that contain "Client quorvane-" count, and the first leaving line in log
            // order decides the answer.
            if (line.find("Client quorvane-") != std::string_view::npos) {
                if (line.ends_with(" disconnected.")) return "disconnected";
                if (line.ends_with(" closed its connection.")) return "closed";
            }
            start = end + 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "no word of it";
}

}  // namespace

TEST(main_trays, lists_what_a_printer_reports_through_mosquitto) {
    if (!Broker::missing().empty()) GTEST_SKIP() << Broker::missing();
    cloud_standin::TempConfig config;
    Broker broker(kCode);
    ASSERT_EQ(broker.problem(), "");

    // The printer waits for the request, then reports twice: the first
    // report holds no trays and is passed over.
    auto listen = broker.client_args("mosquitto_sub", "printer-listens", kCode);
    // -C 1 makes mosquitto_sub exit after one message and -W 20 after 20 seconds without one; what
    // it hears goes to the "heard" file.
    listen.insert(listen.end(), {"-t", kRequestTopic, "-C", "1", "-W", "20"});
    pid_t listener = cloud_standin::spawn(listen, broker.file("heard"));
    ASSERT_GT(listener, 0);
    // Waits until the broker logs the subscription, so the command cannot publish its request
    // before anyone is listening.
    ASSERT_TRUE(broker.wait_subscribed("printer-listens", kRequestTopic)) << broker.log();
    std::thread printer([&broker, listener] {
        int status = 0;
        waitpid(listener, &status, 0);
        // If the listener timed out or failed, nothing is reported and the command fails with its
        // timeout.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return;
        for (const std::string& payload : {std::string(R"({"print":{"gcode_state":"IDLE"}})"), kReport}) {
            auto say = broker.client_args("mosquitto_pub", "printer-reports", kCode);
            say.insert(say.end(), {"-t", kReportTopic, "-m", payload});
            // Each payload is sent by its own mosquitto_pub run, one after the other.
            cloud_standin::run(say, broker.file("log"));
        }
    });
    TraysRun run = run_trays_via(broker);
    // Joined before any assertion, so the thread never outlives the broker it captures.
    printer.join();
    ASSERT_TRUE(run.status.ok()) << run.status.error() << "\n" << broker.log();
    EXPECT_EQ(run.out,
              "TRAY_JSON={\"colour\":\"#FF0000FF\",\"id\":0,\"kind\":\"PLA\",\"remain\":35}\n"
              "TRAY_JSON={\"colour\":\"#202020\",\"id\":3,\"kind\":\"PETG-CF\",\"remain\":null}\n"
              "TRAY_JSON={\"colour\":\"#00FF00\",\"id\":254,\"kind\":\"TPU\",\"remain\":null}\n"
              "  tray   0  PLA      #FF0000FF   35% left\n"
              "  tray   3  PETG-CF  #202020   amount unknown\n"
              "  tray 254  TPU      #00FF00   amount unknown\n");
    // An exact match: the pin line is the only text written to the error stream.
    EXPECT_EQ(run.err, kPinLine);
    auto heard = read_file(broker.file("heard"));
    ASSERT_TRUE(heard.ok());
    // mosquitto_sub prints a newline after each message, which is why "\n" is added.
    EXPECT_EQ(*heard, std::string(kPushallRequest) + "\n");
    // The command said goodbye rather than dropping the line.
    EXPECT_EQ(how_the_client_left(broker), "disconnected") << broker.log();
}

TEST(main_trays, a_broker_that_goes_away_fails_with_the_closed_text) {
    if (!Broker::missing().empty()) GTEST_SKIP() << Broker::missing();
    cloud_standin::TempConfig config;
    Broker broker(kCode);
    ASSERT_EQ(broker.problem(), "");
    auto running = std::async(std::launch::async, [&broker] { return run_trays_via(broker); });
    bool subscribed = false;
    for (int i = 0; i < 200 && !subscribed; ++i) {
        // A QoS 0 subscription to the report topic in the broker's log shows the command is
        // connected and waiting; the loop gives up after 200 polls, about 10 s.
        subscribed = broker.log().find(" 0 " + kReportTopic) != std::string::npos;
        if (!subscribed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The broker is killed and the run collected before asserting, so a failed wait does not leave
    // the future's destructor waiting for the command to give up by itself.
    broker.kill_now();
    TraysRun run = running.get();
    ASSERT_TRUE(subscribed) << broker.log();
    ASSERT_FALSE(run.status.ok());
    EXPECT_EQ(run.status.error(), "the printer closed the MQTT connection");
    EXPECT_EQ(run.out, "");
}

// A printer that never reports its trays: the query gives up after its
// 12 s deadline, between 20 and 32 s in.
TEST(main_trays_heavy, a_silent_printer_times_out_and_the_command_still_disconnects) {
    if (!Broker::missing().empty()) GTEST_SKIP() << Broker::missing();
    cloud_standin::TempConfig config;
    Broker broker(kCode);
    ASSERT_EQ(broker.problem(), "");
    // Nothing publishes a report, so the command waits until its deadline.
    TraysRun run = run_trays_via(broker);
    ASSERT_FALSE(run.status.ok());
    // Checked against both the constant and the literal, so a change to either one is caught.
    EXPECT_EQ(run.status.error(), std::string(kTrayQueryTimedOut));
    EXPECT_EQ(run.status.error(),
              "the printer did not report its filament. Without an AMS, load the external spool and set its "
              "filament on the printer's screen, then try again");
    EXPECT_EQ(run.out, "");
    // Even after a timeout, the command sends DISCONNECT instead of dropping the line.
    EXPECT_EQ(how_the_client_left(broker), "disconnected") << broker.log();
}
