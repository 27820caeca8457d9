#!/usr/bin/python3
"""Sends a tour of requests to a fresh quick start and checks each reply against docs/openapi.yaml.

  openapi_replies.py OPENAPI_YAML SERVER_BINARY QUICKSTART_USER_SERVICE_BINARY

The tour reaches every path of the document at least once and every kind of error the server makes (a refused
body, a missing credential, a missing item, a body too large, an upload of the wrong form type, a
head too large, a user service error); each request names the status it must get, so the tour
itself shows that it met the case. Each reply is then checked against the operation that the
document gives for its method and path:

- its status is listed (the code, else its range such as 4XX, else default);
- its Content-Type is one that the listed response declares, and a reply without a Content-Type
  has a response that declares no content, or declares */* (any media type, which is all that a
  body without a Content-Type can be declared as): then its body is empty, or JSON valid under
  that schema;
- a JSON body is valid under the declared schema, every object schema that lists properties being
  closed for the check (additionalProperties false where it says nothing), so a member that the
  document does not describe is found; a text body is valid under its schema too;
- a JSON request body is valid under the operation's request schema when the server took it, and
  invalid when the server refused it as a document ("Json deserialize error").
"""

import copy
import http.client
import json
import os
import re
import socket
import sys

import jsonschema

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import openapi_check  # noqa: E402
import quickstart_run  # noqa: E402

BEARER = {"Authorization": "Bearer quickstart"}
JSON = {"Content-Type": "application/json"}
AUTH_JSON = {**BEARER, **JSON}
BOUNDARY = "tour-boundary"
FORM = {**BEARER, "Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}
UPLOAD = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"tour.txt\"\r\n"
          f"Content-Type: text/plain\r\n\r\nhello from the tour\r\n--{BOUNDARY}--\r\n")


class Reply:
    def __init__(self, status, content_type, body):
        self.status = status
        self.content_type = content_type  # None when the reply has no Content-Type
        self.body = body                  # bytes


class Step:
    """One request of the tour and the status it must get. `save` keeps a member of the JSON reply
    under a name that later paths and bodies use as {name}. `route=False`: no such route exists,
    so the document has nothing to say about the reply."""

    def __init__(self, method, path, status, headers=None, body=None, save=None, route=True):
        self.method, self.path, self.status = method, path, status
        self.headers = headers or {}
        self.body = body
        self.save = save
        self.route = route


def json_body(document):
    return json.dumps(document, separators=(",", ":"))


def create(many, one, record, save=None):
    return Step("POST", f"/v1/{many}", 200, AUTH_JSON, json_body({one: record}), save=save)


# Every resource, then every kind of error. Ids start with "tour-" so that they meet nothing else.
TOUR = [
    Step("GET", "/v1/health", 200),
    Step("GET", "/v1/info", 200),
    create("teams", "team", {"id": "tour-team", "name": "Tour", "memberAccountIds": ["a1"]}),
    Step("GET", "/v1/teams", 200, BEARER),
    Step("GET", "/v1/teams/tour-team", 200, BEARER),
    Step("PUT", "/v1/teams/tour-team", 200, AUTH_JSON, json_body({"team": {"name": "Tour 2"}})),
    create("facilities", "facility", {"id": "tour-facility", "name": "Plant", "childFacilityIds": []}),
    Step("GET", "/v1/facilities", 200, BEARER),
    Step("GET", "/v1/facilities/tour-facility", 200, BEARER),
    Step("PUT", "/v1/facilities/tour-facility", 200, AUTH_JSON, json_body({"facility": {"name": "Plant 2"}})),
    create("tags", "tag", {"id": "tour-tag", "name": "Outdoor", "htmlColor": "#33aa33"}),
    Step("GET", "/v1/tags?filter[ids]=tour-tag", 200, BEARER),
    Step("PUT", "/v1/tags/tour-tag", 200, AUTH_JSON, json_body({"tag": {"name": "Indoor"}})),
    create("devices", "device", {"id": "tour-device", "name": "Gateway", "tagIds": ["tour-tag"],
                                 "facilityId": "tour-facility"}),
    Step("GET", "/v1/devices", 200, BEARER),
    Step("GET", "/v1/devices/tour-device", 200, BEARER),
    Step("PUT", "/v1/devices/tour-device", 200, AUTH_JSON, json_body({"device": {"name": "Gateway 2"}})),
    Step("DELETE", "/v1/devices/tour-device", 204, BEARER),
    create("apiKeys", "apiKey", {"description": "CI"}, save=("apiKey", "apiKey.id")),
    Step("GET", "/v1/apiKeys", 200, BEARER),
    Step("GET", "/v1/apiKeys/{apiKey}", 200, BEARER),
    Step("DELETE", "/v1/apiKeys/{apiKey}", 204, BEARER),
    create("invites", "invite", {"type": "JoinATeam", "teamId": "tour-team", "recipientEmail": "a@example.com"},
           save=("invite", "invite.id")),
    Step("GET", "/v1/invites", 200, BEARER),
    Step("GET", "/v1/invites/{invite}", 200, BEARER),
    Step("GET", "/v1/actionAcceptInvites/{invite}", 200),
    create("roles", "role", {"id": "tour-role", "name": "admin", "displayName": "Administrator"}),
    Step("PUT", "/v1/roles", 200, AUTH_JSON, json_body({"role": {"id": "tour-role", "name": "admin"}})),
    Step("GET", "/v1/roles", 200, BEARER),
    Step("GET", "/v1/roles/tour-role", 200, BEARER),
    create("linkedAccounts", "linkedAccount", {"id": "tour-linked", "type": "IdentityProvider", "provider": "GitHub",
                                               "providerUid": "12345", "metadata": {"login": "octo"}}),
    Step("PUT", "/v1/linkedAccounts", 200, AUTH_JSON,
         json_body({"linkedAccount": {"id": "tour-linked", "type": "IdentityProvider", "provider": "GitLab"}})),
    Step("GET", "/v1/linkedAccounts", 200, BEARER),
    Step("GET", "/v1/linkedAccounts/tour-linked", 200, BEARER),
    create("lambdaTriggers", "lambdaTrigger", {"id": "tour-trigger", "name": "Every minute", "script": "return true"}),
    Step("GET", "/v1/lambdaTriggers", 200, BEARER),
    Step("PUT", "/v1/lambdaTriggers/tour-trigger", 200, AUTH_JSON, json_body({"lambdaTrigger": {"name": "Hourly"}})),
    create("lambdas", "lambda", {"id": "tour-lambda", "name": "Hello", "script": "print(1)",
                                 "triggerId": "tour-trigger", "runAt": {"tagIds": ["tour-tag"]}}),
    Step("GET", "/v1/lambdas", 200, BEARER),
    Step("GET", "/v1/lambdas/tour-lambda", 200, BEARER),
    Step("PUT", "/v1/lambdas/tour-lambda", 200, AUTH_JSON,
         json_body({"lambda": {"name": "Hello", "scriptContentType": "JavaScript", "runAt": {"allDevices": {}}}})),
    Step("DELETE", "/v1/lambdas/tour-lambda", 204, BEARER),
    Step("GET", "/v1/lambdaTemplates", 200, BEARER),
    Step("GET", "/v1/lambdaTemplates/tour-nothing", 404, BEARER),
    Step("GET", "/v1/lambdaTriggerTemplates", 200, BEARER),
    Step("GET", "/v1/lambdaTriggerTemplates/tour-nothing", 404, BEARER),
    Step("POST", "/v1/fileUpload", 200, FORM, UPLOAD, save=("file", "fileInfo.id")),
    Step("GET", "/v1/files/{file}", 200),
    Step("GET", "/v1/fileInfos/{file}", 200, BEARER),
    create("fileGroups", "fileGroup", {"id": "tour-group", "name": "Docs"}),
    create("fileGroupMembers", "fileGroupMember",
           {"fileGroupId": "tour-group", "fileInfoId": "{file}", "relativePath": "docs/tour.txt"},
           save=("member", "fileGroupMember.id")),
    Step("GET", "/v1/fileGroupMembers/{member}", 200, BEARER),
    Step("PUT", "/v1/fileGroupMembers/{member}", 200, AUTH_JSON,
         json_body({"fileGroupMember": {"fileGroupId": "tour-group", "fileInfoId": "{file}", "relativePath": "b"}})),
    Step("GET", "/v1/fileGroups", 200, BEARER),
    Step("GET", "/v1/fileGroups/tour-group", 200, BEARER),
    Step("GET", "/v1/users", 200, BEARER),
    Step("GET", "/v1/users/me", 200, BEARER),
    Step("POST", "/v1/tokenAuth", 200, {**JSON, "x-vantor-tenant": "tour"},
         json_body({"code": "tour-code", "client_id": "quickstart-github-client"}), save=("refresh", "refresh_token")),
    Step("POST", "/v1/tokenRefresh", 200, AUTH_JSON, json_body({"token": "t", "refresh_token": "{refresh}"})),
    Step("POST", "/v1/tokenRefresh", 400, AUTH_JSON, json_body({"token": "t", "refresh_token": "{refresh}"})),
    Step("POST", "/v1/tokenAuth", 500, {**JSON, "x-vantor-tenant": "caf\u00e9"},
         json_body({"code": "tour-code", "client_id": "quickstart-github-client"})),
    Step("POST", "/v1/tokenAuth", 400, JSON, json_body({"code": "tour-code"})),
    Step("POST", "/v1/tokenRefresh", 400, AUTH_JSON, json_body({"token": "t", "refresh_token": ""})),
    Step("POST", "/v1/tokenAuth", 400, JSON, '{"code": '),
    Step("POST", "/v1/tokenRefresh", 400, BEARER, json_body({"token": "t", "refresh_token": "r"})),
    # The errors: a refused body (content type, syntax, the wrapper missing, a member of a wrong type) ...
    Step("POST", "/v1/teams", 400, BEARER, json_body({"team": {"id": "tour-x"}})),
    Step("POST", "/v1/teams", 400, AUTH_JSON, '{"team": '),
    Step("POST", "/v1/teams", 400, AUTH_JSON, "{}"),
    Step("POST", "/v1/invites", 400, AUTH_JSON, json_body({"invite": {"teamId": "tour-team"}})),
    Step("POST", "/v1/tags", 400, AUTH_JSON, json_body({"tag": {"id": 7}})),
    Step("POST", "/v1/roles", 400, AUTH_JSON, json_body({"role": {"id": None}})),
    # ... a record the user service's validation refuses (its error document, status 422) ...
    Step("POST", "/v1/fileGroupMembers", 422, AUTH_JSON,
         json_body({"fileGroupMember": {"fileGroupId": "tour-nothing", "fileInfoId": "{file}"}})),
    # ... no credential, a missing item, a user service error, a body too large ...
    Step("GET", "/v1/teams", 401, {}),
    Step("DELETE", "/v1/tags/tour-tag", 401, {}),
    Step("GET", "/v1/teams/tour-nothing", 404, BEARER),
    Step("PUT", "/v1/tags/tour-nothing", 404, AUTH_JSON, json_body({"tag": {"name": "x"}})),
    Step("GET", "/v1/files/tour-nothing", 404),
    Step("POST", "/v1/teams", 500, AUTH_JSON, json_body({"team": {"id": "tour-team", "name": "Again"}})),
    # (declared only: the server answers from the head, and the body need not be sent)
    Step("POST", "/v1/teams", 413, {**AUTH_JSON, "Content-Length": str(2 * 1024 * 1024 + 1)}),
    # ... an upload form of the wrong type, one without a boundary, a head too large, no such route.
    Step("POST", "/v1/fileUpload", 415, {**BEARER, "Content-Type": "multipart/mixed; boundary=x"}, UPLOAD),
    Step("POST", "/v1/fileUpload", 400, {**BEARER, "Content-Type": "multipart/form-data"}, UPLOAD),
    Step("GET", "/v1/teams", 431, {**BEARER, "X-Padding": "p" * (17 * 1024)}),
    Step("GET", "/v1/nothing", 404, BEARER, route=False),
    # The metrics streams' routes refuse a request that is no WebSocket upgrade.
    Step("GET", "/v1/devices/tour-device/metricsStream", 400),
    Step("GET", "/v1/facilities/tour-facility/metricsStream", 400),
    Step("GET", "/v1/teams/tour-team/metricsStream", 400),
    Step("GET", "/v1/users/me/metricsStream", 400),
]


def fill(text, saved):
    return re.sub(r"\{(\w+)\}", lambda m: saved.get(m.group(1), m.group(0)), text) if text else text


def send(port, step, saved):
    """The step's request and the reply to it. The request goes out whole before the reply is read,
    but a server that refuses it early (a body too large, a head too large) may close its side
    while the rest is still being sent: the reply it wrote first is still read."""
    body = fill(step.body, saved)
    payload = body.encode() if body is not None else b""
    head = [f"{step.method} {fill(step.path, saved)} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Connection: close"]
    head += [f"{name}: {value}" for name, value in step.headers.items()]
    if body is not None:
        head.append(f"Content-Length: {len(payload)}")
    request = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + payload
    with socket.create_connection(("127.0.0.1", port), timeout=20) as connection:
        try:
            connection.sendall(request)
        except OSError:
            pass
        reply = http.client.HTTPResponse(connection, method=step.method)
        reply.begin()
        return Reply(reply.status, reply.getheader("Content-Type"), reply.read())


def closed(schema):
    """A copy whose object schemas with properties allow no other members."""
    schema = copy.deepcopy(schema)
    for _, node in openapi_check.walk(schema):
        if isinstance(node.get("properties"), dict) and "additionalProperties" not in node:
            node["additionalProperties"] = False
    return schema


class Checker:
    def __init__(self, document):
        self.document = document
        self.closed_document = closed(document)
        self.operations = []
        for method, path, operation in openapi_check.operations(document):
            template = "^" + re.sub(r"\\\{[^}]+\\\}", "[^/]+", re.escape(path)) + "$"
            self.operations.append((method, re.compile(template), path, operation))

    def paths(self):
        return {path for _, _, path, _ in self.operations}

    def operation(self, method, path):
        path = path.split("?")[0]
        for m, template, name, operation in self.operations:
            if m == method.lower() and template.match(path):
                return name, operation
        return None, None

    def resolve(self, node):
        while isinstance(node, dict) and "$ref" in node:
            node = openapi_check.resolve(self.document, node["$ref"])
        return node

    def validate(self, schema, value, closed_schemas):
        root = self.closed_document if closed_schemas else self.document
        resolver = jsonschema.RefResolver("", root)
        validator = jsonschema.Draft202012Validator(closed(schema) if closed_schemas else schema, resolver=resolver)
        return [f"{'/'.join(str(p) for p in e.absolute_path) or 'document'}: {e.message[:200]}"
                for e in validator.iter_errors(value)]

    def check_reply(self, method, path, reply):
        """Faults of a reply against the document's operation for method and path."""
        label = f"{method} {path} -> {reply.status}"
        name, operation = self.operation(method, path)
        if operation is None:
            return [f"{label}: the document has no operation {method} {path}"]
        responses = operation.get("responses", {})
        response = None
        for key in (str(reply.status), f"{reply.status // 100}XX", "default"):
            if key in responses:
                response = self.resolve(responses[key])
                break
        if response is None:
            return [f"{label}: status {reply.status} is not listed for {method.upper()} {name}"]
        content = response.get("content") or {}
        if reply.content_type is None:
            if not content:
                return []
            if "*/*" not in content:
                return [f"{label}: no Content-Type, the document declares {', '.join(content)}"]
            if not reply.body:
                return []
            media = "application/json"
            declared = content["*/*"]
        else:
            media = reply.content_type.split(";")[0].strip().lower()
            if not content:
                return [f"{label}: Content-Type {reply.content_type}, the document declares none"]
            declared = content.get(media) or content.get(media.split("/")[0] + "/*") or content.get("*/*")
            if declared is None:
                return [f"{label}: Content-Type {reply.content_type}, the document declares {', '.join(content)}"]
        schema = declared.get("schema")
        if schema is None:
            return []
        if media == "application/json" or media.endswith("+json"):
            try:
                value = json.loads(reply.body)
            except ValueError:
                return [f"{label}: a body that is no JSON: {reply.body[:200]!r}"]
        elif media.startswith("text/"):
            value = reply.body.decode("utf-8", "replace")
        else:
            return []
        return [f"{label}: {fault}" for fault in self.validate(schema, value, closed_schemas=True)]

    def check_request(self, method, path, body, reply):
        """Faults of the request schema: it must take what the server took and refuse what it refused."""
        if body is None:
            return []
        _, operation = self.operation(method, path)
        schema = (((operation or {}).get("requestBody") or {}).get("content") or {}).get("application/json", {})
        schema = schema.get("schema")
        if schema is None:
            return []
        try:
            value = json.loads(body)
        except ValueError:
            return []
        faults = self.validate(schema, value, closed_schemas=False)
        label = f"{method} {path} {body[:80]}"
        taken = 200 <= reply.status < 300
        refused = reply.status == 400 and reply.body.startswith(b"Json deserialize error")
        if taken and faults:
            return [f"{label}: the server took it, the request schema refuses it: {faults[0]}"]
        if refused and not faults:
            return [f"{label}: the server refused it ({reply.body[:120]!r}), the request schema takes it"]
        return []


def tour(checker, port):
    faults = []
    saved = {}
    visited = set()
    for step in TOUR:
        path = fill(step.path, saved)
        visited.add(checker.operation(step.method, path)[0])
        try:
            reply = send(port, step, saved)
        except (OSError, http.client.HTTPException) as error:
            faults.append(f"{step.method} {path}: no reply ({error})")
            continue
        if step.status is not None and reply.status != step.status:
            faults.append(f"{step.method} {path}: status {reply.status}, the tour expects {step.status} "
                          f"({reply.body[:200]!r})")
        if step.route:
            faults += checker.check_reply(step.method, path, reply)
            faults += checker.check_request(step.method, path, fill(step.body, saved), reply)
        if step.save:
            try:
                value = json.loads(reply.body)
                for key in step.save[1].split("."):
                    value = value[key]
                saved[step.save[0]] = str(value)
            except (ValueError, KeyError, TypeError):
                faults.append(f"{step.method} {path}: no {step.save[1]} in {reply.body[:200]!r}")
    faults += [f"the tour sends nothing to {path}" for path in sorted(checker.paths() - visited)]
    return faults


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    checker = Checker(openapi_check.load(argv[1]))
    return quickstart_run.report(argv[2], argv[3], lambda quick: tour(checker, quick.port))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
