#!/usr/bin/env bash
# (h) varnek-trend beside the plotting tools a user already has, on the same two logs in the monitor's bytes:
# 1,000,000 rows at 5 s (58 days) and 43,200 rows at 1 s (12 hours). For each tool and log: wall time and peak
# resident memory to the finished picture (GNU time's "maximum resident set size"), the median of ROUNDS rounds,
# the tools' order rotated each round so that none always runs on a warm or a cold cache. gnuplot draws with its
# lean `png` terminal (libgd) and with `pngcairo`, the antialiased one.
# Then a week of day files at 1 s (7 files, 604,800 rows): varnek-trend reading the folder and the same rows
# joined in one file, and the peers on the joined file, in the same rotation.
#
#   bench/peers.sh [ROUNDS] [BUILD-DIR] [TOOLS]   (from the source root; ROUNDS 5, BUILD-DIR build; TOOLS a
#                                                  space-separated choice of the tools below, all by default)
#
# The peers are for this benchmark only: scripts/install-deps.sh gnuplot-nox kst python3-pandas python3-matplotlib
set -euo pipefail

rounds=${1:-5}
build=${2:-build}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
trend=$build/trend/varnek-trend
bench=$build/bench/bench_trend
for tool in "$trend" "$bench" /usr/bin/time /usr/bin/gnuplot /usr/bin/kst2 /usr/bin/python3; do
    [ -x "$tool" ] || { echo "peers.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
# kst reads whitespace-separated columns unless told otherwise: comma-separated, data from the second line.
mkdir -p "$XDG_CONFIG_HOME/kst"
printf '[ASCII%%20file]\nColumn%%20Type=2\nColumn%%20Delimiter=","\nData%%20Start=1\n' >"$XDG_CONFIG_HOME/kst/data.conf"
unset DISPLAY WAYLAND_DISPLAY

small=$work/TWL_Log_20260714_060000.csv
large=$work/TWL_Log_20260601_060000.csv
"$bench" write "$small" 43200 1
"$bench" write "$large" 1000000 5
# The week: the folder of day files for varnek-trend, the joined file for every tool.
week_folder=$work/week
week=$work/TWL_Log_20260713_000000.csv
"$bench" write-week "$week_folder" "$week"

tools=(${3:-png report window pandas gnuplot gnuplot-cairo kst})
run_tool() { # tool log out
    case $1 in
    png) "$trend" --png "$3.png" "$2" ;;
    report) "$trend" --report "$3.pdf" "$2" ;;
    window) QT_QPA_PLATFORM=offscreen "$bench" draw "$2" ;;
    pandas) /usr/bin/python3 "$source_dir/bench/reference_plot.py" "$2" "$3.png" ;;
    gnuplot | gnuplot-cairo)
        terminal=png
        [ "$1" = gnuplot ] || terminal=pngcairo
        gnuplot -e "set datafile separator ','; set terminal $terminal size 1400,900; set output '$3.png';
            plot '$2' every ::1 using 0:5 with lines title 'TWL', '' every ::1 using 0:7 with lines title 'WBGT'" ;;
    kst) QT_QPA_PLATFORM=offscreen kst2 "$2" -y 5 -y 7 --png "$3.png" ;;
    esac
}

export -f run_tool
export trend bench source_dir
# Runs `tool` on `log` (a variable's name) once and keeps its time and memory under `name`.
measure() { # name tool log
    local out=$work/out-$1 start end
    # GNU time's wall time is in hundredths, too coarse for a run of tens of milliseconds: the shell's clock, in
    # microseconds, around the same command (which adds the few milliseconds of GNU time and a shell to every tool).
    start=$EPOCHREALTIME
    if ! /usr/bin/time -f '%M' -o "$work/time" bash -c 'run_tool "$@"' run_tool "$2" "${!3}" "$out" \
        >"$work/last.log" 2>&1; then
        echo "peers.sh: $2 on the $3 log failed:" >&2
        cat "$work/last.log" "$work/time" >&2
        exit 1
    fi
    end=$EPOCHREALTIME
    echo "$(echo "${end/,/.} - ${start/,/.}" | bc -l) $(tail -n 1 "$work/time")" >>"$work/$1"
}
# The week's runs: varnek-trend on the folder and on the joined file, each peer on the joined file.
week_runs=()
for tool in "${tools[@]}"; do
    case $tool in
    png | report) week_runs+=("$tool week_folder" "$tool week") ;;
    window) ;;
    *) week_runs+=("$tool week") ;;
    esac
done
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 0; round < rounds; ++round)); do
    for ((k = 0; k < ${#tools[@]}; ++k)); do
        tool=${tools[(k + round) % ${#tools[@]}]}
        for log in small large; do
            measure "$tool-$log" "$tool" "$log"
        done
    done
    for ((k = 0; k < ${#week_runs[@]}; ++k)); do
        read -r tool log <<<"${week_runs[(k + round) % ${#week_runs[@]}]}"
        measure "$tool-$log" "$tool" "$log"
    done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf '%-14s %22s %22s\n' tool "43,200 rows (1 s)" "1,000,000 rows (5 s)"
for tool in "${tools[@]}"; do
    line=$(printf '%-14s' "$tool")
    for log in small large; do
        seconds=$(cut -d' ' -f1 "$work/$tool-$log" | median)
        kib=$(cut -d' ' -f2 "$work/$tool-$log" | median)
        echo "$tool $log $seconds $kib" >>"$work/medians"
        line+=$(printf ' %10.3f s %7.1f MiB' "$seconds" "$(echo "$kib / 1024" | bc -l)")
    done
    echo "$line"
done
echo "median of $rounds rounds, wall time and peak resident memory to the finished output"

printf '\n%-28s %22s\n' "a week at 1 s" "604,800 rows"
for run in "${week_runs[@]}"; do
    read -r tool log <<<"$run"
    what="$tool, joined file"
    [ "$log" = week_folder ] && what="$tool, folder of 7"
    seconds=$(cut -d' ' -f1 "$work/$tool-$log" | median)
    kib=$(cut -d' ' -f2 "$work/$tool-$log" | median)
    echo "$tool $log $seconds $kib" >>"$work/medians"
    printf '%-28s %10.3f s %7.1f MiB\n' "$what" "$seconds" "$(echo "$kib / 1024" | bc -l)"
done

# Ratios against the fastest and the leanest peer, against kst and pandas + matplotlib (0 where one did not run),
# and of the week's folder against its joined file.
awk '
    { s[$1 " " $2] = $3; m[$1 " " $2] = $4 }
    END {
        split("small large week", logs, " ")
        for (i = 1; i <= 3; ++i) {
            l = logs[i]; ft = 1e99; lm = 1e99
            for (p in s) { split(p, k, " "); if (k[2] != l || k[1] ~ /^(png|report|window)$/) continue
                if (s[p] < ft) { ft = s[p]; fp = k[1] } if (m[p] < lm) { lm = m[p]; lp = k[1] } }
            if (ft == 1e99) continue
            for (t = 1; t <= 3; ++t) { ours = (t == 1 ? "png" : t == 2 ? "report" : "window")
                if (!((ours " " l) in s)) continue
                printf "%-6s %-6s: time %.3f x fastest peer (%s), %.3f x kst, %.3f x pandas; memory %.2f x leanest peer (%s), %.2f x pandas\n",
                    l, ours, s[ours " " l] / ft, fp, ratio(s, ours " " l, "kst " l), ratio(s, ours " " l, "pandas " l),
                    m[ours " " l] / lm, lp, ratio(m, ours " " l, "pandas " l) }
        }
        for (t = 1; t <= 2; ++t) { ours = (t == 1 ? "png" : "report")
            if ((ours " week_folder") in s)
                printf "week   %-6s: folder of 7 / joined file %.3f in time, %.2f in memory; folder %.3f x kst on the joined file\n",
                    ours, s[ours " week_folder"] / s[ours " week"], m[ours " week_folder"] / m[ours " week"],
                    ratio(s, ours " week_folder", "kst week") }
    }
    function ratio(v, a, b) { return (a in v) && (b in v) ? v[a] / v[b] : 0 }' "$work/medians"
