// The command line: word parsing, output defaults, the usage text, dispatch
// and the profile road, partly in process and partly by running the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "demo.hpp"
#include "json.hpp"
#include "main.hpp"
#include "mesh.hpp"
#include "platform.hpp"
#include "preset.hpp"
#include "test_support.hpp"
#include "test_shapes.hpp"
#include "text.hpp"

namespace {

using test_support::shell_quote;
using test_support::slurp;
// A private folder that the program runs in; removed at the end of the test.
using test_support::TempDir;

using Args = std::vector<std::string>;

CliOptions parse_ok(const Args& args) {
    auto r = parse_command_line(args);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : CliOptions{};
}

std::string parse_error(const Args& args) {
    auto r = parse_command_line(args);
    return r.ok() ? "(parsed)" : r.error();
}

struct ProgramRun {
    int code = -1;
    std::string out;
    std::string err;
};

ProgramRun run_program(const Args& args, const std::string& cwd) {
    // The per-user folder is the run's own, so no test sees a real sign-in.
    std::string cmd = "cd " + shell_quote(cwd) + " && XDG_CONFIG_HOME=" +
                      shell_quote(cwd + "/.config") + " " + shell_quote(QUORVANE_BINARY);
    for (const auto& a : args) cmd += " " + shell_quote(a);
    cmd += " >" + shell_quote(cwd + "/.stdout") + " 2>" + shell_quote(cwd + "/.stderr") +
           " </dev/null";
    int status = std::system(cmd.c_str());
    ProgramRun r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(cwd + "/.stdout");
    r.err = slurp(cwd + "/.stderr");
    return r;
}

}  // namespace

// Each switch word must set exactly its own bool and leave every other one false. The table pairs
// words with member pointers. The `all` list names every bool the check scans, including
// send_command, start_command, serve and help, which no word in the table sets, so those must stay
// false throughout.
TEST(main, every_switch_sets_its_field) {
    struct Case {
        const char* word;
        bool CliOptions::*field;
    };
    // The pairs "-y"/"--yes", "login"/"--login", "printers"/"--printers" and "trays"/"--trays"
    // show that a bare command word and its dashed spelling set the same field.
    const Case cases[] = {
        {"--send", &CliOptions::send},           {"--cloud", &CliOptions::cloud},
        {"--upload-only", &CliOptions::upload_only}, {"--no-ams", &CliOptions::no_ams},
        {"--flow-cali", &CliOptions::flow_cali}, {"--timelapse", &CliOptions::timelapse},
        {"-y", &CliOptions::yes},                {"--yes", &CliOptions::yes},
        {"--force", &CliOptions::force},         {"--dump-profile", &CliOptions::dump_profile},
        {"--password-stdin", &CliOptions::password_stdin},
        {"--gauge", &CliOptions::gauge},         {"--lyre", &CliOptions::lyre},
        {"--tower", &CliOptions::tower},         {"--cookie", &CliOptions::cookie},
        {"--gauze", &CliOptions::gauze},         {"--ripple", &CliOptions::ripple},
        {"login", &CliOptions::login},           {"--login", &CliOptions::login},
        {"printers", &CliOptions::printers},     {"--printers", &CliOptions::printers},
        {"trays", &CliOptions::trays},           {"--trays", &CliOptions::trays},
    };
    // A bool added to CliOptions but not listed here is never scanned, so a switch that also set
    // it would go unnoticed.
    const bool CliOptions::*all[] = {
        &CliOptions::send,   &CliOptions::cloud,     &CliOptions::upload_only,
        &CliOptions::no_ams, &CliOptions::flow_cali, &CliOptions::timelapse,
        &CliOptions::yes,    &CliOptions::force,     &CliOptions::dump_profile,
        &CliOptions::password_stdin, &CliOptions::gauge, &CliOptions::lyre,
        &CliOptions::tower,  &CliOptions::cookie,    &CliOptions::gauze,
        &CliOptions::ripple, &CliOptions::login,     &CliOptions::printers,
        &CliOptions::trays,  &CliOptions::send_command, &CliOptions::start_command,
        &CliOptions::serve,  &CliOptions::help,
    };
    for (const auto& c : cases) {
        // An input keeps the output defaults from failing for switches that slice.
        CliOptions o = parse_ok({c.word, "part.stl"});
        // `f == c.field` compares member pointers, so the expected value is true only for the
        // field this word names. A word that also set a second bool fails on that second field.
        for (auto f : all)
            EXPECT_EQ(o.*f, f == c.field) << c.word;
        // The positional stays the input whichever switch comes before it, so no switch swallows
        // the word that follows it.
        EXPECT_EQ(o.input, "part.stl") << c.word;
    }
}

TEST(main, send_word_is_the_send_command) {
    // The bare word "send" is a command, not the switch: it sets both send and send_command, and
    // the word after it becomes the input.
    CliOptions o = parse_ok({"send", "job.3mf"});
    EXPECT_TRUE(o.send);
    EXPECT_TRUE(o.send_command);
    EXPECT_FALSE(o.start_command);
    // None of the other commands may ride along with send.
    EXPECT_FALSE(o.login || o.printers || o.trays || o.serve);
}

// The binary runs with stdout on /dev/full, where every write fails with ENOSPC. The profile dump
// must notice that its write failed, exit 1 and print the system's reason on stderr, captured in a
// file inside the temporary folder.
TEST(main, a_report_that_cannot_be_written_fails) {
    TempDir dir;
    std::string cmd = "cd " + shell_quote(dir.path) + " && " + shell_quote(QUORVANE_BINARY) +
                      " --dump-profile >/dev/full 2>" + shell_quote(dir / "err");
    int status = std::system(cmd.c_str());
    // WIFEXITED is checked first, because WEXITSTATUS means nothing for a run ended by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(slurp(dir / "err"),
              "quorvane: cannot write to standard output: No space left on device (os error 28)\n");
}

// Each value word takes the next word as it stands, even one that looks like a flag. As the last
// word it fails with a message that names what it needs. The long forms --out and --config share
// the message of their short forms.
TEST(main, every_value_token_takes_the_next_word_or_names_what_it_needs) {
    struct Case {
        const char* word;
        // `read` pulls the value back out of the parsed options, so one loop can check fields of
        // different kinds.
        std::function<std::string(const CliOptions&)> read;
        const char* missing;
    };
    auto opt = [](std::optional<std::string> CliOptions::*f) {
        // Turns an optional<string> member into the reader signature. An unset field reads as
        // "(none)", so a missing value shows differently from an empty one.
        return [f](const CliOptions& o) { return (o.*f).value_or("(none)"); };
    };
    const Case cases[] = {
        {"-o", [](const CliOptions& o) { return o.out; }, "-o needs a path"},
        {"--out", [](const CliOptions& o) { return o.out; }, "-o needs a path"},
        {"-c", opt(&CliOptions::config), "-c needs a path"},
        {"--config", opt(&CliOptions::config), "-c needs a path"},
        {"--preset", opt(&CliOptions::preset), "--preset needs a name"},
        {"--printer", opt(&CliOptions::printer), "--printer needs a name"},
        {"--account", opt(&CliOptions::account), "--account needs an email or phone"},
        {"--login-code", opt(&CliOptions::login_code), "--login-code needs the code"},
        {"--host", opt(&CliOptions::host), "--host needs an address"},
        {"--serial", opt(&CliOptions::serial), "--serial needs a serial number"},
        {"--code", opt(&CliOptions::code), "--code needs the access code"},
        {"--on-card", opt(&CliOptions::on_card), "--on-card needs the file name on the card"},
        {"start", opt(&CliOptions::on_card), "start needs the file name on the card"},
        {"--score", opt(&CliOptions::score), "--score needs a path"},
        {"--web", opt(&CliOptions::web), "--web needs a path"},
    };
    for (const auto& c : cases) {
        // The value is taken whatever it looks like, even a flag.
        CliOptions o = parse_ok({"part.stl", c.word, "--force"});
        // "--force" was taken as the value, so it is never read again as a switch, and force stays
        // false.
        EXPECT_EQ(c.read(o), "--force") << c.word;
        EXPECT_FALSE(o.force) << c.word;
        // The input comes before the value word here, so the error reported is the missing value,
        // not the missing input.
        EXPECT_EQ(parse_error({"part.stl", c.word}), c.missing) << c.word;
    }
    // --set and --nozzle are checked outside the table because their values land in a list of
    // pairs and a double, not in a string field.
    EXPECT_EQ(parse_error({"part.stl", "--set"}), "--set needs k=v");
    EXPECT_EQ(parse_error({"part.stl", "--nozzle"}), "--nozzle needs a diameter in mm, e.g. 0.4");
    // "start" as the first word is a command: it sets start_command and takes the next word as the
    // card file name. --on-card fills the same field without setting start_command.
    EXPECT_TRUE(parse_ok({"start", "a.gcode.3mf"}).start_command);
    EXPECT_FALSE(parse_ok({"part.stl", "--on-card", "x"}).start_command);
}

// Several --set pairs keep the order given, and a key splits at its first '=' only. The glued form
// "--setX..." drops its sixth character, whatever it is, so "--setprint.walls=3" gives the key
// "rint.walls", and "--set=" and "--set:" both behave as separators. Spaces around the key and the
// value are kept.
TEST(main, set_pairs_keep_order_and_split_at_the_first_equals) {
    using Sets = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        Args args;
        Sets sets;
    };
    const Case cases[] = {
        {{"--set", "print.walls=3", "--set=print.infill=0.2"},
         {{"print.walls", "3"}, {"print.infill", "0.2"}}},
        {{"--set", "a=b=c"}, {{"a", "b=c"}}},
        {{"--setprint.walls=3"}, {{"rint.walls", "3"}}},
        {{"--set", " k = v "}, {{" k ", " v "}}},
        {{"--set", "=v", "--set", "k="}, {{"", "v"}, {"k", ""}}},
        {{"--set:x=1"}, {{"x", "1"}}},
        // A multi-byte sixth character is skipped whole.
        {{"--set\xc3\xa9x=1"}, {{"x", "1"}}},
    };
    // An input is added after the set words, so the output defaults can be derived and the parse
    // succeeds.
    for (const auto& c : cases) {
        Args args = c.args;
        args.push_back("part.stl");
        // args[0] names the case in a failure message, since it is always the first --set word.
        EXPECT_EQ(parse_ok(args).sets, c.sets) << args[0];
    }
    // A multi-byte sixth character cut short by the end of the word: nothing
    // is read past it.
    for (const Args& bad : {Args{"--set="}, Args{"--set", "noequals"}, Args{"--setx"},
                            Args{"--set", ""}, Args{"--set\xe2\x82"}, Args{"--set\xf0"}}) {
        // Each bad form fails with the one message. The cases are a glued form with nothing after
        // its sixth character, a value without '=', an empty value, and a glued form whose
        // multi-byte sixth character is cut short.
        Args args = bad;
        args.push_back("part.stl");
        EXPECT_EQ(parse_error(args), "--set expects key=value") << bad[0];
    }
}

// --nozzle takes a plain number with an optional leading '+', and takes negatives such as -1 at
// this stage. It refuses empty text, text with trailing characters like "0.4mm", a sign pair like
// "+-1", and "nan(1)", each naming the bad word.
TEST(main, nozzle_and_serve_values) {
    struct Ok {
        Args args;
        double nozzle;
    };
    for (const Ok& c : {Ok{{"--nozzle", "0.6"}, 0.6}, Ok{{"--nozzle", "+0.4"}, 0.4},
                        Ok{{"--nozzle", "5"}, 5.0}, Ok{{"--nozzle", "-1"}, -1.0}}) {
        Args args = c.args;
        args.push_back("part.stl");
        // EXPECT_EQ on doubles is exact, so the parsed value must equal the double that the case's
        // literal gives.
        EXPECT_EQ(parse_ok(args).nozzle, c.nozzle) << c.args[1];
    }
    // The message repeats the bad word as given, including the empty string, which leaves a
    // leading space.
    for (const char* bad : {"abc", "", "0.4mm", "+-1", "nan(1)"})
        EXPECT_EQ(parse_error({"part.stl", "--nozzle", bad}), std::string(bad) + " is not a nozzle diameter");

    struct Port {
        Args args;
        int port;
    };
    // --serve as the last word gives port 8420. A port word after it is read with an optional '+',
    // and 0 and 65535 are accepted as the ends of the range.
    for (const Port& c : {Port{{"--serve"}, 8420}, Port{{"--serve", "+80"}, 80},
                          Port{{"--serve", "0"}, 0}, Port{{"--serve", "65535"}, 65535},
                          Port{{"--web", "site", "--serve"}, 8420}}) {
        // The "--web site --serve" case shows the default port applies wherever --serve stands, as
        // long as no word follows it.
        CliOptions o = parse_ok(c.args);
        EXPECT_TRUE(o.serve);
        EXPECT_EQ(o.port, c.port) << c.args.back();
    }
    // A word after --serve is taken as its port even when it looks like a flag ("--web"), so it
    // must parse. It fails for 65536, for negatives, for a bare sign and for trailing letters.
    for (const char* bad : {"65536", "-1", "", "+", "-", "8o", "--web"})
        EXPECT_EQ(parse_error({"--serve", bad, "site"}), "--serve needs a port") << bad;
}

// Words match only whole, so "--Help", a lone "-" and "--out=x.gcode" are unknown flags. Words are
// checked from left to right and the first bad one wins. "no input file" is reported only when
// every word parsed, because it is checked once the words run out.
TEST(main, words_are_compared_whole_and_the_first_failure_wins) {
    struct Case {
        Args args;
        std::string error;
    };
    // The cases "--bogus --nozzle abc" and "--nozzle abc --bogus" show that the order of the words
    // decides which error is reported.
    const Case cases[] = {
        {{"-x"}, "unknown flag -x"},
        {{"part.stl", "--Help"}, "unknown flag --Help"},
        {{"part.stl", "-"}, "unknown flag -"},
        {{"part.stl", "--out=x.gcode"}, "unknown flag --out=x.gcode"},
        {{"part.stl", "--bogus", "--help"}, "unknown flag --bogus"},
        {{"part.stl", "--bogus", "--nozzle", "abc"}, "unknown flag --bogus"},
        {{"part.stl", "--nozzle", "abc", "--bogus"}, "abc is not a nozzle diameter"},
        {{}, "no input file"},
        {{"send"}, "no input file"},
        {{"--send", "--force"}, "no input file"},
    };
    // args.size() labels a failure, because the empty word list has no args[0] to print.
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.args), c.error) << c.args.size();

    // Help stops parsing: the words after it are never looked at.
    EXPECT_TRUE(parse_ok({"--help", "--bogus"}).help);
    // "-h" ends parsing before the trailing "--nozzle" could fail for lack of a value, so help
    // wins over later errors but not over earlier ones.
    EXPECT_TRUE(parse_ok({"part.stl", "-h", "--nozzle"}).help);
}

// The first positional becomes input and the rest go to more_inputs. out is derived from the input
// by replacing its last extension, with gcode, or 3mf when --send is given. A named -o output
// keeps its name, except that a send turns a named .gcode into .3mf and counts that as derived.
// Demonstration parts name the output after the part when there is no input.
TEST(main, positionals_and_output_defaults) {
    struct Case {
        Args args;
        std::string input;
        std::vector<std::string> more;
        std::string out;
        bool derived;
    };
    // Worked cases. "dir/part.v2.stl" swaps only its final extension, giving "dir/part.v2.gcode".
    // "old.gcode" maps to itself and passes here, so the clash with the input is left to a later
    // check. With two demonstration flags one wins: tower over lyre, lyre over gauge, gauge over
    // gauze, gauze over cookie, ripple over lyre. "-o a.gcode -o b.gcode" keeps the last one.
    const Case cases[] = {
        {{"part.stl", "extra.obj"}, "part.stl", {"extra.obj"}, "part.gcode", true},
        {{"dir/part.v2.stl"}, "dir/part.v2.stl", {}, "dir/part.v2.gcode", true},
        {{"noext"}, "noext", {}, "noext.gcode", true},
        {{".hidden"}, ".hidden", {}, ".hidden.gcode", true},
        {{"old.gcode"}, "old.gcode", {}, "old.gcode", true},
        {{"part.stl", "-o", "a.gcode", "-o", "b.gcode"}, "part.stl", {}, "b.gcode", false},
        {{"model.stl", "--send"}, "model.stl", {}, "model.3mf", true},
        {{"model.stl", "-o", "Out.3MF", "--send"}, "model.stl", {}, "Out.3MF", false},
        {{"model.stl", "-o", "x.gcode", "--send"}, "model.stl", {}, "x.3mf", true},
        {{"model.3mf", "--send"}, "model.3mf", {}, "model.3mf", true},
        {{"send", "job.3mf"}, "job.3mf", {}, "job.gcode", true},
        {{"--tower", "--lyre"}, "", {}, "tower.gcode", true},
        {{"--lyre", "--gauge"}, "", {}, "lyre.gcode", true},
        {{"--gauge", "--gauze"}, "", {}, "slope_gauge.gcode", true},
        {{"--cookie", "--gauze"}, "", {}, "gauze.gcode", true},
        {{"--ripple", "--lyre"}, "", {}, "ripple.gcode", true},
        {{"--cookie"}, "", {}, "cookie.gcode", true},
        {{"--tower", "--send"}, "", {}, "tower.3mf", true},
        {{"--tower", "-o", "mine.gcode"}, "", {}, "mine.gcode", false},
        // Runs that never slice need neither an input nor an output.
        {{"--dump-profile"}, "", {}, "", false},
        {{"login"}, "", {}, "", false},
        {{"printers"}, "", {}, "", false},
        {{"trays"}, "", {}, "", false},
        {{"start", "NAME"}, "", {}, "", false},
        {{"--score", "f.gcode"}, "", {}, "", false},
        {{"--serve"}, "", {}, "", false},
        {{"--dump-profile", "part.stl", "--send"}, "part.stl", {}, "", false},
    };
    for (const auto& c : cases) {
        // parse_ok reports any parse error itself, so the field checks below still run against
        // defaults and each mismatch is shown.
        CliOptions o = parse_ok(c.args);
        EXPECT_EQ(o.input, c.input) << c.args[0];
        EXPECT_EQ(o.more_inputs, c.more) << c.args[0];
        EXPECT_EQ(o.out, c.out) << c.args[0];
        // out_derived separates a name the program made up from one given with -o; runs that never
        // slice leave it false with an empty out.
        EXPECT_EQ(o.out_derived, c.derived) << c.args[0];
    }
}

// has_3mf_extension ignores case and needs a stem before the dot, so ".3mf" is a hidden name while
// "..3mf" has the stem ".". A trailing "/" or "/." is dropped before checking. replace_extension
// cuts from the last dot of the final name only ("dir.x/a.3Mf" gives "dir.x/a.gcode"). It appends
// to a name with no extension, and returns "..", "/" and "" unchanged.
TEST(main, extension_rules) {
    struct Case {
        const char* path;
        bool is_3mf;
        const char* as_gcode;
    };
    // Bytes that are not valid text after the dot are still treated as an extension: "a." followed
    // by three such bytes becomes "a.gcode".
    const Case cases[] = {
        {"a.3mf", true, "a.gcode"},
        {"A.3MF", true, "A.gcode"},
        {"dir.x/a.3Mf", true, "dir.x/a.gcode"},
        {"a.b.3mf", true, "a.b.gcode"},
        {"..3mf", true, "..gcode"},
        {".3mf", false, ".3mf.gcode"},
        {"dir/.3mf", false, "dir/.3mf.gcode"},
        {"a.3mfx", false, "a.gcode"},
        {"a.3m", false, "a.gcode"},
        {"a.", false, "a.gcode"},
        {"3mf", false, "3mf.gcode"},
        {"dir.3mf/", true, "dir.gcode"},
        {"a.3mf/.", true, "a.gcode"},
        {"..", false, ".."},
        {"a/..", false, "a/.."},
        {"/", false, "/"},
        {"", false, ""},
        {"a.\xff\xfe\xfd", false, "a.gcode"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_3mf_extension(c.path), c.is_3mf) << c.path;
        // Both functions are pure and take a plain path string, so the cases cover the file
        // system's corner spellings without touching any file.
        EXPECT_EQ(replace_extension(c.path, "gcode"), c.as_gcode) << c.path;
    }
}

TEST(main, infill_spacing_override_is_matched_exactly) {
    using Sets = std::vector<std::pair<std::string, std::string>>;
    // Any pair in the list may match, and the key must equal "print.infill_spacing" byte for byte.
    // A trailing space, other capitals or a shorter prefix do not count.
    EXPECT_TRUE(has_infill_spacing_override(Sets{{"print.walls", "3"}, {"print.infill_spacing", "3"}}));
    EXPECT_FALSE(has_infill_spacing_override(Sets{{"print.infill_spacing ", "3"}}));
    EXPECT_FALSE(has_infill_spacing_override(Sets{{"Print.infill_spacing", "3"}}));
    EXPECT_FALSE(has_infill_spacing_override(Sets{{"print.infill", "3"}}));
}

TEST(main, usage_text_matches_the_golden_file) {
    // usage_text is compared with a data file, so any change to the text needs the file changed
    // with it.
    EXPECT_EQ(usage_text(), slurp(QUORVANE_TEST_DATA "/usage.txt"));
    TempDir dir;
    for (const char* flag : {"-h", "--help"}) {
        // The trailing "--bogus" proves that help ends parsing before an unknown flag could fail
        // the run, in the real binary as well as in the parser.
        ProgramRun r = run_program({"part.stl", flag, "--bogus"}, dir.path);
        EXPECT_EQ(r.code, 0);
        // The binary prints the usage text plus one newline on stdout, prints nothing on stderr
        // and exits 0.
        EXPECT_EQ(r.out, slurp(QUORVANE_TEST_DATA "/usage.txt") + "\n");
        EXPECT_EQ(r.err, "");
    }
}

// A parse failure ends the run with the program name, a colon and the message, one line on stderr,
// nothing on stdout and exit 1.
TEST(main, errors_end_with_one_line_and_exit_code_1) {
    TempDir dir;
    struct Case {
        Args args;
        std::string err;
    };
    const Case cases[] = {
        {{}, "quorvane: no input file\n"},
        {{"--bogus", "--help"}, "quorvane: unknown flag --bogus\n"},
        {{"part.stl", "--nozzle", "abc"}, "quorvane: abc is not a nozzle diameter\n"},
        {{"part.stl", "--set", "x"}, "quorvane: --set expects key=value\n"},
    };
    for (const auto& c : cases) {
        ProgramRun r = run_program(c.args, dir.path);
        // Every case runs in the same folder; each run overwrites the captured stream files, so
        // the reads always belong to this run.
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// Each case applies one key=value to a profile that differs from the defaults, then compares the
// whole Config with base plus one expected change, so a second field touched by mistake fails the
// case. Numbers may carry surrounding whitespace. A string field takes a JSON string without its
// quotes, and takes text that is not JSON as given. A whole section or list is replaced, with
// fields the value leaves out taking the built-in defaults.
TEST(main, overrides_set_one_field_of_any_type) {
    struct Case {
        const char* key;
        const char* value;
        std::function<void(Config&)> expect;  // applied to the old profile
    };
    const Case cases[] = {
        {"print.layer_height", "0.2", [](Config& c) { c.print.layer_height = 0.2; }},
        {"print.layer_height", "1", [](Config& c) { c.print.layer_height = 1.0; }},
        {"print.layer_height", " 0.12\n", [](Config& c) { c.print.layer_height = 0.12; }},
        {"print.walls", "3", [](Config& c) { c.print.walls = 3; }},
        {"print.infill_pattern", "gyroid", [](Config& c) { c.print.infill_pattern = "gyroid"; }},
        {"print.infill_pattern", "\"gyroid\"", [](Config& c) { c.print.infill_pattern = "gyroid"; }},
        {"print.plate_text_string", " two words ",
         [](Config& c) { c.print.plate_text_string = " two words "; }},
        {"print.plate_text_string", "\"123\"", [](Config& c) { c.print.plate_text_string = "123"; }},
        {"print.plate_text_string", "", [](Config& c) { c.print.plate_text_string = ""; }},
        {"print.support", "true", [](Config& c) { c.print.support = true; }},
        {"print.solid_angle", "30", [](Config& c) { c.print.solid_angle = 30.0; }},
        {"print.object_filaments", "[0,1,1]", [](Config& c) { c.print.object_filaments = {0, 1, 1}; }},
        {"machine.bed", "[220,220]", [](Config& c) { c.machine.bed = {220, 220}; }},
        {"machine.wiper", "[1,2,3]", [](Config& c) { c.machine.wiper = {1, 2, 3}; }},
        {"machine.wiper", "[]", [](Config& c) { c.machine.wiper.clear(); }},
        {"machine.head", "[30,40,50]", [](Config& c) { c.machine.head = {30, 40, 50}; }},
        {"machine.name", "P1S", [](Config& c) { c.machine.name = "P1S"; }},
        {"filament.nozzle_temp", "230", [](Config& c) { c.filament.nozzle_temp = 230; }},
        {"filament.colour", "#FF0000", [](Config& c) { c.filament.colour = "#FF0000"; }},
        // Whole sections: what the value leaves out takes the built-in default.
        {"print", "{\"layer_height\":0.2}",
         [](Config& c) {
             // The print section is reset to the built-in default, which drops base's walls of 5
             // and solid_angle of 10. Only layer_height comes from the value.
             c.print = make_default_print();
             c.print.layer_height = 0.2;
         }},
        {"machine", "{\"nozzle\":0.6}",
         [](Config& c) {
             // The same reset for machine: base's name "Mine" and nozzle 0.2 are both gone, and
             // the nozzle becomes the value's 0.6.
             c.machine = make_default_machine();
             c.machine.nozzle = 0.6;
         }},
        {"filament", "[\"PETG\"]",
         [](Config& c) {
             // A section given as a JSON array fills its fields by position; here only the first,
             // name, is given.
             c.filament = Filament{};
             c.filament.name = "PETG";
         }},
        {"filaments", "[{\"name\":\"PETG\"},{\"name\":\"TPU\"}]",
         [](Config& c) {
             // Base holds one extra filament, and a filaments value replaces the list to the
             // length given: two here, and none for "[]".
             c.filaments.assign(2, Filament{});
             c.filaments[0].name = "PETG";
             c.filaments[1].name = "TPU";
         }},
        {"filaments", "[[\"PETG\",\"#00FF00\"]]",
         [](Config& c) {
             // The nested array fills name and then colour by position, leaving the rest of that
             // filament at its defaults.
             c.filaments.assign(1, Filament{});
             c.filaments[0].name = "PETG";
             c.filaments[0].colour = "#00FF00";
         }},
        {"filaments", "[]", [](Config& c) { c.filaments.clear(); }},
    };
    // A profile that differs from the built-in one, so a reset shows.
    Config base = make_default_config();
    // Each field differs from the default, so a section override that kept base's values instead
    // of resetting them would fail the comparison.
    base.print.walls = 5;
    base.print.solid_angle = 10.0;
    base.machine.nozzle = 0.2;
    base.machine.name = "Mine";
    base.filament.name = "ABS";
    base.filaments.push_back(Filament{});
    for (const auto& c : cases) {
        // Each case starts from a fresh copy of base, so one case's change never leaks into the
        // next.
        Config got = base;
        Status s = apply_set_override(got, c.key, c.value);
        // ASSERT stops the test at the first failing override, showing its key, value and error.
        ASSERT_TRUE(s.ok()) << c.key << "=" << c.value << ": " << s.error();
        Config want = base;
        c.expect(want);
        // Config's operator== is used for the whole profile, checking both the intended change and
        // that nothing else moved.
        EXPECT_TRUE(got == want) << c.key << "=" << c.value;
    }

    // solid_angle is an optional, so JSON null clears it. The next test shows that a plain field
    // such as machine.nozzle refuses null.
    Config unset = base;
    ASSERT_TRUE(apply_set_override(unset, "print.solid_angle", "null").ok());
    EXPECT_FALSE(unset.print.solid_angle.has_value());
}

// Each bad override must fail with its exact message and leave the Config equal to base, so the
// value is fully checked before any field is written. The key errors show that a section name and
// a field name must each match exactly, case included, and that an empty part of the key fails.
TEST(main, failing_overrides_name_the_problem_and_change_nothing) {
    struct Case {
        const char* key;
        const char* value;
        std::string error;
    };
    // Worked: "3.0" is refused for walls even though it is a whole number, because it is read as
    // floating point. "-1" is an integer but outside the unsigned range. A string field refuses a
    // bare 123 or true, since those parse as JSON of another kind.
    const Case cases[] = {
        {"print.walls", "3.0", "print.walls: invalid type: floating point `3.0`, expected usize"},
        {"print.walls", "-1", "print.walls: invalid value: integer `-1`, expected usize"},
        {"print.plate_text_string", "123",
         "print.plate_text_string: invalid type: integer `123`, expected a string"},
        {"print.plate_text_string", "true",
         "print.plate_text_string: invalid type: boolean `true`, expected a string"},
        {"print.layer_height", "", "print.layer_height: invalid type: string \"\", expected f64"},
        {"machine.nozzle", "\"0.4\"", "machine.nozzle: invalid type: string \"0.4\", expected f64"},
        {"machine.nozzle", "null", "machine.nozzle: invalid type: null, expected f64"},
        {"print.support", "1", "print.support: invalid type: integer `1`, expected a boolean"},
        {"filaments", "5", "filaments: invalid type: integer `5`, expected a sequence"},
        {"machine.bed", "[1,2,3]", "machine.bed: invalid length 3, expected fewer elements in array"},
        {"machine.bed", "[1]", "machine.bed: invalid length 1, expected an array of length 2"},
        {"machine.head", "[1,2]", "machine.head: invalid length 2, expected an array of length 3"},
        {"print", "7", "print: invalid type: integer `7`, expected struct Print"},
        {"filaments.0.name", "PETG", "no such section: 0"},
        {"machine.bed.0", "1", "no such setting: machine.bed.0"},
        {"print.layer_height.x", "1", "no such setting: print.layer_height.x"},
        {"print.spiral", "false", "no such setting: print.spiral"},
        {"print..layer_height", "0.2", "no such section: "},
        {"print.", "0.2", "no such setting: print."},
        {"", "0.2", "no such setting: "},
        {"Print.layer_height", "0.2", "no such section: Print"},
        {"print.Layer_height", "0.2", "no such setting: print.Layer_height"},
        {"bogus", "0.2", "no such setting: bogus"},
        // The key is judged before the value is read.
        {"print.bogus", "{", "no such setting: print.bogus"},
    };
    Config base = make_default_config();
    base.print.walls = 5;
    base.filaments.push_back(Filament{});
    for (const auto& c : cases) {
        Config got = base;
        Status s = apply_set_override(got, c.key, c.value);
        // ASSERT_FALSE stops at a case that wrongly succeeds, since its message and the
        // unchanged-profile check would be meaningless.
        ASSERT_FALSE(s.ok()) << c.key << "=" << c.value;
        EXPECT_EQ(s.error(), c.error);
        // An unchanged profile after a failure shows that no partial write is left behind, even
        // for whole-section values.
        EXPECT_TRUE(got == base) << c.key << "=" << c.value;
    }
    Config got = base;
    Status s = apply_set_override(got, "print", "{\"bogus\":1}");
    ASSERT_FALSE(s.ok());
    // rfind(prefix, 0) == 0 tests only that the error starts with the prefix. The list of known
    // fields follows, so only its start is fixed here.
    EXPECT_EQ(s.error().rfind("print: unknown field `bogus`, expected one of `layer_height`, ", 0), 0u)
        << s.error();
    EXPECT_TRUE(got == base);
    // A key holding a NUL is echoed escaped, and the key list still follows.
    s = apply_set_override(got, "print", "{\"x\\u0000y\":1}");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("print: unknown field `x\\0y`, expected one of `layer_height`, ", 0), 0u)
        << s.error();
    // keep_xy appears among the listed fields, so the list goes on past the escaped key and does
    // not stop at the NUL.
    EXPECT_NE(s.error().find("`keep_xy`"), std::string::npos) << s.error();
    // The NUL is shown as the two characters backslash and zero, so the message holds no raw zero
    // byte.
    EXPECT_EQ(s.error().find('\0'), std::string::npos);
}

// The error line is written whole, whatever bytes the input put in the message.
TEST(main, error_messages_are_printed_whole) {
    TempDir dir;
    // The file's machine object has a key holding a NUL, written as a JSON escape, so loading it
    // must fail.
    ASSERT_TRUE(write_file(dir / "nul.json", "{\"machine\": {\"a\\u0000b\": 1}}").ok());
    // The in-process error from load_profile is the expected text, so the binary must print
    // exactly what the library returns.
    auto want = load_profile(dir / "nul.json");
    ASSERT_FALSE(want.ok());
    ProgramRun r = run_program({"-c", dir / "nul.json", "part.stl"}, dir.path);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "quorvane: " + want.error() + "\n");
    // The message ends with the last listed field and the JSON position. Checking this tail shows
    // the line was printed in full past the escaped NUL.
    const std::string tail = "`change_filament_gcode` at line 1 column 23\n";
    ASSERT_GT(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
    EXPECT_EQ(r.err.rfind("quorvane: " + dir / "nul.json" + ": unknown field `a\\0b`, expected one of `name`, ", 0), 0u)
        << r.err;

    // The same key through --set. The word is shell-quoted, so the JSON escape reaches the program
    // as plain characters and the parser makes the NUL.
    r = run_program({"--set", "print={\"x\\u0000y\":1}", "part.stl"}, dir.path);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("quorvane: print: unknown field `x\\0y`, expected one of `layer_height`, ", 0), 0u)
        << r.err;
    // The last ten bytes are the final listed field, in backquotes, and the newline.
    EXPECT_EQ(r.err.substr(r.err.size() - 10), "`keep_xy`\n");
}

TEST(main, overrides_keep_working_after_one_stored_stray_bytes) {
    // Bytes that are no UTF-8 are kept as given; they must not block the
    // overrides after them.
    const std::string stray = "\xFF\xC0x";
    // Each case gives a string field's key together with a function returning a reference to that
    // same field. The expected Config can then be set to the stray bytes through the reference.
    const struct {
        const char* key;
        std::string& (*field)(Config&);
    } cases[] = {
        {"print.plate_text_string", [](Config& c) -> std::string& { return c.print.plate_text_string; }},
        {"machine.name", [](Config& c) -> std::string& { return c.machine.name; }},
        {"filament.colour", [](Config& c) -> std::string& { return c.filament.colour; }},
    };
    for (const auto& k : cases) {
        Config got = make_default_config();
        // The stray bytes are not valid JSON, so by the string-field rule they are stored as
        // given.
        Status first = apply_set_override(got, k.key, stray);
        ASSERT_TRUE(first.ok()) << k.key << ": " << first.error();
        // A second override on another field must still apply after the stray bytes are stored.
        Status next = apply_set_override(got, "print.walls", "3");
        ASSERT_TRUE(next.ok()) << k.key << ": " << next.error();
        Config want = make_default_config();
        want.print.walls = 3;
        // The expected profile is defaults plus the stored bytes plus walls = 3, so both overrides
        // must be present.
        k.field(want) = stray;
        EXPECT_TRUE(got == want) << k.key;

        // A failing override after it still leaves the profile as it was.
        Status bad = apply_set_override(got, "print.walls", "3.0");
        // The failing override keeps its usual message whatever bytes the profile already holds.
        EXPECT_EQ(bad.error(), "print.walls: invalid type: floating point `3.0`, expected usize");
        EXPECT_TRUE(got == want) << k.key;
    }
}

// This run also has -c, --preset, --nozzle, --set and --score, and it must exit 0. Its stdout must
// equal the profile after loading, the preset and the nozzle rescale only. So the dump ends the
// run before the overrides are applied and before scoring.
TEST(main, dump_profile_shows_config_preset_and_nozzle_but_no_override) {
    TempDir dir;
    // QUORVANE_TEST_DATA is joined to the path by string-literal concatenation, so it must expand
    // to a literal.
    const std::string profile = QUORVANE_TEST_DATA "/cli/profile.json";
    ProgramRun r = run_program({"-c", profile, "--preset", "quality", "--nozzle", "0.6", "--set",
                                "print.walls=9", "--dump-profile", "--score", "x.gcode"},
                               dir.path);
    ASSERT_EQ(r.code, 0) << r.err;

    auto want = load_profile(profile);
    ASSERT_TRUE(want.ok()) << want.error();
    // The in-process steps run in the program's order: load, then preset, then rescale.
    ASSERT_TRUE(apply_preset(*want, "quality").ok());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(rescale_to_nozzle(*want, 0.6).ok());
    std::string nozzle_line = ::testing::internal::GetCapturedStderr();
    // The pretty JSON plus one newline must be the whole of stdout.
    EXPECT_EQ(r.out, write_config_json_pretty(*want) + "\n");
    EXPECT_EQ(r.err, nozzle_line);

    // Parsing the dump back proves it is itself a readable profile.
    auto dumped = parse_profile(r.out);
    ASSERT_TRUE(dumped.ok()) << dumped.error();
    EXPECT_EQ(dumped->machine.name, "Test A1");
    EXPECT_EQ(dumped->machine.nozzle, 0.6);
    EXPECT_EQ(dumped->print.preset, "quality");
    // walls is not 9, so "--set print.walls=9" never reached the dump.
    EXPECT_NE(dumped->print.walls, 9u);

    // With no profile, preset or nozzle, the dump is the built-in config and stderr stays empty.
    ProgramRun plain = run_program({"--dump-profile"}, dir.path);
    EXPECT_EQ(plain.code, 0);
    EXPECT_EQ(plain.out, write_config_json_pretty(make_default_config()) + "\n");
    EXPECT_EQ(plain.err, "");
}

// Gauze settings are applied after the nozzle rescale and before the dump. The expected Config is
// rescaled first and gets the gauze settings after that. The --set is left out, because overrides
// do not reach a dump.
TEST(main, gauze_settings_come_after_the_nozzle_and_before_the_dump) {
    TempDir dir;
    ProgramRun r = run_program(
        {"--gauze", "--nozzle", "0.6", "--set", "print.infill_spacing=3", "--dump-profile"},
        dir.path);
    ASSERT_EQ(r.code, 0) << r.err;
    // The expected profile starts from the built-in one, because this run names no profile file.
    Config want = make_default_config();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(rescale_to_nozzle(want, 0.6).ok());
    ::testing::internal::GetCapturedStderr();
    apply_gauze_settings(want);
    EXPECT_EQ(r.out, write_config_json_pretty(want) + "\n");
    // The spacing fits the rescaled bead width.
    EXPECT_EQ(want.print.infill_spacing, want.print.width_infill / 0.6);
    // The infill width differs from the default's, so the spacing equality above really depends on
    // the rescale having run first.
    EXPECT_NE(want.print.width_infill, make_default_config().print.width_infill);

    // Past the profile road the run slices the part. An override of the
    // spacing is kept: lines 3 mm apart make far fewer moves than the fitted
    // spacing, while another override leaves the fitted one.
    auto sparse_moves = [&](const Args& args) {
        // Each call re-slices the gauze part in the same folder, overwriting gauze.gcode, then
        // counts the infill moves in it.
        ProgramRun sliced = run_program(args, dir.path);
        EXPECT_EQ(sliced.code, 0) << sliced.err;
        // The slice report names the derived output gauze.gcode, so the count below reads the file
        // this run wrote.
        EXPECT_NE(sliced.out.find("\n  wrote gauze.gcode\n"), std::string::npos);
        const std::string g = slurp(dir / "gauze.gcode");
        std::size_t moves = 0;
        // Each sparse-infill block runs from its marker to the next "; FEATURE:" marker. For the
        // last block, end is npos and the inner loop runs to the end of the file.
        for (std::size_t at = g.find("; FEATURE: Sparse infill"); at != std::string::npos;
             at = g.find("; FEATURE: Sparse infill", at + 1)) {
            const std::size_t end = g.find("; FEATURE:", at + 1);
            // Searching for "\nG1 X" counts only lines that begin with a G1 move carrying an X
            // word, inside the block.
            for (std::size_t m = g.find("\nG1 X", at); m < end; m = g.find("\nG1 X", m + 1)) ++moves;
        }
        return moves;
    };
    // fitted is the count with the gauze spacing. An unrelated override must leave it equal, and a
    // 3 mm spacing must give fewer than half of it.
    const std::size_t fitted = sparse_moves({"--gauze"});
    EXPECT_EQ(sparse_moves({"--gauze", "--set", "print.walls=3"}), fitted);
    EXPECT_LT(sparse_moves({"--gauze", "--set", "print.infill_spacing=3"}) * 2, fitted);
}

TEST(main, profile_road_runs_its_steps_in_order) {
    TempDir dir;
    // part.stl is a valid ASCII STL with no facets, so a run that gets as far as slicing fails
    // with "no triangles found".
    ASSERT_TRUE(write_file(dir / "part.stl", "solid x\nendsolid x\n").ok());
    // A one-move g-code file, so scoring runs succeed.
    ASSERT_TRUE(write_file(dir / "f.gcode", "G1 X10\n").ok());
    struct Case {
        Args args;
        std::string err_tail;  // the end of stderr: the error line
    };
    // Each case is one run, and only the end of stderr is compared. The order of the steps decides
    // which error is the last line. An empty tail means the run must succeed.
    const Case cases[] = {
        // -c wins over --printer: the profile file's error, no account.
        {{"-c", "missing.json", "--printer", "X", "part.stl"},
         "quorvane: missing.json: No such file or directory (os error 2)\n"},
        {{"--printer", "X", "part.stl"}, "quorvane: not signed in. Run `quorvane login` first\n"},
        // The preset fails before the nozzle is looked at.
        {{"--preset", "bogus", "--nozzle", "5", "part.stl"}, "expected one of"},
        {{"--nozzle", "5", "part.stl"},
         "quorvane: 5 mm is not a nozzle Quorvane will slice for. Bambu ship 0.2, 0.4, 0.6 and 0.8\n"},
        // The first failing override ends the run; later ones are not reached.
        {{"--set", "print.walls=x", "--set", "bogus=1", "part.stl"},
         "quorvane: print.walls: invalid type: string \"x\", expected usize\n"},
        // Scoring ends the run: no server starts.
        {{"--score", "f.gcode", "--serve"}, ""},
        // A profile that fails to load, or a failing override, stops a scoring run.
        {{"-c", "missing.json", "--score", "f.gcode"},
         "quorvane: missing.json: No such file or directory (os error 2)\n"},
        {{"--set", "print.walls=x", "--score", "f.gcode"},
         "quorvane: print.walls: invalid type: string \"x\", expected usize\n"},
        {{"--dump-profile", "--score", "f.gcode", "--set", "print.walls=x"}, ""},
        // Only the sign-in runs; with nothing on stdin it has no account.
        {{"login", "printers"}, "quorvane: no account given\n"},
        {{"printers", "trays"}, "quorvane: not signed in. Run `quorvane login` first\n"},
        // The send command runs ahead of trays.
        {{"trays", "send", "job.3mf"}, "quorvane: job.3mf: No such file or directory (os error 2)\n"},
        // The trays command runs, and with no printer named asks which one.
        {{"trays", "start", "a.gcode"},
         "quorvane: which printer? Either --printer NAME (see `quorvane printers`), or --host, --serial and --code "
         "for one with no account attached\n"},
        {{"start", "a.gcode", "part.stl"},
         "quorvane: which printer? Either --printer NAME (see `quorvane printers`), or --host, --serial and --code "
         "for one with no account attached\n"},
        {{"part.stl"}, "quorvane: no triangles found in STL\n"},
        // The built-in machine has no measured hot-end lead, so seaport refuses it.
        {{"--tower", "--set", "print.seaport=true"},
         "quorvane: object 1: seaport does not know how far the hot end reaches forward of the "
         "nozzle on Bambu Lab A1 0.4, so it cannot prove the part is off the plate before the "
         "heater block gets to where it was standing. Measure it into machine.hotend_lead_y. The "
         "worst case, and the reason this is a refusal and not a warning, is that the block "
         "reaches as far forward as the ducts and lands on the part alongside them\n"},
    };
    for (const auto& c : cases) {
        // Every run uses the same folder, and the per-user config folder lies inside it, so no run
        // sees a real account.
        ProgramRun r = run_program(c.args, dir.path);
        // An empty tail means success, and substr of length 0 then matches any stderr.
        EXPECT_EQ(r.code, c.err_tail.empty() ? 0 : 1) << c.args[0];
        ASSERT_GE(r.err.size(), c.err_tail.size()) << r.err;
        // "expected one of" is a marker for the preset case. Its message lists the presets, so
        // only its opening is searched for.
        if (c.err_tail == "expected one of")
            EXPECT_NE(r.err.find("quorvane: unknown preset bogus; want one of"), std::string::npos)
                << r.err;
        else
            EXPECT_EQ(r.err.substr(r.err.size() - c.err_tail.size()), c.err_tail) << r.err;
    }
}

TEST(main, score_prints_the_report_and_exits_0) {
    TempDir dir;
    // Four score inputs: one move, an empty file, a file with a byte that is not valid UTF-8
    // inside a comment, and a good file whose name is such a byte.
    ASSERT_TRUE(write_file(dir / "part.gcode", "G1 X10\n").ok());
    ASSERT_TRUE(write_file(dir / "empty.gcode", "").ok());
    ASSERT_TRUE(write_file(dir / "bad.gcode", "G1 X10 ; \xFF\n").ok());
    ASSERT_TRUE(write_file(dir / "\xFF.gcode", "G1 X10\n").ok());
    // A folder whose name ends in .gcode, so scoring it fails with the directory error and not
    // with a missing file.
    std::system(("mkdir -p " + shell_quote(dir / "sub/folder.gcode")).c_str());
    ASSERT_TRUE(write_file(dir / "sub/part.gcode", "G1 X10\n").ok());
    // Dwells count, in seconds or milliseconds, as the printer waits them;
    // G40 is no dwell, nor a comment, a time that is no time, or the body of
    // a block only some printers run.
    ASSERT_TRUE(write_file(dir / "waits.gcode", "G1 X10\nG4 P1500\n  G4 S2 P9 ; 2 s\nG40\nG4 ; G4 S9\nG4 P-5\n"
                                                "M622 J1\n  G4 S7\nM623\n").ok());

    // The expected feature row for a one-move file: the label padded to a fixed column, the time,
    // and its share of the total.
    const std::string part_row = "    start gcode" + std::string(17, ' ') + "     0.6 s  100.0%\n";
    // Worked for waits.gcode: the 0.6 s of moving plus 1.5 s from P1500 and 2 s from the "S2 P9"
    // line make 4.1 s, and 0.6 / 4.1 gives the 14.6% at the commanded feedrate. The other G4
    // lines, and the one inside the M622/M623 block, add no time.
    struct Case {
        Args args;
        int code;
        std::string out, err;
    } cases[] = {
        {{"--score", "part.gcode"},
         0,
         "part.gcode  0.6 s = 0m00s   1 moves   99.4% at the commanded feedrate\n" + part_row,
         ""},
        // The final name only, and the value checks are not reached.
        {{"--score", "./sub/part.gcode", "--set", "print.first_layer_height=0.9"},
         0,
         "part.gcode  0.6 s = 0m00s   1 moves   99.4% at the commanded feedrate\n" + part_row,
         ""},
        {{"--score", "\xFF.gcode"},
         0,
         "\xEF\xBF\xBD.gcode  0.6 s = 0m00s   1 moves   99.4% at the commanded feedrate\n" +
             part_row,
         ""},
        {{"--score", "waits.gcode"},
         0,
         "waits.gcode  4.1 s = 0m04s   1 moves   14.6% at the commanded feedrate\n    start gcode" +
             std::string(17, ' ') + "     0.6 s   14.7%\n",
         ""},
        // As re-slicing refuses it.
        {{"--score", "empty.gcode"}, 1, "", "quorvane: empty.gcode: no moves found in that g-code\n"},
        {{"--score", "missing.gcode"},
         1,
         "",
         "quorvane: missing.gcode: No such file or directory (os error 2)\n"},
        {{"--score", "bad.gcode"}, 1, "", "quorvane: bad.gcode: stream did not contain valid UTF-8\n"},
        {{"--score", "sub/folder.gcode"},
         1,
         "",
         "quorvane: sub/folder.gcode: Is a directory (os error 21)\n"},
    };
    // Each case checks the exit code and both streams exactly. A failing score prints its error on
    // stderr only.
    for (const auto& c : cases) {
        ProgramRun r = run_program(c.args, dir.path);
        // args[1] is the file scored, and it labels any failure.
        EXPECT_EQ(r.code, c.code) << c.args[1];
        EXPECT_EQ(r.out, c.out) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
    }
}

// format_score_report is called in-process with a fixed move count of 3. The total is printed to
// one decimal, then cut toward zero into minutes and seconds. at_feed is shown as a percent of the
// total, and each feature row follows with its time and share.
TEST(main, score_report_lines) {
    // est builds a TimeEstimate from a total, the time at feedrate and optional feature rows.
    auto est = [](double total, double at_feed, std::vector<FeatureTime> features = {}) {
        TimeEstimate e;
        e.total = total;
        e.at_feed = at_feed;
        e.per_feature = std::move(features);
        return e;
    };
    // Every headline ends with this text, so the cases spell out only what comes before it.
    const std::string tail = "% at the commanded feedrate\n";
    struct Case {
        const char* label;
        std::string name;
        TimeEstimate est;
        std::string want;
    } cases[] = {
        {"minutes", "x.gcode", est(125.94, 62.97),
         "x.gcode  125.9 s = 2m05s   3 moves   50.0" + tail},
        {"cut toward zero", "x", est(3599.96, 0), "x  3600.0 s = 59m59s   3 moves   0.0" + tail},
        {"nothing moved", "", est(0, 0), "  0.0 s = 0m00s   3 moves   0.0" + tail},
        {"tiny total counts as 1e-9", "x", est(1e-12, 1e-12),
         "x  0.0 s = 0m00s   3 moves   0.1" + tail},
        {"not a number", "x", est(std::nan(""), 0), "x  NaN s = 0m00s   3 moves   0.0" + tail},
        {"infinite", "x", est(INFINITY, 5),
         "x  inf s = 153722867280912930m07s   3 moves   0.0" + tail},
        {"rows", "x", est(125.94, 0, {{"Outer wall", 12.34}, {"\xC3\x9C" "berhang", 1.0},
                                      {std::string(30, 'n'), 100.0}}),
         "x  125.9 s = 2m05s   3 moves   0.0" + tail +
             "    Outer wall" + std::string(18, ' ') + "    12.3 s    9.8%\n" +
             "    \xC3\x9C" "berhang" + std::string(20, ' ') + "     1.0 s    0.8%\n" +
             "    " + std::string(30, 'n') + "   100.0 s   79.4%\n"},
    };
    // Rows are padded by characters, not bytes: "Outer wall" (ten characters) gets 18 spaces, and
    // the eight-character name that opens with a two-byte sequence gets 20. A 30-character name
    // gets none. Shares follow from 12.34 / 125.94 = 9.8% and 100 / 125.94 = 79.4%.
    for (const auto& c : cases) EXPECT_EQ(format_score_report(c.name, 3, c.est), c.want) << c.label;

    std::vector<FeatureTime> twelve;
    // Twelve features in falling time order: 12 s for f0 down to 1 s for f11.
    for (int i = 0; i < 12; ++i) twelve.push_back({"f" + std::to_string(i), 12.0 - i});
    std::string report = format_score_report("x", 3, est(100, 0, twelve));
    // Eleven lines are one headline plus ten rows, so only the ten longest features are listed.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 11);
    EXPECT_NE(report.find("    f9 "), std::string::npos);
    // The trailing space in the search keeps "f1 " from matching inside "f10" or "f11".
    EXPECT_EQ(report.find("    f10 "), std::string::npos);
}

// Standard input read from a file for the length of a test.
struct StdinFrom {
    // Reopens the process's stdin on the file. std::cin's flags are cleared, so an end-of-file
    // left by an earlier case does not fail the next read at once.
    explicit StdinFrom(const std::string& path) {
        EXPECT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);
        std::cin.clear();
    }
    // stdin is pointed back at /dev/null, not at the stream it had before, so later reads see end
    // of input at once.
    ~StdinFrom() {
        std::freopen("/dev/null", "r", stdin);
        std::cin.clear();
    }
};

// confirm_yes_no prints the prompt with " [y/N] " and no newline, then reads one line. It trims
// spaces, tabs and CR, and answers yes only for y or yes in any case. Only the first line counts
// ("y\nn\n" is a yes). Empty input, end of input, "ye" and extra words are all a no.
TEST(main, confirm_yes_no_takes_only_y_and_yes) {
    TempDir dir;
    struct Case {
        std::string input;
        bool want;
    } cases[] = {
        {"y\n", true},    {"  y \n", true},   {"yes\n", true},  {"YES\n", true},
        {"\tY\r\n", true}, {"Yes", true},       {"y\nn\n", true}, {"ye\n", false},
        {"n\n", false},   {"\n", false},       {"", false},       {"yes please\n", false},
        {"\xFF\n", false},
    };
    for (const auto& c : cases) {
        // The answer file is rewritten for each case, and a fresh StdinFrom reopens it, so each
        // read starts at its beginning.
        ASSERT_TRUE(write_file(dir / "answer", c.input).ok());
        StdinFrom in(dir / "answer");
        ::testing::internal::CaptureStdout();
        Result<bool> got = confirm_yes_no("Start the print?");
        // The prompt is checked on every case, including the ones with no input at all.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Start the print? [y/N] ");
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(*got, c.want) << c.input;
    }

    // A failed read is an error, not a no.
    StdinFrom in(dir.path);
    ::testing::internal::CaptureStdout();
    // stdin is a directory here, so the read fails with EISDIR. The function returns an error with
    // the system's text, not false.
    Result<bool> got = confirm_yes_no("Go?");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Go? [y/N] ");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "Is a directory (os error 21)");
}

namespace {

// A binary STL: an empty header, the facet count, then each facet's normal,
// corners and attribute word.
std::string binary_stl(std::uint32_t count, const std::vector<std::array<float, 9>>& facets) {
    // 80 zero bytes of header, then the count as four bytes in the host's byte order. Each facet
    // then takes 12 bytes of zero normal, 36 bytes of corners and 2 zero attribute bytes, 50 bytes
    // in all. The count is written as given, whatever facets.size() is, so the header and the body
    // can be made to disagree.
    std::string out(80, '\0');
    out.append(reinterpret_cast<const char*>(&count), 4);
    for (const auto& f : facets) {
        const float normal[3] = {0, 0, 0};
        out.append(reinterpret_cast<const char*>(normal), sizeof normal);
        out.append(reinterpret_cast<const char*>(f.data()), 9 * sizeof(float));
        // The two attribute bytes close each 50-byte facet record.
        out.append(2, '\0');
    }
    return out;
}

}  // namespace

// Settings and models that would write a harmful file are refused with one
// line, before anything is written.
TEST(main, refuses_what_cannot_print) {
    TempDir dir;
    // A copy in the test's folder, so that an output a refusal failed to stop
    // is seen below and never lands beside the test data.
    const std::string cube = "cube10.stl";
    // copy_file fails when the target exists. The folder is fresh, so the copy is made once per
    // test.
    std::filesystem::copy_file(std::string(QUORVANE_TEST_DATA) + "/models/cube10.stl", dir / cube);
    const float nan = std::nanf("");
    // The two values give facets whose corners are not finite numbers.
    const float inf = HUGE_VALF;
    // A facet with area, used to build files whose only fault is the facet count.
    const std::array<float, 9> good{0, 0, 0, 10, 0, 0, 0, 10, 1};
    // A header that claims no facets and no facets after it: nothing is read at all.
    ASSERT_TRUE(write_file(dir / "none.stl", binary_stl(0, {})).ok());
    // nan.stl: one facet of all NaN and one with an infinite corner. Both count as read, but
    // neither can print.
    ASSERT_TRUE(write_file(dir / "nan.stl", binary_stl(2, {{nan, nan, nan, nan, nan, nan, nan, nan, nan},
                                                           {0, 0, 0, 1, 1, inf, 2, 2, 2}}))
                    .ok());
    // flat.stl: one facet with three corners on a line and one with all corners equal. Neither has
    // any area.
    ASSERT_TRUE(write_file(dir / "flat.stl", binary_stl(2, {{0, 0, 0, 1, 1, 1, 2, 2, 2},
                                                            {5, 5, 5, 5, 5, 5, 5, 5, 5}}))
                    .ok());
    // An OBJ face whose first vertex is NaN, so the one triangle read cannot print.
    ASSERT_TRUE(write_file(dir / "nan.obj", "v nan 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 3\n").ok());
    // Three good facets less 30 bytes: the last 50-byte record is cut to 20, leaving two whole
    // facets against the header's three.
    std::string cut = binary_stl(3, {good, good, good});
    cut.resize(cut.size() - 30);
    ASSERT_TRUE(write_file(dir / "cut.stl", cut).ok());
    // The header says one facet, but two follow, so the body is longer than its count.
    ASSERT_TRUE(write_file(dir / "grown.stl", binary_stl(1, {good, good})).ok());
    // The count adds the triangles read from every input: "none.stl flat.stl" reads 0 plus 2.
    const std::string none =
        "no triangle on the plate can print (2 read): each is flat, with no area, or has a corner "
        "that is not a finite number";
    struct Case {
        Args args;
        std::string error;
    };
    // Each value passes parsing but cannot print. For list values the message names the entry
    // (filaments[0]) or the entry's value ("machine.bed = 0"). The later groups show values above
    // zero that still fail: a feed that rounds to F0, a temperature outside what the heater
    // reaches, a wait longer than a day.
    const Case cases[] = {
        {{cube, "--set", "filament.diameter=0"},
         "filament.diameter = 0 cannot print: it must be a finite number above 0"},
        {{cube, "--set", "filaments=[{\"name\":\"PETG\",\"diameter\":-1.75}]"},
         "filaments[0].diameter = -1.75 cannot print: it must be a finite number above 0"},
        {{cube, "--set", "machine.nozzle=-0.4"},
         "machine.nozzle = -0.4 cannot print: it must be a finite number above 0"},
        {{cube, "--set", "print.speed_outer=0"},
         "print.speed_outer = 0 cannot print: it must be a finite number above 0"},
        {{cube, "--set", "print.accel_travel=-1"},
         "print.accel_travel = -1 cannot print: it must be a finite number above 0"},
        {{cube, "--set", "machine.bed=[256,0]"},
         "machine.bed = 0 cannot print: it must be a finite number above 0"},
        {{cube, "--set", "machine.height=0"},
         "machine.height = 0 cannot print: it must be a finite number above 0"},
        {{cube, "--set", "print.seaport=true", "--set", "print.seaport_speed=0"},
         "print.seaport_speed = 0 cannot print: it must be a finite number above 0"},
        // Each above zero, yet nothing the printer could be given.
        {{cube, "--set", "filament.diameter=1e-170"},
         "filament.diameter = " + fmt_num(1e-170) + " cannot print: its cross-section rounds to nothing"},
        {{cube, "--set", "filament.max_volumetric=0.000001"},
         "filament.max_volumetric = 0.000001 cannot print: it holds the nozzle under 1 mm a minute"},
        {{cube, "--set", "machine.z_step=1e308"},
         "print.layer_height = " + fmt_num(1e308) + " cannot print: it is taller than the machine's 256 mm"},
        // Past what the heaters do, plastic that goes back in, a feed of nothing.
        {{cube, "--set", "filament.nozzle_temp=1000"},
         "filament.nozzle_temp = 1000 cannot print: the nozzle heats to above 0 and at most 300 C"},
        {{cube, "--set", "filament.nozzle_temp=-50"},
         "filament.nozzle_temp = -50 cannot print: the nozzle heats to above 0 and at most 300 C"},
        {{cube, "--set", "filament.nozzle_temp_first=0"},
         "filament.nozzle_temp_first = 0 cannot print: the nozzle heats to above 0 and at most 300 C"},
        {{cube, "--set", "filaments=[{\"name\":\"PETG\",\"nozzle_temp\":300.5}]"},
         "filaments[0].nozzle_temp = 300.5 cannot print: the nozzle heats to above 0 and at most 300 C"},
        {{cube, "--set", "filament.bed_temp=500"},
         "filament.bed_temp = 500 cannot print: the bed heats to 0 to 120 C"},
        {{cube, "--set", "filament.bed_temp_first=-1"},
         "filament.bed_temp_first = -1 cannot print: the bed heats to 0 to 120 C"},
        {{cube, "--set", "print.infill=-1"}, "print.infill = -1 cannot print: it must be 0 or more"},
        {{cube, "--set", "filament.flow_ratio=-1"},
         "filament.flow_ratio = -1 cannot print: it must be a finite number above 0"},
        {{cube, "--set", "filament.flow_ratio=0"},
         "filament.flow_ratio = 0 cannot print: it must be a finite number above 0"},
        {{cube, "--set", "print.speed_infill=1e-9"},
         "print.speed_infill = 0.000000001 cannot print: it rounds to a feed of F0"},
        {{cube, "--set", "print.seaport=true", "--set", "print.seaport_speed=0.008"},
         "print.seaport_speed = 0.008 cannot print: it rounds to a feed of F0"},
        // Waits the printer cannot count.
        {{cube, "--set", "print.min_layer_time=1e9"},
         "print.min_layer_time = 1000000000 cannot print: a wait is at most 86400 s"},
        {{cube, "--set", "print.seaport=true", "--set", "print.seaport_dwell=-5"},
         "print.seaport_dwell = -5 cannot print: it must be 0 or more"},
        {{"none.stl"}, "no triangles found on the plate"},
        {{"none.stl", "flat.stl"}, none},
        {{"nan.stl"}, none},
        {{"flat.stl"}, none},
        {{"flat.stl", "nan.stl"},
         "no triangle on the plate can print (4 read): each is flat, with no area, or has a "
         "corner that is not a finite number"},
        {{"nan.obj"},
         "no triangle on the plate can print (1 read): each is flat, with no area, or has a "
         "corner that is not a finite number"},
        {{"cut.stl"}, "binary STL truncated: the header says 3 facets, the file holds 2"},
        {{"grown.stl"}, "binary STL longer than its count: the header says 1 facets, the file holds 2"},
    };
    // Each refusal exits 1 with one line on stderr and nothing on stdout. args.back() labels a
    // failure, because the input comes first in some cases and last in others.
    for (const Case& c : cases) {
        ProgramRun r = run_program(c.args, dir.path);
        EXPECT_EQ(r.code, 1) << c.args.back();
        EXPECT_EQ(r.err, "quorvane: " + c.error + "\n") << c.args.back();
        EXPECT_EQ(r.out, "") << c.args.back();
    }
    // Nothing was written: no output, no temporary file.
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
        // The inputs here are .stl and .obj files, so any name holding "gcode" or ".tmp" is an
        // output or a leftover temporary file.
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find("gcode"), std::string::npos) << name;
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
    // Without seaport its push-off speed plays no part.
    EXPECT_EQ(run_program({cube, "--set", "print.seaport_speed=0", "-o", "out.gcode"}, dir.path).code, 0);
    // The edges of what the heaters do still print.
    EXPECT_EQ(run_program({cube, "--set", "filament.nozzle_temp=300", "--set", "filament.bed_temp=0",
                           "--set", "filament.bed_temp_first=120", "--set", "print.infill=0", "-o", "out.gcode"},
                          dir.path)
                  .code,
              0);
}

// Settings that no value check names can still put a move off the machine:
// whatever the setting, no such file is written, not even with --force, and
// the refusal names the move and the setting behind it.
TEST(main, no_file_has_a_move_off_the_machine) {
    // Every case must exit 1 and leave no out.gcode or out.3mf, including the one run with
    // --force.
    TempDir dir;
    const std::string cube = std::string(QUORVANE_TEST_DATA) + "/models/cube10.stl";
    // A 200 x 200 x 2 mm slab, so a 30 mm brim around it reaches past the bed, as that case's tail
    // shows.
    ASSERT_TRUE(write_file(dir / "slab.stl", write_binary_stl(test_shapes::box(0, 0, 0, 200, 200, 2).triangles)).ok());
    const std::string head = "quorvane: refusing to write this file: the move \"";
    struct Case {
        Args args;
        std::string what;  // the middle of the refusal
        std::string tail;  // its end
    };
    // A plain slice first writes part.gcode, the g-code used below as a re-slice input.
    ASSERT_EQ(run_program({cube, "-o", "part.gcode"}, dir.path).code, 0);
    // The z-hop tail is shared by three cases: a g-code output, a project and a re-slice.
    const std::string hop = ", above the 256 mm build height; filament.z_hop = 300 lifts it there\n";
    // The full refusal quotes the move itself, so each case fixes only a middle piece and the end
    // of the message.
    const Case cases[] = {
        {{cube, "--set", "filament.z_hop=300", "-o", "out.gcode"}, "\" on layer 1 moves to Z 300.", hop},
        {{"slab.stl", "--set", "print.brim=30", "-o", "out.gcode"}, "\" on layer 1 ",
         " mm bed; print.brim = 30 puts it there\n"},
        {{cube, "--set", "print.fuzzy_skin=1000", "--force", "-o", "out.gcode"}, "\" on layer 1 ",
         " mm bed; print.fuzzy_skin = 1000 throws it there\n"},
        // A project holds the same G-code; a re-sliced file gets the same check.
        {{cube, "--set", "filament.z_hop=300", "-o", "out.3mf"}, "\" on layer 1 moves to Z 300.", hop},
        {{"part.gcode", "--set", "filament.z_hop=300", "-o", "out.gcode"}, "\" on layer 1 moves to Z 300.", hop},
    };
    for (const Case& c : cases) {
        ProgramRun r = run_program(c.args, dir.path);
        // args[2] labels each case: the first --set word, or "-o".
        EXPECT_EQ(r.code, 1) << c.args[2];
        EXPECT_EQ(r.out, "") << c.args[2];
        // Every refusal opens with the same head, whichever setting moved the toolhead.
        EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.what), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.ends_with(c.tail)) << r.err;
        // Both possible outputs are checked after every case, so a refusal that had already
        // written either file fails here.
        EXPECT_FALSE(std::filesystem::exists(dir / "out.gcode"));
        EXPECT_FALSE(std::filesystem::exists(dir / "out.3mf"));
    }
    // The maker's filament-change text parks at the cutter and wipes off the
    // bed on purpose: a plate that changes filament is still written.
    ProgramRun two = run_program({cube, cube, "--set", "print.object_filaments=[1,2]", "--set",
                                  "filaments=[{\"name\":\"PLA\"},{\"name\":\"PETG\"}]", "-o", "out.gcode"},
                                 dir.path);
    // Two copies of the cube on two filaments must still be written despite the off-plate moves of
    // the change.
    EXPECT_EQ(two.code, 0) << two.err;
    // The TOOL_CHANGE marker proves this plate really changed filament, so the pass is not from a
    // plate without a change.
    EXPECT_NE(slurp(dir / "out.gcode").find("; TOOL_CHANGE"), std::string::npos);
}

// Values the checks let through can still overflow on their way to the
// file (a hair-thin filament's E per mm, a flush feed of an endless flow);
// no word of the G-code may then read inf or nan.
TEST(main, the_written_gcode_holds_no_inf_or_nan) {
    TempDir dir;
    const std::string cube = std::string(QUORVANE_TEST_DATA) + "/models/cube10.stl";
    // Each setting passes the value checks yet pushes a number toward overflow: a tiny filament
    // diameter and a huge flow limit.
    for (const char* set : {"filament.diameter=1e-150", "filament.max_volumetric=1e308"}) {
        // out.gcode is overwritten by the second run, and each run is checked right after it.
        ASSERT_EQ(run_program({cube, "--set", set, "-o", "out.gcode"}, dir.path).code, 0) << set;
        // Lowercasing first lets the two lowercase searches catch "Inf", "NaN" and every other mix
        // of cases.
        std::istringstream in(ascii_lower(slurp(dir / "out.gcode")));
        std::string line;
        while (std::getline(in, line)) {
            // Only the command before ';' is checked, so comment text that happens to hold these
            // letters cannot fail the test.
            line = line.substr(0, line.find(';'));
            for (std::string_view bad : {"inf", "nan"})
                EXPECT_EQ(line.find(bad), std::string::npos) << set << ": " << line;
        }
    }
}

TEST(main, value_check_notes_come_before_the_server) {
    TempDir dir;
    // first_layer_height = 0.9 draws a value note, and --serve asks for the server after it.
    ProgramRun r = run_program({"--set", "print.first_layer_height=0.9", "--serve"}, dir.path);
    EXPECT_EQ(r.code, 1);
    // stderr starts with a note, so the value checks run and print before the server starts.
    EXPECT_EQ(r.err.rfind("  note: ", 0), 0u) << r.err;
    // No front-end folder here, so the start fails after the notes.
    const std::string tail = "quorvane: no front end at web\n";
    ASSERT_GT(r.err.size(), tail.size());
    // The run ends with the start failure, after the notes.
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
}

TEST(main, nozzle_line_then_the_value_notes_in_field_order) {
    // Both layer heights are capped at 0.15 by the rescale, then snapped to
    // 0.16 and brought down to 0.12 by the checks.
    TempDir dir;
    // The folder holds no part.stl, so the run fails later on. Only the opening lines of stderr
    // are compared.
    ProgramRun r = run_program({"--nozzle", "0.2", "part.stl"}, dir.path);
    const std::string over =
        " 0.15 is over the 0.14 mm a 0.2 mm nozzle can lay; using 0.12. The printer refuses the "
        "file otherwise, and reports it as the nozzle being inconsistent\n";
    // Worked: 0.4 to 0.2 mm gives the 0.50 scale in the first line. The two notes then follow in
    // field order, layer_height before first_layer_height, with the same text.
    const std::string want = "  nozzle 0.4 -> 0.2 mm, bead widths scaled by 0.50, layer 0.15 mm\n"
                             "  note: layer_height" + over +
                             "  note: first_layer_height" + over;
    // Comparing only the start of stderr leaves free whatever error the missing part.stl adds
    // later.
    EXPECT_EQ(r.err.substr(0, want.size()), want) << r.err;
}

// No output, derived or named with -o, may be one of the user's inputs: the
// files themselves are compared, so links and other spellings are caught.
TEST(main, outputs_never_overwrite_inputs) {
    TempDir dir;
    // These files hold "keep me" and must still hold it after every refused run.
    for (const char* name : {"old.gcode", "model.3mf", "part.stl", "tower.gcode"})
        ASSERT_TRUE(write_file(dir / name, "keep me").ok());
    // cfg.gcode holds "{}", a profile saved under a .gcode name, so a derived g-code output can
    // clash with it.
    ASSERT_TRUE(write_file(dir / "cfg.gcode", "{}").ok());
    // alias.gcode links to old.gcode, so comparing names alone would miss that both are the same
    // file.
    ASSERT_EQ(::symlink("old.gcode", (dir / "alias.gcode").c_str()), 0);
    // sub exists, so "sub/../tower.gcode" resolves to tower.gcode.
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
    struct Case {
        Args args;
        std::string error;
    };
    // A derived output clash says "would overwrite … name the output with -o". A named one says
    // "is the input … name a different output". A clash with the profile file says "is the
    // profile". In "-o model.gcode model.3mf --send" the send turns the named .gcode into
    // model.3mf, so the derived wording applies.
    const Case cases[] = {
        {{"old.gcode"},
         "the output old.gcode would overwrite the input old.gcode; name the output with -o"},
        {{"model.3mf", "--send"},
         "the output model.3mf would overwrite the input model.3mf; name the output with -o"},
        {{"./model.3mf", "--send"},
         "the output ./model.3mf would overwrite the input ./model.3mf; name the output with -o"},
        {{"-o", "model.gcode", "model.3mf", "--send"},
         "the output model.3mf would overwrite the input model.3mf; name the output with -o"},
        {{"tower.gcode", "--tower"},
         "the output tower.gcode would overwrite the input tower.gcode; name the output with -o"},
        // The profile file is an input too.
        {{"cfg.stl", "-c", "cfg.gcode"},
         "the output cfg.gcode would overwrite the input cfg.gcode; name the output with -o"},
        {{"part.stl", "--tower", "-o", "part.gcode"},
         "the part's STL part.stl would overwrite the input part.stl; name a different output with -o"},
        // Named with -o.
        {{"old.gcode", "-o", "old.gcode"},
         "the output old.gcode is the input old.gcode; name a different output with -o"},
        {{"model.3mf", "-o", "model.3mf", "--send"},
         "the output model.3mf is the input model.3mf; name a different output with -o"},
        {{"cfg.stl", "-c", "cfg.gcode", "-o", "cfg.gcode"},
         "the output cfg.gcode is the profile cfg.gcode; name a different output with -o"},
        {{"old.gcode", "-o", "alias.gcode"},
         "the output alias.gcode is the input old.gcode; name a different output with -o"},
        {{"part.stl", "tower.gcode", "-o", "sub/../tower.gcode"},
         "the output sub/../tower.gcode is the input tower.gcode; name a different output with -o"},
        {{"part.stl", "--cookie", "-o", "part.gcode"},
         "the part's STL part.stl would overwrite the input part.stl; name a different output with -o"},
    };
    for (const auto& c : cases) {
        ProgramRun r = run_program(c.args, dir.path);
        // Every clash is refused with exit 1 and the exact one-line message, before anything is
        // sliced or written.
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "quorvane: " + c.error + "\n");
    }
    // The contents are read after all cases, so no refused run touched any input.
    for (const char* name : {"old.gcode", "model.3mf", "part.stl", "tower.gcode"})
        EXPECT_EQ(slurp(dir / name), "keep me") << name;
    // The profile file keeps its "{}" as well.
    EXPECT_EQ(slurp(dir / "cfg.gcode"), "{}");
}

namespace {

// Runs the program in `cwd` under a file-size limit of `limit` bytes, with
// SIGXFSZ ignored (so that an over-long write fails as a full disk would) or
// left as the shell leaves it (the program must then ignore it itself).
// Returns the exit code.
int run_under_size_limit(const Args& args, const std::string& cwd, rlim_t limit, bool ignore_signal) {
    // argv starts with the binary's path, as execv expects in argv[0].
    std::vector<std::string> words{QUORVANE_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // w.data() gives writable char pointers into words, which live until execv replaces the child.
    // The list ends with a null pointer.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // In the child, stdout and stderr both go to /dev/null, so nothing the program prints
        // reaches the test's output.
        const int null = ::open("/dev/null", O_WRONLY);
        // Exit codes 100 and 101 mark a failure to set up the child (open or chdir, then execv),
        // so they never pass for the program's own 1.
        if (null < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(100);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // The soft and hard limits are both set to `limit`, so the program cannot raise its own
        // file-size limit.
        const rlimit rl{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        // With SIG_IGN a write past the limit fails with EFBIG. With SIG_DFL the signal ends the
        // process unless the program ignores it itself, and a run ended that way returns -1 here.
        std::signal(SIGXFSZ, ignore_signal ? SIG_IGN : SIG_DFL);
        ::execv(argv[0], argv.data());
        ::_exit(101);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A signal death gives -1, which never matches an expected exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The names in a folder, sorted.
std::vector<std::string> folder_names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // Sorting makes two listings comparable whatever order the directory yields.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Every output is written whole beside its place and renamed over it: a
// write cut short leaves the previous file byte for byte, and no stray file.
TEST(main, a_failed_write_leaves_the_old_output_whole) {
    TempDir dir;
    const std::string model = std::string(QUORVANE_TEST_DATA) + "/models/cube10.stl";
    // The marker content each output holds before the run, to be found unchanged afterwards.
    const std::string old = "; the previous good file\n";
    struct Case {
        Args args;
        std::vector<const char*> outputs;  // each holding `old` before the run
    };
    // The gauge case has two outputs, its STL and its g-code, and both start out holding `old`.
    const Case cases[] = {
        {{model, "-o", "keep.gcode"}, {"keep.gcode"}},
        {{model, "-o", "keep.3mf"}, {"keep.3mf"}},
        {{"--gauge", "-o", "keep.gcode"}, {"keep.gcode", "keep.stl"}},
    };
    for (const Case& c : cases) {
        // Each case runs twice, once ignoring the signal and once leaving the default, and both
        // must end with exit 1.
        for (const bool ignore_signal : {true, false}) {
            // The folder is emptied between runs, so one run's files do not mask the next run's
            // leftovers.
            std::system(("rm -f " + shell_quote(dir.path) + "/*").c_str());
            for (const char* name : c.outputs) ASSERT_TRUE(write_file(dir / name, old).ok());
            const std::vector<std::string> before = folder_names(dir.path);
            // The limit is 8192 bytes per file. The sliced output exceeds it, so its write fails
            // partway.
            EXPECT_EQ(run_under_size_limit(c.args, dir.path, 8192, ignore_signal), 1) << c.args[0];
            // Each output still holds `old` byte for byte.
            for (const char* name : c.outputs) EXPECT_EQ(slurp(dir / name), old) << name;
            // The sorted listing must match exactly, so no temporary file is left beside the
            // outputs.
            EXPECT_EQ(folder_names(dir.path), before) << c.args[0] << " " << ignore_signal;
        }
    }
}

// A rename would replace a link or a pipe named as the output: the link is
// written through and keeps pointing at its file, which keeps its mode, and
// the pipe gets the bytes.
TEST(main, an_output_through_a_link_or_into_a_pipe_stays_what_it_is) {
    TempDir dir;
    const std::string model = std::string(QUORVANE_TEST_DATA) + "/models/cube10.stl";
    // real.gcode gets the unusual mode 0600, so a file replaced by a new one with the default mode
    // would show.
    ASSERT_TRUE(write_file(dir / "real.gcode", "old").ok());
    ASSERT_EQ(::chmod((dir / "real.gcode").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("real.gcode", (dir / "link.gcode").c_str()), 0);
    // The output is named through the link, and the slice must succeed.
    ASSERT_EQ(run_program({model, "-o", "link.gcode"}, dir.path).code, 0);
    struct stat st;
    // lstat looks at the link itself, so it must still be a link after the write.
    ASSERT_EQ(::lstat((dir / "link.gcode").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat((dir / "real.gcode").c_str(), &st), 0);
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string sliced = slurp(dir / "real.gcode");
    // real.gcode now holds a real slice, and that slice is the reference for the pipe below.
    EXPECT_NE(sliced.find("; FEATURE: Outer wall"), std::string::npos);

    // A named pipe stands where the output goes, so the write must go into it and not replace it.
    ASSERT_EQ(::mkfifo((dir / "pipe.gcode").c_str(), 0600), 0);
    // The reader runs beside the program and is waited for, so the pipe is
    // read to its end before it is looked at; the bound only keeps a reader
    // whose pipe was replaced from waiting forever.
    const std::string cmd = "cd " + shell_quote(dir.path) + " && (timeout 60 cat pipe.gcode >piped & " +
                            shell_quote(QUORVANE_BINARY) + " " + shell_quote(model) +
                            " -o pipe.gcode >/dev/null 2>&1; rc=$?; wait; exit $rc)";
    // The shell runs cat in the background, reading the pipe into "piped", then runs the program
    // writing into it. It keeps the program's status, waits for cat, and exits with that status.
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // After the run, pipe.gcode is still a FIFO.
    ASSERT_EQ(::lstat((dir / "pipe.gcode").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // The bytes that cat read equal the earlier slice of the same model.
    EXPECT_EQ(slurp(dir / "piped"), sliced);
    std::vector<std::string> names = folder_names(dir.path);
    // No name with ".tmp" remains once the pipe is written.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.find(".tmp") != std::string::npos; }),
              0);
}

// An output that is a folder is refused before anything is sliced.
TEST(main, an_output_folder_is_refused_before_slicing) {
    TempDir dir;
    const std::string cube = std::string(QUORVANE_TEST_DATA) + "/models/cube10.stl";
    std::system(("mkdir -p " + shell_quote(dir / "sub")).c_str());
    // "sub" exists as a folder, and "sub/" and "missing/" end in a slash, so all three are folder
    // names even where none exists.
    for (const char* out : {"sub", "sub/", "missing/"}) {
        ProgramRun r = run_program({cube, "-o", out}, dir.path);
        EXPECT_EQ(r.code, 1) << out;
        EXPECT_EQ(r.out, "") << out;
        // Each refusal repeats the output name as given, slash included.
        EXPECT_EQ(r.err, std::string("quorvane: the output ") + out + " is a folder; name a file with -o\n");
    }
    // sub stays empty, and missing is never created.
    EXPECT_EQ(folder_names(dir / "sub").size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// check_derived_outputs is called in-process with full paths. Each demonstration part given -o
// part.gcode would save its STL as part.stl, which is the input.
TEST(main, demonstration_parts_never_save_their_stl_over_an_input) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir / "part.stl", "keep me").ok());
    for (const char* part : {"--gauge", "--lyre", "--ripple", "--gauze", "--tower", "--cookie"}) {
        // dir / "part.stl" yields a std::string here, and the expected message is built from it
        // too.
        CliOptions o = parse_ok({dir / "part.stl", part, "-o", dir / "part.gcode"});
        Status s = check_derived_outputs(o);
        ASSERT_FALSE(s.ok()) << part;
        EXPECT_EQ(s.error(), "the part's STL " + (dir / "part.stl") + " would overwrite the input " +
                                 (dir / "part.stl") + "; name a different output with -o")
            << part;
    }
}

// Each model format, and a two-model plate, must slice to a file framed by the header and end
// markers. The run prints a headline naming the first input with the summed triangles and objects,
// then the "wrote" line, then a STATS_JSON record.
TEST(main, slices_model_files_to_gcode) {
    TempDir dir;
    const std::string models = std::string(QUORVANE_TEST_DATA) + "/models/";
    // The stats keys in the order they must appear in the record.
    const char* keys[] = {"source", "triangles", "objects", "layers", "size", "moves", "grams",
                          "filament_mm", "secs", "cruise_fraction", "extrude_mm", "travel_mm",
                          "spiralled_layers", "collisions", "makeup_mm3", "ms_slice", "ms_walls",
                          "ms_fill", "ms_emit", "ms_total", "per_feature", "notes"};
    struct Case {
        Args inputs;
        std::string headline;
    };
    const Case cases[] = {
        {{"cube10.stl"}, "quorvane  cube10.stl  12 tris in 1 object(s) -> "},
        {{"cube10.obj"}, "quorvane  cube10.obj  12 tris in 1 object(s) -> "},
        {{"cube10.3mf"}, "quorvane  cube10.3mf  12 tris in 1 object(s) -> "},
        {{"cube10.stl", "cube10.obj"}, "quorvane  cube10.stl  24 tris in 2 object(s) -> "},
    };
    for (const Case& c : cases) {
        Args args;
        // Inputs are given as full data paths, while the output stays a bare name inside the
        // temporary folder.
        for (const std::string& in : c.inputs) args.push_back(models + in);
        args.insert(args.end(), {"-o", "out.gcode"});
        ProgramRun r = run_program(args, dir.path);
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string gcode = slurp(dir / "out.gcode");
        EXPECT_EQ(gcode.rfind("; HEADER_BLOCK_START\n", 0), 0u);
        const std::string tail = "\nM73 P100 R0\n; EXECUTABLE_BLOCK_END\n";
        ASSERT_GE(gcode.size(), tail.size());
        // The file must end with the closing progress line and the end marker.
        EXPECT_EQ(gcode.substr(gcode.size() - tail.size()), tail);
        EXPECT_EQ(r.out.rfind(c.headline, 0), 0u) << r.out;
        // The "wrote" line must come right before the record, joined by one newline.
        const std::size_t wrote = r.out.find("\n  wrote out.gcode\nSTATS_JSON={");
        ASSERT_NE(wrote, std::string::npos) << r.out;
        // 11 is the length of "STATS_JSON=". The record runs from there to the end of stdout.
        std::string record = r.out.substr(r.out.find("STATS_JSON=") + 11);
        ASSERT_EQ(record.back(), '\n');
        record.pop_back();
        EXPECT_TRUE(parse_json(record).ok()) << record;
        // Each key is searched from where the previous one was found, so a key that is missing or
        // out of order fails.
        std::size_t at = 0;
        for (const char* key : keys) {
            std::size_t next = record.find(std::string("\"") + key + "\":", at);
            ASSERT_NE(next, std::string::npos) << key;
            at = next;
        }
    }
}

TEST(main, seaport_prints_model_files_one_after_another) {
    TempDir dir;
    const std::string models = std::string(QUORVANE_TEST_DATA) + "/models/";
    // machine.hotend_lead_y is set, so seaport has a measured hot end and does not refuse.
    ProgramRun r = run_program({models + "cube10.stl", models + "cube10.obj", "-o", "out.gcode",
                                "--set", "print.seaport=true", "--set", "machine.hotend_lead_y=10"},
                               dir.path);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("quorvane  cube10.stl  24 tris in 2 object(s) -> ", 0), 0u) << r.out;
    // The seaport note comes right before the "wrote" line and names the two parts and the minutes
    // spent cooling and reheating.
    EXPECT_NE(r.out.find("\n  note: seaport: 2 parts printed consecutively, each pushed off the "
                         "plate by the toolhead body; 8 min of that is the plate and nozzle "
                         "cooling for the push and heating back up after it\n  wrote out.gcode\n"),
              std::string::npos)
        << r.out;
    const std::string gcode = slurp(dir / "out.gcode");
    EXPECT_EQ(gcode.rfind("; HEADER_BLOCK_START\n", 0), 0u);
    // There is one header, so both parts are in one file.
    EXPECT_EQ(gcode.find("; HEADER_BLOCK_START", 1), std::string::npos);
    const std::size_t eject = gcode.find("; ===== seaport: eject the finished part =====\n");
    const std::size_t end = gcode.find("; ===== seaport end =====\n");
    ASSERT_NE(eject, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // The second part starts at its first layer, right after the eject block
    // and the five lines that bring the nozzle over the plate to it.
    EXPECT_EQ(gcode.compare(end + 26, 40, "; -- over the plate to the next part --\n"), 0);
    const std::size_t first = gcode.find(";LAYER:1\n; layer num/total_layer_count: 1/", end);
    ASSERT_NE(first, std::string::npos);
    // end + 26 skips the end marker, whose line is 26 bytes with its newline. Five newlines then
    // separate it from the second part's first layer.
    EXPECT_EQ(std::count(gcode.begin() + end + 26, gcode.begin() + first, '\n'), 5);
    // No eject block follows the end marker, so only one eject is written, before it.
    EXPECT_EQ(gcode.find("seaport: eject", end), std::string::npos);

    // Without a measured hot end nothing is written.
    r = run_program({models + "cube10.stl", models + "cube10.obj", "-o", "refused.gcode", "--set",
                     "print.seaport=true"},
                    dir.path);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("quorvane: object 1: seaport does not know how far the hot end", 0), 0u);
    // refused.gcode reads back empty, so the refusal came before any write.
    EXPECT_EQ(slurp(dir / "refused.gcode"), "");
}

TEST(main, a_model_that_cannot_be_read_ends_the_run) {
    TempDir dir;
    ProgramRun r = run_program({"missing.stl", "-o", "out.gcode"}, dir.path);
    // A missing model ends the run before any output file is opened.
    EXPECT_EQ(r.code, 1);
    // The system's refusal names the file.
    EXPECT_EQ(r.err, "quorvane: missing.stl: No such file or directory (os error 2)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slurp(dir / "out.gcode"), "");
    // Two g-code inputs are refused, because re-slicing takes exactly one file.
    r = run_program({"a.gcode", "b.gcode"}, dir.path);
    EXPECT_EQ(r.err, "quorvane: re-slicing takes one g-code file\n");
}

// finish_slice is called in-process with a hand-made result reporting two collisions. It prints
// the slice report either way. It refuses to write while collisions are counted and force is off,
// and with force it writes the g-code and prints the "wrote" line and the STATS_JSON record.
TEST(main, refuses_a_file_through_standing_plastic_unless_forced) {
    TempDir dir;
    CliOptions o;
    o.out = dir / "out.gcode";
    const Config config = make_default_config();
    SliceOutput out;
    out.gcode = "G1 X1\n";
    out.stats.source = "plate.stl";
    // Two collisions become "2 job(s)" in the refusal.
    out.stats.collisions = 2;

    testing::internal::CaptureStdout();
    Status refused = finish_slice(o, config, out);
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "refusing to write this file: 2 job(s) drive the toolhead through plastic that is "
              "already standing, which is what breaks a nozzle.\n\nSlope mode is the usual cause "
              "on a plate of several objects, because its tilted pass is only checked against its "
              "own island. Try --set print.slope=false.\n\nPass --force to write it anyway");
    // The report is printed even when the write is refused.
    EXPECT_EQ(printed, format_slice_report(out.stats));
    // No output file exists after the refusal.
    EXPECT_FALSE(std::ifstream(o.out).good());

    o.force = true;
    testing::internal::CaptureStdout();
    Status forced = finish_slice(o, config, out);
    printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(forced.ok()) << forced.error();
    // With force the file holds exactly the g-code given.
    EXPECT_EQ(slurp(o.out), "G1 X1\n");
    // The record starts with the source name, right after the "wrote" line.
    EXPECT_NE(printed.find("  wrote " + o.out + "\nSTATS_JSON={\"source\":\"plate.stl\""),
              std::string::npos);

    // A failed write names the path and the system's reason.
    o.out = dir / "no/such/folder/out.gcode";
    // The folder does not exist, so the write fails. The error is the path, a colon and the
    // system's text with its error number.
    Status failed = finish_slice(o, config, out);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), o.out + ": No such file or directory (os error 2)");
}

// Each demonstration run prints its description lines, with the STL it wrote, before the report.
// The report then begins with the program's headline, and the g-code is written under the derived
// name.
TEST(main, demonstration_parts_describe_save_and_slice) {
    TempDir dir;
    struct Case {
        Args args;
        std::string lines;  // stdout before the report
        const char* stl;    // the part's STL, or null
        const char* out;
    };
    // "--lyre --tower" describes the lyre but saves under the tower names, the same names the
    // positional cases derive for that pair.
    const Case cases[] = {
        {{"--lyre"},
         "  lyre  88 x 30 mm at the bed, 50 mm tall\n"
         "  one island to 7 mm, then two 34 mm apart against the 23 mm the head needs: 43 mm of "
         "lead\n  wrote lyre.stl\n",
         "lyre.stl", "lyre.gcode"},
        {{"--lyre", "--tower"},
         "  lyre  88 x 30 mm at the bed, 50 mm tall\n"
         "  one island to 7 mm, then two 34 mm apart against the 23 mm the head needs: 43 mm of "
         "lead\n  wrote tower.stl\n",
         "tower.stl", "tower.gcode"},
        {{"--tower", "--set", "print.object_gap=39.99"},
         "  tower  24 x 24 mm at the bed, 51 mm tall\n  wrote tower.stl\n"
         "  note: object_gap is 40 mm; the head reaches 20 mm, so the two towers                "
         "      will be held in lockstep. Pass --set print.object_gap=40 to see the step-down\n",
         "tower.stl", "tower.gcode"},
        {{"--tower", "--set", "print.object_gap=40"},
         "  tower  24 x 24 mm at the bed, 51 mm tall\n  wrote tower.stl\n", "tower.stl",
         "tower.gcode"},
        {{"--tower", "--set", "print.seaport=true", "--set", "machine.hotend_lead_y=10"},
         "  tower  24 x 24 mm at the bed, 51 mm tall\n  wrote tower.stl\n"
         "  seaport: two copies, the first swept off before the second starts\n",
         "tower.stl", "tower.gcode"},
        {{"--ripple", "--set", "print.seaport=true", "--set", "machine.hotend_lead_y=10"},
         "  ripple  60 mm across, 10.13 mm tall, 3 flanks at 12 degrees, crest to trough 2.13 "
         "mm\n  planar stair tread at 0.28 mm layers: 1.32 mm\n  wrote ripple.stl\n"
         "  seaport: two copies, the first swept off before the second starts\n",
         "ripple.stl", "ripple.gcode"},
        {{"--ripple"},
         "  ripple  60 mm across, 10.13 mm tall, 3 flanks at 12 degrees, crest to trough 2.13 "
         "mm\n  planar stair tread at 0.28 mm layers: 1.32 mm\n  wrote ripple.stl\n",
         "ripple.stl", "ripple.gcode"},
        {{"--gauge"},
         "  slope gauge  60 x 40 x 19.5 mm, surface sweeping 3 to 35 degrees\n"
         "  planar stair tread at 0.28 mm layers: 5.34 mm at the low end, 0.40 mm at the high "
         "end\n  wrote slope_gauge.stl\n",
         "slope_gauge.stl", "slope_gauge.gcode"},
        {{"--gauze", "--set", "print.seaport=true"},
         describe_gauze(make_default_config().print) + "\n  wrote gauze.stl\n" +
             "  seaport: declined, a lattice panel folds rather than slides\n",
         "gauze.stl", "gauze.gcode"},
        {{"--cookie"}, build_cookie_recipe() + "  wrote cookie.stl\n", "cookie.stl", "cookie.gcode"},
    };
    for (const Case& c : cases) {
        // The folder is emptied before each run, so the file checks see only this run's output.
        std::system(("rm -f " + shell_quote(dir.path) + "/*").c_str());
        ProgramRun r = run_program(c.args, dir.path);
        ASSERT_EQ(r.code, 0) << c.args[0] << r.err;
        EXPECT_EQ(r.out.substr(0, c.lines.size()), c.lines) << c.args[0];
        // The report headline must begin right after the description lines.
        EXPECT_EQ(r.out.compare(c.lines.size(), 10, "quorvane  "), 0) << r.out;
        if (c.stl) {
            // A part that names an STL must have written it with content.
            EXPECT_FALSE(slurp(dir / c.stl).empty()) << c.stl;
        }
        EXPECT_NE(r.out.find(std::string("\n  wrote ") + c.out + "\n"), std::string::npos);
        EXPECT_FALSE(slurp(dir / c.out).empty());
    }
}

TEST(main, demonstration_part_failures) {
    TempDir dir;
    // A print setting that this part refuses, so nothing is written and stdout stays empty.
    ProgramRun r = run_program({"--cookie", "--set", "print.no_fun=true"}, dir.path);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quorvane: Take the stick out of your ass first to use this feature\n");

    // A part the slice refuses leaves no STL of its own behind.
    r = run_program({"--lyre", "--set", "print.seaport=true"}, dir.path);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("quorvane: object 1: seaport does not know", 0), 0u) << r.err;
    for (const std::string& name : folder_names(dir.path)) EXPECT_EQ(name.find("lyre"), std::string::npos) << name;

    // An STL that cannot be written is reported and the slice goes on.
    std::system(("mkdir -p " + shell_quote(dir / "out") + " " + shell_quote(dir / "tower.stl")).c_str());
    // tower.stl is a folder here, so saving the STL fails with EISDIR. That failure is printed on
    // stderr as a note-style line, and the slice still writes tower.gcode with exit 0.
    r = run_program({"--tower", "-o", "tower.gcode"}, dir.path);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.rfind("  could not write tower.stl: Is a directory (os error 21)\n", 0), 0u)
        << r.err;
    EXPECT_FALSE(slurp(dir / "tower.gcode").empty());
}

TEST(main, a_3mf_output_is_a_project) {
    TempDir dir;
    const std::string model = std::string(QUORVANE_TEST_DATA) + "/models/cube10.stl";
    // A .3MF output in capitals still produces a project.
    ProgramRun r = run_program({model, "-o", "Part.3MF"}, dir.path);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\n  wrote Part.3MF\nSTATS_JSON={"), std::string::npos);
    // An output name that is no valid text names the plate "quorvane".
    ProgramRun odd = run_program({model, "-o", "\xff.3mf"}, dir.path);
    ASSERT_EQ(odd.code, 0) << odd.err;
    // The shell's printf rebuilds the raw byte for the file name, and grep checks the fixed plate
    // name inside slice_info.config.
    EXPECT_EQ(std::system(("cd " + shell_quote(dir.path) +
                           " && unzip -p \"$(printf '\\377').3mf\" Metadata/slice_info.config | grep -q "
                           "'name=\"quorvane\"'").c_str()),
              0);
    const std::string bytes = slurp(dir / "Part.3MF");
    ASSERT_GE(bytes.size(), 4u);
    // The file opens with a zip local-file header, so the output is a zip archive whatever the
    // case of its extension.
    EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
    // unzip is installed with the build's packages.
    EXPECT_EQ(std::system(("cd " + shell_quote(dir.path) + " && unzip -tq Part.3MF >/dev/null").c_str()), 0);
    // A valid name gives the plate the output's stem, "Part".
    EXPECT_EQ(std::system(("cd " + shell_quote(dir.path) +
                           " && unzip -p Part.3MF Metadata/slice_info.config | grep -q "
                           "'name=\"Part\"'").c_str()),
              0);
}
