#!/usr/bin/env python3
"""SMTP peer for the send tests, on aiosmtpd.

Listens on port 25 of each --listen address, delivers every accepted message
unchanged (its bytes as received, dot-unstuffed) into the Maildir given by
--maildir, and writes one line per event to --log:
  CONNECT <local address>
  HELO <name> / MAIL <address> / RCPT <address> <code> / DATA <bytes> <code>
  QUIT
Refusals for the fault tests: --refuse-rcpt ADDRESS answers RCPT with 550,
--refuse-data TEXT answers the end of the data with 554 when the message
holds TEXT; with --refuse-once an address is refused at its first RCPT only.
With --hold-data PATH the peer takes each message's data, writes "HOLD" and
keeps its reply back until the file PATH exists (a sender stopped meanwhile
finds its message taken all the same).
"""
import argparse
import asyncio
import os
import signal
import socket
import time

from aiosmtpd.smtp import SMTP


class Events:
    def __init__(self, path):
        self.file = open(path, "a", buffering=1)

    def write(self, line):
        self.file.write(line + "\n")


class Handler:
    def __init__(self, args, events):
        self.args = args
        self.events = events
        self.seq = 0
        self.refused = set()

    async def handle_HELO(self, server, session, envelope, hostname):
        session.host_name = hostname
        self.events.write("HELO " + hostname)
        return "250 qrx-test-smtp"

    async def handle_MAIL(self, server, session, envelope, address, options):
        envelope.mail_from = address
        envelope.mail_options.extend(options)
        self.events.write("MAIL " + address)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        if address in self.args.refuse_rcpt and not (self.args.refuse_once and address in self.refused):
            self.refused.add(address)
            self.events.write("RCPT %s 550" % address)
            return "550 5.1.1 <%s>: Recipient address rejected: User unknown" % address
        envelope.rcpt_tos.append(address)
        self.events.write("RCPT %s 250" % address)
        return "250 OK"

    async def handle_QUIT(self, server, session, envelope):
        self.events.write("QUIT")
        return "221 Bye"

    async def handle_DATA(self, server, session, envelope):
        data = envelope.original_content or b""
        if self.args.hold_data:
            self.events.write("HOLD %d" % len(data))
            while not os.path.exists(self.args.hold_data):
                await asyncio.sleep(0.05)
        if self.args.refuse_data and self.args.refuse_data.encode() in data:
            self.events.write("DATA %d 554" % len(data))
            return "554 5.7.1 Message content rejected"
        if self.args.maildir:
            self.seq += 1
            name = "%d.M%dP%d.qrxsmtp" % (time.time(), self.seq, os.getpid())
            tmp = os.path.join(self.args.maildir, "tmp", name)
            with open(tmp, "wb") as f:
                f.write(data)
            os.rename(tmp, os.path.join(self.args.maildir, "new", name))
        self.events.write("DATA %d 250" % len(data))
        return "250 OK: queued"


class CountingSMTP(SMTP):
    def __init__(self, handler, events, **kwargs):
        super().__init__(handler, **kwargs)
        self.events = events

    def connection_made(self, transport):
        self.events.write("CONNECT " + transport.get_extra_info("sockname")[0])
        super().connection_made(transport)


async def main(args):
    events = Events(args.log)
    handler = Handler(args, events)
    loop = asyncio.get_running_loop()
    servers = []
    for address in args.listen:
        servers.append(await loop.create_server(
            lambda: CountingSMTP(handler, events, hostname="qrx-test-smtp", data_size_limit=None),
            address, 25, family=socket.AF_INET, reuse_address=True))
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    events.write("READY")
    await stop.wait()
    for server in servers:
        server.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", action="append", required=True)
    parser.add_argument("--maildir")
    parser.add_argument("--log", required=True)
    parser.add_argument("--refuse-rcpt", action="append", default=[])
    parser.add_argument("--refuse-data")
    parser.add_argument("--refuse-once", action="store_true")
    parser.add_argument("--hold-data")
    asyncio.run(main(parser.parse_args()))
