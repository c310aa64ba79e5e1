#!/usr/bin/env python3
"""A second, independent statement of what equalize computes, run against
the program on random images.

Python's floats are IEEE doubles and every operation below is rounded on
its own, in the order written, so the model gives the very bytes the
program must give.  It is written plainly, without the program's tables
and vector lanes, so that a slip in either shows up as a difference.

    reference_model.py EQUALIZE [SEED] [TRIALS]
    reference_model.py EQUALIZE --large
    reference_model.py EQUALIZE --streams
    reference_model.py EQUALIZE --pam
"""
import atexit
import os
import random
import shutil
import subprocess
import sys
import tempfile


PAM_KINDS = {'GRAYSCALE': 'gray', 'RGB': 'pix', 'BLACKANDWHITE': 'bit'}
PAM_TYPES = [t + a for t in PAM_KINDS for a in ('', '_ALPHA')]



def work_dir():
    """A folder for a check's files, removed when the check ends."""
    work = tempfile.mkdtemp(prefix='equalize-model-')
    atexit.register(shutil.rmtree, work, ignore_errors=True)
    return work

def kind_of(fmt):
    """'bit', 'gray' or 'pix': what the pixels are.  A PAM image's format is
    (7, tuple type, whether the header named it)."""
    if isinstance(fmt, tuple):
        return PAM_KINDS[fmt[1].replace('_ALPHA', '')]
    return {1: 'bit', 4: 'bit', 2: 'gray', 5: 'gray', 3: 'pix', 6: 'pix'}[fmt]


def has_alpha(fmt):
    return isinstance(fmt, tuple) and fmt[1].endswith('_ALPHA')


def fmt_name(fmt):
    return 'P7 %s%s' % (fmt[1], '' if fmt[2] else ' (unnamed)') if isinstance(fmt, tuple) else 'P%d' % fmt


def pam_header(data):
    """Bytes of a PAM header through ENDHDR's line feed, its numbers by
    keyword, and its format."""
    pos, fields, tuple_type = 2, {}, []
    while True:
        end = data.index(b'\n', pos)
        line, pos = data[pos:end].strip(), end + 1
        if not line or line.startswith(b'#'):
            continue
        key, _, value = line.partition(b' ')
        if key == b'ENDHDR':
            break
        if key == b'TUPLTYPE' and value.strip():  # an empty one adds nothing
            tuple_type.append(value.strip().decode())
        elif key == b'TUPLTYPE':
            continue
        else:
            fields[key.decode()] = int(value)
    name = ' '.join(tuple_type) if tuple_type else {1: 'GRAYSCALE', 3: 'RGB'}[fields['DEPTH']]
    return pos, fields, (7, name, bool(tuple_type))


def header(data):
    """Returns (bytes of the header up to and including the byte that ends
    it, magic digit, cols, rows, maxval) of the anymap that data starts
    with."""
    fmt, pos, fields = data[1] - ord('0'), 2, []
    while len(fields) < (2 if fmt in (1, 4) else 3):
        c = data[pos:pos + 1]
        if c.isspace():
            pos += 1
        elif c == b'#':
            while data[pos:pos + 1] not in (b'\n', b'\r'):
                pos += 1
            pos += 1
        else:
            end = pos
            while data[end:end + 1].isdigit():
                end += 1
            fields.append(int(data[pos:end]))
            pos = end
    maxval = fields[2] if len(fields) == 3 else 1
    return pos + 1, fmt, fields[0], fields[1], maxval


def parse(data):
    """Returns (format, cols, rows, maxval, pixels) of an anymap or PAM
    image: pixels (r, g, b), or (0, 0, v) for gray and black and white,
    with the opacity after them where the image has one."""
    if data[1:2] == b'7':
        pos, f, fmt = pam_header(data)
        cols, rows, maxval, depth = f['WIDTH'], f['HEIGHT'], f['MAXVAL'], f['DEPTH']
        size = 2 if maxval > 255 else 1
        vals = [int.from_bytes(data[pos + i * size:pos + (i + 1) * size], 'big')
                for i in range(cols * rows * depth)]
        tuples = [tuple(vals[i * depth:(i + 1) * depth]) for i in range(cols * rows)]
        if kind_of(fmt) != 'pix':
            tuples = [(0, 0) + t for t in tuples]
        return fmt, cols, rows, maxval, tuples
    pos, fmt, cols, rows, maxval = header(data)
    n = cols * rows
    if fmt == 4:
        stride = (cols + 7) // 8
        bits = [(data[pos + r * stride + c // 8] >> (7 - c % 8)) & 1
                for r in range(rows) for c in range(cols)]
        return fmt, cols, rows, maxval, [(0, 0, 1 - b) for b in bits]
    if fmt in (5, 6):
        depth, size = (3 if fmt == 6 else 1), (2 if maxval > 255 else 1)
        vals = [int.from_bytes(data[pos + i * size:pos + (i + 1) * size], 'big')
                for i in range(n * depth)]
    elif fmt == 1:
        vals = [0 if ch == '1' else 1 for ch in data[pos:].decode() if ch in '01'][:n]
        depth = 1
    else:
        depth = 3 if fmt == 3 else 1
        vals = [int(t) for t in data[pos:].split()][:n * depth]
    if depth == 3:
        return fmt, cols, rows, maxval, [tuple(vals[i * 3:i * 3 + 3]) for i in range(n)]
    return fmt, cols, rows, maxval, [(0, 0, v) for v in vals]


def rgb_to_hsv(r, g, b):
    mx, mn = max(r, g, b), min(r, g, b)
    s = (mx - mn) / mx if mx != 0 else 0.0
    if s == 0:
        return -1.0, s, mx
    d = mx - mn
    rc, gc, bc = (mx - r) / d, (mx - g) / d, (mx - b) / d
    if r == mx:
        h = bc - gc
    elif g == mx:
        h = (rc + 2) - bc
    else:
        h = (gc + 4) - rc
    h = h * 60
    if h < 0:
        h = h + 360
    return h, s, mx


def hsv_to_rgb(h, s, v):
    if s == 0:
        return v, v, v
    if h == 360:
        h = 0.0
    h = h / 60
    i = int(h)
    f = h - i
    p, q, t = v * (1 - s), v * (1 - s * f), v * (1 - s * (1 - f))
    return [(v, t, p), (q, v, p), (p, v, t), (p, q, v), (t, p, v)][i] if i < 5 else (v, p, q)


def count(data, gray=False):
    """Returns ((format, cols, rows, maxval, pixels), histogram, pixels counted)."""
    fmt, cols, rows, maxval, px = parse(data)
    kind = kind_of(fmt)
    hist = [0] * (maxval + 1)
    counted = 0
    for p in px:
        if has_alpha(fmt) and p[3] == 0:  # invisible: not counted
            continue
        r, g, b = p[:3]
        if kind == 'pix':
            if gray and not r == g == b:
                continue
            hist[int((float(r) * 0.2989 + float(g) * 0.5866) + float(b) * 0.1145)] += 1
        else:
            hist[b] += 1
        counted += 1
    return (fmt, cols, rows, maxval, px), hist, counted


def equalize(data, gray=False, read_map=None, counts=None):
    """Returns (format, cols, rows, maxval, pixels, map, report); the map is
    built from `counts` (histogram, pixels counted) when given, else from
    the image's own."""
    (fmt, cols, rows, maxval, px), hist, counted = count(data, gray)
    if counts is not None:
        hist, counted = counts
    kind = kind_of(fmt)

    entry = list(read_map) + [maxval] if read_map is not None else [0] * (maxval + 1)
    total = top = 0
    for i in range(maxval + 1):
        if read_map is None:
            entry[i] = 0 if counted == 0 else int(float(total) * float(maxval) / float(counted) + 0.5)
        if hist[i] > 0:
            top = i
        total += hist[i]
    divisor = entry[top] if hist[top] > 0 else maxval
    if divisor == 0:
        if sum(1 for c in hist if c > 0) == 1:
            if read_map is None:
                entry = list(range(maxval + 1))
        else:
            entry = [maxval if e > 0 else 0 for e in entry]
            entry[top] = maxval
    else:
        scale = float(maxval) / float(divisor)
        entry = [min(maxval, int(float(e) * scale + 0.5)) for e in entry]

    m = float(maxval)

    def remap(r, g, b, *alpha):  # the opacity passes as it is
        if kind == 'gray':
            return (0, 0, entry[b]) + alpha
        if gray and not r == g == b:
            return (r, g, b) + alpha
        h, s, v = rgb_to_hsv(r / m, g / m, b / m)
        v2 = min(1.0, entry[min(maxval, int(m * v + 0.5))] / m)
        r2, g2, b2 = hsv_to_rgb(h, s, v2)
        return (int(m * r2), int(m * g2), int(m * b2)) + alpha

    # Each pixel depends on its own samples only: one answer per colour.
    answers = {}
    out = []
    for p in px:
        if p not in answers:
            answers[p] = remap(*p)
        out.append(answers[p])
    report = '  Luminosity map    Number of\n Original    New     Pixels\n' + ''.join(
        '%6d -> %6d  %8d\n' % (i, entry[i], hist[i]) for i in range(maxval + 1) if hist[i] > 0)
    return fmt, cols, rows, maxval, out, entry, report


def hist_record(maxval, gray, alpha, hist, counted):
    """A histogram file's record of these counts, as the manual writes it."""
    levels = ['%d %d\n' % (i, c) for i, c in enumerate(hist) if c > 0]
    return ('equalize-histogram 1\nmaxval %d\ngray %s\nalpha %s\ncounted %d\nlevels %d\n'
            % (maxval, 'yes' if gray else 'no', 'yes' if alpha else 'no', counted,
               len(levels)) + ''.join(levels)).encode()


def encode(fmt, cols, rows, maxval, px):
    if isinstance(fmt, tuple):
        depth = (3 if kind_of(fmt) == 'pix' else 1) + has_alpha(fmt)
        size = 2 if maxval > 255 else 1
        head = b'P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\n' % (cols, rows, depth, maxval)
        head += (b'TUPLTYPE %s\n' % fmt[1].encode() if fmt[2] else b'') + b'ENDHDR\n'
        skip = 0 if kind_of(fmt) == 'pix' else 2
        return head + b''.join(v.to_bytes(size, 'big') for p in px for v in p[skip:])
    head = b'P%d\n%d %d\n' % (fmt, cols, rows) + (b'' if fmt in (1, 4) else b'%d\n' % maxval)
    if fmt in (5, 6):
        size = 2 if maxval > 255 else 1
        return head + b''.join(v.to_bytes(size, 'big') for p in px for v in (p if fmt == 6 else p[2:]))
    if fmt == 3:
        return head + ' '.join('%d %d %d' % p for p in px).encode() + b'\n'
    if fmt == 2:
        return head + ' '.join('%d' % p[2] for p in px).encode() + b'\n'
    if fmt == 1:
        return head + ''.join('1' if p[2] == 0 else '0' for p in px).encode() + b'\n'
    stride = (cols + 7) // 8
    body = bytearray(stride * rows)
    for i, p in enumerate(px):
        if p[2] == 0:
            body[i // cols * stride + i % cols // 8] |= 0x80 >> (i % cols % 8)
    return head + bytes(body)


def random_pam(rng):
    """A PAM format: a tuple type, named or (where the depth tells it) not."""
    name = rng.choice(PAM_TYPES)
    return 7, name, name not in ('GRAYSCALE', 'RGB') or rng.random() < 0.7


def random_image(rng, fmt=None, maxval=None):
    if fmt is None:
        fmt = rng.choice([1, 2, 3, 4, 5, 6, 7])
        fmt = random_pam(rng) if fmt == 7 else fmt
    if maxval is None:
        maxval = 1 if kind_of(fmt) == 'bit' else rng.choice(
            [1, 2, 3, 7, 15, 100, 255, 256, 1000, 4095, 65535, rng.randint(1, 65535)])
    cols, rows = rng.randint(1, 40), rng.randint(1, 12)
    return fmt, cols, rows, maxval, random_pixels(rng, fmt, maxval, cols * rows)


def random_pixels(rng, fmt, maxval, n):
    style = rng.random()

    def sample():
        if style < 0.3:
            return rng.randint(0, maxval)
        if style < 0.6:  # washed out, as photographs to be equalised are
            return min(maxval, max(0, int(rng.gauss(maxval * 0.5, maxval * 0.08))))
        return rng.choice([0, maxval, maxval // 2, 1, max(0, maxval - 1)])

    px = []
    for _ in range(n):
        if kind_of(fmt) != 'pix':
            px.append((0, 0, sample()))
        elif rng.random() < 0.2:
            v = sample()
            px.append((v, v, v))
        elif rng.random() < 0.25:  # two channels tie
            a, b = sample(), sample()
            px.append(rng.choice([(a, a, b), (a, b, a), (b, a, a)]))
        else:
            px.append((sample(), sample(), sample()))
    if has_alpha(fmt):  # a third of them invisible
        px = [p + (rng.choice([0, 0, maxval, rng.randint(0, maxval)]),) for p in px]
    return px


def large_images(program):
    """Images larger than the program's 1 MiB blocks, one of each encoding,
    by name, as standard input and through a pipe, on 1, 2 and 3 threads:
    every refill, block and flush runs for real, and so does every way the
    program holds the rows (read twice from a file or from what came
    through a pipe, or decoded in memory)."""
    rng = random.Random(7)
    work = work_dir()
    path = os.path.join(work, 'large.pnm')
    failures = trials = 0
    for fmt, maxval, cols, rows in ((1, 1, 1300, 1000), (4, 1, 2900, 2900),
                                    (2, 255, 600, 600), (2, 65535, 500, 400),
                                    (3, 255, 400, 300), (5, 65535, 800, 800), (5, 255, 1100, 1000),
                                    (6, 255, 700, 600), (6, 65535, 400, 500),
                                    (6, 1000, 500, 400)):
        # Washed out, with a few hundred distinct colours per channel.
        def sample():
            return min(maxval, max(0, int(rng.gauss(maxval * 0.5, maxval * 0.1))))
        if fmt in (3, 6):
            base = [(sample(), sample(), sample()) for _ in range(4096)]
        else:
            base = [(0, 0, sample()) for _ in range(4096)]
        px = rng.choices(base, k=cols * rows)
        data = encode(fmt, cols, rows, maxval, px)
        assert len(data) > 1 << 20
        with open(path, 'wb') as f:
            f.write(data)
        want = equalize(data)
        wpx = want[4]
        if fmt in (1, 4):
            wpx = [(0, 0, 0 if p[2] == 0 else 1) for p in wpx]
        for how, threads in ((how, t) for how in ('file', 'stdin', 'pipe') for t in (1, 2, 3)):
            trials += 1
            env = dict(os.environ, EQUALIZE_THREADS=str(threads))
            args = [path] if how == 'file' else []
            if how == 'stdin':
                with open(path, 'rb') as f:
                    run = subprocess.run([program, '-verbose'], stdin=f, env=env,
                                         capture_output=True)
            else:
                run = subprocess.run([program, '-verbose'] + args, env=env,
                                     input=data if how == 'pipe' else None,
                                     capture_output=True)
            what = 'P%d %dx%d maxval %d by %s on %d threads' % (
                fmt, cols, rows, maxval, how, threads)
            if run.returncode != 0:
                print('FAIL', what, 'status', run.returncode, run.stderr.decode())
                failures += 1
                continue
            if fmt in (4, 5, 6):  # raw forms have one encoding only
                same = run.stdout == encode(fmt, cols, rows, maxval, wpx)
            else:
                got = parse(run.stdout)
                same = got[:4] == want[:4] and got[4] == wpx
            if not same or run.stderr.decode() != want[6]:
                print('FAIL', what, 'differs')
                failures += 1
    print('%d passed, %d failed' % (trials - failures, failures))
    sys.exit(1 if failures else 0)


def run_program(program, args, data, path, how, threads=None):
    """The program on `data`: by name (it is at `path`), as standard input
    from the file, or through a pipe."""
    env = dict(os.environ, EQUALIZE_THREADS=str(threads)) if threads else None
    if how == 'stdin':
        with open(path, 'rb') as f:
            return subprocess.run([program] + args, stdin=f, env=env, capture_output=True)
    return subprocess.run([program] + args + ([path] if how == 'name' else []), env=env,
                          input=data if how == 'pipe' else None, capture_output=True)


def verdict(what, run, checks):
    """Whether a run failed, saying how: its status, else the first of the
    (what differs, same) checks that did not hold."""
    if run.returncode != 0:
        print('FAIL', what, 'status', run.returncode, run.stderr.decode())
        return True
    for name, same in checks:
        if not same():
            print('FAIL', what, name)
            return True
    return False


def pam_images(program):
    """Every PAM tuple type, with and without an opacity, at maxvals 1, 15,
    255, 1000 and 65535, by name, as standard input and through a pipe,
    with -gray, -rmap, -verbose and -wmap: the opacity passes unchanged
    and invisible pixels are not counted.  Some are larger than a block
    and run on 1, 2 and 3 threads."""
    rng = random.Random(23)
    work = work_dir()
    path, map_out, map_in = (os.path.join(work, n) for n in ('i.pam', 'out.pgm', 'in.pgm'))
    failures = trials = 0
    cases = [(name, m, False) for name in PAM_TYPES for m in (1, 15, 255, 1000, 65535)
             if 'BLACK' not in name or m == 1]
    cases += [('RGB_ALPHA', 255, True), ('RGB_ALPHA', 65535, True), ('RGB', 255, True),
              ('GRAYSCALE_ALPHA', 1000, True), ('GRAYSCALE', 15, True),
              ('BLACKANDWHITE_ALPHA', 1, True)]
    for i, (name, maxval, large) in enumerate(cases):
        fmt = (7, name, name not in ('GRAYSCALE', 'RGB') or i % 2 == 0)
        if large:  # over a block: a few hundred colours
            cols, rows = 1000, 700
            pick = random_pixels(rng, fmt, maxval, 300)
            px = rng.choices(pick, k=cols * rows)
        else:
            cols, rows = rng.randint(1, 40), rng.randint(1, 12)
            px = random_pixels(rng, fmt, maxval, cols * rows)
        data = encode(fmt, cols, rows, maxval, px)
        with open(path, 'wb') as f:
            f.write(data)
        gray, read_map = i % 3 == 1, None
        args = (['-gray'] if gray else []) + ['-verbose', '-wmap', map_out]
        if i % 3 == 2:
            read_map = [rng.randint(0, maxval) for _ in range(maxval)]
            with open(map_in, 'wb') as f:
                f.write(encode(5, maxval, 1, maxval, [(0, 0, v) for v in read_map]))
            args += ['-rmap', map_in]
        want = equalize(data, gray, read_map)
        want_out = encode(*want[:5])
        runs = [(how, t) for how in ('name', 'stdin', 'pipe') for t in ((1, 2, 3) if large else (None,))]
        for how, threads in runs:
            trials += 1
            run = run_program(program, args, data, path, how, threads)
            what = '%s %dx%d maxval %d%s%s by %s%s' % (
                fmt_name(fmt), cols, rows, maxval, ' -gray' if gray else '',
                ' -rmap' if read_map else '', how, ' on %d threads' % threads if threads else '')
            def map_written():
                with open(map_out, 'rb') as f:
                    return [p[2] for p in parse(f.read())[4]]
            failures += verdict(what, run, [
                ('image differs', lambda: run.stdout == want_out),
                ('report differs', lambda: run.stderr.decode() == want[6]),
                ('map file differs', lambda: map_written() == want[5][:maxval])])
    print('%d passed, %d failed' % (trials - failures, failures))
    sys.exit(1 if failures else 0)


def split(data):
    """The images of a stream, each as the bytes of one whole image."""
    images, pos = [], 0
    while pos < len(data):
        while pos < len(data) and data[pos:pos + 1].isspace():
            pos += 1
        if pos == len(data):
            break
        fmt = data[pos + 1] - ord('0')
        if fmt == 7:
            head, f, _ = pam_header(data[pos:])
            body = f['WIDTH'] * f['HEIGHT'] * f['DEPTH'] * (2 if f['MAXVAL'] > 255 else 1)
            images.append(data[pos:pos + head + body])
            pos += head + body
            continue
        head, fmt, cols, rows, maxval = header(data[pos:])
        depth, size = (3 if fmt in (3, 6) else 1), (2 if maxval > 255 else 1)
        if fmt == 4:
            body = (cols + 7) // 8 * rows
        elif fmt in (5, 6):
            body = cols * rows * depth * size
        else:  # plain: the samples, each ended by what follows it
            body = plain_length(data[pos + head:], cols * rows * (depth if fmt != 1 else 1), fmt)
        images.append(data[pos:pos + head + body])
        pos += head + body
    return images


def plain_length(data, n, fmt):
    """Bytes of a plain raster of n samples (streams here have no comments)."""
    pos = got = 0
    while got < n:
        while data[pos:pos + 1].isspace():
            pos += 1
        if fmt == 1:
            pos += 1
        else:
            while data[pos:pos + 1].isdigit():
                pos += 1
        got += 1
    return pos


def stream_image(rng, fmt, maxval, large=False):
    if isinstance(fmt, tuple):
        if not large:
            return encode(*random_image(rng, fmt, maxval))
        px = rng.choices(random_pixels(rng, fmt, maxval, 300), k=700 * 600)
        return encode(fmt, 700, 600, maxval, px)
    if large:  # over a block: a few hundred colours, washed out
        cols, rows = (1100, 1000) if fmt in (2, 5) else (700, 600)
        pick = [(rng.randint(0, maxval), rng.randint(0, maxval), rng.randint(0, maxval))
                for _ in range(300)]
        px = rng.choices(pick if fmt in (3, 6) else [(0, 0, p[2]) for p in pick], k=cols * rows)
        return encode(fmt, cols, rows, maxval, px)
    while True:
        f, cols, rows, m, px = random_image(rng)
        if f == fmt:
            break
    return encode(fmt, cols, rows, maxval, [tuple(min(v, maxval) for v in p) for p in px])


def streams(program):
    """Streams of several images against the model: -each (with -gray and
    -rmap), -smooth 2 and 3 and -stack by summed counts, with the -verbose
    tables, the -wmap stream and the -whist records, through a pipe, by
    name and as standard input; and with -rhist, the map of -each and
    -stack built from the file's summed records, and -smooth's windows
    begun by them.  Images of every encoding, 16-bit ones, plain ones, and
    one over a block, with whitespace between some."""
    rng = random.Random(22)
    work = work_dir()
    path, map_out, map_in, hist_out, hist_in = (
        os.path.join(work, n) for n in ('s.pnm', 'out.pgm', 'in.pgm', 'out.hist', 'in.hist'))
    failures = trials = 0
    for trial in range(16):
        mode = ['-each', '-smooth 2', '-smooth 3', '-stack'][trial % 4]
        gray = trial % 8 >= 4
        # PAM images among the others, some with an opacity.
        pam = [(7, 'RGB_ALPHA', True), (7, 'GRAYSCALE_ALPHA', True), (7, 'RGB', False)]
        if mode == '-each':
            fmts = [rng.choice([1, 2, 3, 4, 5, 6, (7, 'BLACKANDWHITE_ALPHA', True)] + pam)
                    for _ in range(5)]
            maxvals = [1 if kind_of(f) == 'bit' else rng.choice([7, 255, 1000, 65535]) for f in fmts]
        else:  # one maxval for all
            m = rng.choice([255, 1023, 65535])
            fmts = [rng.choice([2, 3, 5, 6] + pam) for _ in range(5)]
            maxvals = [m] * 5
        large = trial % 5 == 0  # once in each mode
        images = [stream_image(rng, f, m, large and i == 2) for i, (f, m) in enumerate(zip(fmts, maxvals))]
        data = b''.join(img + (b'\n \n' if rng.random() < 0.3 else b'') for img in images)
        assert split(data) == [img.rstrip() if img[1] in b"123" else img for img in images]
        read_map = None
        args = mode.split() + (['-gray'] if gray else []) + ['-verbose', '-wmap', map_out,
                                                             '-whist', hist_out]
        from_file = trial % 8 in (2, 3, 4, 5)
        if mode == '-each' and (trial % 8 == 0 or from_file):
            m = rng.choice([255, 65535])
            maxvals = [m] * 5
            fmts = [rng.choice([2, 3, 5, 6]) for _ in range(5)]
            images = [stream_image(rng, f, m) for f in fmts]
            data = b''.join(images)
        if mode == '-each' and trial % 8 == 0:
            read_map = [rng.randint(0, m) for _ in range(m)]
            with open(map_in, 'wb') as f:
                f.write(encode(5, m, 1, m, [(0, 0, v) for v in read_map]))
            args += ['-rmap', map_in]

        counts = [count(img, gray)[1:] for img in images]
        # Records of other images of the stream's maxval, counted as it is.
        records = []
        if from_file:
            before = [stream_image(rng, rng.choice([2, 3, 5, 6]), maxvals[0]) for _ in range(trial % 3 + 1)]
            records = [count(img, gray)[1:] for img in before]
            with open(hist_in, 'wb') as f:
                f.write(b''.join(hist_record(maxvals[0], gray, False, *r) for r in records))
            args += ['-rhist', hist_in]
        window = {'-each': 1, '-smooth 2': 2, '-smooth 3': 3, '-stack': len(images)}[mode]
        want_out, want_err, want_maps = b'', '', []
        want_hist = b''.join(hist_record(maxvals[i], gray, has_alpha(parse(img)[0]), *counts[i])
                             for i, img in enumerate(images))
        if mode == '-stack':
            want_hist = hist_record(maxvals[0], gray, any(has_alpha(parse(img)[0]) for img in images),
                                    [sum(c[0][lv] for c in counts) for lv in range(maxvals[0] + 1)],
                                    sum(c[1] for c in counts))
        for i, img in enumerate(images):
            if records and window == 1 or mode == '-stack':
                use = records or counts
            else:  # the file's records are the images before the first
                seen = records + counts[:i + 1]
                use = seen[max(0, len(seen) - window):]
            summed = ([sum(c[0][lv] for c in use) for lv in range(len(use[0][0]))],
                      sum(c[1] for c in use))
            want = equalize(img, gray, read_map, None if read_map else summed)
            wpx = want[4]
            if want[0] in (1, 4):
                wpx = [(0, 0, 0 if p[2] == 0 else 1) for p in wpx]
            want_out += encode(*want[:4], wpx)
            if mode != '-stack':
                want_err += 'image %d\n' % (i + 1) + want[6]
                want_maps.append(want[5][:want[3]])
            elif i == 0:
                want_err, want_maps = want[6], [want[5][:want[3]]]
        with open(path, 'wb') as f:
            f.write(data)
        for how in ('pipe', 'name', 'stdin'):
            trials += 1
            what = 'trial %d: %s%s%s%s by %s, P%s' % (trial, mode, ' -gray' if gray else '',
                                                     ' -rmap' if read_map else '',
                                                     ' -rhist' if records else '', how, fmts)
            run = run_program(program, args, data, path, how)

            def images_same():
                got = split(run.stdout)
                return len(got) == len(images) and all(
                    parse(g) == parse(w) for g, w in zip(got, split(want_out)))

            def maps_written():
                with open(map_out, 'rb') as f:
                    return [[p[2] for p in parse(m)[4]] for m in split(f.read())]
            failures += verdict(what, run, [
                ('images differ', images_same),
                ('reports differ', lambda: run.stderr.decode() == want_err),
                ('map files differ', lambda: maps_written() == want_maps),
                ('histogram files differ', lambda: open(hist_out, 'rb').read() == want_hist)])
    print('%d passed, %d failed' % (trials - failures, failures))
    sys.exit(1 if failures else 0)


def main():
    program = sys.argv[1]
    if sys.argv[2:] == ['--large']:
        large_images(program)
    if sys.argv[2:] == ['--streams']:
        streams(program)
    if sys.argv[2:] == ['--pam']:
        pam_images(program)
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 1)
    trials = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    work = work_dir()
    map_out, map_in = os.path.join(work, 'out.pgm'), os.path.join(work, 'in.pgm')
    image = os.path.join(work, 'image.pnm')
    failures = 0
    for trial in range(trials):
        fmt, cols, rows, maxval, px = random_image(rng)
        data = encode(fmt, cols, rows, maxval, px)
        gray = rng.random() < 0.3
        args = (['-gray'] if gray else []) + ['-verbose', '-wmap', map_out]
        read_map = None
        if maxval > 1 and rng.random() < 0.3:
            read_map = [rng.randint(0, maxval) for _ in range(maxval)]
            if rng.random() < 0.5:
                read_map.sort()
            with open(map_in, 'wb') as f:
                f.write(encode(5, maxval, 1, maxval, [(0, 0, v) for v in read_map]))
            args += ['-rmap', map_in]
        # Half the images come through a pipe, half from a file, which
        # the program may map instead of reading.
        if trial % 2:
            with open(image, 'wb') as f:
                f.write(data)
            run = subprocess.run([program] + args + [image], capture_output=True)
        else:
            run = subprocess.run([program] + args, input=data, capture_output=True)
        want = equalize(data, gray, read_map)
        what = 'trial %d: %s %dx%d maxval %d%s%s' % (
            trial, fmt_name(fmt), cols, rows, maxval, ' -gray' if gray else '', ' -rmap' if read_map else '')
        if run.returncode != 0:
            print('FAIL', what, 'status', run.returncode, run.stderr.decode())
            failures += 1
            continue
        got = parse(run.stdout)
        wpx = want[4]
        if fmt in (1, 4):  # a bitmap keeps only whether the value is 0
            wpx = [(0, 0, 0 if p[2] == 0 else 1) for p in wpx]
        if got[:4] != want[:4] or got[4] != wpx:
            print('FAIL', what, 'image differs')
            failures += 1
        if run.stderr.decode() != want[6]:
            print('FAIL', what, 'report differs')
            failures += 1
        with open(map_out, 'rb') as f:
            written = parse(f.read())
        if written[1:4] != (maxval, 1, maxval) or [p[2] for p in written[4]] != want[5][:maxval]:
            print('FAIL', what, 'map file differs')
            failures += 1
    print('%d passed, %d failed' % (trials - failures, failures))
    sys.exit(1 if failures else 0)


if __name__ == '__main__':
    main()
