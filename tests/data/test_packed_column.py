"""The compact form of the kept day blocks' columns, on its own: every column comes back bit for bit (NaN
payloads, infinities, -0.0 and subnormals included), whatever it holds, and the decimals market data is made
of take much less room than their doubles."""
import math
import random
import struct
import subprocess

import numpy as np
import pytest

from support.cxx import build_driver

# Reads columns from argv[1] (each: its length n as 8 bytes, then n doubles), packs them one after another
# into one stream and unpacks the stream; writes to argv[2] each column's packed bytes (8 bytes each), then
# every value unpacked. Fails if the stream's end is not where the last column's unpacking stopped.
DRIVER = r"""
#include "data/native/packed_column.hpp"
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

int main(int, char** argv) {
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint64_t> lengths, sizes;
    std::vector<std::uint8_t> stream;
    for (std::size_t at = 0; at < raw.size();) {
        std::uint64_t n;
        std::memcpy(&n, raw.data() + at, 8);
        std::vector<double> v(n);
        if (n) std::memcpy(v.data(), raw.data() + at + 8, n * 8);  // an empty column has no buffer
        at += 8 + n * 8;
        const std::size_t before = stream.size();
        stream.resize(before + pv::data::packed::bound(n));
        stream.resize(before + pv::data::packed::pack(v.data(), n, stream.data() + before));
        lengths.push_back(n);
        sizes.push_back(stream.size() - before);
    }
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(sizes.data()), sizes.size() * 8);
    const std::uint8_t* p = stream.data();
    for (std::uint64_t n : lengths) {
        std::vector<double> v(n, 12345.0);
        p = pv::data::packed::unpack(p, n, v.data());
        out.write(reinterpret_cast<const char*>(v.data()), n * 8);
    }
    if (p != stream.data() + stream.size()) { std::fprintf(stderr, "stream end missed\n"); return 1; }
}
"""


@pytest.fixture(scope="module")
def round_trip(tmp_path_factory):
    """(sizes packed, columns unpacked as uint64 bits) of a list of columns packed into one stream."""
    folder = tmp_path_factory.mktemp("packed")
    # built as the module builds it: on vector lanes where the processor has them
    exe = build_driver(folder, DRIVER, units=["data/native/packed_column.cpp"], flags=["-O3"])

    def run(columns):
        columns = [np.ascontiguousarray(c, dtype=np.float64) for c in columns]
        (folder / "in").write_bytes(b"".join(struct.pack("<Q", len(c)) + c.tobytes() for c in columns))
        subprocess.run([exe, str(folder / "in"), str(folder / "out")], check=True)
        got = np.frombuffer((folder / "out").read_bytes(), dtype=np.uint64)
        sizes, values = got[:len(columns)], got[len(columns):]
        out, at = [], 0
        for c in columns:
            out.append(values[at:at + len(c)])
            at += len(c)
        return list(sizes), out

    return run


def bits(*values):
    return np.array([struct.unpack("<d", struct.pack("<Q", v))[0] for v in values])


RNG = np.random.default_rng(7)
NAN_OTHER = bits(0x7FF8000000000001, 0xFFF8000000000000, 0x7FF0000000000001)  # other payloads, -nan, signalling
WALK = np.round(100 + np.cumsum(RNG.integers(-3, 4, 8640)) * 0.01, 2)  # prices on a cent grid, as parsed
TEXT12 = np.array([float(f"{x:.12g}") for x in RNG.lognormal(0, 4, 2000)])  # 12 significant digits, any scale

# (name, column); every one must come back bit for bit
HARD = [
    ("nan between decimals", np.where(RNG.random(1000) < 0.3, np.nan, WALK[:1000])),
    ("nan of other payloads", np.concatenate([[1.5, np.nan], NAN_OTHER, [2.25]])),
    ("one nan payload, not the usual one", np.concatenate([[1.5], NAN_OTHER[1:2], [2.25], NAN_OTHER[1:2]] * 40)),
    ("nan first and last", [np.nan, np.nan, 1.5, 2.5, np.nan, 3.0, np.nan]),
    ("infinities", [1.0, math.inf, 2.5, -math.inf, np.nan]),
    ("negative zero", [0.0, -0.0, 1.25, -0.0]),
    ("negative zero alone", [-0.0] * 70),
    ("subnormals", [1.0, 5e-324, 2.2250738585072e-308 / 3, 0.5]),
    ("huge", [1e300, -1e300, 3.0]),
    ("17 significant digits", [0.1 + 0.2, 1 / 3, 2 / 3, 0.1]),
    ("random doubles", RNG.standard_normal(777)),
    ("integers near 2^51", [2.0**51 - 1, -(2.0**51 - 1), 0.0, 2.0**51 - 2]),
    ("2^51 and past it", [2.0**51, 2.0**51 + 1, 1.0]),
    ("integers near 2^53", [2.0**53 - 1, 2.0**53 - 2, -(2.0**53 - 1), 0.0]),
    ("2^53 and past it", [2.0**53, 2.0**53 + 2, 1.0]),
    ("a power that overflows an earlier integer", [1e15, 0.5]),
    ("decimals of different powers", [1.5, 2.25, 3.125, 0.001, 7.0, -0.0625, 1e-9]),
    ("the largest power of ten", [1e-22, 3e-22, 0.0]),
    ("beyond the largest power of ten", [1e-23, 2e-23]),
    ("differences past 32 bits", [0.0, 1e12, -1e12, 5.0]),
    ("differences of each width", [0, 127, 0, -128, 0, 32767, -32768, 2**31 - 1, 0, -(2**31)]),
    ("constant", [1709251200000.0] * 8640),
    ("all nan", [np.nan] * 8640),
    ("one value", [42.125]),
    ("empty", []),
    ("twelve significant digits", TEXT12),
    ("random bits", np.frombuffer(RNG.integers(0, 2**63, 500, dtype=np.uint64).tobytes(), dtype=np.float64)),
]


def test_every_column_comes_back_bit_for_bit(round_trip):
    # packed one after another into one stream: each column ends where the next begins
    lengths = [1, 63, 64, 65, 129]
    columns = [np.asarray(c, dtype=np.float64) for _, c in HARD]
    columns += [np.where(RNG.random(n) < 0.5, np.nan, WALK[:n]) for n in lengths]
    _, got = round_trip(columns)
    names = [name for name, _ in HARD] + [f"{n} rows" for n in lengths]
    for name, c, g in zip(names, columns, got):
        assert np.array_equal(c.view(np.uint64), g), name


# (name, column, most bytes packed per value): market data's kinds of columns take much less than 8
COMPACT = [
    ("a price walk on a cent grid", WALK, 1.1),
    ("prices with missing minutes", np.where(RNG.random(8640) < 0.4, np.nan, WALK), 1.3),
    ("prices with missing minutes of another nan", np.where(RNG.random(8640) < 0.4, NAN_OTHER[1], WALK), 1.3),
    ("sizes of three decimals", np.round(RNG.lognormal(2, 1.5, 8640), 3), 4.1),
    ("counts", RNG.integers(0, 3000, 8640).astype(float), 2.1),
    ("a stamp column", np.repeat(1709251200000.0 + 28800000.0 * np.arange(3), 2880), 4.1),
    ("rates of eight decimals", np.round(RNG.normal(0, 1e-4, 8640), 8), 4.1),
    # sizes written with twelve significant digits: about 40 bits of digits each
    ("sizes of twelve significant digits", np.array([float(f"{x:.12g}") for x in RNG.lognormal(3, 0.7, 8640)]),
     7.0),
    ("constant", np.full(8640, 3.5), 0.01),
    ("all nan", np.full(8640, np.nan), 0.2),
]


@pytest.mark.parametrize("name,column,most", COMPACT, ids=[c[0] for c in COMPACT])
def test_decimal_columns_take_little_room(round_trip, name, column, most):
    sizes, got = round_trip([column])
    assert np.array_equal(column.view(np.uint64), got[0])
    assert sizes[0] <= most * len(column) + 24, sizes[0] / len(column)


def test_a_column_that_would_not_come_back_is_held_as_it_is(round_trip):
    # one value in thousands that no power of ten holds: the whole column stays its doubles
    column = WALK.copy()
    column[5000] = 0.1 + 0.2
    sizes, got = round_trip([column])
    assert np.array_equal(column.view(np.uint64), got[0])
    assert sizes[0] == 24 + 8 * len(column)
