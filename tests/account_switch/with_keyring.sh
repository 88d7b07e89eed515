#!/bin/sh
# Runs the vault's real-store cases of a test binary against gnome-keyring: a private session bus
# (dbus-run-session) in throw-away HOME and XDG folders, the keyring unlocked with a fixed password
# read from standard input, no display for a prompt.
#   with_keyring.sh <test binary> <gtest filter>
set -eu
binary=$1
filter=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/quelt-vault-keyring.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/home" "$work/data" "$work/config" "$work/cache" "$work/run"
chmod 700 "$work/run"
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
export XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run"
unset DISPLAY WAYLAND_DISPLAY
# gnome-keyring-daemon forks into the background once it serves; it ends with the bus.
dbus-run-session -- sh -c '
  printf "quelt-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  QUELT_TEST_SECRET_SERVICE=1 "$0" --gtest_filter="$1"
' "$binary" "$filter"
