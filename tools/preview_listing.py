#!/usr/bin/env python3
"""Writes a sample directory-listing page with the built-in stylesheet, to look at the icons and
layout without running the server; optionally takes a headless Chromium screenshot of it.

    python3 tools/preview_listing.py /tmp/preview
    python3 tools/preview_listing.py /tmp/preview --screenshot /tmp/listing.png [--sort size_up]

The markup is read from engine/request/listing.cpp and the stylesheet from
launcher/stylesheet_data.cpp, so the preview shows exactly what the program serves. Because the page links "/zelviotestingserver.css"
from the site root, the screenshot is taken over a throwaway HTTP server on 127.0.0.1.
"""

import argparse
import functools
import html
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
DATA_FILE = os.path.join(HERE, "..", "launcher", "stylesheet_data.cpp")

LISTING_FILE = os.path.join(HERE, "..", "engine", "request", "listing.cpp")
VERSION_FILE = os.path.join(HERE, "..", "engine", "version.h")

C_ESCAPES = {"n": "\n", "t": "\t", "\"": "\"", "'": "'", "\\": "\\"}


def c_string(source, name):
    """The text of `constexpr char name[] = "..." "...";` in a C++ source, escapes decoded."""
    body = source.split("char %s[] =" % name, 1)[1].split(";\n", 1)[0]
    literal = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', body))
    return re.sub(r"\\(.)", lambda m: C_ESCAPES[m.group(1)], literal)


def read_markup(path=LISTING_FILE):
    """The page head, the parent row, the item row and the page end, as the server formats them."""
    with open(path, encoding="utf-8") as f:
        source = f.read()
    return {name: c_string(source, name) for name in ("page_head", "parent_row", "item_row", "page_end")}


def read_version(path=VERSION_FILE):
    """The version that a Linux build shows (the last definition in the header)."""
    with open(path, encoding="ascii") as f:
        return re.findall(r'product_version\[\] = "([^"]*)"', f.read())[-1]


# name, is folder, type text, icon class, size text, date
SAMPLE_ENTRIES = [
    ("images", True, "", "ico_dir", "&nbsp;", "2024-03-01&nbsp;09:12"),
    ("my docs", True, "", "ico_dir", "&nbsp;", "2024-02-11&nbsp;17:40"),
    ("ship.glb", False, "3D Model", "ico_3d", "2.6M", "2024-02-14&nbsp;18:30"),
    ("backup.zip", False, "Archive", "ico_zip", "12.4M", "2024-01-30&nbsp;22:05"),
    ("theme.mp3", False, "Audio", "ico_snd", "3.1M", "2023-12-24&nbsp;10:00"),
    ("site.css", False, "CSS", "ico_css", "4.2k", "2024-03-05&nbsp;15:07"),
    ("game.data.br", False, "Data", "ico_data", "18.2M", "2024-03-02&nbsp;16:12"),
    ("report.docx", False, "Document", "ico_doc", "88.0k", "2024-02-02&nbsp;08:31"),
    ("intro.swf", False, "Flash", "ico_swf", "640.5k", "2019-06-17&nbsp;12:44"),
    ("ui.woff2", False, "Font", "ico_font", "31.0k", "2024-01-21&nbsp;12:00"),
    ("index.html", False, "HTML", "ico_html", "2.7k", "2024-03-05&nbsp;15:07"),
    ("tour.html", False, "HTML", "ico_html", "1.9k", "2024-03-04&nbsp;11:20"),
    ("photo.jpg", False, "Image", "ico_img", "1.2M", "2024-02-28&nbsp;19:03"),
    ("logo.png", False, "Image", "ico_pic", "24.6k", "2024-01-15&nbsp;14:22"),
    ("app.js", False, "Javascript", "ico_js", "156.3k", "2024-03-05&nbsp;15:06"),
    ("manual.pdf", False, "PDF", "ico_pdf", "2.3M", "2023-11-08&nbsp;09:55"),
    ("notes.txt", False, "Text", "ico_txt", "512", "2024-03-03&nbsp;21:18"),
    ("sky.ktx2", False, "Texture", "ico_tex", "5.3M", "2024-02-09&nbsp;07:45"),
    ("walkthrough.mp4", False, "Video", "ico_mov", "1.4G", "2024-02-20&nbsp;16:47"),
    ("game.wasm.br", False, "WebAssembly", "ico_wasm", "9.7M", "2024-03-02&nbsp;16:12"),
    ("config.xml", False, "XML", "ico_xml", "3.0k", "2024-01-09&nbsp;10:10"),
    ("setup.exe", False, "Application", "ico_def", "7.8M", "2023-10-01&nbsp;13:37"),
    ("a_rather_long_file_name_without_any_breaks_at_all.dat", False, "dat", "ico_def", "1.0k",
     "2022-05-05&nbsp;05:05"),
]


def read_stylesheet(path=DATA_FILE):
    """The CSS text from the generated source: the string literals around the icon column's width."""
    with open(path, encoding="ascii") as f:
        source = f.read()
    # The text before the icon column's width and after it (its Linux value here).
    parts = [source.split(name + "[] =", 1)[1].split(";\n", 1)[0]
             for name in ("before_icon_width", "after_icon_width")]
    return "2.5%".join("".join(re.findall(r'"((?:[^"\\]|\\.)*)"', body)) for body in parts)


def markers(sort):
    key, direction = sort.split("_")
    return ["" if k != key else (" sort_dn" if direction == "dn" else " sort_up")
            for k in ("name", "type", "size", "date")]


def page(uri="/docs/", local="/home/user/www/docs/", sort="type_dn"):
    title = [part for part in local.split("/") if part][-1]
    location, parts, target = "/", [p for p in uri.split("/") if p], "/"
    for part in parts:
        target += part + "/"
        location += "<a href='%s'>%s</a>/" % (html.escape(target), html.escape(part))
    markup = read_markup()
    out = markup["page_head"] % ((html.escape(title), read_version(), location, html.escape(local)) +
                                 tuple(markers(sort)))
    if uri != "/":
        out += markup["parent_row"] % (uri, "..", "Parent directory", "&nbsp;", "&nbsp;", "&nbsp;")
    for name, folder, kind, icon, size, date in SAMPLE_ENTRIES:
        suffix = " hilight" if icon == "ico_html" else ""
        out += markup["item_row"] % (suffix, icon, uri, urllib.parse.quote(name), "/" if folder else "",
                                     html.escape(name), "", kind, size, date)
    return out + markup["page_end"]


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        found = shutil.which(name)
        if found:
            return found
    return None


def screenshot(folder, out_png, width, height):
    browser = find_chromium()
    if not browser:
        sys.exit("no chromium on PATH")
    class quiet_handler(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(quiet_handler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        with tempfile.TemporaryDirectory() as profile:
            command = [browser, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                       "--disable-background-networking", "--disable-component-update", "--disable-sync",
                       "--hide-scrollbars", "--user-data-dir=" + profile,
                       "--window-size=%d,%d" % (width, height), "--screenshot=" + os.path.abspath(out_png)]
            if hasattr(os, "geteuid") and os.geteuid() == 0:
                command.append("--no-sandbox")  # Chromium refuses to start as root otherwise
            command.append("http://127.0.0.1:%d/docs/index.html" % server.server_address[1])
            subprocess.run(command, check=True, timeout=120, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        server.shutdown()
        server.server_close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", help="where to write the page (docs/index.html) and the stylesheet")
    parser.add_argument("--screenshot", help="PNG file for a headless Chromium screenshot")
    parser.add_argument("--sort", default="type_dn", help="column and direction of the sort marker, e.g. size_up")
    parser.add_argument("--width", type=int, default=1000)
    parser.add_argument("--height", type=int, default=900)
    args = parser.parse_args()

    os.makedirs(os.path.join(args.folder, "docs"), exist_ok=True)
    with open(os.path.join(args.folder, "zelviotestingserver.css"), "w", encoding="ascii", newline="") as f:
        f.write(read_stylesheet())
    with open(os.path.join(args.folder, "docs", "index.html"), "w", encoding="utf-8", newline="") as f:
        f.write(page(sort=args.sort))
    if args.screenshot:
        screenshot(args.folder, args.screenshot, args.width, args.height)


if __name__ == "__main__":
    main()
