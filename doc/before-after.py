#!/usr/bin/env python3
"""Writes a PNG of two PPM images side by side (standard library only).

    before-after.py BEFORE.ppm AFTER.ppm OUT.png
"""
import struct
import sys
import zlib


def read_ppm(path):
    data = open(path, 'rb').read()
    fields, pos = [], 2
    if data[:2] != b'P6':
        sys.exit(f'{path}: not a raw pixmap')
    while len(fields) < 3:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b'#':
            pos = data.index(b'\n', pos) + 1
            continue
        end = pos
        while data[end:end + 1].isdigit():
            end += 1
        fields.append(int(data[pos:end]))
        pos = end
    width, height, maxval = fields
    if maxval != 255:
        sys.exit(f'{path}: maxval {maxval}, need 255')
    return width, height, data[pos + 1:pos + 1 + width * height * 3]


def chunk(kind, body):
    return (struct.pack('>I', len(body)) + kind + body +
            struct.pack('>I', zlib.crc32(kind + body) & 0xffffffff))


def main():
    (w, h, a), (w2, h2, b) = read_ppm(sys.argv[1]), read_ppm(sys.argv[2])
    if (w, h) != (w2, h2):
        sys.exit('images differ in size')
    gap = 8
    rows = []
    white = b'\xff' * (3 * gap)
    for y in range(h):
        rows.append(b'\0' + a[y * w * 3:(y + 1) * w * 3] + white +
                    b[y * w * 3:(y + 1) * w * 3])
    png = (b'\x89PNG\r\n\x1a\n' +
           chunk(b'IHDR', struct.pack('>IIBBBBB', 2 * w + gap, h, 8, 2, 0, 0, 0)) +
           chunk(b'IDAT', zlib.compress(b''.join(rows), 9)) +
           chunk(b'IEND', b''))
    open(sys.argv[3], 'wb').write(png)


main()
