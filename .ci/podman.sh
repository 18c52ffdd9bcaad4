#!/usr/bin/env bash
# Sourced by the CI scripts that run containers with podman, as root and
# with no registry (.ci/container-check.sh, .ci/stack-check.sh). The caller
# defines say, fail and skip.
#   podman_setup     podman on storage of its own under build/podman/, kept
#                    between runs, with runc (crun needs a unified cgroup
#                    hierarchy) and limits within this machine's hard ones
#                    (a container asks for more than root may have here,
#                    and runc then refuses to start it). Sets podman (the
#                    command with those options) and limits (the --ulimit
#                    options). A plain `podman`, as the README spells it,
#                    does the same: PATH leads to a podman that adds those
#                    options, and CONTAINERS_CONF makes the limits every
#                    container's default, also those of `podman kube play`
#                    and its pods' infra containers. Skips where podman
#                    cannot run.
#   slim_base        makes localhost/debian:bookworm-slim from the minimal
#                    root file system of .ci/minbase.sh with the dpkg
#                    exclusions Debian's official slim images have, once
#                    for each tarball, and skips where it cannot be made or
#                    no container starts on it.

podman_setup() {
  podman_state=$PWD/build/podman
  mkdir -p "$podman_state"
  local nofile nproc
  nofile=$(ulimit -Hn)
  [[ $nofile == unlimited ]] && nofile=65536
  ((nofile <= 65536)) || nofile=65536
  nproc=$(ulimit -Hu)
  [[ $nproc == unlimited ]] && nproc=32768
  ((nproc <= 32768)) || nproc=32768
  podman=("$(command -v podman)" --root "$podman_state/storage" --runroot "$podman_state/run" --runtime runc
    --cgroup-manager cgroupfs --events-backend file)
  limits=(--ulimit "nofile=$nofile:$nofile" --ulimit "nproc=$nproc:$nproc")
  if ! "${podman[@]}" info >"$podman_state.info" 2>&1; then
    cat "$podman_state.info"
    skip "podman cannot run here (podman info failed)"
  fi
  # The global options go on the command line: the cleanup that conmon
  # runs when a container ends gets them, not the environment.
  mkdir -p "$podman_state/bin"
  printf '#!/bin/bash\nexec %s "$@"\n' "$(printf '%q ' "${podman[@]}")" >"$podman_state/bin/podman"
  chmod 755 "$podman_state/bin/podman"
  export PATH=$podman_state/bin:$PATH
  printf '[containers]\ndefault_ulimits = ["nofile=%s:%s", "nproc=%s:%s"]\n' \
    "$nofile" "$nofile" "$nproc" "$nproc" >"$podman_state/containers.conf"
  export CONTAINERS_CONF=$podman_state/containers.conf
}

slim_base() {
  local tarball status=0 minimal=localhost/debian:bookworm-minbase base=localhost/debian:bookworm-slim
  local stamp=$podman_state/base-slim.imported dir path probe
  tarball=$(bash .ci/minbase.sh) || status=$?
  ((status != 77)) || skip "no minbase root file system here (see above)"
  ((status == 0)) || fail "could not make the minbase root file system"
  if [[ ! -f $stamp || $stamp -ot $tarball ]] || ! "${podman[@]}" image exists "$base"; then
    "${podman[@]}" import --quiet "$tarball" "$minimal" >/dev/null
    # What the official slim images tell dpkg to leave out of every package
    # it installs, and what to keep all the same.
    dir=$(mktemp -d)
    {
      echo "FROM $minimal"
      echo "RUN printf '%s\\n' \\"
      for path in /usr/share/doc/\* /usr/share/groff/\* /usr/share/info/\* /usr/share/linda/\* \
        /usr/share/lintian/overrides/\* /usr/share/locale/\* /usr/share/man/\*; do
        echo "  'path-exclude $path' \\"
      done
      echo "  'path-include /usr/share/doc/*/copyright' >/etc/dpkg/dpkg.cfg.d/docker"
    } >"$dir/Containerfile"
    if ! "${podman[@]}" build --quiet --pull=never --network none "${limits[@]}" -t "$base" "$dir" \
      >"$dir/build.log" 2>&1; then
      cat "$dir/build.log"
      rm -rf "$dir"
      fail "podman build of the slim base"
    fi
    rm -rf "$dir"
    touch "$stamp"
  fi
  probe=$("${podman[@]}" run --rm --network none "${limits[@]}" "$base" /bin/echo ok 2>&1) ||
    skip "podman cannot start a container here: $probe"
}
