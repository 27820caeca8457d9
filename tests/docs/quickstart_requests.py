#!/usr/bin/python3
"""Runs the requests that scripts/quickstart prints to try against a fresh quick start, in the
order printed, as a newcomer pastes them: each must get a 2xx reply. A word that stands for a value
of an earlier reply (FILE_ID, TOKEN, ...) is replaced by that value. The requests must also hold
what the README promises of them: a create, a list and an update of a team and of a lambda; and,
run in a directory that stands for the newcomer's working tree, they must write nothing there.

  quickstart_requests.py QUICKSTART_SCRIPT SERVER_BINARY QUICKSTART_USER_SERVICE_BINARY

The printed text is the script's `cat <<MSG` block, its variables set as the script sets them
($base to the quick start's /v1, $upload to a file in a directory of the check's own, as the
script's is in a temporary directory of its own); its requests are the lines that run curl.
"""

import json
import os
import re
import shlex
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import docs_examples  # noqa: E402
import quickstart_run  # noqa: E402

# The words of the printed text that stand for a value of an earlier reply: the request whose reply
# gives them (method and path), and where in its JSON.
PLACEHOLDERS = {
    "FILE_ID": (("POST", "/v1/fileUpload"), "fileInfo.id"),
    "TOKEN": (("POST", "/v1/tokenAuth"), "token"),
    "REFRESH_TOKEN": (("POST", "/v1/tokenAuth"), "refresh_token"),
    "INVITE_ID": (("POST", "/v1/invites"), "invite.id"),
}
PLACEHOLDER = re.compile(r"\b(" + "|".join(PLACEHOLDERS) + r")\b")
# What the README says the printed requests do: a create, a list and an update of these.
PROMISED = ("teams", "lambdas")
# What run_curl leaves in the directory it runs in.
RUN_CURL_FILES = {".head", ".body"}


def printed_requests(script, run_time):
    """The curl lines that the script prints, its variables replaced: those the script sets as it
    runs by `run_time` ({"base": ..., "upload": ...}), the others as the script sets them."""
    printed = re.search(r"^cat <<MSG\n(.*?)^MSG$", script, re.DOTALL | re.MULTILINE)
    if not printed:
        return None
    variables = dict(re.findall(r"^(\w+)=\"(.*)\"$", script, re.MULTILINE))
    variables.update(run_time)
    text = re.sub(r"\$(\w+)", lambda m: variables.get(m.group(1), m.group(0)), printed.group(1))
    return [line.strip() for line in text.split("\n") if re.search(r"(?:^|&&)\s*curl\s", line.strip())]


def method_and_path(command):
    """The request's method and the path of its URL."""
    explicit = re.search(r"-X\s+(\w+)", command)
    method = explicit.group(1) if explicit else "POST" if re.search(r"\s(?:-d|-F)\s", command) else "GET"
    url = re.search(r"https?://[^/\s]+(/\S*)", command)
    return method, url.group(1) if url else ""


def missing_promises(commands):
    """The promised requests (create, list, update of each of PROMISED) that none of `commands` makes."""
    made = [method_and_path(command) for command in commands]
    missing = []
    for collection in PROMISED:
        for what, method, path in (("create", "POST", rf"/v1/{collection}"), ("list", "GET", rf"/v1/{collection}"),
                                   ("update", "PUT", rf"/v1/{collection}/[^/]+")):
            if not any(m == method and re.fullmatch(path, p) for m, p in made):
                missing.append(f"no {what} of {collection} ({method} {path})")
    return missing


def run(commands, workdir):
    """Faults of the printed requests, run in order in `workdir` against the quick start they name."""
    faults = missing_promises(commands)
    values = {}
    for command in commands:
        # Run as it stands, an unset variable would be empty: $upload would name /hello.txt.
        unset = re.findall(r"\$\w+", command)
        if unset:
            faults.append(f"{command}: {', '.join(unset)} not set by the check")
            continue
        unknown = [word for word in PLACEHOLDER.findall(command) if word not in values]
        if unknown:
            faults.append(f"{command}: {', '.join(unknown)} before the reply that gives it")
            continue
        request = PLACEHOLDER.sub(lambda m: values[m.group(1)], command)
        (status_line, _), body, errors = docs_examples.run_curl(request, workdir)
        if not status_line or not re.match(r"HTTP/1\.1 2\d\d ", status_line):
            faults.append(f"{request}: {status_line or errors or 'no reply'} {body[:200]!r}")
            continue
        for word, (source, path) in PLACEHOLDERS.items():
            if source == method_and_path(command):
                try:
                    values[word] = str(docs_examples.member(json.loads(body), path))
                except (ValueError, KeyError, TypeError):
                    faults.append(f"{request}: the reply has no {path} for {word}")
    written = sorted(set(os.listdir(workdir)) - RUN_CURL_FILES)
    if written:
        faults.append(f"the requests wrote {', '.join(written)} into the directory they were run in")
    return faults


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        script = f.read()

    def check(quick):
        with tempfile.TemporaryDirectory() as workdir, tempfile.TemporaryDirectory() as files:
            upload = shlex.quote(os.path.join(files, "hello.txt"))
            commands = printed_requests(script, {"base": quick.base + "/v1", "upload": upload})
            if not commands:
                return [f"{argv[1]} prints no requests (no cat <<MSG block with curl lines)"]
            return run(commands, workdir)

    return quickstart_run.report(argv[2], argv[3], check)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
