#!/usr/bin/env bash
# Upload throughput of a full run of install_bar, with the status screen really drawn, against
# the curl command's own multipart upload of the same package in the same run, twice:
#  - against tls_sink (bench/tls_sink.cpp), a service that only reads and discards, so that the
#    clients set the pace: the upload step as the sink's clock sees it (first byte of the
#    request to the last byte of the answer) for both, and the whole run of each process;
#  - against the device simulator, which caps every client at its own pace.
# Then the client's peak resident memory for a small and a large package (the package is
# streamed, so the two must stay within 16 MiB of each other).
#
#   bench/upload.sh [BUILD_DIR]   (default: build; needs upload_bench and tls_sink built there)
#
# Run by hand, not in CI: it writes about 800 MiB of packages below /tmp and takes a few
# minutes. Figures are min / median over the rounds; on a shared machine the min shows each
# client's own cost best.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
bench="$build/bench/upload_bench"
sink_bin="$build/bench/tls_sink"
for b in "$bench" "$sink_bin"; do
  [ -x "$b" ] || { echo "missing $b: build the upload_bench and tls_sink targets" >&2; exit 1; }
done

work=$(mktemp -d /tmp/vellant-upload-bench-XXXXXX)
# The simulator stores each upload: in memory where possible, so that disk write-back does not
# slow whichever upload happens to follow another.
state=$(mktemp -d /dev/shm/vellant-upload-bench-XXXXXX 2>/dev/null || mktemp -d /tmp/vellant-upload-state-XXXXXX)
sim="" sink=""
cleanup() {
  local p
  for p in $sim $sink; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work" "$state"
}
trap cleanup EXIT

cd "$work"
mkdir -p app tmp packages
ln -s "$src/app/native" app/native
export VELLANT_DEVICE_LOG=/dev/null # the stand-in device's screen reports
password=bench-password

python3 "$src/tools/device-service/device_service.py" --port 0 --ready-file "$work/port" \
  --state-dir "$state" --ca-out "$work/ca.pem" --password "$password" \
  --algorithm 2 --iterations 1000 --attempts 5 2>"$work/simulator.log" &
sim=$!
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "the simulator did not start" >&2; cat "$work/simulator.log" >&2; exit 1; }
base="https://127.0.0.1:$(cat "$work/port")"

# The sink's own certificate, its own trust anchor.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/sink-key.pem" -out "$work/sink.pem" 2>/dev/null
"$sink_bin" "$work/sink.pem" "$work/sink-key.pem" "$work/sink-port" "$work/sink-record" \
  2>"$work/sink.log" &
sink=$!
for _ in $(seq 50); do [ -s "$work/sink-port" ] && break; sleep 0.1; done
[ -s "$work/sink-port" ] || { echo "the sink did not start" >&2; cat "$work/sink.log" >&2; exit 1; }
sink_base="https://127.0.0.1:$(cat "$work/sink-port")"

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

# Field N of the figures line the client prints on standard error.
client() { # PACKAGE REDRAW_MS -> "seconds frames peak_rss_kib"
  local line
  line=$("$bench" "$base" "$work/ca.pem" "$password" "$1" "$2" 2>&1 >/dev/null | grep '^seconds ')
  case "$line" in *"result Installed"*) ;; *) echo "client run failed: $line" >&2; exit 1 ;; esac
  rm -f "$state"/uploads/*
  awk '{print $2, $8, $10}' <<<"$line"
}

peer() { # PACKAGE -> seconds
  local out
  out=$(curl -sS --cacert "$work/ca.pem" -b tmp/mabcookie -A "QNXWebClient/1.0" -H "Expect:" \
    -F command=Install -F "file=@$1;type=application/zip" \
    -w '\n%{time_total}' "$base/cgi-bin/appInstaller.cgi")
  case "$out" in Installed*) ;; *) echo "curl upload failed: $out" >&2; exit 1 ;; esac
  rm -f "$state"/uploads/*
  tail -n 1 <<<"$out"
}

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
minmed() { sort -g | awk '{v[NR] = $1} END {printf "%.3f %.3f\n", v[1], v[int((NR + 1) / 2)]}'; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.3f\n", b - a}'; }
# "A_MIN A_MED B_MIN B_MED" -> "RATIO_MIN / RATIO_MED"
ratios() { awk '{printf "%.2f / %.2f", $1 / $3, $2 / $4}' <<<"$1 $2"; }
sink_step() { tail -n 1 "$work/sink-record" | awk '{print $3}'; }

# Against the sink: one round = a whole upload_bench process and a whole curl process, in
# alternating order; each gives its process's wall time and the sink's time of the upload.
sink_client() { # PACKAGE -> "whole_seconds step_seconds"
  local start line whole
  start=$(now)
  line=$("$bench" "$sink_base" "$work/sink.pem" "" "$1" 100 2>&1 >/dev/null | grep '^seconds ')
  whole=$(since "$start")
  case "$line" in *"result Installed"*) ;; *) echo "client run failed: $line" >&2; exit 1 ;; esac
  echo "$whole $(sink_step)"
}
sink_peer() { # PACKAGE -> "whole_seconds step_seconds"
  local start out whole
  start=$(now)
  out=$(curl -sS --cacert "$work/sink.pem" -b tmp/mabcookie -A "QNXWebClient/1.0" -H "Expect:" \
    -F command=Install -F "file=@$1;type=application/zip" "$sink_base/cgi-bin/appInstaller.cgi")
  whole=$(since "$start")
  case "$out" in Installed*) ;; *) echo "curl upload to the sink failed: $out" >&2; exit 1 ;; esac
  echo "$whole $(sink_step)"
}
mbps() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.1f", b / s / 1e6}'; }

echo "making packages of 16, 256 and 512 MiB ..."
for m in 16 256 512; do make_package "packages/app$m.bar" "$m"; done
big=packages/app256.bar
big_bytes=$(stat -c %s "$big")

# The first run logs in with the challenge; the cookie file then serves curl and later runs
# (the sink too: it is on the same host).
client packages/app16.bar 100 >/dev/null

sink_pkg=packages/app512.bar
sink_rounds=7
c_whole=() c_step=() p_whole=() p_step=()
for r in $(seq $sink_rounds); do
  if [ $((r % 2)) -eq 1 ]; then read -r w s <<<"$(sink_peer "$sink_pkg")"; p_whole+=("$w"); p_step+=("$s"); fi
  read -r w s <<<"$(sink_client "$sink_pkg")"
  c_whole+=("$w") c_step+=("$s")
  if [ $((r % 2)) -eq 0 ]; then read -r w s <<<"$(sink_peer "$sink_pkg")"; p_whole+=("$w"); p_step+=("$s"); fi
done
c_step_mm=$(printf '%s\n' "${c_step[@]}" | minmed)
p_step_mm=$(printf '%s\n' "${p_step[@]}" | minmed)
c_whole_mm=$(printf '%s\n' "${c_whole[@]}" | minmed)
p_whole_mm=$(printf '%s\n' "${p_whole[@]}" | minmed)
echo
echo "512 MiB package against tls_sink, min / median of $sink_rounds rounds (seconds):"
echo "  upload step, request to answer on the sink's clock:" \
  "full run ${c_step_mm/ / / }; curl -F ${p_step_mm/ / / }"
echo "  ratio upload step / curl: $(ratios "$c_step_mm" "$p_step_mm") (target <= 1.05)"
echo "  whole process (upload_bench: start-up, screen, login, upload; curl):" \
  "${c_whole_mm/ / / }; ${p_whole_mm/ / / }"
echo "  ratio whole run / curl: $(ratios "$c_whole_mm" "$p_whole_mm")"
echo "  each round: upload step ${c_step[*]}; curl ${p_step[*]}"

# Alternate which of the two goes first, so neither always follows the other.
rounds=5
client_times=() peer_times=()
for r in $(seq $rounds); do
  if [ $((r % 2)) -eq 1 ]; then peer_times+=("$(peer "$big")"); fi
  client_times+=("$(client "$big" 100 | awk '{print $1}')")
  if [ $((r % 2)) -eq 0 ]; then peer_times+=("$(peer "$big")"); fi
done
client_s=$(printf '%s\n' "${client_times[@]}" | median)
peer_s=$(printf '%s\n' "${peer_times[@]}" | median)
read -r nolimit_s nolimit_frames _ <<<"$(client "$big" 0)"
read -r limit_s limit_frames _ <<<"$(client "$big" 100)"

read -r _ _ rss_small <<<"$(client packages/app16.bar 100)"
read -r _ _ rss_large <<<"$(client packages/app512.bar 100)"

client_mbps=$(mbps "$big_bytes" "$client_s")
peer_mbps=$(mbps "$big_bytes" "$peer_s")
nolimit_mbps=$(mbps "$big_bytes" "$nolimit_s")
echo
echo "256 MiB package against the device simulator, status screen drawn at 1024 x 600," \
  "median of $rounds runs each:"
echo "  full run of install_bar, 100 ms redraw limit: ${client_s} s, ${client_mbps} MB/s" \
  "(${limit_frames} frames in a further run)"
echo "  curl -F upload (peer):                        ${peer_s} s, ${peer_mbps} MB/s"
echo "  each run (s): full run ${client_times[*]}; curl ${peer_times[*]}"
awk -v a="$client_mbps" -v b="$peer_mbps" \
  'BEGIN {printf "  ratio full run / curl: %.2f (target >= 0.9)\n", a / b}'
# On a busy machine the fastest run of each shows their own cost best.
client_best=$(printf '%s\n' "${client_times[@]}" | sort -g | head -n 1)
peer_best=$(printf '%s\n' "${peer_times[@]}" | sort -g | head -n 1)
awk -v a="$client_best" -v b="$peer_best" \
  'BEGIN {printf "  fastest runs: full run %.3f s, curl %.3f s, ratio %.2f\n", a, b, b / a}'
echo "  without the redraw limit (a frame on every progress call): ${nolimit_s} s," \
  "${nolimit_mbps} MB/s, ${nolimit_frames} frames"
awk -v a="$nolimit_mbps" -v b="$peer_mbps" \
  'BEGIN {printf "  ratio without the limit / curl: %.2f\n", a / b}'
echo "peak resident memory of the client (status screen set up):"
awk -v s="$rss_small" -v l="$rss_large" 'BEGIN {
  printf "  16 MiB package: %.1f MiB, 512 MiB package: %.1f MiB, difference %.1f MiB (must be < 16)\n",
    s / 1024, l / 1024, (l - s) / 1024 }'
