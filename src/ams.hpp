// The printer's filament trays and how a project's filaments are fed from them.
//
// A printer reports its loaded filament in a status report: the trays of its
// AMS units under "/ams/ams" (of the "print" member when there is one, else of
// the top level) and the external spool under "vt_tray". A tray's slot id is
// its unit id times 4 plus its id within the unit, modulo 256; the external
// spool is always 254 and comes last. Reports are read leniently: malformed
// units and empty trays are passed over, never an error.
//
// The mapping gives every filament slot of a project one tray of the same
// material (families such as "PLA" or "PLA-CF" are never substituted), then
// the nearest colour, greedily in slot order; it warns when the colour is far
// off or the tray reports too little filament left.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "lan.hpp"
#include "profile.hpp"
#include "result.hpp"

// One loaded filament source the printer reports.
struct Tray {
    std::string type;                  // material as reported, trimmed, never empty
    std::string colour;                // "#" + the reported value; "#FFFFFF" when none
    std::optional<std::int32_t> remain;  // percent left; never known for the external spool
    std::uint8_t id = 0;               // slot id; 254 = external spool

    bool operator==(const Tray&) const = default;
};

// The slot id of the external spool.
inline constexpr std::uint8_t kExternalSpoolId = 254;

// One filament the project needs.
struct FilamentSlot {
    std::string material;  // family, from find_material_family
    std::string colour;    // as the profile gives it; may be empty
    std::size_t slot = 0;  // tool number from 0
    double grams = 0;

    bool operator==(const FilamentSlot&) const = default;
};

// One slot-to-tray choice.
struct TrayAssignment {
    std::optional<std::string> warning;
    std::size_t slot = 0;
    std::uint8_t tray = 0;

    bool operator==(const TrayAssignment&) const = default;
};

// A tray object of a report given the slot id `id`; nothing when the value is
// not an object or names no material (an empty tray).
std::optional<Tray> parse_ams_tray(const JsonValue& tray, std::uint8_t id);

// The loaded trays of one parsed report, units in order, the external spool
// last. Empty when the report lists none.
std::vector<Tray> collect_report_trays(const JsonValue& report);

// The full-status request that makes a printer send its whole report.
inline constexpr std::string_view kPushallRequest = R"({"pushing":{"sequence_id":"0","command":"pushall"}})";

// How long the tray query waits in all, and the length of one wait. The
// deadline is checked between waits only, and a wait can run into the
// connection's 20 s receive time-out, so a silent printer fails after 20 to
// 32 s.
inline constexpr int kTrayQueryDeadlineS = 12;
inline constexpr int kTrayQueryWaitS = 6;

// Why the tray query gave up.
inline constexpr std::string_view kTrayQueryTimedOut =
    "the printer did not report its filament. Without an AMS, load the external spool and set its filament on "
    "the printer's screen, then try again";

// Subscribes to the printer's reports, asks for a full report and returns the
// trays of the first report that lists any (never empty). Reports without
// trays are passed over. The connection stays open either way; the caller
// closes it.
Result<std::vector<Tray>> query_ams_trays(MqttConnection& conn, int deadline_s = kTrayQueryDeadlineS,
                                          int wait_s = kTrayQueryWaitS);

// The payload of a TRAY_JSON record: compact, keys sorted, "remain" null when
// unknown.
std::string make_tray_json(const Tray& tray);

// One slot per tool, `slot_count` of them (from count_plate_slots; at least 1,
// at most 256), each with an even share of `total_grams`.
std::vector<FilamentSlot> build_filament_slots(const Config& config, double total_grams,
                                               std::size_t slot_count);

// The material family a filament or tray name belongs to ("PLA Basic" ->
// "PLA"), or the name trimmed when it names none of the known families.
std::string find_material_family(std::string_view name);

// Same material: equal after trimming, ignoring ASCII case.
bool is_same_material(std::string_view a, std::string_view b);

// Red, green and blue of "#RRGGBB" (any number of leading '#', characters
// after the sixth ignored); nothing when it does not read.
std::optional<std::array<std::uint8_t, 3>> parse_hex_colour(std::string_view text);

// RGB distance between a slot's and a tray's colour: 0 when either is blank,
// the largest double when either does not read (so the warning fires).
double colour_distance(std::string_view slot_colour, std::string_view tray_colour);

// One assignment per slot, in slot-list order, or the message of the first
// slot that cannot be fed.
Result<std::vector<TrayAssignment>> map_slots_to_trays(const std::vector<FilamentSlot>& slots,
                                                       const std::vector<Tray>& trays);

// The tray ids in ascending slot order: the print command's "ams_mapping".
std::vector<std::int32_t> build_ams_mapping(const std::vector<TrayAssignment>& assignments);

// ---- starting prints: the print command, send and start ----
//
// A send finds out what the printer has loaded (unless told not to), maps the
// project's slots onto it, uploads the project to the card (or takes a file
// already there), asks, and publishes the print command; a start publishes
// the command for a file already on the card. Both then wait briefly for the
// printer's state, which is only shown: a first report may still describe
// the previous job. Every progress line goes to the link's `out`.

// The contents of one print command.
struct PrintJob {
    std::string file;          // the name on the card
    std::string subtask_name;  // the job's name on the printer's screen
    std::vector<std::int32_t> ams_mapping;  // tray per slot, ascending slot order; empty: none
    std::string bed_type = "auto";
    bool use_ams = false;
    bool bed_leveling = true;
    bool flow_cali = false;
    bool vibration_cali = true;
    bool timelapse = false;

    bool operator==(const PrintJob&) const = default;
};

// The print command: one compact object {"print": {...}} whose members are
// in byte order of their names, ids as strings.
std::string make_print_command(const PrintJob& job);

// Publishes the print command to the request topic.
Status send_project_file_command(MqttConnection& conn, const PrintJob& job);

// "{message}, or pass --no-ams to print with whatever is already loaded".
std::string add_no_ams_hint(std::string_view message);

// The tray row of the listings: "  tray {:>3}  {:<8} {}" and the amount left.
std::string format_tray_row(const Tray& tray);

// How long a send or start waits for the printer's state.
inline constexpr int kPrintStateWaitS = 15;

// The switches of a send or start.
struct PrintSwitches {
    std::optional<std::string> on_card;  // a file already on the card
    bool yes = false;                    // no confirmation
    bool upload_only = false;
    bool no_ams = false;                 // no tray query, no mapping
    bool flow_cali = false;
    bool timelapse = false;
};

// Answers a yes/no question: true for yes, or the reading's failure.
using ConfirmQuestion = std::function<Result<bool>(std::string_view question)>;

// Everything a send or start talks through: the account settings and printer
// lookup, the console (progress on `out`, the printer choice's lines on
// `err`) with its confirmation, and the printer's ports.
struct PrintLink {
    CloudSettings settings;
    AccountPrinterLookup find_printer;
    ConfirmQuestion confirm;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    std::uint16_t mqtt_port = kMqttPort;
    std::uint16_t ftp_port = kFtpPort;
};

// Why a new file cannot go through the cloud.
inline constexpr std::string_view kCloudSendRefused =
    "sending a new file through Bambu's cloud is not implemented, and Quorvane will not pretend otherwise. "
    "Their cloud does not take the file over MQTT: it wants the 3MF put in their object storage first, and the "
    "endpoints for that are inside the closed network plugin, not in the AGPL source. What does work through "
    "the cloud is everything else, so either drop --cloud to upload over your own network, or pass --on-card "
    "NAME to start a file that is already on the printer";

// Sends a finished project: resolves the printer, maps `slots` onto its
// trays (unless no_ams), uploads `project` as "{plate}.3mf" (unless on_card),
// asks (unless yes or upload_only) and starts it. A declined start and
// upload_only are successes. Its first connection, whichever it is, records
// the printer's pin when it has none.
Status send_project(const PrinterOptions& printer, const PrintSwitches& switches, std::string_view project,
                    const std::vector<FilamentSlot>& slots, const std::string& plate, const PrintLink& link);

// Starts the file on_card names, already on the printer's card, without
// trays (use_ams false); asks first unless yes.
Status start_file_on_card(const PrinterOptions& printer, const PrintSwitches& switches, const PrintLink& link);
