#!/usr/bin/env bash
# Fails when varnek-sim(1) and `varnek-sim --help` disagree: an option one of them lists and the other does not,
# or a fault the simulator offers that the manual page leaves out.
# Usage: check_sim_manual.sh <varnek-sim> <varnek-sim.1>
set -euo pipefail

sim=$1
page=$2

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

help=$("$sim" --help) || fail "$sim --help failed"

# The tag lines (the line after .TP) of one section of the page, as plain text.
tags() {
    awk -v section="$1" '
        /^\.SH / { in_section = ($2 == section); next }
        in_section && tagged { print; tagged = 0; next }
        in_section && /^\.TP/ { tagged = 1 }' "$page" |
        sed -E 's/\\-/-/g; s/\\f[A-Z]//g; s/^\.[A-Z]+ //; s/"//g'
}

# Option names are the words at the start of the help's option lines: "  -h, --help", "  --device <path>".
help_options=$(sed -nE '/^Options:$/,/^$/p' <<<"$help" | grep -E '^  -' | sed -E 's/^  //; s/  .*//; s/ <[^>]*>//g' |
    tr ',' '\n' | sed -E 's/^ +//' | sort -u)
page_options=$(tags OPTIONS | grep -oE '(^|[ ,])--?[a-z][a-z-]*' | sed -E 's/^[ ,]//' | sort -u)
[ -n "$help_options" ] || fail "found no options in --help"
[ -n "$page_options" ] || fail "found no options in $page"

only_help=$(comm -23 <(echo "$help_options") <(echo "$page_options"))
only_page=$(comm -13 <(echo "$help_options") <(echo "$page_options"))
[ -z "$only_help" ] || fail "--help lists options the manual page lacks:"$'\n'"$only_help"
[ -z "$only_page" ] || fail "the manual page lists options --help lacks:"$'\n'"$only_page"

# Fault names head the lines of the help's "Faults" section: "  bad-crc        the sound reply ...".
help_faults=$(sed -nE '/^Faults/,/^$/p' <<<"$help" | sed -nE 's/^  ([a-z][a-z-]*)  .*/\1/p' | sort -u)
page_faults=$(tags FAULTS | sort -u)
[ -n "$help_faults" ] || fail "found no faults in --help"
missing_faults=$(comm -23 <(echo "$help_faults") <(echo "$page_faults"))
[ -z "$missing_faults" ] || fail "--help offers faults the manual page lacks:"$'\n'"$missing_faults"

echo "PASS: options:" $help_options
echo "      faults:" $help_faults
