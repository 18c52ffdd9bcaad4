#!/usr/bin/env bash
# The real stack (examples/stack/: PostgreSQL, Redis and nginx under the
# launcher as a container's process 1) and its pod
# (examples/kubernetes/pod.yaml), as the README's blocks run them.
# Everywhere, what needs no container: the Containerfile is the README's
# Dockerfile with one step more, copying the package the README names; the
# manifest lists exactly the wrappers, as the launcher reads it; each
# wrapper is executable and ends by exec'ing its server; the pod runs the
# image the README builds. Then, where podman can run it (see podman.sh),
# with the release's package in dist/:
# - the image holds the versions the README names, and each server runs as
#   the user it says;
# - `podman stop`: exit 143, no failure line, each server's log ends with
#   its clean shutdown; after `podman start`, PostgreSQL reports a clean
#   shutdown and no recovery, and the row and the key are there;
# - `podman kill`: PostgreSQL recovers and keeps a committed row, Redis
#   comes back without the key written since its snapshot;
# - a fourth service that ignores SIGTERM: `podman stop -t 3` waits the 3
#   seconds, then kills (137, no failure line), and the three servers'
#   shutdowns and PostgreSQL's next start are still clean;
# - the pod: `podman kube play`, `podman pod stop` (143 and the same clean
#   shutdowns), `podman kube down`; on podman 4.3, that the pod's container
#   does not get the manifest's grace period, and that `kube down` of a
#   running pod kills it (137).
recipes=$(cd "$(dirname "$0")" && pwd)
. "$recipes/lib.sh"
. "$recipes/podman.sh"

stack=$SOURCE_DIR/examples/stack
services=(postgres redis nginx)
version=$(project_version)

# started NAME...: the lines the launcher prints once it has started them.
started() {
  local name
  echo "$start_banner"
  for name in "$@"; do echo "Starting service: $name"; done
  echo "$running_banner"
}

echo "== what needs no container"
start_block=$(readme_block stack-start)
deb_name=$(sed -n 's/^cp \(velmor_[^ ]*\.deb\) examples\/stack\/$/\1/p' <<<"$start_block")
[[ $deb_name == "velmor_${version}_amd64.deb" ]] ||
  fail "the README's stack-start block copies '$deb_name', not velmor_${version}_amd64.deb"
image=$(sed -n 's/^podman build -t \([^ ]*\) examples\/stack$/\1/p' <<<"$start_block")
[[ -n $image ]] || fail "the README's stack-start block builds no image from examples/stack"
# The Containerfile less its comments and its step that installs the servers.
awk '/^#/ { next } /^RUN apt-get / { skipping = 1 } !skipping { print } skipping && !/\\$/ { skipping = 0 }' \
  "$stack/Containerfile" >containerfile.rest
readme_block dockerfile >dockerfile
diff -u dockerfile containerfile.rest >&2 ||
  fail "examples/stack/Containerfile is not the README's Dockerfile with one step more"
grep -q ' apt-get install -y --no-install-recommends postgresql-15 redis-server nginx ' "$stack/Containerfile" ||
  fail "examples/stack/Containerfile does not install postgresql-15, redis-server and nginx"
(cd "$stack/apps/bin" && ls) >wrappers
diff -u <(printf '%s\n' "${services[@]}" | LC_ALL=C sort) wrappers >&2 ||
  fail "examples/stack/apps/bin/ does not hold exactly the wrappers ${services[*]}"
for name in "${services[@]}"; do
  [[ -x $stack/apps/bin/$name ]] || fail "examples/stack/apps/bin/$name is not executable"
  [[ $(grep -v '^[[:space:]]' "$stack/apps/bin/$name" | tail -n 1) == 'exec '* ]] ||
    fail "examples/stack/apps/bin/$name does not end by exec'ing its server"
  printf '#!/bin/sh\nexit 0\n' | service "$name"
done
cp "$stack/manifest.json" .
started "${services[@]}" >expected.out
"$VELMOR" >actual.out
expect_console expected.out actual.out
pod=$SOURCE_DIR/examples/kubernetes/pod.yaml
grep -qx "      image: localhost/$image:latest" "$pod" || fail "$pod does not run localhost/$image:latest"
grep -qx '      command: \["velmor"\]' "$pod" || fail "$pod does not make the launcher the command"
rm -rf apps manifest.json

need_podman
[[ $(uname -m) == x86_64 ]] || skip "the README's blocks use the amd64 package"
package=$SOURCE_DIR/dist/$deb_name
[[ -f $package ]] || skip "no dist/$deb_name (bash packaging/release.sh makes it)"
not_there container stack stack-stubborn velmor-stack-stack
not_there pod velmor-stack
not_there image "$image" velmor-stack-stubborn
removed container stack stack-stubborn
removed pod velmor-stack
removed image "$image" velmor-stack-stubborn
mkdir examples
cp -R "$stack" "$SOURCE_DIR/examples/kubernetes" examples/
cp "$package" .

# ready CONTAINER: PostgreSQL and Redis answer.
ready() {
  await "PostgreSQL and Redis in $1" 120 podman exec -u postgres "$1" sh -c 'pg_isready -q && redis-cli ping >/dev/null'
}
exited() { [[ $(podman inspect -f '{{.State.Status}}' "$1") == exited ]]; }
# exit_status CONTAINER STATUS
exit_status() {
  local status
  status=$(podman inspect -f '{{.State.ExitCode}}' "$1")
  [[ $status == "$2" ]] || fail "$1 exited $status, not $2"
  echo "$1 exited $status"
}
# console CONTAINER EXPECTED: the launcher's lines so far, exactly.
console() {
  podman logs "$1" >console.out 2>&1
  expect_console "$2" console.out
}
# server_log CONTAINER PATH: a file of the container, running or not.
server_log() { podman cp "$1:$2" - | tar -xOf -; }
# after TEXT: the lines of standard input after the last that holds TEXT.
after() {
  awk -v text="$1" 'index($0, text) { n = 0; next } { kept[++n] = $0 }
    END { for (i = 1; i <= n; i++) print kept[i] }'
}

# stopped_cleanly CONTAINER: each server's log ends with a clean shutdown
# since its last start; the shutdown's lines are shown.
stopped_cleanly() {
  local master
  server_log "$1" /var/log/postgresql/postgresql-15-main.log |
    after 'database system is ready to accept connections' >postgres.stop
  grep -q 'LOG:  received smart shutdown request$' postgres.stop ||
    { cat postgres.stop; fail "$1: PostgreSQL logged no smart shutdown"; }
  [[ $(tail -n 1 postgres.stop) == *'LOG:  database system is shut down' ]] ||
    { cat postgres.stop; fail "$1: PostgreSQL's log does not end with its shutdown"; }
  server_log "$1" /var/log/redis/redis-server.log | after 'Ready to accept connections' >redis.stop
  grep -q 'Received SIGTERM scheduling shutdown\.\.\.$' redis.stop && grep -q ' \* DB saved on disk$' redis.stop ||
    { cat redis.stop; fail "$1: Redis did not save its snapshot on SIGTERM"; }
  [[ $(tail -n 1 redis.stop) == *' # Redis is now ready to exit, bye bye...' ]] ||
    { cat redis.stop; fail "$1: Redis's log does not end with its exit"; }
  server_log "$1" /var/log/nginx/error.log | after 'start worker processes' >nginx.stop
  master=$(tail -n 1 nginx.stop | sed -n 's/.* \[notice\] \([0-9]*\)#\1: exit$/\1/p')
  [[ -n $master ]] && grep -q "\[notice\] $master#$master: signal 15 (SIGTERM) received from 1, exiting$" nginx.stop ||
    { cat nginx.stop; fail "$1: nginx's master logged no SIGTERM and exit"; }
  echo "$1: each server's shutdown, as logged (nginx's master, its workers' ends counted):"
  sed 's/^/  postgres | /' postgres.stop
  sed 's/^/  redis    | /' redis.stop
  grep "\[notice\] $master#$master: " nginx.stop | grep -v -e ': signal [0-9]* (SIG\(CHLD\|IO\))' \
    -e ': worker process [0-9]* exited with code 0$' -e ': start worker process [0-9]*$' | sed 's/^/  nginx    | /'
  echo "  nginx    | ($(grep -c "\[notice\] $master#$master: worker process [0-9]* exited with code 0$" nginx.stop)" \
    "workers exited with code 0)"
}

# restarted CONTAINER clean|recovered: how PostgreSQL's last start found its
# data.
restarted() {
  server_log "$1" /var/log/postgresql/postgresql-15-main.log | after 'LOG:  starting PostgreSQL' >postgres.start
  case $2 in
    clean)
      grep -q 'LOG:  database system was shut down at ' postgres.start &&
        ! grep -q -e 'database system was interrupted' -e 'automatic recovery in progress' postgres.start ;;
    recovered)
      grep -q 'LOG:  database system was not properly shut down; automatic recovery in progress$' postgres.start ;;
  esac || { cat postgres.start; fail "$1: PostgreSQL's start was not $2"; }
  echo "$1: PostgreSQL's start: $(grep -m 1 -o 'database system was .*' postgres.start)"
}

echo "== the README's stack-start block"
run_block stack-start >start.out
started "${services[@]}" >started.out
console stack started.out
podman exec stack dpkg-query -W -f '${Package} ${Version}\n' postgresql-15 redis-server nginx >versions
echo "$(tr '\n' ' ' <versions)"
grep -qx 'postgresql-15 15\..*' versions && grep -qx 'redis-server 5:7\.0\..*' versions &&
  grep -qx 'nginx 1\.22\..*' versions || fail "not the versions the README names: $(cat versions)"
podman top stack user args >processes
for entry in 'root velmor' 'postgres /usr/lib/postgresql/15/bin/postgres ' 'redis /usr/bin/redis-server ' \
  'root nginx: master process ' 'www-data nginx: worker process'; do
  awk -v user="${entry%% *}" -v args="${entry#* }" '$1 == user && index(substr($0, index($0, $2)), args) == 1 { found = 1 }
    END { exit !found }' processes || { cat processes; fail "no process of ${entry%% *} runs ${entry#* }"; }
done
[[ $(podman exec stack bash -c 'exec 3<>/dev/tcp/127.0.0.1/80 && printf "GET / HTTP/1.0\r\n\r\n" >&3 &&
  head -n 1 <&3') == $'HTTP/1.1 200 OK\r' ]] || fail "nginx does not answer on port 80"

echo "== the README's stack-stop block"
run_block stack-stop >/dev/null
exit_status stack 143
console stack started.out
stopped_cleanly stack

echo "== the README's stack-restart block"
run_block stack-restart >restart.out
[[ $(tail -n 2 restart.out) == $'kept\nkept' ]] || { cat restart.out; fail "the row or the key is gone"; }
restarted stack clean
cat started.out started.out >twice.out
console stack twice.out

echo "== podman kill"
podman exec -u postgres stack psql -qc "INSERT INTO notes VALUES ('committed')"
[[ $(podman exec stack redis-cli SET unsaved lost) == OK ]] || fail "redis-cli SET failed"
podman kill stack >/dev/null
await "stack to end" 30 exited stack
exit_status stack 137
podman start stack >/dev/null
ready stack
restarted stack recovered
[[ $(podman exec -u postgres stack psql -tAc 'SELECT body FROM notes ORDER BY body') == $'committed\nkept' ]] ||
  fail "PostgreSQL lost a committed row"
[[ -z $(podman exec stack redis-cli GET unsaved) && $(podman exec stack redis-cli GET note) == kept ]] ||
  fail "Redis did not come back with its snapshot alone"
echo "stack: after podman kill, PostgreSQL kept its committed row, Redis its snapshot without the key since"
podman rm -f -t 0 stack >/dev/null

echo "== a fourth service that ignores SIGTERM"
mkdir stubborn
cp -R examples/stack/. stubborn/
printf '#!/bin/sh\n# A server that never shuts down on SIGTERM.\ntrap "" TERM\nexec sleep 600\n' \
  >stubborn/apps/bin/stubborn
chmod 755 stubborn/apps/bin/stubborn
printf '{"services": ["postgres", "redis", "nginx", "stubborn"]}\n' >stubborn/manifest.json
run_line "podman build -t velmor-stack-stubborn stubborn" >/dev/null
podman run -d --name stack-stubborn velmor-stack-stubborn >/dev/null
ready stack-stubborn
await "the stubborn service" 30 sh -c 'podman top stack-stubborn args | grep -q "^sleep 600"'
begun=$(date +%s%N)
podman stop -t 3 stack-stubborn >/dev/null
took=$((($(date +%s%N) - begun) / 1000000))
((took >= 2900)) || fail "podman stop -t 3 returned after $took ms, before the grace period was over"
echo "podman stop -t 3 returned after $took ms"
exit_status stack-stubborn 137
started "${services[@]}" stubborn >stubborn.out
console stack-stubborn stubborn.out
stopped_cleanly stack-stubborn
podman start stack-stubborn >/dev/null
ready stack-stubborn
restarted stack-stubborn clean
podman rm -f -t 0 stack-stubborn >/dev/null

echo "== the README's kubernetes block"
kube_block=$(readme_block kubernetes)
mapfile -t kube <<<"$kube_block"
[[ ${#kube[@]} == 3 && ${kube[0]} == 'podman kube play '* && ${kube[1]} == 'podman pod stop '* &&
  ${kube[2]} == 'podman kube down '* ]] || fail "the README's kubernetes block is not play, pod stop, kube down"
in_pod=velmor-stack-stack
run_line "${kube[0]}" >/dev/null
ready "$in_pod"
console "$in_pod" started.out
podman_version=$(podman version --format '{{.Client.Version}}')
grace=$(podman inspect -f '{{.Config.StopTimeout}}' "$in_pod")
run_line "${kube[1]}" >/dev/null
exit_status "$in_pod" 143
console "$in_pod" started.out
stopped_cleanly "$in_pod"
run_line "${kube[2]}" >/dev/null
! podman pod exists velmor-stack || fail "the pod is still there after podman kube down"
if [[ $podman_version == 4.3.* ]]; then
  ((grace != 30)) || fail "podman $podman_version gave the pod's container the manifest's grace period"
  # kube down of a running pod: its container's end is an event.
  since=$(date -u +%Y-%m-%dT%H:%M:%SZ)
  run_line "${kube[0]}" >/dev/null
  ready "$in_pod"
  run_line "${kube[2]}" >/dev/null
  status=$(podman events --stream=false --since "$since" --filter "container=$in_pod" --filter event=died \
    --format '{{.ContainerExitCode}}' | tail -n 1)
  [[ $status == 137 ]] || fail "podman kube down of a running pod: its container exited '$status', not 137"
  echo "podman $podman_version: the pod's container had a grace period of $grace s, not 30;" \
    "podman kube down of the running pod: exit $status"
else
  echo "not tried: podman $podman_version is not 4.3, whose grace period and kube down the README describes"
fi
echo "ok"
