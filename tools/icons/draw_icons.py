#!/usr/bin/env python3
"""Draws the token manager's images (tree icons, window icon, banner, logo).

Run from the repository root: tools/icons/draw_icons.py manager/resources/image
(the tree icons go there, the window icon, banner and logo beside it in images/).
Writes 24-bit BMP, PNG and ICO files with the standard library only.
"""
import math
import os
import struct
import sys
import zlib

WHITE = (255, 255, 255)
NAVY = (22, 58, 110)
BLUE = (40, 110, 200)
SKY = (150, 195, 240)
GOLD = (232, 178, 40)
DARK = (50, 50, 50)
GREY = (150, 150, 150)
LIGHT = (225, 228, 232)
RED = (200, 40, 40)
GREEN = (40, 150, 70)


class Canvas:
    def __init__(self, w, h, bg=WHITE):
        self.w, self.h = w, h
        self.px = [[bg for _ in range(w)] for _ in range(h)]

    def set(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y][x] = c

    def rect(self, x0, y0, x1, y1, c):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                self.set(x, y, c)

    def frame(self, x0, y0, x1, y1, c):
        for x in range(x0, x1 + 1):
            self.set(x, y0, c)
            self.set(x, y1, c)
        for y in range(y0, y1 + 1):
            self.set(x0, y, c)
            self.set(x1, y, c)

    def disc(self, cx, cy, r, c):
        for y in range(int(cy - r) - 1, int(cy + r) + 2):
            for x in range(int(cx - r) - 1, int(cx + r) + 2):
                if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                    self.set(x, y, c)

    def ring(self, cx, cy, r0, r1, c):
        for y in range(int(cy - r1) - 1, int(cy + r1) + 2):
            for x in range(int(cx - r1) - 1, int(cx + r1) + 2):
                d = (x - cx) ** 2 + (y - cy) ** 2
                if r0 * r0 <= d <= r1 * r1:
                    self.set(x, y, c)

    def line(self, x0, y0, x1, y1, c):
        n = max(abs(x1 - x0), abs(y1 - y0), 1)
        for i in range(n + 1):
            self.set(round(x0 + (x1 - x0) * i / n), round(y0 + (y1 - y0) * i / n), c)

    def scaled(self, k):
        out = Canvas(self.w * k, self.h * k)
        for y in range(out.h):
            for x in range(out.w):
                out.px[y][x] = self.px[y // k][x // k]
        return out


def bmp_bytes(cv):
    row = (cv.w * 3 + 3) & ~3
    body = bytearray()
    for y in range(cv.h - 1, -1, -1):
        line = bytearray()
        for (r, g, b) in cv.px[y]:
            line += bytes((b, g, r))
        line += b"\0" * (row - len(line))
        body += line
    header = struct.pack("<2sIHHI", b"BM", 54 + len(body), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, cv.w, cv.h, 1, 24, 0, len(body), 2835, 2835, 0, 0)
    return header + info + bytes(body)


def png_bytes(cv):
    raw = b"".join(b"\0" + bytes(v for p in r for v in p) for r in cv.px)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", cv.w, cv.h, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico_bytes(cv):
    png = png_bytes(cv)
    entry = struct.pack("<BBBBHHII", cv.w % 256, cv.h % 256, 0, 0, 1, 32, len(png), 6 + 16)
    return struct.pack("<HHH", 0, 1, 1) + entry + png


def token(cv, ox=0, oy=0):
    """A USB token: body with a metal plug and a light."""
    cv.rect(ox + 1, oy + 5, ox + 10, oy + 11, NAVY)
    cv.rect(ox + 2, oy + 6, ox + 9, oy + 10, BLUE)
    cv.rect(ox + 11, oy + 6, ox + 14, oy + 10, GREY)
    cv.rect(ox + 12, oy + 7, ox + 13, oy + 7, DARK)
    cv.rect(ox + 12, oy + 9, ox + 13, oy + 9, DARK)
    cv.disc(ox + 5, oy + 8, 1.2, GOLD)


def card_reader():
    cv = Canvas(16, 16)
    cv.rect(1, 9, 14, 14, DARK)
    cv.rect(2, 10, 13, 13, GREY)
    cv.rect(4, 2, 11, 10, GOLD)
    cv.frame(4, 2, 11, 10, NAVY)
    cv.rect(6, 4, 9, 6, (200, 150, 30))
    cv.rect(3, 9, 12, 9, DARK)
    cv.set(12, 12, GREEN)
    return cv


def info():
    cv = Canvas(16, 16)
    cv.disc(7.5, 7.5, 7.2, BLUE)
    cv.rect(7, 3, 8, 4, WHITE)
    cv.rect(7, 6, 8, 12, WHITE)
    cv.rect(6, 12, 9, 12, WHITE)
    return cv


def undo():
    cv = Canvas(16, 16)
    cv.ring(8, 9, 3.5, 5.5, GREEN)
    cv.rect(0, 10, 15, 15, WHITE)
    cv.rect(11, 9, 13, 13, GREEN)
    for i in range(4):
        cv.line(0 + i, 9 + i, 8 - i, 9 + i, GREEN)
    return cv


def cert():
    cv = Canvas(16, 16)
    cv.rect(1, 2, 14, 12, LIGHT)
    cv.frame(1, 2, 14, 12, NAVY)
    for y in (4, 6, 8):
        cv.line(3, y, 10, y, GREY)
    cv.disc(11, 10, 2.5, RED)
    cv.line(10, 12, 9, 15, RED)
    cv.line(12, 12, 13, 15, RED)
    return cv


def key():
    cv = Canvas(16, 16)
    cv.ring(4.5, 8, 1.4, 3.5, GOLD)
    cv.rect(7, 7, 14, 8, GOLD)
    cv.rect(11, 9, 12, 11, GOLD)
    cv.rect(14, 9, 14, 10, GOLD)
    return cv


def flash_drive():
    cv = Canvas(16, 16)
    token(cv, 0, 0)
    return cv


def lock(open_shackle=False):
    cv = Canvas(16, 16)
    cv.rect(5, 1, 10, 2, GREY)
    cv.rect(10, 1, 11, 8, GREY)
    if open_shackle:
        cv.rect(4, 1, 5, 4, GREY)
    else:
        cv.rect(4, 1, 5, 8, GREY)
    cv.rect(3, 8, 13, 14, GOLD)
    cv.frame(3, 8, 13, 14, (170, 120, 20))
    cv.rect(7, 10, 9, 12, DARK)
    return cv


def logon_icon():
    cv = Canvas(32, 32)
    big = flash_drive().scaled(2)
    for y in range(32):
        for x in range(32):
            cv.px[y][x] = big.px[y][x]
    cv.disc(24, 23, 6.5, GREEN)
    cv.line(21, 23, 23, 26, WHITE)
    cv.line(23, 26, 27, 20, WHITE)
    return cv


def app_icon():
    cv = Canvas(48, 48, NAVY)
    cv.rect(2, 2, 45, 45, BLUE)
    big = flash_drive().scaled(3)
    for y in range(48):
        for x in range(48):
            if big.px[y][x] != WHITE:
                cv.px[y][x] = big.px[y][x]
    return cv


def banner(w=681, h=91):
    cv = Canvas(w, h)
    for y in range(h):
        for x in range(w):
            t = x / (w - 1)
            cv.px[y][x] = tuple(round(NAVY[i] * (1 - t) + SKY[i] * t) for i in range(3))
    big = flash_drive().scaled(5)
    for y in range(big.h):
        for x in range(big.w):
            if big.px[y][x] != WHITE:
                cv.set(20 + x, 6 + y, big.px[y][x])
    for i in range(6):
        cx = 150 + i * 90
        cv.ring(cx, h / 2, 10, 12, tuple(min(255, c + 40) for c in BLUE))
        cv.line(cx + 12, h // 2, cx + 78, h // 2, tuple(min(255, c + 40) for c in BLUE))
    return cv


def logo(w=120, h=120):
    cv = Canvas(w, h)
    cv.disc(w / 2, h / 2, w / 2 - 2, NAVY)
    cv.disc(w / 2, h / 2, w / 2 - 8, WHITE)
    big = flash_drive().scaled(6)
    for y in range(big.h):
        for x in range(big.w):
            if big.px[y][x] != WHITE:
                cv.set(12 + x, 12 + y, big.px[y][x])
    return cv


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "manager/resources/image"
    os.makedirs(out, exist_ok=True)
    files = {
        "cart16.bmp": bmp_bytes(card_reader()),
        "Info.bmp": bmp_bytes(info()),
        "Undo.bmp": bmp_bytes(undo()),
        "cert.bmp": bmp_bytes(cert()),
        "key.bmp": bmp_bytes(key()),
        "Flash drive.bmp": bmp_bytes(flash_drive()),
        "lock16.bmp": bmp_bytes(lock(False)),
        "lock16-1.bmp": bmp_bytes(lock(True)),
        "logon.ico": ico_bytes(logon_icon()),
        "../images/appicon.png": png_bytes(app_icon()),
        "../images/banner.png": png_bytes(banner()),
        "../images/logo.png": png_bytes(logo()),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
