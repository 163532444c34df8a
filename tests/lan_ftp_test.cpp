// The FTP upload: its reply reader on bytes from memory, whole uploads to a
// scripted TLS peer (byte-exact dialogues and their failures), and a real
// implicit-TLS server (vsftpd) with a system user made for the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cloud_standin.hpp"
#include "lan.hpp"
#include "lan_peer.hpp"
#include "lan_servers.hpp"
#include "platform.hpp"

namespace {

using lan_peer::Capture;
using lan_peer::PeerListener;
using lan_peer::MemorySource;
using lan_peer::PeerConn;
using lan_peer::PeerEnd;
using lan_peer::ScriptedPeer;
using lan_peer::TestCert;

// Expected whenever the printer closes the control connection; some cases append the access-code
// hint to it.
const std::string kClosed = "the printer closed the FTP connection";
// The access code sent with PASS; the failure test checks that no error text contains it.
const std::string kCode = "c0de5ec7";

// The bytes arrive as one chunk. Whatever follows the first complete reply stays in buffer and
// comes back through rest, so a test can check that exactly one reply was taken.
Result<FtpReply> reply_of(const std::string& bytes, std::string* rest = nullptr) {
    MemorySource source;
    source.chunks = {bytes};
    std::string buffer;
    auto reply = read_ftp_reply_from(buffer, source.source());
    if (rest) *rest = buffer;
    return reply;
}

// parse_pasv_field shares one position across calls; a field it skips, such as 70000, does not end
// the scan, so the result lists only the accepted fields.
std::vector<std::uint16_t> pasv_numbers(std::string_view text) {
    std::vector<std::uint16_t> out;
    std::size_t pos = 0;
    while (auto n = parse_pasv_field(text, pos)) out.push_back(*n);
    return out;
}

// What the scripted printer saw of one upload.
struct Seen {
    std::vector<std::string> commands;  // each without its line end
    std::string data;                   // bytes on the data channel
    // Stays Failed when the peer never took a data channel.
    PeerEnd data_end = PeerEnd::Failed;
    bool resumed = false;
    std::string after;  // control bytes after the last scripted step
};

// One line from the client, kept without its line end, then the answer.
void exchange(PeerConn& c, Seen& seen, const std::string& answer) {
    std::string line = c.read_line();
    // Only a full CR LF is cut, so a command ended by a bare LF keeps it and fails the comparison.
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) line.resize(line.size() - 2);
    seen.commands.push_back(line);
    c.send(answer);
}

// A port as the last two numbers of a passive-mode reply.
std::string port_numbers(std::uint16_t port, const char* sep = ",") {
    // High byte, then low: 50000 gives "195,80", since 195 × 256 + 80 = 50000.
    return std::to_string(port / 256) + sep + std::to_string(port % 256);
}

// Connections to a scripted peer on 127.0.0.85 with a fresh per-user folder.
class ScriptedFtp : public ::testing::Test {
protected:
    // One certificate serves the whole suite; SetUp makes each test fail early if it could not be
    // made.
    static void SetUpTestSuite() { cert_ = new TestCert(lan_peer::make_cert("printer", "")); }
    static void TearDownTestSuite() { delete cert_; }
    void SetUp() override { ASSERT_TRUE(cert_->cert); }
    static const TestCert& cert() { return *cert_; }

    // Logs in as far as the passive-mode request, which gets `pasv`.
    static void log_in(PeerConn& c, Seen& seen, const std::string& pasv) {
        // The three 200 answers cover the steps between login and PASV, which the byte-exact test
        // shows to be PBSZ, PROT and TYPE; the client's next line is then STOR.
        c.send("220 ready\r\n");
        exchange(c, seen, "331 password please\r\n");
        exchange(c, seen, "230 in\r\n");
        for (int i = 0; i < 3; ++i) exchange(c, seen, "200 ok\r\n");
        exchange(c, seen, pasv);
    }
    // Takes the data channel after STOR was answered, passing over channels
    // an earlier, failed upload opened and dropped.
    static void take_data(const ScriptedPeer& peer, const PeerListener& data, Seen& seen) {
        // Each try waits up to 5 s, and a connection whose TLS handshake fails is passed over. If
        // nothing arrives, seen keeps data_end as Failed. The closing alert lets the client see
        // its data end cleanly.
        for (int tries = 0; tries < 4; ++tries) {
            int fd = data.accept_one(5000);
            if (fd < 0) return;
            PeerConn d(peer.ctx(), fd);
            if (!d.ok()) continue;
            seen.resumed = d.resumed();
            seen.data_end = d.read_to_end(&seen.data);
            d.close_notify();
            return;
        }
    }

    Status upload(const ScriptedPeer& peer, const std::string& name, std::string_view project,
                  Capture* out = nullptr) {
        // A TLS configuration is built per call, and a failure there becomes the upload's status;
        // peer.port() takes the place of the port the client would otherwise use.
        auto tls = build_tls_config("127.0.0.85", "SER1", false);
        if (!tls) return tls.take_error();
        return upload_to_card(*tls, kCode, name, project, "the printer", out ? out->stream() : nullptr, peer.port());
    }

    cloud_standin::TempConfig config_;

private:
    static TestCert* cert_;
};

TestCert* ScriptedFtp::cert_ = nullptr;

}  // namespace

// A reply's first three characters are its prefix and, when digits, its code; otherwise the code
// is 0. The reply ends at the first line, the first included, that is the prefix and a space, so
// "220", "2200 x", " 230 b" and "231 c" stay inside. With no prefix, as when the first line is too
// short or its third byte splits a UTF-8 character, the first line with a space in fourth place
// ends it. Lines join with \n, trailing white space goes, and invalid UTF-8 becomes U+FFFD.
TEST(lan_ftp, replies_of_one_and_several_lines) {
    struct Case {
        const char* name;
        std::string bytes;
        FtpReply reply;
    };
    const Case cases[] = {
        {"one line", "220 Ready\r\n", {220, "220 Ready"}},
        {"line feed alone", "200 ok\n", {200, "200 ok"}},
        {"two-line greeting", "220-Welcome to the \r\n220 printer\r\n", {220, "220-Welcome to the\n220 printer"}},
        {"lines inside", "230-a\r\n 230 b\r\n230x\r\n231 c\r\n230 end\r\n", {230, "230-a\n 230 b\n230x\n231 c\n230 end"}},
        {"three digits and no more", "220\r\n220 done\r\n", {220, "220\n220 done"}},
        {"four digits", "2200 x\r\n220 y\r\n", {220, "2200 x\n220 y"}},
        {"letters as prefix", "abc-x\r\nabd y\r\nabc z\r\n", {0, "abc-x\nabd y\nabc z"}},
        {"short first line: no prefix", "ab\r\nxyzw\r\nxyz more\r\n", {0, "ab\nxyzw\nxyz more"}},
        {"prefix ends inside a character", "22\xC3\xA9-x\r\n999 y\r\n", {0, "22\xC3\xA9-x\n999 y"}},
        {"invalid UTF-8 and trailing white space", "500 bad \xFF byte\t \xC2\xA0\r\n",
         {500, "500 bad \xEF\xBF\xBD byte"}},
    };
    for (const Case& c : cases) {
        std::string rest;
        // Every case is followed by a second reply, which rest must hold untouched.
        auto reply = reply_of(c.bytes + "226 next\r\n", &rest);
        ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error();
        EXPECT_EQ(*reply, c.reply) << c.name;
        EXPECT_EQ(rest, "226 next\r\n") << c.name;
    }
}

TEST(lan_ftp, line_reads_and_their_failures) {
    // A reply cut into pieces of every size; reads ask for 4096 bytes.
    MemorySource split;
    // One byte per chunk, so every line and each CR LF arrive split.
    for (char ch : std::string("220-a\r\n220 b\r\n")) split.chunks.emplace_back(1, ch);
    std::string buffer;
    auto reply = read_ftp_reply_from(buffer, split.source());
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->text, "220-a\n220 b");
    for (std::size_t cap : split.capacities) EXPECT_EQ(cap, 4096u);

    struct Case {
        const char* name;
        std::string bytes;
        ReadChunk end;
        std::string error;
    };
    // A close before, inside or between lines gives kClosed alike; a time-out or other failure
    // keeps the system's text after a fixed phrase.
    const Case cases[] = {
        {"closed", "", {ReadChunk::End::Closed, 0, {}}, kClosed},
        {"closed inside a line", "220 half", {ReadChunk::End::Closed, 0, {}}, kClosed},
        {"closed inside a reply", "220-a\r\n", {ReadChunk::End::Closed, 0, {}}, kClosed},
        {"time-out", "", {ReadChunk::End::TimedOut, 0, "Resource temporarily unavailable (os error 11)"},
         "the printer stopped answering on FTP: Resource temporarily unavailable (os error 11)"},
        {"other failure", "2", {ReadChunk::End::Failed, 0, "Connection reset by peer (os error 104)"},
         "the printer stopped answering on FTP: Connection reset by peer (os error 104)"},
    };
    for (const Case& c : cases) {
        MemorySource source;
        if (!c.bytes.empty()) source.chunks = {c.bytes};
        source.end = c.end;
        std::string buf;
        auto r = read_ftp_reply_from(buf, source.source());
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(lan_ftp, passive_mode_fields) {
    // Space around a number is allowed; an empty field, a sign, a hex prefix or a value past 65535
    // is skipped, while leading zeros are accepted, so 009 reads as 9.
    EXPECT_EQ(pasv_numbers(" 10 , 1,2 ,3, 195,80 "), (std::vector<std::uint16_t>{10, 1, 2, 3, 195, 80}));
    EXPECT_EQ(pasv_numbers("1,70000,2"), (std::vector<std::uint16_t>{1, 2}));
    EXPECT_EQ(pasv_numbers("a,,5,+6,-7,0x8,65535,65536,009"), (std::vector<std::uint16_t>{5, 65535, 9}));
    EXPECT_EQ(pasv_numbers(""), std::vector<std::uint16_t>{});
    EXPECT_EQ(format_upload_close_error("Broken pipe (os error 32)"),
              "could not close the upload cleanly: Broken pipe (os error 32)");
}

TEST_F(ScriptedFtp, a_whole_upload_byte_for_byte) {
    // The reply names another address and a port far away: the data channel
    // goes to the control host, on port 195 * 256 + 80 = 50000.
    PeerListener data("127.0.0.85", 50000);
    ASSERT_EQ(data.port(), 50000) << "port 50000 on 127.0.0.85 is taken";
    // Each byte is i × 131 mod 251, so a dropped or moved block changes the data.
    std::string project(2345678, '\0');
    for (std::size_t i = 0; i < project.size(); ++i) project[i] = static_cast<char>(i * 131 % 251);
    Seen seen;
    // The script needs the peer's TLS context for the data channel but is built before the peer,
    // so it reaches it through self, set before any upload connects.
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer(cert(), "127.0.0.85", {[&](PeerConn& c) {
        c.send("220-Welcome to the\r\n220 printer\r\n");
        // USER gets 230 here, yet the expected commands still include PASS, so the client sends it
        // either way.
        exchange(c, seen, "230 no password needed\r\n");
        exchange(c, seen, "230 fine\r\n");
        for (int i = 0; i < 3; ++i) exchange(c, seen, "200 ok\r\n");
        exchange(c, seen, "227 Entering Passive Mode (10,1,2,3,195,80).\r\n");
        exchange(c, seen, "150 Ok to send data.\r\n");
        take_data(*self, data, seen);
        c.send("226 Transfer complete.\r\n");
        exchange(c, seen, "221 Goodbye.\r\n");
        c.read_to_end(&seen.after);
    }});
    self = &peer;
    ASSERT_TRUE(peer.ready());
    Capture out;
    Status done = upload(peer, "job.3mf", project, &out);
    ASSERT_TRUE(done.ok()) << done.error();
    peer.join();
    EXPECT_EQ(seen.commands, (std::vector<std::string>{"USER bblp", "PASS " + kCode, "PBSZ 0", "PROT P", "TYPE I",
                                                       "PASV", "STOR job.3mf", "QUIT"}));
    // EXPECT_TRUE prints only the byte count on failure, not two 2.3 MB strings.
    EXPECT_TRUE(seen.data == project) << "the data channel carried " << seen.data.size() << " bytes";
    EXPECT_EQ(seen.data_end, PeerEnd::CloseNotify);
    EXPECT_TRUE(seen.resumed);
    EXPECT_EQ(seen.after, "");
    // 2 345 678 bytes are shown in units of 10^6 with one decimal: 2.3 MB.
    EXPECT_EQ(out.text(), "  uploading job.3mf to the printer, 2.3 MB\n  on the card.\n");
}

TEST_F(ScriptedFtp, an_empty_project_still_closes_its_channel_cleanly) {
    PeerListener data("127.0.0.85", 50001);
    ASSERT_EQ(data.port(), 50001) << "port 50001 on 127.0.0.85 is taken";
    Seen seen;
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer(cert(), "127.0.0.85", {[&](PeerConn& c) {
        c.send("220 printer\r\n");
        exchange(c, seen, "331 password please\r\n");
        exchange(c, seen, "230 fine\r\n");
        for (int i = 0; i < 3; ++i) exchange(c, seen, "200 ok\r\n");
        // 195 × 256 + 81 = 50001, the port listened on above.
        exchange(c, seen, "227 Entering Passive Mode (127,0,0,85,195,81).\r\n");
        exchange(c, seen, "150 Ok to send data.\r\n");
        take_data(*self, data, seen);
        c.send("226 Transfer complete.\r\n");
        exchange(c, seen, "221 Goodbye.\r\n");
        c.read_to_end(&seen.after);
    }});
    self = &peer;
    ASSERT_TRUE(peer.ready());
    Status done = upload(peer, "empty.3mf", "", nullptr);
    ASSERT_TRUE(done.ok()) << done.error();
    peer.join();
    EXPECT_EQ(seen.data, "");
    EXPECT_EQ(seen.data_end, PeerEnd::CloseNotify);
}

TEST_F(ScriptedFtp, failures_drop_the_connection_without_quit) {
    // Port 0 takes any free port; pasv puts spaces around every field and number.
    PeerListener data("127.0.0.85", 0);
    ASSERT_NE(data.port(), 0);
    const std::string pasv = "227 Entering Passive Mode ( 127 , 0 , 0 , 1 , " + port_numbers(data.port(), " , ") +
                             " )\r\n";
    struct Case {
        const char* name;
        lan_peer::Script script;
        std::string error;
        bool hang_up = false;  // close at once, without a closing alert
    };
    // One Seen per case; each script writes only the entry at its own index.
    std::vector<Seen> seen(11);
    ScriptedPeer* self = nullptr;
    const std::vector<Case> cases = {
        {"greeting", [&](PeerConn& c) { c.send("421 Too many users\r\n"); },
         "FTP greeting: wanted 220, got 421 Too many users"},
        {"hung up before the greeting", [&](PeerConn&) {}, kClosed, true},
        {"wrong access code",
         [&](PeerConn& c) {
             c.send("220 ready\r\n");
             exchange(c, seen[2], "331 password please\r\n");
             exchange(c, seen[2], "530 Login incorrect.\r\n");
         },
         "FTP PASS refused: 530 Login incorrect.. The access code is on the printer's screen"},
        {"closed during PASS",
         [&](PeerConn& c) {
             c.send("220 ready\r\n");
             exchange(c, seen[3], "331 password please\r\n");
             // The PASS line is read but never answered before the close.
             c.read_line();
             c.close_notify();
         },
         kClosed + ". The access code is on the printer's screen"},
        {"no parentheses", [&](PeerConn& c) { log_in(c, seen[4], "227 Entering Passive Mode 1,2,3,4,5,6\r\n"); },
         "could not read the passive-mode reply: 227 Entering Passive Mode 1,2,3,4,5,6"},
        {"five numbers", [&](PeerConn& c) { log_in(c, seen[5], "227 (127,0,0,1,195)\r\n"); },
         "passive-mode reply had 5 numbers, want 6: 227 (127,0,0,1,195)"},
        {"a field too big", [&](PeerConn& c) { log_in(c, seen[6], "227 (127,0,0,70000,195,80)\r\n"); },
         "passive-mode reply had 5 numbers, want 6: 227 (127,0,0,70000,195,80)"},
        {"STOR refused",
         [&](PeerConn& c) {
             log_in(c, seen[7], pasv);
             exchange(c, seen[7], "553 Could not create file.\r\n");
         },
         "FTP STOR refused: 553 Could not create file."},
        {"451 after the transfer",
         [&](PeerConn& c) {
             log_in(c, seen[8], pasv);
             exchange(c, seen[8], "150 go\r\n");
             take_data(*self, data, seen[8]);
             // The whole project was read before the 451; seen[8].data is checked at the end.
             c.send("451 Local error in processing.\r\n");
         },
         "FTP transfer complete: wanted 226, got 451 Local error in processing."},
        {"the data channel cannot be reached",
         [&](PeerConn& c) { log_in(c, seen[9], "227 (127,0,0,1,0,0)\r\n"); },
         "could not reach 127.0.0.85:0 ("},
        {"250 is no transfer complete",
         [&](PeerConn& c) {
             log_in(c, seen[10], pasv);
             exchange(c, seen[10], "150 go\r\n");
             take_data(*self, data, seen[10]);
             // 250 is a success code, yet only 226 ends a transfer.
             c.send("250 Requested file action okay, completed.\r\n");
         },
         "FTP transfer complete: wanted 226, got 250 Requested file action okay, completed."},
    };
    std::vector<lan_peer::Script> scripts;
    for (std::size_t i = 0; i < cases.size(); ++i)
        scripts.push_back([&, i](PeerConn& c) {
            cases[i].script(c);
            // Except after a hang-up, the peer reads until the client closes; an empty after shows
            // the failed upload closed without sending QUIT.
            if (!cases[i].hang_up) c.read_to_end(&seen[i].after);
        });
    ScriptedPeer peer(cert(), "127.0.0.85", scripts);
    self = &peer;
    ASSERT_TRUE(peer.ready());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Status s = upload(peer, "job.3mf", "project bytes");
        ASSERT_FALSE(s.ok()) << cases[i].name;
        EXPECT_EQ(s.error().substr(0, cases[i].error.size()), cases[i].error) << cases[i].name;
        EXPECT_EQ(s.error().find(kCode), std::string::npos) << cases[i].name;
    }
    peer.join();
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(seen[i].after, "") << cases[i].name;
    EXPECT_EQ(seen[8].data, "project bytes");
}

TEST_F(ScriptedFtp, a_name_with_a_control_character_is_refused_before_connecting) {
    PeerListener printer("127.0.0.85", 0);
    ASSERT_NE(printer.port(), 0);
    // The first name would end the STOR line and start a second command. The quoting escapes CR,
    // LF and NUL but leaves DEL as it is.
    const std::pair<std::string, std::string> cases[] = {
        {"job.3mf\r\nDELE other.3mf", "\"job.3mf\\r\\nDELE other.3mf\""},
        {"a\nb", "\"a\\nb\""},
        {std::string("a\0b", 3), "\"a\\u0000b\""},
        {"del\x7F", "\"del\x7F\""},
    };
    for (const auto& [name, quoted] : cases) {
        auto tls = build_tls_config("127.0.0.85", "SER1", false);
        ASSERT_TRUE(tls.ok()) << tls.error();
        Status s = upload_to_card(*tls, kCode, name, "x", "the printer", nullptr, printer.port());
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), "the file name " + quoted +
                                 " has a control character in it, which an FTP command cannot carry; rename the file");
    }
    // With no wait, -1 means no connection ever reached the listener.
    EXPECT_EQ(printer.accept_one(0), -1);
}

TEST_F(ScriptedFtp, replies_past_their_caps_are_refused_not_buffered) {
    // In memory: a reply of many short lines outgrows the reply cap.
    std::string lines = "220-start\r\n";
    // 2000 lines of 15 bytes, about 30 000 in all, pass the reply cap though each line is short.
    for (int i = 0; i < 2000; ++i) lines += "220-more text\r\n";
    auto many = reply_of(lines + "220 end\r\n");
    ASSERT_FALSE(many.ok());
    EXPECT_EQ(many.error(), "the printer sent an FTP reply longer than 16384 bytes");
    // A line at the cap is still a line.
    auto at_cap = reply_of("220 " + std::string(kFtpMaxLineBytes - 5, 'a') + "\r\n");
    ASSERT_TRUE(at_cap.ok()) << at_cap.error();

    // From a printer: a greeting line that never ends, 64 KiB at a time.
    std::atomic<std::size_t> sent{0};
    ScriptedPeer peer(cert(), "127.0.0.85", {[&](PeerConn& c) {
        const std::string chunk(64 << 10, 'a');
        if (!c.send("220-")) return;
        // At most 1024 chunks of 64 KiB, 64 MiB in all; the loop stops at the first failed send.
        for (int i = 0; i < 1024 && c.send(chunk); ++i) sent += chunk.size();
    }});
    ASSERT_TRUE(peer.ready());
    auto tls = build_tls_config("127.0.0.85", "SER1", false);
    ASSERT_TRUE(tls.ok()) << tls.error();
    auto session = connect_and_handshake(*tls, peer.port(), 5);
    ASSERT_TRUE(session.ok()) << session.error();
    FtpControl control{std::move(*session), {}};
    auto endless = read_ftp_reply(control);
    ASSERT_FALSE(endless.ok());
    EXPECT_EQ(endless.error(), "the printer sent an FTP line longer than 4096 bytes");
    // The reader stops soon after a line passes the cap, so the buffer stays within twice it.
    EXPECT_LE(control.buffer.size(), 2 * kFtpMaxLineBytes);
    // Dropping the connection makes the peer's pending send fail; join must follow, or the peer
    // would still be sending.
    control = FtpControl();
    peer.join();
    // The printer's 64 MiB never got read: it was stopped by the close.
    EXPECT_LT(sent, std::size_t(64) << 20);
}

TEST_F(ScriptedFtp, a_printer_trickling_its_replies_or_stalling_the_data_is_cut_off_at_the_time_outs) {
    PeerListener data("127.0.0.85", 0);
    ASSERT_NE(data.port(), 0);
    const std::string pasv = "227 (127,0,0,85," + port_numbers(data.port()) + ")\r\n";
    // Sends `text` a byte every 50 ms; false when the client hung up first.
    auto trickle = [](PeerConn& c, const std::string& text) {
        for (char byte : text) {
            if (!c.send(std::string(1, byte))) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    };
    std::vector<Seen> seen(3);
    bool greeting_finished = true, data_trickle_finished = true;
    ScriptedPeer* self = nullptr;
    std::vector<lan_peer::Script> scripts = {
        // A greeting that would take 3 s to arrive, with a 1 s control step.
        [&](PeerConn& c) {
            // "220 ", 56 x's and CR LF are 62 bytes, about 3.1 s at 50 ms each, past the 1 s
            // control time-out.
            greeting_finished = trickle(c, "220 " + std::string(56, 'x') + "\r\n");
            c.read_to_end();
        },
        // A data channel that takes nothing: the upload stalls.
        [&](PeerConn& c) {
            log_in(c, seen[1], pasv);
            exchange(c, seen[1], "150 go\r\n");
            int fd = data.accept_one(5000);
            if (fd < 0) return;
            // The data connection is held open but never read, so the client's sends back up until
            // the data time-out.
            PeerConn d(self->ctx(), fd);
            c.read_to_end(&seen[1].after);
        },
        // A data channel that, the project read, keeps trickling bytes
        // back instead of closing: the wait for its end gives up.
        [&](PeerConn& c) {
            log_in(c, seen[2], pasv);
            exchange(c, seen[2], "150 go\r\n");
            int fd = data.accept_one(5000);
            if (fd < 0) return;
            {
                PeerConn d(self->ctx(), fd);
                d.read_to_end(&seen[2].data);
                // 100 bytes at 50 ms take 5 s; the client stops waiting for the channel's end
                // after 1 s.
                data_trickle_finished = trickle(d, std::string(100, 'z'));
            }
            c.send("226 done\r\n");
            exchange(c, seen[2], "221 bye\r\n");
            c.read_to_end(&seen[2].after);
        },
    };
    ScriptedPeer peer(cert(), "127.0.0.85", scripts);
    self = &peer;
    ASSERT_TRUE(peer.ready());
    auto tls = build_tls_config("127.0.0.85", "SER1", false);
    ASSERT_TRUE(tls.ok()) << tls.error();
    FtpUploadOptions quick;
    quick.control_timeout_s = 1;
    quick.data_timeout_s = 1;

    Status greeting = upload_to_card(*tls, kCode, "a.3mf", "x", "the printer", nullptr, peer.port(), quick);
    EXPECT_EQ(greeting.error(), "the printer stopped answering on FTP: Resource temporarily unavailable (os error 11)");

    // More than the socket buffers on both sides hold.
    const std::string big(std::size_t(48) << 20, 'b');
    // Only the data time-out stays at 1 s for the last two uploads.
    quick.control_timeout_s = 5;
    Status stalled = upload_to_card(*tls, kCode, "b.3mf", big, "the printer", nullptr, peer.port(), quick);
    EXPECT_EQ(stalled.error(),
              "upload failed part way through 50331648 bytes: Resource temporarily unavailable (os error 11)");

    Status drained = upload_to_card(*tls, kCode, "c.3mf", "project", "the printer", nullptr, peer.port(), quick);
    // Giving up on the data channel's end does not fail the upload: 226 and QUIT still follow.
    EXPECT_TRUE(drained.ok()) << drained.error();
    peer.join();
    // Neither trickle finished, so the client cut both off instead of waiting them out.
    EXPECT_FALSE(greeting_finished);
    EXPECT_FALSE(data_trickle_finished);
    EXPECT_EQ(seen[2].data, "project");
}

// ---- a real server ----

using lan_servers::FtpServer;

TEST(lan_ftp, uploads_to_vsftpd_over_implicit_tls) {
    cloud_standin::TempConfig config;
    FtpServer server(kCode);
    // The test is skipped when the server cannot run here, and fails when it was set up with a
    // problem.
    if (!server.skip().empty()) GTEST_SKIP() << server.skip();
    ASSERT_EQ(server.problem(), "");

    std::string project(300000, '\0');
    for (std::size_t i = 0; i < project.size(); ++i) project[i] = static_cast<char>(i * 7919 % 256);
    auto tls = build_tls_config(server.ip(), "SER1", false);
    ASSERT_TRUE(tls.ok()) << tls.error();
    Capture out;
    Status done = upload_to_card(*tls, kCode, "plate 1.3mf", project, "Shop A1", out.stream());
    ASSERT_TRUE(done.ok()) << done.error() << "\n" << server.log();
    // The name with a space is stored under that same name.
    auto stored = read_file(server.file("home/plate 1.3mf"));
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_TRUE(*stored == project) << "stored " << stored->size() << " bytes";
    EXPECT_EQ(out.text(), "  uploading plate 1.3mf to Shop A1, 0.3 MB\n  on the card.\n");

    // A wrong code is refused at PASS, and no file is left behind.
    Status refused = upload_to_card(*tls, "wrong-code", "other.3mf", project, "Shop A1", nullptr);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "FTP PASS refused: 530 Login incorrect.. The access code is on the printer's screen");
    EXPECT_FALSE(std::filesystem::exists(server.file("home/other.3mf")));
}
