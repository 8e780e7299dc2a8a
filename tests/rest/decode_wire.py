#!/usr/bin/env python3
"""Decodes the form-encoded and multipart bodies that our REST client sent, with Python's own
standard decoders (urllib.parse, email), and checks that the message, the image addresses, the
sticker numbers and the image file come back exactly as they were given.

usage: decode_wire.py PATH_TO_kv_wire_capture
"""
import email.parser
import email.policy
import os
import random
import subprocess
import sys
import tempfile
import urllib.parse

# A message as the component sends it: lines joined by CR LF, the last one included. It holds what
# the encoders must get right: non-ASCII text (Thai, accents, an emoji), "=", a leading ".", a
# trailing space and tab, a line longer than a quoted-printable line, and characters that the
# form encoding must escape.
MESSAGE = "\r\n".join([
    "Hello \u00e9t\u00e9 \u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35 \U0001F600",
    "x=y & a+b ~ 100% ; key: value / path?q=1#frag",
    ".starts with a dot",
    "ends with a space ",
    "ends with a tab\t",
    "L" * 75 + "\u0e01" * 30 + "tail",
    "",
    "after an empty line",
]) + "\r\n"
THUMBNAIL = "https://example.test/\u0e20\u0e32\u0e1e/thumb.jpg?size=240&x=a b"
FULLSIZE = "https://example.test/full.jpg?q=%41~"
PACKAGE_ID, STICKER_ID = "446", "1988"
FILE_NAME = "\u0e23\u0e39\u0e1b cat.PNG"


def fail(what):
    print("FAIL:", what)
    sys.exit(1)


def check(label, got, expected):
    if got != expected:
        fail(f"{label}: got {got!r}, expected {expected!r}")
    print("ok:", label)


def main():
    capture = sys.argv[1]
    rng = random.Random(1234)
    # Binary bytes, with the bytes of line breaks and delimiters among them.
    image = bytes(rng.randrange(256) for _ in range(200_000)) + b"\r\n--\r\n\x00"
    with tempfile.TemporaryDirectory() as work:
        message_file = os.path.join(work, "message.txt")
        with open(message_file, "wb") as f:
            f.write(MESSAGE.encode("utf-8"))
        image_file = os.path.join(work, FILE_NAME)
        with open(image_file, "wb") as f:
            f.write(image)
        subprocess.run([capture, work, message_file, THUMBNAIL, FULLSIZE, PACKAGE_ID, STICKER_ID, image_file],
                       check=True)
        read = lambda name: open(os.path.join(work, name), "rb").read()

        # Form-encoded body.
        check("form content type", read("form.type"), b"application/x-www-form-urlencoded")
        body = read("form.body")
        if not all(c < 128 for c in body):
            fail("form body is not plain ASCII")
        fields = urllib.parse.parse_qsl(body.decode("ascii"), keep_blank_values=True, strict_parsing=True,
                                        encoding="utf-8", errors="strict")
        check("form field names in order", [n for n, _ in fields],
              ["message", "imageThumbnail", "imageFullsize", "stickerPackageId", "stickerId"])
        values = dict(fields)
        check("form message", values["message"], MESSAGE)
        check("form imageThumbnail", values["imageThumbnail"], THUMBNAIL)
        check("form imageFullsize", values["imageFullsize"], FULLSIZE)
        check("form sticker numbers", (values["stickerPackageId"], values["stickerId"]), (PACKAGE_ID, STICKER_ID))

        # Multipart body.
        content_type = read("multipart.type")
        raw = b"Content-Type: " + content_type + b"\r\nMIME-Version: 1.0\r\n\r\n" + read("multipart.body")
        msg = email.parser.BytesParser(policy=email.policy.default).parsebytes(raw)
        if not msg.is_multipart() or msg.defects:
            fail(f"multipart body not parsed cleanly: {msg.defects}")
        parts = list(msg.iter_parts())
        names = [p.get_param("name", header="content-disposition") for p in parts]
        check("multipart part names in order", names,
              ["message", "imageThumbnail", "imageFullsize", "imageFile", "stickerPackageId", "stickerId"])
        texts = {}
        for p in parts:
            name = p.get_param("name", header="content-disposition")
            if name == "imageFile":
                check("file part type", p.get_content_type(), "image/png")
                check("file part encoding", p["Content-Transfer-Encoding"], "binary")
                check("file name", p.get_filename(), FILE_NAME)
                check("file bytes", p.get_payload(decode=True), image)
            else:
                check(f"{name} part type", (p.get_content_type(), p.get_param("charset")), ("text/plain", None))
                check(f"{name} part encoding", p["Content-Transfer-Encoding"], "quoted-printable")
                encoded_lines = p.get_payload(decode=False).splitlines()
                if max(len(line) for line in encoded_lines) > 76:
                    fail(f"{name}: a quoted-printable line is longer than 76 characters")
                texts[name] = p.get_payload(decode=True).decode("utf-8")
        # The CR LF that ends a part's data belongs to the delimiter that follows it, so the
        # message comes back without its final line break.
        check("multipart message", texts["message"], MESSAGE[:-2])
        check("multipart imageThumbnail", texts["imageThumbnail"], THUMBNAIL)
        check("multipart imageFullsize", texts["imageFullsize"], FULLSIZE)
        check("multipart sticker numbers", (texts["stickerPackageId"], texts["stickerId"]), (PACKAGE_ID, STICKER_ID))
    print("all checks passed")


if __name__ == "__main__":
    main()
