# Shared by the stand-in programs of the simulated unit (sourced, not run).
# Each call is recorded as one line of $ZT_ROOT/var/log/stand-ins.log: the
# program's name and its arguments, each quoted as bash's printf %q does, so
# that spaces, quotes and newlines in an argument stay inside one line and the
# record can be split back into the exact arguments.

# The unit root: $ZT_ROOT, or the directory above the stand-in's own bin/.
stand_in_root() {
  if [ -n "${ZT_ROOT:-}" ]; then
    printf '%s' "$ZT_ROOT"
  else
    (cd "$(dirname "$0")/.." && pwd)
  fi
}

# The same, without a process of its own for each call: a stand-in may run
# hundreds of times a minute.
_stand_in_root_dir() {
  if [ -n "${ZT_ROOT:-}" ]; then
    _stand_in_root=$ZT_ROOT
  else
    _stand_in_root=$(stand_in_root)
  fi
}

# stand_in_record NAME ARG...: appends one record. The whole line goes out in
# one write, so records of programs running at the same time never mix.
stand_in_record() {
  local line a q
  _stand_in_root_dir
  [ -d "$_stand_in_root/var/log" ] || mkdir -p "$_stand_in_root/var/log"
  printf -v line '%q' "$1"
  shift
  for a in "$@"; do
    printf -v q '%q' "$a"
    line+=" $q"
  done
  printf '%s\n' "$line" >> "$_stand_in_root/var/log/stand-ins.log"
}

# stand_in_keep FILE: keeps a copy of a file the program was handed (a
# configuration, a script) as var/log/stand-in-files/NAME.PID.BASENAME and
# records "NAME-file COPY" so a test can find it.
stand_in_keep() {
  local root name copy
  _stand_in_root_dir
  root=$_stand_in_root
  name=${0##*/}
  [ -d "$root/var/log/stand-in-files" ] || mkdir -p "$root/var/log/stand-in-files"
  copy="$root/var/log/stand-in-files/$name.$$.${1##*/}"
  cp -- "$1" "$copy" 2>/dev/null || return 0
  stand_in_record "$name-file" "${copy#"$root"}"
}

# stand_in_pass_through PROGRAM ARG...: when the unit runs in a network
# namespace of its own (ZT_UNIT_NAMESPACE=1, set by the harness and
# sim/run-unit), becomes Debian's program with the same words, so that the
# unit's interfaces, addresses and routes change for real; its exit status is
# the program's. Elsewhere (unit tests) it returns and the stand-in answers.
stand_in_pass_through() {
  if [ "${ZT_UNIT_NAMESPACE:-}" = 1 ]; then
    exec "$@"
  fi
}
