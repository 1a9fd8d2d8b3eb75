"""An SMTP server on a loopback port that keeps every envelope, for tests."""
from aiosmtpd.controller import Controller


class Sink:
    def __init__(self, port):
        sink = self
        self.received = []  # (recipients of the envelope, the message's bytes)

        class Handler:
            async def handle_DATA(self, server, session, envelope):
                sink.received.append((list(envelope.rcpt_tos), envelope.content))
                return "250 OK"

        self.controller = Controller(Handler(), hostname="127.0.0.1", port=port)
        self.controller.start()

    def stop(self):
        self.controller.stop()
