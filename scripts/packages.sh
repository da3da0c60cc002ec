# Debian packages the build, the tests, the benchmarks and the demo need; sourced by
# test.sh and demo.sh. Only what is missing is installed.
VELLANT_PACKAGES=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libexpat1-dev libssl-dev openssl ca-certificates libzip-dev
  # zlib writes the manifest benchmark's own packages
  zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri libfreetype-dev libpng-dev fonts-dejavu-core
  # fonts for the characters DejaVu lacks, found through fontconfig: Droid Sans Fallback covers
  # Japanese, Chinese and Korean in 7 MB (Noto's CJK fonts take 90 MB)
  libfontconfig-dev fonts-droid-fallback
  python3 zip unzip
  # the window and its tests; xauth for xvfb-run (only recommended by xvfb), mount for the
  # bind mount of the certificate-folder test, xmodmap (x11-xserver-utils) for keys typed on a
  # keyboard map that changes
  libx11-dev xvfb xauth xdotool x11-apps x11-xserver-utils mount
  # the stacks of a test that hangs (scripts/watch_hangs.sh)
  gdb procps
)

# libcurl comes from bookworm-backports: bookworm's 7.88 reads freed memory when a later answer
# on a handle starts with a folded header line, and takes an answer cut off by a dropped TLS
# connection for a whole one. Only curl's own packages are taken from that suite.
VELLANT_BACKPORTS_SUITE=bookworm-backports
VELLANT_BACKPORTS_PACKAGES=(libcurl4-openssl-dev libcurl4 curl)
VELLANT_CURL_MIN=8.14

# The 32-bit ARM (armhf) build and its tests (test.sh): Debian's cross compiler, the armhf
# -dev packages through multiarch, qemu-arm to run the tests, Mesa's armhf drivers (softpipe
# draws under emulation), and ip to give the emulated end-to-end tests loopbacks of their own.
# libcurl's armhf packages come from the backports suite as above and must match the amd64 ones.
VELLANT_ARMHF_PACKAGES=(
  crossbuild-essential-armhf qemu-user iproute2
  libexpat1-dev:armhf libssl-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
  libegl-dev:armhf libgles-dev:armhf libegl-mesa0:armhf libgl1-mesa-dri:armhf
  libfreetype-dev:armhf libfontconfig-dev:armhf libpng-dev:armhf libx11-dev:armhf
  libzip-dev:armhf
)
VELLANT_ARMHF_BACKPORTS_PACKAGES=(libcurl4-openssl-dev:armhf libcurl4:armhf)

vellant_missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

# True when the installed package's version is at least the one given.
vellant_version_at_least() {
  local have
  have=$(dpkg-query -W -f='${Version}' "$1" 2>/dev/null) || return 1
  [ -n "$have" ] && dpkg --compare-versions "$have" ge "$2"
}

# Adds the backports suite by copying the machine's own Debian source entry with only the suite
# changed, so the machine's mirror and keys are used. Both source formats are read: deb822
# (.sources) and one-line (.list).
vellant_add_backports() {
  local out=/etc/apt/sources.list.d/vellant-backports.sources f
  if grep -rqs "$VELLANT_BACKPORTS_SUITE" /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return 0
  fi
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Suites:([^\n]* )?bookworm( |\n|$)/ && /(^|\n)Types:[^\n]*deb( |\n|$)/' "$f" |
      sed -E "s/^Suites:.*/Suites: $VELLANT_BACKPORTS_SUITE/" >>"$out.new"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    awk -v s="$VELLANT_BACKPORTS_SUITE" '
      $1 == "deb" { for (i = 2; i <= NF; i++) if ($i == "bookworm") { $i = s; print; break } }' "$f" \
      >>"$out.list.new"
  done
  if [ -s "$out.list.new" ]; then
    mv "$out.list.new" /etc/apt/sources.list.d/vellant-backports.list
  else
    rm -f "$out.list.new"
  fi
  if [ -s "$out.new" ]; then
    mv "$out.new" "$out"
  else
    rm -f "$out.new"
  fi
}

# Only bench/upload.sh needs these (a web server as a second sink, and the time command for
# each process's CPU time), so only it installs them.
VELLANT_BENCH_PACKAGES=(nginx time)

vellant_install_bench_packages() {
  local missing=()
  mapfile -t missing < <(vellant_missing "${VELLANT_BENCH_PACKAGES[@]}")
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "installing: ${missing[*]}"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

# vellant_install_packages [armhf]: with armhf, also what the armhf build and its tests need.
vellant_install_packages() {
  local missing=() curl_missing=() wanted=("${VELLANT_PACKAGES[@]}")
  local curl_wanted=("${VELLANT_BACKPORTS_PACKAGES[@]}") p
  if [ "${1:-}" = armhf ]; then
    wanted+=("${VELLANT_ARMHF_PACKAGES[@]}")
    curl_wanted+=("${VELLANT_ARMHF_BACKPORTS_PACKAGES[@]}")
    # A new architecture's package lists come with the one update below: its packages are
    # missing, so the update runs.
    dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
  fi
  mapfile -t missing < <(vellant_missing "${wanted[@]}")
  for p in "${curl_wanted[@]}"; do
    vellant_version_at_least "$p" "$VELLANT_CURL_MIN" || curl_missing+=("$p/$VELLANT_BACKPORTS_SUITE")
  done
  if [ ${#missing[@]} -eq 0 ] && [ ${#curl_missing[@]} -eq 0 ]; then
    return 0
  fi
  [ ${#curl_missing[@]} -eq 0 ] || vellant_add_backports
  apt-get update
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  fi
  if [ ${#curl_missing[@]} -gt 0 ]; then
    echo "installing from $VELLANT_BACKPORTS_SUITE: ${curl_missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${curl_missing[@]}"
  fi
}
