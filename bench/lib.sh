#!/usr/bin/env bash
# Sourced by bench/run.sh and bench/pairs.sh: paths, logging, the build,
# the no-libc service programs and the workloads.

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=$root/build/bench

log() { printf '%s\n' "$*" >&2; }

# build_with COMMAND...: runs the build command from the repository root,
# quietly; on failure shows the end of its log and exits.
build_with() {
  local buildlog
  buildlog=$(mktemp)
  if ! (cd "$root" && "$@") >"$buildlog" 2>&1; then
    tail -n 40 "$buildlog" >&2
    log "build failed (full log: $buildlog)"
    exit 1
  fi
  rm -f "$buildlog"
}

# make_workspace STEM: a fresh $work under /tmp, removed on exit with the
# pids cgroup in $cg, if one is left.
make_workspace() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  cg=""
  trap 'if [[ -n $cg && -d $cg ]]; then rmdir "$cg" 2>/dev/null; fi; rm -rf "$work"' EXIT
  prog=$work/prog
  mkdir "$prog"
}

# service_program OUT [-DVARIANT...]: a static program without the C
# library, from exit0.c (see its variants there).
service_program() {
  local out=$1
  shift
  "${CC:-gcc}" -static -nostdlib -fno-pie -no-pie -O2 -Wall -Wextra -Werror "$@" -o "$out" \
    "$here/exit0.c"
}

# make_workload DIR PROGRAM N [PREFIX]: manifest.json, apps/bin/PREFIXnnnnn
# (PREFIX s by default) as hard links to PROGRAM, and the same paths one a
# line in ./paths.
make_workload() {
  mkdir -p "$1"
  (cd "$1" && perl -e '
    my ($prog, $n, $pfx) = @ARGV;
    mkdir "apps" or die; mkdir "apps/bin" or die;
    my @names = map { sprintf("%s%05d", $pfx, $_) } 1 .. $n;
    for (@names) { link($prog, "apps/bin/$_") or die "link $_: $!\n" }
    open(my $m, ">", "manifest.json") or die;
    print $m "{\"services\": [", join(", ", map { "\"$_\"" } @names), "]}\n";
    open(my $l, ">", "paths") or die;
    print $l "./apps/bin/$_\n" for @names;
  ' "$2" "$3" "${4:-s}")
}
