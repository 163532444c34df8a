// The command line: the parsed options, the usage text, command dispatch and
// the profile road that builds a run's Config from the options.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ams.hpp"
#include "cloud.hpp"
#include "gcode.hpp"
#include "lan.hpp"
#include "profile.hpp"
#include "result.hpp"
#include "sim.hpp"

// The parsed command line. Paths are kept exactly as given (bytes on Linux);
// an empty `input` or `out` counts as not given.
struct CliOptions {
    std::string input;                    // first positional word
    std::vector<std::string> more_inputs;  // later positional words, in order
    std::string out;                      // -o; defaulted after parsing
    std::optional<std::string> config;    // -c
    std::vector<std::pair<std::string, std::string>> sets;  // every --set, in order
    std::optional<std::string> preset;
    std::optional<double> nozzle;         // mm; the range is checked when applied
    std::optional<std::string> printer;
    std::optional<std::string> account;
    std::optional<std::string> login_code;
    std::optional<std::string> host;
    std::optional<std::string> serial;
    std::optional<std::string> code;      // the printer's LAN access code
    std::optional<std::string> on_card;   // --on-card, or the NAME of "start NAME"
    std::optional<std::string> score;
    std::optional<std::string> web;
    bool serve = false;
    std::uint16_t port = 0;               // meaningful only with `serve`
    bool dump_profile = false;
    bool force = false;
    bool gauge = false;
    bool lyre = false;
    bool tower = false;
    bool cookie = false;
    bool gauze = false;
    bool ripple = false;
    bool login = false;
    bool password_stdin = false;
    bool printers = false;
    bool send = false;          // "--send" (slice, then send) or the "send" command
    bool send_command = false;  // only the "send" command
    bool trays = false;
    bool start_command = false;
    bool cloud = false;
    bool yes = false;
    bool upload_only = false;
    bool no_ams = false;
    bool flow_cali = false;
    bool timelapse = false;
    // -h or --help was read: parsing stopped there and the usage text is due.
    bool help = false;
    // The parser chose `out` or changed its extension, rather than the user
    // naming it with -o; such a path must never land on an input.
    bool out_derived = false;
};

// Parses the program's arguments (without the program's own path). Fails with
// the first error; with -h/--help it stops at once and returns `help` set.
Result<CliOptions> parse_command_line(const std::vector<std::string>& args);

// True when the extension of the path's final name is "3mf" in any ASCII
// letter case. ".3mf", "..", and a path without a final name have none.
bool has_3mf_extension(const std::string& path);

// The path with the extension of its final name replaced by `ext` (added when
// there is none); a path without a final name comes back unchanged.
std::string replace_extension(const std::string& path, const std::string& ext);

// The usage text printed for -h and --help, every line ending in a line feed.
const std::string& usage_text();

// True when a --set pair names exactly "print.infill_spacing".
bool has_infill_spacing_override(const std::vector<std::pair<std::string, std::string>>& sets);

// Fails when the output (named with -o or derived), or the STL a
// demonstration part saves beside it, is the same file as one of the inputs
// or the profile.
Status check_derived_outputs(const CliOptions& opts);

// The slice report: the headline, the timing, path and estimate lines, the
// make-up and helix lines when they are not zero, and one line per note.
std::string format_slice_report(const SliceStats& stats);
// Writes the slice report to stdout.
void print_slice_report(const SliceStats& stats);

// The STATS_JSON record: one compact object, keys in the statistics' order.
Result<std::string> write_stats_json(const SliceStats& stats);
// The record's text when the writer failed: "{}".
std::string make_empty_stats_json(const Error& error);

// The --score report: a headline with the total, the move count and the
// share at the commanded feed, then at most ten feature rows; every line
// ends with a line feed.
std::string format_score_report(std::string_view name, std::size_t moves,
                                const TimeEstimate& est);

// Times a G-code file with the motion model and prints the report on stdout.
// Fails with "{path}: {reason}" when the file cannot be read or is not
// UTF-8 text; a file without moves is no failure.
Status score_gcode_file(const std::string& path);

// Asks "{question} [y/N] " on stdout and reads one line: true only for "y"
// or "yes" (trimmed, any letter case); the end of input is no.
Result<bool> confirm_yes_no(std::string_view question);

// After a slice: refuses a file whose jobs drive the toolhead through standing
// plastic (unless forced), else writes the output (G-code, or a project 3MF
// for a "3mf" output, which the parser gives every --send run), the report,
// "  wrote" and the STATS_JSON record; then, with --send, the send.
Status finish_slice(const CliOptions& opts, const Config& config, const SliceOutput& out);

// The console a command talks through: answers come from `in`, prompts,
// reports and records go to `out`, side lines to `err`.
struct Console {
    std::FILE* in = stdin;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

// "login": the account from --account or a prompt, then the code sign-in
// with --login-code, else a password read from the console (unechoed at a
// terminal); a saved session is reported. A sign-in that wants a code asks
// for it at the prompt, or prints "NEEDS_CODE=" with the cloud's login type
// and succeeds when the account came from --account. The password is sent
// once and kept nowhere.
Status run_login(const CliOptions& opts, const CloudSettings& settings, const Console& console);

// "printers": one PRINTER_JSON record per printer of the signed-in account,
// then one row per printer, in the account's order.
Status run_printers(const CloudSettings& settings, const Console& console);

// A PRINTER_JSON record's object: compact, keys sorted; "profile" is empty
// for a model outside the table.
std::string make_printer_json(const Device& device);

// "trays": asks the chosen printer for its loaded filament over MQTT on
// `port`; one TRAY_JSON record per tray, then one row per tray. A first
// contact's pin is noted on the console's error stream.
Status run_trays(const CliOptions& opts, const CloudSettings& settings, const Console& console,
                 std::uint16_t port = kMqttPort);

// The profile of --printer NAME: the account's printer of that name, a
// "  printer:" line on `err`, then its model's file under "profiles".
Result<Config> load_printer_profile(const std::string& name, const CloudSettings& settings,
                                    std::FILE* err);

// The printer choice and the switches of a send or start.
PrinterOptions printer_options(const CliOptions& opts);
PrintSwitches print_switches(const CliOptions& opts);

// The link of a send or start on this console: the account's printers, the
// confirmation on stdin and stdout, the printer's own ports.
PrintLink make_print_link(const CloudSettings& settings, const Console& console);

// After a written slice with --send: refuses a file with collisions (only
// --force writes one) and a run that built no project, else sends the
// project with one slot per tool of the plate.
Status send_after_slice(const CliOptions& opts, const Config& config, const SliceStats& stats,
                        const std::optional<std::string>& project, const std::string& plate,
                        std::size_t slot_count, const PrintLink& link);

// What the send command takes from a finished project: one slot per filament
// line (family of its type, no colour, its position, its grams) and the plate
// name, the file's stem as text.
struct ProjectToSend {
    std::vector<FilamentSlot> slots;
    std::string plate;
};
Result<ProjectToSend> read_project_to_send(std::string_view project, const std::string& path);

// "send FILE.3mf": reads the project and sends its bytes as read.
Status run_send_command(const CliOptions& opts, const PrintLink& link);

// "start NAME": starts a file already on the printer's card.
Status run_start_command(const CliOptions& opts, const PrintLink& link);

// Runs one command for the arguments (without the program's path).
Status run_cli(const std::vector<std::string>& args);

// Runs the program and returns the process exit code; prints the error line.
int quorvane_main(int argc, char** argv);
