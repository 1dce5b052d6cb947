#!/usr/bin/env python3
"""Static check of Orvello.exe: reads the PE file itself, not the sources.

Checks the machine, the GUI subsystem, that only known system DLLs are imported
(at start or on first use), that the start loads nothing beyond what every
process has and can map the image's sections, the single export IsRunningOnVM
(ordinal 1, image named Orvello.exe), both string-table versions with their
texts, and the manifest's execution level.
For Orvello.exe and every other shipped image (--shipped): a CodeView debug
record naming a PDB that lies beside the image with the same GUID and age,
and no DWARF sections left in the image.
"""
import os
import argparse
import struct
import sys
import uuid

MACHINES = {"i386": 0x14C, "amd64": 0x8664}
# Libraries the loader always takes from the system folder, whatever lies
# beside the program: the known libraries of every supported Windows version
# (7 and later), and ntdll. Any other static import (dbghelp, version,
# secur32, ...) would be searched for beside the program first, where a
# planted copy runs elevated before the first line of the program.
KNOWN_DLLS = {
    "ntdll.dll", "kernel32.dll", "advapi32.dll", "clbcatq.dll", "comdlg32.dll", "difxapi.dll",
    "gdi32.dll", "imagehlp.dll", "imm32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll", "nsi.dll",
    "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll",
    "shell32.dll", "shlwapi.dll", "user32.dll", "wldap32.dll", "ws2_32.dll",
}
# Libraries in every process before its entry point anyway. Each other static
# import adds its load and initialisation to every start; the program takes
# them on first use instead (cmake/delayload.cmake).
START_DLLS = {"kernel32.dll", "msvcrt.dll", "ntdll.dll"}
# API set names are resolved by the loader itself, never searched for.
API_SET_PREFIXES = ("api-ms-win-", "ext-ms-win-")
ENGLISH = {
    102: "Failed to call CoInitializeEx.",
    103: ".NET Framework 3.5 or later is required to run this tool.",
    104: "Prerequisite Checker",
    105: ".NET Framework 3.5 or later is required to run this tool.",
    106: ".NET Framework 3.5 or later is required to run this tool.",
    107: ".NET Framework 3.5 or later is required to run this tool.",
    108: ".NET Framework 3.5 or later is required to run this tool.",
    109: "Failed to call CoInitializeSecurity.",
}
JAPANESE = {
    102: "CoInitializeExの呼び出しに失敗しました。",
    103: "本ツールを使用するためには、.NET Framework 3.5以降が必要です。",
    104: "必要条件の確認",
    105: "本ツールを使用するためには、.NET Framework 3.5以降が必要です。",
    106: "本ツールを使用するためには、.NET Framework 3.5以降が必要です。",
    107: "CLR ランタイムホストの起動に失敗しました。本ツールを使用するためには、.NET Framework 3.5以降が必要です。",
    108: "本ツールを使用するためには、.NET Framework 3.5以降が必要です。",
    109: "CoInitializeSecurityの呼び出しに失敗しました。",
}


class PE:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ file")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        self.machine, nsect, _, _, _, optsize, self.characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        self.file_alignment = struct.unpack_from("<I", data, opt + 36)[0]
        dd = opt + (96 if self.magic == 0x10B else 112)
        self.dirs = [struct.unpack_from("<II", data, dd + 8 * i) for i in range(16)]
        self.sections = []
        sect = opt + optsize
        for i in range(nsect):
            name, vsize, va, rawsize, rawptr = struct.unpack_from("<8sIIII", data, sect + 40 * i)
            self.sections.append((va, max(vsize, rawsize), rawptr))

    def off(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return rva - va + raw
        raise ValueError("rva %x outside sections" % rva)

    def cstr(self, rva):
        o = self.off(rva)
        return self.data[o:self.data.index(b"\0", o)].decode("latin-1")

    def imports(self):
        rva, size = self.dirs[1]
        names, o = [], self.off(rva)
        while True:
            ilt, _, _, name, iat = struct.unpack_from("<IIIII", self.data, o)
            if name == 0:
                return names
            names.append(self.cstr(name))
            o += 20

    def delay_imports(self):
        if self.dirs[13][0] == 0:
            return []
        names, o = [], self.off(self.dirs[13][0])
        while True:
            name = struct.unpack_from("<II", self.data, o)[1]
            if name == 0:
                return names
            names.append(self.cstr(name))
            o += 32

    def exports(self):
        rva, size = self.dirs[0]
        if rva == 0:
            return None, []
        o = self.off(rva)
        (_, _, _, _, name, base, nfunc, nnames, funcs, namesrva, ords) = struct.unpack_from("<IIHHIIIIIII", self.data, o)
        result = []
        for i in range(nnames):
            nrva = struct.unpack_from("<I", self.data, self.off(namesrva) + 4 * i)[0]
            ordinal = struct.unpack_from("<H", self.data, self.off(ords) + 2 * i)[0] + base
            result.append((self.cstr(nrva), ordinal))
        return self.cstr(name), result, nfunc

    def resources(self):
        """{(type, name, lang): bytes}"""
        rva, size = self.dirs[2]
        root = self.off(rva)
        out = {}

        def entries(dir_off):
            n1, n2 = struct.unpack_from("<HH", self.data, dir_off + 12)
            for i in range(n1 + n2):
                ident, target = struct.unpack_from("<II", self.data, dir_off + 16 + 8 * i)
                yield ident, target

        for t, tt in entries(root):
            for n, nt in entries(root + (tt & 0x7FFFFFFF)):
                for l, lt in entries(root + (nt & 0x7FFFFFFF)):
                    drva, dsize = struct.unpack_from("<II", self.data, root + lt)
                    o = self.off(drva)
                    out[(t, n, l)] = self.data[o:o + dsize]
        return out


def string_block(raw):
    texts, o = [], 0
    for _ in range(16):
        n = struct.unpack_from("<H", raw, o)[0]
        texts.append(raw[o + 2:o + 2 + 2 * n].decode("utf-16-le"))
        o += 2 + 2 * n
    return texts


def check_imports(pe):
    """Imports, at start or on first use (delay-loaded), only of libraries that
    cannot be planted."""
    foreign = [d for d in pe.imports() + pe.delay_imports()
               if d.lower() not in KNOWN_DLLS and not d.lower().startswith(API_SET_PREFIXES)]
    if foreign:
        return ["imports DLLs the loader may take from beside the program: %s" % ", ".join(foreign)]
    return []


def check_start_cost(pe):
    """Nothing at start beyond what every process loads, and sections that the
    loader can map from the file (page-aligned there) instead of reading."""
    problems = []
    extra = [d for d in pe.imports() if d.lower() not in START_DLLS]
    if extra:
        problems.append("imports at start (not on first use): %s" % ", ".join(extra))
    if pe.file_alignment % 4096:
        problems.append("file alignment %#x: sections are read at each start, not mapped" % pe.file_alignment)
    return problems


def check(path, machine):
    problems = []
    pe = PE(open(path, "rb").read())
    if pe.machine != MACHINES[machine]:
        problems.append("machine %#x, expected %s" % (pe.machine, machine))
    if (pe.magic == 0x10B) != (machine == "i386"):
        problems.append("optional header magic %#x" % pe.magic)
    if pe.subsystem != 2:
        problems.append("subsystem %d, expected 2 (GUI)" % pe.subsystem)
    problems += check_imports(pe)
    problems += check_start_cost(pe)
    problems += export_problems(pe)
    res = pe.resources()
    for lang, table in ((0x007F, ENGLISH), (0x0411, JAPANESE)):
        raw = res.get((6, 102 // 16 + 1, lang))
        if raw is None:
            problems.append("no string table for language %#06x" % lang)
            continue
        block = string_block(raw)
        for ident, text in table.items():
            if block[ident % 16] != text:
                problems.append("string %d (%#06x) is %r" % (ident, lang, block[ident % 16]))
    langs = {l for (t, n, l) in res if t == 6}
    if langs != {0x007F, 0x0411}:
        problems.append("string table languages %s" % sorted(hex(l) for l in langs))
    manifests = [v for (t, n, l), v in res.items() if t == 24]
    if not manifests or b'level="highestAvailable"' not in manifests[0]:
        problems.append("manifest without highestAvailable")
    if not any(t == 14 for (t, n, l) in res):
        problems.append("no icon")
    if not any(t == 16 for (t, n, l) in res):
        problems.append("no version block")
    return problems


GUARD_HANDLER = "_murlogGuardHandler32"
IMAGE_DLLCHARACTERISTICS_NO_SEH = 0x0400


def coff_symbol_rva(pe, wanted):
    """RVA of a symbol of the image's COFF symbol table, or None."""
    pe_off = struct.unpack_from("<I", pe.data, 0x3C)[0]
    symptr, nsyms = struct.unpack_from("<II", pe.data, pe_off + 12)
    if symptr == 0:
        return None
    strings = symptr + 18 * nsyms
    i = 0
    while i < nsyms:
        raw, value, section, _, _, naux = struct.unpack_from("<8sIhHBB", pe.data, symptr + 18 * i)
        if raw[:4] == b"\0\0\0\0":
            start = strings + struct.unpack_from("<I", raw, 4)[0]
            name = pe.data[start:pe.data.index(b"\0", start)]
        else:
            name = raw.rstrip(b"\0")
        if name == wanted.encode() and 0 < section <= len(pe.sections):
            return pe.sections[section - 1][0] + value
        i += 1 + naux
    return None


def check_seh_guard(path):
    """The 32-bit guard of protected calls registers its own exception handler:
    the image must not declare that it has none (NO_SEH), and a SafeSEH table,
    when there is one, must list that handler, or every fault ends the process."""
    problems = []
    pe = PE(open(path, "rb").read())
    pe_off = struct.unpack_from("<I", pe.data, 0x3C)[0]
    characteristics = struct.unpack_from("<H", pe.data, pe_off + 24 + 70)[0]
    if characteristics & IMAGE_DLLCHARACTERISTICS_NO_SEH:
        problems.append("DLL characteristics %#06x declare NO_SEH" % characteristics)
    rva, size = pe.dirs[10]
    if rva == 0 or size == 0:
        return problems
    o = pe.off(rva)
    declared = struct.unpack_from("<I", pe.data, o)[0]
    if declared < 0x48:
        return problems
    table, count = struct.unpack_from("<II", pe.data, o + 0x40)
    if table == 0 or count == 0:
        return problems
    base = struct.unpack_from("<I", pe.data, pe_off + 24 + 28)[0]
    start = pe.off(table - base)
    handlers = set(struct.unpack_from("<%dI" % count, pe.data, start))
    handler = coff_symbol_rva(pe, GUARD_HANDLER)
    if handler is None:
        problems.append("SafeSEH table of %d handlers, and %s not found to compare" % (count, GUARD_HANDLER))
    elif handler not in handlers:
        problems.append("SafeSEH table of %d handlers does not list %s (rva %#x)" % (count, GUARD_HANDLER, handler))
    return problems


def export_problems(pe):
    """The single real export: IsRunningOnVM by name at ordinal 1.

    lld 14 always writes the ordinal base 0, so the address table of a .def
    export "@1" has two slots and slot 0 is empty (RVA 0, no name). That is
    the format's mark of an unused ordinal, as in any gap of an ordinal range:
    a lookup by name goes through the name table to slot 1, a lookup by
    ordinal 1 is slot 1 - base, and ordinal 0 is never published (and
    GetProcAddress cannot even be asked for it: MAKEINTRESOURCE(0) is a null
    name). So an empty slot is accepted; any other function is not.
    """
    rva, size = pe.dirs[0]
    if rva == 0:
        return ["no export directory"]
    problems = []
    o = pe.off(rva)
    (_, _, _, _, name, base, nfunc, nnames, funcs, namesrva, ords) = struct.unpack_from("<IIHHIIIIIII", pe.data, o)
    if pe.cstr(name) != "Orvello.exe":
        problems.append("export directory names %r" % pe.cstr(name))
    slots = [struct.unpack_from("<I", pe.data, pe.off(funcs) + 4 * i)[0] for i in range(nfunc)]
    named = []
    for i in range(nnames):
        nrva = struct.unpack_from("<I", pe.data, pe.off(namesrva) + 4 * i)[0]
        index = struct.unpack_from("<H", pe.data, pe.off(ords) + 2 * i)[0]
        named.append((pe.cstr(nrva), index + base))
    if named != [("IsRunningOnVM", 1)]:
        problems.append("named exports %r, expected only IsRunningOnVM @1" % named)
    real = [(i + base, r) for i, r in enumerate(slots) if r != 0]
    if len(real) != 1 or real[0][0] != 1:
        problems.append("exported functions at ordinals %s, expected only 1" % [n for n, _ in real])
    elif rva <= real[0][1] < rva + size:
        problems.append("ordinal 1 is a forwarder, not code of the image")
    elif not in_code(pe.data, real[0][1]):
        problems.append("ordinal 1 (RVA %#x) is not in an executable section" % real[0][1])
    return problems


def section_headers(data):
    """(name field, virtual size, virtual address, characteristics) per section."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    nsect, optsize = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    first = pe + 24 + optsize
    return [(data[first + 40 * i:][:8].rstrip(b"\0").decode("latin-1"),)
            + struct.unpack_from("<II", data, first + 40 * i + 8)
            + struct.unpack_from("<I", data, first + 40 * i + 36)
            for i in range(nsect)]


def in_code(data, rva):
    return any(va <= rva < va + vsize and flags & 0x20000000  # IMAGE_SCN_MEM_EXECUTE
               for _, vsize, va, flags in section_headers(data))


def section_names(data):
    """Section names, long names (/N) resolved through the COFF string table."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    symtab, nsyms = struct.unpack_from("<II", data, pe + 12)
    names = []
    for raw, _, _, _ in section_headers(data):
        if raw.startswith("/") and symtab:
            o = symtab + 18 * nsyms + int(raw[1:])
            raw = data[o:data.index(b"\0", o)].decode("latin-1")
        names.append(raw)
    return names


def codeview_record(pe):
    """(GUID bytes, age, PDB name) of the image's CodeView debug entry, or None."""
    rva, size = pe.dirs[6]
    if rva == 0:
        return None
    o = pe.off(rva)
    for i in range(size // 28):
        kind, length, _, raw = struct.unpack_from("<IIII", pe.data, o + 28 * i + 12)
        if kind == 2 and pe.data[raw:raw + 4] == b"RSDS":
            guid, age = pe.data[raw + 4:raw + 20], struct.unpack_from("<I", pe.data, raw + 20)[0]
            name = pe.data[raw + 24:raw + length].split(b"\0")[0].decode("latin-1")
            return guid, age, name
    return None


MSF_MAGIC = b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"


def pdb_identity(data):
    """(GUID bytes, age) from the PDB's info stream (stream 1 of the MSF file)."""
    if data[:32] != MSF_MAGIC:
        raise ValueError("not an MSF 7.00 file")
    block, _, _, dirbytes, _, mapblock = struct.unpack_from("<IIIIII", data, 32)
    ndirblocks = -(-dirbytes // block)
    dirblocks = struct.unpack_from("<%dI" % ndirblocks, data, mapblock * block)
    directory = b"".join(data[b * block:(b + 1) * block] for b in dirblocks)[:dirbytes]
    nstreams = struct.unpack_from("<I", directory, 0)[0]
    sizes = [0 if n == 0xFFFFFFFF else n for n in struct.unpack_from("<%dI" % nstreams, directory, 4)]
    o = 4 + 4 * nstreams
    o += 4 * sum(-(-n // block) for n in sizes[:1])
    blocks = struct.unpack_from("<%dI" % -(-sizes[1] // block), directory, o)
    info = b"".join(data[b * block:(b + 1) * block] for b in blocks)[:sizes[1]]
    _, _, age = struct.unpack_from("<III", info, 0)
    return info[12:28], age


def debug_info_problems(path):
    """The image names its PDB in a CodeView record, the PDB lies beside it
    and matches (GUID and age: the debugging library loads no other), and no
    DWARF is left in the image."""
    data = open(path, "rb").read()
    pe = PE(data)
    problems = []
    dwarf = [n for n in section_names(data) if n.startswith(".debug")]
    if dwarf:
        problems.append("%s: DWARF sections %s" % (path, ", ".join(dwarf)))
    record = codeview_record(pe)
    if record is None:
        return problems + ["%s: no CodeView debug record" % path]
    guid, age, name = record
    if name != os.path.splitext(os.path.basename(path))[0] + ".pdb":
        problems.append("%s: CodeView record names %r, not the image's PDB by file name" % (path, name))
    pdb = os.path.join(os.path.dirname(path), os.path.basename(name.replace("\\", "/")))
    if not os.path.isfile(pdb):
        return problems + ["%s: no %s beside it" % (path, os.path.basename(pdb))]
    try:
        pdb_guid, pdb_age = pdb_identity(open(pdb, "rb").read())
    except (ValueError, struct.error) as e:
        return problems + ["%s: unreadable: %s" % (pdb, e)]
    if (pdb_guid, pdb_age) != (guid, age):
        problems.append("%s: GUID/age %s/%d, the image asks for %s/%d"
                        % (pdb, uuid.UUID(bytes_le=pdb_guid), pdb_age, uuid.UUID(bytes_le=guid), age))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--machine", choices=sorted(MACHINES), required=True)
    parser.add_argument("--shipped", nargs="*", default=[], metavar="IMAGE",
                        help="other shipped images: machine and debug information only")
    parser.add_argument("exe")
    args = parser.parse_args()
    problems = check(args.exe, args.machine)
    if args.machine == "i386":
        problems += check_seh_guard(args.exe)
    for image in [args.exe] + args.shipped:
        problems += debug_info_problems(image)
        machine = PE(open(image, "rb").read()).machine
        if machine != MACHINES[args.machine]:
            problems.append("%s: machine %#x, expected %s" % (image, machine, args.machine))
    for p in problems:
        print("FAIL:", p)
    if not problems:
        print("OK: %s is a %s GUI image with the expected exports, imports and resources" % (args.exe, args.machine))
        print("OK: %d image(s) with a matching PDB beside them and no DWARF" % (1 + len(args.shipped)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
