#!/usr/bin/env python3
"""Records what a debugger sends to a server: listens on 127.0.0.1:LISTEN,
forwards each connection to 127.0.0.1:TARGET both ways, and writes the bytes
the client sent (one connection per file: OUT, OUT.1, ...). For the fuzz
seeds of the gdb server (gdb-multiarch) and the JTAG port (OpenOCD).
Usage: record_traffic.py LISTEN TARGET OUT"""
import selectors
import socket
import sys


def serve(listen_port: int, target_port: int, out: str) -> None:
    server = socket.create_server(("127.0.0.1", listen_port))
    for n in range(1 << 30):
        client, _ = server.accept()
        upstream = socket.create_connection(("127.0.0.1", target_port))
        for s in (client, upstream):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sel = selectors.DefaultSelector()
        sel.register(client, selectors.EVENT_READ)
        sel.register(upstream, selectors.EVENT_READ)
        with open(out if n == 0 else f"{out}.{n}", "wb") as record:
            done = False
            while not done:
                for key, _ in sel.select():
                    data = key.fileobj.recv(65536)
                    if not data:
                        done = True
                        break
                    if key.fileobj is client:
                        record.write(data)
                        upstream.sendall(data)
                    else:
                        client.sendall(data)
        client.close()
        upstream.close()


if __name__ == "__main__":
    serve(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3])
