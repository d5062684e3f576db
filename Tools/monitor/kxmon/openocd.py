"""OpenOCD's Tcl RPC port: commands out, results back, each ended by 0x1a.

Memory is read with `read_memory`, which OpenOCD carries out through the
MEM-AP (the AHB-AP on the STM32F3) without halting the core.
"""
from __future__ import annotations

import socket

_END = b"\x1a"


class LinkError(Exception):
    pass


class Tcl:
    def __init__(self, port: int, host: str = "127.0.0.1", timeout: float = 10.0):
        try:
            self._sock = socket.create_connection((host, port), timeout=timeout)
        except OSError as e:
            raise LinkError(f"cannot reach OpenOCD on {host}:{port}: {e}") from e
        self._buf = b""

    def close(self):
        try:
            self._sock.close()
        except OSError:
            pass

    def command(self, text: str) -> str:
        try:
            self._sock.sendall(text.encode() + _END)
            while _END not in self._buf:
                chunk = self._sock.recv(1 << 16)
                if not chunk:
                    raise LinkError("OpenOCD closed its Tcl port")
                self._buf += chunk
        except OSError as e:
            raise LinkError(f"OpenOCD's Tcl port: {e}") from e
        reply, _, self._buf = self._buf.partition(_END)
        return reply.decode(errors="replace")

    def read_words(self, *ranges: tuple[int, int]) -> list[list[int]]:
        """32-bit words at (address, count) each, read in one round trip, in order."""
        script = " ".join(
            f"[if {{[catch {{read_memory {a:#x} 32 {n}}} r]}} {{set r ERR}} else {{set r}}] ;"
            for a, n in ranges)
        # One list of results, each range's words separated by ';'.
        reply = self.command(f"return \"{script}\"")
        parts = [p.split() for p in reply.split(";")[:len(ranges)]]
        out = []
        for (a, n), words in zip(ranges, parts):
            if len(words) != n or words[:1] == ["ERR"]:
                raise LinkError(f"the board did not answer a read of {n} words at {a:#010x}")
            try:
                out.append([int(w, 16) for w in words])
            except ValueError:
                raise LinkError(f"OpenOCD answered a read at {a:#010x} with {' '.join(words[:4])}...") from None
        return out


def words_to_bytes(words: list[int]) -> bytes:
    return b"".join(w.to_bytes(4, "little") for w in words)
