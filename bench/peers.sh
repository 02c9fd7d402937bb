#!/usr/bin/env bash
# (h) varnek-trend beside the plotting tools a user already has, on the same two logs in the monitor's bytes:
# 1,000,000 rows at 5 s (58 days) and 43,200 rows at 1 s (12 hours). For each tool and log: wall time and peak
# resident memory to the finished picture (GNU time's "maximum resident set size"), the median of ROUNDS rounds,
# the tools' order rotated each round so that none always runs on a warm or a cold cache.
#
#   bench/peers.sh [ROUNDS] [BUILD-DIR]     (from the source root; ROUNDS 5, BUILD-DIR build)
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

tools=(png report window pandas gnuplot kst)
run_tool() { # tool log out
    case $1 in
    png) "$trend" --png "$3.png" "$2" ;;
    report) "$trend" --report "$3.pdf" "$2" ;;
    window) QT_QPA_PLATFORM=offscreen "$bench" draw "$2" ;;
    pandas) /usr/bin/python3 "$source_dir/bench/reference_plot.py" "$2" "$3.png" ;;
    gnuplot)
        gnuplot -e "set datafile separator ','; set terminal png size 1400,900; set output '$3.png';
            plot '$2' every ::1 using 0:5 with lines title 'TWL', '' every ::1 using 0:7 with lines title 'WBGT'" ;;
    kst) QT_QPA_PLATFORM=offscreen kst2 "$2" -y 5 -y 7 --png "$3.png" ;;
    esac
}

export -f run_tool
export trend bench source_dir
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 0; round < rounds; ++round)); do
    for ((k = 0; k < ${#tools[@]}; ++k)); do
        tool=${tools[(k + round) % ${#tools[@]}]}
        for log in small large; do
            out=$work/out-$tool-$log
            if ! /usr/bin/time -f '%e %M' -o "$work/time" bash -c 'run_tool "$@"' run_tool "$tool" "${!log}" "$out" \
                >"$work/last.log" 2>&1; then
                echo "peers.sh: $tool on the $log log failed:" >&2
                cat "$work/last.log" "$work/time" >&2
                exit 1
            fi
            tail -n 1 "$work/time" >>"$work/$tool-$log"
        done
    done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf '%-8s %22s %22s\n' tool "43,200 rows (1 s)" "1,000,000 rows (5 s)"
for tool in "${tools[@]}"; do
    line=$(printf '%-8s' "$tool")
    for log in small large; do
        seconds=$(cut -d' ' -f1 "$work/$tool-$log" | median)
        kib=$(cut -d' ' -f2 "$work/$tool-$log" | median)
        echo "$tool $log $seconds $kib" >>"$work/medians"
        line+=$(printf ' %10.2f s %7.1f MiB' "$seconds" "$(echo "$kib / 1024" | bc -l)")
    done
    echo "$line"
done
echo "median of $rounds rounds, wall time and peak resident memory to the finished output"

# Ratios against the fastest and the leanest peer, and against pandas + matplotlib.
awk '
    { s[$1 " " $2] = $3; m[$1 " " $2] = $4 }
    END {
        split("small large", logs, " ")
        for (i = 1; i <= 2; ++i) {
            l = logs[i]; ft = 1e99; lm = 1e99
            for (p in s) { split(p, k, " "); if (k[2] != l || k[1] ~ /^(png|report|window)$/) continue
                if (s[p] < ft) { ft = s[p]; fp = k[1] } if (m[p] < lm) { lm = m[p]; lp = k[1] } }
            for (t = 1; t <= 3; ++t) { ours = (t == 1 ? "png" : t == 2 ? "report" : "window")
                printf "%-6s %-6s: time %.2f x fastest peer (%s), %.2f x pandas; memory %.2f x leanest peer (%s), %.2f x pandas\n",
                    l, ours, s[ours " " l] / ft, fp, s[ours " " l] / s["pandas " l], m[ours " " l] / lm, lp,
                    m[ours " " l] / m["pandas " l] }
        }
    }' "$work/medians"
