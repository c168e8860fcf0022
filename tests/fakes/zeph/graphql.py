"""What the fake needs of a GraphQL request: its operation name, the first field it selects, its variables."""
import json
import re

_OPERATION = re.compile(r"^\s*(?:query|mutation|subscription)\s+([_A-Za-z][_0-9A-Za-z]*)")
_FIRST_FIELD = re.compile(r"\{\s*([_A-Za-z][_0-9A-Za-z]*)")


class Request:
    def __init__(self, document, error=None):
        self.error = error
        self.document = document if isinstance(document, dict) else {}
        query = self.document.get("query")
        self.query = query if isinstance(query, str) else ""
        named = self.document.get("operationName")
        found = _OPERATION.match(self.query)
        self.operation = named if isinstance(named, str) and named else (found.group(1) if found else "")
        field = _FIRST_FIELD.search(self.query)
        self.field = field.group(1) if field else ""
        self.names = tuple(name for name in (self.operation, self.field) if name)
        variables = self.document.get("variables")
        self.variables = variables if isinstance(variables, dict) else None
        if not self.error and not self.query:
            self.error = "Must provide query string."


def parse(body):
    try:
        return Request(json.loads(body.decode("utf-8")))
    except (UnicodeDecodeError, ValueError) as error:
        return Request(None, f"POST body sent invalid JSON: {error}")
