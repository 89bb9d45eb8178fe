# Shared by the stand-ins of the routing daemons (sourced, not run), as the
# services manager runs them:
#   NAME -d -f /tmp/config/NAME.conf -i /var/run/NAME.pid 2> /tmp/dyn-errors
# The call is recorded and the configuration kept. In the unit's own network
# namespace (ZT_UNIT_NAMESPACE=1) the stand-in becomes FRR's daemon of that
# name, so the unit's zebra really sets the kernel's routes in that namespace
# and its ripd speaks RIP on its links. FRR's daemons run as FRR's user in a
# mount namespace of their own where the root's var/run/frr (which that user
# owns) stands in for the host's /run/frr and var/run/frr/tmp for
# /var/tmp/frr: their copy of the configuration, pid file, vty sockets and
# zebra's socket are there, and var/run/NAME.pid is a link to the pid file.
# Warnings and errors (a configuration line FRR refuses) go to standard
# error, which the daemon keeps. Elsewhere it only records.
. "$(dirname "$0")/stand-in.sh"

routing_daemon() {
  local name=$1 root conf= pid= run daemon=()
  shift
  stand_in_record "$name" "$@"
  while [ $# -gt 0 ]; do
    case "$1" in
      -f) conf=${2:-}; shift 2 || shift ;;
      -i) pid=${2:-}; shift 2 || shift ;;
      *) daemon+=("$1"); shift ;;
    esac
  done
  [ -n "$conf" ] && stand_in_keep "$conf"
  [ "${ZT_UNIT_NAMESPACE:-}" = 1 ] || exit 0
  root=$(stand_in_root)
  run=$root/var/run/frr
  mkdir -p "$run/tmp" "$root/var/log"
  chown frr:frr "$run" "$run/tmp"
  install -o frr -g frr -m 0600 "${conf:-/dev/null}" "$run/$name.conf"
  if [ -n "$pid" ]; then
    rm -f -- "$pid"
    ln -s "frr/$name.pid" "$pid"
  fi
  exec unshare --mount --propagation private /bin/sh -c \
    'mount --bind "$1" /run/frr && mount --bind "$1/tmp" /var/tmp/frr && shift && exec "$@"' sh "$run" \
    "/usr/lib/frr/$name" "${daemon[@]}" -f "/run/frr/$name.conf" -i "/run/frr/$name.pid" \
    --log stdout --log-level warnings 1>&2
}
