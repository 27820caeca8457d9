#!/usr/bin/python3
"""The reply check finds the faults it is there for: replies like the server's pass against
docs/openapi.yaml; each fault case breaks either a copy of the document or the reply in one way and
expects a fault line naming it.

  openapi_replies_test.py OPENAPI_YAML
"""

import copy
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import openapi_check  # noqa: E402
import openapi_replies  # noqa: E402

DOCUMENT = None
Reply = openapi_replies.Reply
JSON = "application/json"
TEXT = "text/plain; charset=utf-8"
TEAM = json.dumps({"team": {"id": "t", "name": "T", "memberAccountIds": ["a"], "createdAt": "2026-12-13T21:00:00Z"}})
ERRORS = json.dumps({"errors": [{"id": "", "title": "Invalid", "detail": "No such group", "status": "400", "code": "",
                                "meta": {}}]})
GROUP = json.dumps({"fileGroup": {"id": "g", "name": "G", "fileGroupMemberIds": ["7"]}})

# Replies as the server sends them: (method, path, reply).
GOOD = [
    ("GET", "/v1/teams/t", Reply(200, JSON, TEAM.encode())),
    ("GET", "/v1/fileGroups/g", Reply(200, JSON, GROUP.encode())),
    ("GET", "/v1/teams", Reply(401, None, b"Authorization is required")),
    ("GET", "/v1/teams/nothing", Reply(404, None, b"Not found")),
    ("POST", "/v1/teams", Reply(400, TEXT, b"Content type error")),
    ("POST", "/v1/teams", Reply(413, TEXT, b"JSON payload has exceeded limit (2097152 bytes).")),
    ("POST", "/v1/teams", Reply(500, None, b"Already exists")),
    ("POST", "/v1/fileUpload", Reply(415, TEXT, b"ContentTypeIncompatible")),
    ("POST", "/v1/fileGroupMembers", Reply(400, JSON, ERRORS.encode())),
    ("POST", "/v1/fileGroupMembers", Reply(422, JSON, ERRORS.replace('"400"', '"422"').encode())),
    ("PUT", "/v1/tags/t", Reply(404, None, b"Not found")),
    ("GET", "/v1/teams", Reply(431, None, b"")),
    ("POST", "/v1/tokenRefresh",
     Reply(400, None, b'{"error":"invalid_grant","error_description":"Unknown refresh token"}')),
    ("POST", "/v1/tokenRefresh", Reply(400, TEXT, b"Content type error")),
    ("POST", "/v1/tokenAuth", Reply(400, None, b'{"error":"server_error","error_description":"Login failed"}')),
    ("POST", "/v1/tokenAuth", Reply(400, None, b"")),
    ("POST", "/v1/tokenAuth", Reply(400, TEXT, b"Json deserialize error: EOF while parsing a value at line 1 column 9")),
]


def replace(path, value):
    def breaks(d):
        node = d
        for key in path[:-1]:
            node = node[key]
        node[path[-1]] = value
    return breaks


def delete(path):
    def breaks(d):
        node = d
        for key in path[:-1]:
            node = node[key]
        del node[path[-1]]
    return breaks


def unchanged(d):
    pass


TEAM_GET = ["paths", "/v1/teams/{id}", "get", "responses"]

# (name, how the document is broken, method, path, reply, the fault expected)
CASES = [
    ("a status not listed", delete(TEAM_GET + ["default"]), "GET", "/v1/teams/t",
     Reply(404, None, b"Not found"), "status 404 is not listed"),
    ("content declared where none is sent",
     replace(["components", "responses", "UserServiceError", "content"], {"text/plain": {"schema": {"type": "string"}}}),
     "GET", "/v1/teams/t", Reply(404, None, b"Not found"), "no Content-Type, the document declares text/plain"),
    ("no content declared where some is sent", delete(["components", "responses", "TooLarge", "content"]),
     "POST", "/v1/teams", Reply(413, TEXT, b"JSON payload has exceeded limit (2097152 bytes)."),
     "the document declares none"),
    ("a reply member not described", delete(["components", "schemas", "FileGroup", "properties", "fileGroupMemberIds"]),
     "GET", "/v1/fileGroups/g", Reply(200, JSON, GROUP.encode()), "'fileGroupMemberIds' was unexpected"),
    ("a member of another type", replace(["components", "schemas", "Team", "properties", "name"], {"type": "integer"}),
     "GET", "/v1/teams/t", Reply(200, JSON, TEAM.encode()), "is not of type 'integer'"),
    ("a route's path renamed", lambda d: d["paths"].__setitem__("/v1/team/{id}", d["paths"].pop("/v1/teams/{id}")),
     "GET", "/v1/teams/t", Reply(200, JSON, TEAM.encode()), "the document has no operation"),
    ("the upload's 415 not listed", delete(["paths", "/v1/fileUpload", "post", "responses", "415"]),
     "POST", "/v1/fileUpload", Reply(415, TEXT, b"ContentTypeIncompatible"), "415"),
    ("a validation refusal of status 400 checked as text",
     delete(["components", "responses", "BadBody", "content", JSON]), "POST", "/v1/fileGroupMembers",
     Reply(400, JSON, ERRORS.encode()), "Content-Type application/json, the document declares text/plain"),
    ("a user service error of a write taken for a validation refusal",
     delete(["paths", "/v1/tags/{id}", "put", "responses", "404"]), "PUT", "/v1/tags/t",
     Reply(404, None, b"Not found"), "no Content-Type, the document declares application/json"),
    ("the token routes' text refusals not declared",
     delete(["paths", "/v1/tokenAuth", "post", "responses", "400", "content", "text/plain"]), "POST", "/v1/tokenAuth",
     Reply(400, TEXT, b"Content type error"), "is not of type 'object'"),
    ("an OAuthError without a Content-Type not declared",
     delete(["paths", "/v1/tokenRefresh", "post", "responses", "400", "content", "*/*"]), "POST", "/v1/tokenRefresh",
     Reply(400, None, b'{"error":"invalid_grant","error_description":"Unknown refresh token"}'),
     "no Content-Type, the document declares text/plain"),
    # The replies broken, the document as it is.
    ("JSON sent as text", unchanged, "GET", "/v1/teams/t", Reply(200, TEXT, TEAM.encode()),
     "Content-Type text/plain; charset=utf-8, the document declares application/json"),
    ("a reply without its wrapper", unchanged, "GET", "/v1/teams/t", Reply(200, JSON, b'{"id":"t"}'),
     "'team' is a required property"),
    ("a reply that is no JSON", unchanged, "GET", "/v1/teams/t", Reply(200, JSON, b"Not found"), "no JSON"),
    ("an unknown member in a reply", unchanged, "GET", "/v1/teams/t",
     Reply(200, JSON, b'{"team":{"id":"t","colour":"red"}}'), "'colour' was unexpected"),
    ("a success without a Content-Type", unchanged, "GET", "/v1/teams/t", Reply(200, None, TEAM.encode()),
     "no Content-Type"),
    ("an OAuth error of a code not described", unchanged, "POST", "/v1/tokenAuth",
     Reply(400, None, b'{"error":"access_denied","error_description":"Login failed"}'), "is not one of"),
    ("a text without a Content-Type where an OAuthError is declared", unchanged, "POST", "/v1/tokenAuth",
     Reply(400, None, b"Login failed"), "no JSON"),
]

# Request bodies: (name, how the document is broken, path, body, reply, the fault expected).
REQUESTS = [
    ("the wrapper not required", delete(["paths", "/v1/teams", "post", "requestBody", "content", JSON, "schema",
                                         "required"]),
     "/v1/teams", "{}", Reply(400, TEXT, b"Json deserialize error: missing field `team` at line 1 column 2"),
     "the request schema takes it"),
    ("an invite's type not required", delete(["components", "schemas", "SubmittedInvite", "required"]),
     "/v1/invites", '{"invite":{"teamId":"t"}}',
     Reply(400, TEXT, b"Json deserialize error: missing field `type` at line 1 column 24"),
     "the request schema takes it"),
    ("a member the server takes refused", replace(["components", "schemas", "SubmittedTeam", "properties", "name"],
                                                   {"type": "integer"}),
     "/v1/teams", '{"team":{"id":"t","name":"T"}}', Reply(200, JSON, TEAM.encode()), "the request schema refuses it"),
]


class OpenApiReplies(unittest.TestCase):
    def test_replies_like_the_servers_pass(self):
        checker = openapi_replies.Checker(DOCUMENT)
        for method, path, reply in GOOD:
            with self.subTest(f"{method} {path} {reply.status}"):
                self.assertEqual(checker.check_reply(method, path, reply), [])
        self.assertEqual(checker.check_request("POST", "/v1/teams", "{}", Reply(400, TEXT, b"Json deserialize error: x")), [])

    def test_each_reply_fault_is_found(self):
        for name, breaks, method, path, reply, expected in CASES:
            with self.subTest(name):
                document = copy.deepcopy(DOCUMENT)
                breaks(document)
                faults = openapi_replies.Checker(document).check_reply(method, path, reply)
                self.assertTrue(any(expected in f for f in faults), f"{expected!r} not in {faults}")

    def test_each_request_schema_fault_is_found(self):
        for name, breaks, path, body, reply, expected in REQUESTS:
            with self.subTest(name):
                self.assertEqual(openapi_replies.Checker(DOCUMENT).check_request("POST", path, body, reply), [])
                document = copy.deepcopy(DOCUMENT)
                breaks(document)
                faults = openapi_replies.Checker(document).check_request("POST", path, body, reply)
                self.assertTrue(any(expected in f for f in faults), f"{expected!r} not in {faults}")


if __name__ == "__main__":
    DOCUMENT = openapi_check.load(sys.argv[1])
    unittest.main(argv=sys.argv[:1])
