// The slice report and the STATS_JSON record, on hand-made statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json.hpp"
#include "main.hpp"

namespace {

// The numbers show rounding in the report: 12.4 ms prints as 12, 3.5 ms as 4, 2300.6 mm as 2301,
// 1234 ms total as 1.23 s, 125.9 s as 2m05s, and a cruise fraction of 0.625 as 62%.
SliceStats sample_stats() {
    SliceStats st;
    st.source = "cube.stl";
    st.triangles = 12;
    st.objects = 1;
    st.layers = 100;
    st.size = {20.0, 20.0, 20.0};
    st.moves = 4321;
    st.grams = 3.14159;
    st.filament_mm = 1042.5;
    st.secs = 125.9;
    st.cruise_fraction = 0.625;
    st.extrude_mm = 15000.4;
    st.travel_mm = 2300.6;
    st.ms_slice = 12.4;
    st.ms_walls = 3.5;
    st.ms_fill = 1000.0;
    st.ms_emit = 123456.0;
    st.ms_total = 1234.0;
    return st;
}

}  // namespace

// The sample carries no make-up volume, no spiralled layers and no notes, so the report is exactly
// four lines.
TEST(main_report, four_lines_without_makeup_helix_or_notes) {
    EXPECT_EQ(format_slice_report(sample_stats()),
              "quorvane  cube.stl  12 tris in 1 object(s) -> 100 layers  (20.00 x 20.00 x 20.00 mm)\n"
              "  slice     12 ms   walls      4 ms   fill   1000 ms   emit 123456 ms   total 1.23 s\n"
              "  path 15000 mm extrude + 2301 mm travel   3.14 g   4321 moves\n"
              "  estimate 2m05s at 100%   62% of it at the commanded feedrate\n");
}

TEST(main_report, optional_lines_and_notes) {
    SliceStats st = sample_stats();
    // Zero objects still reads "1 object(s)" in the report.
    st.objects = 0;
    st.makeup_mm3 = 1000.0;
    st.spiralled_layers = 7;
    st.notes = {"first note", "second  note"};
    std::string r = format_slice_report(st);
    EXPECT_NE(r.find(" tris in 1 object(s) "), std::string::npos);
    // The make-up and helix lines sit between the path line and the estimate; 1000.0 mm3 of
    // make-up is shown as 1.240 g.
    EXPECT_NE(r.find("\n  short fill make-up 1000.0 mm3 (1.240 g) put back into widened beads\n"
                     "  7 layers printed as one continuous helix\n"
                     "  estimate 2m05s"),
              std::string::npos);
    // The two note lines together are exactly 40 characters, and the double space inside the
    // second note survives.
    EXPECT_EQ(r.substr(r.size() - 40), "  note: first note\n  note: second  note\n");
}

// The estimate uses whole seconds: 59.99 shows as 0m59s, NaN as 0m00s, and -61 splits into -1
// minute and -1 second.
TEST(main_report, estimate_minutes_from_whole_seconds) {
    struct Case {
        double secs;
        const char* shown;
    } cases[] = {
        {0.0, "0m00s"},
        {59.99, "0m59s"},
        {3600.0, "60m00s"},
        {std::nan(""), "0m00s"},
        {-61.0, "-1m-1s"},
    };
    for (const Case& c : cases) {
        SliceStats st = sample_stats();
        st.secs = c.secs;
        std::string r = format_slice_report(st);
        EXPECT_NE(r.find(std::string("  estimate ") + c.shown + " at 100%"), std::string::npos)
            << c.secs << "\n" << r;
    }
}

TEST(main_report, stats_json_keys_in_order_and_forms) {
    SliceStats st = sample_stats();
    st.objects = 0;
    // An infinite size and a NaN make-up must both be written as null, and whole numbers keep a
    // .0, as in 12.0 and 1000.0.
    st.size = {12.0, 0.5, std::numeric_limits<double>::infinity()};
    // A quote in a feature name and a newline in a note must come out escaped. Objects stay 0
    // here, unlike in the report.
    st.per_feature = {{"Outer wall", 61.5}, {"Sparse \"infill\"", 2.0}};
    st.notes = {"a\nb"};
    st.makeup_mm3 = std::nan("");
    auto j = write_stats_json(st);
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(*j,
              "{\"source\":\"cube.stl\",\"triangles\":12,\"objects\":0,\"layers\":100,"
              "\"size\":[12.0,0.5,null],\"moves\":4321,\"grams\":3.14159,\"filament_mm\":1042.5,"
              "\"secs\":125.9,\"cruise_fraction\":0.625,\"extrude_mm\":15000.4,"
              "\"travel_mm\":2300.6,\"spiralled_layers\":0,\"collisions\":0,\"makeup_mm3\":null,"
              "\"ms_slice\":12.4,\"ms_walls\":3.5,\"ms_fill\":1000.0,\"ms_emit\":123456.0,"
              "\"ms_total\":1234.0,\"per_feature\":[[\"Outer wall\",61.5],"
              "[\"Sparse \\\"infill\\\"\",2.0]],\"notes\":[\"a\\nb\"]}");
    // The record must parse back as JSON.
    auto parsed = parse_json(*j);
    EXPECT_TRUE(parsed.ok());
    // A failed result gives the empty object "{}", not empty text.
    EXPECT_EQ(make_empty_stats_json(fail("x")), "{}");
}
