#!/usr/bin/env bash
# The upload's cost: a full run of install_bar with the status screen really drawn at 1024 x 600
# (the pbuffer of the stand-in device) against the curl command's own multipart upload of the
# same 512 MiB package, in the same run, to two services that only read and discard:
#  - peer_serve (fuzz/peer_serve.cpp), our own: the tests' service peer on its own, counting
#    and discarding each body as it arrives;
#  - nginx from Debian, started here on loopback on a free port with a configuration of its own
#    (TLS 1.3, the body read whole before the answer), stopped on every way out.
# For each, min / median over the rounds (the two clients in turn, the order alternating):
#  - CPU per GiB: user and system seconds of the full run (every thread, the renderer's
#    included) against those of the whole curl process;
#  - the upload step on the service's clock, from the request's first byte to the answer;
#  - the whole run: install_bar's full run (login and upload, each run on a new connection)
#    against the whole curl process; the program's own start-up (screen, font, picture, probe
#    run) comes before a run and is printed apart;
#  - the program's whole process (start-up, run and exit) against the whole curl process, in
#    wall time and in CPU seconds;
#  - frames drawn a second during the upload, which must stay at 4 or more.
# Then the client's peak resident memory for a 16 MiB and a 512 MiB package (the package is
# streamed: they must stay within 16 MiB of each other), the program's start-up CPU against the
# least EGL program's (startup_bench, when built), and the load average around it all.
#
# First, an install's fixed cost: the program's whole process (start-up, the probe run, the full
# run, exit) against the least EGL program's (startup_floor) plus the curl command's that makes
# the same requests (the probe's login, the login, the upload or uploads, on the connection it
# keeps), for one 1 MiB package and for a batch of five, to peer_serve: wall and CPU seconds,
# min / median of interleaved rounds (target at most 1.15 wall and 1.2 CPU).
#
#   bench/upload.sh [BUILD_DIR] [fixed|MIB]   (default: build; needs upload_bench, peer_serve
#                                              and startup_floor built there; "fixed": that
#                                              part alone; MIB: the large package's size, for
#                                              a shorter run than the 512 MiB one)
#
# Run by hand, not in CI: it writes about 530 MiB of packages below /tmp and takes a few
# minutes. On a shared machine the CPU figures hold best; wall times follow the load.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
bench="$build/bench/upload_bench"
sink_bin="$build/peer_serve"
floor_bin="$build/bench/startup_floor"
only_fixed=$([ "${2:-}" = fixed ] && echo 1 || echo 0)
large=512
case "${2:-}" in [1-9]*) large=$2 ;; esac
for b in "$bench" "$sink_bin" "$floor_bin"; do
  [ -x "$b" ] || { echo "missing $b: build upload_bench, peer_serve and startup_floor" >&2; exit 1; }
done
# nginx and the time command are needed here alone, so they are installed here when missing.
source "$src/scripts/packages.sh"
vellant_install_bench_packages

work=$(mktemp -d /tmp/vellant-upload-bench-XXXXXX)
# nginx keeps each request body in a file until it answers: in memory, not on the disk.
spool=$(mktemp -d /dev/shm/vellant-upload-bench-XXXXXX 2>/dev/null || mktemp -d /tmp/vellant-upload-spool-XXXXXX)
sink="" web=""
cleanup() {
  local p
  for p in $sink $web; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work" "$spool"
}
trap cleanup EXIT

cd "$work"
mkdir -p app tmp packages nginx
ln -s "$src/app/native" app/native
export VELLANT_DEVICE_LOG=/dev/null # the stand-in device's screen reports
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Both services accept any login cookie; the program and curl send this one.
printf '127.0.0.1\tFALSE\t/\tTRUE\t0\tdtmauth\tbench\n' >tmp/mabcookie
chmod 600 tmp/mabcookie

# One certificate for both services, its own trust anchor.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

"$sink_bin" "$work/cert.pem" "$work/key.pem" "$work/sink-port" "$work/sink-record" \
  2>"$work/sink.log" &
sink=$!
for _ in $(seq 50); do [ -s "$work/sink-port" ] && break; sleep 0.1; done
[ -s "$work/sink-port" ] || { echo "peer_serve did not start" >&2; cat "$work/sink.log" >&2; exit 1; }

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
web_port=$(free_port)
inner_port=$(free_port)
# The upload goes to a proxy location, the one kind that reads the whole body before it
# answers; the answer itself comes from a second, plain server that never sees the body.
cat >"$work/nginx.conf" <<EOF
$([ "$(id -u)" -eq 0 ] && echo "user root;")
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  log_format upload '\$request_method \$request_length \$request_time';
  access_log $work/nginx/access.log upload;
  client_body_temp_path $spool/body;
  proxy_temp_path $spool/proxy;
  fastcgi_temp_path $spool/fastcgi;
  uwsgi_temp_path $spool/uwsgi;
  scgi_temp_path $spool/scgi;
  server {
    listen 127.0.0.1:$web_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.3;
    location = /cgi-bin/login.cgi {
      default_type text/xml;
      if (\$cookie_dtmauth = "") {
        return 200 '<?xml version="1.0"?><RimTabletResponse></RimTabletResponse>';
      }
      return 200 '<?xml version="1.0"?><RimTabletResponse><Auth><Status>Success</Status></Auth></RimTabletResponse>';
    }
    location = /cgi-bin/appInstaller.cgi {
      client_max_body_size 0;
      client_body_buffer_size 1m;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_set_header X-Body-Length \$content_length;
      proxy_pass http://127.0.0.1:$inner_port/installed;
    }
  }
  server {
    listen 127.0.0.1:$inner_port;
    access_log off;
    location = /installed {
      default_type text/plain;
      return 200 "Installed (\$http_x_body_length bytes)";
    }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx.conf" -e "$work/nginx/error.log" -g 'daemon off;' &
web=$!
for _ in $(seq 50); do
  curl -s -o /dev/null --cacert "$work/cert.pem" "https://127.0.0.1:$web_port/cgi-bin/login.cgi" && break
  sleep 0.1
done
curl -s -o /dev/null --cacert "$work/cert.pem" "https://127.0.0.1:$web_port/cgi-bin/login.cgi" ||
  { echo "nginx did not start" >&2; cat "$work/nginx/error.log" >&2; exit 1; }

# A zip archive holding MIB mebibytes of random bytes, written in pieces.
make_package() {
  python3 - "$1" "$2" <<'EOF'
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    with z.open("payload.bin", "w", force_zip64=True) as f:
        for _ in range(int(sys.argv[2])):
            f.write(os.urandom(1 << 20))
EOF
}

# The value after NAME in the client's figures line.
field() { awk -v k="$1" '{for (i = 1; i < NF; i++) if ($i == k) {print $(i + 1); exit}}'; }
# "wall user sys" of the last timed process -> "wall cpu"
timed() { awk '{printf "%s %.3f\n", $1, $2 + $3}' "$work/time"; }

step_of() { # SERVICE -> the upload step's seconds on the service's clock
  case "$1" in
    sink) tail -n 1 "$work/sink-record" | awk '{print $3}' ;;
    web) grep '^POST ' "$work/nginx/access.log" | tail -n 1 | awk '{print $3}' ;;
  esac
}

client() { # SERVICE BASE PACKAGE -> "whole_wall whole_cpu run_wall run_cpu setup_cpu frames step"
  local line
  /usr/bin/time -f '%e %U %S' -o "$work/time" "$bench" "$2" "$work/cert.pem" "" "$3" 100 \
    2>"$work/client.err" >/dev/null || true
  line=$(grep '^seconds ' "$work/client.err" || true)
  case "$line" in *"result Installed"*) ;; *) echo "client run failed: $(cat "$work/client.err")" >&2; exit 1 ;; esac
  echo "$(timed) $(field seconds <<<"$line") $(field cpu <<<"$line") $(field setup_cpu <<<"$line")" \
    "$(field frames <<<"$line") $(step_of "$1")"
}

peer() { # SERVICE BASE PACKAGE -> "whole_wall whole_cpu step"
  /usr/bin/time -f '%e %U %S' -o "$work/time" curl -sS -o "$work/curl.out" --cacert "$work/cert.pem" \
    -b tmp/mabcookie -A "QNXWebClient/1.0" -H "Expect:" -F command=Install \
    -F "file=@$3;type=application/zip" "$2/cgi-bin/appInstaller.cgi"
  grep -q '^Installed' "$work/curl.out" || { echo "curl upload failed: $(cat "$work/curl.out")" >&2; exit 1; }
  echo "$(timed) $(step_of "$1")"
}

minmed() { sort -g | awk '{v[NR] = $1} END {printf "%.3f %.3f\n", v[1], v[int((NR + 1) / 2)]}'; }
col() { awk -v c="$1" '{print $c}'; }
# "A_MIN A_MED B_MIN B_MED" -> "RATIO_MIN / RATIO_MED"
ratios() { awk '{printf "%.2f / %.2f", $1 / $3, $2 / $4}' <<<"$1 $2"; }
slash() { sed 's| | / |' <<<"$1"; }

# An install's fixed cost. The time command counts in hundredths of a second, a tenth of these
# runs' CPU: these are timed from wait4's microseconds. "wall cpu" of the last timed process.
precise() { # COMMAND... -> $work/time holds "wall user sys"
  python3 -c '
import os, subprocess, sys, time
start = time.monotonic()
pid = os.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    f.write("%.4f %.4f %.4f\n" % (time.monotonic() - start, usage.ru_utime, usage.ru_stime))
sys.exit(os.waitstatus_to_exitcode(status))' "$work/time" "$@"
}
fixed_ours() { # BASE PACKAGE... -> "wall cpu"
  local base=$1
  shift
  cp tmp/mabcookie.keep tmp/mabcookie
  precise "$bench" "$base" "$work/cert.pem" "" "$1" 100 \
    "${@:2}" 2>"$work/client.err" >/dev/null || true
  grep -q 'result Installed' "$work/client.err" ||
    { echo "client run failed: $(cat "$work/client.err")" >&2; exit 1; }
  timed
}
fixed_theirs() { # BASE PACKAGE... -> "wall cpu" of the floor's start and curl's requests
  local base=$1 floor args=() p
  shift
  precise "$floor_bin" >/dev/null 2>&1
  floor=$(timed)
  # Each --next begins a new set of options, on the connection kept from the one before.
  local each=(--cacert "$work/cert.pem" -b tmp/mabcookie -A "QNXWebClient/1.0")
  local login="$base/cgi-bin/login.cgi?request_version=1"
  args=("${each[@]}" -o /dev/null "$login" --next "${each[@]}" -o /dev/null "$login")
  for p in "$@"; do
    args+=(--next "${each[@]}" -o "$work/curl.out" -H "Expect:" -F command=Install
      -F "file=@$p;type=application/zip" "$base/cgi-bin/appInstaller.cgi")
  done
  precise curl -sS "${args[@]}"
  grep -q '^Installed' "$work/curl.out" || { echo "curl upload failed" >&2; exit 1; }
  awk -v f="$floor" 'BEGIN {split(f, a, " ")} {printf "%.4f %.4f\n", $1 + a[1], $2 + a[2]}' \
    <<<"$(timed)"
}
fixed_cost() { # NAME BASE PACKAGE...
  local name=$1 base=$2 r ours=() theirs=() o t
  shift 2
  fixed_ours "$base" "$@" >/dev/null # warm caches
  for r in $(seq 9); do
    if [ $((r % 2)) -eq 1 ]; then theirs+=("$(fixed_theirs "$base" "$@")"); fi
    ours+=("$(fixed_ours "$base" "$@")")
    if [ $((r % 2)) -eq 0 ]; then theirs+=("$(fixed_theirs "$base" "$@")"); fi
  done
  o=$(printf '%s\n' "${ours[@]}")
  t=$(printf '%s\n' "${theirs[@]}")
  local wo wt co ct
  wo=$(col 1 <<<"$o" | minmed) wt=$(col 1 <<<"$t" | minmed)
  co=$(col 2 <<<"$o" | minmed) ct=$(col 2 <<<"$t" | minmed)
  echo "  $name: wall (s) $(slash "$wo") against $(slash "$wt"), ratio $(ratios "$wo" "$wt")" \
    "(target <= 1.15); CPU (s) $(slash "$co") against $(slash "$ct"), ratio $(ratios "$co" "$ct")" \
    "(target <= 1.2)"
}
cp tmp/mabcookie tmp/mabcookie.keep
for i in 1 2 3 4 5; do make_package "packages/small$i.bar" 1; done
echo "an install's fixed cost, the program's whole process against startup_floor + curl," \
  "min / median of 9 rounds:"
sink_base="https://127.0.0.1:$(cat "$work/sink-port")"
fixed_cost "one 1 MiB package" "$sink_base" packages/small1.bar
fixed_cost "a batch of five" "$sink_base" packages/small{1,2,3,4,5}.bar
if [ "$only_fixed" = 1 ]; then
  echo "load average (1, 5, 15 min): before $load_before; after $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi

echo "making packages of 16 and $large MiB ..."
for m in 16 "$large"; do make_package "packages/app$m.bar" "$m"; done
pkg=packages/app$large.bar
gib=$(stat -c %s "$pkg" | awk '{print $1 / 1073741824}')

rounds=7
measure() { # SERVICE BASE NAME
  local service=$1 base=$2 name=$3 r ours=() theirs=()
  "$bench" "$base" "$work/cert.pem" "" packages/app16.bar 100 >/dev/null 2>&1 # warm caches
  for r in $(seq $rounds); do
    if [ $((r % 2)) -eq 1 ]; then theirs+=("$(peer "$service" "$base" "$pkg")"); fi
    ours+=("$(client "$service" "$base" "$pkg")")
    if [ $((r % 2)) -eq 0 ]; then theirs+=("$(peer "$service" "$base" "$pkg")"); fi
  done
  local o t cpu_o cpu_t step_o step_t run_o whole_o whole_t proc_o proc_t setup fps
  o=$(printf '%s\n' "${ours[@]}")
  t=$(printf '%s\n' "${theirs[@]}")
  cpu_o=$(col 4 <<<"$o" | awk -v g="$gib" '{print $1 / g}' | minmed)
  cpu_t=$(col 2 <<<"$t" | awk -v g="$gib" '{print $1 / g}' | minmed)
  step_o=$(col 7 <<<"$o" | minmed)
  step_t=$(col 3 <<<"$t" | minmed)
  run_o=$(col 3 <<<"$o" | minmed)
  whole_o=$(col 1 <<<"$o" | minmed)
  whole_t=$(col 1 <<<"$t" | minmed)
  proc_o=$(col 2 <<<"$o" | minmed)
  proc_t=$(col 2 <<<"$t" | minmed)
  setup=$(col 5 <<<"$o" | minmed)
  fps=$(awk '{print $6 / $3}' <<<"$o" | minmed)
  echo
  echo "$large MiB package to $name, min / median of $rounds rounds each:"
  echo "  CPU seconds per GiB: full run $(slash "$cpu_o"); curl $(slash "$cpu_t")"
  echo "  ratio CPU per GiB / curl: $(ratios "$cpu_o" "$cpu_t") (target <= 1.15)"
  echo "  upload step on the service's clock (s): full run $(slash "$step_o"); curl $(slash "$step_t")"
  echo "  ratio upload step / curl: $(ratios "$step_o" "$step_t") (target <= 1.05)"
  echo "  whole run (s): install_bar's full run $(slash "$run_o"); curl process $(slash "$whole_t")"
  echo "  ratio whole run / curl: $(ratios "$run_o" "$whole_t") (target <= 1.2)"
  echo "  the program's whole process (s): $(slash "$whole_o"), ratio to curl's" \
    "$(ratios "$whole_o" "$whole_t"); its start-up before the run: $(slash "$setup") CPU seconds"
  echo "  the program's whole process, CPU seconds: $(slash "$proc_o"); curl's $(slash "$proc_t");" \
    "ratio $(ratios "$proc_o" "$proc_t")"
  echo "  frames a second during the upload: $(slash "$fps") (at least 4)"
  echo "  each round, full run: wall cpu step: $(col 3 <<<"$o" | paste -sd' ') |" \
    "$(col 4 <<<"$o" | paste -sd' ') | $(col 7 <<<"$o" | paste -sd' ')"
  echo "  each round, curl:     wall cpu step: $(col 1 <<<"$t" | paste -sd' ') |" \
    "$(col 2 <<<"$t" | paste -sd' ') | $(col 3 <<<"$t" | paste -sd' ')"
}
measure sink "https://127.0.0.1:$(cat "$work/sink-port")" "peer_serve"
measure web "https://127.0.0.1:$web_port" "nginx $(nginx -v 2>&1 | sed 's|.*/||')"

rss() { "$bench" "https://127.0.0.1:$(cat "$work/sink-port")" "$work/cert.pem" "" "$1" 100 2>&1 >/dev/null |
  grep '^seconds ' | field peak_rss_kib; }
rss_small=$(rss packages/app16.bar)
rss_large=$(rss "$pkg")
echo
echo "peak resident memory of the client (status screen set up):"
awk -v s="$rss_small" -v l="$rss_large" -v m="$large" 'BEGIN {
  printf "  16 MiB package: %.1f MiB, %d MiB package: %.1f MiB, difference %.1f MiB (must be < 16)\n",
    s / 1024, m, l / 1024, (l - s) / 1024 }'
# The start-up that the whole process pays beside curl, against its own floor.
if [ -x "$build/bench/startup_bench" ]; then
  echo
  "$build/bench/startup_bench"
fi
echo "load average (1, 5, 15 min): before $load_before; after $(cut -d' ' -f1-3 /proc/loadavg)"
