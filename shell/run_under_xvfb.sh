#!/usr/bin/env bash
# Runs a window test on a virtual display; 77 (skipped) only when xvfb-run is not installed.
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "xvfb-run is not installed: skipping the window test"
  exit 77
fi
exec xvfb-run -a -s "-screen 0 1024x768x24" "$@"
