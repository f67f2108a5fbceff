#!/usr/bin/env bash
# What a user installs: `cmake --install` and the package from `cpack -G DEB`
# hold the programs, a manual page for each of them and for the two files
# the daemon reads, the filter rules and the systemd user unit; the unit
# passes `systemd-analyze verify`; the package installs with dpkg into a
# scratch root and its programs run from there.
#   tests/package_test.sh BUILD_DIR
# Exits 77 (skipped) when cpack, dpkg or dpkg-deb is missing.
set -euo pipefail

build=$(cd "$1" && pwd)
for tool in cpack dpkg dpkg-deb; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/dz-package-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Checks the tree under $1 (a prefix) for the programs, their manual pages,
# the filter and a unit that starts the monitor at $2 headless on the
# user's configuration.
check_tree() {
  local prefix=$1 monitor=$2
  for p in dodoruzave-daemon dodoruzave-cli dodoruzave-monitor dodoruzave-server \
    dodoruzave-relay; do
    [ -x "$prefix/bin/$p" ] || fail "$prefix/bin/$p missing"
  done
  # Every program installed has its page, and so do the files it reads.
  local pages=(man5/dodoruzave.conf.5 man5/dodoruzave-filter.5 man7/dodoruzave.7)
  for p in "$prefix"/bin/*; do
    pages+=("man1/$(basename "$p").1")
  done
  for page in "${pages[@]}"; do
    local gz="$prefix/share/man/$page.gz"
    [ -f "$gz" ] || fail "$gz missing"
    # gzip -n: no name or time stamp in the header (flags byte 0).
    [ "$(od -An -tx1 -j3 -N1 "$gz" | tr -d ' ')" = 00 ] || fail "$gz carries a name"
    local title
    title=$(gzip -dc "$gz" | grep -m1 '^\.TH') || fail "$gz is not a manual page"
    local name=${page#*/}
    name=${name%.*}
    [[ "$title" == ".TH ${name^^}"* || "$title" == ".TH $(sed 's/-/\\-/g' <<<"${name^^}")"* ]] ||
      fail "$gz: $title"
    if command -v man >/dev/null 2>&1; then
      man -l "$gz" 2>/dev/null | grep -q '^NAME' || fail "$gz does not render"
    fi
  done
  cmp -s "$prefix/share/dodoruzave/filter.default" "$(dirname "$0")/../conf/filter.default" ||
    fail "$prefix/share/dodoruzave/filter.default missing or not the shipped one"
  local unit="$prefix/lib/systemd/user/dodoruzave.service"
  [ -f "$unit" ] || fail "$unit missing"
  grep -qx "ExecStart=$monitor --headless %h/.config/dodoruzave/client.conf" "$unit" ||
    fail "$unit does not start $monitor headless: $(grep ExecStart "$unit")"
  "$prefix/bin/dodoruzave-monitor" --help | grep -q '^usage: dodoruzave-monitor' ||
    fail "$prefix/bin/dodoruzave-monitor does not run"
}

# 1. cmake --install into a prefix of its own.
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check_tree "$scratch/prefix" "$scratch/prefix/bin/dodoruzave-monitor"

# 2. The unit, as installed there (its ExecStart names a program that
# exists, its Documentation pages that man finds there), verified. A CI
# machine has no user manager, so it is verified as a system unit: the same
# file syntax and the same checks of its commands.
if command -v systemd-analyze >/dev/null 2>&1; then
  out=$(cd "$scratch/prefix/lib/systemd/user" &&
    MANPATH="$scratch/prefix/share/man" systemd-analyze verify ./dodoruzave.service 2>&1) ||
    fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify warns: $out"
  echo "systemd-analyze verify: the unit passes"
else
  echo "systemd-analyze is not installed: the unit is not verified"
fi

# 3. The Debian package, installed with dpkg into a scratch root.
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" >cpack.out 2>&1) ||
  fail "cpack: $(cat "$scratch/cpack.out")"
deb=$(ls "$scratch"/dodoruzave_*.deb)
dpkg-deb -f "$deb" Package | grep -qx dodoruzave || fail "package name"
root="$scratch/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# The scratch root has none of the libraries the package depends on; this
# machine has them.
dpkg --root="$root" --log="$scratch/dpkg.log" --force-depends --force-script-chrootless \
  -i "$deb" >"$scratch/dpkg.out" 2>&1 || fail "dpkg -i: $(cat "$scratch/dpkg.out")"
dpkg --root="$root" -s dodoruzave | grep -qx 'Status: install ok installed' ||
  fail "dpkg does not list the package as installed"
check_tree "$root/usr" "/usr/bin/dodoruzave-monitor"
echo "the package $(basename "$deb") installs into a scratch root with the programs, the filter and the unit"
