#!/usr/bin/env python3
"""The README's recipes for collections on many machines, run as they stand
through the real GNU parallel, on two "hosts" that are folders of this
machine: parallel's ssh is a local command that runs what it is given in the
host's folder, so files go there and back by rsync as they would over ssh.

Split runs must give the bytes of one run over the whole collection: tiles
counted and remapped apart against one -stack run, for 8- and 16-bit images,
colour and gray, with and without -gray, copied to the hosts or lying there
already; a film's chunks, each primed with
the records of the chunk before, against one -smooth run; and the Slurm
recipe, with an sbatch that runs each array's tasks here.  A bad record on
one host stops the whole run, its file named.

    parallel_hosts.py README EQUALIZE
"""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

SSH = '''#!/bin/sh
# ssh HOST COMMAND...: COMMAND run in the host's folder, as ssh would run it
# in the login's home.
while [ $# -gt 0 ]; do case $1 in -*) shift ;; *) break ;; esac; done
host=$1; shift
[ "${1-}" = -- ] && shift
mkdir -p "%(hosts)s/$host" && cd "%(hosts)s/$host" || exit 255
# A login sets SHELL, whatever the client's environment held; parallel's
# worker on the host runs each job in it.
SHELL=/bin/sh exec sh -c "$*"
'''

# sbatch [--parsable] [--dependency=...] [--array=1-N] --wrap COMMAND: each
# task run here, one after another, before it returns, so that what waits
# for a job finds it ended.
SBATCH = '''#!/bin/sh
array=1-1 cmd=
while [ $# -gt 0 ]; do
	case $1 in
	--array=*) array=${1#--array=} ;;
	--wrap) shift; cmd=$1 ;;
	esac
	shift
done
i=${array%%-*}
while [ "$i" -le "${array#*-}" ]; do
	SLURM_ARRAY_TASK_ID=$i sh -c "$cmd" || exit 1
	i=$((i + 1))
done
echo $$
'''


def blocks(readme):
    """The shell blocks of the README's section on many machines."""
    text = open(readme).read()
    start = text.index('## Collections on many machines')
    section = text[start:text.index('\n## ', start + 1)]
    return re.findall(r'```sh\n(.*?)```', section, re.S)


def image(rng, kind, maxval, cols, rows, neutral=0.0):
    """A raw graymap or pixmap of random samples; with `neutral`, that
    share of a pixmap's pixels gray."""
    depth = 3 if kind == 'pix' else 1
    size = 2 if maxval > 255 else 1
    px = []
    for _ in range(cols * rows):
        s = [rng.randrange(maxval + 1) for _ in range(depth)]
        if depth == 3 and rng.random() < neutral:
            s = [s[0]] * 3
        px.extend(s)
    head = b'P%d\n%d %d\n%d\n' % (6 if depth == 3 else 5, cols, rows, maxval)
    return head + b''.join(v.to_bytes(size, 'big') for v in px)


class Hosts:
    """A folder for a case, with the program, ssh and sbatch stand-ins on
    the path and two hosts in hosts.txt."""

    def __init__(self, root, program, name):
        self.dir = os.path.join(root, name)
        os.makedirs(os.path.join(self.dir, 'bin'))
        hosts = os.path.join(self.dir, 'hosts')
        for name_, text in (('equalize', '#!/bin/sh\nexec "%s" "$@"\n' % program),
                            ('ssh', SSH % {'hosts': hosts}), ('sbatch', SBATCH)):
            path = os.path.join(self.dir, 'bin', name_)
            with open(path, 'w') as f:
                f.write(text)
            os.chmod(path, 0o755)
        with open(os.path.join(self.dir, 'hosts.txt'), 'w') as f:
            f.write('1/h1\n1/h2\n')
        self.env = dict(os.environ,
                        PATH=os.path.join(self.dir, 'bin') + ':' + os.environ['PATH'],
                        PARALLEL='--ssh ' + os.path.join(self.dir, 'bin', 'ssh'),
                        PARALLEL_HOME=os.path.join(self.dir, '.parallel'))

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            f.write(data)

    def run(self, script):
        """The script's status and standard error."""
        p = subprocess.run(['sh', '-eu', '-c', script], cwd=self.dir, env=self.env,
                           stdin=subprocess.DEVNULL, capture_output=True)
        return p.returncode, p.stderr.decode(errors='replace')

    def joined(self, folder):
        """The files of a folder, joined in the order of their names."""
        path = os.path.join(self.dir, folder)
        names = sorted(n for n in os.listdir(path) if n.endswith('.ppm'))
        return b''.join(open(os.path.join(path, n), 'rb').read() for n in names)

    def single(self, args, data):
        p = subprocess.run(['equalize'] + args, input=data, env=self.env,
                           capture_output=True)
        if p.returncode != 0:
            raise SystemExit('FAIL: equalize %s: %s' % (' '.join(args), p.stderr.decode()))
        return p.stdout


def check(ok, what, detail=''):
    if not ok:
        raise SystemExit('FAIL: %s%s' % (what, '\n' + detail if detail else ''))
    print('ok: ' + what)


def with_gray(script):
    """The recipe with -gray on every run of the program."""
    return script.replace('equalize -', 'equalize -gray -')


def tiles(root, program, tiles_block, rng):
    for name, kind, maxval, gray in (('8-bit pixmaps', 'pix', 255, False),
                                     ('16-bit pixmaps', 'pix', 65535, False),
                                     ('8-bit graymaps', 'gray', 255, False),
                                     ('16-bit graymaps', 'gray', 65535, False),
                                     ('8-bit pixmaps, -gray', 'pix', 255, True)):
        h = Hosts(root, program, 'tiles-%s-%d%s' % (kind, maxval, '-gray' if gray else ''))
        for t in range(5):
            h.write('tiles/t%d.ppm' % t, image(rng, kind, maxval, rng.randrange(1, 40),
                                               rng.randrange(1, 30), 0.5 if gray else 0))
        status, err = h.run(with_gray(tiles_block) if gray else tiles_block)
        check(status == 0, 'tiles of %s: the recipe ran' % name, err)
        whole = h.single(['-gray', '-stack'] if gray else ['-stack'], h.joined('tiles'))
        check(h.joined('out') == whole, 'tiles of %s: the bytes of one -stack run' % name)
        left = [os.path.join(d, f) for d, _, files in os.walk(os.path.join(h.dir, 'hosts'))
                for f in files]
        check(left == [], 'tiles of %s: nothing left on the hosts' % name, '\n'.join(left))


def tiles_on_hosts(root, program, block, rng):
    """Tiles that lie on the hosts already: each host's own remapped there,
    together the bytes of one -stack run over all of them."""
    for kind, maxval in (('pix', 255), ('gray', 65535)):
        h = Hosts(root, program, 'on-hosts-%s-%d' % (kind, maxval))
        for host, n in (('h1', 3), ('h2', 4)):
            for t in range(n):
                h.write('hosts/%s/tiles/t%d.ppm' % (host, t),
                        image(rng, kind, maxval, rng.randrange(1, 40), rng.randrange(1, 30)))
        status, err = h.run(block)
        check(status == 0, 'tiles on the hosts, %s %d: the recipe ran' % (kind, maxval), err)
        whole = h.single(['-stack'], h.joined('hosts/h1/tiles') + h.joined('hosts/h2/tiles'))
        check(h.joined('hosts/h1/out') + h.joined('hosts/h2/out') == whole,
              'tiles on the hosts, %s %d: the bytes of one -stack run' % (kind, maxval))
        check(not os.path.exists(os.path.join(h.dir, 'hosts/h1/all.hist')),
              'tiles on the hosts, %s %d: the sum removed from the hosts' % (kind, maxval))


def film(root, program, film_block, rng):
    for kind, maxval in (('pix', 255), ('gray', 65535)):
        h = Hosts(root, program, 'film-%s-%d' % (kind, maxval))
        cols, rows = rng.randrange(1, 30), rng.randrange(1, 20)
        for c, frames in enumerate((7, 9, 7, 8)):
            h.write('film/part%d.ppm' % c, b''.join(
                image(rng, kind, maxval, cols, rows) for _ in range(frames)))
        status, err = h.run(film_block)
        check(status == 0, 'a film of %d-bit %smaps: the recipe ran' % (8 if maxval == 255 else 16, kind), err)
        whole = h.single(['-smooth', '8'], h.joined('film'))
        check(h.joined('out') == whole,
              'a film of %d-bit %smaps: the bytes of one -smooth 8 run' % (8 if maxval == 255 else 16, kind))


def bad_record(root, program, film_block, rng):
    """A record spoilt on its way back from a host: the run that takes it
    stops the whole run, and names it."""
    h = Hosts(root, program, 'film-bad')
    for c in range(3):
        h.write('film/part%d.ppm' % c, b''.join(image(rng, 'gray', 255, 6, 4) for _ in range(8)))
    count, rest = film_block.split('# 2.', 1)
    status, err = h.run(count)
    check(status == 0, 'a film counted, to be spoilt', err)
    path = os.path.join(h.dir, 'film/part1.ppm.hist')
    text = open(path).read().split('\n')
    text[7] = '300 ' + text[7].split(' ')[1]
    open(path, 'w').write('\n'.join(text))
    status, err = h.run('# 2.' + rest)
    check(status != 0 and '"film/part1.ppm.hist": record 1, line 8: level 300 is above' in err,
          'a bad record on one host stops the run, naming its file', err)


def slurm(root, program, slurm_block, rng):
    h = Hosts(root, program, 'slurm')
    for t in range(4):
        h.write('tiles/t%d.ppm' % t, image(rng, 'pix', 255, 9, 7))
    status, err = h.run(slurm_block)
    check(status == 0, 'the Slurm recipe ran', err)
    check(h.joined('out') == h.single(['-stack'], h.joined('tiles')),
          'the Slurm recipe: the bytes of one -stack run')


def main():
    readme, program = sys.argv[1], os.path.abspath(sys.argv[2])
    for tool in ('parallel', 'rsync'):
        if shutil.which(tool) is None:
            print('no %s: skipped' % tool)
            sys.exit(77)
    found = blocks(readme)
    check(len(found) == 4, 'the README shows the tiles, copied or lying there, the film and Slurm')
    tiles_block, on_hosts_block, film_block, slurm_block = found
    rng = random.Random(31)
    root = tempfile.mkdtemp(prefix='equalize-hosts-')
    try:
        tiles(root, program, tiles_block, rng)
        tiles_on_hosts(root, program, on_hosts_block, rng)
        film(root, program, film_block, rng)
        bad_record(root, program, film_block, rng)
        slurm(root, program, slurm_block, rng)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == '__main__':
    main()
