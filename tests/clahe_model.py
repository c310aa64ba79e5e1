#!/usr/bin/env python3
"""The reference model of local contrast (-clahe, -clip) and of
-strength, run against the program on random images: a second,
independent statement of the arithmetic, every double operation rounded
on its own in the order written, beside reference_model.py's of the rest.

    clahe_model.py EQUALIZE [SEED] [TRIALS]
    clahe_model.py EQUALIZE --large
    clahe_model.py EQUALIZE --streams
"""
import os
import random
import sys

from reference_model import (count, encode, fmt_name, has_alpha, hsv_to_rgb,
                             kind_of, parse, random_image, random_pixels,
                             rgb_to_hsv, run_program, split, verdict, work_dir)


def build_map(hist, counted, maxval):
    """The whole image's map procedure, from counts."""
    entry = [0] * (maxval + 1)
    total = top = 0
    for i in range(maxval + 1):
        entry[i] = 0 if counted == 0 else int(float(total) * float(maxval) / float(counted) + 0.5)
        if hist[i] > 0:
            top = i
        total += hist[i]
    divisor = entry[top] if hist[top] > 0 else maxval
    if divisor == 0:
        if sum(1 for c in hist if c > 0) == 1:
            return list(range(maxval + 1))
        entry = [maxval if e > 0 else 0 for e in entry]
        entry[top] = maxval
        return entry
    scale = float(maxval) / float(divisor)
    return [min(maxval, int(float(e) * scale + 0.5)) for e in entry]


def clip_counts(hist, counted, maxval, clip):
    """The levels in bins as levels of at most 8 bits (level l in bin
    l * top // maxval, top = min(maxval, 255)); in each bin whose total T
    is above the limit L = int((clip * counted) / (top + 1)), L kept and
    shared by the running sum S of the bin's counts, each level keeping
    S' * L // T - S * L // T (S' with its own count); the excess spread
    over every level, the remainder r one each to the levels
    k * (maxval + 1) // r."""
    if clip <= 0:
        return hist
    h = list(hist)
    top = min(maxval, 255)
    limit = clip * float(counted) / float(top + 1)
    bins = {}
    for lv in range(maxval + 1):
        bins.setdefault(lv * top // maxval, []).append(lv)
    excess = 0
    for levels in bins.values():
        total = sum(h[lv] for lv in levels)
        if limit < float(total):
            before = running = 0
            for lv in levels:
                running += h[lv]
                after = running * int(limit) // total
                excess += h[lv] - (after - before)
                h[lv], before = after - before, after
    n = maxval + 1
    each, rest = divmod(excess, n)
    h = [c + each for c in h]
    for k in range(rest):
        h[k * n // rest] += 1
    return h


def blend(entry, maxval, strength):
    """A map blended with the identity."""
    return [min(maxval, int((float(v) + strength * (float(e) - float(v))) + 0.5))
            for v, e in enumerate(entry)]


def cuts(length, n):
    n = max(1, length) if length < n else n
    return [i * length // n for i in range(n + 1)]


def weight(at, pos):
    """(left tile, weight of the next) of a column or row."""
    n, t = len(at) - 1, 2 * pos
    centres = [at[j] + at[j + 1] - 1 for j in range(n)]
    if n == 1 or t <= centres[0]:
        return 0, 0.0
    if t >= centres[-1]:
        return n - 1, 0.0
    j = max(j for j in range(n - 1) if centres[j] <= t)
    return j, (t - centres[j]) / (centres[j + 1] - centres[j])


def tile_counts(image, gray, grid):
    """Each tile's histogram and pixels counted, by count()'s rules."""
    fmt, cols, rows, maxval, px = image
    xs, ys = cuts(cols, grid[0]), cuts(rows, grid[1])
    ntx, nty = len(xs) - 1, len(ys) - 1
    hists = [[0] * (maxval + 1) for _ in range(ntx * nty)]
    counted = [0] * (ntx * nty)
    for y in range(rows):
        j = max(k for k in range(nty) if ys[k] <= y)
        for x in range(cols):
            p = px[y * cols + x]
            if has_alpha(fmt) and p[3] == 0:
                continue
            r, g, b = p[:3]
            if kind_of(fmt) == 'pix':
                if gray and not r == g == b:
                    continue
                level = int((float(r) * 0.2989 + float(g) * 0.5866) + float(b) * 0.1145)
            else:
                level = b
            i = max(k for k in range(ntx) if xs[k] <= x)
            hists[j * ntx + i][level] += 1
            counted[j * ntx + i] += 1
    return hists, counted


def add_counts(sets):
    hists = [[sum(col) for col in zip(*tiles)] for tiles in zip(*(s[0] for s in sets))]
    return hists, [sum(c) for c in zip(*(s[1] for s in sets))]


def clahe(image, gray, grid, clip, strength, counts=None):
    """The image remapped through the tiles' maps, made from `counts`
    (the tiles' histograms and pixels counted) or from its own."""
    fmt, cols, rows, maxval, px = image
    hists, counted = counts if counts is not None else tile_counts(image, gray, grid)
    maps = [blend(build_map(clip_counts(h, n, maxval, clip), n, maxval), maxval, strength)
            for h, n in zip(hists, counted)]
    xs, ys = cuts(cols, grid[0]), cuts(rows, grid[1])
    ntx = len(xs) - 1
    across = [weight(xs, x) for x in range(cols)]
    m = float(maxval)
    out = []
    for y in range(rows):
        top, wy = weight(ys, y)
        bottom = min(top + 1, len(ys) - 2)

        def level(x, v):
            i, wx = across[x]
            k = min(i + 1, ntx - 1)
            a, b = float(maps[top * ntx + i][v]), float(maps[bottom * ntx + i][v])
            c, d = float(maps[top * ntx + k][v]), float(maps[bottom * ntx + k][v])
            left, right = a + wy * (b - a), c + wy * (d - c)
            return int((left + wx * (right - left)) + 0.5)

        for x in range(cols):
            p = px[y * cols + x]
            r, g, b = p[:3]
            alpha = p[3:]
            if kind_of(fmt) == 'gray':
                out.append((0, 0, level(x, b)) + alpha)
            elif gray and not r == g == b:
                out.append(p)
            else:
                h, s, v = rgb_to_hsv(r / m, g / m, b / m)
                v2 = min(1.0, level(x, min(maxval, int(m * v + 0.5))) / m)
                r2, g2, b2 = hsv_to_rgb(h, s, v2)
                out.append((int(m * r2), int(m * g2), int(m * b2)) + alpha)
    return fmt, cols, rows, maxval, out, maps


def whole_map(image, gray):
    """The whole image's map, as -wmap writes it: before any blend with
    -strength, so that it reads back with the same strength."""
    hist, counted = count(encode(*image), gray)[1:]
    return build_map(hist, counted, image[3])


def expected(image):
    """The bytes the program writes for an image of the model's."""
    fmt, cols, rows, maxval, px = image[:5]
    if fmt in (1, 4):  # a bitmap keeps only whether the value is 0
        px = [(0, 0, 0 if p[2] == 0 else 1) for p in px]
    return encode(fmt, cols, rows, maxval, px)


GRIDS = [(1, 1), (2, 2), (8, 8), (3, 5), (40, 1), (1, 12), (64, 64), (7, 3)]
CLIPS = [0, 0.5, 1, 2, 3, 7.5, 40]
STRENGTHS = [1, 1, 0.5, 0, 0.25, 0.9]


def random_trials(program, seed, trials):
    """Random images of every format, maxval and size, with random grids
    (some larger than the image, some not dividing it), limits and
    strengths, -gray, by name and through a pipe, on one and two threads;
    and -strength without -clahe, with the map written."""
    rng = random.Random(seed)
    work = work_dir()
    path, map_out = os.path.join(work, 'i.pnm'), os.path.join(work, 'map.pgm')
    failures = 0
    for trial in range(trials):
        fmt, cols, rows, maxval, px = random_image(rng)
        wide = trial % 10 == 5
        if wide:  # wide enough for the row tables of samples of a byte
            fmt = rng.choice([2, 5, 3, 6, (7, 'RGB_ALPHA', True), (7, 'GRAYSCALE', True)])
            maxval, cols, rows = rng.choice([255, 100, 15]), rng.randint(520, 700), rng.randint(1, 4)
            px = random_pixels(rng, fmt, maxval, cols * rows)
        image = (fmt, cols, rows, maxval, px)
        data = encode(*image)
        with open(path, 'wb') as f:
            f.write(data)
        gray = rng.random() < 0.3
        strength = rng.choice(STRENGTHS)
        args = (['-gray'] if gray else []) + ['-strength', repr(strength)]
        checks = []
        if trial % 4 == 3 and not wide:  # the whole image's map, blended
            entry = whole_map(image, gray)
            want = clahe(image, gray, (1, 1), 0, strength)
            args += ['-wmap', map_out]
            what = 'whole image'

            def map_written():
                with open(map_out, 'rb') as f:
                    return [p[2] for p in parse(f.read())[4]] == entry[:maxval]
            checks.append(('map file differs', map_written))
        else:
            grid, clip = rng.choice([(1, 1), (2, 1), (1, 3), (2, 2)] if wide else GRIDS), rng.choice(CLIPS)
            args += ['-clahe', '%dx%d' % grid, '-clip', repr(clip)]
            want = clahe(image, gray, grid, clip, strength)
            what = '-clahe %dx%d -clip %s' % (grid + (clip,))
        want_out = expected(want)
        how, threads = rng.choice(['name', 'pipe']), rng.choice([None, 1, 2])
        run = run_program(program, args, data, path, how, threads)
        what = 'trial %d: %s %dx%d maxval %d%s -strength %s %s by %s' % (
            trial, fmt_name(fmt), cols, rows, maxval, ' -gray' if gray else '', strength, what, how)
        checks.insert(0, ('image differs', lambda: run.stdout == want_out or
                          (fmt in (1, 2, 3) and parse(run.stdout)[4] == parse(want_out)[4])))
        failures += verdict(what, run, checks)
    print('%d passed, %d failed' % (trials - failures, failures))
    sys.exit(1 if failures else 0)


def large_images(program):
    """Images of several blocks, on one, two and three threads, by name and
    through a pipe: every block starts on its own row of the tiles."""
    rng = random.Random(31)
    work = work_dir()
    path = os.path.join(work, 'large.pnm')
    failures = trials = 0
    for fmt, maxval, cols, rows, grid in ((5, 255, 2100, 600, (8, 8)), (6, 255, 1300, 900, (5, 3)),
                                          (5, 65535, 800, 700, (8, 8)), (6, 1000, 500, 450, (3, 7)),
                                          (4, 1, 2900, 2900, (4, 4))):
        pick = random_pixels(rng, fmt, maxval, 300)
        px = [pick[(x // 97 + y // 61 + rng.randrange(3)) % 300] for y in range(rows) for x in range(cols)]
        image = (fmt, cols, rows, maxval, px)
        data = encode(*image)
        with open(path, 'wb') as f:
            f.write(data)
        want = expected(clahe(image, False, grid, 2.5, 0.75))
        for how, threads in ((how, t) for how in ('name', 'pipe') for t in (1, 2, 3)):
            trials += 1
            run = run_program(program, ['-clahe', '%dx%d' % grid, '-clip', '2.5', '-strength', '0.75'],
                              data, path, how, threads)
            what = 'P%d %dx%d maxval %d by %s on %d threads' % (fmt, cols, rows, maxval, how, threads)
            failures += verdict(what, run, [('image differs', lambda: run.stdout == want)])
    print('%d passed, %d failed' % (trials - failures, failures))
    sys.exit(1 if failures else 0)


def streams(program):
    """-each, -smooth 2 and 3 and -stack with -clahe: each image by its own
    tiles' counts, by those summed over the window, or by those of the
    whole stream; and without it, the whole images' maps blended by
    -strength (one tile without a limit)."""
    rng = random.Random(41)
    work = work_dir()
    path = os.path.join(work, 's.pnm')
    failures = trials = 0
    for trial in range(20):
        mode = ['-each', '-smooth 2', '-smooth 3', '-stack'][trial % 4]
        tiled = trial < 12
        grid, clip = (rng.choice(GRIDS), rng.choice(CLIPS)) if tiled else ((1, 1), 0)
        strength, gray = rng.choice(STRENGTHS), trial % 8 >= 4
        if mode == '-each':
            images = [random_image(rng) for _ in range(4)]
        else:  # one size and maxval for all
            fmt, cols, rows, maxval, _ = random_image(rng)
            images = [(fmt, cols, rows, maxval, random_pixels(rng, fmt, maxval, cols * rows))
                      for _ in range(4)]
        data = b''.join(encode(*img) for img in images)
        parsed = [parse(img) for img in split(data)]
        counts = [tile_counts(img, gray, grid) for img in parsed]
        window = {'-each': 1, '-smooth 2': 2, '-smooth 3': 3, '-stack': len(images)}[mode]
        want = b''
        for i, img in enumerate(parsed):
            use = counts if mode == '-stack' else counts[max(0, i - window + 1):i + 1]
            want += expected(clahe(img, gray, grid, clip, strength, add_counts(use)))
        with open(path, 'wb') as f:
            f.write(data)
        args = mode.split() + (['-gray'] if gray else []) + ['-strength', repr(strength)]
        if tiled:
            args += ['-clahe', '%dx%d' % grid, '-clip', repr(clip)]
        for how in ('pipe', 'name'):
            trials += 1
            run = run_program(program, args, data, path, how)
            what = 'trial %d: %s by %s, %s' % (trial, ' '.join(args), how,
                                               [fmt_name(img[0]) for img in parsed])
            failures += verdict(what, run, [('images differ', lambda: [
                parse(g) for g in split(run.stdout)] == [parse(w) for w in split(want)])])
    print('%d passed, %d failed' % (trials - failures, failures))
    sys.exit(1 if failures else 0)


def main():
    program = sys.argv[1]
    if sys.argv[2:] == ['--large']:
        large_images(program)
    if sys.argv[2:] == ['--streams']:
        streams(program)
    random_trials(program, int(sys.argv[2]) if len(sys.argv) > 2 else 1,
                  int(sys.argv[3]) if len(sys.argv) > 3 else 200)


if __name__ == '__main__':
    main()
