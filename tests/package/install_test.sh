#!/usr/bin/env bash
# Installs a built package into a fresh Debian root of its architecture, as a hub vendor would,
# and checks what appears: the user, the directories with their owners and modes, the enabled
# unit, the default configuration, the binary. Then an upgrade keeps an edited configuration,
# a removal keeps it too, and a purge takes the package's files away. Also checks the unit with
# systemd-analyze (verify, and the exposure score).
#
#   tests/package/install_test.sh dist/amber-kite_<version>-1_arm64.deb [WORKDIR]
#   tests/package/install_test.sh --make-root ARCH WORKDIR   only make the fresh root, for a
#                                                           later install into WORKDIR
#
# Needs root, mmdebstrap, and qemu binfmt for a foreign architecture (scripts/setup --arch ...
# --hub-checks). The root is made in WORKDIR (default build-pkg/root-<arch>), inside the tree;
# one made by --make-root is used once, by the next install into that WORKDIR.
set -euo pipefail

make_root() {  # arch, rootfs
  echo "install test: a fresh $1 root (mmdebstrap, the machine's apt sources)"
  mmdebstrap --quiet --architectures="$1" --variant=apt --include=systemd \
    --skip=cleanup/apt/lists bookworm "$2"
}

if [ "${1:-}" = "--make-root" ]; then
  work=$(realpath -m "$3")
  rm -rf "$work"; mkdir -p "$work"
  make_root "$2" "$work/rootfs"
  touch "$work/rootfs.fresh"
  exit 0
fi

deb=$(realpath "$1")
arch=$(dpkg-deb -f "$deb" Architecture)
cd "$(dirname "$0")/../.."
work=$(realpath -m "${2:-build-pkg/root-$arch}")
rootfs="$work/rootfs"

failures=0
check() {  # description, command...
  local what=$1; shift
  if "$@" >/dev/null 2>&1; then echo "  ok   $what"; else echo "  FAIL $what"; failures=$((failures + 1)); fi
}
in_root() { unshare -m --propagation private sh -c "
  mount -t proc proc '$rootfs/proc' && mount --rbind /dev '$rootfs/dev' &&
  exec chroot '$rootfs' /bin/sh -c \"\$0\"" "$*"; }
same() { [ "$1" = "$2" ]; }

if [ -e "$work/rootfs.fresh" ]; then
  rm "$work/rootfs.fresh"
  echo "install test: the fresh $arch root made for it in $work"
else
  rm -rf "$work"; mkdir -p "$work"
  make_root "$arch" "$rootfs"
fi
cp "$deb" "$rootfs/tmp/"
pkg="/tmp/$(basename "$deb")"

echo "install test: install"
in_root "DEBIAN_FRONTEND=noninteractive apt-get install -y -q $pkg" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "install test: apt-get install failed"; exit 1; }
check "system user amber-kite" in_root "getent passwd amber-kite"
check "user has no login shell" same "$(in_root 'getent passwd amber-kite' | cut -d: -f7)" /usr/sbin/nologin
check "binary /usr/sbin/amber-kite" in_root "test -x /usr/sbin/amber-kite"
check "configuration dir root:amber-kite 750" \
  same "$(in_root 'stat -c "%U:%G %a" /var/lib/brevant/amber-kite')" "root:amber-kite 750"
check "spool dir amber-kite:amber-kite 750" \
  same "$(in_root 'stat -c "%U:%G %a" /var/lib/brevant/amber-kite/spool')" "amber-kite:amber-kite 750"
check "log dir amber-kite:amber-kite 750" \
  same "$(in_root 'stat -c "%U:%G %a" /var/log/brevant/amber-kite')" "amber-kite:amber-kite 750"
check "default configuration root:amber-kite 640" \
  same "$(in_root 'stat -c "%U:%G %a" /var/lib/brevant/amber-kite/config.json')" "root:amber-kite 640"
check "default configuration is the shipped one" in_root \
  "cmp /usr/share/amber-kite/config.json /var/lib/brevant/amber-kite/config.json"
check "unit enabled" in_root \
  "test -L /etc/systemd/system/multi-user.target.wants/amber-kite.service"
check "unit verifies (systemd-analyze verify)" in_root \
  "systemd-analyze verify /lib/systemd/system/amber-kite.service"
# The binary runs in the root (emulated for ARM) and finds its libraries there.
check "binary runs there: without a configuration it stops with status 0" in_root \
  "mv /var/lib/brevant/amber-kite/config.json /tmp/c && timeout -s TERM 3 /usr/sbin/amber-kite; s=\$?; mv /tmp/c /var/lib/brevant/amber-kite/config.json; [ \$s -eq 0 ]"
check "amber-kite-replay runs there: a smoke alarm in a house without devices" in_root \
  "echo '{}' > /tmp/hub.json && echo '1797228000 pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:12_0 {\"serv\":\"alarm_fire\",\"type\":\"evt.alarm.report\",\"val_t\":\"str_map\",\"val\":{\"event\":\"smoke\",\"status\":\"activ\"}}' | /usr/bin/amber-kite-replay --config /usr/share/amber-kite/config.json --hub /tmp/hub.json - 2>/dev/null | grep -q 'dropped: device not found smoke_detected'"

security=$(in_root "systemd-analyze security --offline=yes /lib/systemd/system/amber-kite.service" 2>&1 | grep 'Overall exposure level' || true)
echo "  unit: ${security#*→ }"
score=$(echo "$security" | sed -n 's/.*: \([0-9.]*\) .*/\1/p')
check "exposure score $score at most 2.0 (OK)" awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.0) }'

echo "install test: upgrade keeps the hub's configuration"
in_root "echo '{\"logLevelString\": \"trace\"}' > /var/lib/brevant/amber-kite/config.json"
in_root "DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall $pkg" >>"$work/install.log" 2>&1
check "edited configuration kept" in_root "grep -q trace /var/lib/brevant/amber-kite/config.json"
check "unit still enabled" in_root \
  "test -L /etc/systemd/system/multi-user.target.wants/amber-kite.service"

echo "install test: remove, then purge"
in_root "DEBIAN_FRONTEND=noninteractive apt-get remove -y -q amber-kite" >>"$work/install.log" 2>&1
check "binary gone after remove" in_root "test ! -e /usr/sbin/amber-kite"
check "configuration kept after remove" in_root "test -e /var/lib/brevant/amber-kite/config.json"
in_root "DEBIAN_FRONTEND=noninteractive apt-get purge -y -q amber-kite" >>"$work/install.log" 2>&1
check "configuration gone after purge" in_root "test ! -e /var/lib/brevant/amber-kite"
check "logs gone after purge" in_root "test ! -e /var/log/brevant/amber-kite"
check "unit link gone after purge" in_root \
  "test ! -e /etc/systemd/system/multi-user.target.wants/amber-kite.service"
check "package gone" in_root "! dpkg -s amber-kite"

rm -rf "$work"
if [ "$failures" -ne 0 ]; then echo "install test: $failures failed"; exit 1; fi
echo "install test: all passed"
