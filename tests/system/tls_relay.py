#!/usr/bin/env python3
"""A TLS front for a plain HTTP server on loopback, so a program can be made to speak HTTPS to the
simulator with a certificate chosen by the test.

    tls_relay.py CERT KEY TARGET_PORT

Listens on a free port of 127.0.0.1 (printed as "listening on PORT"), ends TLS with CERT and KEY
and relays the bytes both ways to 127.0.0.1:TARGET_PORT. Runs until killed."""
import socket
import ssl
import sys
import threading


def pump(source, sink):
    try:
        while data := source.recv(65536):
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(context, client, target):
    try:
        secure = context.wrap_socket(client, server_side=True)
    except OSError:  # the client refused the certificate, among others
        client.close()
        return
    with secure, socket.create_connection(("127.0.0.1", target)) as upstream:
        back = threading.Thread(target=pump, args=(upstream, secure), daemon=True)
        back.start()
        pump(secure, upstream)
        back.join()


def main():
    cert, key, target = sys.argv[1], sys.argv[2], int(sys.argv[3])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.create_server(("127.0.0.1", 0))
    print(f"listening on {listener.getsockname()[1]}", flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(context, client, target), daemon=True).start()


if __name__ == "__main__":
    main()
