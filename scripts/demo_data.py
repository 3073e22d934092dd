#!/usr/bin/env python3
"""Makes the demo: program folders for the six programs and the demo server's data tree.

Usage: demo_data.py MAKE_PE DEMO_DIR

DEMO_DIR/programs/<program>/ holds an installed executable (a small Windows executable with a
version resource); DEMO_DIR/server-root/data/ holds what the update server offers. Both are made
anew on every run, so each demo starts from the same state. Every document is signed with the
demo build's key (DEMO_DIR/demo-signing.key, made by scripts/demo_signing.sh) through the
signing tool built beside MAKE_PE.
"""

import pathlib
import shutil
import subprocess
import sys
from xml.sax.saxutils import escape


def make_pe(tool, path, version):
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run([tool, str(path), version], check=True)


def signature(tool, key, server_folder, verze, soubory, signed_files):
    """The `otisky` and `podpis` of an update: signed_files is [(listed name, path)], the new
    build first."""
    arguments = [tool, "sign", str(key), server_folder, verze, soubory]
    for name, path in signed_files:
        arguments += [name, str(path)]
    lines = subprocess.run(arguments, check=True, capture_output=True,
                           encoding="utf-8").stdout.splitlines()
    return lines[0], lines[1]


def document(version_node, verze, popis, soubory, dulezitost, otisky, podpis, encoding="UTF-8"):
    text = (
        f'<?xml version="1.0" encoding="{encoding}"?>\n'
        "<aktualizace>\n"
        f"  <{version_node}>{escape(verze)}</{version_node}>\n"
        f"  <popis>{escape(popis)}</popis>\n"
        f"  <soubory>{escape(soubory)}</soubory>\n"
        f"  <dulezitost>{dulezitost}</dulezitost>\n"
        f"  <otisky>{escape(otisky)}</otisky>\n"
        f"  <podpis>{podpis}</podpis>\n"
        "</aktualizace>\n"
    )
    return text.encode(encoding.lower())


# Each program: its folder in the demo, the installed version, and what the server offers.
# (folder, exe, installed, server folder, info scripts, version node, offered, files, encoding)
PROGRAMS = [
    ("Dulmaron", "dulmaron.exe", "5.3.12.1", "dulmaron5", ["dmr5acs.php"], "verze",
     "5.3.13.0", {"dulmaron.dll": "knihovna 5.3.13", "napoveda.txt": "Nápověda k verzi 5.3.13"},
     "UTF-8", "Oprava tisku a rychlejší start", 1),
    ("Dulmaron 3 (nepodporovaná verze)", "dulmaron.exe", "3.10.0.0", None, [], "verze",
     None, {}, "UTF-8", "", 0),
    ("Růvalky", "ruv.exe", "2.0.0.7", "ruv", ["ruvacs.php", "ruvaen.php"], "verze",
     "2.1.0.0", {"ruv.dat": "data 2.1"}, "UTF-8", "Nové sestavy", 2),
    ("Tremby", "tremby.exe", "1.4.0.0", "tremby", ["tremby.php"], "verzetremby",
     "1.5.0.0", {}, "windows-1250", "Úprava číselníků pro rok 2027", 3),
    ("kvintor3", "kvintor3.exe", "3.0.0.5", "dulmaron3", ["kvintor3a.php"], "verze",
     "3.0.0.5", {}, "UTF-8", "Beze změn", 3),
    ("Vějoklik", "vk.exe", "2.2.0.0", "vk", ["vkacs.php", "vkaen.php"], "verze",
     "2.1.0.0", {}, "UTF-8", "Návrat ke stabilní verzi", 2),
    ("Řemplík3", "remplik.exe", "3.1.0.0", "remplik3", ["remplik3a.php"], "verze",
     "3.2.0.0", {"ceník.txt": "Ceník 2027"}, "UTF-8", "Nový ceník", 1),
]

TMP_EXE = {"dulmaron.exe": "dulmarona.exe", "ruv.exe": "ruva.exe", "tremby.exe": "trembya.exe",
           "kvintor3.exe": "kvintor3a.exe", "vk.exe": "vka.exe", "remplik.exe": "remplika.exe"}


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    tool, demo = sys.argv[1], pathlib.Path(sys.argv[2])
    sign_tool = pathlib.Path(tool).parent / "sign_tool"
    key = demo / "demo-signing.key"
    if not sign_tool.exists() or not key.exists():
        sys.exit(f"No demo signing key or tool ({key}, {sign_tool}): run scripts/demo_signing.sh")
    programs, root = demo / "programs", demo / "server-root"
    for folder in (programs, root):
        shutil.rmtree(folder, ignore_errors=True)
    for (name, exe, installed, server_folder, scripts, node, offered, files, encoding, popis,
         dulezitost) in PROGRAMS:
        folder = programs / name
        make_pe(tool, folder / exe, installed)
        for extra in files:
            # Some extra files exist already, so their previous copy is kept as ".old".
            if extra.endswith(".dll"):
                (folder / extra).write_text("předchozí verze\n", encoding="utf-8")
        if server_folder is None:
            continue
        data = root / "data" / server_folder
        data.mkdir(parents=True, exist_ok=True)
        make_pe(tool, data / TMP_EXE[exe], offered)
        for extra, content in files.items():
            (data / extra).write_text(content + "\n", encoding="utf-8")
        soubory = "; ".join(files)
        otisky, podpis = signature(
            sign_tool, key, server_folder, offered, soubory,
            [(TMP_EXE[exe], data / TMP_EXE[exe])] + [(extra, data / extra) for extra in files])
        body = document(node, offered, popis, soubory, dulezitost, otisky, podpis, encoding)
        for script in scripts:
            (data / script).write_bytes(body)
    print(f"Demo program folders: {programs}")


if __name__ == "__main__":
    main()
