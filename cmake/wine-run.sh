#!/bin/sh
# Runs a Windows program under Wine with its arguments and exit code intact.
# The caller sets WINEPREFIX (and keeps a wine server running for speed).
exec "${WINE:-/usr/lib/wine/wine64}" "$@"
