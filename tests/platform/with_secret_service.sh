#!/bin/sh
# Runs the keychain's SecretService cases of a test binary against a real gnome-keyring: a private
# session bus (dbus-run-session) in throw-away HOME and XDG folders, the keyring unlocked with a
# fixed password read from standard input, no display for a prompt. The no-keyring case gets a
# second bus that has no service to start.
#   with_secret_service.sh <test binary>
set -eu
binary=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/quelt-keyring.XXXXXX")
bare_pid=
cleanup() {
  [ -n "$bare_pid" ] && kill "$bare_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/home" "$work/data" "$work/config" "$work/cache" "$work/run"
chmod 700 "$work/run"
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
export XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run"
unset DISPLAY WAYLAND_DISPLAY

cat > "$work/bare.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bare-bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$work/bare.conf" --nofork --nosyslog &
bare_pid=$!
for _ in $(seq 100); do [ -S "$work/bare-bus" ] && break; sleep 0.05; done

QUELT_TEST_BARE_BUS="unix:path=$work/bare-bus" "$binary" --gtest_filter='NoSecretService.ABusWithoutAKeyring'

# gnome-keyring-daemon forks into the background once it serves; it ends with the bus.
dbus-run-session -- sh -c '
  printf "quelt-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  QUELT_TEST_SECRET_SERVICE=1 "$0" --gtest_filter="SecretService.*:-SecretService.ALockedStoreIsAnError"
  QUELT_TEST_SECRET_SERVICE=1 "$0" --gtest_filter="SecretService.ALockedStoreIsAnError"
' "$binary"
