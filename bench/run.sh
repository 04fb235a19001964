#!/usr/bin/env bash
# Runs the record-path benchmarks against the real server on loopback and prints every
# figure with the machine it came from:
#   1. throughput and acknowledgement latency, plain and encrypted channel, 1, 4 and 16
#      gateways, beside the floor (bench/record_floor.cc) driven by the same gatewaysim runs,
#      and the server's time per record as a ratio to the floor's;
#   2. acknowledgement latency at a paced 1,000 records per second;
#   3. the server's peak resident size after 1,000 ... 1,000,000 records;
#   4. instructions per record (callgrind, fixed replay) with the top functions, and the
#      system calls per record (strace -c), both channels;
#   5. a burst: 100,000 records from 64 gateways that do not wait for each acknowledgement
#      (gatewaysim --window), the time until all are acknowledged, and how many were lost;
#   6. forwarding to a central PostgreSQL (a cluster of its own on this machine, as
#      tests/store/cluster.sh makes it): records per second into the store with 16 gateways
#      at full rate, and the time the store takes to get a backlog of 1,000,000 records
#      filed while it was away;
#   7. the month's report (pelmora --report) over 1,000,000 records of 64 devices in one
#      month of day files: its time and its peak resident size.
# The server runs from a fresh folder holding a copy of its binary, pinned to CPU 0, with
# gatewaysim on CPU 1. UDP port 1809 must be free: while another program holds it, the run
# waits for it; it also waits for other programs to leave the CPUs idle before each measured
# run. Only loopback addresses are used.
#
# Usage: bench/run.sh [--quick] [PART...]
#   PART: throughput (with the ratios to the floor), paced, memory, instructions (callgrind),
#   syscalls (strace), burst, store, report; all of them when none is named. --quick: small
#   counts, one run each, to try the script.
# Environment: BENCH_BUILD (build folder, default build-bench), BENCH_WORK (where the server
# folders are made, default /tmp: a folder there is as deep as /opt/pelmora plus one, which
# matters to the encrypted channel, whose folder checks go level by level),
# BENCH_MEMORY_WORK (where the million-record run goes, default /dev/shm), BENCH_REPEATS
# (runs per throughput figure, default 5), BENCH_GATEWAYS (the gateway counts of the
# throughput part, default "1 4 16"), BENCH_HTTP (when set, the server's endpoint is on,
# HTTP=127.0.0.1:8180, and a page asks it for its status every 2 seconds), BENCH_STORE (when
# set, every server forwards to the PostgreSQL cluster of the store part, emptied before each
# run; the store part always does),
# BENCH_QUIET_PERCENT and BENCH_QUIET_WAIT (before
# each measured run, wait up to BENCH_QUIET_WAIT seconds, default 180, until other programs
# keep at most BENCH_QUIET_PERCENT of the CPUs busy, default 10).
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: $0 [--quick] [throughput] [paced] [memory] [instructions] [syscalls] [burst] [store] [report]"
quick=0
parts=()
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    throughput | paced | memory | instructions | syscalls | burst | store | report) parts+=("$arg") ;;
    *)
      echo "$usage" >&2
      exit 2
      ;;
  esac
done
if [[ ${#parts[@]} -eq 0 ]]; then parts=(throughput paced memory instructions syscalls burst store report); fi

build="${BENCH_BUILD:-build-bench}"
repeats="${BENCH_REPEATS:-5}"
read -r -a gateway_counts <<<"${BENCH_GATEWAYS:-1 4 16}"
records=32000        # per throughput run, over all gateways
warmup=50            # per gateway, before each measured run (folders, files, page cache)
paced_records=5000   # five seconds at 1,000 records per second
replay=2000          # records of the callgrind and strace replays
burst_gateways=64    # the burst: gateways, records unanswered at once per gateway, records
burst_window=16
burst_records=100000
# The memory run: records per gateway in each phase; cumulative 1,000 / 10,000 / 100,000 /
# 1,000,000 records.
memory_phases=("8 125" "8 1125" "16 5625" "16 56250")
store_records=64000      # the store part: records from 16 gateways at full rate
backlog_records=1000000  # and the backlog filed while the store is away
report_records=1000000   # the month's report: records of 64 devices in one month
if [[ $quick -eq 1 ]]; then
  store_records=3200
  backlog_records=20000
  report_records=20000
  repeats=1
  records=4000
  paced_records=1000
  replay=200
  burst_records=12800
  memory_phases=("8 125" "8 1125" "16 5625")
fi
passphrase=MoxLanTevri
port_wait_seconds=1800
# Before each measured run: wait for other programs to use at most this share of the CPUs,
# for at most this long.
quiet_busy_percent="${BENCH_QUIET_PERCENT:-10}"
quiet_wait_seconds="${BENCH_QUIET_WAIT:-180}"

# ---------------------------------------------------------------------------- tools
packages=()
need() { command -v "$1" >/dev/null || packages+=("$2"); }
need g++ g++
need cmake cmake
need ninja ninja-build
need valgrind valgrind
need strace strace
need taskset util-linux
[[ -x /usr/bin/time ]] || packages+=(time)
dpkg-query -W -f='${Status}' libssl-dev 2>/dev/null | grep -q "install ok installed" ||
  packages+=(libssl-dev)
if [[ ${#packages[@]} -gt 0 ]]; then
  echo "Installing: ${packages[*]}"
  sudo_cmd=()
  [[ "$(id -u)" -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}"
fi

# Release, with symbols for callgrind's function names.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF \
  "-DCMAKE_CXX_FLAGS=-g" >/dev/null
targets=(pelmora gatewaysim record_floor)
if [[ " ${parts[*]} " == *" report "* ]]; then targets+=(month_report_fixture); fi
cmake --build "$build" --target "${targets[@]}" >/dev/null
server_binary="$PWD/$build/server/pelmora"
gatewaysim="$PWD/$build/tools/gatewaysim/gatewaysim"
floor="$PWD/$build/bench/record_floor"
report_fixture="$PWD/$build/bench/month_report_fixture"

work="${BENCH_WORK:-${TMPDIR:-/tmp}}"
mkdir -p "$work"
work="$(mktemp -d "$(cd "$work" && pwd)/pelmora-bench.XXXXXX")"
memory_work="${BENCH_MEMORY_WORK:-/dev/shm}"
[[ -d "$memory_work" && -w "$memory_work" ]] || memory_work="$work"
memory_work="$(mktemp -d "$memory_work/pelmora-bench.XXXXXX")"
results="$PWD/$build/bench-figures.txt"
exec > >(tee "$results")

# The server and the floor on CPU 0, gatewaysim on CPU 1 (the "one core" of the targets).
server_pin=()
sim_pin=()
if [[ $(nproc) -ge 2 ]]; then
  server_pin=(taskset -c 0)
  sim_pin=(taskset -c 1)
fi
# As under systemd: no TZ, so that the time zone comes from /etc/localtime.
unset TZ

# The one listener (server or floor) and the one tracer running at a time, ended on exit.
pid=""
tracer=""
cleanup() {
  if [[ -n "$tracer" ]]; then kill "$tracer" 2>/dev/null || true; fi
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; fi
  cluster_remove
  rm -rf "$memory_work" "$work"
}

# The store: a PostgreSQL cluster of its own, started when a part needs it first.
# shellcheck source=tests/store/cluster.sh
. tests/store/cluster.sh
store_up() {
  [[ $pg_running == 1 ]] && return 0
  local first=$pg_work
  cluster_start 55460
  if [[ -z $first ]]; then
    cluster_database
    cluster_schema
  fi
}
store_empty() {
  sql admin -c "TRUNCATE pelmora.segments, pelmora.combined_calls, pelmora.workbook_records"
}
# The outbox number of the last call in the store (the site's index finds it at once; a
# count of a million rows would take the store's time from the inserts it measures).
store_seq() {
  sql admin -c "SELECT coalesce(max(outbox_seq), 0) FROM pelmora.combined_calls WHERE site = 'bench'"
}
trap cleanup EXIT

# ---------------------------------------------------------------------------- helpers
# The inodes of the sockets bound to UDP port 1809 (0711 in hex).
port_inodes() { awk '$2 ~ /:0711$/ {print $10}' /proc/net/udp; }

# True when process $1 is running (a process that ended but was not waited for is not).
alive() { [[ -r "/proc/$1/status" ]] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status"; }

# True when every socket bound to port 1809 belongs to process $1 (and there is one).
owns_port() {
  local inodes inode fd holds
  inodes="$(port_inodes)"
  [[ -n "$inodes" ]] || return 1
  for inode in $inodes; do
    holds=0
    for fd in "/proc/$1/fd/"*; do
      if [[ "$(readlink "$fd" 2>/dev/null || true)" == "socket:[$inode]" ]]; then
        holds=1
        break
      fi
    done
    [[ $holds -eq 1 ]] || return 1
  done
}

wait_port_free() {
  local waited=0
  until "$floor" --port-free; do
    if [[ $waited -eq 0 ]]; then echo "   (UDP port 1809 is in use by another program; waiting)"; fi
    if [[ $waited -ge $port_wait_seconds ]]; then
      echo "UDP port 1809 stayed taken for $port_wait_seconds s; giving up" >&2
      exit 1
    fi
    sleep 2
    waited=$((waited + 2))
  done
}

# Starts "$@" in the background once port 1809 is free and waits until it holds the port;
# sets pid. Retries when another program took the port in between.
start_listener() {
  local attempt
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    wait_port_free
    "$@" >"$log_file" 2>&1 &
    pid=$!
    for _ in $(seq 1 600); do
      if owns_port "$pid"; then return 0; fi
      alive "$pid" || break
      sleep 0.1
    done
    stop_listener
    echo "   (could not take UDP port 1809, attempt $attempt; retrying)"
  done
  echo "could not start $1 on UDP port 1809" >&2
  exit 1
}

stop_listener() {
  if [[ -n "$pid" ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  pid=""
}

# Removes the folder $1 of a finished run and writes out what is left of it, so that the
# next run does not share the disk with the write-back of this one.
clear_run() {
  rm -rf "$1"
  sync -f "$(dirname "$1")"
}

# A fresh server folder $1 for channel $2 (plain or encrypted).
make_server_folder() {
  rm -rf "$1"
  mkdir -p "$1"
  cp "$server_binary" "$1/pelmora"
  if [[ $2 == plain ]]; then
    printf 'ENCRYPT=0\r\nAREACODE=0755\r\n' >"$1/Pelmora.ini"
  else
    printf 'AREACODE=0755\r\nCRYPTKEY=%s\r\n' "$passphrase" >"$1/Pelmora.ini"
  fi
  if [[ -n ${BENCH_HTTP:-} ]]; then printf 'HTTP=127.0.0.1:8180\r\n' >>"$1/Pelmora.ini"; fi
  if [[ -n ${BENCH_STORE:-} || ${forwarding:-0} == 1 ]]; then
    # The backlog's server starts while the store is away.
    if [[ ${store_away:-0} == 0 ]]; then
      store_up
      store_empty
    fi
    printf 'STORE=postgresql://admin@127.0.0.1:%s/cdr\r\nSITE=bench\r\nOUTBOXMAX=4096\r\n' \
      "$pg_port" >>"$1/Pelmora.ini"
  fi
  chmod 600 "$1/Pelmora.ini"
}

# With BENCH_HTTP: a page open on the server, asking for its status every 2 seconds, as the
# operator's page does, while the server runs.
start_page_poller() {
  [[ -n ${BENCH_HTTP:-} ]] || return 0
  local server=$1
  (
    while kill -0 "$server" 2>/dev/null; do
      curl -s -o /dev/null --max-time 2 http://127.0.0.1:8180/api/status || true
      sleep 2
    done
  ) &
}

# With forwarding: the forwarder's thread goes to CPU 1, beside gatewaysim and the store,
# so that CPU 0 is the receive loop's alone, as for the runs without it. (In an office the
# store is on another machine, and nothing is pinned.)
pin_forwarder() {
  [[ ${#server_pin[@]} -gt 0 ]] || return 0
  grep -qs '^STORE=' "$folder/Pelmora.ini" || return 0
  local task
  for _ in $(seq 100); do
    for task in /proc/"$1"/task/*; do
      if [[ $(cat "$task/comm" 2>/dev/null) == pelmora-forward ]]; then
        taskset -p -c 1 "${task##*/}" >/dev/null
        return 0
      fi
    done
    sleep 0.05
  done
  echo "   (no forwarder thread found to pin)"
}

# Starts program $1 (server or floor) for channel $2 in a fresh folder $3.
start_program() {
  local program=$1 channel=$2 folder=$3
  local key=()
  if [[ $channel == encrypted ]]; then key=(--key "$passphrase"); fi
  log_file="$folder.out"
  case $program in
    server)
      make_server_folder "$folder" "$channel"
      start_listener "${server_pin[@]}" "$folder/pelmora"
      start_page_poller "$pid"
      pin_forwarder "$pid"
      ;;
    floor)
      rm -rf "$folder"
      start_listener "${server_pin[@]}" "$floor" --dir "$folder" "${key[@]}" --idle-exit 600
      ;;
  esac
}

# Runs gatewaysim with "$@" for channel $1 and sets summary, elapsed_ns, resent, lost, p50,
# p99, max.
simulate() {
  local channel=$1
  shift
  local key=()
  if [[ $channel == encrypted ]]; then key=(--key "$passphrase"); fi
  local t0 t1
  t0=$(date +%s%N)
  summary="$("${sim_pin[@]}" "$gatewaysim" "${key[@]}" --quiet "$@" || true)"
  t1=$(date +%s%N)
  elapsed_ns=$((t1 - t0))
  read -r resent lost p50 p99 max < <(awk '{print $6, $8, $11, $14, $17}' <<<"$summary")
  # A resend means a record waited out a time-out: the run's figures are not clean.
  if [[ "$resent" != 0 || "$lost" != 0 ]]; then echo "   (gatewaysim: $summary)"; fi
}

cpu_ns() { awk '{print $1}' "/proc/$1/schedstat"; }

# The share of the machine's CPU time (percent, all CPUs) that was busy over the next second.
busy_percent() {
  local before after
  before="$(head -n 1 /proc/stat)"
  sleep 1
  after="$(head -n 1 /proc/stat)"
  awk -v b="$before" -v a="$after" 'BEGIN {
    split(b, x); split(a, y)
    for (i = 2; i <= 11; ++i) total += y[i] - x[i]
    idle = (y[5] - x[5]) + (y[6] - x[6])
    print (total > 0 ? int(100 * (total - idle) / total) : 0)
  }'
}

# Waits until other programs leave the machine (nearly) idle, so that they do not share the
# CPUs with a measured run; after quiet_wait_seconds the run goes ahead and says so.
wait_quiet() {
  local waited=0 busy
  busy=$(busy_percent)
  while [[ $busy -gt $quiet_busy_percent ]]; do
    if [[ $waited -ge $quiet_wait_seconds ]]; then
      echo "   (the machine stayed ${busy}% busy with other programs; measuring anyway)"
      return 0
    fi
    sleep 4
    waited=$((waited + 5))
    busy=$(busy_percent)
  done
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR ? v[int((NR + 1) / 2)] : "-")}'; }

# The throughput runs, one line each: channel, gateways, program, records/s, us/record,
# cpu us/record, p50, p99, max, lost.
table=""

# The median of column $4 over the throughput runs of channel $1, gateways $2, program $3.
median_of() {
  awk -F'\t' -v c="$1" -v g="$2" -v p="$3" -v k="$4" '$1 == c && $2 == g && $3 == p {print $k}' \
    "$table" | median
}

# Writes the fixed replay: $2 records from $3 devices, numbered from $4, all on 1 Nov 2017.
write_replay() {
  awk -v n="$2" -v devices="$3" -v first="$4" 'BEGIN {
    for (i = first; i < first + n; ++i) {
      d = i % devices + 1
      printf "RECORD:ID=%d&RID=5000000%08d-1&CALL=1&ACCOUNT=%d&TYPE=OU&CPN=%d&CDPN=0755%08d", \
        i, i, 8000 + d, 8000 + d, (i * 7919) % 100000000
      printf "&TIME-S=171101080509&DURATION=%d&ROUTE=IP&Reserve=0&TRUNKN=1&MAC=02:00:00:00:00:%02X\n", \
        i % 1800 + 1, d
    }
  }' >"$1"
}

# Prints the top 15 functions of callgrind dump $1 per record, by their own instructions
# ($2 = no) or inclusive ones ($2 = yes); $3 is the total. Parts of one function that
# callgrind lists under several source files (inlined code) are added up (own) or the
# largest is taken (inclusive). Frames that were on the stack when the counters were
# zeroed show the whole total and are left out, as are main and the receive loop.
top_functions() {
  callgrind_annotate --inclusive="$2" --auto=no --threshold=100 "$1" 2>/dev/null |
    awk -v total="$3" '
      /^-+$/ {rule++; next}
      rule >= 4 && $2 ~ /^\(/ && NF >= 3 {
        ir = $1; gsub(",", "", ir)
        if (ir + 0 >= total + 0) next
        name = $3; for (i = 4; i <= NF; ++i) name = name " " $i
        sub(/ \[[^]]*\]$/, "", name)
        sub(/^[^:]*:/, "", name)
        gsub(/\(anonymous namespace\)/, "{anon}", name)
        gsub(/\[abi:cxx11\]/, "", name)
        sub(/\(.*$/, "", name)
        if (name ~ /^(main|pelmora::(PlainReceiver|EncryptedReceiver)::Run)$/) next
        print ir "\t" name
      }' |
    awk -F'\t' -v inclusive="$2" '
      {
        if (inclusive == "yes") { if ($1 + 0 > ir[$2] + 0) ir[$2] = $1 } else ir[$2] += $1
      }
      END { for (name in ir) print ir[name] "\t" name }' |
    sort -t$'\t' -k1,1nr |
    awk -F'\t' -v n="$replay" -v total="$3" \
      'NR <= 15 {printf "   %10.0f %6.1f%%  %s\n", $1 / n, 100 * $1 / total, $2}'
}

# ---------------------------------------------------------------------------- machine
model="$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)"
echo "== Machine"
echo "date        $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "cpu         ${model:-unknown} (nproc $(nproc))"
echo "kernel      $(uname -sr)"
echo "compiler    $(g++ --version | head -n 1), Release (-O3)"
echo "load        $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the start"
echo "folders     $work ($(df -PT "$work" | awk 'NR == 2 {print $2}')), million-record run in" \
  "$(dirname "$memory_work") ($(df -PT "$memory_work" | awk 'NR == 2 {print $2}'))"
if [[ ${#server_pin[@]} -gt 0 ]]; then
  echo "pinning     server and floor on CPU 0, gatewaysim on CPU 1"
else
  echo "pinning     none (one CPU)"
fi
echo

# ---------------------------------------------------------------------------- 1. throughput
throughput() {
  echo "== Throughput and acknowledgement latency: $records records per run after a warm-up of" \
    "$warmup per gateway, median of $repeats run(s); each gateway waits for its acknowledgement"
  echo "   server = pelmora; floor = the system calls it needs per record alone; cpu = CPU time"
  echo "   of the serving process per record (kernel and user, /proc/PID/schedstat); busy = its"
  echo "   share of the run's time (under 100%: gatewaysim, not the serving process, set the pace)"
  printf '%-10s %8s  %-7s %10s %10s %11s %6s %8s %8s %8s\n' channel gateways program \
    records/s us/record cpu-us/rec busy p50-ms p99-ms max-ms
  local channel gateways per_gateway program c0 c1 n
  : >"$table"
  for channel in plain encrypted; do
    for gateways in "${gateway_counts[@]}"; do
      per_gateway=$((records / gateways))
      for _ in $(seq 1 "$repeats"); do
        # Interleaved, so that both are measured under the same conditions.
        for program in server floor; do
          wait_quiet
          start_program "$program" "$channel" "$work/$program-$channel"
          simulate "$channel" --generate "$warmup" --devices "$gateways"
          c0=$(cpu_ns "$pid")
          simulate "$channel" --generate "$per_gateway" --devices "$gateways"
          c1=$(cpu_ns "$pid")
          stop_listener
          clear_run "$work/$program-$channel"
          n=$((per_gateway * gateways))
          awk -v c="$channel" -v g="$gateways" -v p="$program" -v n="$n" -v t="$elapsed_ns" \
            -v cpu="$((c1 - c0))" -v p50="$p50" -v p99="$p99" -v max="$max" -v lost="$lost" \
            'BEGIN {printf "%s\t%s\t%s\t%.0f\t%.2f\t%.2f\t%s\t%s\t%s\t%s\n",
                    c, g, p, n / (t / 1e9), t / 1e3 / n, cpu / 1e3 / n, p50, p99, max, lost}' \
            >>"$table"
        done
      done
      for program in server floor; do
        local wall cpu
        wall=$(median_of "$channel" "$gateways" "$program" 5)
        cpu=$(median_of "$channel" "$gateways" "$program" 6)
        printf '%-10s %8s  %-7s %10s %10s %11s %5.0f%% %8s %8s %8s\n' "$channel" "$gateways" \
          "$program" "$(median_of "$channel" "$gateways" "$program" 4)" "$wall" "$cpu" \
          "$(awk -v c="$cpu" -v w="$wall" 'BEGIN {print 100 * c / w}')" \
          "$(median_of "$channel" "$gateways" "$program" 7)" \
          "$(median_of "$channel" "$gateways" "$program" 8)" \
          "$(median_of "$channel" "$gateways" "$program" 9)"
      done
    done
  done
  echo
  echo "== The server's time per record as a ratio to the floor's (medians of the runs above)"
  echo "   wall = time per record at the gateways (1 / records per second); cpu = CPU time of"
  echo "   the serving process per record"
  printf '%-10s %8s  %12s %12s\n' channel gateways wall/floor cpu/floor
  for channel in plain encrypted; do
    for gateways in "${gateway_counts[@]}"; do
      awk -v c="$channel" -v g="$gateways" \
        -v sw="$(median_of "$channel" "$gateways" server 5)" \
        -v sc="$(median_of "$channel" "$gateways" server 6)" \
        -v fw="$(median_of "$channel" "$gateways" floor 5)" \
        -v fc="$(median_of "$channel" "$gateways" floor 6)" \
        'BEGIN {printf "%-10s %8s  %11.2fx %11.2fx\n", c, g, sw / fw, sc / fc}'
    done
  done
}

# ---------------------------------------------------------------------------- 2. paced
paced() {
  echo "== Acknowledgement latency at 1,000 records per second ($paced_records records)"
  printf '%-10s %-28s %-7s %10s %8s %8s %8s\n' channel load program records/s p50-ms p99-ms \
    max-ms
  local channel load gateways rate per_gateway program
  for channel in plain encrypted; do
    for load in "1 1000" "16 62.5"; do
      read -r gateways rate <<<"$load"
      per_gateway=$(((paced_records + gateways - 1) / gateways))
      for program in server floor; do
        wait_quiet
        start_program "$program" "$channel" "$work/$program-$channel"
        simulate "$channel" --generate 20 --devices "$gateways"
        simulate "$channel" --generate "$per_gateway" --devices "$gateways" --rate "$rate"
        stop_listener
        clear_run "$work/$program-$channel"
        printf '%-10s %-28s %-7s %10.0f %8s %8s %8s\n' "$channel" \
          "$gateways gateway(s) x $rate/s" "$program" \
          "$(awk -v n="$((per_gateway * gateways))" -v t="$elapsed_ns" 'BEGIN {print n / (t / 1e9)}')" \
          "$p50" "$p99" "$max"
      done
    done
  done
}

# ---------------------------------------------------------------------------- 3. memory
memory() {
  echo "== Peak resident size of the server (VmHWM), plain channel, one server process, in" \
    "$(dirname "$memory_work")"
  printf '%12s %10s %12s %12s %10s\n' records gateways VmHWM-KiB VmRSS-KiB records/s
  local total=0 phase gateways per_gateway hwm rss
  wait_quiet
  start_program server plain "$memory_work/server"
  for phase in "${memory_phases[@]}"; do
    read -r gateways per_gateway <<<"$phase"
    simulate plain --generate "$per_gateway" --devices "$gateways"
    total=$((total + gateways * per_gateway))
    hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
    printf '%12d %10d %12d %12d %10.0f\n' "$total" "$gateways" "$hwm" "$rss" \
      "$(awk -v n="$((gateways * per_gateway))" -v t="$elapsed_ns" 'BEGIN {print n / (t / 1e9)}')"
  done
  stop_listener
  rm -rf "$memory_work/server"
}

# ---------------------------------------------------------------------------- 4. callgrind
instructions() {
  echo "== Instructions per record (valgrind --tool=callgrind, user space only): a fixed replay of"
  echo "   $replay records from 4 devices after 100 records of warm-up; counters zeroed after the"
  echo "   warm-up, dumped after the replay"
  local channel program folder out target dump total_ir
  for channel in plain encrypted; do
    for program in server floor; do
      folder="$work/callgrind-$program-$channel"
      out="$work/callgrind-$program-$channel.out"
      rm -f "$out" "$out".*
      if [[ $program == server ]]; then
        make_server_folder "$folder" "$channel"
        target=("$folder/pelmora")
      else
        rm -rf "$folder"
        target=("$floor" --dir "$folder" --idle-exit 600)
        if [[ $channel == encrypted ]]; then target+=(--key "$passphrase"); fi
      fi
      log_file="$folder.out"
      start_listener valgrind --tool=callgrind --callgrind-out-file="$out" "${target[@]}"
      if [[ $program == server ]]; then start_page_poller "$pid"; fi
      simulate "$channel" --file "$warmup_file" --timeout-ms 10000 --retries 1
      callgrind_control --zero "$pid" >/dev/null 2>&1
      simulate "$channel" --file "$replay_file" --timeout-ms 10000 --retries 1
      callgrind_control --dump "$pid" >/dev/null 2>&1
      stop_listener
      dump="$out.1"
      total_ir=$(callgrind_annotate "$dump" 2>/dev/null |
        awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
      printf '%-10s %-7s %12.0f instructions per record\n' "$channel" "$program" \
        "$(awk -v t="$total_ir" -v n="$replay" 'BEGIN {print t / n}')"
      if [[ $program == server ]]; then
        echo "   top functions by their own instructions per record (share of the total):"
        top_functions "$dump" no "$total_ir"
        echo "   top functions by inclusive instructions per record:"
        top_functions "$dump" yes "$total_ir"
      fi
    done
  done
}

# ---------------------------------------------------------------------------- 5. strace
syscalls() {
  echo "== System calls per record (strace -c -f attached after the warm-up, $replay records;"
  echo "   recvmsg, recvmmsg and recvfrom are the same receive)"
  local channel program trace
  for channel in plain encrypted; do
    for program in server floor; do
      start_program "$program" "$channel" "$work/strace-$program-$channel"
      simulate "$channel" --file "$warmup_file"
      trace="$work/strace-$program-$channel.txt"
      strace -c -f -p "$pid" -o "$trace" 2>/dev/null &
      tracer=$!
      sleep 1
      simulate "$channel" --file "$replay_file" --timeout-ms 5000
      kill -INT "$tracer"
      wait "$tracer" 2>/dev/null || true
      tracer=""
      if [[ $program == server ]]; then record_calls "$channel"; fi
      stop_listener
      awk -v n="$replay" -v c="$channel" -v p="$program" '
        $1 ~ /^[0-9.]+$/ && NF >= 5 {
          name = $NF; calls = $4; errors = (NF == 6 ? $5 : 0)
          if (name == "total") {total = calls; next}
          line[++k] = sprintf("%s %.2f", name, calls / n)
          if (errors > 0) line[k] = line[k] sprintf(" (%.2f failed)", errors / n)
        }
        END {
          printf "%-10s %-7s %6.2f per record:", c, p, total / n
          for (i = 1; i <= k; ++i) printf "%s %s", (i > 1 ? "," : ""), line[i]
          printf "\n"
        }' "$trace"
      if [[ $program == server ]]; then cat "$work/sequence-$channel.txt"; fi
    done
  done
}

# Writes to $work/sequence-$1.txt the server's system calls for one record, in order, from
# strace attached to the running server ($pid) while gatewaysim sends three records.
record_calls() {
  local trace="$work/sequence-$1.trace"
  strace -p "$pid" -o "$trace" 2>/dev/null &
  tracer=$!
  sleep 1
  simulate "$1" --generate 3
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  tracer=""
  # Paths are shortened: F is the server's folder, W the folder of all runs, DEV the device
  # folder, DAY the day file's date.
  awk -v folder="$work/strace-server-$1" -v runs="$work" '
    BEGIN {
      hex = "[0-9A-F][0-9A-F]"
      device = hex "-" hex "-" hex "-" hex "-" hex "-" hex
    }
    /^recv(msg|mmsg|from)\(/ {++received}
    received == 2 {
      call = $0
      sub(/\(.*/, "", call)
      what = ""
      if (match($0, /"[^"]*"/)) what = substr($0, RSTART + 1, RLENGTH - 2)
      if (call ~ /^(recvmsg|recvmmsg|recvfrom|sendto|sendmmsg|write)$/) what = ""
      if (index(what, folder) == 1) what = "F" substr(what, length(folder) + 1)
      if (index(what, runs) == 1) what = "W" substr(what, length(runs) + 1)
      gsub(device, "DEV", what)
      gsub(/CDR_[0-9_]+/, "CDR_DAY", what)
      gsub(/[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][.]log/, "DAY.log", what)
      if (call == "newfstatat") call = (what == "" ? "fstat" : "stat")
      if (call == "openat") call = "open"
      calls = calls (calls == "" ? "" : ", ") call (what == "" ? "" : " " what)
    }
    END {print "   one record, in order: " calls}' "$trace" | fold -s -w 96 |
    sed '2,$s/^/     /' >"$work/sequence-$1.txt"
}

# ---------------------------------------------------------------------------- 5. burst
burst() {
  local per_gateway=$((burst_records / burst_gateways))
  local n=$((per_gateway * burst_gateways))
  echo "== A burst: $n records from $burst_gateways gateways, each keeping $burst_window" \
    "unanswered at once (gatewaysim --window $burst_window), resent after 1 s"
  printf '%-10s %-7s %10s %10s %8s %8s %8s %8s\n' channel program seconds records/s resent \
    lost p50-ms p99-ms
  local channel program
  for channel in plain encrypted; do
    for program in server floor; do
      wait_quiet
      start_program "$program" "$channel" "$work/$program-$channel"
      simulate "$channel" --generate "$per_gateway" --devices "$burst_gateways" \
        --window "$burst_window" --timeout-ms 1000 --retries 30
      stop_listener
      clear_run "$work/$program-$channel"
      awk -v c="$channel" -v p="$program" -v n="$n" -v t="$elapsed_ns" -v r="$resent" \
        -v l="$lost" -v p50="$p50" -v p99="$p99" \
        'BEGIN {printf "%-10s %-7s %10.2f %10.0f %8s %8s %8s %8s\n", c, p, t / 1e9,
                n / (t / 1e9), r, l, p50, p99}'
    done
  done
}

# ---------------------------------------------------------------------------- 6. store
# Waits until the store holds the call of outbox entry $1 (a plain record or an encrypted
# call of one line is two entries, its line and its call, the call second), at most $2
# seconds; sets store_ns, the time from $3 (ns since the epoch) until then.
wait_store() {
  local deadline=$((SECONDS + $2))
  until [[ $(store_seq) -ge $1 ]]; do
    if [[ $SECONDS -ge $deadline ]]; then
      echo "   (the store has entries up to $(store_seq) of $1 after $2 s)"
      break
    fi
    sleep 0.1
  done
  store_ns=$(($(date +%s%N) - $3))
}

store() {
  local forwarding=1 gateways=16 per_gateway n t0 channel
  per_gateway=$((store_records / gateways))
  n=$((per_gateway * gateways))
  echo "== Forwarding to the central store: $n records from $gateways gateways at full rate"
  echo "   (PostgreSQL 15 on this machine, fsync off); acknowledged = the gateways' rate; stored"
  echo "   = records in the store per second, from the first sent until the store has the last;"
  echo "   lag = how long after the last acknowledgement the store had the last record"
  printf '%-10s %8s %14s %10s %8s\n' channel records acknowledged/s stored/s lag-s
  for channel in plain encrypted; do
    wait_quiet
    start_program server "$channel" "$work/server-$channel"
    simulate "$channel" --generate 20 --devices "$gateways"
    wait_store $((2 * 20 * gateways)) 60 "$(date +%s%N)"
    t0=$(date +%s%N)
    simulate "$channel" --generate "$per_gateway" --devices "$gateways"
    wait_store $((2 * (20 * gateways + n))) 600 "$t0"
    stop_listener
    clear_run "$work/server-$channel"
    awk -v c="$channel" -v n="$n" -v t="$elapsed_ns" -v s="$store_ns" \
      'BEGIN {printf "%-10s %8d %14.0f %10.0f %8.2f\n", c, n, n / (t / 1e9), n / (s / 1e9),
              (s - t) / 1e9}'
  done
  echo
  per_gateway=$((backlog_records / 64))
  n=$((per_gateway * 64))
  echo "== A backlog: $n plain records filed while the store was away (64 gateways, window 16),"
  echo "   then the store started: the time until it has them all"
  wait_quiet
  store_empty
  cluster_stop
  store_away=1 start_program server plain "$work/server-backlog"
  simulate plain --generate "$per_gateway" --devices 64 --window 16 --timeout-ms 1000 --retries 30
  echo "   filed in $(awk -v t="$elapsed_ns" 'BEGIN {printf "%.1f", t / 1e9}') s (lost $lost);" \
    "outbox $(du -sm "$work/server-backlog/outbox" | cut -f1) MB"
  # Nothing is received now: the forwarder may use either CPU.
  if [[ ${#server_pin[@]} -gt 0 ]]; then taskset -a -p -c 0,1 "$pid" >/dev/null; fi
  store_up
  t0=$(date +%s%N)
  wait_store 1 600 "$t0"
  local first_ns=$store_ns
  wait_store $((2 * n)) 3600 "$t0"
  stop_listener
  clear_run "$work/server-backlog"
  awk -v n="$n" -v f="$first_ns" -v s="$store_ns" \
    'BEGIN {printf "   the forwarder tried again %.1f s after the store was back (its wait between tries),\n", f / 1e9
            printf "   and the store had all %d %.1f s later: %.0f records per second; %.1f s in all\n", n,
                   (s - f) / 1e9, n / ((s - f) / 1e9), s / 1e9}'
}

# ---------------------------------------------------------------------------- 7. the report
report() {
  echo "== The month's report: pelmora --report over $report_records records of 64 devices in"
  echo "   day files of May 2024 (3 devices in 4 as the plain channel files them: each record"
  echo "   in new/ and old/, one a copy; every 4th as the encrypted one), page cache warm"
  local folder="$work/report" wall rss user kernel
  mkdir -p "$folder"
  "$report_fixture" "$folder" "$report_records" 64 2024-05 >/dev/null
  cp "$server_binary" "$folder/pelmora"
  echo "   day files: $(du -sm "$folder/rec" | cut -f1) MB"
  wait_quiet
  /usr/bin/time -f '%e %M %U %S' -o "$work/report-time" "$folder/pelmora" --report 2024-05 \
    --folder "$folder" >"$work/report-out" 2>/dev/null
  read -r wall rss user kernel <"$work/report-time"
  echo "   $(cat "$work/report-out")"
  echo "   $wall s (user $user s, kernel $kernel s), peak resident size $rss KiB;" \
    "reports/2024-05.xls $(du -m "$folder/reports/2024-05.xls" | cut -f1) MB," \
    "the calls' CSV $(du -m "$folder/reports/2024-05-calls.csv" | cut -f1) MB"
  rm -rf "$folder"
}

# ---------------------------------------------------------------------------- run
# The table of the throughput runs and the fixed replay of the instructions and syscalls
# parts.
table="$work/throughput.tsv"
replay_file="$work/replay.txt"
warmup_file="$work/warmup.txt"
write_replay "$warmup_file" 100 4 1
write_replay "$replay_file" "$replay" 4 101
for part in "${parts[@]}"; do
  echo "-- $part, load $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min)"
  "$part"
  echo
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min); took $((SECONDS / 60)) min"
echo "Figures also in $results"
