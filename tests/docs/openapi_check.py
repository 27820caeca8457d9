#!/usr/bin/python3
"""Checks docs/openapi.yaml.

  openapi_check.py routes OPENAPI_YAML LIST_ROUTES_BINARY
      The described operations are exactly the server's routes: every "METHOD /v1/path" that the
      binary prints is described, and nothing else is.

  openapi_check.py validate OPENAPI_YAML [OAS_3_0_SCHEMA_JSON]
      The document is a valid OpenAPI 3.1 description. Debian ships the OpenAPI Initiative's JSON
      schema of 3.0 documents (package openapi-specification) and a JSON Schema validator
      (python3-jsonschema), but no schema of 3.1 documents. Outside their Schema Objects the two
      versions share the objects that this document uses, so it is checked in parts: everything
      but the Schema Objects against the 3.0 schema (every object's members and types), each
      Schema Object against the JSON Schema 2020-12 meta-schema (what 3.1 makes them), and what
      neither schema says: the version, no keyword that 3.1 dropped, every $ref resolving, path
      parameters matching the path templates, unique operation ids.

Exits 0 when the check passes, else prints one line per fault and exits 1.
"""

import json
import re
import subprocess
import sys

import jsonschema
import yaml

METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
DEFAULT_OAS_3_0_SCHEMA = "/usr/share/openapi-specification/schemas/v3.0/schema.json"


def load(path):
    with open(path, encoding="utf-8") as f:
        return yaml.safe_load(f)


def operations(document):
    """(method, path, operation) for every operation of the document."""
    for path, item in (document.get("paths") or {}).items():
        for method in METHODS:
            if method in item:
                yield method, path, item[method]


def check_routes(document, lister):
    listed = subprocess.run([lister], check=True, capture_output=True, text=True).stdout.split("\n")
    routes = {line.strip() for line in listed if line.strip()}
    described = {f"{method.upper()} {path}" for method, path, _ in operations(document)}
    faults = [f"route not described: {r}" for r in sorted(routes - described)]
    faults += [f"described but no such route: {d}" for d in sorted(described - routes)]
    if not routes:
        faults.append(f"{lister} listed no routes")
    return faults


def resolve(document, ref):
    if not ref.startswith("#/"):
        raise KeyError(ref)
    node = document
    for part in ref[2:].split("/"):
        node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


def walk(node, where=""):
    """(location, mapping) for every mapping in the document."""
    if isinstance(node, dict):
        yield where, node
        for key, value in node.items():
            yield from walk(value, f"{where}/{key}")
    elif isinstance(node, list):
        for i, value in enumerate(node):
            yield from walk(value, f"{where}/{i}")


def schema_objects(document):
    """(location, schema) for the top-level Schema Objects: components, parameters, contents."""
    for name, schema in (document.get("components", {}).get("schemas") or {}).items():
        yield f"/components/schemas/{name}", schema
    for where, node in walk(document):
        if "schema" in node and isinstance(node["schema"], dict) and not where.startswith("/components/schemas"):
            yield f"{where}/schema", node["schema"]


def without_schemas(document):
    """A copy with every Schema Object emptied: those are JSON Schema 2020-12 in 3.1, checked apart."""
    copy = json.loads(json.dumps(document))
    for name in (copy.get("components", {}).get("schemas") or {}):
        copy["components"]["schemas"][name] = {}
    for where, node in walk(copy):
        if isinstance(node.get("schema"), dict) and not where.startswith("/components/schemas"):
            node["schema"] = {}
    return copy


def check_document(document, oas_schema_path):
    faults = []
    version = str(document.get("openapi", ""))
    if not re.fullmatch(r"3\.1\.\d+", version):
        faults.append(f"openapi is {version!r}, not a 3.1 version")

    # The members and types of every object, by the Initiative's schema of the shared subset.
    with open(oas_schema_path, encoding="utf-8") as f:
        oas_schema = json.load(f)
    as_3_0 = without_schemas(document)
    as_3_0["openapi"] = "3.0.3"
    validator = jsonschema.Draft4Validator(oas_schema)
    for error in sorted(validator.iter_errors(as_3_0), key=lambda e: list(e.absolute_path)):
        location = "/" + "/".join(str(p) for p in error.absolute_path)
        faults.append(f"{location}: {error.message[:300]}")

    for where, schema in schema_objects(document):
        try:
            jsonschema.Draft202012Validator.check_schema(schema)
        except jsonschema.exceptions.SchemaError as error:
            faults.append(f"{where}: not a JSON Schema 2020-12 schema: {error.message[:200]}")

    for where, node in walk(document):
        if "nullable" in node and not where.endswith("/properties"):
            faults.append(f"{where}: 'nullable' is not a 3.1 keyword (use a type list)")
        for key in ("exclusiveMinimum", "exclusiveMaximum"):
            if isinstance(node.get(key), bool):
                faults.append(f"{where}: {key} is a number in 3.1, not a boolean")
        ref = node.get("$ref")
        if isinstance(ref, str):
            try:
                resolve(document, ref)
            except (KeyError, TypeError, IndexError):
                faults.append(f"{where}: $ref {ref} does not resolve")

    seen_ids = {}
    for method, path, operation in operations(document):
        label = f"{method.upper()} {path}"
        op_id = operation.get("operationId")
        if op_id is not None:
            if op_id in seen_ids:
                faults.append(f"{label}: operationId {op_id} is also used by {seen_ids[op_id]}")
            seen_ids[op_id] = label
        parameters = list(document["paths"][path].get("parameters", [])) + list(operation.get("parameters", []))
        in_path = set()
        for parameter in parameters:
            if "$ref" in parameter:
                try:
                    parameter = resolve(document, parameter["$ref"])
                except (KeyError, TypeError, IndexError):
                    continue
            if parameter.get("in") == "path":
                in_path.add(parameter.get("name"))
                if parameter.get("required") is not True:
                    faults.append(f"{label}: path parameter {parameter.get('name')} must be required")
        templated = set(re.findall(r"\{([^}]+)\}", path))
        for name in sorted(templated - in_path):
            faults.append(f"{label}: no path parameter for {{{name}}}")
        for name in sorted(in_path - templated):
            faults.append(f"{label}: path parameter {name} is not in the path")
    return faults


def main(argv):
    if len(argv) >= 4 and argv[1] == "routes":
        faults = check_routes(load(argv[2]), argv[3])
    elif len(argv) in (3, 4) and argv[1] == "validate":
        faults = check_document(load(argv[2]), argv[3] if len(argv) == 4 else DEFAULT_OAS_3_0_SCHEMA)
    else:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    for fault in faults:
        print(fault)
    if not faults:
        print("ok")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
