// The command line: parsing the words into CliOptions, the usage text, and
// the dispatcher that runs exactly one command per process. Commands never
// combine: the first one set in the dispatch order runs and the switches of
// the others are ignored.
//
// Words are compared whole and byte for byte; only "--set" also has a joined
// form ("--set=k=v", or any sixth character after "--set").
//
// The profile road builds the run's Config in a fixed order, and the paths
// the run writes (the output, a demonstration part's STL) are checked against
// the inputs before anything is written.
#include "main.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "ams.hpp"
#include "demo.hpp"
#include "lyre.hpp"
#include "project.hpp"
#include "json.hpp"
#include "mesh.hpp"
#include "pipeline.hpp"
#include "platform.hpp"
#include "preset.hpp"
#include "replicate.hpp"
#include "seaport.hpp"
#include "server.hpp"
#include "text.hpp"

namespace {

bool is_directory_path(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::is_directory(path, ignored);
}

// A word that takes the next word as its value, and what to say when none follows.
enum class ValueToken { Out, Config, Set, Preset, Nozzle, Printer, Account, LoginCode,
                        Host, Serial, Code, OnCard, Start, Score, Web };

struct ValueTokenInfo {
    std::string_view word;
    ValueToken token;
    const char* missing;  // the message when no word follows
};

constexpr ValueTokenInfo kValueTokens[] = {
    {"-o", ValueToken::Out, "-o needs a path"},
    {"--out", ValueToken::Out, "-o needs a path"},
    {"-c", ValueToken::Config, "-c needs a path"},
    {"--config", ValueToken::Config, "-c needs a path"},
    {"--set", ValueToken::Set, "--set needs k=v"},
    {"--preset", ValueToken::Preset, "--preset needs a name"},
    {"--nozzle", ValueToken::Nozzle, "--nozzle needs a diameter in mm, e.g. 0.4"},
    {"--printer", ValueToken::Printer, "--printer needs a name"},
    {"--account", ValueToken::Account, "--account needs an email or phone"},
    {"--login-code", ValueToken::LoginCode, "--login-code needs the code"},
    {"--host", ValueToken::Host, "--host needs an address"},
    {"--serial", ValueToken::Serial, "--serial needs a serial number"},
    {"--code", ValueToken::Code, "--code needs the access code"},
    {"--on-card", ValueToken::OnCard, "--on-card needs the file name on the card"},
    {"start", ValueToken::Start, "start needs the file name on the card"},
    {"--score", ValueToken::Score, "--score needs a path"},
    {"--web", ValueToken::Web, "--web needs a path"},
};

// Switches and commands that take no value: the word and the field it sets.
struct SwitchInfo {
    std::string_view word;
    bool CliOptions::*field;
};

constexpr SwitchInfo kSwitches[] = {
    {"login", &CliOptions::login},
    {"--login", &CliOptions::login},
    {"printers", &CliOptions::printers},
    {"--printers", &CliOptions::printers},
    {"trays", &CliOptions::trays},
    {"--trays", &CliOptions::trays},
    {"--send", &CliOptions::send},
    {"--cloud", &CliOptions::cloud},
    {"--upload-only", &CliOptions::upload_only},
    {"--no-ams", &CliOptions::no_ams},
    {"--flow-cali", &CliOptions::flow_cali},
    {"--timelapse", &CliOptions::timelapse},
    {"-y", &CliOptions::yes},
    {"--yes", &CliOptions::yes},
    {"--force", &CliOptions::force},
    {"--dump-profile", &CliOptions::dump_profile},
    {"--password-stdin", &CliOptions::password_stdin},
    {"--gauge", &CliOptions::gauge},
    {"--lyre", &CliOptions::lyre},
    {"--tower", &CliOptions::tower},
    {"--cookie", &CliOptions::cookie},
    {"--gauze", &CliOptions::gauze},
    {"--ripple", &CliOptions::ripple},
};

// The final name of a path as an offset and length into it, skipping empty
// and "." components; none for "", "/", "..", or a path ending in "..".
struct NameSpan {
    std::size_t start = 0;
    std::size_t size = 0;
};

std::optional<NameSpan> final_name(std::string_view path) {
    std::size_t end = path.size();
    while (end > 0) {
        std::size_t slash = path.rfind('/', end - 1);
        std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        std::string_view part = path.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") return NameSpan{start, part.size()};
        if (slash == std::string_view::npos) break;
        end = slash;
    }
    return std::nullopt;
}

// Where the final name's extension starts (the byte after its last "."), or
// npos. A name whose only "." is its first character has no extension.
std::size_t extension_dot(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
    return dot;
}

// The extension of the path's final name (without its dot); empty when none.
std::string_view extension_text(std::string_view path) {
    auto span = final_name(path);
    if (!span) return {};
    std::string_view name = path.substr(span->start, span->size);
    std::size_t dot = extension_dot(name);
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// The path's final name without its extension; none when the path has no name.
std::optional<std::string_view> final_stem(std::string_view path) {
    auto span = final_name(path);
    if (!span) return std::nullopt;
    std::string_view name = path.substr(span->start, span->size);
    return name.substr(0, extension_dot(name));
}

// The name a slice carries: the input's final name as text, empty when the
// path has none.
std::string source_name(const std::string& path) {
    auto span = final_name(path);
    return span ? utf8_lossy(std::string_view(path).substr(span->start, span->size)) : std::string();
}

// "--set" values: "key=value", split at the first "=", neither side trimmed.
Status add_set_pair(CliOptions& opts, std::string_view value) {
    std::size_t eq = value.find('=');
    if (eq == std::string_view::npos) return fail("--set expects key=value");
    opts.sets.emplace_back(std::string(value.substr(0, eq)), std::string(value.substr(eq + 1)));
    return {};
}

// Byte length of the UTF-8 character that starts with `lead` (1 for a byte
// that cannot start one, so a broken word still moves on).
std::size_t utf8_char_length(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2) return 2;
    return 1;
}

// A decimal real: an optional sign, digits with an optional point and
// exponent, or inf/nan. A number beyond the range of a double is refused.
bool parse_cli_number(std::string_view s, double& out) {
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s[0] == '-') return false;
    }
    // from_chars also takes "nan(chars)", which is no number here.
    if (s.find('(') != std::string_view::npos) return false;
    return parse_double(s, out);
}

// "--serve"'s port: decimal digits with an optional leading "+", 0 to 65535.
bool parse_port(std::string_view s, std::uint16_t& out) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
        if (v > 65535) return false;
    }
    out = static_cast<std::uint16_t>(v);
    return true;
}

Status take_value(CliOptions& opts, ValueToken token, const std::string& value) {
    switch (token) {
    case ValueToken::Out: opts.out = value; break;
    case ValueToken::Config: opts.config = value; break;
    case ValueToken::Set: return add_set_pair(opts, value);
    case ValueToken::Preset: opts.preset = value; break;
    case ValueToken::Nozzle: {
        double d = 0;
        if (!parse_cli_number(value, d)) return fail(value + " is not a nozzle diameter");
        opts.nozzle = d;
        break;
    }
    case ValueToken::Printer: opts.printer = value; break;
    case ValueToken::Account: opts.account = value; break;
    case ValueToken::LoginCode: opts.login_code = value; break;
    case ValueToken::Host: opts.host = value; break;
    case ValueToken::Serial: opts.serial = value; break;
    case ValueToken::Code: opts.code = value; break;
    case ValueToken::OnCard: opts.on_card = value; break;
    case ValueToken::Start:
        opts.start_command = true;
        opts.on_card = value;
        break;
    case ValueToken::Score: opts.score = value; break;
    case ValueToken::Web: opts.web = value; break;
    }
    return {};
}

bool any_demo_part(const CliOptions& o) {
    return o.gauge || o.lyre || o.tower || o.cookie || o.gauze || o.ripple;
}

// The output, the input and the --send extension rule, for runs that slice
// or send. Runs that end earlier never need an output.
Status apply_output_defaults(CliOptions& o) {
    if (o.dump_profile || o.score || o.serve || o.login || o.printers || o.trays ||
        o.start_command)
        return {};
    if (any_demo_part(o)) {
        if (o.out.empty()) {
            o.out = o.tower    ? "tower.gcode"
                    : o.ripple ? "ripple.gcode"
                    : o.lyre   ? "lyre.gcode"
                    : o.gauge  ? "slope_gauge.gcode"
                    : o.gauze  ? "gauze.gcode"
                               : "cookie.gcode";
            o.out_derived = true;
        }
    } else {
        if (o.input.empty()) return fail("no input file");
        if (o.out.empty()) {
            o.out = replace_extension(o.input, "gcode");
            o.out_derived = true;
        }
    }
    if (o.send && !o.send_command && !has_3mf_extension(o.out)) {
        o.out = replace_extension(o.out, "3mf");
        o.out_derived = true;
    }
    return {};
}

// The profile road: the Config from -c or the built-in profile, then the
// preset, the nozzle, the gauze part's settings, the dump, every --set, the
// gauze spacing, the score, the value checks and the server, in that order.
// The order decides what the dump shows and what an override can still
// change. Returns no Config when a switch on the road has ended the run.
Result<std::optional<Config>> run_profile_road(const CliOptions& o) {
    Config config;
    if (o.config) {
        // -c wins over --printer: the account is never consulted then.
        auto loaded = load_profile(*o.config);
        if (!loaded) return loaded.take_error();
        config = std::move(*loaded);
    } else if (o.printer) {
        auto loaded = load_printer_profile(*o.printer, CloudSettings{}, stderr);
        if (!loaded) return loaded.take_error();
        config = std::move(*loaded);
    } else {
        config = make_default_config();
    }
    if (o.preset) {
        if (auto s = apply_preset(config, *o.preset); !s) return s.take_error();
    }
    if (o.nozzle) {
        if (auto s = rescale_to_nozzle(config, *o.nozzle); !s) return s.take_error();
    }
    if (o.gauze) apply_gauze_settings(config);
    if (o.dump_profile) {
        std::string text = write_config_json_pretty(config);
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::optional<Config>();
    }
    for (const auto& [key, value] : o.sets) {
        if (auto s = apply_set_override(config, key, value); !s) return s.take_error();
    }
    // The gauze spacing follows a pattern or width chosen by an override;
    // an explicit spacing wins.
    if (o.gauze && !has_infill_spacing_override(o.sets))
        config.print.infill_spacing =
            compute_pattern_spacing(config.print.infill_pattern, config.print.width_infill);
    // The profile plays no part in scoring, but one that fails to load or
    // to take an override has already stopped the run.
    if (o.score) {
        if (auto s = score_gcode_file(*o.score); !s) return s.take_error();
        return std::optional<Config>();
    }
    // A profile that cannot print is refused before its notes, which would
    // only describe corrections to it.
    const std::vector<std::string> notes = check_print_values(config);
    if (auto s = check_physical_values(config); !s) return s.take_error();
    for (const std::string& note : notes) std::fprintf(stderr, "  note: %s\n", note.c_str());
    if (o.serve) {
        // Returns only when the server cannot start.
        Status s = serve_front_end(std::move(config), o.port, o.web);
        if (!s) return s.take_error();
        return std::optional<Config>();
    }
    return std::optional<Config>(std::move(config));
}

}  // namespace

Result<CliOptions> parse_command_line(const std::vector<std::string>& args) {
    CliOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "-h" || word == "--help") {
            o.help = true;
            return o;
        }
        if (word == "send") {
            o.send = true;
            o.send_command = true;
            continue;
        }
        if (word == "--serve") {
            o.serve = true;
            o.port = 8420;
            if (i + 1 < args.size()) {
                if (!parse_port(args[++i], o.port)) return fail("--serve needs a port");
            }
            continue;
        }
        bool matched = false;
        for (const auto& t : kValueTokens) {
            if (word != t.word) continue;
            if (i + 1 >= args.size()) return fail(t.missing);
            if (auto s = take_value(o, t.token, args[++i]); !s) return s.take_error();
            matched = true;
            break;
        }
        if (matched) continue;
        for (const auto& s : kSwitches) {
            if (word != s.word) continue;
            o.*s.field = true;
            matched = true;
            break;
        }
        if (matched) continue;
        if (word.size() > 5 && word.compare(0, 5, "--set") == 0) {
            // Joined form: whatever the sixth character is, the value follows it.
            std::size_t skip = std::min(word.size() - 5,
                                        utf8_char_length(static_cast<unsigned char>(word[5])));
            if (auto s = add_set_pair(o, std::string_view(word).substr(5 + skip)); !s)
                return s.take_error();
            continue;
        }
        if (!word.empty() && word[0] == '-') return fail("unknown flag " + word);
        if (o.input.empty()) o.input = word;
        else o.more_inputs.push_back(word);
    }
    if (auto s = apply_output_defaults(o); !s) return s.take_error();
    return o;
}

bool has_3mf_extension(const std::string& path) {
    return ascii_lower(extension_text(path)) == "3mf";
}

std::string replace_extension(const std::string& path, const std::string& ext) {
    auto name = final_name(path);
    if (!name) return path;
    std::string_view n = std::string_view(path).substr(name->start, name->size);
    std::size_t dot = extension_dot(n);
    std::size_t stem_end = name->start + (dot == std::string_view::npos ? n.size() : dot);
    return path.substr(0, stem_end) + "." + ext;
}

const std::string& usage_text() {
    static const std::string text =
        "Quorvane - a slicer that optimises for wall-clock time\n"
        "\n"
        "  quorvane <model.stl|.obj|.3mf|.gcode> [more models ...] [-o out.gcode] [-c profile.json] [--set k=v ...]\n"
        "  quorvane --serve [port]        Quorvane Studio, the desktop front end, in a browser\n"
        "  quorvane --score file.gcode    run any file through the motion model and stop\n"
        "  quorvane login                 sign in to a Bambu Lab account\n"
        "      --account X --password-stdin   sign in without a prompt; the password is\n"
        "                                    read from stdin, never from an argument\n"
        "      --login-code NNNNNN           finish a sign-in that wanted a second factor\n"
        "  quorvane printers              list the printers on that account\n"
        "  quorvane send job.3mf --printer NAME   send a finished project and print it\n"
        "  quorvane trays --printer NAME  ask a printer what filament is loaded\n"
        "  quorvane start NAME --printer P   start a file the printer already has\n"
        "\n"
        "  -o, --out       output path (default: input with .gcode)\n"
        "  -c, --config    profile JSON; omit for the built-in Bambu A1 0.4 defaults\n"
        "      --set k=v   override one setting, e.g. --set print.layer_height=0.28\n"
        "      --preset NAME  xspeed|speed|standard|quality|xquality|quiet (xdraft, draft still work)\n"
        "      --nozzle MM    nozzle diameter, e.g. 0.4. Sets what the file declares to\n"
        "                     the printer, and scales the bead widths with it\n"
        "\n"
        "  Several models, or one 3mf holding several objects, are arranged on the\n"
        "  plate automatically. No island may lead another by more than 45 mm of Z.\n"
        "\n"
        "      --set print.seaport=true\n"
        "  Seaport: print them one after another instead, pushing each finished part\n"
        "  off the plate with the toolhead body. Refuses parts the nozzle would have\n"
        "  to touch.\n"
        "  Parts built into the slicer, for showing a feature rather than slicing a\n"
        "  file. Each writes its own STL beside the g-code, and none takes an input:\n"
        "      --gauge     a wedge whose surface sweeps 3 to 35 degrees, for slope mode\n"
        "      --lyre      two horns off one foot, for step-downs. With seaport on it\n"
        "                  shows both at once: the step-down is between the horns of\n"
        "                  one part, so it does not need a second part on the plate\n"
        "      --tower     a tapered obelisk, printed twice. Two objects, so it shows\n"
        "                  either a step-down or seaport, not both\n"
        "      --cookie    a recipe on stdout, and a printable biscuit\n"
        "      --gauze     a 16:9 panel, 50 x 28.125 x 12.5 mm, of nothing but infill:\n"
        "                  no shell top or bottom, three wall loops holding the edge,\n"
        "                  and a 45 degree lattice you can bend in your hands\n"
        "\n"
        "      --force     write the file even though the audit found the toolhead being\n"
        "                  driven through standing plastic. Never allows --send\n"
        "      --dump-profile  print the default profile as JSON and exit\n"
        "      --web DIR   serve the front end from DIR instead of the built-in copy\n"
        "      --printer NAME  pick the profile from a printer on your Bambu account\n"
        "\n"
        "  Give -o a .3mf name to write a Bambu project instead of a bare .gcode.\n"
        "\n"
        "  Sending to a printer, over your own network:\n"
        "      --send          slice, then upload and start the print\n"
        "      --printer NAME  which printer, from your Bambu account\n"
        "      --host ADDR     the printer's address, if the account has it wrong\n"
        "      --serial SN     talk to a printer with no account at all\n"
        "      --code NNNNNNNN its LAN access code, from its own screen\n"
        "      --upload-only   put the file on the card and stop\n"
        "      --cloud         go through Bambu's cloud instead of your own network.\n"
        "                      Reaches a printer anywhere, but see --on-card: sending a\n"
        "                      new file that way is not implemented.\n"
        "      --on-card NAME  start a file that is already on the printer's card\n"
        "  -y, --yes           do not ask before starting the print\n"
        "      --flow-cali     calibrate flow first (costs minutes, scribbles the plate)\n"
        "      --timelapse     record one\n"
        "\n"
        "  The first connection to a printer records its certificate, and every later\n"
        "  one checks it. A changed certificate stops the send.\n";
    return text;
}

bool has_infill_spacing_override(const std::vector<std::pair<std::string, std::string>>& sets) {
    for (const auto& [key, value] : sets)
        if (key == "print.infill_spacing") return true;
    return false;
}

namespace {

// The "{:02}" form of a whole number: zero-padded to two characters, the
// sign counting as one.
std::string two_digits(std::int64_t v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

}  // namespace

std::string format_score_report(std::string_view name, std::size_t moves,
                                const TimeEstimate& est) {
    // A total too small to divide by (nothing moved) counts as 1e-9 s.
    const double denom = std::fmax(est.total, 1e-9);
    const auto whole = saturate<std::int64_t>(est.total);
    std::string out(name);
    out += "  " + fmt_fixed(est.total, 1) + " s = " + std::to_string(whole / 60) + "m" +
           two_digits(whole % 60) + "s   " + std::to_string(moves) + " moves   " +
           fmt_fixed(est.at_feed * 100 / denom, 1) + "% at the commanded feedrate\n";
    const std::size_t rows = std::min<std::size_t>(est.per_feature.size(), 10);
    for (std::size_t i = 0; i < rows; ++i) {
        const FeatureTime& f = est.per_feature[i];
        out += "    " + pad_right(f.name, 28) + " " + pad_left(fmt_fixed(f.secs, 1), 7) + " s  " +
               pad_left(fmt_fixed(f.secs * 100 / denom, 1), 5) + "%\n";
    }
    return out;
}

Status score_gcode_file(const std::string& path) {
    std::size_t moves = 0;
    TimeEstimate est;
    {
        auto text = read_file(path);
        if (!text) return fail(path + ": " + text.error());
        if (!is_valid_utf8(*text)) return fail(path + ": stream did not contain valid UTF-8");
        MoveList ml = parse_gcode_moves(*text);
        moves = ml.moves.size();
        // As re-slicing refuses it: a file without a move has no time to give.
        if (moves == 0) return fail(path + ": no moves found in that g-code");
        est = estimate_print_time(ml.moves, ml.names);
        // A file's waits (its own island waits among them) take time too.
        est.total += dwell_seconds(*text);
    }
    std::string report = format_score_report(source_name(path), moves, est);
    std::fwrite(report.data(), 1, report.size(), stdout);
    return {};
}

Result<bool> confirm_yes_no(std::string_view question) {
    std::string prompt = std::string(question) + " [y/N] ";
    std::fwrite(prompt.data(), 1, prompt.size(), stdout);
    std::fflush(stdout);
    auto line = read_console_reply();
    if (!line) return line.take_error();
    if (!*line) return false;
    std::string answer = ascii_lower(trim_ws(**line));
    return answer == "y" || answer == "yes";
}

Status check_derived_outputs(const CliOptions& o) {
    std::vector<const std::string*> inputs;
    if (!o.input.empty()) inputs.push_back(&o.input);
    for (const auto& p : o.more_inputs) inputs.push_back(&p);
    if (o.config) inputs.push_back(&*o.config);

    auto clash = [&](const std::string& derived) -> const std::string* {
        for (const std::string* in : inputs)
            if (same_file(derived, *in)) return in;
        return nullptr;
    };
    // A folder, or a name ending in "/", can only be refused after the
    // slice; it is refused before.
    if (!o.out.empty() && (o.out.back() == '/' || is_directory_path(o.out)))
        return fail("the output " + o.out + " is a folder; name a file with -o");
    if (const std::string* in = clash(o.out)) {
        if (o.out_derived)
            return fail("the output " + o.out + " would overwrite the input " + *in +
                        "; name the output with -o");
        // Named with -o, it is still refused: the input would be lost.
        const bool profile = o.config && in == &*o.config;
        return fail("the output " + o.out + " is the " + (profile ? "profile " : "input ") + *in +
                    "; name a different output with -o");
    }
    // Every demonstration part saves its STL beside the output.
    if (any_demo_part(o)) {
        std::string stl = replace_extension(o.out, "stl");
        if (const std::string* in = clash(stl))
            return fail("the part's STL " + stl + " would overwrite the input " + *in +
                        "; name a different output with -o");
    }
    return {};
}

namespace {

// Whole minutes and the remaining seconds of a time, cut toward zero.
std::pair<std::int64_t, std::int64_t> minutes_seconds(double secs) {
    std::int64_t whole = saturate<std::int64_t>(secs);
    return {whole / 60, whole % 60};
}

}  // namespace

std::string format_slice_report(const SliceStats& st) {
    std::string r;
    r += "quorvane  " + st.source + "  " + std::to_string(st.triangles) + " tris in " +
         std::to_string(std::max<std::uint64_t>(st.objects, 1)) + " object(s) -> " +
         std::to_string(st.layers) + " layers  (" + fmt_fixed(st.size[0], 2) + " x " +
         fmt_fixed(st.size[1], 2) + " x " + fmt_fixed(st.size[2], 2) + " mm)\n";
    r += "  slice " + pad_left(fmt_fixed(st.ms_slice, 0), 6) + " ms   walls " +
         pad_left(fmt_fixed(st.ms_walls, 0), 6) + " ms   fill " +
         pad_left(fmt_fixed(st.ms_fill, 0), 6) + " ms   emit " +
         pad_left(fmt_fixed(st.ms_emit, 0), 6) + " ms   total " +
         fmt_fixed(st.ms_total / 1000.0, 2) + " s\n";
    r += "  path " + fmt_fixed(st.extrude_mm, 0) + " mm extrude + " + fmt_fixed(st.travel_mm, 0) +
         " mm travel   " + fmt_fixed(st.grams, 2) + " g   " + std::to_string(st.moves) +
         " moves\n";
    if (st.makeup_mm3 > 0)
        r += "  short fill make-up " + fmt_fixed(st.makeup_mm3, 1) + " mm3 (" +
             fmt_fixed(st.makeup_mm3 / 1000.0 * 1.24, 3) + " g) put back into widened beads\n";
    if (st.spiralled_layers != 0)
        r += "  " + std::to_string(st.spiralled_layers) +
             " layers printed as one continuous helix\n";
    auto [mins, secs] = minutes_seconds(st.secs);
    r += "  estimate " + std::to_string(mins) + "m" + two_digits(secs) + "s at 100%   " +
         fmt_fixed(st.cruise_fraction * 100.0, 0) + "% of it at the commanded feedrate\n";
    for (const std::string& note : st.notes) r += "  note: " + note + "\n";
    return r;
}

void print_slice_report(const SliceStats& stats) {
    std::string text = format_slice_report(stats);
    std::fwrite(text.data(), 1, text.size(), stdout);
}

Result<std::string> write_stats_json(const SliceStats& st) {
    std::string j = "{\"source\":" + json_quote(st.source);
    auto count = [&](const char* key, std::uint64_t v) {
        j += std::string(",\"") + key + "\":" + std::to_string(v);
    };
    auto real = [&](const char* key, double v) {
        j += std::string(",\"") + key + "\":" + json_number_text(v);
    };
    count("triangles", st.triangles);
    count("objects", st.objects);
    count("layers", st.layers);
    j += ",\"size\":[" + json_number_text(st.size[0]) + "," + json_number_text(st.size[1]) + "," +
         json_number_text(st.size[2]) + "]";
    count("moves", st.moves);
    real("grams", st.grams);
    real("filament_mm", st.filament_mm);
    real("secs", st.secs);
    real("cruise_fraction", st.cruise_fraction);
    real("extrude_mm", st.extrude_mm);
    real("travel_mm", st.travel_mm);
    count("spiralled_layers", st.spiralled_layers);
    count("collisions", st.collisions);
    real("makeup_mm3", st.makeup_mm3);
    real("ms_slice", st.ms_slice);
    real("ms_walls", st.ms_walls);
    real("ms_fill", st.ms_fill);
    real("ms_emit", st.ms_emit);
    real("ms_total", st.ms_total);
    j += ",\"per_feature\":[";
    for (std::size_t i = 0; i < st.per_feature.size(); ++i) {
        if (i) j += ',';
        j += "[" + json_quote(st.per_feature[i].name) + "," +
             json_number_text(st.per_feature[i].secs) + "]";
    }
    j += "],\"notes\":[";
    for (std::size_t i = 0; i < st.notes.size(); ++i) {
        if (i) j += ',';
        j += json_quote(st.notes[i]);
    }
    j += "]}";
    return j;
}

std::string make_empty_stats_json(const Error&) { return "{}"; }

namespace {

std::string refusal_text(std::uint64_t collisions) {
    return "refusing to write this file: " + std::to_string(collisions) +
           " job(s) drive the toolhead through plastic that is already standing, which is what "
           "breaks a nozzle.\n\nSlope mode is the usual cause on a plate of several objects, "
           "because its tilted pass is only checked against its own island. Try --set "
           "print.slope=false.\n\nPass --force to write it anyway";
}

// The plate's name inside a project: the output's final name without its
// extension, or "quorvane" when that is no valid text.
std::string plate_name(const std::string& out) {
    auto stem = final_stem(out);
    if (!stem || !is_valid_utf8(*stem)) return "quorvane";
    return std::string(*stem);
}

// "{:.0}" of the demonstration parts' lines: halves away from zero.
std::string whole_mm(double v) { return fmt_fixed(round_half_away(v), 0); }

void say(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Saves a demonstration part beside the output; a failed write is reported and
// the run goes on. `saved` tells whether it was written.
void save_part_stl(const CliOptions& o, const Mesh& part, bool& saved) {
    const std::string path = replace_extension(o.out, "stl");
    if (auto s = write_output_file(path, write_binary_stl(part.triangles)); s) {
        saved = true;
        say("  wrote " + path);
    } else
        std::fprintf(stderr, "  could not write %s: %s\n", path.c_str(), s.error().c_str());
}

// The output is written whole beside its place and then renamed over it, so
// a write that fails part-way (a full disk, a file-size limit) leaves the
// previous file as it was.
Status write_output(const std::string& path, std::string_view bytes) {
    if (auto s = write_output_file(path, bytes); !s) return fail(path + ": " + s.error());
    return {};
}

std::vector<Mesh> two_copies(Mesh part) {
    std::vector<Mesh> plate;
    plate.push_back(clone_mesh(part));
    plate.push_back(std::move(part));
    return plate;
}

// A lyre, ripple or gauge: two copies swept off one after another with
// seaport printing, else the part alone.
Result<SliceOutput> slice_demo_part(const Config& config, Mesh part, const std::string& source) {
    if (config.print.seaport) {
        say("  seaport: two copies, the first swept off before the second starts");
        return slice_seaport_plate(config, two_copies(std::move(part)), source);
    }
    return slice_object(config, std::move(part), source);
}

// The demonstration parts: the first switch of lyre, tower, ripple, gauge,
// gauze, cookie decides which one is built, described and sliced.
Status run_demo_part(const CliOptions& o, const Config& config, bool& saved) {
    const Print& p = config.print;
    Result<SliceOutput> sliced = fail("");
    if (o.lyre) {
        Mesh part = build_lyre_mesh();
        say("  lyre  88 x 30 mm at the bed, 50 mm tall");
        say("  one island to 7 mm, then two " + whole_mm(measure_lyre_arm_gap()) +
            " mm apart against the 23 mm the head needs: 43 mm of lead");
        save_part_stl(o, part, saved);
        sliced = slice_demo_part(config, std::move(part), "lyre");
    } else if (o.tower) {
        Mesh part = build_tower_mesh();
        say("  tower  24 x 24 mm at the bed, 51 mm tall");
        save_part_stl(o, part, saved);
        if (p.seaport) {
            say("  seaport: two copies, the first swept off before the second starts");
            auto result = slice_seaport_plate(config, two_copies(std::move(part)), "tower");
            if (!result) return result.take_error();
            return finish_slice(o, config, *result);
        }
        // The run of blanks in this note is deliberate: a fixed text that must
        // stay byte for byte.
        if (p.object_gap < 39.999999999)
            say("  note: object_gap is " + whole_mm(p.object_gap) +
                " mm; the head reaches 20 mm, so the two towers                      will be "
                "held in lockstep. Pass --set print.object_gap=40 to see the step-down");
        sliced = slice_plate(config, two_copies(std::move(part)), "tower", {});
    } else if (o.ripple) {
        Mesh part = build_ripple_mesh();
        say("  ripple  60 mm across, " + fmt_fixed(10.125565616700221, 2) +
            " mm tall, 3 flanks at 12 degrees, crest to trough " +
            fmt_fixed(2.1255656167002215, 2) + " mm");
        say("  planar stair tread at " + fmt_fixed(p.layer_height, 2) + " mm layers: " +
            fmt_fixed(p.layer_height / 0.21255656167002213, 2) + " mm");
        save_part_stl(o, part, saved);
        sliced = slice_demo_part(config, std::move(part), "ripple");
    } else if (o.gauge) {
        Mesh part = build_slope_gauge_mesh();
        Vec3 size = compute_slope_gauge_size();
        say("  slope gauge  " + whole_mm(size.x) + " x " + whole_mm(size.y) + " x " +
            fmt_fixed(size.z, 1) + " mm, surface sweeping 3 to 35 degrees");
        say("  planar stair tread at " + fmt_fixed(p.layer_height, 2) + " mm layers: " +
            fmt_fixed(p.layer_height / 0.05240777928304121, 2) + " mm at the low end, " +
            fmt_fixed(p.layer_height / 0.7002075382097097, 2) + " mm at the high end");
        save_part_stl(o, part, saved);
        sliced = slice_demo_part(config, std::move(part), "slope gauge");
    } else if (o.gauze) {
        say(describe_gauze(p));
        Mesh part = build_gauze_mesh();
        save_part_stl(o, part, saved);
        if (p.seaport) say("  seaport: declined, a lattice panel folds rather than slides");
        sliced = slice_object(config, std::move(part), "gauze");
    } else {
        if (p.no_fun) return fail("Take the stick out of your ass first to use this feature");
        std::string recipe = build_cookie_recipe();
        std::fwrite(recipe.data(), 1, recipe.size(), stdout);
        Mesh part = build_cookie_mesh();
        save_part_stl(o, part, saved);
        sliced = slice_object(config, std::move(part), "cookie");
    }
    if (!sliced) return sliced.take_error();
    return finish_slice(o, config, *sliced);
}

// A refused part leaves no STL of its own behind.
Status run_demo_road(const CliOptions& o, const Config& config) {
    bool saved = false;
    Status s = run_demo_part(o, config, saved);
    if (!s.ok() && saved) {
        std::error_code ignored;
        std::filesystem::remove(replace_extension(o.out, "stl"), ignored);
    }
    return s;
}

// A refusal of the operating system (it ends in "(os error N)": a file that
// is missing, unreadable or a folder) names the file; the readers' own
// refusals speak of what the file holds and stay as they are.
Error name_the_file(const std::string& path, Error e) {
    const std::string& m = e.message;
    const std::size_t at = m.rfind(" (os error ");
    if (at != std::string::npos && m.back() == ')' && m.find(')', at) == m.size() - 1)
        e.message = path + ": " + m;
    return e;
}

// The default command: one G-code file is re-sliced; model files all go
// onto one plate.
Status run_slicing_road(const CliOptions& o, const Config& config) {
    const std::string source = source_name(o.input);
    if (ascii_lower(extension_text(o.input)) == "gcode") {
        if (!o.more_inputs.empty()) return fail("re-slicing takes one g-code file");
        auto text = read_file(o.input);
        if (!text) return fail(o.input + ": " + text.error());
        if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
        auto result = reslice_gcode(config, *text, source);
        if (!result) return result.take_error();
        return finish_slice(o, config, *result);
    }
    std::vector<Mesh> plate;
    for (std::size_t i = 0; i <= o.more_inputs.size(); ++i) {
        const std::string& path = i == 0 ? o.input : o.more_inputs[i - 1];
        auto objects = load_model_objects(path);
        if (!objects) return name_the_file(path, objects.take_error());
        for (Mesh& m : *objects) plate.push_back(std::move(m));
    }
    if (auto s = check_printable_plate(plate); !s) return s;
    if (config.print.seaport) {
        auto result = slice_seaport_plate(config, std::move(plate), source);
        if (!result) return result.take_error();
        return finish_slice(o, config, *result);
    }
    auto sliced = slice_plate(config, std::move(plate), source, {});
    if (!sliced) return sliced.take_error();
    return finish_slice(o, config, *sliced);
}

}  // namespace

Status finish_slice(const CliOptions& o, const Config& config, const SliceOutput& out) {
    // Not even --force writes a move the machine cannot make.
    if (!out.off_machine.empty()) return fail(off_machine_refusal(out.off_machine));
    if (out.stats.collisions != 0 && !o.force) {
        print_slice_report(out.stats);
        return fail(refusal_text(out.stats.collisions));
    }
    const std::size_t slots = count_plate_slots(config.print.object_filaments, out.highest_tool);
    std::optional<std::string> project;
    if (has_3mf_extension(o.out)) {
        auto built = write_project_3mf(config, out.gcode, out.stats, plate_name(o.out), slots);
        if (!built) return built.take_error();
        if (auto s = write_output(o.out, *built); !s) return s;
        project = std::move(*built);
    } else if (auto s = write_output(o.out, out.gcode); !s) {
        return s;
    }
    print_slice_report(out.stats);
    std::string lines = "  wrote " + o.out + "\n";
    auto json = write_stats_json(out.stats);
    lines += "STATS_JSON=" + (json ? *json : make_empty_stats_json(json.take_error())) + "\n";
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    if (!o.send) return {};
    return send_after_slice(o, config, out.stats, project, plate_name(o.out), slots,
                            make_print_link(CloudSettings{}, Console{}));
}

Status send_after_slice(const CliOptions& o, const Config& config, const SliceStats& stats,
                        const std::optional<std::string>& project, const std::string& plate,
                        std::size_t slot_count, const PrintLink& link) {
    // --force may write such a file, but nothing sends it.
    if (stats.collisions > 0)
        return fail("not sending this file: " + std::to_string(stats.collisions) +
                    " job(s) drive the toolhead through standing plastic");
    if (!project) return fail("--send needs a .3mf output; that should have been arranged");
    return send_project(printer_options(o), print_switches(o), *project,
                        build_filament_slots(config, stats.grams, slot_count), plate, link);
}

PrinterOptions printer_options(const CliOptions& o) { return {o.printer, o.host, o.serial, o.code, o.cloud}; }

PrintSwitches print_switches(const CliOptions& o) {
    return {o.on_card, o.yes, o.upload_only, o.no_ams, o.flow_cali, o.timelapse};
}

PrintLink make_print_link(const CloudSettings& settings, const Console& c) {
    PrintLink link;
    link.settings = settings;
    link.find_printer = [settings](const std::string& name) -> Result<Device> {
        auto p = find_account_printer(settings, name);
        if (!p) return p.take_error();
        return Device{p->name, p->dev_id, p->dev_model_name, p->online, p->dev_access_code, p->dev_ip};
    };
    link.confirm = [](std::string_view question) { return confirm_yes_no(question); };
    link.out = c.out;
    link.err = c.err;
    return link;
}

Result<ProjectToSend> read_project_to_send(std::string_view project, const std::string& path) {
    auto filaments = read_project_filaments(project);
    if (!filaments) return filaments.take_error();
    ProjectToSend out;
    for (std::size_t i = 0; i < filaments->size(); ++i)
        out.slots.push_back(FilamentSlot{find_material_family((*filaments)[i].type), "", i, (*filaments)[i].used_g});
    if (auto stem = final_stem(path)) out.plate = utf8_lossy(*stem);
    return out;
}

Status run_send_command(const CliOptions& o, const PrintLink& link) {
    auto bytes = read_file(o.input);
    if (!bytes) return fail(o.input + ": " + bytes.error());
    auto project = read_project_to_send(*bytes, o.input);
    if (!project) return project.take_error();
    // Sent as it is: its slice information carries no collision record,
    // and a project sliced elsewhere is as good as one of ours.
    return send_project(printer_options(o), print_switches(o), *bytes, project->slots, project->plate, link);
}

Status run_start_command(const CliOptions& o, const PrintLink& link) {
    return start_file_on_card(printer_options(o), print_switches(o), link);
}

namespace {

void put(std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

// Saves the new session, then reports it; a session that cannot be saved
// ends the sign-in.
Status finish_sign_in(Result<Session> signed_in, const CloudSettings& settings, const Console& c) {
    if (!signed_in) return signed_in.take_error();
    if (auto s = save_session(*signed_in); !s) return s;
    return report_sign_in(settings, *signed_in, c.out);
}

}  // namespace

Status run_login(const CliOptions& o, const CloudSettings& settings, const Console& c) {
    const bool prompted = !o.account;
    std::string account;
    if (o.account) {
        account = trim_ws(*o.account);
    } else {
        put(c.out, "Bambu account (email or phone): ");
        auto line = read_console_line(c.in, c.out, false);
        if (!line) return line.take_error();
        account = trim_ws(*line);
    }
    if (account.empty()) return fail("no account given");
    if (o.login_code)
        return finish_sign_in(login_with_code(settings, account, trim_ws(*o.login_code)), settings, c);

    if (prompted && !o.password_stdin)
        put(c.out, "Password: (typed here, sent once, never stored - only the returned token is kept)\n");
    Result<LoginOutcome> outcome = fail("");
    {  // the password's line lives for this one request only
        auto line = read_console_line(c.in, c.out, true);
        if (!line) return line.take_error();
        outcome = login_with_password(settings, account, trim_ws(*line));
    }
    if (!outcome) return outcome.take_error();
    if (outcome->signed_in) return finish_sign_in(std::move(outcome->session), settings, c);

    if (!prompted) {
        // A calling program runs the sign-in again with --login-code.
        put(c.out, "NEEDS_CODE=" + outcome->login_type + "\n");
        return {};
    }
    put(c.out, "Bambu wants a verification code (" + outcome->login_type +
                   "). Check your email or authenticator.\nCode: ");
    auto code = read_console_line(c.in, c.out, false);
    if (!code) return code.take_error();
    return finish_sign_in(login_with_code(settings, account, trim_ws(*code)), settings, c);
}

std::string make_printer_json(const Device& d) {
    auto profile = lookup_model_profile(d.dev_model_name);
    JsonValue record = json_object();
    json_set_member(record, "has_code", json_bool(!d.dev_access_code.empty()));
    json_set_member(record, "has_ip", json_bool(!d.dev_ip.empty()));
    json_set_member(record, "model", json_string(std::string(lookup_model_name(d.dev_model_name))));
    json_set_member(record, "name", json_string(d.name));
    json_set_member(record, "online", json_bool(d.online));
    json_set_member(record, "profile", json_string(profile ? *profile : std::string()));
    return write_json(record);
}

Status run_printers(const CloudSettings& settings, const Console& c) {
    auto session = load_session();
    if (!session) return session.take_error();
    auto devices = fetch_bound_devices(settings, *session);
    if (!devices) return devices.take_error();
    if (devices->empty()) {
        put(c.out, "no printers bound to this account\n");
        return {};
    }
    std::string text;
    for (const Device& d : *devices) text += "PRINTER_JSON=" + make_printer_json(d) + "\n";
    for (const Device& d : *devices) {
        auto profile = lookup_model_profile(d.dev_model_name);
        text += "  " + pad_right(d.name, 24) + " " + pad_right(lookup_model_name(d.dev_model_name), 10) +
                " " + pad_right(d.online ? "online" : "offline", 8) + " " +
                (profile ? *profile : "no profile for model code " + d.dev_model_name) + "\n";
    }
    put(c.out, text);
    return {};
}

Result<Config> load_printer_profile(const std::string& name, const CloudSettings& settings,
                                    std::FILE* err) {
    auto printer = find_account_printer(settings, name);
    if (!printer) return printer.take_error();
    const std::string path = make_profile_path(printer->profile + ".json");
    put(err, "  printer: " + printer->name + " (" + std::string(lookup_model_name(printer->dev_model_name)) +
                 ") -> " + path + "\n");
    return load_profile(path);
}

Status run_trays(const CliOptions& o, const CloudSettings& settings, const Console& c, std::uint16_t port) {
    const PrinterOptions chosen{o.printer, o.host, o.serial, o.code, o.cloud};
    const AccountPrinterLookup lookup = [&settings](const std::string& name) -> Result<Device> {
        auto p = find_account_printer(settings, name);
        if (!p) return p.take_error();
        return Device{p->name, p->dev_id, p->dev_model_name, p->online, p->dev_access_code, p->dev_ip};
    };
    auto printer = resolve_printer_target(chosen, settings, lookup, c.err);
    if (!printer) return printer.take_error();
    auto tls = build_tls_config(printer->target.host, printer->target.serial, printer->target.cloud,
                                settings.ca_file);
    if (!tls) return tls.take_error();
    auto conn = connect_mqtt(*tls, printer->target, port);
    if (!conn) return conn.take_error();
    auto pinned = record_certificate_pin(*tls);
    if (!pinned) {
        disconnect_mqtt(std::move(*conn));
        return pinned.take_error();
    }
    if (*pinned) put(c.err, "  first connection to " + printer->label + "; its certificate is now pinned\n");
    auto trays = query_ams_trays(*conn);
    disconnect_mqtt(std::move(*conn));
    if (!trays) return trays.take_error();
    std::string text;
    for (const Tray& t : *trays) text += "TRAY_JSON=" + make_tray_json(t) + "\n";
    for (const Tray& t : *trays) text += format_tray_row(t) + "\n";
    put(c.out, text);
    return {};
}

Status run_cli(const std::vector<std::string>& args) {
    auto parsed = parse_command_line(args);
    if (!parsed) return parsed.take_error();
    const CliOptions& o = *parsed;
    if (o.help) {
        std::fputs(usage_text().c_str(), stdout);
        std::fputs("\n", stdout);
        return {};
    }
    if (o.login) return run_login(o, CloudSettings{}, Console{});
    if (o.printers) return run_printers(CloudSettings{}, Console{});
    if (o.send_command) return run_send_command(o, make_print_link(CloudSettings{}, Console{}));
    if (o.trays) return run_trays(o, CloudSettings{}, Console{});
    if (o.start_command) return run_start_command(o, make_print_link(CloudSettings{}, Console{}));
    auto road = run_profile_road(o);
    if (!road) return road.take_error();
    if (!*road) return {};
    if (auto s = check_derived_outputs(o); !s) return s;
    if (any_demo_part(o)) return run_demo_road(o, **road);
    return run_slicing_road(o, **road);
}

int quorvane_main(int argc, char** argv) {
    // Over a file-size limit a write then fails and the output's temporary
    // file is removed, instead of the run being killed with it left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    keep_heap_reserve();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    Status s = run_cli(args);
    // A report that never reached its reader (a full disk, a closed pipe) is
    // a failure, not a success.
    if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && s.ok())
        s = fail("cannot write to standard output: " + os_error_text(errno));
    if (s.ok()) return 0;
    // Written by length: a message may hold any byte, a NUL included.
    std::string line = "quorvane: " + s.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
}
