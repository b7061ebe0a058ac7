#!/bin/sh
# Updates every module that `Updater --json -D` lists whose build is older than the newest
# build stored for it (see -G to fetch builds into the store). Needs jq.
#   UPDATER     the program (default: Updater on the PATH)
#   any arguments are passed to every call (for example -i STORE or -t USB)
set -eu
UPDATER=${UPDATER:-Updater}
status=0

# One "SERIAL BUILD" line per module that could be read.
modules=$("$UPDATER" --json -D "$@" 2>/dev/null |
    jq -r '.devices[] | select(.error == null) | "\(.serial) \(.build)"') || status=1

for serial_build in $(printf '%s\n' "$modules" | tr ' ' ':'); do
    serial=${serial_build%%:*}
    build=${serial_build##*:}
    newest=$("$UPDATER" --json -L -d "$serial" "$@" 2>/dev/null |
        jq -r '[.builds[].buildNumber | numbers] | max // empty') || true
    [ -n "$newest" ] || continue
    [ "$newest" -gt "$build" ] || continue
    echo "updating $serial from build $build to $newest"
    # The last line of the stream is its one "done".
    done_line=$("$UPDATER" --json -U -d "$serial" -b "$newest" "$@" 2>/dev/null | tail -n 1)
    printf '%s\n' "$done_line" | jq -r '"  \(.result) in \(.seconds | floor) s"'
    [ "$(printf '%s\n' "$done_line" | jq -r '.ok')" = true ] || status=1
done
exit "$status"
