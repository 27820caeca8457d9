#!/usr/bin/python3
"""The examples check finds the faults it is there for: broken copies of docs/api.md are refused by
its reader, and replies that differ from the shown ones in each way are refused by its comparison;
the document as checked in reads without a fault.

  docs_examples_test.py API_MD QUICKSTART_SCRIPT
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import docs_examples  # noqa: E402

MARKDOWN = None
QUICKSTART = None

TEAM = '{"team":{"id":"docs-team","name":"Docs","createdAt":"2026-...Z","memberAccountIds":["a1"]}}'
TEAM_REPLY = "HTTP/1.1 200 OK\nContent-Type: application/json\n\n" + TEAM
JSON_HEAD = {"content-type": ["application/json"]}

# (name, shown reply, status line, header fields, body, the fault expected or None for a match)
REPLIES = [
    ("the same reply", TEAM_REPLY, "HTTP/1.1 200 OK", JSON_HEAD,
     '{"team":{"id":"docs-team","name":"Docs","createdAt":"2026-12-13T21:00:00Z","memberAccountIds":["a1"]}}',
     None),
    ("another status", TEAM_REPLY, "HTTP/1.1 500 Internal Server Error", {}, "Already exists", "status"),
    ("another reason phrase", "HTTP/1.1 400 Bad Request", "HTTP/1.1 400 Handshake error", {}, "", "status"),
    ("no reply at all", TEAM_REPLY, None, {}, "", "no reply"),
    ("a shown header missing", TEAM_REPLY, "HTTP/1.1 200 OK", {}, TEAM.replace("...", "1"), "header content-type"),
    ("a shown header with another value", "HTTP/1.1 302 Found\nLocation: https://c/register?invite=1",
     "HTTP/1.1 302 Found", {"location": ["https://c/app/register?invite=1"]}, "", "header location"),
    ("a member with another value", TEAM_REPLY, "HTTP/1.1 200 OK", JSON_HEAD,
     '{"team":{"id":"other","name":"Docs","createdAt":"2026-12-13T21:00:00Z","memberAccountIds":["a1"]}}',
     "body.team.id"),
    ("a member missing", TEAM_REPLY, "HTTP/1.1 200 OK", JSON_HEAD,
     '{"team":{"id":"docs-team","name":"Docs","memberAccountIds":["a1"]}}', "member 'createdAt' missing"),
    ("a member not shown", TEAM_REPLY, "HTTP/1.1 200 OK", JSON_HEAD,
     '{"team":{"id":"docs-team","name":"Docs","createdAt":"2026-12-13T21:00:00Z","memberAccountIds":["a1"],'
     '"ownerAccountId":"x"}}', "member 'ownerAccountId' not shown"),
    ("a pattern not matched", TEAM_REPLY, "HTTP/1.1 200 OK", JSON_HEAD,
     '{"team":{"id":"docs-team","name":"Docs","createdAt":"yesterday","memberAccountIds":["a1"]}}',
     "body.team.createdAt"),
    ("a list of another length", TEAM_REPLY, "HTTP/1.1 200 OK", JSON_HEAD,
     '{"team":{"id":"docs-team","name":"Docs","createdAt":"2026-12-13T21:00:00Z","memberAccountIds":[]}}',
     "0 items, 1 shown"),
    ("a number for a text", 'HTTP/1.1 200 OK\n\n{"length":"6"}', "HTTP/1.1 200 OK", {}, '{"length":6}',
     "body.length"),
    ("any value where ... stands alone", 'HTTP/1.1 200 OK\n\n{"length":"..."}', "HTTP/1.1 200 OK", {},
     '{"length":6}', None),
    ("a text body that differs", "HTTP/1.1 400 Bad Request\n\nContent type error", "HTTP/1.1 400 Bad Request", {},
     "Json deserialize error: x", "body"),
    ("a text body matched by a pattern", "HTTP/1.1 400 Bad Request\n\nJson deserialize error: ... column 9",
     "HTTP/1.1 400 Bad Request", {}, "Json deserialize error: missing field `team` at line 1 column 9", None),
    ("a text where JSON is shown", TEAM_REPLY, "HTTP/1.1 200 OK", JSON_HEAD, "Not found", "is no JSON"),
    ("no body shown where there is none", "HTTP/1.1 204 No Content", "HTTP/1.1 204 No Content", {}, "", None),
    ("a body not shown", "HTTP/1.1 200 OK\nContent-Type: application/json", "HTTP/1.1 200 OK", JSON_HEAD,
     TEAM.replace("...", "1"), "not shown"),
    ("a header not shown", "HTTP/1.1 200 OK\n\n" + TEAM, "HTTP/1.1 200 OK", JSON_HEAD, TEAM.replace("...", "1"),
     "header content-type: ['application/json'] not shown"),
    ("framing headers need not be shown", TEAM_REPLY, "HTTP/1.1 200 OK",
     {**JSON_HEAD, "content-length": ["120"], "date": ["Mon, 14 Dec 2026 03:00:00 GMT"], "connection": ["close"]},
     TEAM.replace("...", "1"), None),
]


def broken(old, new):
    assert old in MARKDOWN, old
    return MARKDOWN.replace(old, new, 1)


class DocsExamples(unittest.TestCase):
    def test_the_document_reads(self):
        setups, examples, faults = docs_examples.parse(MARKDOWN)
        self.assertEqual(faults, [])
        self.assertGreater(len(examples), 20)
        self.assertTrue(setups)
        for example in examples:
            self.assertRegex(example.reply, r"^HTTP/1\.1 \d{3} ", example)

    def test_the_ids_meet_none_that_the_quick_start_prints(self):
        # The quick start prints requests to try; the examples must not fail when run after them.
        def ids(text):
            return set(re.findall(r'"(?:id|\w+Id)":"([^"]+)"', text)) | set(re.findall(r"(?:/v1|\$B|\$base)/\w+/([\w-]+)", text))
        printed = ids(QUICKSTART)
        self.assertTrue(printed)
        self.assertEqual(ids(MARKDOWN) & printed, set())

    def test_each_reply_fault_is_found(self):
        for name, shown, status_line, fields, body, expected in REPLIES:
            with self.subTest(name):
                faults = docs_examples.compare(shown, status_line, fields, body.encode())
                if expected is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertTrue(any(expected in f for f in faults), f"{expected!r} not in {faults}")

    def test_each_format_fault_is_found(self):
        first = docs_examples.parse(MARKDOWN)[1][0]
        reply_block = "```http\n" + first.reply + "\n```"
        cases = [
            ("an example without its reply", broken(reply_block, ""), "without its reply"),
            ("text between an example and its reply", broken(reply_block, "Its reply:\n\n" + reply_block),
             "without its reply"),
            ("two requests in one example", broken(first.command, first.command + "\n" + first.command),
             "2 curl commands"),
            ("a capture after no reply", broken("# The REST interface", "<!-- docs_examples: X=a.b -->"),
             "not after a reply block"),
            ("a request that does not print its head", broken(first.command, first.command.replace("-i ", "-s ", 1)),
             "without -i"),
        ]
        for name, markdown, expected in cases:
            with self.subTest(name):
                faults = docs_examples.parse(markdown)[2]
                self.assertTrue(any(expected in f for f in faults), f"{expected!r} not in {faults}")

    def test_a_changed_expectation_of_the_document_is_found(self):
        # Each example compared with the reply its own block shows passes; the same reply against a
        # copy whose example shows another status or body does not.
        examples = docs_examples.parse(MARKDOWN)[1]
        with_body = [e for e in examples if docs_examples.read_reply(e.reply)[2]]
        self.assertTrue(with_body)
        for example in with_body:
            status_line, headers, body = docs_examples.read_reply(example.reply)
            fields = {}
            for name, value in headers:
                fields.setdefault(name, []).append(value)
            concrete = body.replace('"..."', '"x"').replace("...", "x").encode()
            with self.subTest(str(example)):
                self.assertEqual(docs_examples.compare(example.reply, status_line, fields, concrete), [])
                changed = example.reply.replace(status_line, status_line.replace(" ", " 9", 1), 1)
                self.assertTrue(docs_examples.compare(changed, status_line, fields, concrete))
                self.assertTrue(docs_examples.compare(example.reply, status_line, fields, b"[" + concrete + b"]"))


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as f:
        MARKDOWN = f.read()
    with open(sys.argv[2], encoding="utf-8") as f:
        QUICKSTART = f.read()
    unittest.main(argv=sys.argv[:1])
