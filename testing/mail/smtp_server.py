"""A real SMTP server on loopback for the mail tests (python3-aiosmtpd).

Usage: smtp_server.py FOLDER [--user USER --password PASSWORD]
                       [--require-auth] [--starttls CERTFILE KEYFILE]
                       [--refuse-data] [--silent]

Listens on 127.0.0.1 at a free port, which it writes as one line on its
standard output. Every message accepted is written to FOLDER as N.eml (the
bytes as received), N.env (the envelope: the sender on the first line,
then one recipient a line) and N.session (the user logged in with AUTH on
the first line, empty when none; "tls" or "plain" on the second), N
counting from 1; all are complete before the server answers 250, so a
client that saw the message accepted finds them.
A recipient whose address contains "refuse" is refused with 550.

--user, --password   AUTH is offered and takes this user and password alone.
--require-auth       MAIL before a successful AUTH is refused (530).
--starttls           STARTTLS is offered with this certificate and key, and
                     required before MAIL and AUTH.
--refuse-data        every message is refused after its data (554).
--silent             connections are accepted and never answered.

The server ends when its standard input closes (the test that started it
ends or closes it) and after ten minutes at the latest.
"""

import argparse
import asyncio
import logging
import os
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult


class Keeper:
    def __init__(self, folder, refuse_data):
        self.folder = folder
        self.refuse_data = refuse_data
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if "refuse" in address.lower():
            return "550 5.1.1 Mailbox refused"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.refuse_data:
            return "554 5.6.0 Message refused"
        self.count += 1
        base = os.path.join(self.folder, str(self.count))
        login = getattr(session.auth_data, "login", None) or b""
        login = login.decode("utf-8", "replace")
        with open(base + ".session", "w", encoding="utf-8") as f:
            f.write(login + "\n" + ("tls" if session.ssl is not None else "plain") + "\n")
        with open(base + ".env.part", "w", encoding="utf-8") as f:
            f.write("\n".join([envelope.mail_from] + list(envelope.rcpt_tos)) + "\n")
        with open(base + ".eml.part", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".env.part", base + ".env")
        os.rename(base + ".eml.part", base + ".eml")
        return "250 Message accepted"


def authenticator_for(user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (auth_data.login == user.encode("utf-8")
              and auth_data.password == password.encode("utf-8"))
        if ok:
            return AuthResult(success=True, auth_data=auth_data)
        return AuthResult(success=False, handled=False)
    return authenticate


async def stay_silent(reader, writer):
    await reader.read()
    writer.close()


async def main():
    # The server's complaints (AUTH without TLS, a client that gave up the
    # TLS handshake) are what the tests do on purpose.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.CRITICAL + 1)
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--user")
    parser.add_argument("--password", default="")
    parser.add_argument("--require-auth", action="store_true")
    parser.add_argument("--starttls", nargs=2, metavar=("CERTFILE", "KEYFILE"))
    parser.add_argument("--refuse-data", action="store_true")
    parser.add_argument("--silent", action="store_true")
    args = parser.parse_args()
    keeper = Keeper(args.folder, args.refuse_data)
    options = dict(decode_data=False, hostname="localhost")
    if args.user is not None:
        options["authenticator"] = authenticator_for(args.user, args.password)
    options["auth_required"] = args.require_auth
    # AUTH is offered only after STARTTLS when the server has TLS, and not
    # at all (no TLS ever comes) when it has no user.
    options["auth_require_tls"] = args.starttls is not None or args.user is None
    if args.starttls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.starttls[0], args.starttls[1])
        options["tls_context"] = context
        options["require_starttls"] = True
    loop = asyncio.get_running_loop()
    if args.silent:
        server = await asyncio.start_server(stay_silent, "127.0.0.1", 0)
    else:
        server = await loop.create_server(lambda: SMTP(keeper, **options), "127.0.0.1", 0)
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
