"""The deflate encoder of the figures' PNG files, on its own: what it writes must inflate (zlib's own
decoder, with the bytes before the piece as its dictionary) to exactly the bytes it was given, for the
kinds of input a filtered image holds and for those it rarely holds."""
import random
import subprocess
import zlib

import pytest

from support.cxx import build_driver

# Compresses data[begin:] of the file argv[1] (data[:begin] as the bytes before it) into argv[4]; argv[3]
# is 1 for the stream's last piece.
DRIVER = r"""
#include "tools/native/deflate.hpp"
#include <cstdlib>
#include <fstream>
#include <iterator>

int main(int, char** argv) {
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint8_t> out;
    pv::deflate::compress(data.data(), std::strtoull(argv[2], nullptr, 10), data.size(), argv[3][0] == '1', out);
    std::ofstream(argv[4], std::ios::binary).write(reinterpret_cast<const char*>(out.data()), out.size());
}
"""


@pytest.fixture(scope="module")
def deflate(tmp_path_factory):
    folder = tmp_path_factory.mktemp("deflate")
    exe = build_driver(folder, DRIVER, units=["tools/native/deflate.cpp"])

    def run(data, history=b"", last=True):
        (folder / "in").write_bytes(history + data)
        subprocess.run([exe, str(folder / "in"), str(len(history)), "1" if last else "0", str(folder / "out")],
                       check=True)
        return (folder / "out").read_bytes()

    return run


def inflate(piece, history=b""):
    """(the bytes the piece inflates to, whether it ended the stream, bytes left after its end)."""
    d = zlib.decompressobj(-15, zdict=history[-32768:]) if history else zlib.decompressobj(-15)
    out = d.decompress(piece)
    return out, d.eof, d.unused_data


def zero_runs():
    """Runs of zeros of every length around the longest match (258) and its multiples, between other bytes."""
    parts = []
    for n in list(range(1, 20)) + list(range(250, 270)) + list(range(510, 525)) + [5000, 40000]:
        parts.append(b"\x07" + bytes(n))
    return b"".join(parts)


def skewed(n=300_000, seed=1):
    """Bytes from a steeply skewed distribution (each value half as frequent as the one before), whose
    plain Huffman codes would be longer than deflate's 15 bits."""
    rng = random.Random(seed)
    return bytes(rng.choices(range(1, 30), weights=[2.0 ** -i for i in range(29)], k=n))


def rows(width=5000, height=60, seed=2):
    """A filtered image's kind of bytes: rows of zeros with a few short marks, many repeating earlier ones."""
    rng = random.Random(seed)
    marks = [bytes(rng.randrange(256) for _ in range(rng.randrange(3, 40))) for _ in range(5)]
    out = bytearray()
    for _ in range(height):
        row = bytearray(width)
        for _ in range(rng.randrange(0, 4)):
            mark = rng.choice(marks)
            at = rng.randrange(width - len(mark))
            row[at:at + len(mark)] = mark
        out += b"\x02" + row
    return bytes(out)


INPUTS = {
    "nothing": b"",
    "one byte": b"\x05",
    "zeros only": bytes(3_000_000),
    "zero runs of every length near a match's": zero_runs(),
    "incompressible": random.Random(0).randbytes(300_000),
    "skewed byte frequencies": skewed(),
    "rows of a filtered image": rows(),
}


@pytest.mark.parametrize("data", INPUTS.values(), ids=INPUTS.keys())
def test_what_is_written_inflates_to_the_input(deflate, data):
    out, ended, rest = inflate(deflate(data))
    assert out == data and ended and rest == b""


def test_pieces_join_into_one_stream_and_refer_back_into_the_ones_before(deflate):
    """Pieces compressed apart, each with the bytes before it, join into one stream: a piece that is not
    the last ends on a byte boundary with the stream still open, and matches reach back into the bytes
    before the piece (up to deflate's 32 KiB), which makes a repeat of them cost almost nothing."""
    first = random.Random(3).randbytes(40_000)
    second = first[-30_000:] + rows(height=20)
    third = zero_runs()
    whole = first + second + third
    pieces = [deflate(first, last=False), deflate(second, history=first, last=False),
              deflate(third, history=first + second)]
    assert pieces[0][-4:] == pieces[1][-4:] == b"\x00\x00\xff\xff"
    out, ended, rest = inflate(b"".join(pieces))
    assert out == whole and ended and rest == b""
    # the second piece alone, given what came before it
    out, ended, _ = inflate(pieces[1], history=first)
    assert out == second and not ended
    assert len(pieces[1]) < 2_000  # its first 30,000 bytes repeat the end of the first piece


def test_the_output_depends_on_the_input_alone(deflate):
    data = rows(height=30) + skewed(20_000)
    assert deflate(data) == deflate(data)
