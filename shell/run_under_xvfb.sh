#!/usr/bin/env bash
# Runs a window test on a virtual display (and a private session bus); 77 (skipped) only when xvfb-run is not installed.
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "xvfb-run is not installed: skipping the window test"
  exit 77
fi
# A session bus of its own when dbus is installed, for the notification checks.
if command -v dbus-run-session >/dev/null 2>&1; then
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$@"
fi
exec xvfb-run -a -s "-screen 0 1920x1080x24" "$@"
