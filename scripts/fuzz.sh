#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, makes their seeds and runs
# each target for a given time, several at once, then prints one line of
# figures per target. Exits 1 when any target found a crash, a leak, a
# time-out or ran out of memory; the input that did it is kept beside the
# corpus under artifacts/.
#
#   scripts/fuzz.sh [-t SECONDS] [-j PARALLEL] [-B BUILD_DIR] [TARGET ...]
#
# TARGET is a file name of fuzz/ without .cpp (stl, motion, ...); none means
# all. BUILD_DIR (default build-fuzz) is configured with clang when it has no
# cache yet; a folder configured elsewhere with QUORVANE_FUZZ=ON is used as it
# is. Seeds are written anew on every run from the test models and from what
# the slicer itself writes; the corpus that grows from them stays in
# BUILD_DIR/fuzz-corpus for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
parallel=$(nproc)
build=build-fuzz
while getopts "t:j:B:" opt; do
    case $opt in
        t) seconds=$OPTARG ;;
        j) parallel=$OPTARG ;;
        B) build=$OPTARG ;;
        *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))

all_targets=()
for f in fuzz/*.cpp; do all_targets+=("$(basename "$f" .cpp)"); done
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
        -DQUORVANE_FUZZ=ON -DQUORVANE_TESTS=OFF -DQUORVANE_BENCH=OFF >/dev/null
fi
build_targets=(quorvane)
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build "$build" -j"$(nproc)" --target "${build_targets[@]}" >/dev/null

# Inputs longer than this are cut; the G-code and mesh readers get room for a
# few layers or a few hundred triangles, the line readers less.
max_len_of() {
    case $1 in
        stl|threemf|gcode_read|motion|send_project) echo 65536 ;;
        obj|model_xml|template|profile|server) echo 16384 ;;
        *) echo 4096 ;;
    esac
}

# LeakSanitizer cannot work under ptrace (a debugger, some CI sandboxes);
# there the runs go on without leak checks and say so.
leaks=1
if grep -q '^TracerPid:[[:space:]]*[1-9]' /proc/self/status; then
    leaks=0
    echo "fuzz: running under ptrace, so LeakSanitizer is off (detect_leaks=0)"
fi
export ASAN_OPTIONS="detect_leaks=$leaks:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

seeds=$build/fuzz-seeds
corpus=$build/fuzz-corpus
logs=$build/fuzz-logs
rm -rf "$seeds" "$logs"
mkdir -p "$seeds" "$corpus" "$logs" "$build/fuzz-artifacts"
for t in "${all_targets[@]}"; do mkdir -p "$seeds/$t" "$corpus/$t"; done

# --- Seeds ---------------------------------------------------------------
quorvane=$(realpath "$build/quorvane")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
models=tests/data/models

# What the slicer writes: a profile, the G-code and the project of the 10 mm
# cube, and the G-code and STL of a demonstration part.
"$quorvane" --dump-profile >"$work/profile.json"
"$quorvane" "$models/cube10.stl" -o "$work/cube.gcode" >/dev/null
"$quorvane" "$models/cube10.stl" -o "$work/cube.3mf" >/dev/null
(cd "$work" && "$quorvane" --gauge -o gauge.gcode >/dev/null)
unzip -p "$work/cube.3mf" Metadata/slice_info.config >"$work/slice_info.config"
unzip -p "$models/cube10.3mf" 3D/3dmodel.model >"$work/model.xml"

cp "$models/cube10.stl" "$seeds/stl/cube10.stl"
head -c 65536 "$work/gauge.stl" >"$seeds/stl/gauge.stl"
printf 'solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\nendsolid t\n' \
    >"$seeds/stl/ascii.stl"
cp "$models/cube10.obj" "$seeds/obj/cube10.obj"
printf 'v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvt 0 0\nvn 0 0 1\nf 1/1/1 2/1/1 3/1/1\nf -1 -2 -3 -4\ng part\nf 2//1 4//1 3//1\n' \
    >"$seeds/obj/faces.obj"
cp "$work/model.xml" "$seeds/model_xml/cube10.model"
{ printf '\0'; cat "$models/cube10.3mf"; } >"$seeds/threemf/archive"
for mode in 1 2 3; do { printf "\\x0$mode"; cat "$work/model.xml"; } >"$seeds/threemf/entry$mode"; done
cp "$work/profile.json" "$seeds/profile/default.json"
cp tests/data/cli/profile.json "$seeds/profile/cli.json"
printf '[[],[],[],[]]' >"$seeds/profile/arrays.json"

# Shapes for the polygon operations: each byte string is read as counts and
# 16-bit coordinates.
printf '\x03\x02\x04\x00\x00\x00\x00\x00\x01\x00\x00\x00\x01\x00\x01\x00\x00\x00\x01' >"$seeds/geom/square"
printf '\x01\x01\x05\x10\x00\x10\x00\x00\x02\x10\x00\x00\x02\x00\x02\x80\x01\x00\x01\x40\x01' >"$seeds/geom/five"

printf '{"accessToken":"tok","refreshToken":"r","expiresIn":7776000,"loginType":"","uid":123,"region":"eu"}' \
    >"$seeds/cloud_reply/login.json"
printf '{"accessToken":"","loginType":"verifyCode","tfaKey":""}' >"$seeds/cloud_reply/code.json"
printf '[{"dev_id":"01S00C123456789","name":"p","dev_model_name":"N2S","online":true,"dev_access_code":"12345678","dev_ip":"127.0.0.1"},{"name":1}]' \
    >"$seeds/cloud_reply/devices.json"
printf '{"01S00C123456789":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","other":"ff"}' \
    >"$seeds/pins/pins.json"
printf '{"token":"t","uid":"42","region":"us"}' >"$seeds/session/session.json"
printf 'GET /api/profile HTTP/1.1\r\nHost: 127.0.0.1:8420\r\n\r\n' >"$seeds/server/get"
printf 'POST /api/slice HTTP/1.1\r\nHost: 127.0.0.1:8420\r\nContent-Length: 57\r\n\r\n{"id":"a1","ext":"stl","name":"c.stl","overrides":{"x":1}}' \
    >"$seeds/server/slice"
printf 'POST /api/upload?name=cube%%2010.stl HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc' \
    >"$seeds/server/upload"

# A dotted key, a line feed, the value.
i=0
while IFS= read -r line; do
    printf '%s' "$line" | sed 's/ => /\n/' >"$seeds/set_override/$i"
    i=$((i + 1))
done <<'EOF'
print.layer_height => 0.2
print.walls => 3
print.support => true
print.support_pattern => tree
print.object_filaments => [1,2]
print.infill_spacing => 1e-6
machine.bed => [180,180]
machine.start_gcode => G28\nM104 S[nozzle_temperature]
filament => {"name":"PLA"}
filaments => [{"name":"PETG"}]
print => [0.2]
print.layer_height => NaN
EOF

# G-code: the start of the cube's file, and two middle layers of the gauge's,
# which has arcs.
head -c 16384 "$work/cube.gcode" >"$work/head.gcode"
awk '/^;LAYER:/ { n++ } n >= 10 && n < 12' "$work/gauge.gcode" | head -c 60000 >"$work/layer.gcode"
printf 'M83\nG1 Z0.2 F600\n; FEATURE: Outer wall\nG1 X10 Y10 F3000\nG2 X20 Y10 I5 J0 E1.2\nG3 X10 Y10 R5 E1.2\nG1 X10 Y20 E0.5\nG92 E0\nM82\nG1 X20 Y20 E1\n' \
    >"$work/arcs.gcode"
for t in motion gcode_read; do cp "$work/head.gcode" "$work/layer.gcode" "$work/arcs.gcode" "$seeds/$t/"; done

# Variables before a NUL byte, then the template.
python3 - "$work/profile.json" "$seeds/template" <<'EOF'
import json, sys
machine = json.load(open(sys.argv[1]))["machine"]
variables = b"nozzle_temperature_initial_layer=220\nbed_temperature=65\nfilament_type=PLA\nfirst_layer_print_min_0=10\n"
for name in ("start_gcode", "end_gcode", "layer_gcode", "change_filament_gcode"):
    with open(f"{sys.argv[2]}/{name}", "wb") as out:
        out.write(variables + b"\0" + machine[name].encode())
with open(f"{sys.argv[2]}/blocks", "wb") as out:
    out.write(b"a=1\nb=text\n\0{if a == 1 && b != \"x\"}\nyes [b]\n{else}\nno\n{endif}\n{a * 2 + (3 - -1) / 4}\n")
EOF

cp "$work/slice_info.config" "$seeds/slice_info/slice_info.config"
{ printf '\0'; cat "$work/cube.3mf"; } >"$seeds/send_project/cube.3mf"
{ printf '\1'; cat "$work/slice_info.config"; } >"$seeds/send_project/stored"
{ printf '\2'; cat "$work/slice_info.config"; } >"$seeds/send_project/deflated"
printf '<filament id="1" type="PLA" used_g="+1.5"/>\r\n  <filament type="a&amp;b" used_g="1e400"/>\n<filament ' \
    >"$seeds/slice_info/lines"

# --- Runs ----------------------------------------------------------------
run_one() {
    local t=$1
    local log=$logs/$t.log
    local status=ok
    "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len="$(max_len_of "$t")" -print_final_stats=1 \
        -artifact_prefix="$build/fuzz-artifacts/$t-" "$corpus/$t" "$seeds/$t" >"$log" 2>&1 || status=FAILED
    local runs cov ft
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    printf '%-14s %s: %s runs in %s s, cov %s, ft %s, corpus %s files\n' "$t" "$status" "${runs:-0}" \
        "$seconds" "${cov:-?}" "${ft:-?}" "$(find "$corpus/$t" -type f | wc -l)"
    [ "$status" = ok ] || { tail -40 "$log"; return 1; }
}

failed=0
running=0
for t in "${targets[@]}"; do
    if [ "$running" -ge "$parallel" ]; then
        wait -n || failed=$((failed + 1))
        running=$((running - 1))
    fi
    run_one "$t" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=$((failed + 1))
    running=$((running - 1))
done
echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
