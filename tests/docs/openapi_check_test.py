#!/usr/bin/python3
"""The OpenAPI check finds the faults it is there for: each case breaks a copy of docs/openapi.yaml
in one way and expects a fault line naming it; the document as checked in passes.

  openapi_check_test.py OPENAPI_YAML LIST_ROUTES_BINARY
"""

import copy
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import openapi_check  # noqa: E402

DOCUMENT = None
LISTER = None


def drop_operation(d):
    del d["paths"]["/v1/teams/{id}"]["put"]


def add_operation(d):
    d["paths"]["/v1/teams/{id}"]["patch"] = copy.deepcopy(d["paths"]["/v1/teams/{id}"]["put"])
    d["paths"]["/v1/teams/{id}"]["patch"]["operationId"] = "patchTeam"


def rename_path(d):
    d["paths"]["/v1/team/{id}"] = d["paths"].pop("/v1/teams/{id}")


def set_version(d):
    d["openapi"] = "3.0.3"


def break_ref(d):
    d["paths"]["/v1/teams"]["get"]["responses"]["401"] = {"$ref": "#/components/responses/Nowhere"}


def unknown_operation_member(d):
    d["paths"]["/v1/teams"]["get"]["sumary"] = "a typo"


def response_without_description(d):
    del d["paths"]["/v1/health"]["get"]["responses"]["200"]["description"]


def bad_schema_type(d):
    d["components"]["schemas"]["Team"]["properties"]["id"] = {"type": "text"}


def nullable_keyword(d):
    d["components"]["schemas"]["Info"]["properties"]["githubClientId"] = {"type": "string", "nullable": True}


def missing_path_parameter(d):
    d["paths"]["/v1/teams/{id}"]["get"]["parameters"] = []


def optional_path_parameter(d):
    d["paths"]["/v1/health"]["get"]["parameters"] = [
        {"name": "id", "in": "path", "required": False, "schema": {"type": "string"}}]


def repeated_operation_id(d):
    d["paths"]["/v1/teams"]["post"]["operationId"] = d["paths"]["/v1/teams"]["get"]["operationId"]


CASES = [
    # (name, how the copy is broken, check, text expected in a fault line)
    ("a route left out", drop_operation, "routes", "route not described: PUT /v1/teams/{id}"),
    ("an operation without a route", add_operation, "routes", "described but no such route: PATCH /v1/teams/{id}"),
    ("a misspelt path", rename_path, "routes", "described but no such route: GET /v1/team/{id}"),
    ("not a 3.1 document", set_version, "validate", "not a 3.1 version"),
    ("a $ref to nothing", break_ref, "validate", "does not resolve"),
    ("an unknown member", unknown_operation_member, "validate", "/paths//v1/teams/get"),
    ("a response without its description", response_without_description, "validate", "/paths//v1/health/get/responses/200"),
    ("a Schema Object that is no JSON Schema", bad_schema_type, "validate", "/components/schemas/Team: not a JSON Schema"),
    ("a keyword that 3.1 dropped", nullable_keyword, "validate", "'nullable' is not a 3.1 keyword"),
    ("a path template without its parameter", missing_path_parameter, "validate", "no path parameter for {id}"),
    ("an optional path parameter", optional_path_parameter, "validate", "path parameter id must be required"),
    ("an operation id used twice", repeated_operation_id, "validate", "operationId listTeams is also used"),
]


def faults_of(document, check):
    if check == "routes":
        return openapi_check.check_routes(document, LISTER)
    return openapi_check.check_document(document, openapi_check.DEFAULT_OAS_3_0_SCHEMA)


class OpenApiCheck(unittest.TestCase):
    def test_the_document_passes(self):
        self.assertEqual(faults_of(DOCUMENT, "routes"), [])
        self.assertEqual(faults_of(DOCUMENT, "validate"), [])

    def test_each_fault_is_found(self):
        for name, breaks, check, expected in CASES:
            with self.subTest(name):
                broken = copy.deepcopy(DOCUMENT)
                breaks(broken)
                faults = faults_of(broken, check)
                self.assertTrue(any(expected in f for f in faults), f"{expected!r} not in {faults}")


if __name__ == "__main__":
    DOCUMENT = openapi_check.load(sys.argv[1])
    LISTER = sys.argv[2]
    unittest.main(argv=sys.argv[:1])
