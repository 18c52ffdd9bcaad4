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
root=$work/root
mkdir -p "$root/usr/bin" "$root/usr/share/doc/velmor"
install -m 755 "$prefix/bin/velmor" "$root/usr/bin/velmor"
install -m 644 "$prefix/share/doc/velmor/copyright" "$root/usr/share/doc/velmor/copyright"
find "$root" -type d -exec chmod 755 {} +
tarred "$root" usr >"$work/layer.tar"

# blob FILE MEDIA-TYPE: moves FILE into the layout's blobs, named by its
# digest, and sets digest to it and descriptor to FILE's descriptor less its
# closing brace.
layout=$work/layout
mkdir -p "$layout/blobs/sha256"
blob() {
  digest=$(sha256sum "$1" | cut -d ' ' -f 1)
  descriptor="{\"mediaType\":\"$2\",\"digest\":\"sha256:$digest\",\"size\":$(stat -c %s "$1")"
  mv "$1" "$layout/blobs/sha256/$digest"
  chmod 644 "$layout/blobs/sha256/$digest"
}
blob "$work/layer.tar" application/vnd.oci.image.layer.v1.tar
layer_digest=$digest layer=$descriptor}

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
blob "$work/config.json" application/vnd.oci.image.config.v1+json
config_digest=$digest config=$descriptor}

printf '%s' "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\"," \
  "\"config\":$config,\"layers\":[$layer],\"annotations\":{$annotations}}" >"$work/manifest"
blob "$work/manifest" application/vnd.oci.image.manifest.v1+json

printf '%s' "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\"," \
  "\"manifests\":[$descriptor,\"platform\":{\"architecture\":\"$arch\",\"os\":\"linux\"}," \
  "\"annotations\":{\"org.opencontainers.image.ref.name\":\"velmor:$version\"}}]}" >"$layout/index.json"
printf '%s' '{"imageLayoutVersion":"1.0.0"}' >"$layout/oci-layout"
printf '%s' "[{\"Config\":\"blobs/sha256/$config_digest\",\"RepoTags\":[\"velmor:$version\"]," \
  "\"Layers\":[\"blobs/sha256/$layer_digest\"]}]" >"$layout/manifest.json"
chmod 644 "$layout/index.json" "$layout/oci-layout" "$layout/manifest.json"
find "$layout" -type d -exec chmod 755 {} +
tarred "$layout" blobs index.json manifest.json oci-layout >"$work/image.tar"
mv "$work/image.tar" "$output"
