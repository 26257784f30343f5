"""A real SMTP server on loopback for the mail tests (python3-aiosmtpd).

Usage: smtp_server.py FOLDER

Listens on 127.0.0.1 at a free port, which it writes as one line on its
standard output. Every message accepted is written to FOLDER as N.eml (the
bytes as received) and N.env (the envelope: the sender on the first line,
then one recipient a line), N counting from 1; both are complete before the
server answers 250, so a client that saw the message accepted finds them.
A recipient whose address contains "refuse" is refused with 550.

The server ends when its standard input closes (the test that started it
ends or closes it) and after ten minutes at the latest.
"""

import asyncio
import os
import sys

from aiosmtpd.smtp import SMTP


class Keeper:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if "refuse" in address.lower():
            return "550 5.1.1 Mailbox refused"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, str(self.count))
        with open(base + ".env.part", "w", encoding="utf-8") as f:
            f.write("\n".join([envelope.mail_from] + list(envelope.rcpt_tos)) + "\n")
        with open(base + ".eml.part", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".env.part", base + ".env")
        os.rename(base + ".eml.part", base + ".eml")
        return "250 Message accepted"


async def main():
    folder = sys.argv[1]
    keeper = Keeper(folder)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(keeper, decode_data=False, hostname="localhost"), "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    sys.stdout.write("%d\n" % port)
    sys.stdout.flush()
    closed = loop.run_in_executor(None, sys.stdin.buffer.read)
    try:
        await asyncio.wait_for(closed, timeout=600)
    except asyncio.TimeoutError:
        pass
    server.close()
    await server.wait_closed()


if __name__ == "__main__":
    asyncio.run(main())
    os._exit(0)
