# Shared set-up of ./run, ./test and ./fuzz: Debian packages and builds.
# Sourced, not run.

TESSARIL_PACKAGES=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libqt6svg6-dev
  zlib1g-dev libminizip-dev libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ncompress unzip zip python3
)

ensure_packages() {
  local missing=() p
  for p in "${TESSARIL_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "These Debian packages are missing: ${missing[*]}" >&2
    echo "Install them as root (apt-get install ${missing[*]}) or run this command as root." >&2
    exit 1
  fi
  echo "Installing Debian packages: ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# build DIR [cmake options...]: configure once, then build.
build_tree() {
  local dir=$1
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja "$@" >&2
  fi
  cmake --build "$dir" -j "$(nproc)" >&2
}
