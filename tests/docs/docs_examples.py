#!/usr/bin/python3
"""Runs every request example of docs/api.md against a fresh quick start and compares the replies.

  docs_examples.py API_MD SERVER_BINARY QUICKSTART_USER_SERVICE_BINARY

The examples' format in api.md, which this check reads:

- An example is a fenced `sh` block holding exactly one `curl` command, followed directly by a
  fenced `http` block with the reply it gets. Other lines of the `sh` block (`echo hello >
  hello.txt`) run before it. A `sh` block without `curl` (the one that sets T, J and B) is a setup
  block: it runs before every later example. A `sh` block with a `curl` and no reply block is a
  fault, so no example goes unchecked; `sh` blocks that run other programs (tools/watch-metrics)
  are not examples.
- The reply block shows what `curl -i` prints, so the command has `-i` (or `--include`). It starts
  with the status line, `HTTP/1.1 200 OK`, compared whole. The header lines below it are compared
  (name without regard to case, value exactly), and every header field of the reply must be shown
  but the framing ones that the document leaves out (FRAMING_FIELDS: Content-Length, Date,
  Transfer-Encoding, Connection). A blank line and the body follow when the reply has one.
- A shown body is compared exactly, except for generated values (ids, times, tokens): `...` stands
  for any text. In a JSON body (one that starts with `{` or `[`) both sides are read as JSON and
  compared member by member (the same members, lists of the same length); a string holding `...`
  is a pattern, so `"..."` is any value at all (a number too) and `"2026-...Z"` any text between.
  Any other body is text, compared whole (but for its trailing line ends) with `...` matching any
  run of characters.
- `<!-- docs_examples: NAME=member.member -->` after a reply block sets the shell variable NAME
  for every later example to that member of the reply's JSON (e.g. the id an upload got).

Every example runs in its own bash, in one temporary directory, in document order, against the
one quick start (server and quick-start user service started on free ports for this run):
`127.0.0.1:3006` in the document stands for the server's address. Curl's output options are
taken out (`-i`, `-o FILE`, `-w FORMAT`): the check reads the reply's head and body itself. The
server runs with CONSOLE_URL set (quickstart_run.CONSOLE_URL), as a deployment's would be.
"""

import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quickstart_run  # noqa: E402

DOC_ADDRESS = "127.0.0.1:3006"
# Header fields that curl -i prints and the document's reply blocks leave out.
FRAMING_FIELDS = ("content-length", "date", "transfer-encoding", "connection")
ELLIPSIS = "..."
EXAMPLE_SECONDS = 20

# Runs curl as the example writes it, but with the reply's head and body going to files.
CURL_WRAPPER = r"""
curl() {
  local args=() skip=0 a
  for a in "$@"; do
    if ((skip)); then skip=0; continue; fi
    case $a in
      -o|-w|--output|--write-out) skip=1 ;;
      -i|--include) ;;
      --*) args+=("$a") ;;
      -*i*) [[ $a =~ ^-[A-Za-z]+$ ]] && a=${a//i/}; [ "$a" = - ] || args+=("$a") ;;
      *) args+=("$a") ;;
    esac
  done
  command curl --no-progress-meter --max-time 15 -D "$DOCS_HEAD" -o "$DOCS_BODY" "${args[@]}"
}
"""


class Example:
    def __init__(self, line, command, reply, captures):
        self.line = line          # where the request block starts in the document (1-based)
        self.command = command    # the sh block's text
        self.reply = reply        # the http block's text
        self.captures = captures  # [(NAME, "member.member")]

    def __repr__(self):
        return f"api.md:{self.line}"


def fenced_blocks(markdown):
    """(info, text, first line, last line) of each fenced block, and the comments between them."""
    items = []
    lines = markdown.split("\n")
    i = 0
    while i < len(lines):
        opening = re.match(r"^(```+)\s*(\S*)\s*$", lines[i])
        if opening:
            fence, info, start = opening.group(1), opening.group(2), i
            i += 1
            body = []
            while i < len(lines) and not lines[i].startswith(fence):
                body.append(lines[i])
                i += 1
            items.append(("block", info, "\n".join(body), start + 1))
        else:
            for name, path in re.findall(r"<!--\s*docs_examples:\s*(\w+)=([\w.]+)\s*-->", lines[i]):
                items.append(("capture", name, path, i + 1))
            if lines[i].strip():
                items.append(("text", "", lines[i], i + 1))
        i += 1
    return items


def parse(markdown):
    """The setup blocks, the examples and the faults of the format."""
    setups, examples, faults = [], [], []
    items = fenced_blocks(markdown)
    for k, (kind, info, text, line) in enumerate(items):
        if kind == "capture":
            if examples and examples[-1].reply is not None and _follows(items, examples[-1], k):
                examples[-1].captures.append((info, text))
            else:
                faults.append(f"api.md:{line}: docs_examples comment not after a reply block")
            continue
        if kind != "block" or info != "sh":
            continue
        curls = len(re.findall(r"(?:^|[;&|(])\s*curl\s", text, re.MULTILINE))
        if curls == 0:
            if "vantor-watch-metrics" not in text:
                setups.append((len(examples), text))
            continue
        if curls > 1:
            faults.append(f"api.md:{line}: a request example holds {curls} curl commands, not one")
            continue
        if not re.search(r"(?:^|[;&|(])\s*curl\s(?:[^\n]*\s)?(?:-[A-Za-z]*i[A-Za-z]*|--include)(?:\s|$)", text,
                         re.MULTILINE):
            faults.append(f"api.md:{line}: a curl example without -i, whose reply block shows a status line")
        after = items[k + 1] if k + 1 < len(items) else None
        if after is None or after[0] != "block" or after[1] != "http":
            faults.append(f"api.md:{line}: a curl example without its reply (a fenced http block right after it)")
            continue
        examples.append(Example(line, text, after[2], []))
    return setups, examples, faults


def _follows(items, example, k):
    """Whether item k comes right after the example's reply block (comments and text only between)."""
    for j in range(k - 1, -1, -1):
        if items[j][0] == "block":
            return items[j][3] > example.line and items[j][1] == "http"
    return False


def read_reply(text):
    """(status line, [(name, value)], body or None) of a reply block."""
    head, blank, body = text.partition("\n\n")
    lines = head.split("\n")
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip().lower(), value.strip()))
    return lines[0].strip(), headers, (body.rstrip("\n") if blank else None)


def read_head(raw):
    """(status line, {name: [values]}) of the last head curl wrote (after any 100 Continue)."""
    heads = [h for h in raw.replace("\r\n", "\n").split("\n\n") if h.strip()]
    if not heads:
        return None, {}
    lines = heads[-1].split("\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), []).append(value.strip())
    return lines[0].strip(), fields


def pattern(expected):
    return re.compile(".*".join(re.escape(part) for part in expected.split(ELLIPSIS)), re.DOTALL)


def json_matches(expected, actual, where="body"):
    """Faults of a JSON reply against the shown one ("..." in a string: any text there)."""
    if isinstance(expected, str) and ELLIPSIS in expected:
        if expected == ELLIPSIS or (isinstance(actual, str) and pattern(expected).fullmatch(actual)):
            return []
        return [f"{where}: {json.dumps(actual)} does not match {json.dumps(expected)}"]
    if isinstance(expected, dict) and isinstance(actual, dict):
        faults = [f"{where}: member {key!r} missing" for key in expected if key not in actual]
        faults += [f"{where}: member {key!r} not shown" for key in actual if key not in expected]
        for key in expected:
            if key in actual:
                faults += json_matches(expected[key], actual[key], f"{where}.{key}")
        return faults
    if isinstance(expected, list) and isinstance(actual, list):
        if len(expected) != len(actual):
            return [f"{where}: {len(actual)} items, {len(expected)} shown"]
        faults = []
        for i, (e, a) in enumerate(zip(expected, actual)):
            faults += json_matches(e, a, f"{where}[{i}]")
        return faults
    if expected != actual or type(expected) is not type(actual):
        return [f"{where}: {json.dumps(actual)}, shown {json.dumps(expected)}"]
    return []


def compare(reply_text, status_line, fields, body):
    """Faults of a reply (status line, header fields, body bytes) against the shown reply block."""
    shown_status, shown_headers, shown_body = read_reply(reply_text)
    if status_line is None:
        return ["no reply"]
    faults = []
    if status_line != shown_status:
        faults.append(f"status {status_line!r}, shown {shown_status!r}")
    for name, value in shown_headers:
        values = fields.get(name, [])
        if value not in values:
            faults.append(f"header {name}: {values or 'absent'}, shown {value!r}")
    shown_names = {name for name, _ in shown_headers}
    for name, values in fields.items():
        if name not in shown_names and name not in FRAMING_FIELDS:
            faults.append(f"header {name}: {values} not shown")
    if shown_body is None:
        if body:
            faults.append(f"a body of {len(body)} bytes not shown: {body[:200]!r}")
        return faults
    text = body.decode("utf-8", "replace")
    if shown_body[:1] in ("{", "["):
        try:
            expected = json.loads(shown_body)
        except ValueError as error:
            return faults + [f"the shown body is no JSON: {error}"]
        try:
            actual = json.loads(text)
        except ValueError:
            return faults + [f"body {text[:200]!r} is no JSON, shown {shown_body[:200]!r}"]
        faults += json_matches(expected, actual)
    elif not pattern(shown_body).fullmatch(text.rstrip("\n")):
        faults.append(f"body {text[:300]!r}, shown {shown_body[:300]!r}")
    return faults


def member(document, path):
    for key in path.split("."):
        document = document[key]
    return document


def run_curl(source, workdir):
    """Runs the bash text `source` in `workdir`, its curl commands through CURL_WRAPPER; returns the
    (status line, {name: [values]}) and the body of the last reply, and what bash said."""
    head_file, body_file = os.path.join(workdir, ".head"), os.path.join(workdir, ".body")
    for stale in (head_file, body_file):
        if os.path.exists(stale):
            os.remove(stale)
    env = dict(os.environ, DOCS_HEAD=head_file, DOCS_BODY=body_file)
    try:
        done = subprocess.run(["bash", "-c", CURL_WRAPPER + "\n" + source], cwd=workdir, env=env,
                              capture_output=True, text=True, timeout=EXAMPLE_SECONDS)
        errors = done.stderr.strip()
    except subprocess.TimeoutExpired:
        errors = "timed out"
    raw = open(head_file, encoding="latin-1").read() if os.path.exists(head_file) else ""
    body = open(body_file, "rb").read() if os.path.exists(body_file) else b""
    return read_head(raw), body, errors


def run(markdown, base_address, workdir):
    """Faults of every example against the running server at base_address ("127.0.0.1:PORT")."""
    setups, examples, faults = parse(markdown)
    if not examples:
        faults.append("api.md holds no request examples")
    variables = {}
    for n, example in enumerate(examples):
        script = [text for before, text in setups if before <= n]
        script += [f"{name}={_quote(value)}" for name, value in variables.items()]
        script.append(example.command)
        source = "\n".join(script).replace(DOC_ADDRESS, base_address)
        (status_line, fields), body, errors = run_curl(source, workdir)
        found = compare(example.reply, status_line, fields, body)
        if found and errors:
            found.append(f"bash said: {errors[:300]}")
        faults += [f"{example}: {f}" for f in found]
        for name, path in example.captures:
            try:
                variables[name] = str(member(json.loads(body), path))
            except (ValueError, KeyError, TypeError):
                faults.append(f"{example}: the reply has no {path} for {name}")
    return faults


def _quote(value):
    return "'" + value.replace("'", "'\\''") + "'"


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        markdown = f.read()
    with tempfile.TemporaryDirectory() as workdir:
        return quickstart_run.report(argv[2], argv[3],
                                     lambda quick: run(markdown, f"127.0.0.1:{quick.port}", workdir))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
