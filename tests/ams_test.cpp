/*
 * Exercises the tray and filament helpers from ams.hpp, first as pure functions and then through
 * query_ams_trays against a scripted MQTT peer over TLS. Table-driven tests feed report JSON
 * through parse_json into collect_report_trays, or hand-built Tray and FilamentSlot values into
 * map_slots_to_trays and build_ams_mapping, and compare whole results, so field order and warning
 * wording both matter. The TrayQuery fixture creates one test certificate per suite; each of its
 * tests starts a ScriptedPeer whose callback plays the printer, connects, queries and disconnects.
 * Every peer script calls greet before sending reports, because greet consumes the client's
 * CONNECT, SUBSCRIBE and published request in that order.
 */
#include "ams.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "cloud_standin.hpp"
#include "lan_peer.hpp"

namespace {

// Takes the id first so the tables read easily, although the Tray aggregate stores it last;
// leaving remain as nullopt stands for a tray whose amount is unknown.
Tray tray(std::uint8_t id, std::string type, std::string colour,
          std::optional<std::int32_t> remain = std::nullopt) {
    return Tray{std::move(type), std::move(colour), remain, id};
}

// Builds a FilamentSlot with the index first; grams defaults to 10 so cases that do not test the
// amount need not name one.
FilamentSlot slot(std::size_t index, std::string material, std::string colour, double grams = 10) {
    return FilamentSlot{std::move(material), std::move(colour), index, grams};
}

}  // namespace

// Slot ids follow unit*4 + tray, wrapped to a byte: unit 1 tray 2 gives 6, and unit 70 tray 3
// gives 283 - 256 = 27. Tray ids clamp to 0..255 before the sum, so in the numeric-strings case
// "1e999" becomes 255 and 4 + 255 wraps to 3. Unreadable ids count as 0, a colour string gains a
// leading '#' ("" becomes "#"), a missing or non-string colour becomes #FFFFFF, and remain
// truncates toward zero, clamps at the int32 maximum and drops -1.
TEST(ams, collects_trays_of_a_report) {
    struct Case {
        const char* label;
        std::string report;
        std::vector<Tray> want;
    };
    // A "print" member, even an empty one, hides the top-level units; the external spool lands
    // last as 254 with no amount, whatever its own id and remain; blank or non-string types drop
    // the tray; and non-object units, non-array tray lists and non-object entries are skipped
    // without failing the report.
    const std::vector<Case> cases = {
        {"units under print",
         R"({"print":{"ams":{"ams":[{"id":"0","tray":[{"id":"0","tray_type":"PLA","tray_color":"FF0000FF","remain":50}]}]}}})",
         {tray(0, "PLA", "#FF0000FF", 50)}},
        {"units at the top level",
         R"({"ams":{"ams":[{"id":0,"tray":[{"id":1,"tray_type":" PETG ","tray_color":"#00FF00"}]}]}})",
         {tray(1, "PETG", "#00FF00")}},
        {"a print member hides the top level",
         R"({"print":{},"ams":{"ams":[{"id":0,"tray":[{"id":0,"tray_type":"PLA"}]}]}})",
         {}},
        {"unit 1 tray 2 is slot 6; unit as a string too",
         R"({"ams":{"ams":[{"id":1,"tray":[{"id":2,"tray_type":"PLA"}]},
                           {"id":"1","tray":[{"id":2,"tray_type":"ABS"}]}]}})",
         {tray(6, "PLA", "#FFFFFF"), tray(6, "ABS", "#FFFFFF")}},
        {"unit ids wrap modulo 256",
         R"({"ams":{"ams":[{"id":70,"tray":[{"id":3,"tray_type":"PLA"}]}]}})",
         {tray(27, "PLA", "#FFFFFF")}},
        {"ids clamp, truncate, and unreadable ones are 0",
         R"({"ams":{"ams":[{"id":"x","tray":[{"id":300,"tray_type":"A"},{"id":-4,"tray_type":"B"},
             {"id":2.9,"tray_type":"C"},{"id":true,"tray_type":"D"},{"tray_type":"E"}]}]}})",
         {tray(255, "A", "#FFFFFF"), tray(0, "B", "#FFFFFF"), tray(2, "C", "#FFFFFF"),
          tray(0, "D", "#FFFFFF"), tray(0, "E", "#FFFFFF")}},
        {"blank and missing types are empty trays; the others are kept",
         R"({"ams":{"ams":[{"id":0,"tray":[{"id":0,"tray_type":""},{"id":1,"tray_type":"   "},
             {"id":2},{"id":3,"tray_type":7},{"id":4,"tray_type":"TPU"}]}]}})",
         {tray(4, "TPU", "#FFFFFF")}},
        {"colours",
         R"({"ams":{"ams":[{"id":0,"tray":[{"id":0,"tray_type":"P","tray_color":"FF0000"},
             {"id":1,"tray_type":"P","tray_color":"#00FF00"},{"id":2,"tray_type":"P","tray_color":""},
             {"id":3,"tray_type":"P"},{"id":4,"tray_type":"P","tray_color":255}]}]}})",
         {tray(0, "P", "#FF0000"), tray(1, "P", "#00FF00"), tray(2, "P", "#"),
          tray(3, "P", "#FFFFFF"), tray(4, "P", "#FFFFFF")}},
        {"remaining amounts",
         R"({"ams":{"ams":[{"id":0,"tray":[{"id":0,"tray_type":"P","remain":-1},
             {"id":1,"tray_type":"P","remain":42.9},{"id":2,"tray_type":"P","remain":" 37 "},
             {"id":3,"tray_type":"P","remain":"lots"},{"id":4,"tray_type":"P","remain":1e12},
             {"id":5,"tray_type":"P","remain":0}]}]}})",
         {tray(0, "P", "#FFFFFF"), tray(1, "P", "#FFFFFF", 42), tray(2, "P", "#FFFFFF", 37),
          tray(3, "P", "#FFFFFF"), tray(4, "P", "#FFFFFF", std::numeric_limits<std::int32_t>::max()),
          tray(5, "P", "#FFFFFF", 0)}},
        {"numeric strings read as a float reader reads them",
         R"({"ams":{"ams":[{"id":"+1","tray":[{"id":"+2","tray_type":"A","remain":"+37.5"},
             {"id":"1e999","tray_type":"B","remain":"1e999"},{"id":"++1","tray_type":"C","remain":"+-3"},
             {"id":"-1e-999","tray_type":"D","remain":"1e-999"},{"id":"+","tray_type":"E","remain":"+"},
             {"id":"+-1e999","tray_type":"F","remain":"+-0.5"},
             {"id":"0.)" + std::string(400, '0') + R"(1e2","tray_type":"G","remain":"1)" + std::string(400, '0') +
             R"(e-10"}]}]}})",
         {tray(6, "A", "#FFFFFF", 37), tray(3, "B", "#FFFFFF", std::numeric_limits<std::int32_t>::max()),
          tray(4, "C", "#FFFFFF"), tray(4, "D", "#FFFFFF", 0), tray(4, "E", "#FFFFFF"), tray(4, "F", "#FFFFFF"),
          tray(4, "G", "#FFFFFF", std::numeric_limits<std::int32_t>::max())}},
        {"external spool last, 254, never an amount",
         R"({"print":{"vt_tray":{"id":"3","tray_type":"PETG","tray_color":"000000FF","remain":80},
             "ams":{"ams":[{"id":0,"tray":[{"id":0,"tray_type":"PLA"}]}]}}})",
         {tray(0, "PLA", "#FFFFFF"), tray(254, "PETG", "#000000FF")}},
        {"malformed units are passed over",
         R"({"ams":{"ams":[5,{"id":1,"tray":{}},{"id":1,"tray":[null,"x",{"id":1,"tray_type":"ASA"}]}]}})",
         {tray(5, "ASA", "#FFFFFF")}},
        {"nothing loaded", R"({"print":{"ams":{"ams":[]},"vt_tray":{"tray_type":""}}})", {}},
        {"ams not an object", R"({"ams":[1,2],"vt_tray":null})", {}},
        {"not an object", R"([{"ams":{"ams":[]}}])", {}},
    };
    // SCOPED_TRACE tags any failure with the case label, and the ASSERT stops the test if a
    // fixture's JSON does not parse instead of comparing against an error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto report = parse_json(c.report);
        ASSERT_TRUE(report.ok()) << report.error();
        EXPECT_EQ(collect_report_trays(*report), c.want);
    }
}

// A string or null value yields no tray at all rather than a default one.
TEST(ams, parse_ams_tray_needs_an_object) {
    EXPECT_FALSE(parse_ams_tray(json_string("PLA"), 0).has_value());
    EXPECT_FALSE(parse_ams_tray(json_null(), 0).has_value());
}

// Keys come out in alphabetical order, quotes inside the kind are escaped, and an unknown remain
// is written as null.
TEST(ams, tray_json_records) {
    EXPECT_EQ(make_tray_json(tray(6, "PLA", "#FF0000", 42)),
              R"({"colour":"#FF0000","id":6,"kind":"PLA","remain":42})");
    EXPECT_EQ(make_tray_json(tray(254, "PETG \"HF\"", "#FFFFFF")),
              R"({"colour":"#FFFFFF","id":254,"kind":"PETG \"HF\"","remain":null})");
    // A hand-made tray keeps its value as given rather than reading as empty.
    EXPECT_EQ(make_tray_json(tray(1, "PLA", "#000000", -3)),
              R"({"colour":"#000000","id":1,"kind":"PLA","remain":-3})");
}

// Words around PLA fold to PLA ("PLA Basic", "Matte PLA"), but "SPLA" and "XPLA PLA" stay whole,
// "PLA-CF" stays distinct while "PETG-CF" folds to PETG, input is upper-cased ("pet-cf" to
// "PET-CF") and trimmed ("Nylon X "), and an empty name gives an empty family.
TEST(ams, material_families) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"PLA Basic", "PLA"},   {"pla", "PLA"},         {"PLA+", "PLA"},
        {"Matte PLA", "PLA"},   {"PLA-CF", "PLA-CF"},   {"PETG HF", "PETG"},
        {"PETG-CF", "PETG"},    {"PA6-CF", "PA6-CF"},   {"Nylon X ", "Nylon X"},
        {"SPLA", "SPLA"},       {"XPLA PLA", "XPLA PLA"}, {"PET", "PET"},
        {"pet-cf", "PET-CF"},   {"PAHT-CF", "PAHT-CF"}, {"PA12", "PA12"},
        {"Generic PA", "PA"},   {"PC/ABS", "ABS"},      {"", ""},
    };
    for (const auto& [name, family] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(find_material_family(name), family);
    }
}

// Comparison trims whitespace and ignores case but needs the whole names to match, so PETG is not
// PET and PLA-S is not PLA.
TEST(ams, same_material) {
    EXPECT_TRUE(is_same_material(" petg", "PETG"));
    EXPECT_TRUE(is_same_material("PLA\t", "pla"));
    EXPECT_FALSE(is_same_material("PETG", "PET"));
    EXPECT_FALSE(is_same_material("PLA-S", "PLA"));
}

// Leading spaces and repeated '#' are accepted and an eight-digit value drops its last pair;
// otherwise exactly six hex digits are needed, so three digits, non-hex letters, a sign or
// non-ASCII bytes read as nothing.
TEST(ams, hex_colours_and_distance) {
    using Rgb = std::array<std::uint8_t, 3>;
    EXPECT_EQ(parse_hex_colour("#FF8000"), (Rgb{255, 128, 0}));
    EXPECT_EQ(parse_hex_colour("ff8000"), (Rgb{255, 128, 0}));
    EXPECT_EQ(parse_hex_colour(" ##ff8000ff"), (Rgb{255, 128, 0}));
    EXPECT_FALSE(parse_hex_colour("#FFF"));
    EXPECT_FALSE(parse_hex_colour("#GG0000"));
    EXPECT_FALSE(parse_hex_colour("#+F0000"));
    EXPECT_FALSE(parse_hex_colour("#\xc3\xa9" "0000"));

    // A blank side means no colour preference and scores 0. The distance is Euclidean over the RGB
    // bytes: #000000 to #000304 is sqrt(0 + 9 + 16) = 5. A non-blank side that does not parse,
    // such as "#" or "red", scores the largest double.
    EXPECT_EQ(colour_distance("", "#FF0000"), 0);
    EXPECT_EQ(colour_distance("#FF0000", "  "), 0);
    EXPECT_EQ(colour_distance("#000000", "#000304"), 5);
    EXPECT_EQ(colour_distance("#FF0000", "#"), std::numeric_limits<double>::max());
    EXPECT_EQ(colour_distance("red", "#FF0000"), std::numeric_limits<double>::max());
}

// Each TrayAssignment is {warning, slot index, tray id}. Slots claim trays greedily in slot order
// by nearest colour, so slot 0 (red) takes tray 1 and leaves tray 0 to slot 1. In the tie case
// #808080 is sqrt(3 * 16^2) from both greys and the earlier tray 4 wins. The low-amount warning
// reads each percent as about 10 g, so 3% shows as ~30 g against 45 g needed, and 12.6 g is shown
// rounded to 13. With two warnings, the colour one comes first, joined by "; ".
TEST(ams, maps_slots_to_trays) {
    struct Case {
        const char* label;
        std::vector<FilamentSlot> slots;
        std::vector<Tray> trays;
        std::vector<TrayAssignment> want;
    };
    // In the empty-colour case slot 1 scores 0 against every tray, so it takes the first one still
    // free, tray 0, after slot 0 claimed tray 1.
    const std::vector<Case> cases = {
        {"nearest colour, greedy in slot order",
         {slot(0, "PLA", "#FF0000"), slot(1, "PLA", "#000000")},
         {tray(0, "PLA", "#000000"), tray(1, "PLA", "#FF0000")},
         {{std::nullopt, 0, 1}, {std::nullopt, 1, 0}}},
        {"a far colour warns",
         {slot(0, "PLA", "#FF0000")},
         {tray(3, "PLA", "#0000FF")},
         {{"colour is off: slot 0 wants #FF0000 and tray 3 is #0000FF", 0, 3}}},
        {"an empty colour takes the first free tray",
         {slot(0, "PETG", "#00FF00"), slot(1, "PETG", "")},
         {tray(0, "PETG", "#123456"), tray(1, "PETG", "#00FF00"), tray(2, "PETG", "#FFFFFF")},
         {{std::nullopt, 0, 1}, {std::nullopt, 1, 0}}},
        {"a tie keeps the earlier tray",
         {slot(0, "ABS", "#808080")},
         {tray(4, "ABS", "#707070"), tray(5, "ABS", "#909090")},
         {{std::nullopt, 0, 4}}},
        {"too little left warns; unknown amounts never do",
         {slot(0, "PLA", "", 45), slot(1, "PLA", "", 45)},
         {tray(0, "PLA", "#FFFFFF", 3), tray(1, "PLA", "#FFFFFF")},
         {{"tray 0 reports 3% left (~30 g) and slot 0 needs 45 g", 0, 0}, {std::nullopt, 1, 1}}},
        {"both warnings, colour first",
         {slot(2, "PLA", "#FF0000", 12.6)},
         {tray(254, "pla", "#0000FF", 1)},
         {{"colour is off: slot 2 wants #FF0000 and tray 254 is #0000FF; "
           "tray 254 reports 1% left (~10 g) and slot 2 needs 13 g",
           2, 254}}},
        {"a tray of the material that does not read as a colour warns",
         {slot(0, "PLA", "#FF0000")},
         {tray(0, "PLA", "#")},
         {{"colour is off: slot 0 wants #FF0000 and tray 0 is #", 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto got = map_slots_to_trays(c.slots, c.trays);
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(*got, c.want);
    }
}

// When no tray has the material the error lists every loaded tray as "tray <id> <type>"; when
// matching trays exist but earlier slots claimed them all, a separate message asks for another
// spool.
TEST(ams, refuses_slots_it_cannot_feed) {
    struct Case {
        const char* label;
        std::vector<FilamentSlot> slots;
        std::vector<Tray> trays;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no trays",
         {slot(0, "PLA", "")},
         {},
         "the printer reports no filament loaded; load the AMS or use the external spool before "
         "sending"},
        {"PLA-S never feeds PLA",
         {slot(0, "PLA", "")},
         {tray(2, "PLA-S", "#FFFFFF")},
         "slot 0 needs PLA and the printer has none loaded. Loaded: tray 2 PLA-S. Quorvane will "
         "not substitute another material: temperature, retraction and flow are all wrong for it"},
        {"every tray of the material is taken",
         {slot(0, "PETG", ""), slot(1, "PETG", "")},
         {tray(0, "PETG", "#FFFFFF")},
         "slot 1 needs PETG and every PETG tray is already assigned to another slot; load "
         "another PETG spool"},
        {"none loaded lists every tray",
         {slot(0, "PLA", "")},
         {tray(0, "PETG", "#FFFFFF"), tray(1, "ABS", "#000000")},
         "slot 0 needs PLA and the printer has none loaded. Loaded: tray 0 PETG, tray 1 ABS. "
         "Quorvane will not substitute another material: temperature, retraction and flow are "
         "all wrong for it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto got = map_slots_to_trays(c.slots, c.trays);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), c.message);
    }
    // With no slots there is nothing to feed, so even an empty tray list succeeds with an empty
    // mapping.
    auto none = map_slots_to_trays({}, {});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

// The result is ordered by slot index and holds only tray ids, warnings ignored: slots 2, 0 and 1
// map to trays 254, 5 and 0, giving {5, 0, 254}.
TEST(ams, ams_mapping_is_in_slot_order) {
    std::vector<TrayAssignment> a = {{std::nullopt, 2, 254}, {std::nullopt, 0, 5}, {"w", 1, 0}};
    EXPECT_EQ(build_ams_mapping(a), (std::vector<std::int32_t>{5, 0, 254}));
    EXPECT_TRUE(build_ams_mapping({}).empty());
}

// Slot 0 takes config.filament and slot 1 takes the PETG entry; slot 2, with no second entry in
// config.filaments, repeats the primary filament. Names reduce to their family ("PLA Basic" to
// "PLA"), colours are kept as written, and the total grams split evenly: 30 g over three slots is
// 10 each.
TEST(ams, filament_slots_from_a_profile) {
    Config config = make_default_config();
    config.filament = Filament{};
    config.filament.name = "PLA Basic";
    config.filament.colour = "#FF0000";
    Filament petg;
    petg.name = "PETG";
    petg.colour = "00FF00";
    config.filaments = {petg};
    config.print.object_filaments = {0, 2};

    // Here count_plate_slots yields three slots, indexes 0 to 2, as the expected vector shows.
    std::size_t count = count_plate_slots(config.print.object_filaments, 0);
    auto slots = build_filament_slots(config, 30, count);
    EXPECT_EQ(slots, (std::vector<FilamentSlot>{{"PLA", "#FF0000", 0, 10},
                                                {"PETG", "00FF00", 1, 10},
                                                {"PLA", "#FF0000", 2, 10}}));

    // A slot count of 0 still gives one slot; it never passes the plate's 256.
    EXPECT_EQ(build_filament_slots(config, 5, 0), (std::vector<FilamentSlot>{{"PLA", "#FF0000", 0, 5}}));
    EXPECT_EQ(build_filament_slots(config, 0, 1000).size(), 256u);
}

// ---- the tray query against a scripted printer ----

namespace {

using lan_peer::PeerConn;
using lan_peer::PeerEnd;
using lan_peer::ScriptedPeer;
using lan_peer::TestCert;

constexpr const char* kSerial = "01S00C000000036";
const std::string kReportTopic = std::string("device/") + kSerial + "/report";
// kNoTrays lists no units and a blank external-spool type, so it counts as reporting no trays;
// kWithTrays has unit "1" tray 2, read as slot 6 with 42.9 truncated to 42.
const std::string kNoTrays = R"({"print":{"ams":{"ams":[]},"vt_tray":{"tray_type":" "}}})";
const std::string kWithTrays =
    R"({"print":{"ams":{"ams":[{"id":"1","tray":[{"id":2,"tray_type":"PLA","tray_color":"FF0000","remain":42.9}]}]}}})";

// Dereferences the encoder's result without checking, since the topic and payloads are fixed.
std::string report(const std::string& payload) { return *encode_mqtt_publish(kReportTopic, payload); }

// Accepts CONNECT and SUBSCRIBE, and hands back the request the client published.
std::string greet(PeerConn& c) {
    c.read_mqtt();
    // CONNACK (packet type 2) with zero acknowledge flags and return code 0, which accepts the
    // connection.
    c.send(encode_mqtt_packet(2, 0, std::string("\0\0", 2)));
    c.read_mqtt();
    // SUBACK (packet type 9) with packet identifier 1 and granted QoS 0 hard-coded, so it answers
    // a SUBSCRIBE that used identifier 1.
    c.send(encode_mqtt_packet(9, 0, std::string("\0\1\0", 3)));
    return c.read_mqtt();
}

class TrayQuery : public ::testing::Test {
protected:
    static void SetUpTestSuite() { cert_ = new TestCert(lan_peer::make_cert("printer", "IP:127.0.0.36")); }
    static void TearDownTestSuite() { delete cert_; }
    void SetUp() override { ASSERT_TRUE(cert_->cert); }
    static const TestCert& cert() { return *cert_; }

    // Builds the TLS configuration for the peer's address and serial, passing its error straight
    // back if that fails, then connects to the port the ScriptedPeer listens on.
    static Result<MqttConnection> connect(const ScriptedPeer& peer) {
        auto tls = build_tls_config("127.0.0.36", kSerial, false);
        if (!tls) return tls.take_error();
        return connect_mqtt(*tls, make_lan_target("127.0.0.36", kSerial, "c0de"), peer.port());
    }

    cloud_standin::TempConfig config_;

private:
    static TestCert* cert_;
};

TestCert* TrayQuery::cert_ = nullptr;

}  // namespace

// The peer sends three reports in one write: one with no trays, one status push with no tray
// member, then kWithTrays; the query must skip the first two and return slot 6. The script then
// reads until the client closes, so the test can check what the client sent after the query.
TEST_F(TrayQuery, asks_for_everything_and_takes_the_first_report_that_lists_trays) {
    std::string request, after;
    ScriptedPeer peer(cert(), "127.0.0.36", {[&](PeerConn& c) {
        request = greet(c);
        c.send(report(kNoTrays) + report("{\"print\":{\"command\":\"push_status\"}}") + report(kWithTrays));
        c.read_to_end(&after);
    }});
    ASSERT_TRUE(peer.ready());
    auto conn = connect(peer);
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto trays = query_ams_trays(*conn, 5, 5);
    ASSERT_TRUE(trays.ok()) << trays.error();
    EXPECT_EQ(*trays, std::vector<Tray>{tray(6, "PLA", "#FF0000", 42)});
    // The connection is still open for the caller.
    EXPECT_TRUE(publish_request(*conn, "more").ok());
    // join waits for the script to end, so request and after are fully written before they are
    // compared.
    disconnect_mqtt(std::move(*conn));
    peer.join();

    // 51 matches the byte length of the pushall JSON payload checked just below.
    EXPECT_EQ(kPushallRequest.size(), 51u);
    EXPECT_EQ(request, *encode_mqtt_publish(std::string("device/") + kSerial + "/request",
                                            R"({"pushing":{"sequence_id":"0","command":"pushall"}})"));
    EXPECT_EQ(after, *encode_mqtt_publish(std::string("device/") + kSerial + "/request", "more") +
                         std::string(kMqttDisconnect));
}

TEST_F(TrayQuery, reports_without_trays_until_the_deadline_time_out) {
    std::atomic<bool> done{false};
    // The peer repeats a tray-less report every 20 ms for at most 200 rounds, about 4 s, stopping
    // early when done is set or a send fails; done is raised only after the query returns, so
    // reports keep arriving right up to its deadline.
    ScriptedPeer peer(cert(), "127.0.0.36", {[&](PeerConn& c) {
        greet(c);
        // Keeps talking about other things until the client goes.
        for (int i = 0; i < 200 && !done; ++i) {
            if (!c.send(report(kNoTrays))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }});
    ASSERT_TRUE(peer.ready());
    auto conn = connect(peer);
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto trays = query_ams_trays(*conn, 1, 1);
    done = true;
    ASSERT_FALSE(trays.ok());
    EXPECT_EQ(trays.error(),
              "the printer did not report its filament. Without an AMS, load the external spool and set its "
              "filament on the printer's screen, then try again");
    disconnect_mqtt(std::move(*conn));
}

TEST_F(TrayQuery, a_printer_that_hangs_up_fails_the_query) {
    // The script returns after one tray-less report, ending the peer's side of the connection, so
    // the query sees the close before any tray list arrives.
    ScriptedPeer peer(cert(), "127.0.0.36", {[&](PeerConn& c) {
        greet(c);
        c.send(report(kNoTrays));
    }});
    ASSERT_TRUE(peer.ready());
    auto conn = connect(peer);
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto trays = query_ams_trays(*conn, 5, 5);
    ASSERT_FALSE(trays.ok());
    EXPECT_EQ(trays.error(), "the printer closed the MQTT connection");
    disconnect_mqtt(std::move(*conn));
}
