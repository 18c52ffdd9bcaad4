#!/usr/bin/env python3
"""Checks a macOS launcher as a Mac would take it, from its bytes alone.

    python3 .ci/macho-check.py FILE arm64|x86_64

FILE must be a thin 64-bit Mach-O executable of that architecture that
loads no library but /usr/lib/libSystem.B.dylib and names a minimum macOS
of 11 or older. On arm64 it must also carry a valid ad-hoc code signature,
since the kernel kills an unsigned arm64 program at exec: an
LC_CODE_SIGNATURE at the end of the file pointing at a SuperBlob whose
CodeDirectory hashes every page before it with SHA-256. A signature on
x86_64 is checked the same way where there is one. Prints what it found;
exits 1 naming the first fault.
"""
import hashlib
import struct
import sys

MH_MAGIC_64 = 0xFEEDFACF
MH_EXECUTE = 2
CPU = {"arm64": 0x0100000C, "x86_64": 0x01000007}
LC_SEGMENT_64 = 0x19
LC_CODE_SIGNATURE = 0x1D
LC_VERSION_MIN_MACOSX = 0x24
LC_BUILD_VERSION = 0x32
# Every command that makes dyld load a library.
LC_DYLIBS = {0xC: "LC_LOAD_DYLIB", 0x20: "LC_LAZY_LOAD_DYLIB",
             0x80000018: "LC_LOAD_WEAK_DYLIB", 0x8000001F: "LC_REEXPORT_DYLIB",
             0x80000023: "LC_LOAD_UPWARD_DYLIB"}
PLATFORM_MACOS = 1
SYSTEM_LIBRARY = "/usr/lib/libSystem.B.dylib"
# Code signing blobs are big-endian.
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CSSLOT_SIGNATURESLOT = 0x10000
CS_ADHOC = 0x2
CS_HASHTYPE_SHA256 = 2
CS_EXECSEG_MAIN_BINARY = 0x1


class Fault(Exception):
    pass


def version(packed):
    return (packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF)


def cstring(data, offset):
    end = data.find(b"\0", offset)
    if end < 0:
        raise Fault(f"unterminated string at {offset}")
    return data[offset:end].decode("utf-8", "replace")


def load_commands(data):
    magic, cputype, _, filetype, ncmds, sizeofcmds = struct.unpack_from("<IiiIII", data, 0)
    if magic != MH_MAGIC_64:
        raise Fault(f"not a thin 64-bit Mach-O (magic {magic:#x})")
    offset = 32
    commands = []
    for _ in range(ncmds):
        cmd, cmdsize = struct.unpack_from("<II", data, offset)
        if cmdsize < 8 or offset + cmdsize > 32 + sizeofcmds:
            raise Fault(f"load command {cmd:#x} at {offset} overruns the header")
        commands.append((cmd, offset, cmdsize))
        offset += cmdsize
    return cputype & 0xFFFFFFFF, filetype, commands


def check_signature(data, dataoff, datasize, text_segment):
    """The ad-hoc signature at dataoff: its CodeDirectory's hashes must match."""
    if dataoff + datasize > len(data):
        raise Fault("the code signature runs past the end of the file")
    blob = data[dataoff:dataoff + datasize]
    magic, length, count = struct.unpack_from(">III", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        raise Fault(f"LC_CODE_SIGNATURE points at {magic:#x}, not an embedded-signature SuperBlob")
    if length > datasize:
        raise Fault("the SuperBlob is longer than LC_CODE_SIGNATURE's data")
    slots = {}
    for i in range(count):
        kind, offset = struct.unpack_from(">II", blob, 12 + 8 * i)
        blob_magic, blob_length = struct.unpack_from(">II", blob, offset)
        slots[kind] = (blob_magic, blob[offset:offset + blob_length])
    if CSSLOT_CODEDIRECTORY not in slots:
        raise Fault("the SuperBlob holds no CodeDirectory")
    cd_magic, cd = slots[CSSLOT_CODEDIRECTORY]
    if cd_magic != CSMAGIC_CODEDIRECTORY:
        raise Fault(f"slot 0 holds {cd_magic:#x}, not a CodeDirectory")
    (_, _, cd_version, flags, hash_offset, ident_offset, n_special, n_code, code_limit,
     hash_size, hash_type, _, page_log2, _) = struct.unpack_from(">IIIIIIIIIBBBBI", cd, 0)
    if not flags & CS_ADHOC:
        raise Fault(f"the CodeDirectory is not ad hoc (flags {flags:#x})")
    if hash_type != CS_HASHTYPE_SHA256 or hash_size != 32:
        raise Fault(f"hash type {hash_type}, size {hash_size}: not SHA-256")
    if code_limit != dataoff:
        raise Fault(f"the signature covers {code_limit} bytes, not the {dataoff} before it")
    page = 1 << page_log2 if page_log2 else code_limit
    if n_code != (code_limit + page - 1) // page:
        raise Fault(f"{n_code} page hashes for {code_limit} bytes in pages of {page}")
    for i in range(n_code):
        expected = cd[hash_offset + 32 * i:hash_offset + 32 * (i + 1)]
        page_bytes = data[i * page:min((i + 1) * page, code_limit)]
        if hashlib.sha256(page_bytes).digest() != expected:
            raise Fault(f"page {i} (bytes {i * page}..) does not match its hash")
    # Special slots hash the other blobs: slot -N is blob N of the SuperBlob.
    for kind, (_, other) in slots.items():
        if kind in (CSSLOT_CODEDIRECTORY, CSSLOT_SIGNATURESLOT) or kind > n_special:
            continue
        expected = cd[hash_offset - 32 * kind:hash_offset - 32 * (kind - 1)]
        if hashlib.sha256(other).digest() != expected:
            raise Fault(f"special slot {kind} does not match its blob")
    if cd_version >= 0x20400:
        exec_base, exec_limit, exec_flags = struct.unpack_from(">QQQ", cd, 64)
        if (exec_base, exec_limit) != text_segment:
            raise Fault(f"the executable segment is {exec_base}+{exec_limit}, "
                        f"not __TEXT's {text_segment[0]}+{text_segment[1]}")
        if not exec_flags & CS_EXECSEG_MAIN_BINARY:
            raise Fault("the signature does not mark a main executable")
    return f"ad-hoc signature of '{cstring(cd, ident_offset)}', {n_code} pages of {page} bytes"


def check(path, arch):
    with open(path, "rb") as f:
        data = f.read()
    cputype, filetype, commands = load_commands(data)
    if cputype != CPU[arch]:
        raise Fault(f"CPU type {cputype:#x}, not {arch}")
    if filetype != MH_EXECUTE:
        raise Fault(f"file type {filetype}, not an executable")
    found = []
    minimum = None
    signature = None
    text_segment = None
    for cmd, offset, _ in commands:
        if cmd in LC_DYLIBS:
            name_offset, = struct.unpack_from("<I", data, offset + 8)
            library = cstring(data, offset + name_offset)
            if library != SYSTEM_LIBRARY:
                raise Fault(f"{LC_DYLIBS[cmd]} {library}: only {SYSTEM_LIBRARY} may be loaded")
            found.append(library)
        elif cmd == LC_BUILD_VERSION:
            platform, minos, sdk = struct.unpack_from("<III", data, offset + 8)
            if platform != PLATFORM_MACOS:
                raise Fault(f"built for platform {platform}, not macOS")
            minimum = version(minos)
        elif cmd == LC_VERSION_MIN_MACOSX:
            minimum = version(struct.unpack_from("<I", data, offset + 8)[0])
        elif cmd == LC_CODE_SIGNATURE:
            signature = struct.unpack_from("<II", data, offset + 8)
        elif cmd == LC_SEGMENT_64:
            name = data[offset + 8:offset + 24].rstrip(b"\0")
            if name == b"__TEXT":
                fileoff, filesize = struct.unpack_from("<QQ", data, offset + 40)
                text_segment = (fileoff, filesize)
    if found != [SYSTEM_LIBRARY]:
        raise Fault(f"loads {found or 'nothing'}, not {SYSTEM_LIBRARY} alone")
    if minimum is None:
        raise Fault("names no minimum macOS (no LC_BUILD_VERSION)")
    if minimum > (11, 0, 0):
        raise Fault(f"needs macOS {'.'.join(map(str, minimum))}, newer than 11")
    signed = "unsigned"
    if signature is not None:
        signed = check_signature(data, signature[0], signature[1], text_segment)
    elif arch == "arm64":
        raise Fault("no LC_CODE_SIGNATURE: macOS kills an unsigned arm64 program at exec")
    print(f"{path}: Mach-O {arch} executable, {SYSTEM_LIBRARY} alone, "
          f"macOS {'.'.join(map(str, minimum))} or later, {signed}")


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CPU:
        sys.exit(__doc__)
    try:
        check(sys.argv[1], sys.argv[2])
    except (Fault, struct.error) as fault:
        print(f"{sys.argv[1]}: {fault}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
