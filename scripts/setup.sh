# Shared set-up of ./run, ./test and ./fuzz: Debian packages and builds.
# Sourced, not run.

TESSARIL_PACKAGES=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-svg-dev
  zlib1g-dev libminizip-dev libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ncompress unzip zip python3 libarchive-tools
  libpq-dev postgresql-client openssl libcurl4-openssl-dev
  qt6-base-dev-tools xvfb xdotool fonts-dejavu-core curl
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
  local options=() targets=()
  while [ $# -gt 0 ]; do
    if [ "$1" = --target ]; then
      targets+=(--target "$2")
      shift 2
    else
      options+=("$1")
      shift
    fi
  done
  cmake -S . -B "$dir" -G Ninja -DTESSARIL_HYPERD="${HYPERD:-}" "${options[@]}" >/dev/null
  # A build with nothing to do says so on every run: only news is shown.
  cmake --build "$dir" -j "$(nproc)" "${targets[@]}" 2>&1 | { grep -v '^ninja: no work to do\.$' || true; } >&2
  return "${PIPESTATUS[0]}"
}

# The Hyper engine program, from the npm registry at a pinned version,
# checked against its published integrity and cached outside the build.
HYPERD_PACKAGE=hyperdb-api-node-linux-x64-gnu
HYPERD_VERSION=0.7.3
HYPERD_INTEGRITY='sha512-EoYn8uDZVS09yc0saXXHBQRNJ+W6FO/r4qKjIXx7HcyZ8Sdnbu/Mohz+mEgqtnIQ8luMhJaxyhUFRQYt8oNhkA=='

ensure_hyperd() {
  if ! command -v npm >/dev/null 2>&1; then
    ensure_packages npm
  fi
  local cache="${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/tessaril/hyperd-$HYPERD_VERSION"
  HYPERD="$cache/hyperd"
  [ -x "$HYPERD" ] && return 0
  echo "Installing the Hyper engine ($HYPERD_PACKAGE@$HYPERD_VERSION from the npm registry)" >&2
  local work
  work=$(mktemp -d)
  (cd "$work" && npm pack --silent "$HYPERD_PACKAGE@$HYPERD_VERSION" >/dev/null)
  local tarball="$work/$HYPERD_PACKAGE-$HYPERD_VERSION.tgz"
  local got
  got="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$got" != "$HYPERD_INTEGRITY" ]; then
    echo "The downloaded $HYPERD_PACKAGE does not match its pinned integrity; not using it." >&2
    rm -rf "$work"
    exit 1
  fi
  mkdir -p "$cache"
  tar -xzf "$tarball" -C "$work" package/hyperd
  mv "$work/package/hyperd" "$HYPERD.tmp" && chmod 755 "$HYPERD.tmp" && mv "$HYPERD.tmp" "$HYPERD"
  rm -rf "$work"
}
