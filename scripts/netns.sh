#!/usr/bin/env bash
# netns.sh COMMAND...: runs COMMAND in a private network namespace with only a
# loopback interface (up, multicast on), so nothing a test starts reaches the host's
# network. Connections' own ports come from 46000 up, so they never take a port
# a test listens on by number (all below that).
set -euo pipefail
if [ "${VELKARIS_IN_NETNS:-}" = 1 ]; then exec "$@"; fi
flags=-n
[ "$(id -u)" -eq 0 ] || flags=-rn
export VELKARIS_IN_NETNS=1
exec unshare $flags bash -c 'ip link set lo up && ip link set lo multicast on && echo "46000 65000" > /proc/sys/net/ipv4/ip_local_port_range && exec "$@"' netns "$@"
