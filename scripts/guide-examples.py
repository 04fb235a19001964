#!/usr/bin/python3
"""The operator's guide shows what the server writes, never text typed by hand.

Runs the built server in temporary folders inside a network namespace of its own (the plain
channel; the encrypted channel with PATH, a restart and a record without MAC value; servers
that stop; a day file, a special-number list and a workbook that cannot be used; a
Pelmora.ini with a byte-order mark), sends records with gatewaysim, and turns what the
server wrote into the files of docs/examples/: day files converted from GBK, event-log
lines, the records trees, a workbook row read with xlrd, gatewaysim's reports. Stamps that
differ from run to run (times and dates of today, the sender's port, latencies, the
temporary folders) become placeholders. scripts/test.sh runs the check.

Each guide (docs/guide.*.md) holds every example in a fenced block after a marker line
"<!-- example: NAME -->". Without options the script fails when a block or a file of
docs/examples/ differs from what the server writes now; with --update it rewrites them.

Usage: scripts/guide-examples.py [--update]   (PELMORA_BUILD=folder, default build)
"""
import datetime
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zoneinfo

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
DOCS = os.path.join(ROOT, "docs")
EXAMPLES = os.path.join(DOCS, "examples")
GUIDES = ["guide.en.md", "guide.zh.md"]
NAMESPACE_MARK = "PELMORA_GUIDE_NAMESPACE"
# Record times are local; a zone without daylight saving keeps the end times stable.
SERVER_ZONE = "Asia/Shanghai"
PASSPHRASE = "MoxLanTevri"
# What the temporary folders are called in the guide.
SHOWN_FOLDER = "/opt/pelmora"
SHOWN_PATH = "/srv/cdr"

MARKER = re.compile(r"^<!-- example: ([a-z0-9-]+) -->$")

PLAIN_RECORDS = [
    # A local call, the README's record.
    "RECORD:ID=12&RID=8812-1&CALL=1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678"
    "&TIME-S=171101080509&DURATION=65&ROUTE=IP&Reserve=0&TRUNKN=1&MAC=02:00:00:01:02:03",
    # An incoming domestic long-distance call: the calling number decides.
    "RECORD:ID=13&RID=8813-1&CALL=1&ACCOUNT=8002&TYPE=IN&CPN=01087654321&CDPN=8002"
    "&TIME-S=171101093012&DURATION=300&ROUTE=IP&Reserve=0&TRUNKN=2&MAC=02:00:00:01:02:03",
    # A special-service number from tele.ini.
    "RECORD:ID=14&RID=8814-1&CALL=1&ACCOUNT=8003&TYPE=OU&CPN=8003&CDPN=110"
    "&TIME-S=171101101500&DURATION=42&ROUTE=IP&Reserve=0&TRUNKN=1&MAC=02:00:00:01:02:03",
    # An international call.
    "RECORD:ID=15&RID=8815-1&CALL=1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=0085212345678"
    "&TIME-S=171101113000&DURATION=1260&ROUTE=IP&Reserve=0&TRUNKN=1&MAC=02:00:00:01:02:03",
    # An internal call.
    "RECORD:ID=16&RID=8816-1&CALL=1&ACCOUNT=8004&TYPE=OU&CPN=8004&CDPN=8005"
    "&TIME-S=171101120000&DURATION=30&ROUTE=IC&Reserve=0&TRUNKN=0&MAC=02:00:00:01:02:03",
]

# One call of three segments in one datagram.
ENCRYPTED_CALL = "\n".join(
    "RECORD:ID=%d&RID=9001-%d&CALL=1&ACCOUNT=8006&TYPE=OU&CPN=8006&CDPN=02087654321"
    "&TIME-S=%s&DURATION=%d&ROUTE=IP&Reserve=0&TRUNKN=%d&MAC=02:00:00:0a:0b:0c" % segment
    for segment in [
        (21, 1, "171101140000", 120, 1),
        (22, 2, "171101140200", 45, 2),
        (23, 3, "171101140245", 600, 1),
    ])

# A record without a MAC value: its start is TIME=mm-dd hh:mm:ss, and it goes to a workbook.
WORKBOOK_RECORD = ("RECORD:ID=31&RID=9101-1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678"
                   "&TIME=11-01 08:05:09&DURATION=3725&ROUTE=IP")


def fail(message):
    print("guide examples: " + message, file=sys.stderr)
    sys.exit(1)


def enter_namespace():
    """Port 1809 is shared with other runs on this machine: ours get a loopback of their own."""
    if os.environ.get(NAMESPACE_MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, **{NAMESPACE_MARK: "1"})
    unshare = ["unshare", "-n"] if os.getuid() == 0 else ["unshare", "-r", "-n"]
    os.execvpe("unshare", unshare + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
               env)


class Server:
    started = []

    def __init__(self, folder, binary):
        self.folder = folder
        self.process = subprocess.Popen([os.path.join(folder, os.path.basename(binary))],
                                        cwd=folder, env=dict(os.environ, TZ=SERVER_ZONE),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        Server.started.append(self)

    def wait(self):
        """For a server that ends by itself."""
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            fail("%s was expected to stop by itself" % self.folder)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait()

    @classmethod
    def stop_all(cls):
        for server in cls.started:
            server.stop()


class Run:
    def __init__(self, build, work):
        self.server_binary = os.path.join(build, "server", "pelmora")
        self.gatewaysim = os.path.join(build, "tools", "gatewaysim", "gatewaysim")
        for program in (self.server_binary, self.gatewaysim):
            if not os.access(program, os.X_OK):
                fail("%s is missing: build first (cmake --build %s)" % (program, build))
        self.work = work
        # The server's today, in its zone, names the log and today's day files.
        self.today = datetime.datetime.now(zoneinfo.ZoneInfo(SERVER_ZONE)).date()

    def install(self, name, ini_lines):
        folder = os.path.join(self.work, name)
        os.makedirs(folder)
        shutil.copy2(self.server_binary, folder)
        self.install_ini(folder, ini_lines)
        return folder

    @staticmethod
    def install_ini(folder, ini_lines):
        with open(os.path.join(folder, "Pelmora.ini"), "wb") as ini:
            ini.write("".join(line + "\r\n" for line in ini_lines).encode("ascii"))
        # The file holds secrets: the server's account alone reads it, as the guide says.
        os.chmod(os.path.join(folder, "Pelmora.ini"), 0o600)

    def send(self, *arguments):
        """One gatewaysim run that must be acknowledged at its first try; the summary."""
        command = [self.gatewaysim, "--timeout-ms", "5000", "--quiet"] + list(arguments)
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            fail("no acknowledgement for %s: %s" % (arguments, result.stdout + result.stderr))
        return result.stdout.strip()

    def send_unanswered(self, *arguments):
        """One gatewaysim run whose record the server does not acknowledge; the summary."""
        command = [self.gatewaysim, "--timeout-ms", "1000", "--retries", "0", "--quiet"]
        result = subprocess.run(command + list(arguments), capture_output=True, text=True)
        if result.returncode != 1:
            fail("expected no acknowledgement for %s: %s" % (arguments, result.stdout))
        return result.stdout.strip()

    def wait_for_port(self):
        for _ in range(80):
            probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                probe.bind(("127.0.0.1", 1809))
            except OSError:
                return
            finally:
                probe.close()
            time.sleep(0.1)
        fail("the server did not bind UDP port 1809")

    def datagram(self, payload):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            sender.sendto(payload, ("127.0.0.1", 1809))

    def wait_for_log(self, folder, text):
        """Until the event log of today holds `text`: what follows must come after it."""
        path = os.path.join(folder, "log", self.today.strftime("%Y%m%d.log"))
        for _ in range(100):
            if os.path.exists(path) and text in open(path, "rb").read():
                return
            time.sleep(0.1)
        fail("%s never reached the event log" % text)


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode("gbk").replace("\r\n", "\n")


# The text of a datagram deciphered under another passphrase: bytes without meaning, which
# may hold line breaks of their own. It is followed by the stop's totals and stop line, then
# the restart's start line.
STAMP = rb"\d{4}-\d\d-\d\d   \d\d:\d\d:\d\d   "
GARBLED = re.compile(rb"(unknown message 127\.0\.0\.1:\d+ \[).*?(\]\r\n)"
                     rb"(?=(?:" + STAMP + rb"totals today: [^\r\n]*\r\n)?"
                     rb"(?:" + STAMP + rb"Pelmora stop [^\r\n]*\r\n)?"
                     + STAMP + rb"Pelmora startup)", re.S)


def read_log(path):
    with open(path, "rb") as f:
        raw = f.read()
    raw, count = GARBLED.subn(rb"\1(the deciphered datagram: bytes without meaning)\2", raw)
    if count != 1:
        fail("the datagram under another passphrase left no unknown-message line in %s" % path)
    return raw.decode("gbk").replace("\r\n", "\n")


def normalise(text, folders, today):
    for real, shown in folders:
        text = text.replace(real, shown)
    text = re.sub(r"^\d{4}-\d\d-\d\d   \d\d:\d\d:\d\d   ", "YYYY-MM-DD   hh:mm:ss   ", text,
                  flags=re.M)
    # The day's totals come every five minutes of the clock as well: a run that happens to
    # cross such a moment shows one more line. Only the one before a stop line is the run's.
    text = re.sub(r"^YYYY-MM-DD   hh:mm:ss   totals today: [^\n]*\n"
                  r"(?!YYYY-MM-DD   hh:mm:ss   Pelmora stop)", "", text, flags=re.M)
    text = re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:PORT", text)
    text = re.sub(r"\b(p50|p99|max) \d+\.\d+ ms", r"\1 N.NNN ms", text)
    # A combined record without start time ends on the day it arrived.
    text = re.sub(r"TIME-E=%s(\d{6})" % today.strftime("%y%m%d"), r"TIME-E=yymmdd\1", text)
    text = text.replace(today.strftime("CDR_%Y_%m_%d"), "CDR_YYYY_MM_DD")
    text = text.replace(today.strftime("%Y%m%d.log"), "YYYYMMDD.log")
    text = re.sub(r"\b%d(\d\d)\.xls\b" % today.year, r"YYYY\1.xls", text)
    return text.rstrip("\n") + "\n"


def tree(folder):
    lines = []
    for base, folders, files in os.walk(folder):
        folders.sort()
        relative = os.path.relpath(base, os.path.dirname(folder))
        lines.append(relative + "/")
        for name in sorted(files):
            size = os.path.getsize(os.path.join(base, name))
            lines.append("%s/%s  (%s)" % (relative, name,
                                          "empty" if size == 0 else "%d bytes" % size))
    return "\n".join(lines)


def workbook_rows(path):
    import xlrd  # Debian's python3-xlrd

    book = xlrd.open_workbook(path)
    lines = []
    for sheet in book.sheets():
        lines.append("sheet %s" % sheet.name)
        for row in range(sheet.nrows):
            lines.append(" | ".join(str(cell) for cell in sheet.row_values(row)))
    return "\n".join(lines)


def make_examples(build):
    examples = {}
    with tempfile.TemporaryDirectory(prefix="pelmora-guide-") as work:
        run = Run(build, work)

        # The plain channel: five calls, a copy, an unknown message, a second server.
        plain = run.install("plain", ["AREACODE=0755", "ENCRYPT=0"])
        folders = [(plain, SHOWN_FOLDER)]
        examples["ini-plain"] = read_text(os.path.join(plain, "Pelmora.ini"))
        server = Server(plain, run.server_binary)
        try:
            run.wait_for_port()
            for record in PLAIN_RECORDS:
                run.send("--record", record)
            examples["sim-plain"] = run.send("--record", PLAIN_RECORDS[0])
            run.datagram(b"HELLO 1809")
            run.wait_for_log(plain, b"[HELLO 1809]")
            Server(plain, run.server_binary).wait()
            # Encrypted servers that stop: one without a passphrase, one that finds the port
            # taken by the plain server.
            second = run.install("second", ["AREACODE=0755"])
            Server(second, run.server_binary).wait()
            run.install_ini(second, ["AREACODE=0755", "CRYPTKEY=" + PASSPHRASE])
            Server(second, run.server_binary).wait()
            stop_log = read_text(os.path.join(second, "log", run.today.strftime("%Y%m%d.log")))
        finally:
            server.stop()
        device = os.path.join(plain, "rec", "02-00-00-01-02-03")
        examples["plain-new-txt"] = read_text(os.path.join(device, "new", "CDR_2017_11_01.txt"))
        examples["plain-new-csv"] = read_text(os.path.join(device, "new", "CDR_2017_11_01.csv"))
        examples["plain-old-txt"] = read_text(os.path.join(device, "old", "CDR_2017_11_01.txt"))
        examples["plain-log"] = read_text(
            os.path.join(plain, "log", run.today.strftime("%Y%m%d.log")))
        examples["plain-tree"] = tree(os.path.join(plain, "rec"))
        with open(os.path.join(plain, "tele.ini"), "rb") as f:
            entries = f.read().decode("ascii").split("\r\n")[:-1]
        examples["tele-ini"] = "\n".join(entries[:8] + ["..."] + entries[-9:])
        for name in list(examples):
            examples[name] = normalise(examples[name], folders, run.today)
        examples["stop-log"] = normalise(stop_log, [(second, SHOWN_FOLDER)], run.today)

        # A day file that cannot be written: a file stands where the old folder belongs.
        # Then tele.ini goes away while a special-service number is called, and comes back.
        unwritable = run.install("unwritable", ["AREACODE=0755", "ENCRYPT=0"])
        os.makedirs(os.path.join(unwritable, "rec", "02-00-00-01-02-04"))
        open(os.path.join(unwritable, "rec", "02-00-00-01-02-04", "old"), "w").close()
        tele = os.path.join(unwritable, "tele.ini")
        server = Server(unwritable, run.server_binary)
        try:
            run.wait_for_port()
            run.send("--record", PLAIN_RECORDS[0].replace("01:02:03", "01:02:04"))
            os.rename(tele, tele + ".saved")
            run.send("--record", PLAIN_RECORDS[2])
            os.rename(tele + ".saved", tele)
            run.send("--record", PLAIN_RECORDS[2].replace("8814-1", "8817-1"))
        finally:
            server.stop()
        log = read_text(os.path.join(unwritable, "log", run.today.strftime("%Y%m%d.log")))
        for name, mark in [("unwritten-log", "record not written"), ("tele-log", "tele.ini")]:
            lines = [line for line in log.split("\n") if mark in line]
            if not lines:
                fail("no line with %s in the event log" % mark)
            examples[name] = normalise("\n".join(lines), [(unwritable, SHOWN_FOLDER)], run.today)
        examples["tele-new-txt"] = normalise(
            read_text(os.path.join(unwritable, "rec", "02-00-00-01-02-03", "new",
                                   "CDR_2017_11_01.txt")), [], run.today)

        # The encrypted channel with PATH: a call of three segments, a record without a MAC
        # value, a datagram under another passphrase; then a restart.
        cdr = os.path.join(work, "encrypted", "cdr")
        encrypted = run.install(
            "encrypted", ["AREACODE=0755", "ENCRYPT=1", "CRYPTKEY=" + PASSPHRASE, "PATH=" + cdr])
        folders = [(cdr, SHOWN_PATH), (encrypted, SHOWN_FOLDER)]
        encrypted_examples = {"ini-encrypted": read_text(os.path.join(encrypted, "Pelmora.ini"))}
        server = Server(encrypted, run.server_binary)
        try:
            run.wait_for_port()
            encrypted_examples["sim-encrypted"] = run.send("--key", PASSPHRASE, "--record",
                                                           ENCRYPTED_CALL)
            encrypted_examples["sim-no-mac"] = run.send("--key", PASSPHRASE, "--record",
                                                        WORKBOOK_RECORD)
            encrypted_examples["sim-wrong-key"] = run.send_unanswered(
                "--key", "NotThePassphrase", "--record", ENCRYPTED_CALL.split("\n")[0])
            run.wait_for_log(encrypted, b"unknown message")
        finally:
            server.stop()
        device = os.path.join(cdr, "02-00-00-0a-0b-0c")
        encrypted_examples["enc-new-txt"] = read_text(
            os.path.join(device, "new", "CDR_2017_11_01.txt"))
        encrypted_examples["enc-new-csv"] = read_text(
            os.path.join(device, "new", "CDR_2017_11_01.csv"))
        encrypted_examples["enc-old-txt"] = read_text(
            os.path.join(device, "old", "CDR_2017_11_01.txt"))
        workbooks = os.path.join(encrypted, "rec", "xls")
        books = sorted(os.listdir(workbooks)) if os.path.isdir(workbooks) else []
        if len(books) != 1:
            fail("expected one workbook under rec/xls, found %s" % books)
        encrypted_examples["workbook-row"] = "%s\n%s" % (
            os.path.join(SHOWN_FOLDER, "rec", "xls", books[0]),
            workbook_rows(os.path.join(workbooks, books[0])))
        # Started again, the server makes an empty file of today in each folder under PATH,
        # and answers a call that a gateway sends once more, seconds later, without filing it
        # again.
        server = Server(encrypted, run.server_binary)
        try:
            run.wait_for_port()
            run.send("--key", PASSPHRASE, "--record", ENCRYPTED_CALL)
        finally:
            server.stop()
        encrypted_examples["enc-old-after-restart"] = read_text(
            os.path.join(device, "old", "CDR_2017_11_01.txt"))
        # A workbook the server cannot read: the record's text is kept in the event log, and
        # the record is answered.
        damaged = run.install("damaged", ["AREACODE=0755", "CRYPTKEY=" + PASSPHRASE])
        os.makedirs(os.path.join(damaged, "rec", "xls"))
        with open(os.path.join(damaged, "rec", "xls", "%d11.xls" % run.today.year), "wb") as f:
            f.write(b"not a workbook\r\n")
        server = Server(damaged, run.server_binary)
        try:
            run.wait_for_port()
            run.send("--key", PASSPHRASE, "--record", WORKBOOK_RECORD)
        finally:
            server.stop()
        log = read_text(os.path.join(damaged, "log", run.today.strftime("%Y%m%d.log")))
        lines = [line for line in log.split("\n") if "ERROR" in line or "not written" in line]
        if not lines:
            fail("the damaged workbook left no line in the event log")
        examples["workbook-error-log"] = normalise("\n".join(lines), [(damaged, SHOWN_FOLDER)],
                                                   run.today)

        encrypted_examples["enc-log"] = read_log(
            os.path.join(encrypted, "log", run.today.strftime("%Y%m%d.log")))
        encrypted_examples["enc-tree"] = tree(cdr) + "\n" + tree(os.path.join(encrypted, "rec"))
        for name, text in encrypted_examples.items():
            examples[name] = normalise(text, folders, run.today)

        # Pelmora.ini saved by an editor as UTF-8 with a byte-order mark.
        marked = run.install("marked", [])
        with open(os.path.join(marked, "Pelmora.ini"), "wb") as ini:
            ini.write(b"\xef\xbb\xbfAREACODE=0755\r\nENCRYPT=0\r\n")
        os.chmod(os.path.join(marked, "Pelmora.ini"), 0o600)
        server = Server(marked, run.server_binary)
        try:
            run.wait_for_log(marked, b"areacode:")
        finally:
            server.stop()
        log = read_text(os.path.join(marked, "log", run.today.strftime("%Y%m%d.log")))
        examples["marked-ini-log"] = normalise(
            "\n".join(line for line in log.split("\n") if "areacode:" in line), [], run.today)
    return examples


def guide_blocks(lines):
    """(name, first line, end line) of every example block of a guide's lines."""
    blocks = []
    for number, line in enumerate(lines):
        match = MARKER.match(line)
        if not match:
            continue
        start = number + 1
        if start >= len(lines) or not lines[start].startswith("```"):
            fail("the marker of %s on line %d has no fenced block after it" %
                 (match.group(1), number + 1))
        end = start + 1
        while end < len(lines) and lines[end] != "```":
            end += 1
        if end == len(lines):
            fail("the block of %s on line %d is not closed" % (match.group(1), number + 1))
        blocks.append((match.group(1), start + 1, end))
    return blocks


def main():
    update = sys.argv[1:] == ["--update"]
    if sys.argv[1:] and not update:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        sys.exit(2)
    enter_namespace()
    build = os.path.join(ROOT, os.environ.get("PELMORA_BUILD", "build"))
    try:
        examples = make_examples(build)
    finally:
        Server.stop_all()

    differences = []
    if update:
        shutil.rmtree(EXAMPLES, ignore_errors=True)
        os.makedirs(EXAMPLES)
    for name, text in sorted(examples.items()):
        path = os.path.join(EXAMPLES, name + ".txt")
        if update:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        elif not os.path.exists(path) or open(path, encoding="utf-8").read() != text:
            differences.append("docs/examples/%s.txt" % name)
    if not update:
        kept = {f[:-4] for f in os.listdir(EXAMPLES) if f.endswith(".txt")}
        differences += ["docs/examples/%s.txt (no longer made)" % n for n in kept - set(examples)]

    for guide in GUIDES:
        path = os.path.join(DOCS, guide)
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        blocks = guide_blocks(lines)
        shown = {name for name, _, _ in blocks}
        for name in sorted(set(examples) - shown):
            differences.append("%s: example %s is missing" % (guide, name))
        for name, first, end in reversed(blocks):
            if name not in examples:
                fail("%s: no example is called %s" % (guide, name))
            wanted = examples[name].rstrip("\n").split("\n")
            if lines[first:end] != wanted:
                if update:
                    lines[first:end] = wanted
                else:
                    differences.append("%s: the block of %s (line %d)" % (guide, name, first))
        if update:
            with open(path, "w", encoding="utf-8") as f:
                f.write("\n".join(lines))

    if differences:
        fail("what the server writes differs from the guide:\n  " + "\n  ".join(differences) +
             "\nCheck the change, then run scripts/guide-examples.py --update")
    print("guide examples: %s" % ("updated" if update else "the guides show what the server writes"))


if __name__ == "__main__":
    main()
