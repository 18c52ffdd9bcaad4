#!/usr/bin/env bash
# Writes an OCI image archive of the launcher: one layer, as if built
# FROM scratch, that holds the static launcher at /usr/bin/velmor (the path
# the Debian package installs it at) and its licence at
# /usr/share/doc/velmor/copyright, with the launcher as the entry point.
#   bash packaging/oci-image.sh PREFIX ARCH VERSION REVISION OUTPUT
# PREFIX is an install tree (bin/velmor, share/doc/velmor/copyright), ARCH
# the image's architecture as OCI names it (amd64, arm64...), REVISION the
# source commit (empty: not known, and not labelled). The archive is an OCI
# image layout (oci-layout, index.json, blobs/sha256/) and also carries the
# manifest.json that `docker load` reads, naming the same blobs; its image
# is velmor:VERSION. Version, commit, time, title and licence are the OCI
# annotation keys, on the manifest and as the image's labels.
#
# Reproducible: every time stamp is SOURCE_DATE_EPOCH, which must be set;
# both tars list their members sorted, owned by root, with the modes set
# here; the layer is left uncompressed, so no compressor's version counts.
set -euo pipefail

said_by=oci-image
. "$(dirname "$0")/../.ci/say.sh"

(($# == 5)) || fail "usage: $0 PREFIX ARCH VERSION REVISION OUTPUT"
prefix=$1 arch=$2 version=$3 revision=$4 output=$5
[[ -n ${SOURCE_DATE_EPOCH:-} ]] || fail "SOURCE_DATE_EPOCH is not set"
for path in bin/velmor share/doc/velmor/copyright; do
  [[ -f $prefix/$path ]] || fail "$prefix has no $path"
done
export LC_ALL=C TZ=UTC
created=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tarred() { # tarred DIR MEMBER...: a tar of DIR's members on standard output
  local dir=$1
  shift
  tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
    --mtime="@$SOURCE_DATE_EPOCH" -C "$dir" -cf - "$@"
}
digest() { sha256sum "$1" | cut -d ' ' -f 1; }
size() { stat -c %s "$1"; }

layer=$work/layer
mkdir -p "$layer/usr/bin" "$layer/usr/share/doc/velmor"
install -m 755 "$prefix/bin/velmor" "$layer/usr/bin/velmor"
install -m 644 "$prefix/share/doc/velmor/copyright" "$layer/usr/share/doc/velmor/copyright"
find "$layer" -type d -exec chmod 755 {} +
tarred "$layer" usr >"$work/layer.tar"

# add_blob FILE: moves FILE into the layout's blobs, named by its digest.
layout=$work/layout
mkdir -p "$layout/blobs/sha256"
add_blob() {
  local sum
  sum=$(digest "$1")
  mv "$1" "$layout/blobs/sha256/$sum"
  chmod 644 "$layout/blobs/sha256/$sum"
}
layer_digest=$(digest "$work/layer.tar")
layer_size=$(size "$work/layer.tar")
add_blob "$work/layer.tar"

annotations="\"org.opencontainers.image.created\":\"$created\""
annotations+=",\"org.opencontainers.image.licenses\":\"MIT\""
[[ -z $revision ]] || annotations+=",\"org.opencontainers.image.revision\":\"$revision\""
annotations+=",\"org.opencontainers.image.title\":\"velmor\""
annotations+=",\"org.opencontainers.image.version\":\"$version\""

printf '%s' "{\"architecture\":\"$arch\",\"os\":\"linux\",\"created\":\"$created\"," \
  "\"config\":{\"Entrypoint\":[\"/usr/bin/velmor\"],\"Labels\":{$annotations}}," \
  "\"rootfs\":{\"type\":\"layers\",\"diff_ids\":[\"sha256:$layer_digest\"]}," \
  "\"history\":[{\"created\":\"$created\",\"created_by\":\"velmor $version for linux/$arch\"}]}" \
  >"$work/config.json"
config_digest=$(digest "$work/config.json")
config_size=$(size "$work/config.json")
add_blob "$work/config.json"

printf '%s' "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\"," \
  "\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\"," \
  "\"digest\":\"sha256:$config_digest\",\"size\":$config_size}," \
  "\"layers\":[{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar\"," \
  "\"digest\":\"sha256:$layer_digest\",\"size\":$layer_size}]," \
  "\"annotations\":{$annotations}}" >"$work/manifest"
manifest_digest=$(digest "$work/manifest")
manifest_size=$(size "$work/manifest")
add_blob "$work/manifest"

printf '%s' "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\"," \
  "\"manifests\":[{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\"," \
  "\"digest\":\"sha256:$manifest_digest\",\"size\":$manifest_size," \
  "\"platform\":{\"architecture\":\"$arch\",\"os\":\"linux\"}," \
  "\"annotations\":{\"org.opencontainers.image.ref.name\":\"velmor:$version\"}}]}" >"$layout/index.json"
printf '%s' '{"imageLayoutVersion":"1.0.0"}' >"$layout/oci-layout"
printf '%s' "[{\"Config\":\"blobs/sha256/$config_digest\",\"RepoTags\":[\"velmor:$version\"]," \
  "\"Layers\":[\"blobs/sha256/$layer_digest\"]}]" >"$layout/manifest.json"
chmod 644 "$layout/index.json" "$layout/oci-layout" "$layout/manifest.json"
find "$layout" -type d -exec chmod 755 {} +
tarred "$layout" blobs index.json manifest.json oci-layout >"$work/image.tar"
mv "$work/image.tar" "$output"
