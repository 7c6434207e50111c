"""A sandbox with a directory repository for the pin, history, rollback, export and import tests:
packages offered by name and version, the installed set and the history read back."""

import hashlib
import json

from pkgtools import make_zip


def files_of(name, version):
    return {f"{name}/{name}.txt": f"{name} {version}\n", f"{name}/v{version}/mark": version}


class Shop:
    def __init__(self, sandbox):
        self.sb = sandbox
        self.repo = sandbox.dir_repo()

    def offer(self, name, *versions):
        for v in versions:
            make_zip(self.repo / f"{name}-{v}.zelkor.zip", files_of(name, v))

    def sha(self, name, version, where=None):
        path = (where or self.repo) / f"{name}-{version}.zelkor.zip"
        return hashlib.sha256(path.read_bytes()).hexdigest()

    def installed(self):
        """name -> version, as list_installed --json says."""
        doc = json.loads(self.sb.ok("list_installed", "--json").stdout)
        return {p["name"]: p["version"] for p in doc}

    def history(self):
        return json.loads(self.sb.ok("history", "--json").stdout)

    def changes(self, entry):
        """The changes of a history entry as the text shows them."""
        out = []
        for c in entry["changes"]:
            if c["op"] == "update":
                out.append(f"update {c['name']} {c['from']} -> {c['to']}")
            else:
                out.append(f"{c['op']} {c['name']}-{c['to'] or c['from']}")
        return out

    def files(self, name):
        top = self.sb.prefix / name
        return sorted(str(p.relative_to(self.sb.prefix)) for p in top.rglob("*")) if top.exists() else []
