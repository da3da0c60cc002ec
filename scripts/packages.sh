# Debian packages the build, the tests, the benchmarks and the demo need; sourced by
# test.sh and demo.sh. Only what is missing is installed.
VELLANT_PACKAGES=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libexpat1-dev libssl-dev openssl libcurl4-openssl-dev curl ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri libfreetype-dev libpng-dev fonts-dejavu-core
  python3 zip unzip
  # the window and its tests; xauth for xvfb-run (only recommended by xvfb), mount for the
  # bind mount of the certificate-folder test
  libx11-dev xvfb xauth xdotool x11-apps mount
)

vellant_install_packages() {
  local missing=() p
  for p in "${VELLANT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}
