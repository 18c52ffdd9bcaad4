#!/usr/bin/env python3
"""Checks an OCI image archive of the release as an engine would read it.

    python3 .ci/oci-check.py ARCHIVE PREFIX ARCH VERSION REVISION EPOCH

ARCHIVE must be an OCI image layout in a tar (oci-layout, index.json,
blobs/sha256/) whose one manifest is for linux/ARCH and is named
velmor:VERSION, plus the manifest.json `docker load` reads, naming the same
config and layer. Every blob must be named by its digest and sized as its
descriptor says. The one layer is an uncompressed tar of exactly
/usr/bin/velmor and /usr/share/doc/velmor/copyright (with their folders),
byte-identical to PREFIX's bin/velmor and share/doc/velmor/copyright, owned
by root, with fixed modes. The config's entry point is /usr/bin/velmor and
its labels, like the manifest's annotations, carry the OCI keys for
version, revision (REVISION), creation time (EPOCH), title and licence.
Both tars list their members sorted, each stamped EPOCH. Prints what it
found; exits 1 naming the first fault.
"""
import hashlib
import io
import json
import sys
import tarfile
import time

INDEX = "application/vnd.oci.image.index.v1+json"
MANIFEST = "application/vnd.oci.image.manifest.v1+json"
CONFIG = "application/vnd.oci.image.config.v1+json"
LAYER = "application/vnd.oci.image.layer.v1.tar"
LAUNCHER = "/usr/bin/velmor"


class Fault(Exception):
    pass


def expect(what, found, wanted):
    if found != wanted:
        raise Fault(f"{what} is {found!r}, not {wanted!r}")


def members(data, epoch, where):
    """The members of a tar, checked for order, owner and time stamp."""
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:") as tar:
        found = tar.getmembers()
        names = [member.name for member in found]
        expect(f"the order of {where}'s members", names, sorted(names))
        files = {}
        for member in found:
            expect(f"{where}'s {member.name}: owner", (member.uid, member.gid), (0, 0))
            expect(f"{where}'s {member.name}: time", member.mtime, epoch)
            if member.isdir():
                expect(f"{where}'s {member.name}: mode", f"{member.mode:o}", "755")
            elif member.isfile():
                files[member.name] = (member.mode, tar.extractfile(member).read())
            else:
                raise Fault(f"{where}'s {member.name} is neither a file nor a folder")
        return set(names), files


def blob(files, descriptor, media_type, what):
    expect(f"{what}'s media type", descriptor.get("mediaType"), media_type)
    digest = descriptor["digest"]
    name = "blobs/sha256/" + digest.removeprefix("sha256:")
    if name not in files:
        raise Fault(f"{what}'s blob {digest} is not in the archive")
    data = files[name][1]
    expect(f"{what}'s digest", "sha256:" + hashlib.sha256(data).hexdigest(), digest)
    expect(f"{what}'s size", len(data), descriptor["size"])
    return name, data


def check(archive, prefix, arch, version, revision, epoch):
    with open(archive, "rb") as stream:
        names, files = members(stream.read(), epoch, archive)
    for name, (mode, _) in files.items():
        expect(f"{name}'s mode", f"{mode:o}", "644")
    expect("oci-layout", json.loads(files["oci-layout"][1]), {"imageLayoutVersion": "1.0.0"})

    index = json.loads(files["index.json"][1])
    expect("index.json's schemaVersion", index.get("schemaVersion"), 2)
    expect("index.json's media type", index.get("mediaType"), INDEX)
    expect("index.json's number of manifests", len(index["manifests"]), 1)
    entry = index["manifests"][0]
    expect("the index's platform", entry.get("platform"), {"architecture": arch, "os": "linux"})
    expect("the index's ref.name", entry.get("annotations"),
           {"org.opencontainers.image.ref.name": f"velmor:{version}"})
    manifest_name, manifest_data = blob(files, entry, MANIFEST, "the manifest")
    manifest = json.loads(manifest_data)
    expect("the manifest's schemaVersion", manifest.get("schemaVersion"), 2)
    expect("the manifest's media type", manifest.get("mediaType"), MANIFEST)
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))
    annotations = {
        "org.opencontainers.image.created": created,
        "org.opencontainers.image.licenses": "MIT",
        "org.opencontainers.image.title": "velmor",
        "org.opencontainers.image.version": version,
    }
    if revision:
        annotations["org.opencontainers.image.revision"] = revision
    expect("the manifest's annotations", manifest.get("annotations"), annotations)
    config_name, config_data = blob(files, manifest["config"], CONFIG, "the config")
    expect("the number of layers", len(manifest["layers"]), 1)
    layer_name, layer_data = blob(files, manifest["layers"][0], LAYER, "the layer")
    expect("the blobs", {name for name in files if name.startswith("blobs/")},
           {manifest_name, config_name, layer_name})
    expect("the archive's members", names,
           {"blobs", "blobs/sha256", "oci-layout", "index.json", "manifest.json"} | set(files))

    config = json.loads(config_data)
    expect("the config's platform", (config.get("architecture"), config.get("os")), (arch, "linux"))
    expect("the config's creation time", config.get("created"), created)
    expect("the entry point", config["config"].get("Entrypoint"), [LAUNCHER])
    expect("the labels", config["config"].get("Labels"), annotations)
    expect("the config's rootfs", config.get("rootfs"),
           {"type": "layers", "diff_ids": [manifest["layers"][0]["digest"]]})

    expect("manifest.json", json.loads(files["manifest.json"][1]),
           [{"Config": config_name, "RepoTags": [f"velmor:{version}"], "Layers": [layer_name]}])

    layer_names, layer_files = members(layer_data, epoch, "the layer")
    expect("the layer's members", layer_names,
           {"usr", "usr/bin", "usr/bin/velmor", "usr/share", "usr/share/doc",
            "usr/share/doc/velmor", "usr/share/doc/velmor/copyright"})
    for name, source, mode in (("usr/bin/velmor", "bin/velmor", "755"),
                               ("usr/share/doc/velmor/copyright", "share/doc/velmor/copyright", "644")):
        expect(f"the layer's {name}: mode", f"{layer_files[name][0]:o}", mode)
        with open(f"{prefix}/{source}", "rb") as stream:
            if layer_files[name][1] != stream.read():
                raise Fault(f"the layer's {name} is not {prefix}/{source}")
    print(f"{archive}: linux/{arch}, velmor:{version}, {LAUNCHER} as {prefix}/bin/velmor, "
          f"revision {revision or '(none)'}, created {created}")


def main():
    if len(sys.argv) != 7:
        sys.exit(__doc__)
    archive, prefix, arch, version, revision, epoch = sys.argv[1:]
    try:
        check(archive, prefix, arch, version, revision, int(epoch))
    except KeyError as key:
        print(f"{archive}: no {key} where one is needed", file=sys.stderr)
        sys.exit(1)
    except (Fault, ValueError, tarfile.TarError) as fault:
        print(f"{archive}: {fault}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
