// The send command, start and --send from the command line: reading a
// finished project, the checks of the send after slicing, the cloud's
// refusal, and whole sends against real servers (mosquitto and vsftpd) with
// a fake printer on the broker that answers the full-status request with
// trays and the print command with a state.
#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud_standin.hpp"
#include "lan_peer.hpp"
#include "lan_servers.hpp"
#include "main.hpp"
#include "platform.hpp"
#include "project.hpp"
#include "test_support.hpp"

namespace {

using lan_peer::Capture;
using test_support::slurp;
using test_support::TempDir;

// Serial the fake printer answers for. It names the MQTT request and report topics and goes into
// every send.
constexpr const char* kSerial = "01S00C000000138";
// Access code: the password of MQTT user bblp on the brokers here, and the FTP server's password.
constexpr const char* kCode = "c0de5ec7";

// Expected whenever the archive opens but no readable entry named exactly
// Metadata/slice_info.config is in it.
const std::string kNoSliceInfo = "that 3MF has no slice_info.config, so it is a model rather than a sliced project";

// One archive entry: its path inside the zip and its bytes.
struct ZipEntry {
    std::string name;
    std::string data;
    bool locked = false;  // encrypted with a password the reader lacks
};

// An archive of the entries, each deflated.
std::string make_zip(const std::vector<ZipEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
    // keep adds a reference, so zip_close does not free the buffer source. The bytes are read back
    // from it afterwards, and zip_source_free drops that last reference.
    zip_source_keep(out);
    zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &error);
    for (const ZipEntry& e : entries) {
        // The buffer is not copied (freep 0), and libzip reads it at zip_close. The entries
        // therefore live in the caller's vector until then.
        zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
        const zip_int64_t index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        // Encryption is set only on an entry that was actually added.
        if (e.locked && index >= 0)
            zip_file_set_encryption(za, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "secret");
    }
    zip_close(za);
    std::string bytes;
    // After the close the source holds the finished archive. Its size comes from seeking to the
    // end and telling, and then it is read from the start.
    zip_source_open(out);
    zip_source_seek(out, 0, SEEK_END);
    bytes.resize(static_cast<std::size_t>(zip_source_tell(out)));
    zip_source_seek(out, 0, SEEK_SET);
    zip_source_read(out, bytes.data(), bytes.size());
    zip_source_close(out);
    zip_source_free(out);
    zip_error_fini(&error);
    return bytes;
}

// Wraps the given filament lines in a config and plate frame, one per line.
std::string slice_info(const std::vector<std::string>& filament_lines) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <plate>\n";
    // Filament lines end in CRLF while the frame lines end in LF, so the reader sees both kinds of
    // line end in one file.
    for (const std::string& l : filament_lines) text += "    " + l + "\r\n";
    return text + "  </plate>\n</config>\n";
}

// The smallest sliced project used here: a model entry and Metadata/slice_info.config.
std::string project_with(const std::string& info) {
    return make_zip({{"3D/3dmodel.model", "<model/>"}, {"Metadata/slice_info.config", info}});
}

// A link that must not be reached: every step before the network failed.
PrintLink unreachable_link(std::FILE* out, std::FILE* err) {
    PrintLink link;
    link.find_printer = [](const std::string&) -> Result<Device> { return fail("no account here"); };
    link.confirm = [](std::string_view) -> Result<bool> { return fail("asked"); };
    link.out = out;
    link.err = err;
    link.mqtt_port = 1;
    link.ftp_port = 1;
    return link;
}

}  // namespace

TEST(send_command, reads_one_slot_per_filament_line_and_the_plate_from_the_stem) {
    const std::string bytes = project_with(slice_info({
        R"(<filament id="1" tray_info_idx="" type="PLA Basic" color="#FFFFFF" used_m="3.10" used_g="9.25"/>)",
        R"(<filament id="2" type="PETG-CF" color="#000000" used_g="abc"/>)",
        R"(<filament id="3" type=" Nylon X " used_g="+1.5"/>)",
    }));
    auto read = read_project_to_send(bytes, "dir/Pl\xff" "ate.v2.3mf");
    ASSERT_TRUE(read.ok()) << read.error();
    // Slots are numbered by line order, not by id. used_g of "abc" reads as 0 and "+1.5" as 1.5.
    // The types come out as PLA, PETG and "Nylon X", with the surrounding spaces gone.
    const std::vector<FilamentSlot> want = {{"PLA", "", 0, 9.25}, {"PETG", "", 1, 0}, {"Nylon X", "", 2, 1.5}};
    EXPECT_EQ(read->slots, want);
    // The plate is the file name without its directory and its .3mf ending, so ".v2" stays; the
    // invalid byte 0xFF becomes U+FFFD, encoded EF BF BD.
    EXPECT_EQ(read->plate, "Pl\xEF\xBF\xBD" "ate.v2");
    // A path of ".." yields an empty plate name, yet the read still succeeds.
    auto no_name = read_project_to_send(bytes, "..");
    ASSERT_TRUE(no_name.ok());
    EXPECT_EQ(no_name->plate, "");
}

TEST(send_command, a_file_that_is_no_sliced_project_fails_before_any_network) {
    TempDir dir;
    std::string bad_utf8 = slice_info({R"(<filament type="PLA" used_g="1"/>)"});
    // 0xC3 followed by 0x28, which is not a continuation byte, makes the text invalid UTF-8.
    bad_utf8.insert(10, "\xC3\x28");
    struct Case {
        const char* name;
        std::string bytes;  // none: the file is not written
        std::string error;
    };
    // One byte over the 16 MiB limit on slice_info.config.
    const std::string big((16u << 20) + 1, ' ');
    // missing.3mf is never written. lower.3mf has only a lower-case metadata directory and no
    // model entry, and the reader treats its slice info as absent.
    const Case cases[] = {
        {"missing.3mf", "", "<path>: No such file or directory (os error 2)"},
        {"text.3mf", "not a zip at all", "that is not a readable 3MF"},
        {"empty.3mf", "\x01", "that is not a readable 3MF"},
        {"model.3mf", slurp(QUORVANE_TEST_DATA "/models/cube10.3mf"), kNoSliceInfo},
        {"lower.3mf", make_zip({{"metadata/slice_info.config", slice_info({"<filament type=\"PLA\"/>"})}}),
         kNoSliceInfo},
        {"nofilament.3mf", project_with(slice_info({"<filaments>", "<filament/>"})),
         "that project lists no filament, so there is nothing to map"},
        {"utf8.3mf", project_with(bad_utf8), "stream did not contain valid UTF-8"},
        {"big.3mf", project_with(big),
         "that project's slice_info.config unpacks to more than 16 MiB, which no sliced project needs"},
        // An entry that does not open is missing, whatever size it states.
        {"locked.3mf", make_zip({{"Metadata/slice_info.config", big, true}}), kNoSliceInfo},
    };
    for (const Case& c : cases) {
        const std::string path = dir / c.name;
        if (c.name != std::string("missing.3mf")) {
            // empty.3mf is written with no bytes at all, whatever its bytes field holds.
            ASSERT_TRUE(write_file(path, c.name == std::string("empty.3mf") ? "" : c.bytes).ok());
        }
        CliOptions o;
        o.send = o.send_command = true;
        o.input = path;
        o.host = "127.0.0.1";
        o.serial = kSerial;
        o.code = kCode;
        Capture out, err;
        Status s = run_send_command(o, unreachable_link(out.stream(), err.stream()));
        std::string want = c.error;
        // The OS error begins with the full path, which is known only once the directory exists.
        if (want.rfind("<path>", 0) == 0) want = path + want.substr(6);
        EXPECT_EQ(s.error(), want) << c.name;
        // Every case fails before anything is printed on stdout.
        EXPECT_EQ(out.text(), "") << c.name;
    }
}

// Exactly at the limit the read succeeds. The text is padded with spaces after </config> up to 16
// MiB, one byte short of the big.3mf case.
TEST(send_command, a_slice_info_of_exactly_16_mib_is_read) {
    std::string info = slice_info({R"(<filament type="ABS" used_g="2"/>)"});
    info.resize(16u << 20, ' ');
    auto read = read_project_filaments(project_with(info));
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].type, "ABS");
}

// Both checks come before any network. Three collisions refuse the file, and a run with no project
// bytes is refused as a setup error.
TEST(send_after_slice, refuses_collisions_and_a_run_without_a_project) {
    Capture out, err;
    const PrintLink link = unreachable_link(out.stream(), err.stream());
    CliOptions o;
    o.send = true;
    SliceStats stats;
    stats.collisions = 3;
    const Config config = make_default_config();
    EXPECT_EQ(send_after_slice(o, config, stats, std::string("PK"), "p", 1, link).error(),
              "not sending this file: 3 job(s) drive the toolhead through standing plastic");
    stats.collisions = 0;
    EXPECT_EQ(send_after_slice(o, config, stats, std::nullopt, "p", 1, link).error(),
              "--send needs a .3mf output; that should have been arranged");
    EXPECT_EQ(out.text(), "");
}

TEST(send_after_slice, force_writes_the_project_and_reports_before_refusing_to_send) {
    TempDir dir;
    CliOptions o;
    o.force = o.send = true;
    o.out = dir / "plate.3mf";
    SliceOutput out;
    out.gcode = "G1 X1\n";
    out.stats.source = "plate.stl";
    out.stats.collisions = 2;
    // gtest's internal capture collects what finish_slice prints on stdout.
    testing::internal::CaptureStdout();
    Status s = finish_slice(o, make_default_config(), out);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.error(), "not sending this file: 2 job(s) drive the toolhead through standing plastic");
    // A zip file begins with "PK", so this shows the .3mf was written despite the refusal.
    EXPECT_EQ(slurp(o.out).substr(0, 2), "PK");
    // The report comes first, then the "wrote" line followed directly by STATS_JSON=.
    EXPECT_EQ(printed.rfind(format_slice_report(out.stats), 0), 0u) << printed;
    EXPECT_NE(printed.find("  wrote " + o.out + "\nSTATS_JSON="), std::string::npos) << printed;
}

TEST(send_command, through_the_cloud_a_new_file_is_refused_without_any_network) {
    cloud_standin::TempConfig config;
    // A saved session makes the cloud route available to the send.
    ASSERT_TRUE(save_session(Session{"tok", "42", "EU"}).ok());
    TempDir dir;
    const std::string path = dir / "calib.3mf";
    ASSERT_TRUE(write_file(path, project_with(slice_info({R"(<filament type="PLA" used_g="1"/>)"}))).ok());
    CliOptions o;
    o.send = o.send_command = o.cloud = o.no_ams = true;
    o.input = path;
    o.serial = kSerial;
    Capture out, err;
    // The settings name a cloud that cannot be reached: nothing may try.
    CloudSettings settings;
    // Port 1 and a .invalid host: any attempt to reach either would end in a different error than
    // the one expected.
    settings.cloud_api_base = "https://127.0.0.1:1/none";
    settings.cloud_broker_host_us = "broker.invalid";
    Status s = run_send_command(o, make_print_link(settings, Console{stdin, out.stream(), err.stream()}));
    // The refusal follows only local steps: the --no-ams note on stdout and the broker host line
    // on stderr.
    EXPECT_EQ(s.error(), kCloudSendRefused);
    EXPECT_EQ(out.text(), "  --no-ams: printing with whatever is at the nozzle, unchecked\n");
    EXPECT_EQ(err.text(), "  through Bambu's cloud at broker.invalid\n");
}

// ---- against real servers ----

namespace {

// A printer on the broker: subscribed to the request topic before it is
// made, it answers a full-status request with `trays` and a print command
// with `state` (when not empty) and keeps every print command it saw. Every
// read waits at most a second, and it stops when it goes away.
class FakePrinter {
public:
    // Connects and subscribes before returning, so a test that builds it first cannot publish
    // before the printer listens. On any failure, problem_ holds the reason and no thread starts;
    // the tests assert it is empty.
    FakePrinter(const std::string& ip, std::uint16_t port, std::string trays, std::string state)
        : trays_(std::move(trays)), state_(std::move(state)) {
        auto tls = build_tls_config(ip, "fake-printer", false);
        if (!tls) {
            problem_ = tls.error();
            return;
        }
        auto session = connect_and_handshake(*tls, port, 1);
        if (!session) {
            problem_ = session.error();
            return;
        }
        conn_.tls = std::move(*session);
        conn_.serial = kSerial;
        if (Status s = handshake(); !s) {
            problem_ = s.error();
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~FakePrinter() {
        // serve checks stop_ between reads, so the join waits at most for the read in progress.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    FakePrinter(const FakePrinter&) = delete;
    FakePrinter& operator=(const FakePrinter&) = delete;

    const std::string& problem() const { return problem_; }
    // A copy taken under the lock, since serve appends from its own thread.
    std::vector<std::string> commands() {
        std::lock_guard lock(mutex_);
        return commands_;
    }

private:
    // Sends CONNECT with user bblp and the access code; the CONNACK (type 2) must carry return
    // code 0 in its second byte. It then subscribes and reads up to five packets, looking for a
    // SUBACK (type 9).
    Status handshake() {
        auto hello = encode_mqtt_connect("fake-printer", "bblp", kCode);
        if (Status s = write_mqtt_bytes(conn_, *hello); !s) return s;
        auto ack = read_mqtt_packet(conn_);
        if (!ack || ack->type != 2 || ack->body.size() < 2 || ack->body[1] != 0) return fail("no CONNACK");
        auto sub = encode_mqtt_subscribe(std::string("device/") + kSerial + "/request", 1);
        if (Status s = write_mqtt_bytes(conn_, *sub); !s) return s;
        for (int i = 0; i < 5; ++i) {
            auto p = read_mqtt_packet(conn_);
            if (p && p->type == 9) return {};
        }
        return fail("no SUBACK");
    }
    // Publishes on the report topic, where the program reads the printer's answers. Write errors
    // are ignored.
    void answer(const std::string& payload) {
        (void)write_mqtt_bytes(conn_, *encode_mqtt_publish(std::string("device/") + kSerial + "/report", payload));
    }
    // Serves for at most 90 s. A read error whose text contains "stopped answering" keeps the loop
    // going; any other error ends it. Only PUBLISH packets (type 3) are looked at.
    void serve() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            auto p = read_mqtt_packet(conn_);
            if (!p) {
                if (p.error().find("stopped answering") != std::string::npos) continue;
                return;
            }
            if (p->type != 3 || p->body.size() < 2) continue;
            // A PUBLISH body starts with a two-byte big-endian topic length, and the payload is
            // taken right after the topic. Bytes 0x00 0x1A, for example, give a 26-byte topic and
            // a payload from offset 28; min keeps a short body from making substr throw.
            const std::size_t topic = static_cast<std::size_t>(static_cast<unsigned char>(p->body[0])) << 8 |
                                      static_cast<unsigned char>(p->body[1]);
            const std::string payload = p->body.substr(std::min(p->body.size(), topic + 2));
            // A full-status request gets the tray report. A print command is recorded first and
            // then answered with the state.
            if (payload.find("\"pushall\"") != std::string::npos) {
                if (!trays_.empty()) answer(trays_);
            } else if (payload.find("\"project_file\"") != std::string::npos) {
                {
                    std::lock_guard lock(mutex_);
                    commands_.push_back(payload);
                }
                if (!state_.empty()) answer(state_);
            }
        }
    }

    // Reply to a full-status request; empty means no reply.
    std::string trays_;
    // Reply to a print command; empty means no reply.
    std::string state_;
    MqttConnection conn_;
    // Empty unless the constructor failed.
    std::string problem_;
    // Atomic because the destructor writes it while serve reads it on another thread.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    // Payloads of every print command seen, guarded by mutex_.
    std::vector<std::string> commands_;
    std::thread thread_;
};

// One AMS unit with two trays: tray 0 PLA at 80% and tray 1 PETG at 50%.
const std::string kTrays =
    R"({"print":{"ams":{"ams":[{"id":0,"tray":[{"id":0,"tray_type":"PLA","tray_color":"0000FFFF","remain":80},)"
    R"({"id":1,"tray_type":"PETG","tray_color":"FFFFFFFF","remain":50}]}]}}})";
// The state the fake printer reports after a print command.
const std::string kRunning = R"({"print":{"gcode_state":"RUNNING","mc_percent":0}})";

// The broker and the FTP server on one address, as on a printer, with one
// certificate for both: within one command every connection must show the
// certificate of the first.
struct Printer {
    // The address both servers listen on; the certificate names it as an IP.
    std::string ip = lan_servers::loopback_ip(38);
    lan_peer::TestCert cert = lan_peer::make_cert("printer", "IP:" + ip);
    lan_servers::FtpServer ftp{kCode, ip, &cert};
    std::unique_ptr<lan_servers::Broker> broker;
    std::string skip;
    std::string problem;

    // A missing tool sets skip, and a tool that failed to start sets problem. The broker is made
    // only once FTP is up, with the same address and certificate.
    Printer() {
        if (!lan_servers::Broker::missing().empty()) {
            skip = lan_servers::Broker::missing();
            return;
        }
        if (!ftp.skip().empty()) {
            skip = ftp.skip();
            return;
        }
        if (!ftp.problem().empty()) {
            problem = ftp.problem();
            return;
        }
        lan_servers::BrokerSetup setup = lan_servers::Broker::printer_setup(kCode);
        setup.ip = ip;
        setup.cert = &cert;
        broker = std::make_unique<lan_servers::Broker>(setup);
        if (!broker->problem().empty()) problem = broker->problem();
    }
};

// Options for a LAN send to the given address with the test serial and code; the caller adds the
// input.
CliOptions lan_options(const std::string& ip) {
    CliOptions o;
    o.host = ip;
    o.serial = kSerial;
    o.code = kCode;
    return o;
}

}  // namespace

TEST(send_end_to_end, calib_is_listed_mapped_uploaded_confirmed_and_started) {
    cloud_standin::TempConfig config;
    Printer printer;
    if (!printer.skip.empty()) GTEST_SKIP() << printer.skip;
    ASSERT_EQ(printer.problem, "");
    FakePrinter fake(printer.ip, printer.broker->port(), kTrays, kRunning);
    ASSERT_EQ(fake.problem(), "");

    TempDir dir;
    const std::string project = project_with(slice_info({
        R"(<filament id="1" type="PETG" used_g="12"/>)",
        R"(<filament id="2" type="PLA" used_g="3"/>)",
        R"(<filament id="3" type="PLA" used_g="3"/>)",
    }));
    const std::string path = dir / "calib.3mf";
    ASSERT_TRUE(write_file(path, project).ok());
    CliOptions o = lan_options(printer.ip);
    o.input = path;
    std::vector<std::string> questions;
    Capture out, err;
    PrintLink link = make_print_link(CloudSettings{}, Console{stdin, out.stream(), err.stream()});
    link.mqtt_port = printer.broker->port();
    // Records each question and answers yes.
    link.confirm = [&](std::string_view q) -> Result<bool> {
        questions.emplace_back(q);
        return true;
    };
    // Three PLA-or-PETG slots and one tray of each: the third slot finds no
    // free PLA tray.
    Status s = run_send_command(o, link);
    EXPECT_EQ(s.error(), "slot 2 needs PLA and every PLA tray is already assigned to another slot; load another "
                         "PLA spool");

    const std::string two = project_with(slice_info({
        R"(<filament id="1" type="PETG" used_g="12"/>)",
        R"(<filament id="2" type="PLA" used_g="3"/>)",
    }));
    ASSERT_TRUE(write_file(path, two).ok());
    Capture out2;
    // A fresh capture, so the second run's output is compared on its own.
    link.out = out2.stream();
    s = run_send_command(o, link);
    ASSERT_TRUE(s.ok()) << s.error() << "\n" << out2.text();
    // The project is a few hundred bytes, so its size shows as 0.0 MB.
    const std::string mb = "0.0";
    EXPECT_EQ(out2.text(),
              "  tray   0  PLA      #0000FFFF   80% left\n"
              "  tray   1  PETG     #FFFFFFFF   50% left\n"
              "  slot 0 prints from tray 1\n"
              "  slot 1 prints from tray 0\n"
              "  uploading calib.3mf to the printer, " + mb + " MB\n"
              "  on the card.\n"
              "  sent. The printer says: RUNNING\n");
    EXPECT_EQ(questions.back(), "Start printing calib.3mf on the printer now?");
    EXPECT_EQ(slurp(printer.ftp.file("home/calib.3mf")), two);
    ASSERT_EQ(fake.commands().size(), 1u);
    PrintJob want;
    want.file = "calib.3mf";
    want.subtask_name = "calib";
    // Slot 0 (PETG) maps to tray 1, and slot 1 (PLA) maps to tray 0.
    want.ams_mapping = {1, 0};
    want.use_ams = true;
    // The published command must be exactly what make_print_command builds for this job, with the
    // file stem as subtask name.
    EXPECT_EQ(fake.commands()[0], make_print_command(want));
}

TEST(send_end_to_end, upload_only_and_a_declined_start_publish_nothing) {
    cloud_standin::TempConfig config;
    Printer printer;
    if (!printer.skip.empty()) GTEST_SKIP() << printer.skip;
    ASSERT_EQ(printer.problem, "");
    FakePrinter fake(printer.ip, printer.broker->port(), kTrays, kRunning);
    ASSERT_EQ(fake.problem(), "");
    TempDir dir;
    const std::string path = dir / "part.3mf";
    ASSERT_TRUE(write_file(path, project_with(slice_info({R"(<filament type="PLA" used_g="3"/>)"}))).ok());
    // Counts confirm calls across every link made below.
    int asked = 0;
    auto link_for = [&](std::FILE* out, bool answer) {
        PrintLink link = make_print_link(CloudSettings{}, Console{stdin, out, stderr});
        link.mqtt_port = printer.broker->port();
        link.confirm = [&asked, answer](std::string_view) -> Result<bool> {
            ++asked;
            return answer;
        };
        return link;
    };
    CliOptions o = lan_options(printer.ip);
    o.input = path;
    o.upload_only = true;
    Capture only;
    Status s = run_send_command(o, link_for(only.stream(), true));
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_TRUE(only.text().ends_with("  on the card.\n"
                                      "  --upload-only: not started. Pick it from the printer's screen when you want "
                                      "it.\n"))
        << only.text();
    // An upload-only send asks nothing.
    EXPECT_EQ(asked, 0);

    // With --on-card nothing is uploaded and nothing started.
    ASSERT_TRUE(std::remove(printer.ftp.file("home/part.3mf").c_str()) == 0);
    o.on_card = "old.3mf";
    Capture neither;
    s = run_send_command(o, link_for(neither.stream(), true));
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(neither.text().find("uploading"), std::string::npos) << neither.text();
    EXPECT_FALSE(path_exists(printer.ftp.file("home/part.3mf")));

    o.upload_only = false;
    o.on_card.reset();
    Capture declined;
    s = run_send_command(o, link_for(declined.stream(), false));
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_TRUE(declined.text().ends_with("  on the card.\n  left on the card, not started.\n")) << declined.text();
    // Only the declined run asked; the two before it did not.
    EXPECT_EQ(asked, 1);

    // start, answered no, then yes.
    CliOptions st = lan_options(printer.ip);
    st.start_command = true;
    st.on_card = "part.3mf";
    Capture no;
    s = run_start_command(st, link_for(no.stream(), false));
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(no.text(), "  not started.\n");
    Capture yes;
    s = run_start_command(st, link_for(yes.stream(), true));
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(yes.text(), "  sent. The printer says: RUNNING\n");
    // Only the start answered yes publishes. Its command carries part as subtask name and use_ams
    // false.
    ASSERT_EQ(fake.commands().size(), 1u);
    EXPECT_NE(fake.commands()[0].find(R"("subtask_name":"part")"), std::string::npos);
    EXPECT_NE(fake.commands()[0].find(R"("use_ams":false)"), std::string::npos);
}

TEST(send_end_to_end, slicing_with_send_maps_the_profile_colour_and_warns) {
    cloud_standin::TempConfig config;
    Printer printer;
    if (!printer.skip.empty()) GTEST_SKIP() << printer.skip;
    ASSERT_EQ(printer.problem, "");
    // The binary has no option for a broker port, so this runs only when the test broker sits on
    // kMqttPort.
    if (printer.broker->port() != kMqttPort) GTEST_SKIP() << "the program talks to port 8883 only";
    FakePrinter fake(printer.ip, printer.broker->port(), kTrays, kRunning);
    ASSERT_EQ(fake.problem(), "");
    TempDir dir;
    // -y answers the start question. filament.colour=#FF0000 gives slot 0 a colour that differs
    // from PLA tray 0's and triggers the warning.
    const std::string cmd = "cd " + test_support::shell_quote(dir.path) + " && XDG_CONFIG_HOME=" +
                            test_support::shell_quote(dir / ".config") + " " + QUORVANE_BINARY " " +
                            QUORVANE_TEST_DATA "/models/cube10.stl -o cube.3mf --send -y --set "
                            "filament.colour=#FF0000 --host " + printer.ip + " --serial " + kSerial + " --code " +
                            kCode + " >out.txt 2>err.txt </dev/null";
    const int status = std::system(cmd.c_str());
    const std::string out = slurp(dir / "out.txt");
    EXPECT_EQ(status, 0) << out << slurp(dir / "err.txt");
    EXPECT_NE(out.find("  wrote cube.3mf\nSTATS_JSON="), std::string::npos) << out;
    EXPECT_NE(out.find("  warning: colour is off: slot 0 wants #FF0000 and tray 0 is #0000FFFF\n"
                       "  slot 0 prints from tray 0\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with("  on the card.\n  sent. The printer says: RUNNING\n")) << out;
    // The uploaded file is byte for byte the .3mf written locally.
    EXPECT_EQ(slurp(printer.ftp.file("home/cube.3mf")), slurp(dir / "cube.3mf"));
    ASSERT_EQ(fake.commands().size(), 1u);
    EXPECT_NE(fake.commands()[0].find(R"("subtask_name":"cube")"), std::string::npos);
}

TEST(send_end_to_end, the_cloud_road_lists_the_trays_then_refuses_and_starts_a_file_on_the_card) {
    if (!lan_servers::Broker::missing().empty()) GTEST_SKIP() << lan_servers::Broker::missing();
    cloud_standin::TempConfig config;
    ASSERT_TRUE(save_session(Session{"cloud-token", "42", "us"}).ok());
    // The CA issues the broker's certificate, and the program trusts it through settings.ca_file.
    lan_peer::TestCert ca = lan_peer::make_cert("Quorvane test CA", "", nullptr, true);
    ASSERT_TRUE(ca.cert);
    lan_servers::BrokerSetup setup;
    setup.ip = lan_servers::loopback_ip(39);
    // u_ plus the session's user id, with its token, for the program; bblp with the code for the
    // fake printer.
    setup.users = {{"u_42", "cloud-token"}, {"bblp", kCode}};
    setup.issuer = &ca;
    lan_servers::Broker broker(setup);
    ASSERT_EQ(broker.problem(), "");
    FakePrinter fake(broker.ip(), broker.port(), kTrays, kRunning);
    ASSERT_EQ(fake.problem(), "");

    TempDir dir;
    const std::string path = dir / "part.3mf";
    ASSERT_TRUE(write_file(path, project_with(slice_info({R"(<filament type="PLA" used_g="3"/>)"}))).ok());
    CloudSettings settings;
    // The API base cannot be reached, so every cloud step here must go through the broker.
    settings.cloud_api_base = "https://127.0.0.1:1/none";
    settings.cloud_broker_host_us = broker.ip();
    settings.ca_file = broker.file("ca.pem");
    CliOptions o;
    o.cloud = o.yes = true;
    o.serial = kSerial;
    o.input = path;
    Capture out, err;
    PrintLink link = make_print_link(settings, Console{stdin, out.stream(), err.stream()});
    link.mqtt_port = broker.port();
    Status s = run_send_command(o, link);
    // A new file is refused after the trays are listed and mapped, and no print command is
    // published.
    EXPECT_EQ(s.error(), kCloudSendRefused);
    EXPECT_EQ(out.text(),
              "  tray   0  PLA      #0000FFFF   80% left\n"
              "  tray   1  PETG     #FFFFFFFF   50% left\n"
              "  slot 0 prints from tray 0\n");
    EXPECT_TRUE(fake.commands().empty());

    o.on_card = "part.3mf";
    Capture started;
    link.out = started.stream();
    s = run_start_command(o, link);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(started.text(), "  sent. The printer says: RUNNING\n");
    ASSERT_EQ(fake.commands().size(), 1u);
    // Started from the card, the command names the file under /sdcard.
    EXPECT_NE(fake.commands()[0].find(R"("url":"file:///sdcard/part.3mf")"), std::string::npos);

    // A send of a file already on the card goes through the cloud too, fed
    // from the mapped tray.
    Capture sent;
    link.out = sent.stream();
    s = run_send_command(o, link);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(sent.text(),
              "  tray   0  PLA      #0000FFFF   80% left\n"
              "  tray   1  PETG     #FFFFFFFF   50% left\n"
              "  slot 0 prints from tray 0\n"
              "  --on-card: using part.3mf, already on the printer\n"
              "  sent. The printer says: RUNNING\n");
    ASSERT_EQ(fake.commands().size(), 2u);
    // Slot 0's PLA maps to tray 0, and AMS use is switched on.
    EXPECT_NE(fake.commands()[1].find(R"("ams_mapping":[0])"), std::string::npos) << fake.commands()[1];
    EXPECT_NE(fake.commands()[1].find(R"("use_ams":true)"), std::string::npos);
    // The cloud keeps no pins.
    EXPECT_FALSE(path_exists(config.state_dir() + "/printer-pins.json"));
}

// The tray query's own deadline: a printer that never lists its filament.
TEST(send_heavy, a_tray_query_that_times_out_ends_with_the_no_ams_hint) {
    if (!lan_servers::Broker::missing().empty()) GTEST_SKIP() << lan_servers::Broker::missing();
    cloud_standin::TempConfig config;
    lan_servers::BrokerSetup setup = lan_servers::Broker::printer_setup(kCode);
    setup.ip = lan_servers::loopback_ip(40);
    lan_servers::Broker broker(setup);
    ASSERT_EQ(broker.problem(), "");
    // The tray reply lists no AMS units, so the query runs to its own deadline without finding any
    // filament.
    FakePrinter fake(broker.ip(), broker.port(), R"({"print":{"ams":{"ams":[]}}})", kRunning);
    ASSERT_EQ(fake.problem(), "");
    TempDir dir;
    const std::string path = dir / "part.3mf";
    ASSERT_TRUE(write_file(path, project_with(slice_info({R"(<filament type="PLA" used_g="3"/>)"}))).ok());
    CliOptions o = lan_options(broker.ip());
    o.input = path;
    Capture out, err;
    PrintLink link = make_print_link(CloudSettings{}, Console{stdin, out.stream(), err.stream()});
    link.mqtt_port = broker.port();
    Status s = run_send_command(o, link);
    // The error is the timeout message with the no-ams hint added, and no print command is
    // published.
    EXPECT_EQ(s.error(), add_no_ams_hint(kTrayQueryTimedOut));
    EXPECT_TRUE(fake.commands().empty());
}
