#!/usr/bin/env python3
"""Runs `cmake --install BUILD --prefix TMP` and checks what a desktop needs:
the program, the page extension its web views load (under the library
folder, where the program looks for it), a valid launcher entry naming it
and its icon, and the icon as SVG and as PNGs of 48, 128 and 256 pixels
square.

Usage: install_check.py CMAKE BUILD_DIR
"""
import configparser
import glob
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        fail("%s is not a PNG file" % path)
    return struct.unpack(">II", head[16:24])


def main():
    cmake, build = sys.argv[1], sys.argv[2]
    prefix = tempfile.mkdtemp(prefix="vantorel-install-")
    try:
        done = subprocess.run([cmake, "--install", build, "--prefix", prefix], capture_output=True, text=True)
        if done.returncode != 0:
            fail("cmake --install failed:\n%s%s" % (done.stdout, done.stderr))
        program = os.path.join(prefix, "bin", "vantorel")
        if not os.access(program, os.X_OK):
            fail("no runnable program at %s" % program)

        extension = glob.glob(os.path.join(prefix, "lib*", "**", "vantorel", "page-extension", "libvantorel-page.so"),
                              recursive=True)
        if len(extension) != 1:
            fail("the page extension is not installed once under the library folder: %r" % extension)
        with open(extension[0], "rb") as f:
            if f.read(4) != b"\x7fELF":
                fail("%s is no shared library" % extension[0])

        entry = os.path.join(prefix, "share", "applications", "vantorel.desktop")
        if not os.path.isfile(entry):
            fail("no launcher entry at %s" % entry)
        validator = shutil.which("desktop-file-validate")
        if validator:
            checked = subprocess.run([validator, entry], capture_output=True, text=True)
            if checked.returncode != 0 or checked.stdout.strip():
                fail("desktop-file-validate: %s%s" % (checked.stdout, checked.stderr))
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str
        parser.read(entry, encoding="utf-8")
        desk = parser["Desktop Entry"]
        for key, want in (("Type", "Application"), ("Name", "Vantorel"), ("Icon", "vantorel"),
                          ("Terminal", "false"), ("StartupWMClass", "vantorel")):
            if desk.get(key) != want:
                fail("%s reads %r, not %r" % (key, desk.get(key), want))
        # The launcher finds the program on PATH under the name it installs.
        if desk.get("Exec", "").split()[0] != os.path.basename(program):
            fail("Exec %r does not start the installed program" % desk.get("Exec"))

        icons = os.path.join(prefix, "share", "icons", "hicolor")
        svg = os.path.join(icons, "scalable", "apps", "vantorel.svg")
        root = ET.parse(svg).getroot()
        if not root.tag.endswith("svg"):
            fail("%s is no SVG picture" % svg)
        for size in (48, 128, 256):
            png = os.path.join(icons, "%dx%d" % (size, size), "apps", "vantorel.png")
            if not os.path.isfile(png):
                fail("no %d px icon at %s" % (size, png))
            if png_size(png) != (size, size):
                fail("%s is %dx%d, not %d px square" % ((png,) + png_size(png) + (size,)))
        print("ok: program, page extension, launcher entry%s and icons (SVG, 48/128/256 PNG) installed under %s"
              % (" (validated)" if validator else "", prefix))
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    main()
