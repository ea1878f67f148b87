#!/usr/bin/python3
"""A local mail catcher for a first run without a real SMTP account.

Accepts every message on 127.0.0.1 (AUTH PLAIN with any password, which
the service only sends to a loopback host) and prints it to the terminal,
so the login code can be read there. Never use it as a real mail server.
"""
import asyncio
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


class PrintHandler:
    async def handle_DATA(self, server, session, envelope):
        text = envelope.content.decode("utf-8", errors="replace")
        bar = "=" * 64
        print(f"\n{bar}\nMail for {', '.join(envelope.rcpt_tos)}\n{bar}\n{text}\n{bar}\n", flush=True)
        return "250 Message accepted for delivery"


def accept_any(server, session, envelope, mechanism, auth_data):
    return AuthResult(success=True)


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 2525
    controller = Controller(PrintHandler(), hostname="127.0.0.1", port=port,
                            authenticator=accept_any, auth_require_tls=False)
    controller.start()
    print(f"Development mail catcher on 127.0.0.1:{port}: login mails are printed here.", flush=True)
    try:
        asyncio.new_event_loop().run_forever()
    except KeyboardInterrupt:
        pass
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
