"""An SMTP sink for the notifier tests, run as `python3 -m aiosmtpd -n -l HOST:PORT -c smtp_sink.FolderHandler
FOLDER`: every message it takes becomes one JSON file in FOLDER, with its envelope, whether it came over TLS,
its headers and its body as Python's e-mail parser reads them."""
import email
import email.policy
import itertools
import json
import os


class FolderHandler:
    def __init__(self, folder):
        self.folder = folder
        self.numbers = itertools.count(1)

    @classmethod
    def from_cli(cls, parser, *args):
        if len(args) != 1:
            parser.error("FolderHandler takes one argument: the folder")
        return cls(args[0])

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content or envelope.content
        message = email.message_from_bytes(raw, policy=email.policy.default)
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": session.ssl is not None,
            "headers": [[name, str(value)] for name, value in message.items()],
            "defects": [repr(d) for d in message.defects],
            "body": message.get_content(),
        }
        number = next(self.numbers)
        partial = os.path.join(self.folder, f".{number}.part")
        with open(partial, "w", encoding="utf-8") as out:
            json.dump(record, out)
        os.rename(partial, os.path.join(self.folder, f"{number:04}.json"))
        return "250 OK"
