#!/usr/bin/env bash
# netns.sh COMMAND...: runs COMMAND in a private network namespace with only a
# loopback interface (up, multicast on), so nothing a test starts reaches the host's
# network.
set -euo pipefail
if [ "${VELKARIS_IN_NETNS:-}" = 1 ]; then exec "$@"; fi
flags=-n
[ "$(id -u)" -eq 0 ] || flags=-rn
export VELKARIS_IN_NETNS=1
exec unshare $flags bash -c 'ip link set lo up && ip link set lo multicast on && exec "$@"' netns "$@"
