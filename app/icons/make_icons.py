#!/usr/bin/env python3
"""Writes the packaging icons of app/icons from the same drawing as the window
icon. Run once after changing the logo, then commit the results:

    app/icons/make_icons.py BUILD_DIR/app/fenwo_gen_assets

Needs ImageMagick's `convert`.
"""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def png_bytes(generator, size, workdir):
    raw = os.path.join(workdir, f"{size}.rgba")
    out = os.path.join(workdir, f"{size}.png")
    subprocess.run([generator, "icon", str(size), raw], check=True)
    # -strip and no time chunks keep the output the same on every run.
    subprocess.run(["convert", "-size", f"{size}x{size}", "-depth", "8", f"rgba:{raw}",
                    "-strip", "-define", "png:exclude-chunks=date,time", f"PNG32:{out}"], check=True)
    with open(out, "rb") as f:
        return f.read(), out


def write_icns(path, pngs):
    # Minimal container: "icns" header, then one PNG element per size.
    types = {128: b"ic07", 256: b"ic08", 512: b"ic09", 1024: b"ic10"}
    body = b"".join(types[size] + struct.pack(">I", 8 + len(data)) + data for size, data in pngs)
    with open(path, "wb") as f:
        f.write(b"icns" + struct.pack(">I", 8 + len(body)) + body)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    generator = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        png = {size: png_bytes(generator, size, work) for size in (16, 24, 32, 48, 64, 128, 256, 512, 1024)}
        for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
            with open(os.path.join(HERE, name), "wb") as f:
                f.write(png[size][0])
        write_icns(os.path.join(HERE, "icon.icns"), [(s, png[s][0]) for s in (128, 256, 512, 1024)])
        subprocess.run(["convert"] + [png[s][1] for s in (16, 24, 32, 48, 64, 256)]
                       + [os.path.join(HERE, "icon.ico")], check=True)


if __name__ == "__main__":
    main()
