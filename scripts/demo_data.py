#!/usr/bin/env python3
"""Makes the demo: program folders for the six programs and the demo server's data tree.

Usage: demo_data.py MAKE_PE PUBLISH DEMO_DIR

DEMO_DIR/programs/<program>/ holds an installed executable (a small Windows executable with a
version resource); DEMO_DIR/server-root/data/ holds what the update server offers, laid out by
`PUBLISH release` (aktualizace-publish) as a maker would, every document signed with the demo
build's key (DEMO_DIR/demo-signing.key, made by scripts/demo_signing.sh). Both are made anew on
every run, so each demo starts from the same state.
"""

import pathlib
import shutil
import subprocess
import sys


def make_pe(tool, path, version):
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run([tool, str(path), version], check=True)


# Each program: its folder in the demo, the installed version, and what the server offers: the
# version of the new build (None: nothing), its extra files, its description and importance.
# The odd cases: Dulmaron 3 is a major version the updater does not support, Tremby's and
# kvintor3's documents are windows-1250, kvintor3 offers the installed version and Vějoklik a
# lower one.
PROGRAMS = [
    ("Dulmaron", "dulmaron.exe", "5.3.12.1", "5.3.13.0",
     {"dulmaron.dll": "knihovna 5.3.13", "napoveda.txt": "Nápověda k verzi 5.3.13"},
     "Oprava tisku a rychlejší start", 1),
    ("Dulmaron 3 (nepodporovaná verze)", "dulmaron.exe", "3.10.0.0", None, {}, "", 0),
    ("Růvalky", "ruv.exe", "2.0.0.7", "2.1.0.0", {"ruv.dat": "data 2.1"}, "Nové sestavy", 2),
    ("Tremby", "tremby.exe", "1.4.0.0", "1.5.0.0", {}, "Úprava číselníků pro rok 2027", 3),
    ("kvintor3", "kvintor3.exe", "3.0.0.5", "3.0.0.5", {}, "Beze změn", 3),
    ("Vějoklik", "vk.exe", "2.2.0.0", "2.1.0.0", {}, "Návrat ke stabilní verzi", 2),
    ("Řemplík3", "remplik.exe", "3.1.0.0", "3.2.0.0", {"ceník.txt": "Ceník 2027"},
     "Nový ceník", 1),
]


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    tool, publish, demo = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
    key = demo / "demo-signing.key"
    if not pathlib.Path(publish).exists() or not key.exists():
        sys.exit(f"No demo signing key or tool ({key}, {publish}): run scripts/demo_signing.sh")
    programs, root, inputs = demo / "programs", demo / "server-root", demo / "release-inputs"
    for folder in (programs, root, inputs):
        shutil.rmtree(folder, ignore_errors=True)
    for name, exe, installed, offered, files, popis, dulezitost in PROGRAMS:
        folder = programs / name
        make_pe(tool, folder / exe, installed)
        for extra in files:
            # Some extra files exist already, so their previous copy is kept as ".old".
            if extra.endswith(".dll"):
                (folder / extra).write_text("předchozí verze\n", encoding="utf-8")
        if offered is None:
            continue
        made = inputs / exe
        make_pe(tool, made / exe, offered)
        arguments = [publish, "release", "--program", exe, "--build", str(made / exe),
                     "--popis", popis, "--dulezitost", str(dulezitost), "--key", str(key),
                     "--out", str(root)]
        if exe == "dulmaron.exe":
            arguments += ["--major", offered.split(".")[0]]
        for extra, content in files.items():
            (made / extra).write_text(content + "\n", encoding="utf-8")
            arguments += ["--file", f"{extra}={made / extra}"]
        subprocess.run(arguments, check=True, stdout=subprocess.DEVNULL)
    print(f"Demo program folders: {programs}")


if __name__ == "__main__":
    main()
