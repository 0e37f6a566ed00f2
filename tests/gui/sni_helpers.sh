#!/usr/bin/env bash
# The tray item's pixel and label helpers (no display needed).
set -uo pipefail
build=$1
"$build/gui/gui_sni_helpers"
