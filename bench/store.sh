#!/usr/bin/env bash
# The readings through consumers a site already runs, into a store, and back against the day files:
# varnek-sim (4 slaves on one pty: a healthy one, a silent one, one sending nan on every channel, one whose TWL
# sensor sends 3.4e38) → varnek-logd at 1 s → mosquitto on 127.0.0.1 → Node-RED with the flow in
# docs/mqtt/node-red-influxdb.json as it is (MQTT-in, the change node, InfluxDB-out) → InfluxDB 1.x. Then every
# row of every day file is looked up in the store by instrument and second, and its 13 texts compared with the
# stored fields: the text read back as a double must be the stored double; a value the payload marks as a fault
# (nan, infinite, out of range) must be absent from the store.
#
#   bench/store.sh [SECONDS] [BUILD-DIR]     (from the source root; SECONDS 600, BUILD-DIR build)
#
# STORE_TOPIC is the flow's subscription (default the flow's own, varnek/+/+/reading); STORE_TZ the logger's
# time zone (default Asia/Kolkata, an offset that is not whole hours). Installs what it needs, outside the
# source tree: Debian's influxdb, influxdb-client and mosquitto (scripts/install-deps.sh), Node-RED 4 and
# node-red-contrib-influxdb (npm) into STORE_NODE_RED (default /tmp/varnek-store-bench/nodered), kept between
# runs. Nothing here is a test: it prints figures.
set -euo pipefail

seconds=${1:-600}
build=${2:-build}
topic=${STORE_TOPIC:-varnek/+/+/reading}
zone=${STORE_TZ:-Asia/Kolkata}
node_red=${STORE_NODE_RED:-/tmp/varnek-store-bench/nodered}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
logd=$build/varnek-logd
sim=$build/varnek-sim
for program in "$logd" "$sim"; do
    [ -x "$program" ] || { echo "store.sh: $program is missing (build varnek-logd and varnek-sim)" >&2; exit 1; }
done

extra=(influxdb influxdb-client curl python3)
command -v npm >/dev/null || extra+=(nodejs npm)
"$source_dir/scripts/install-deps.sh" "${extra[@]}"
if [ ! -f "$node_red/node_modules/node-red/red.js" ] || [ ! -d "$node_red/node_modules/node-red-contrib-influxdb" ]
then
    mkdir -p "$node_red"
    (cd "$node_red" && npm install --no-audit --no-fund node-red@4 node-red-contrib-influxdb)
fi

work=$(mktemp -d)
pids=()
stop_all() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap stop_all EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
broker_port=$(free_port)
influx_port=$(free_port)
influx_rpc=$(free_port)
editor_port=$(free_port)

# The store, on loopback with its files here.
mkdir -p "$work/influx"
cat >"$work/influx.conf" <<EOF
reporting-disabled = true
bind-address = "127.0.0.1:$influx_rpc"
[meta]
  dir = "$work/influx/meta"
[data]
  dir = "$work/influx/data"
  wal-dir = "$work/influx/wal"
  query-log-enabled = false
[http]
  bind-address = "127.0.0.1:$influx_port"
  log-enabled = false
[monitor]
  store-enabled = false
EOF
influxd -config "$work/influx.conf" >"$work/influxd.log" 2>&1 &
pids+=($!)
influx_q() { influx -host 127.0.0.1 -port "$influx_port" "$@"; }
for _ in $(seq 100); do influx_q -execute 'SHOW DATABASES' >/dev/null 2>&1 && break; sleep 0.2; done
influx_q -execute 'CREATE DATABASE heat_stress'

printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$broker_port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)

# The flow as a user imports it: its nodes on a tab of their own, pointed at this broker, store and topic.
python3 - "$source_dir/docs/mqtt/node-red-influxdb.json" "$work/flows.json" "$broker_port" "$influx_port" \
    "$topic" <<'EOF'
import json, sys
nodes = json.load(open(sys.argv[1]))
for node in nodes:
    if "x" in node:
        node["z"] = "varnek_tab"
    if node["type"] == "mqtt-broker":
        node["port"] = sys.argv[3]
    elif node["type"] == "influxdb":
        node["port"] = sys.argv[4]
    elif node["type"] == "mqtt in":
        node["topic"] = sys.argv[5]
json.dump([{"id": "varnek_tab", "type": "tab", "label": "varnek"}] + nodes, open(sys.argv[2], "w"), indent=1)
EOF
cat >"$work/settings.js" <<EOF
module.exports = { uiHost: "127.0.0.1", uiPort: $editor_port, flowFile: "$work/flows.json",
                   userDir: "$node_red", credentialSecret: false, logging: { console: { level: "info" } } };
EOF
node "$node_red/node_modules/node-red/red.js" --settings "$work/settings.js" --userDir "$node_red" \
    >"$work/node-red.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do grep -q 'Connected to broker' "$work/node-red.log" && break; sleep 0.2; done
grep -q 'Connected to broker' "$work/node-red.log" || { cat "$work/node-red.log" >&2; exit 1; }

# Four slaves on one bus: 2 silent, 3 nan on every channel, 4 a failed TWL sensor.
nan13=$(printf 'nan%.0s,' $(seq 13)); nan13=${nan13%,}
"$sim" --address 1-4 --pace --pace-request --fault 2:silence --values "3:$nan13" \
    --values 4:31.2,24.6,18.5,3.4e38,33.0,27.9,28.4,29.1,55.0,30.0,1013.2,1.4,189.0 >"$work/sim.out" \
    2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 100); do grep -q 'serving on' "$work/sim.out" && break; sleep 0.1; done
pty=$(sed -n 's/^varnek-sim: serving on //p' "$work/sim.out")
[ -n "$pty" ] || { cat "$work/sim.err" >&2; exit 1; }
names=(healthy silent all-nan failed-twl)
{
    printf '[mqtt]\nhost = 127.0.0.1\nport = %s\n' "$broker_port"
    for a in 1 2 3 4; do
        mkdir -p "$work/logs/${names[a - 1]}"
        printf '[instrument %s]\nport = %s\naddress = %s\ninterval = 1\nfolder = %s\n' "${names[a - 1]}" "$pty" \
            "$a" "$work/logs/${names[a - 1]}"
    done
} >"$work/logd.conf"
TZ=$zone "$logd" --config "$work/logd.conf" 2>"$work/logd.err" &
logd_pid=$!
pids+=($logd_pid)
echo "store.sh: $seconds s at 1 s, 4 instruments on one bus, topic $topic, TZ $zone (load $(cut -d' ' -f1-3 \
/proc/loadavg)); Node-RED $(node -p "require('$node_red/node_modules/node-red/package.json').version"), \
$(influxd version 2>/dev/null | head -1)"
sleep "$seconds"
kill -TERM "$logd_pid"
wait "$logd_pid" || true
sleep 5 # the last readings through Node-RED into the store

curl -sfG "http://127.0.0.1:$influx_port/query" --data-urlencode db=heat_stress --data-urlencode epoch=ms \
    --data-urlencode 'q=SELECT * FROM varnek' >"$work/stored.json"
grep -F '[error]' "$work/node-red.log" | head -5 >&2 || true
TZ=$zone python3 - "$work/logs" "$work/stored.json" <<'EOF'
import glob, json, math, os, sys, time
logs, stored_file = sys.argv[1], sys.argv[2]
channels = ["GLB", "WET", "DEW", "TWL", "HI", "WBGT", "OWBGT", "WCI", "HUMI", "DRY", "ATM", "WS", "WD"]
# A text the store lacks must be one the payload sent as a fault: nan, infinite, or far outside any channel.
stored = {}
series = json.load(open(stored_file))["results"][0].get("series", [])
for s in series:
    columns = s["columns"]
    for row in s["values"]:
        point = dict(zip(columns, row))
        key = (point["instrument"], point["time"] // 1000)
        stored.setdefault(key, []).append(point)
taken = matched = exact = absent = 0
mismatches, rows, per_instrument = [], set(), {}
for path in sorted(glob.glob(os.path.join(logs, "*", "TWL_Log_*.csv"))):
    instrument = os.path.basename(os.path.dirname(path))
    day = os.path.basename(path)[8:16]
    with open(path, encoding="utf-8-sig", newline="") as f:
        lines = f.read().split("\r\n")[1:]
    for line in filter(None, lines):
        cells = line.split(",")
        taken += 1
        per_instrument[instrument] = per_instrument.get(instrument, 0) + 1
        second = int(time.mktime(time.strptime(day + " " + cells[0], "%Y%m%d %H:%M:%S")))
        rows.add((instrument, second))
        points = stored.get((instrument, second), [])
        if len(points) != 1:
            mismatches.append(f"{instrument} {day} {cells[0]}: {len(points)} points stored for the row")
            continue
        matched += 1
        point = points[0]
        for name, text in zip(channels, cells[1:]):
            value, got = float(text), point.get(name)
            if got is None:
                if math.isfinite(value) and abs(value) < 1e30:
                    mismatches.append(f"{instrument} {cells[0]} {name}: {text} not stored")
                else:
                    absent += 1
            elif float(got) == value:
                exact += 1
            else:
                mismatches.append(f"{instrument} {cells[0]} {name}: row {text}, stored {got!r}")
points_stored = sum(len(p) for p in stored.values())
whole = sum(1 for p in stored.values() for point in p if point["time"] % 1000 == 0)
for key in sorted(set(stored) - rows):
    mismatches.append(f"{key[0]} {key[1]}: {len(stored[key])} points stored without a row")
print(f"readings taken (rows in the day files): {taken} (" +
      ", ".join(f"{name} {count}" for name, count in sorted(per_instrument.items())) + ")")
print(f"readings stored (points in InfluxDB): {points_stored}; rows with exactly one point in their second: {matched}")
print(f"stored times on a whole second (the payload's milliseconds lost would make them all): {whole}")
print(f"values compared: {13 * matched}; exact: {exact}; faults absent from the store as the payload says: {absent}")
print(f"mismatches: {len(mismatches)}")
for m in mismatches[:50]:
    print("  " + m)
EOF
