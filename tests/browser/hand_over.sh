#!/bin/sh
# The default browser of the QR sign-in tests: hands the address that the program opens to the
# test, which loads it in the headless Chromium it drives. Written whole, then renamed, so the test
# never reads half an address.
set -eu
printf '%s\n' "$1" > "$ZT_HANDOVER_FILE.part"
mv "$ZT_HANDOVER_FILE.part" "$ZT_HANDOVER_FILE"
