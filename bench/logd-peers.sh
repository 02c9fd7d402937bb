#!/usr/bin/env bash
# (k′) varnek-logd beside what a site would run instead, on the load of (k): 8 buses, each a paced varnek-sim on a
# pty with slaves 1-4 (slave 4 silent), all 13 channels of every slave every 5 s into a CSV file and, where the tool
# publishes, to a mosquitto on loopback started here. For each tool: processor time of its whole process tree as a
# share of one core over SECONDS after a warm-up, and its peak resident memory (the largest of its own high-water
# mark and the tree's resident memory sampled every second, start included) with the part the tree has written itself
# at the end, ROUNDS rounds with the tools' order rotated, the load average around each run, and the rows the 24
# answering instruments got into the tool's output against the polls due.
#
#   bench/logd-peers.sh [SECONDS] [ROUNDS] [BUILD-DIR] [TOOLS...]   (from the source root; 600, 2, build, all)
#
# Tools: logd (varnek-logd, no MQTT), logd-mqtt (varnek-logd publishing), collectd (modbus over RTU, csv, mqtt),
# collectd-4 (the same, on buses where slave 4 answers collectd's own requests, as earlier figures had it),
# node-red (its modbus nodes, a file and an MQTT node), mbpoll (a shell loop per bus running mbpoll once a poll,
# appending to a file and publishing with mosquitto_pub).
# The peers are for this benchmark only, installed here when missing: collectd-core and mbpoll from Debian, and
# node-red 3 with node-red-contrib-modbus 5.23 from npm into ~/.cache/varnek-bench/node-red.
set -euo pipefail

seconds=${1:-600}
rounds=${2:-2}
build=${3:-build}
shift $(($# < 3 ? $# : 3))
tools=("$@")
[ ${#tools[@]} -gt 0 ] || tools=(logd logd-mqtt collectd collectd-4 node-red mbpoll)
warm_up=15
sim=$(realpath "$build/varnek-sim")
logd=$(realpath "$build/varnek-logd")
node_red_dir=${NODE_RED_DIR:-$HOME/.cache/varnek-bench/node-red}
for tool in "$sim" "$logd" /usr/sbin/mosquitto /usr/bin/python3; do
    [ -x "$tool" ] || { echo "logd-peers.sh: $tool is missing" >&2; exit 1; }
done

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
if ! [ -x /usr/sbin/collectd ] || ! [ -x /usr/bin/mbpoll ] || ! [ -x /usr/bin/mosquitto_pub ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends collectd-core mbpoll \
        mosquitto-clients
fi
if ! [ -x "$node_red_dir/node_modules/.bin/node-red" ]; then
    mkdir -p "$node_red_dir"
    # The newer modbus nodes fetch a part from outside the npm registry; 5.23 takes everything from it.
    (cd "$node_red_dir" && npm install --no-audit --no-fund node-red@3 node-red-contrib-modbus@5.23.3)
fi

work=$(mktemp -d -t logd-peers.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# The broker, at a free port of loopback.
broker_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$broker_port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)

# The buses: one simulator per pty, as (k) has them. The simulator's silence fault silences the instrument's own
# read of all 26 registers; collectd reads each reading with a request of its own, which slave 4 would answer, so
# collectd gets buses of its own where slave 4 is not served at all: silent to every request.
start_buses() { # name arguments...
    local name=$1 b i
    shift
    for ((b = 0; b < 8; ++b)); do
        "$sim" --pty --quiet "$@" --pace --pace-request --seed $((b * 10 + 1)) >"$work/$name$b.out" &
        pids+=($!)
        for ((i = 0; i < 100; ++i)); do
            grep -qs 'serving on' "$work/$name$b.out" && break
            sleep 0.1
        done
        grep -q 'serving on' "$work/$name$b.out" || { echo "logd-peers.sh: varnek-sim did not start" >&2; exit 1; }
    done
}
start_buses bus --address 1-4 --fault 4:silence
start_buses quiet --address 1-3
bus_ptys=() quiet_ptys=()
for ((b = 0; b < 8; ++b)); do
    bus_ptys+=("$(sed -n 's/^varnek-sim: serving on //p' "$work/bus$b.out")")
    quiet_ptys+=("$(sed -n 's/^varnek-sim: serving on //p' "$work/quiet$b.out")")
done

# Each tool's configuration, written once; each run gets a fresh output folder.
configure() { # tool folder
    local tool=$1 out=$2 b a k
    local ptys=("${bus_ptys[@]}")
    [ "$tool" != collectd ] || ptys=("${quiet_ptys[@]}")
    [ "$tool" != collectd-4 ] || tool=collectd
    mkdir -p "$out"
    case $tool in
    logd | logd-mqtt)
        : >"$out/logd.conf"
        if [ "$tool" = logd-mqtt ]; then
            printf '[mqtt]\nhost = 127.0.0.1\nport = %s\n\n' "$broker_port" >>"$out/logd.conf"
        fi
        for ((b = 0; b < 8; ++b)); do
            for ((a = 1; a <= 4; ++a)); do
                mkdir -p "$out/bus$b-slave$a"
                printf '[instrument bus%s-slave%s]\nport = %s\naddress = %s\ninterval = 5\nfolder = %s\n\n' \
                    "$b" "$a" "${ptys[b]}" "$a" "$out/bus$b-slave$a" >>"$out/logd.conf"
            done
        done
        ;;
    collectd)
        {
            printf 'Hostname "bench"\nFQDNLookup false\nInterval 5\nBaseDir "%s"\nPIDFile "%s/collectd.pid"\n' \
                "$out" "$out"
            printf 'PluginDir "/usr/lib/collectd"\nTypesDB "/usr/share/collectd/types.db"\n'
            printf 'LoadPlugin modbus\nLoadPlugin csv\nLoadPlugin mqtt\n'
            printf '<Plugin csv>\n  DataDir "%s/csv"\n  StoreRates false\n</Plugin>\n' "$out"
            printf '<Plugin mqtt>\n  <Publish "bench">\n    Host "127.0.0.1"\n    Port %s\n' "$broker_port"
            printf '    ClientId "bench-collectd"\n  </Publish>\n</Plugin>\n'
            printf '<Plugin modbus>\n'
            # The instrument's 13 binary32 readings, two holding registers each, big-endian.
            for ((k = 0; k < 13; ++k)); do
                printf '  <Data "ch%s">\n    RegisterBase %s\n    RegisterType Float\n' "$k" $((k * 2))
                printf '    RegisterCmd ReadHolding\n    Type gauge\n    Instance "ch%s"\n  </Data>\n' "$k"
            done
            for ((b = 0; b < 8; ++b)); do
                printf '  <Host "bus%s">\n    Device "%s"\n    Baudrate 9600\n    Interval 5\n' "$b" "${ptys[b]}"
                for ((a = 1; a <= 4; ++a)); do
                    printf '    <Slave %s>\n      Instance "slave%s"\n' "$a" "$a"
                    for ((k = 0; k < 13; ++k)); do printf '      Collect "ch%s"\n' "$k"; done
                    printf '    </Slave>\n'
                done
                printf '  </Host>\n'
            done
            printf '</Plugin>\n'
        } >"$out/collectd.conf"
        ;;
    node-red)
        python3 - "$out" "$broker_port" "${ptys[@]}" <<'EOF'
import json, os, sys
out, broker, ptys = sys.argv[1], sys.argv[2], sys.argv[3:]
flow = [{"id": "bench", "type": "tab", "label": "bench"}, {"id": "broker", "type": "mqtt-broker", "name": "", "broker": "127.0.0.1", "port": broker,
         "clientid": "bench-node-red", "usetls": False, "protocolVersion": "4", "keepalive": "60",
         "cleansession": True, "autoConnect": True}]
# The 26 registers as 13 big-endian binary32 readings, one CSV row with the time first.
to_row = ("const b = Buffer.alloc(52); msg.payload.forEach((r, i) => b.writeUInt16BE(r, 2 * i));"
          " const v = []; for (let i = 0; i < 13; ++i) v.push(b.readFloatBE(4 * i));"
          " msg.payload = new Date().toISOString() + ',' + v.join(','); return msg;")
for b, pty in enumerate(ptys):
    flow.append({"id": f"client{b}", "type": "modbus-client", "name": f"bus{b}", "clienttype": "simpleser",
                 "bufferCommands": True, "stateLogEnabled": False, "queueLogEnabled": False, "failureLogEnabled": False,
                 "tcpHost": "", "tcpPort": "502", "tcpType": "DEFAULT", "serialPort": pty, "serialType": "RTU-BUFFERD",
                 "serialBaudrate": "9600", "serialDatabits": "8", "serialStopbits": "1", "serialParity": "none",
                 "serialConnectionDelay": "100", "serialAsciiResponseStartDelimiter": "0x3A", "unit_id": "1",
                 "commandDelay": "1", "clientTimeout": "1000", "reconnectOnTimeout": False, "reconnectTimeout": "2000",
                 "parallelUnitIdsAllowed": False})
    for a in range(1, 5):
        n = f"{b}-{a}"
        flow += [
            {"id": f"read{n}", "type": "modbus-read", "z": "bench", "name": f"bus{b}-slave{a}", "topic": f"bus{b}/slave{a}",
             "showStatusActivities": False, "logIOActivities": False, "showErrors": bool(os.environ.get("NODE_RED_LOG")), "showWarnings": bool(os.environ.get("NODE_RED_LOG")),
             "unitid": str(a), "dataType": "HoldingRegister", "adr": "0", "quantity": "26", "rate": "5",
             "rateUnit": "s", "delayOnStart": False, "startDelayTime": "", "server": f"client{b}",
             "useIOFile": False, "ioFile": "", "useIOForPayload": False, "emptyMsgOnFail": False,
             "wires": [[f"row{n}"], []]},
            {"id": f"row{n}", "type": "function", "z": "bench", "name": "", "func": to_row, "outputs": 1,
             "wires": [[f"file{n}", f"mqtt{n}"]]},
            {"id": f"file{n}", "type": "file", "z": "bench", "name": "", "filename": f"{out}/bus{b}-slave{a}.csv",
             "filenameType": "str", "appendNewline": True, "createDir": True, "overwriteFile": "false",
             "encoding": "none", "wires": [[]]},
            {"id": f"mqtt{n}", "type": "mqtt out", "z": "bench", "name": "", "topic": f"bench/bus{b}/slave{a}",
             "qos": "0", "retain": "false", "broker": "broker", "wires": []},
        ]
json.dump(flow, open(f"{out}/flows.json", "w"))
open(f"{out}/settings.js", "w").write(
    "module.exports = { uiPort: 0, uiHost: '127.0.0.1', httpAdminRoot: false,"
    " httpNodeRoot: false, logging: { console: { level: process.env.NODE_RED_LOG || 'warn' } } };\n")
EOF
        ;;
    mbpoll)
        for ((b = 0; b < 8; ++b)); do
            # Once a poll, at the next multiple of 5 s, the four slaves in one run; a silent slave costs its 1 s.
            cat >"$out/bus$b.sh" <<EOF
while :; do
    sleep \$(( 5 - \$(date +%s) % 5 ))
    rows=\$(mbpoll -m rtu -b 9600 -P none -a 1:4 -r 1 -c 13 -t 4:float -B -1 -o 1 -q "${ptys[b]}" 2>&1 || true)
    printf '%s\n' "\$rows" >>"$out/bus$b.txt"
    mosquitto_pub -h 127.0.0.1 -p $broker_port -t bench/bus$b -m "\$rows"
done
EOF
        done
        printf 'for b in 0 1 2 3 4 5 6 7; do bash "%s/bus$b.sh" & done\nwait\n' "$out" >"$out/all.sh"
        ;;
    esac
}

# Each tool in a process group of its own, so that the whole tree ends with it. Sets pid.
start() { # tool folder
    local tool=$1 out=$2
    case $tool in
    logd | logd-mqtt) setsid "$logd" --config "$out/logd.conf" >"$out/stdout" 2>"$out/stderr" & ;;
    collectd | collectd-4) setsid /usr/sbin/collectd -f -C "$out/collectd.conf" >"$out/stdout" 2>"$out/stderr" & ;;
    node-red)
        # Its user folder is where the modbus nodes are installed, the one place it takes extra nodes from.
        (cd "$out" && exec setsid node "$node_red_dir/node_modules/node-red/red.js" --userDir "$node_red_dir" \
            --settings "$out/settings.js" "$out/flows.json") >"$out/stdout" 2>"$out/stderr" &
        ;;
    mbpoll) setsid bash "$out/all.sh" >"$out/stdout" 2>"$out/stderr" & ;;
    esac
    pid=$!
}

# Processor ticks of a process tree (the living processes and the children they have reaped) and its resident
# memory; samples every second until told to stop, then prints "cpu% peak-KiB".
cat >"$work/measure.py" <<'EOF'
import os, sys, time
root, warm_up, seconds = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
tick = os.sysconf("SC_CLK_TCK")
def tree():
    kids = {}
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                s = open(f"/proc/{p}/stat").read()
            except OSError:
                continue
            kids.setdefault(int(s[s.rindex(")") + 2:].split()[1]), []).append(int(p))
    todo, seen = [root], []
    while todo:
        p = todo.pop()
        seen.append(p)
        todo += kids.get(p, [])
    return seen
def sample():
    ticks, rss, hwm = 0, 0, 0
    for p in tree():
        try:
            f = open(f"/proc/{p}/stat").read()
            f = f[f.rindex(")") + 2:].split()
            ticks += sum(int(x) for x in f[11:15])
            for line in open(f"/proc/{p}/status"):
                if line.startswith("VmRSS:"):
                    rss += int(line.split()[1])
                if line.startswith("VmHWM:") and p == root:
                    hwm = int(line.split()[1])
        except (OSError, IndexError):
            pass
    return ticks, rss, hwm
peak = 0
start = time.monotonic()
while time.monotonic() - start < warm_up:
    peak = max(peak, *sample()[1:])
    time.sleep(1)
t0, begin = sample()[0], time.monotonic()
while time.monotonic() - begin < seconds:
    time.sleep(1)
    ticks, rss, hwm = sample()
    peak = max(peak, rss, hwm)
cpu = 100.0 * (ticks - t0) / tick / (time.monotonic() - begin)
# What the tree has written itself (heaps, stacks, relocated tables), which no other process can share, at the end.
own = 0
for p in tree():
    try:
        for line in open(f"/proc/{p}/smaps_rollup"):
            if line.startswith("Private_Dirty:"):
                own += int(line.split()[1])
    except OSError:
        pass
print(f"{cpu:.3f} {peak} {own}")
EOF

echo "tools: ${tools[*]}; $seconds s each after $warm_up s, $rounds rounds; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 0; round < rounds; ++round)); do
    for ((k = 0; k < ${#tools[@]}; ++k)); do
        tool=${tools[(k + round) % ${#tools[@]}]}
        out=$work/run-$round-$tool
        configure "$tool" "$out"
        start "$tool" "$out"
        load_before=$(cut -d' ' -f1 /proc/loadavg)
        result=$(python3 "$work/measure.py" "$pid" "$warm_up" "$seconds")
        load_after=$(cut -d' ' -f1 /proc/loadavg)
        kill -TERM -- "-$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        # Rows the 24 answering instruments got into the output over the whole run, against the polls due: a tool
        # that falls behind its schedule does less work than the others.
        case $tool in
        logd | logd-mqtt) rows=$(cat "$out"/bus*-slave[123]/*.csv | grep -c '^[0-9]' || true) ;;
        collectd | collectd-4) rows=$(cat "$out"/csv/bus*/modbus-slave[123]/gauge-ch0-* | grep -c '^[0-9]' || true) ;;
        node-red) rows=$(cat "$out"/bus*-slave[123].csv | grep -c . || true) ;;
        mbpoll) rows=$(cat "$out"/bus*.txt | grep -c '^\[1\]:' || true) ;;
        esac
        written="$rows rows of $((24 * (warm_up + seconds) / 5)) due"
        read -r cpu peak own <<<"$result"
        printf 'round %d %-10s cpu %6.3f %% of one core  peak %6.1f MiB (written %5.1f MiB)  load %s → %s  (%s)\n' \
            "$round" "$tool" "$cpu" "$(echo "$peak / 1024" | bc -l)" "$(echo "$own / 1024" | bc -l)" "$load_before" \
            "$load_after" "$written"
        echo "$tool ${result}" >>"$work/results"
        [ -n "${KEEP:-}" ] || rm -rf "$out"
    done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "tool       cpu % of one core (min–max)   peak resident memory (min–max)   written at the end (min–max)"
for tool in "${tools[@]}"; do
    awk -v t="$tool" 'BEGIN { n = 0 } $1 == t { c[n] = $2; m[n] = $3; o[n] = $4; n++ }
        END { cl = ch = c[0]; ml = mh = m[0]; ol = oh = o[0]
              for (i = 1; i < n; ++i) { if (c[i] < cl) cl = c[i]; if (c[i] > ch) ch = c[i]
                  if (m[i] < ml) ml = m[i]; if (m[i] > mh) mh = m[i]; if (o[i] < ol) ol = o[i]; if (o[i] > oh) oh = o[i] }
              printf "%-10s %6.2f – %6.2f %%              %6.1f – %6.1f MiB              %6.1f – %6.1f MiB\n",
                  t, cl, ch, ml / 1024, mh / 1024, ol / 1024, oh / 1024 }' "$work/results"
done
