#!/usr/bin/env python3
"""Draws the listing page's icons and writes launcher/stylesheet_data.cpp.

The stylesheet is one line of ASCII CSS with every image inline as a base64 PNG data URI, so the
listing page needs no other file. Only the Python standard library is used: the icons are drawn
with a small supersampling rasteriser and written as PNG with zlib and struct.

    python3 tools/gen_stylesheet.py                  # rewrite launcher/stylesheet_data.cpp
    python3 tools/gen_stylesheet.py --css out.css    # also write the bare CSS (for previews)
    python3 tools/gen_stylesheet.py --sheet out.png  # also write an enlarged contact sheet of the icons
"""

import argparse
import base64
import math
import os
import struct
import sys
import zlib

SUPERSAMPLE = 8  # samples per pixel along each axis

# ----------------------------------------------------------------------------------------------
# Shapes: anything with bbox() -> (x0, y0, x1, y1) and contains(x, y) -> bool, in pixel units.


class Polygon:
    """One or more closed contours, filled with the even-odd rule (inner contours make holes)."""

    def __init__(self, *contours):
        self.contours = [list(c) for c in contours]

    def bbox(self):
        xs = [p[0] for c in self.contours for p in c]
        ys = [p[1] for c in self.contours for p in c]
        return min(xs), min(ys), max(xs), max(ys)

    def contains(self, x, y):
        inside = False
        for c in self.contours:
            n = len(c)
            for i in range(n):
                x1, y1 = c[i]
                x2, y2 = c[(i + 1) % n]
                if (y1 > y) != (y2 > y):
                    cross = x1 + (y - y1) * (x2 - x1) / (y2 - y1)
                    if x < cross:
                        inside = not inside
        return inside


class RoundRect:
    def __init__(self, x0, y0, x1, y1, r=0.0):
        self.x0, self.y0, self.x1, self.y1, self.r = x0, y0, x1, y1, r

    def bbox(self):
        return self.x0, self.y0, self.x1, self.y1

    def contains(self, x, y):
        if not (self.x0 <= x < self.x1 and self.y0 <= y < self.y1):
            return False
        r = self.r
        if r <= 0:
            return True
        cx = min(max(x, self.x0 + r), self.x1 - r)
        cy = min(max(y, self.y0 + r), self.y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


class Ellipse:
    def __init__(self, cx, cy, rx, ry=None):
        self.cx, self.cy, self.rx, self.ry = cx, cy, rx, ry if ry is not None else rx

    def bbox(self):
        return self.cx - self.rx, self.cy - self.ry, self.cx + self.rx, self.cy + self.ry

    def contains(self, x, y):
        return ((x - self.cx) / self.rx) ** 2 + ((y - self.cy) / self.ry) ** 2 <= 1.0


class Stroke:
    """A polyline of the given width with round joins and caps."""

    def __init__(self, points, width):
        self.points, self.half = list(points), width / 2.0

    def bbox(self):
        xs = [p[0] for p in self.points]
        ys = [p[1] for p in self.points]
        h = self.half
        return min(xs) - h, min(ys) - h, max(xs) + h, max(ys) + h

    def contains(self, x, y):
        h2 = self.half * self.half
        for (x1, y1), (x2, y2) in zip(self.points, self.points[1:]):
            dx, dy = x2 - x1, y2 - y1
            length2 = dx * dx + dy * dy
            t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((x - x1) * dx + (y - y1) * dy) / length2))
            px, py = x1 + t * dx - x, y1 + t * dy - y
            if px * px + py * py <= h2:
                return True
        return False


class Difference:
    def __init__(self, shape, *holes):
        self.shape, self.holes = shape, holes

    def bbox(self):
        return self.shape.bbox()

    def contains(self, x, y):
        return self.shape.contains(x, y) and not any(h.contains(x, y) for h in self.holes)


# ----------------------------------------------------------------------------------------------
# Canvas: straight-alpha RGBA floats; each fill is supersampled into a coverage value per pixel.


def parse_colour(text, alpha=1.0):
    text = text.lstrip("#")
    return (int(text[0:2], 16) / 255.0, int(text[2:4], 16) / 255.0, int(text[4:6], 16) / 255.0, alpha)


class Canvas:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.pixels = [[(0.0, 0.0, 0.0, 0.0) for _ in range(width)] for _ in range(height)]

    def fill(self, shape, colour, alpha=1.0):
        """colour is one "RRGGBB" or a pair (top, bottom) for a vertical gradient over the shape."""
        x0, y0, x1, y1 = shape.bbox()
        if isinstance(colour, tuple):
            top, bottom = parse_colour(colour[0], alpha), parse_colour(colour[1], alpha)
            span = max(y1 - y0, 1e-6)
            at = lambda y: tuple(t + (b - t) * min(1.0, max(0.0, (y - y0) / span)) for t, b in zip(top, bottom))
        else:
            flat = parse_colour(colour, alpha)
            at = lambda y: flat
        n = SUPERSAMPLE
        offsets = [(i + 0.5) / n for i in range(n)]
        for py in range(max(0, int(math.floor(y0))), min(self.height, int(math.ceil(y1)))):
            for px in range(max(0, int(math.floor(x0))), min(self.width, int(math.ceil(x1)))):
                hits = 0
                for oy in offsets:
                    for ox in offsets:
                        if shape.contains(px + ox, py + oy):
                            hits += 1
                if hits:
                    r, g, b, a = at(py + 0.5)
                    self._blend(px, py, r, g, b, a * hits / (n * n))

    def _blend(self, px, py, r, g, b, a):
        dr, dg, db, da = self.pixels[py][px]
        out_a = a + da * (1.0 - a)
        if out_a <= 0:
            return
        mix = lambda s, d: (s * a + d * da * (1.0 - a)) / out_a
        self.pixels[py][px] = (mix(r, dr), mix(g, dg), mix(b, db), out_a)

    def rgba_rows(self):
        rows = []
        for row in self.pixels:
            out = bytearray()
            for r, g, b, a in row:
                alpha = int(round(a * 255))
                if alpha == 0:
                    out += b"\0\0\0\0"  # one value for every clear pixel compresses better
                else:
                    out += bytes((int(round(r * 255)), int(round(g * 255)), int(round(b * 255)), alpha))
            rows.append(bytes(out))
        return rows


# ----------------------------------------------------------------------------------------------
# PNG writer: RGBA or palette, whichever is smaller.


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_rows(rows, bpp):
    """Per row, the filter with the smallest sum of absolute values (the usual heuristic)."""
    out = bytearray()
    previous = bytes(len(rows[0]))
    for row in rows:
        candidates = []
        for kind in range(5):
            f = bytearray()
            for i, value in enumerate(row):
                left = row[i - bpp] if i >= bpp else 0
                up = previous[i]
                upleft = previous[i - bpp] if i >= bpp else 0
                predictor = (0, left, up, (left + up) // 2, paeth(left, up, upleft))[kind]
                f.append((value - predictor) & 0xFF)
            score = sum(v if v < 128 else 256 - v for v in f)
            candidates.append((score, kind, f))
        _, kind, f = min(candidates, key=lambda c: (c[0], c[1]))
        out.append(kind)
        out += f
        previous = row
    return bytes(out)


def encode_png(canvas):
    width, height = canvas.width, canvas.height
    signature = b"\x89PNG\r\n\x1a\n"
    rgba = canvas.rgba_rows()

    def assemble(colour_type, bit_depth, raw, extra=b""):
        ihdr = struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, 0)
        return (signature + png_chunk(b"IHDR", ihdr) + extra +
                png_chunk(b"IDAT", zlib.compress(raw, 9)) + png_chunk(b"IEND", b""))

    best = assemble(6, 8, filter_rows(rgba, 4))

    colours = []
    index = {}
    for row in rgba:
        for i in range(0, len(row), 4):
            c = row[i:i + 4]
            if c not in index:
                index[c] = len(colours)
                colours.append(c)
    if len(colours) <= 256:
        # Opaque entries need no tRNS value, so the translucent ones go first.
        order = sorted(range(len(colours)), key=lambda i: (colours[i][3] == 255, i))
        remap = {colours[i]: n for n, i in enumerate(order)}
        palette = b"".join(colours[i][:3] for i in order)
        alphas = bytes(colours[i][3] for i in order)
        alphas = alphas.rstrip(b"\xff")
        raw = b"".join(b"\0" + bytes(remap[row[i:i + 4]] for i in range(0, len(row), 4)) for row in rgba)
        extra = png_chunk(b"PLTE", palette) + (png_chunk(b"tRNS", alphas) if alphas else b"")
        candidate = assemble(3, 8, raw, extra)
        if len(candidate) < len(best):
            best = candidate
    return best


# ----------------------------------------------------------------------------------------------
# The icons.

OUTLINE = "939DA4"
PAGE = ("FFFFFF", "ECEFF1")
FOLD = ("F5F7F8", "D2D8DC")
LINE = "B4BCC2"


def shade(colour, amount):
    """Lighter towards white for amount > 0, darker towards black for amount < 0."""
    r, g, b, _ = parse_colour(colour)
    target = 1.0 if amount > 0 else 0.0
    mix = lambda v: int(round((v + (target - v) * abs(amount)) * 255))
    return "%02X%02X%02X" % (mix(r), mix(g), mix(b))


# 3x5 letters for the type badges.
GLYPHS = {
    "A": [".#.", "#.#", "###", "#.#", "#.#"],
    "C": ["###", "#..", "#..", "#..", "###"],
    "D": ["##.", "#.#", "#.#", "#.#", "##."],
    "F": ["###", "#..", "##.", "#..", "#.."],
    "I": ["###", ".#.", ".#.", ".#.", "###"],
    "J": ["..#", "..#", "..#", "#.#", "###"],
    "L": ["#..", "#..", "#..", "#..", "###"],
    "M": ["#.#", "###", "###", "#.#", "#.#"],
    "O": ["###", "#.#", "#.#", "#.#", "###"],
    "P": ["###", "#.#", "###", "#..", "#.."],
    "S": ["###", "#..", "###", "..#", "###"],
    "T": ["###", ".#.", ".#.", ".#.", ".#."],
    "W": ["#.#", "#.#", "###", "###", "#.#"],
    "X": ["#.#", "#.#", ".#.", "#.#", "#.#"],
    "Z": ["###", "..#", ".#.", "#..", "###"],
    "<": ["..#", ".#.", "#..", ".#.", "..#"],
    ">": ["#..", ".#.", "..#", ".#.", "#.."],
    "/": ["..#", "..#", ".#.", "#..", "#.."],
}


def draw_page(c):
    """A sheet with its top right corner folded over, on a faint shadow."""
    c.fill(Polygon([(2.5, 1), (10.5, 1), (14.5, 5), (14.5, 16), (2.5, 16)]), "000000", 0.10)
    c.fill(Polygon([(2, 0), (10, 0), (14, 4), (14, 15), (2, 15)]), OUTLINE)
    inset = 10 - math.sqrt(2)
    c.fill(Polygon([(3, 1), (inset + 1, 1), (13, 13 - inset), (13, 14), (3, 14)]), PAGE)
    c.fill(Polygon([(3, 1), (inset + 1, 1), (inset + 1, 2), (3, 2)]), "FFFFFF", 0.8)
    c.fill(Polygon([(9, 0), (10, 0), (14, 4), (14, 5), (9, 5)]), OUTLINE)
    c.fill(Polygon([(10, 1), (13, 4), (10, 4)]), FOLD)


def draw_badge(c, text, colour, ink="FFFFFF"):
    """A coloured label across the lower part of the page, with a short text in pixel letters."""
    c.fill(RoundRect(0.5, 7.5, 13.5, 14.5, 1.0), "000000", 0.12)
    c.fill(RoundRect(0, 7, 13, 14, 1.0), (shade(colour, 0.2), shade(colour, -0.08)))
    c.fill(RoundRect(1, 7, 12, 8), "FFFFFF", 0.22)
    width = sum(len(GLYPHS[ch][0]) for ch in text) + len(text) - 1
    x = (13 - width + 1) // 2
    for ch in text:
        glyph = GLYPHS[ch]
        for gy, row in enumerate(glyph):
            for gx, cell in enumerate(row):
                if cell == "#":
                    below = gy + 1 < len(glyph) and glyph[gy + 1][gx] == "#"
                    if not below:  # a soft shadow keeps the letters legible on light colours
                        c.fill(RoundRect(x + gx, 9 + gy, x + gx + 1, 10 + gy), shade(colour, -0.45), 0.35)
                    c.fill(RoundRect(x + gx, 8 + gy, x + gx + 1, 9 + gy), ink)
        x += len(glyph[0]) + 1


def icon_default():
    c = Canvas(16, 16)
    draw_page(c)
    return c


def icon_txt():
    c = Canvas(16, 16)
    draw_page(c)
    for y, x1 in ((4, 9), (6, 11), (8, 11), (10, 11), (12, 9)):
        c.fill(RoundRect(5, y, x1, y + 1), "7D878E")
    return c


def badge_icon(text, colour, ink="FFFFFF"):
    def make():
        c = Canvas(16, 16)
        draw_page(c)
        for y, x1 in ((3, 8), (5, 11)):
            c.fill(RoundRect(5, y, x1, y + 1), LINE)
        draw_badge(c, text, colour, ink)
        return c
    return make


def icon_img():
    """A photograph: sky, sun and hills."""
    c = Canvas(16, 16)
    draw_page(c)
    c.fill(RoundRect(4, 5, 12, 12), ("3E8EDB", "9ED0F5"))
    c.fill(Ellipse(9.7, 7.4, 1.45), "FFD54A")
    c.fill(Polygon([(4, 12), (4, 9.8), (6.5, 7.6), (9.2, 10.2), (10.3, 9.3), (12, 10.8), (12, 12)]),
           ("4CAF50", "2E7D32"))
    return c


def icon_pic():
    """A drawing: two overlapping shapes."""
    c = Canvas(16, 16)
    draw_page(c)
    c.fill(Ellipse(7.0, 7.2, 2.7), ("FF8A65", "E8503A"))
    c.fill(RoundRect(7.5, 8, 12, 12.5, 0.8), ("5C9BEA", "2F6FCC"), 0.92)
    return c


def icon_mov():
    """A film: a frame with a play mark."""
    c = Canvas(16, 16)
    draw_page(c)
    c.fill(RoundRect(4, 5, 12, 12, 1.0), ("9575D6", "6A45B5"))
    c.fill(Polygon([(6.8, 6.6), (10.2, 8.5), (6.8, 10.4)]), "FFFFFF")
    return c


def icon_snd():
    """Sound: a pair of beamed notes."""
    c = Canvas(16, 16)
    draw_page(c)
    ink = "1E9C8C"
    c.fill(Ellipse(5.9, 11.4, 1.6, 1.25), ink)
    c.fill(Ellipse(10.4, 10.4, 1.6, 1.25), ink)
    c.fill(RoundRect(6.6, 5.0, 7.5, 11.4), ink)
    c.fill(RoundRect(11.1, 4.0, 12.0, 10.4), ink)
    c.fill(Polygon([(6.6, 5.0), (12.0, 3.5), (12.0, 5.3), (6.6, 6.8)]), ink)
    return c


def icon_font():
    """A font: one large letter."""
    c = Canvas(16, 16)
    draw_page(c)
    ink = "37474F"
    c.fill(Stroke([(4.9, 13.0), (8.0, 4.2), (11.1, 13.0)], 1.7), ink)
    c.fill(Stroke([(6.3, 10.2), (9.7, 10.2)], 1.3), ink)
    return c


def icon_tex():
    """A texture: a checkerboard of two tones."""
    c = Canvas(16, 16)
    draw_page(c)
    for row in range(4):
        for column in range(4):
            tone = ("2A9D8F", "1F7A6F") if (row + column) % 2 == 0 else ("B5E6DF", "9ED8CF")
            c.fill(RoundRect(4 + 2 * column, 5 + 2 * row, 6 + 2 * column, 7 + 2 * row), tone)
    return c


def icon_3d():
    """A 3D model: a cube with three shaded faces."""
    c = Canvas(16, 16)
    draw_page(c)
    c.fill(Polygon([(8, 4.6), (12, 6.6), (8, 8.6), (4, 6.6)]), "8DBDF2")
    c.fill(Polygon([(4, 6.6), (8, 8.6), (8, 13.2), (4, 11.2)]), "3F7FD0")
    c.fill(Polygon([(8, 8.6), (12, 6.6), (12, 11.2), (8, 13.2)]), "2A5FA8")
    return c


FOLDER_BACK = ("E2A63A", "C98A1F")
FOLDER_FRONT = ("F9CF63", "EDB23C")
FOLDER_EDGE = "FCE09A"


def draw_folder(c):
    c.fill(RoundRect(1.5, 4.5, 15.5, 15, 1.0), "000000", 0.10)
    c.fill(RoundRect(1, 2, 7.5, 5, 1.0), FOLDER_BACK)
    c.fill(RoundRect(1, 3.5, 15, 14, 1.0), FOLDER_BACK)
    # Papers inside, just showing above the front flap.
    c.fill(RoundRect(3, 4, 13, 8), ("FFFFFF", "E9EDF0"))
    c.fill(RoundRect(1, 6, 15, 14, 1.0), FOLDER_FRONT)
    c.fill(RoundRect(1.5, 6, 14.5, 7), FOLDER_EDGE)


def icon_folder():
    c = Canvas(16, 16)
    draw_folder(c)
    return c


def icon_parent_folder():
    c = Canvas(16, 16)
    draw_folder(c)
    ink = "8A5A0B"
    c.fill(Polygon([(8, 6.8), (11.2, 10), (9, 10), (9, 12.8), (7, 12.8), (7, 10), (4.8, 10)]), ink)
    return c


def icon_home():
    """A house, light on the dark header bar."""
    c = Canvas(24, 24)
    ink = ("FFFFFF", "E1E6E9")
    c.fill(RoundRect(15.5, 4.5, 18, 9), ink, 0.92)
    body = Difference(Polygon([(6, 11.5), (12, 6), (18, 11.5), (18, 20), (6, 20)]),
                      RoundRect(10.5, 14, 13.5, 20.5))
    c.fill(body, ink, 0.92)
    c.fill(Stroke([(3.2, 11.6), (12, 3.6), (20.8, 11.6)], 2.2), ink, 0.92)
    return c


def icon_arrow(down):
    c = Canvas(10, 6)
    points = [(1, 1), (9, 1), (5, 5.5)] if down else [(1, 5), (9, 5), (5, 0.5)]
    c.fill(Polygon(points), "8E8E8E")
    return c


ICONS = {
    "home": icon_home,
    "default": icon_default,
    "folder": icon_folder,
    "parent": icon_parent_folder,
    "swf": badge_icon("SWF", "C2357B"),
    "css": badge_icon("CSS", "2B7BD6"),
    "xml": badge_icon("XML", "2E9E67"),
    "txt": icon_txt,
    "js": badge_icon("JS", "F2C81F", "3A3A3A"),
    "zip": badge_icon("ZIP", "A9753A"),
    "img": icon_img,
    "pic": icon_pic,
    "mov": icon_mov,
    "snd": icon_snd,
    "pdf": badge_icon("PDF", "E0402F"),
    "doc": badge_icon("DOC", "2F5597"),
    "html": badge_icon("</>", "E8692C"),
    "wasm": badge_icon("WA", "654FF0"),
    "font": icon_font,
    "tex": icon_tex,
    "3d": icon_3d,
    "data": badge_icon("DAT", "5F7D8C"),
    "sort_dn": lambda: icon_arrow(True),
    "sort_up": lambda: icon_arrow(False),
}


# ----------------------------------------------------------------------------------------------
# The stylesheet.

FONT = "Arial,Helvetica,sans-serif"


def build_css(uri):
    """uri(name) gives the data URI of an icon. Returns the one-line CSS text."""
    img = lambda name: "url(" + uri(name) + ")"
    rules = [
        ("body", "margin:0;padding:0;overflow-y:scroll;background-color:#F7F7F7"),
        (".page", "padding:20px 0 40px 0;background-color:#F7F7F7"),
        (".pageinner", "display:table;margin:0 auto;width:728px;overflow:hidden;"
                       "background-color:#FFFFFF;"
                       "border-radius:2px;-moz-border-radius:2px;-webkit-border-radius:2px;-ms-border-radius:2px;"
                       "box-shadow:0px 4px 16px #AAAAAA;-moz-box-shadow:0px 4px 16px #AAAAAA;"
                       "-webkit-box-shadow:0px 4px 16px #AAAAAA;-ms-box-shadow:0px 4px 16px #AAAAAA"),
        (".head1", "padding:10px;font-family:" + FONT + ";font-size:10px;color:#999999"),
        (".notes", "float:right;color:#999999;font-style:italic"),
        (".head2", "background-color:#323d41;color:#FFFFFF;font-family:" + FONT + ";font-size:12px;"
                   "padding:10px;border-top:1px solid rgba(255,255,255,0.12);"
                   "border-bottom:1px solid rgba(255,255,255,0.12);"
                   + ";".join(p + "box-shadow:0px 1px 3px rgba(0,0,0,0.25),"
                              "inset 0px 1px 0px rgba(255,255,255,0.08),"
                              "inset 0px -1px 0px rgba(0,0,0,0.25)"
                              for p in ("", "-moz-", "-webkit-"))),
        (".head3", ""),
        (".loc_server,.loc_server a", "color:#FFFFFF;padding:0 3px;text-decoration:none"),
        (".loc_server a:hover", "text-decoration:underline"),
        (".loc_local", "color:#9AA5AA;font-size:10px;padding-top:2px;padding-left:3px"),
        (".home", "float:left;width:24px;height:24px;margin:3px 8px 0 2px;" + "background-image:" + img("home")),
        (".listingcontainer", "padding:11px"),
        (".listing", "width:100%;font-family:" + FONT + ";font-size:12px;padding:10px;border-collapse:collapse"),
        ("table.listing th,table.listing td", "color:#333333;padding-top:7px;padding-bottom:7px;"
                                              "border-bottom:1px solid #F0F0F0"),
        ("table th a,table th a:hover", "color:#999999 !important;font-size:10px;font-weight:normal;"
                                        "text-decoration:none"),
        ("table th a:hover", "text-decoration:underline"),
        ("table td a,table td a:hover", "color:#333333;text-decoration:none"),
        ("table td a:hover", "text-decoration:underline"),
        (".th_name,.th_type,.th_size,.th_date", "white-space:nowrap;text-align:left;padding-left:4px;"
                                                 "padding-right:4px"),
        (".th_name", "width:50%"),
        (".th_type", "width:12%"),
        (".th_size", "width:8%;text-align:right"),
        (".th_date", "width:20%;text-align:right"),
        (".td_icon", "width:" + TD_ICON_WIDTH_MARK + ";padding-left:4px;padding-right:4px"),
        (".td_name,.td_type,.td_size,.td_date", "padding-left:4px;padding-right:4px"),
        (".td_name", "max-width:100px;word-wrap:break-word;overflow-wrap:break-word"),
        (".td_size,.td_date", "text-align:right;white-space:nowrap"),
        # Under the column title, not under its sort marker.
        (".td_size", "padding-right:22px"),
        (".icon", "width:16px;height:16px;background-repeat:no-repeat;background-image:" + img("default")),
        (".ico_dir", "background-image:" + img("folder")),
        (".ico_pdir", "background-image:" + img("parent") + ";background-position:0 1px"),
        (".hilight,.hilight td", ""),
        (".hilight td a,.hilight td a:hover", "color:#3355AA;font-weight:bold"),
        (".hilight td a:hover", "color:#EE9933"),
        ("table tr.tr_item:hover", "background-color:#F5F5F5"),
        (".ico_def", ""),
    ]
    for name in ("swf", "css", "xml", "txt", "js", "zip", "img", "pic", "mov", "snd", "pdf", "doc",
                 "wasm", "font", "tex", "3d", "data"):
        rules.append((".ico_" + name, "background-image:" + img(name)))
    rules += [
        (".ico_html", "background-image:" + img("html") + ";background-position:0 4px;"
                      "background-repeat:no-repeat;padding:3px 0;margin:-3px 0"),
        (".sort", "display:inline-block;width:10px;height:6px;padding:0 4px;vertical-align:middle;"
                  "background-image:none;background-position:center;background-repeat:no-repeat"),
        (".sort_dn", "background-image:" + img("sort_dn")),
        (".sort_up", "background-image:" + img("sort_up")),
    ]
    return "".join(selector + "{" + body + "}" for selector, body in rules)


# ----------------------------------------------------------------------------------------------
# Output.

HEADER = """\
// Generated by tools/gen_stylesheet.py; do not edit. Run that tool to change the stylesheet.
// The listing page's stylesheet: one line of CSS with its icons inline as base64 PNG data URIs.
#include "launcher/stylesheet.h"

#include <array>

#include "platform/system.h"

namespace {

// The icon column's width is the one difference between the builds' stylesheets; both texts have
// four characters, so the stylesheet's length is the same.
constexpr const char* icon_column_width = zelvio::windows_build ? "0.1%" : "2.5%";

"""

FOOTER = """\

// The text before the width, the width, and the text after it with its terminator.
template <size_t before_size, size_t after_size>
constexpr std::array<char, before_size + 4 + after_size - 1> joined(const char (&before)[before_size],
                                                                    const char* width,
                                                                    const char (&after)[after_size]) {
    std::array<char, before_size + 4 + after_size - 1> out{};
    size_t at = 0;
    for (size_t i = 0; i + 1 < before_size; ++i) out[at++] = before[i];
    for (size_t i = 0; i < 4; ++i) out[at++] = width[i];
    for (size_t i = 0; i < after_size; ++i) out[at++] = after[i];
    return out;
}

constexpr auto stylesheet = joined(before_icon_width, icon_column_width, after_icon_width);

}  // namespace

const char* const builtin_stylesheet = stylesheet.data();
const size_t builtin_stylesheet_length = stylesheet.size() - 1;
"""

# Where the icon column's width goes; the C++ source puts the build's value there.
TD_ICON_WIDTH_MARK = "@TD_ICON_WIDTH@"


def cpp_source(css):
    chunk = 100
    lines = []
    before, after = css.split(TD_ICON_WIDTH_MARK)
    for name, part in (("before_icon_width", before), ("after_icon_width", after)):
        lines.append("constexpr char %s[] =" % name)
        for i in range(0, len(part), chunk):
            lines.append('    "' + part[i:i + chunk] + '"')
        lines[-1] += ";"
    return HEADER + "\n".join(lines) + "\n" + FOOTER


def check_css(css):
    if "\n" in css or any(not (32 <= ord(ch) < 127) for ch in css):
        raise SystemExit("stylesheet is not one line of printable ASCII")
    if css.count("-moz-") != 3:
        raise SystemExit("stylesheet must hold exactly three -moz- prefixes, has %d" % css.count("-moz-"))
    if '"' in css or "\\" in css:
        raise SystemExit("stylesheet must not need escaping in a C++ string literal")


def write_sheet(canvases, path, scale=8, columns=7):
    """An enlarged contact sheet of every icon, on white and on the header colour, each also at
    actual size in the cell's corner."""
    names = list(canvases)
    cell = 24 * scale + 16
    grid_rows = (len(names) + columns - 1) // columns
    backgrounds = ("FFFFFF", "323D41")
    width, height = cell * columns, cell * grid_rows * len(backgrounds)
    pixels = [[(1.0, 1.0, 1.0)] * width for _ in range(height)]

    for band, bg in enumerate(backgrounds):
        back = parse_colour(bg)
        for i, name in enumerate(names):
            icon = canvases[name]
            ox = (i % columns) * cell
            oy = (band * grid_rows + i // columns) * cell
            for y in range(cell):
                pixels[oy + y][ox:ox + cell] = [back[:3]] * cell
            for y in range(icon.height):
                for x in range(icon.width):
                    r, g, b, a = icon.pixels[y][x]
                    colour = tuple(s * a + d * (1 - a) for s, d in zip((r, g, b), back[:3]))
                    for yy in range(scale):
                        row = pixels[oy + 8 + y * scale + yy]
                        row[ox + 8 + x * scale:ox + 8 + (x + 1) * scale] = [colour] * scale
                    pixels[oy + cell - 8 - icon.height + y][ox + cell - 8 - icon.width + x] = colour

    raw = b"".join(b"\0" + bytes(int(round(v * 255)) for p in row for v in p) for row in pixels)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", zlib.compress(raw, 6)) +
                png_chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default=os.path.join(here, "..", "launcher", "stylesheet_data.cpp"))
    parser.add_argument("--css", help="also write the bare CSS text to this file")
    parser.add_argument("--sheet", help="also write an enlarged contact sheet of the icons (PNG)")
    args = parser.parse_args()

    canvases = {name: make() for name, make in ICONS.items()}
    pngs = {name: encode_png(c) for name, c in canvases.items()}
    uri = lambda name: "data:image/png;base64," + base64.b64encode(pngs[name]).decode("ascii")
    css = build_css(uri)
    check_css(css)

    with open(args.output, "w", newline="\n") as f:
        f.write(cpp_source(css))
    if args.css:
        with open(args.css, "w", newline="") as f:
            f.write(css.replace(TD_ICON_WIDTH_MARK, "2.5%"))
    if args.sheet:
        write_sheet(canvases, args.sheet)
    images = sum(len(uri(n)) for n in pngs)
    print("%s: %d bytes of CSS, %d of them images" % (os.path.normpath(args.output), len(css.replace(TD_ICON_WIDTH_MARK, "2.5%")), images),
          file=sys.stderr)


if __name__ == "__main__":
    main()
