#!/bin/sh
# Runs a Windows program under Wine with its arguments and exit code intact.
# The caller sets WINEPREFIX (and keeps a wine server running for speed);
# without it Wine would quietly make and use a prefix in the home folder.
: "${WINEPREFIX:?WINEPREFIX must name the prefix to run in (scripts/test-windows.sh makes one)}"
exec "${WINE:-/usr/lib/wine/wine64}" "$@"
