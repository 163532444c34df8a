// Starting prints: the print command's bytes, and the send and start flows
// against a scripted printer on a loopback address (MQTT only: the uploads
// run against a real FTP server in main_send_test.cpp), with the console
// answers given by the test and a fresh per-user folder for the pins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ams.hpp"
#include "cloud_standin.hpp"
#include "lan_peer.hpp"

namespace {

using lan_peer::Capture;
using lan_peer::PeerConn;
using lan_peer::PeerEnd;
using lan_peer::ScriptedPeer;
using lan_peer::TestCert;

// A loopback address other than the usual one. The suite's certificate is made for this same IP.
constexpr const char* kIp = "127.0.0.137";
constexpr const char* kSerial = "01S00C000000137";
constexpr const char* kCode = "c0de5ec7";

// One AMS unit with trays 0 and 1, plus the external tray, which the flows list as tray 254. Tray
// 1 is red with 2% left.
const std::string kTrays =
    R"({"print":{"ams":{"ams":[{"id":0,"tray":[{"id":0,"tray_type":"PLA","tray_color":"000000FF","remain":35},)"
    R"({"id":1,"tray_type":"PLA","tray_color":"FF0000FF","remain":2}]}]},)"
    R"("vt_tray":{"tray_type":"PETG","tray_color":"FFFFFF"}}})";

// The payload of a framed PUBLISH at QoS 0.
std::string publish_payload(const std::string& packet) {
    // Byte 0 is the fixed header, followed by remaining-length bytes; each has bit 0x80 set except
    // the last. For length bytes 0x85 0x01, the loop stops at 2 and ++i moves to 3, where the
    // topic length begins.
    std::size_t i = 1;
    while (i < packet.size() && (static_cast<unsigned char>(packet[i]) & 0x80)) ++i;
    ++i;
    // A packet too short for the topic length or the topic itself yields an empty payload, which
    // the tests then see as a mismatch.
    if (i + 2 > packet.size()) return "";
    std::size_t topic = static_cast<std::size_t>(static_cast<unsigned char>(packet[i])) << 8 |
                        static_cast<unsigned char>(packet[i + 1]);
    // At QoS 0 there is no packet identifier, so the payload starts right after the topic.
    return i + 2 + topic > packet.size() ? "" : packet.substr(i + 2 + topic);
}

void report(PeerConn& c, const std::string& json) {
    c.send(*encode_mqtt_publish(std::string("device/") + kSerial + "/report", json));
}

// CONNECT, SUBSCRIBE, then the request, whose payload goes to `*request`;
// `answer` is published back and the peer reads to the end, or with no
// answer it hangs up at once.
lan_peer::Script printer(std::string* request, std::string answer) {
    // CONNECT is answered with CONNACK (type 2) and SUBSCRIBE with SUBACK (type 9). The request is
    // captured before anything is answered, so a test can read it even when the answer is empty.
    return [request, answer](PeerConn& c) {
        c.read_mqtt();
        c.send(encode_mqtt_packet(2, 0, std::string("\0\0", 2)));
        c.read_mqtt();
        c.send(encode_mqtt_packet(9, 0, std::string("\0\1\0", 3)));
        std::string got = publish_payload(c.read_mqtt());
        if (request) *request = got;
        if (answer.empty()) return;
        report(c, answer);
        // Reading to the end keeps the connection open until the flow closes it, so whatever the
        // flow sends after the answer is drained.
        c.read_to_end();
    };
}

struct FlowRun {
    Status status;
    std::string out;
    std::string err;
    std::vector<std::string> questions;
};

class PrintFlows : public ::testing::Test {
protected:
    // One certificate serves the whole suite and every scripted peer presents it, so a pin written
    // by one connection in a test matches the next connection.
    static void SetUpTestSuite() { cert_ = new TestCert(lan_peer::make_cert("printer", "IP:127.0.0.137")); }
    static void TearDownTestSuite() { delete cert_; }
    // Stops each test early if the certificate could not be made.
    void SetUp() override { ASSERT_TRUE(cert_->cert); }
    static const TestCert& cert() { return *cert_; }

    // The printer is given by address, serial and access code, so no account lookup should be
    // needed.
    static PrinterOptions lan_printer() { return {std::nullopt, kIp, kSerial, kCode, false}; }

    // Runs `flow` with a link whose confirmation answers `answer`.
    template <class Flow>
    static FlowRun run(std::uint16_t port, bool answer, Flow flow, std::uint16_t ftp_port = 1) {
        Capture out, err;
        FlowRun r;
        PrintLink link;
        // Any flow that tries to look the printer up through an account fails with this text
        // instead of reaching a network.
        link.find_printer = [](const std::string&) -> Result<Device> { return fail("no account here"); };
        // Every question is recorded and gets the same fixed answer.
        link.confirm = [&r, answer](std::string_view q) -> Result<bool> {
            r.questions.emplace_back(q);
            return answer;
        };
        link.out = out.stream();
        link.err = err.stream();
        link.mqtt_port = port;
        link.ftp_port = ftp_port;  // 1 by default: nothing listens, an upload is a fault of the test
        r.status = flow(link);
        r.out = out.text();
        r.err = err.text();
        return r;
    }

    // A fresh state folder for each test, so each test starts with no pin file; that is why each
    // test's first connection reports pinning.
    cloud_standin::TempConfig config_;

private:
    static TestCert* cert_;
};

TestCert* PrintFlows::cert_ = nullptr;

// Two slots: slot 0 is red PLA needing 30 g, and slot 1 is PLA of any colour needing 5 g, as the
// mapping test's warning reads them.
const std::vector<FilamentSlot> kSlots = {{"PLA", "#FF0000", 0, 30}, {"PLA", "", 1, 5}};

}  // namespace

TEST(print_command, keys_in_byte_order_ids_as_strings_and_json_escaping_only) {
    PrintJob job;
    job.file = "a \"b\"/c\\d.3mf";
    job.subtask_name = "plate\n1";
    job.ams_mapping = {2, 0, 254};
    job.use_ams = true;
    job.flow_cali = true;
    // Keys come out in byte order, the id fields are quoted strings, and the mapping ids stay
    // numbers. Only JSON escaping applies: the quote, backslash and newline are escaped, while the
    // slash and spaces stay as they are.
    EXPECT_EQ(make_print_command(job),
              R"({"print":{"ams_mapping":[2,0,254],"bed_leveling":true,"bed_type":"auto","command":"project_file",)"
              R"("flow_cali":true,"layer_inspect":true,"md5":"","param":"Metadata/plate_1.gcode","profile_id":"0",)"
              R"("project_id":"0","sequence_id":"1","subtask_id":"0","subtask_name":"plate\n1","task_id":"0",)"
              R"("timelapse":false,"url":"file:///sdcard/a \"b\"/c\\d.3mf","use_ams":true,"vibration_cali":true}})");
    PrintJob empty;
    empty.timelapse = true;
    EXPECT_EQ(make_print_command(empty),
              R"({"print":{"ams_mapping":[],"bed_leveling":true,"bed_type":"auto","command":"project_file",)"
              R"("flow_cali":false,"layer_inspect":true,"md5":"","param":"Metadata/plate_1.gcode","profile_id":"0",)"
              R"("project_id":"0","sequence_id":"1","subtask_id":"0","subtask_name":"","task_id":"0",)"
              R"("timelapse":true,"url":"file:///sdcard/","use_ams":false,"vibration_cali":true}})");
    EXPECT_EQ(add_no_ams_hint("x"), "x, or pass --no-ams to print with whatever is already loaded");
}

TEST_F(PrintFlows, no_ams_on_card_and_yes_open_one_connection_which_records_the_pin) {
    std::string command;
    // Only one scripted connection: --no-ams skips the tray query and --yes skips the question, so
    // the false answer passed to run is never used.
    ScriptedPeer peer(cert(), kIp, {printer(&command, R"({"print":{"gcode_state":"RUNNING"}})")});
    ASSERT_TRUE(peer.ready());
    PrintSwitches sw;
    sw.no_ams = sw.yes = true;
    sw.on_card = "job 1.3mf";
    FlowRun r = run(peer.port(), false, [&](const PrintLink& l) { return send_project(lan_printer(), sw, "", kSlots, "p", l); });
    ASSERT_TRUE(r.status.ok()) << r.status.error();
    peer.join();
    EXPECT_EQ(peer.accepted(), 1);
    EXPECT_TRUE(r.questions.empty());
    EXPECT_EQ(r.out,
              "  --no-ams: printing with whatever is at the nozzle, unchecked\n"
              "  --on-card: using job 1.3mf, already on the printer\n"
              "  first connection to the printer. Its certificate is now pinned, and a different one will stop the "
              "next send.\n"
              "  sent. The printer says: RUNNING\n");
    PrintJob want;
    want.file = "job 1.3mf";
    want.subtask_name = "p";
    // Only file and subtask name differ from a default job; use_ams stays false and the mapping
    // stays empty.
    EXPECT_EQ(command, make_print_command(want));
    EXPECT_TRUE(path_exists(config_.state_dir() + "/printer-pins.json"));
}

TEST_F(PrintFlows, a_no_ams_send_pins_on_its_upload_and_a_later_certificate_is_refused) {
    // The upload's control channel is the send's first connection: it pins,
    // before the access code goes out, even though this printer then turns
    // the login away.
    std::string after;
    // The FTP peer refuses at the greeting and records whatever the client sends afterwards.
    ScriptedPeer ftp(cert(), kIp, {[&](PeerConn& c) {
        c.send("421 not now\r\n");
        c.read_to_end(&after);
    }});
    ASSERT_TRUE(ftp.ready());
    PrintSwitches sw;
    sw.no_ams = sw.yes = true;
    // MQTT port 1 has no listener, so this run can only have reached the FTP peer, and the pin
    // checked below comes from that connection.
    FlowRun first = run(
        1, true, [&](const PrintLink& l) { return send_project(lan_printer(), sw, "3mf", kSlots, "p", l); },
        ftp.port());
    EXPECT_EQ(first.status.error(), "FTP greeting: wanted 220, got 421 not now");
    EXPECT_EQ(first.out,
              "  --no-ams: printing with whatever is at the nozzle, unchecked\n"
              "  first connection to the printer. Its certificate is now pinned, and a different one will stop the "
              "next send.\n");
    ftp.join();
    EXPECT_EQ(after, "");  // no login, and no QUIT after a failure
    auto pins = read_file(config_.state_dir() + "/printer-pins.json");
    ASSERT_TRUE(pins.ok()) << pins.error();
    // The pin file maps the serial to the certificate's hex form, matched here as the JSON text
    // serial": "hex.
    EXPECT_NE(pins->find(std::string(kSerial) + "\": \"" + lan_peer::hex_of(cert())), std::string::npos) << *pins;

    // Something else answers at the printer's address now: neither the next
    // --no-ams send (upload or print command) nor the tray query reaches it.
    const TestCert other = lan_peer::make_cert("printer", std::string("IP:") + kIp);
    ASSERT_TRUE(other.cert);
    const std::string changed = "the printer's certificate changed. Expected " + lan_peer::hex_of(cert()) +
                                ", got " + lan_peer::hex_of(other) +
                                ". If you factory reset it, delete the pin file and connect again; if you did not, "
                                "something else is answering on that address";
    std::string heard;
    auto listen = [&heard](PeerConn& c) { c.read_to_end(&heard); };
    // Three listening scripts, one for each run below. heard stays empty only if every run refused
    // before sending anything after the handshake.
    ScriptedPeer impostor(other, kIp, {listen, listen, listen});
    ASSERT_TRUE(impostor.ready());
    FlowRun upload = run(
        1, true, [&](const PrintLink& l) { return send_project(lan_printer(), sw, "3mf", kSlots, "p", l); },
        impostor.port());
    EXPECT_EQ(upload.status.error(), changed);
    sw.on_card = "job.3mf";
    FlowRun start = run(impostor.port(), true,
                        [&](const PrintLink& l) { return send_project(lan_printer(), sw, "", kSlots, "p", l); });
    EXPECT_EQ(start.status.error(), changed);
    // With no_ams cleared, the flow makes its tray query first, and that connection is refused
    // too.
    sw.no_ams = false;
    FlowRun trays = run(impostor.port(), true,
                        [&](const PrintLink& l) { return send_project(lan_printer(), sw, "", kSlots, "p", l); });
    EXPECT_EQ(trays.status.error(), changed);
    impostor.join();
    EXPECT_EQ(heard, "");
    // The refused certificate does not replace the stored pin.
    EXPECT_EQ(*read_file(config_.state_dir() + "/printer-pins.json"), *pins);
}

TEST_F(PrintFlows, send_lists_the_trays_maps_the_slots_and_publishes_the_mapping) {
    std::string pushall, command;
    // The first connection answers the pushall query with the trays; the second receives the print
    // command.
    ScriptedPeer peer(cert(), kIp, {printer(&pushall, kTrays), printer(&command, R"({"print":{}})")});
    ASSERT_TRUE(peer.ready());
    PrintSwitches sw;
    sw.on_card = "calib.3mf";
    sw.timelapse = true;
    FlowRun r = run(peer.port(), true, [&](const PrintLink& l) { return send_project(lan_printer(), sw, "", kSlots, "calib", l); });
    ASSERT_TRUE(r.status.ok()) << r.status.error();
    peer.join();
    // The first request must be exactly the library's pushall request.
    EXPECT_EQ(pushall, kPushallRequest);
    // Slot 0 asks for red and gets tray 1, the red tray, which has too little left and so brings
    // the warning. Slot 1 has no colour and gets tray 0, giving the mapping 1, 0.
    EXPECT_EQ(r.out,
              "  first connection to the printer. Its certificate is now pinned, and a different one will stop the "
              "next send.\n"
              "  tray   0  PLA      #000000FF   35% left\n"
              "  tray   1  PLA      #FF0000FF   2% left\n"
              "  tray 254  PETG     #FFFFFF   amount unknown\n"
              "  warning: tray 1 reports 2% left (~20 g) and slot 0 needs 30 g\n"
              "  slot 0 prints from tray 1\n"
              "  slot 1 prints from tray 0\n"
              "  --on-card: using calib.3mf, already on the printer\n"
              "  sent. The printer says: no state reported yet\n");
    EXPECT_EQ(r.questions, std::vector<std::string>{"Start printing calib.3mf on the printer now?"});
    PrintJob want;
    want.file = "calib.3mf";
    want.subtask_name = "calib";
    want.ams_mapping = {1, 0};
    want.use_ams = true;
    want.timelapse = true;
    EXPECT_EQ(command, make_print_command(want));
    EXPECT_TRUE(path_exists(config_.state_dir() + "/printer-pins.json"));
}

TEST_F(PrintFlows, send_ends_quietly_on_no_and_upload_only_never_asks) {
    ScriptedPeer peer(cert(), kIp, {printer(nullptr, kTrays), printer(nullptr, kTrays)});
    ASSERT_TRUE(peer.ready());
    PrintSwitches sw;
    sw.on_card = "x.3mf";
    // Answered no after the tray query: nothing more is sent, and the run still succeeds.
    FlowRun no = run(peer.port(), false, [&](const PrintLink& l) { return send_project(lan_printer(), sw, "", kSlots, "x", l); });
    ASSERT_TRUE(no.status.ok()) << no.status.error();
    EXPECT_EQ(no.questions.size(), 1u);
    EXPECT_TRUE(no.out.ends_with("  --on-card: using x.3mf, already on the printer\n"
                                 "  left on the card, not started.\n"))
        << no.out;
    sw.upload_only = true;
    // Upload-only skips the question even though confirm would answer yes, and publishes no print
    // command.
    FlowRun only = run(peer.port(), true, [&](const PrintLink& l) { return send_project(lan_printer(), sw, "", kSlots, "x", l); });
    ASSERT_TRUE(only.status.ok()) << only.status.error();
    EXPECT_TRUE(only.questions.empty());
    EXPECT_TRUE(only.out.ends_with("  --on-card: using x.3mf, already on the printer\n"
                                   "  --upload-only: not started. Pick it from the printer's screen when you want it.\n"))
        << only.out;
    peer.join();
    // One tray query each, and no print command.
    EXPECT_EQ(peer.accepted(), 2);
}

TEST_F(PrintFlows, mapping_and_query_failures) {
    // A printer that hangs up during the query: the hint is added.
    ScriptedPeer peer(cert(), kIp, {printer(nullptr, ""), printer(nullptr, kTrays)});
    ASSERT_TRUE(peer.ready());
    PrintSwitches sw;
    sw.on_card = "x.3mf";
    FlowRun closed = run(peer.port(), true, [&](const PrintLink& l) { return send_project(lan_printer(), sw, "", kSlots, "x", l); });
    // A connection failure during the tray query gets the --no-ams hint added.
    EXPECT_EQ(closed.status.error(), add_no_ams_hint("the printer closed the MQTT connection"));
    // A slot of a material not loaded: the mapping's message, no hint.
    const std::vector<FilamentSlot> abs = {{"ABS", "", 0, 1}};
    FlowRun unmapped = run(peer.port(), true, [&](const PrintLink& l) { return send_project(lan_printer(), sw, "", abs, "x", l); });
    // A mapping failure ends the flow before the question is asked and carries no hint.
    EXPECT_EQ(unmapped.status.error(),
              "slot 0 needs ABS and the printer has none loaded. Loaded: tray 0 PLA, tray 1 PLA, tray 254 PETG. "
              "Quorvane will not substitute another material: temperature, retraction and flow are all wrong for it");
    EXPECT_TRUE(unmapped.questions.empty());
    peer.join();
}

TEST_F(PrintFlows, a_card_name_ftp_cannot_carry_opens_no_connection) {
    // A connection would find no script and hang: the test would fail slowly.
    ScriptedPeer peer(cert(), kIp, {});
    ASSERT_TRUE(peer.ready());
    // The name is checked before any connection. With .3mf appended, the message shows the control
    // characters escaped.
    FlowRun r = run(peer.port(), true, [&](const PrintLink& l) { return send_project(lan_printer(), {}, "", kSlots, "a\r\nDELE b", l); });
    EXPECT_EQ(r.status.error(),
              "the file name \"a\\r\\nDELE b.3mf\" has a control character in it, which an FTP command cannot "
              "carry; rename the file");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(peer.accepted(), 0);
}

TEST_F(PrintFlows, start_sends_the_name_as_given_and_strips_only_lower_case_suffixes) {
    struct Case {
        std::string name;
        std::string subtask;
        std::string answer;  // the state report
        std::string line;
    };
    // Trailing lower-case .3mf suffixes are stripped from the subtask name, repeatedly, as the
    // first case shows. An upper-case suffix, or one followed by a space, is kept. A gcode_state
    // that is not a string, or is missing, prints "no state yet".
    const Case cases[] = {
        {"plate.3mf.3mf", "plate", R"({"print":{"gcode_state":"RUNNING"}})", "  sent. The printer says: RUNNING\n"},
        {"PLATE.3MF", "PLATE.3MF", R"({"print":{"gcode_state":7}})", "  sent. The printer says: no state yet\n"},
        {" x.3mf ", " x.3mf ", R"({"other":1})", "  sent. The printer says: no state yet\n"},
    };
    for (const Case& c : cases) {
        std::string command;
        // Each case gets a fresh peer but the same certificate and state folder, so the pin
        // written in the first case holds for the next two.
        ScriptedPeer peer(cert(), kIp, {printer(&command, c.answer)});
        ASSERT_TRUE(peer.ready());
        PrintSwitches sw;
        sw.on_card = c.name;
        sw.flow_cali = true;
        FlowRun r = run(peer.port(), true, [&](const PrintLink& l) { return start_file_on_card(lan_printer(), sw, l); });
        ASSERT_TRUE(r.status.ok()) << c.name << ": " << r.status.error();
        peer.join();
        EXPECT_EQ(r.questions, std::vector<std::string>{"Start printing " + c.name + " on the printer now?"});
        PrintJob want;
        want.file = c.name;
        want.subtask_name = c.subtask;
        want.flow_cali = true;
        EXPECT_EQ(command, make_print_command(want)) << c.name;
        // Only the first start pins the certificate.
        const std::string pin = "  first connection to the printer; its certificate is now pinned\n";
        // &c == cases is true only for the first case. The start flow words its pin line
        // differently from send_project's.
        EXPECT_EQ(r.out, (&c == cases ? pin : "") + c.line) << c.name;
    }
}

TEST_F(PrintFlows, start_asks_before_any_connection_and_wants_a_name) {
    ScriptedPeer peer(cert(), kIp, {});
    ASSERT_TRUE(peer.ready());
    PrintSwitches sw;
    sw.on_card = "a.3mf";
    // Answered no: only "not started." is printed, and no connection is made, as the zero count at
    // the end checks.
    FlowRun no = run(peer.port(), false, [&](const PrintLink& l) { return start_file_on_card(lan_printer(), sw, l); });
    ASSERT_TRUE(no.status.ok()) << no.status.error();
    EXPECT_EQ(no.out, "  not started.\n");
    // A missing name and a name made only of spaces are both rejected.
    for (std::optional<std::string> name : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
        sw.on_card = name;
        // Not even the printer is resolved: no printer is named here.
        FlowRun r = run(peer.port(), true, [&](const PrintLink& l) { return start_file_on_card({}, sw, l); });
        EXPECT_EQ(r.status.error(), "which file? Pass the name as it appears on the printer");
        EXPECT_TRUE(r.questions.empty());
    }
    EXPECT_EQ(peer.accepted(), 0);
}

// A finished command says goodbye with DISCONNECT; a failed one drops the
// line without it.
TEST_F(PrintFlows, success_says_goodbye_and_a_failure_just_drops_the_line) {
    std::string after_start, after_query;
    // Like printer(), but sends a prebuilt packet as the answer and records everything after it
    // into rest.
    auto answer_then_listen = [](std::string reply, std::string* rest) -> lan_peer::Script {
        return [reply, rest](PeerConn& c) {
            c.read_mqtt();
            c.send(encode_mqtt_packet(2, 0, std::string("\0\0", 2)));
            c.read_mqtt();
            c.send(encode_mqtt_packet(9, 0, std::string("\0\1\0", 3)));
            c.read_mqtt();
            c.send(reply);
            c.read_to_end(rest);
        };
    };
    const std::string running =
        *encode_mqtt_publish(std::string("device/") + kSerial + "/report", R"({"print":{"gcode_state":"RUNNING"}})");
    // A remaining length of five bytes: no MQTT packet has one.
    const std::string malformed("\x30\xff\xff\xff\xff\x01", 6);
    // The first connection serves the start flow; the second serves the send flow's tray query.
    ScriptedPeer peer(cert(), kIp, {answer_then_listen(running, &after_start), answer_then_listen(malformed, &after_query)});
    ASSERT_TRUE(peer.ready());
    PrintSwitches sw;
    sw.on_card = "a.3mf";
    sw.yes = true;
    FlowRun started = run(peer.port(), true, [&](const PrintLink& l) { return start_file_on_card(lan_printer(), sw, l); });
    ASSERT_TRUE(started.status.ok()) << started.status.error();
    FlowRun failed = run(peer.port(), true, [&](const PrintLink& l) { return send_project(lan_printer(), sw, "", kSlots, "a", l); });
    peer.join();
    EXPECT_EQ(failed.status.error(), add_no_ams_hint("the printer sent a malformed MQTT packet"));
    // After a successful start, the client sends exactly the two-byte goodbye and closes. After
    // the malformed packet, it sends nothing.
    EXPECT_EQ(after_start, std::string("\xE0\x00", 2));
    EXPECT_EQ(after_query, "");
}

// Printers that take the command and say nothing: each run waits its 15 s.
using print_flows_heavy = PrintFlows;

TEST_F(print_flows_heavy, silence_after_the_command_is_reported_not_failed) {
    // Acknowledges CONNECT and SUBSCRIBE, reads the request, and never answers it.
    auto silent = [](PeerConn& c) {
        c.read_mqtt();
        c.send(encode_mqtt_packet(2, 0, std::string("\0\0", 2)));
        c.read_mqtt();
        c.send(encode_mqtt_packet(9, 0, std::string("\0\1\0", 3)));
        c.read_mqtt();
        // Reads time out after 5 s of silence; keep listening past 15 s.
        for (int i = 0; i < 5 && c.read_to_end() == PeerEnd::Failed; ++i) {
        }
    };
    ScriptedPeer peer(cert(), kIp, {silent, silent});
    ASSERT_TRUE(peer.ready());
    PrintSwitches sw;
    sw.on_card = "a.3mf";
    sw.yes = sw.no_ams = true;
    // Both flows wait out their 15 s and still report success, with a notice.
    FlowRun sent = run(peer.port(), true, [&](const PrintLink& l) { return send_project(lan_printer(), sw, "", kSlots, "a", l); });
    ASSERT_TRUE(sent.status.ok()) << sent.status.error();
    EXPECT_TRUE(sent.out.ends_with("  sent, but nothing came back inside 15 s. Check the printer's screen.\n")) << sent.out;
    FlowRun started = run(peer.port(), true, [&](const PrintLink& l) { return start_file_on_card(lan_printer(), sw, l); });
    ASSERT_TRUE(started.status.ok()) << started.status.error();
    // The two flows word the notice differently.
    EXPECT_TRUE(started.out.ends_with("  sent, but nothing came back inside 15 s. Check the screen.\n")) << started.out;
    peer.join();
}
