#!/usr/bin/env bash
# What a user installs: `cmake --install` and the package from `cpack -G DEB`
# hold the three programs, the filter rules and the systemd user unit; the
# unit passes `systemd-analyze verify`; the package installs with dpkg into a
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

# Checks the tree under $1 (a prefix) for the programs, the filter and a
# unit that starts the monitor at $2 headless on the user's configuration.
check_tree() {
  local prefix=$1 monitor=$2
  for p in dodoruzave-daemon dodoruzave-cli dodoruzave-monitor; do
    [ -x "$prefix/bin/$p" ] || fail "$prefix/bin/$p missing"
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
# exists), verified. A CI machine has no user manager, so it is verified as
# a system unit: the same file syntax and the same checks of its commands.
if command -v systemd-analyze >/dev/null 2>&1; then
  out=$(cd "$scratch/prefix/lib/systemd/user" &&
    systemd-analyze verify ./dodoruzave.service 2>&1) ||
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
