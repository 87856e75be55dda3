"""Packages, tile programs and simulated runs of qel21 applications.

The records are the C++ records themselves: an Application read from a file
is not converted up front. A record or list read from a field is that part of
the application in place, found again by its path on every access (it keeps
the application alive, and raises IndexError naming list and index once the
list no longer reaches it); a record built here owns its value, and putting it
into a list copies it. blob.data shows a blob's bytes without a copy; while
such a view lives, a change that would free those bytes raises BufferError.
Errors are raised as qel.PackageError and qel.DriverError, both qel.Error.
"""

import enum as _enum

from . import _qel
from ._qel import *  # noqa: F401,F403
from ._qel import __version__  # noqa: F401


def _make_tile_exception() -> type:
    kinds = _qel._tile_exception_kinds()
    kind = _enum.IntEnum(  # type: ignore[misc]
        "TileException", [(name, value) for name, value, _, _ in kinds], module=__name__
    )
    kind.__doc__ = "One of the sixteen tile exception kinds of a tile's exception status word."
    architecture = {value: name for _, value, name, _ in kinds}
    debug = {value: is_debug for _, value, _, is_debug in kinds}
    kind.architecture_name = property(  # type: ignore[attr-defined]
        lambda self: architecture[self.value], doc='The architecture name, e.g. "TEXCPT_BOS".'
    )
    kind.is_debug = property(  # type: ignore[attr-defined]
        lambda self: debug[self.value],
        doc="True for the six break kinds (debug events), false for faults and None.",
    )

    def from_status(cls, word: int) -> "TileException":  # type: ignore[name-defined]
        """The kind in bits 4 to 7 of a status word; every other bit is ignored."""
        return cls(_qel._tile_exception_from_status(word))

    kind.from_status = classmethod(from_status)  # type: ignore[attr-defined]
    return kind


TileException = _make_tile_exception()
