"""Engine expressions: plain picklable trees built from literals, operations and operators."""

from __future__ import annotations


class Expr:
    """A node of an expression tree; evaluated per symbol by the simulation."""

    def _bin(self, op, other, swap=False):
        return BinOp(op, other, self) if swap else BinOp(op, self, other)

    def __add__(self, o): return self._bin("+", o)
    def __radd__(self, o): return self._bin("+", o, True)
    def __sub__(self, o): return self._bin("-", o)
    def __rsub__(self, o): return self._bin("-", o, True)
    def __mul__(self, o): return self._bin("*", o)
    def __rmul__(self, o): return self._bin("*", o, True)
    def __truediv__(self, o): return self._bin("/", o)
    def __rtruediv__(self, o): return self._bin("/", o, True)
    def __floordiv__(self, o): return self._bin("//", o)
    def __rfloordiv__(self, o): return self._bin("//", o, True)
    def __mod__(self, o): return self._bin("%", o)
    def __rmod__(self, o): return self._bin("%", o, True)
    def __lt__(self, o): return self._bin("<", o)
    def __gt__(self, o): return self._bin(">", o)
    def __neg__(self): return Call("neg", (self,))

    __hash__ = object.__hash__


class Literal(Expr):
    """An input series by name: a merged, current or non-interval input key, or "ts"."""

    def __init__(self, name):
        self.name = str(name)

    def __repr__(self):
        return f"Literal({self.name!r})"


class BinOp(Expr):
    def __init__(self, op, a, b):
        self.op, self.a, self.b = op, a, b

    def __repr__(self):
        return f"({self.a!r} {self.op} {self.b!r})"


class Call(Expr):
    def __init__(self, fn, args):
        self.fn, self.args = fn, tuple(args)

    def __repr__(self):
        return f"{self.fn}({', '.join(repr(a) for a in self.args)})"


def _op(name):
    def make(*args):
        return Call(name, args)

    make.__name__ = name
    return staticmethod(make)


class Ops:
    """Operations on expressions; the merge_ ones mirror the library's rolling statistics."""

    first = _op("first")
    shift = _op("shift")
    log = _op("log")
    abs = _op("abs")
    exp = _op("exp")
    neg = _op("neg")
    cos = _op("cos")
    sin = _op("sin")
    ffill = _op("ffill")
    merge_mean = _op("merge_mean")
    merge_std = _op("merge_std")
    merge_max = _op("merge_max")
    merge_min = _op("merge_min")
    merge_ewm = _op("merge_ewm")
    merge_quantile = _op("merge_quantile")
    merge_corr = _op("merge_corr")
    merge_lr_slope = _op("merge_lr_slope")
    merge_lr_intercept = _op("merge_lr_intercept")
    merge_lr_r2 = _op("merge_lr_r2")
    merge_maxtime = _op("merge_maxtime")
    merge_mintime = _op("merge_mintime")
    merge_loc_max = _op("merge_loc_max")
    merge_loc_min = _op("merge_loc_min")
