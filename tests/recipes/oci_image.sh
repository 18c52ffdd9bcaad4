#!/usr/bin/env bash
# The launcher's image, the release's OCI image archive, as the README's
# blocks use it. Everywhere: the blocks name this version's x86-64 archive
# and image. Then, where podman can run it (see podman.sh), with the
# archives in dist/:
# - `podman load` names the image velmor:VERSION, whose labels name the
#   version and a commit;
# - read as Docker's format, the same archive gives the same image;
# - the README's multi-stage Dockerfile, on the demo, prints the demo's
#   lines;
# - the arm64 archive loads as an arm64 image.
recipes=$(cd "$(dirname "$0")" && pwd)
. "$recipes/lib.sh"
. "$recipes/podman.sh"

version=$(project_version)
load_block=$(readme_block oci-load)
archive=velmor-$version-linux-x86_64.oci.tar
[[ $(head -n 1 <<<"$load_block") == "podman load -i $archive" ]] ||
  fail "the README's oci-load block does not begin with: podman load -i $archive"
readme_block oci-dockerfile >Dockerfile
[[ $(head -n 1 Dockerfile) == "FROM velmor:$version AS velmor" ]] ||
  fail "the README's multi-stage Dockerfile does not begin FROM velmor:$version AS velmor"

need_podman
[[ $(uname -m) == x86_64 ]] || skip "the README's blocks load the x86-64 archive"
for name in "$archive" "velmor-$version-linux-aarch64.oci.tar"; do
  [[ -f $SOURCE_DIR/dist/$name ]] || skip "no dist/$name (bash packaging/release.sh makes it)"
done
image=velmor:$version
demo=velmor-demo-from-image
not_there image "$image" "$demo"
removed image "$image" "$demo"
cp "$SOURCE_DIR/dist/$archive" .

echo "== the README's oci-load block"
run_block oci-load >load.out
cat load.out
[[ $(head -n 1 load.out) == "Loaded image: localhost/$image" ]] || fail "podman load did not name the image $image"
[[ $(tail -n 1 load.out) =~ ^[0-9a-f]{40}$ ]] || fail "the image's revision label is no commit"
[[ $(podman image inspect -f '{{index .Labels "org.opencontainers.image.version"}}' "$image") == "$version" ]] ||
  fail "the image's version label is not $version"
id=$(podman image inspect -f '{{.Id}}' "$image")
removed image "$id"
[[ $(podman pull -q "docker-archive:$archive") == "$id" ]] || fail "read as Docker's format, the archive is another image"
echo "read as Docker's format, the same image: $id"

echo "== the README's multi-stage Dockerfile, on the demo"
cp -R "$SOURCE_DIR/examples/demo/manifest.json" "$SOURCE_DIR/examples/demo/apps" .
run_line "podman build -t $demo ." >/dev/null
podman run --rm "$demo" >demo.out
cat demo.out
printf '%s\n' "${demo_lines[@]}" >demo.expected
expect_console demo.expected demo.out

echo "== the arm64 archive"
cp "$SOURCE_DIR/dist/velmor-$version-linux-aarch64.oci.tar" .
podman load -q -i "velmor-$version-linux-aarch64.oci.tar" >/dev/null
[[ $(podman image inspect -f '{{.Os}}/{{.Architecture}}' "$image") == linux/arm64 ]] ||
  fail "the aarch64 archive is not a linux/arm64 image"
echo "velmor-$version-linux-aarch64.oci.tar: $image for linux/arm64"
