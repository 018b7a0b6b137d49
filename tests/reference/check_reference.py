#!/usr/bin/env python3
"""Checks of the reference (docs/reference) against the public header.

    check_reference.py CHECK --header H --pages DIR --man DIR --html DIR --log DIR

CHECK is one of:
  pages         every function, record and callback type of the header has a
                page and no page names something the header lacks; every page
                has its sections, documents every parameter or field, and
                every page it refers to exists
  synopsis      each page's synopsis, in the source and in the built manual
                page, is the header's declaration
  result_codes  every result code a page names exists with the value it
                states, and a function's page gives exactly the result codes
                that the header's comment gives for it
  man           man renders every built page without a warning
                (MANWIDTH=80 man --warnings -l) and can index its NAME line
  browser       headless Chromium opens the HTML reference from file:// URLs:
                the index lists the twelve functions, every link resolves to a
                page that exists, a function page shows its synopsis, and a
                screenshot of that page lands in the log folder

Exit status 0 when the check passes, 1 with one line per problem otherwise.
"""

import argparse
import html.parser
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import urllib.parse
import zlib
from pathlib import Path

FUNCTION_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "PARAMETERS", "RETURN VALUE", "THREAD SAFETY",
                     "CALLBACKS", "ERRORS", "EXAMPLES", "SEE ALSO"]
RECORD_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "FIELDS", "THREAD SAFETY", "EXAMPLES", "SEE ALSO"]
CALLBACK_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "PARAMETERS", "THREAD SAFETY", "CALLBACKS", "ERRORS",
                     "EXAMPLES", "SEE ALSO"]
# Pages that are not about a name of the header: the overview and the programs.
OTHER_PAGES = {("ovra_tcp_client", "7"), ("ovra_demo", "1"), ("ovra_sample_server", "1"), ("ovra_record", "1")}
# Names that pages may use beside the header's: the library, the programs,
# the version header's file name and the demo's environment variable.
OTHER_NAMES = {"ovra_tcp_client", "ovra_demo", "ovra_sample_server", "ovra_record", "ovra_tcp_client_version",
               "OVRA_DEMO_RUN_SECONDS"}


class Problems:
    def __init__(self):
        self.lines = []

    def add(self, text):
        self.lines.append(text)

    def finish(self, what):
        for line in self.lines:
            print(f"FAIL: {line}")
        if self.lines:
            print(f"{what}: {len(self.lines)} problem(s)")
            return 1
        print(f"{what}: ok")
        return 0


def normalise(declaration):
    """A C declaration with comments, the export macro and layout removed."""
    text = re.sub(r"/\*.*?\*/", " ", declaration, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    text = text.replace("OVRA_TCP_CLIENT_API", " ")
    text = re.sub(r"\s+", " ", text).strip()
    text = re.sub(r"\s*([()*,;{}\[\]])\s*", r"\1", text)
    return text


def without_preprocessor(text):
    lines, out, continued = text.split("\n"), [], False
    for line in lines:
        directive = continued or line.lstrip().startswith("#")
        continued = directive and line.rstrip().endswith("\\")
        out.append("" if directive else line)
    return "\n".join(out)


class Header:
    """The names, declarations and result codes of the public header."""

    def __init__(self, path):
        self.text = Path(path).read_text()
        version = Path(path).with_name("ovra_tcp_client_version.h")
        version_text = version.read_text() if version.exists() else ""
        code = re.sub(r"/\*.*?\*/", " ", self.text, flags=re.S)
        self.identifiers = set(re.findall(r"\b(?:ovra|OVRA)_\w+\b", code))
        self.identifiers |= set(re.findall(r"\bOVRA_\w+\b", re.sub(r"/\*.*?\*/", " ", version_text, flags=re.S)))
        body = without_preprocessor(code)

        self.functions = {}  # name -> normalised declaration
        self.function_returns = {}  # name -> return type
        self.function_parameters = {}  # name -> [parameter names]
        for match in re.finditer(r"OVRA_TCP_CLIENT_API\s+([^;]*?)\b(ovra_\w+)\s*\(([^;]*?)\)\s*;", body):
            name = match.group(2)
            self.functions[name] = normalise(match.group(0))
            self.function_returns[name] = normalise(match.group(1))
            parameters = [p.strip() for p in match.group(3).split(",") if p.strip() and p.strip() != "void"]
            self.function_parameters[name] = [re.findall(r"\w+", p)[-1] for p in parameters]

        self.records = {}  # name -> [normalised field declarations]
        for match in re.finditer(r"typedef\s+struct\s+(\w+)\s*\{(.*?)\}\s*(\w+)\s*;", body, flags=re.S):
            if match.group(1) == match.group(3):
                self.records[match.group(1)] = [normalise(f) for f in match.group(2).split(";") if f.strip()]

        self.callbacks = {}  # name -> normalised typedef
        self.callback_parameters = {}
        for match in re.finditer(r"typedef\s+[^;{}]*?\(\s*\*\s*(\w+)\s*\)\s*\(([^;]*?)\)\s*;", body):
            self.callbacks[match.group(1)] = normalise(match.group(0))
            self.callback_parameters[match.group(1)] = [re.findall(r"\w+", p)[-1]
                                                        for p in match.group(2).split(",")]

        self.result_codes = {}  # name -> value
        for match in re.finditer(r"^#define\s+(OVRA_CLIENT_\w+)\s+\(?(-?\d+)\)?\s*(?:/\*.*)?$", self.text,
                                 flags=re.M):
            self.result_codes[match.group(1)] = int(match.group(2))

        # The result codes that the comment before each declaration names.
        self.comment_codes = {}
        blanked = re.sub(r"/\*.*?\*/", lambda m: " " * len(m.group(0)), self.text, flags=re.S)
        for name in self.functions:
            position = re.search(r"OVRA_TCP_CLIENT_API[^;]*?\b" + name + r"\s*\(", blanked).start()
            before = blanked[:position]
            start = max(before.rfind(";"), before.rfind("}"), before.rfind("#endif"))
            comments = " ".join(re.findall(r"/\*.*?\*/", self.text[start + 1:position], flags=re.S))
            self.comment_codes[name] = {c for c in re.findall(r"\bOVRA_CLIENT_\w+\b", comments)
                                        if c in self.result_codes}

    def kind(self, name):
        if name in self.functions:
            return "function"
        if name in self.records:
            return "record"
        if name in self.callbacks:
            return "callback"
        return None


class Page:
    def __init__(self, path):
        self.path = Path(path)
        match = re.fullmatch(r"([a-z0-9_]+)\.([137])\.md", self.path.name)
        self.name, self.section = (match.group(1), match.group(2)) if match else (self.path.name, "?")
        self.text = self.path.read_text()
        self.sections = {}
        self.order = []
        current = None
        for line in self.text.split("\n"):
            heading = re.fullmatch(r"# (.+)", line)
            if heading:
                current = heading.group(1).strip()
                self.order.append(current)
                self.sections[current] = ""
            elif current is not None:
                self.sections[current] += line + "\n"

    def synopsis_code(self):
        blocks = re.findall(r"```c\n(.*?)```", self.sections.get("SYNOPSIS", ""), flags=re.S)
        return "\n".join(blocks)


def load_pages(directory):
    return sorted((Page(p) for p in Path(directory).glob("*.md")), key=lambda p: p.path.name)


def declarations_in(code):
    """The declarations of a synopsis block: prototypes, typedefs of records and callbacks."""
    body = without_preprocessor(re.sub(r"/\*.*?\*/", " ", code, flags=re.S))
    found = {}
    for match in re.finditer(r"typedef\s+struct\s+(\w+)\s*\{(.*?)\}\s*(\w+)\s*;", body, flags=re.S):
        found[match.group(3)] = [normalise(f) for f in match.group(2).split(";") if f.strip()]
    body = re.sub(r"typedef\s+struct\s+(\w+)\s*\{(.*?)\}\s*(\w+)\s*;", " ", body, flags=re.S)
    for match in re.finditer(r"typedef\s+[^;{}]*?\(\s*\*\s*(\w+)\s*\)\s*\([^;]*?\)\s*;", body):
        found[match.group(1)] = normalise(match.group(0))
    body = re.sub(r"typedef\s+[^;{}]*?\(\s*\*\s*(\w+)\s*\)\s*\([^;]*?\)\s*;", " ", body)
    for match in re.finditer(r"[^;]*?\b(ovra_\w+)\s*\([^;]*?\)\s*;", body):
        found[match.group(1)] = normalise(match.group(0))
    return found


# --- pages ---------------------------------------------------------------------------------------

def check_pages(args, problems):
    header = Header(args.header)
    pages = load_pages(args.pages)
    have = {(p.name, p.section) for p in pages}
    wanted = {(n, "3") for n in list(header.functions) + list(header.records) + list(header.callbacks)}
    if len(header.functions) != 12:
        problems.add(f"the header declares {len(header.functions)} exported functions, not 12")
    for name, section in sorted(wanted - have):
        problems.add(f"{name} ({header.kind(name)}) has no page {name}.{section}.md")
    for name, section in sorted(have - wanted - OTHER_PAGES):
        problems.add(f"page {name}.{section}.md is about a name that the header does not declare")
    for name, section in sorted(OTHER_PAGES - have):
        problems.add(f"page {name}.{section}.md is missing")

    allowed = header.identifiers | OTHER_NAMES
    for page in pages:
        where = page.path.name
        for token in sorted(set(re.findall(r"\b(?:ovra|OVRA)_\w+\b", page.text)) - allowed):
            problems.add(f"{where} names {token}, which the header lacks")
        for name, section in sorted(set(re.findall(r"\*\*(ovra_\w+)\*\*\((\d)\)", page.text))):
            if (name, section) not in have:
                problems.add(f"{where} refers to {name}({section}), which has no page")

        name_line = page.sections.get("NAME", "").strip()
        if not re.fullmatch(re.escape(page.name) + r" - \S.*", name_line):
            problems.add(f"{where}: the NAME section is not '{page.name} - <what it is>'")

        kind = header.kind(page.name)
        required = {"function": FUNCTION_SECTIONS, "record": RECORD_SECTIONS,
                    "callback": CALLBACK_SECTIONS}.get(kind, ["NAME", "SYNOPSIS", "DESCRIPTION", "SEE ALSO"])
        for section in required:
            if not page.sections.get(section, "").strip():
                problems.add(f"{where} has no {section} section")
        if kind == "function" or kind == "callback":
            documented = set(re.findall(r"^\*(\w+)\*$", page.sections.get("PARAMETERS", ""), flags=re.M))
            parameters = (header.function_parameters if kind == "function" else header.callback_parameters)
            for parameter in parameters[page.name]:
                if parameter not in documented:
                    problems.add(f"{where}: PARAMETERS does not describe *{parameter}*")
            for parameter in sorted(documented - set(parameters[page.name])):
                problems.add(f"{where}: PARAMETERS describes *{parameter}*, which the declaration lacks")
        if kind == "record":
            documented = set(re.findall(r"^`(\w+)`$", page.sections.get("FIELDS", ""), flags=re.M))
            fields = [re.findall(r"\w+", f)[-1] for f in header.records[page.name]]
            for field in fields:
                if field not in documented:
                    problems.add(f"{where}: FIELDS does not describe `{field}`")
            for field in sorted(documented - set(fields)):
                problems.add(f"{where}: FIELDS describes `{field}`, which the record lacks")

    index = Path(args.pages).parent / "index.md"
    listed = set(re.findall(r"\*\*(ovra_\w+)\*\*\((\d)\)", index.read_text()))
    for name, section in sorted(have - listed):
        problems.add(f"index.md does not list {name}({section})")
    for name, section in sorted(listed - have):
        problems.add(f"index.md lists {name}({section}), which has no page")


# --- synopsis ------------------------------------------------------------------------------------

def rendered_synopsis(man_page):
    """The SYNOPSIS section of a manual page as man prints it."""
    environment = dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
    output = subprocess.run(["man", "-l", str(man_page)], capture_output=True, text=True,
                            env=environment).stdout
    output = re.sub(r".\x08", "", output)
    match = re.search(r"^SYNOPSIS\n(.*?)^\S", output, flags=re.S | re.M)
    text = match.group(1) if match else ""
    return text.replace("\u2010", "-").replace("\u2212", "-")


def check_synopsis(args, problems):
    header = Header(args.header)
    for page in load_pages(args.pages):
        kind = header.kind(page.name)
        if kind is None:
            continue
        where = page.path.name
        code = page.synopsis_code()
        if "#include <ovra_tcp_client.h>" not in code:
            problems.add(f"{where}: the synopsis does not include <ovra_tcp_client.h>")
        found = declarations_in(code)
        expected = {"function": header.functions, "record": header.records,
                    "callback": header.callbacks}[kind][page.name]
        if page.name not in found:
            problems.add(f"{where}: the synopsis declares no {page.name}")
        elif found[page.name] != expected:
            problems.add(f"{where}: the synopsis says\n    {found[page.name]}\n  the header says\n    {expected}")
        for other in sorted(set(found) - {page.name}):
            problems.add(f"{where}: the synopsis also declares {other}")

        man_page = Path(args.man) / f"man{page.section}" / f"{page.name}.{page.section}"
        if not man_page.exists():
            problems.add(f"{man_page} was not built")
            continue
        rendered = normalise(rendered_synopsis(man_page))
        wanted = expected if kind != "record" else "".join(f + ";" for f in expected)
        if wanted.replace(";", "") not in rendered.replace(";", ""):
            problems.add(f"{man_page.name}: man's SYNOPSIS does not show the header's declaration\n"
                         f"    {rendered}")


# --- result codes --------------------------------------------------------------------------------

def check_result_codes(args, problems):
    header = Header(args.header)
    if not header.result_codes:
        problems.add("no result codes found in the header")
    for page in load_pages(args.pages):
        where = page.path.name
        for code in sorted(set(re.findall(r"\bOVRA_CLIENT_[A-Z_]+\b", page.text))):
            if code not in header.identifiers:
                problems.add(f"{where} names the result code {code}, which the header lacks")
        for code, value in re.findall(r"`(OVRA_CLIENT_[A-Z_]+)` \((-?\d+)\)", page.text):
            if code in header.result_codes and header.result_codes[code] != int(value):
                problems.add(f"{where} gives {code} as {value}; the header defines {header.result_codes[code]}")
        if header.kind(page.name) != "function":
            continue
        returned = set(re.findall(r"\bOVRA_CLIENT_[A-Z_]+\b", page.sections.get("RETURN VALUE", "")))
        returned &= set(header.result_codes)
        if header.function_returns[page.name] != "ovra_result":
            for code in sorted(returned):
                problems.add(f"{where}: the function returns no result code, but RETURN VALUE names {code}")
            continue
        expected = header.comment_codes[page.name]
        if not expected:
            problems.add(f"the header's comment names no result code for {page.name}")
        for code in sorted(expected - returned):
            problems.add(f"{where}: RETURN VALUE lacks {code}, which the header gives for {page.name}")
        for code in sorted(returned - expected):
            problems.add(f"{where}: RETURN VALUE names {code}, which the header does not give for {page.name}")
        errors = page.sections.get("ERRORS", "")
        for code in sorted(expected):
            if header.result_codes[code] < 0 and code not in errors:
                problems.add(f"{where}: ERRORS does not explain {code}")


# --- man -----------------------------------------------------------------------------------------

def built_man_pages(args, problems):
    pages = load_pages(args.pages)
    built = []
    for page in pages:
        path = Path(args.man) / f"man{page.section}" / f"{page.name}.{page.section}"
        if path.exists():
            built.append(path)
        else:
            problems.add(f"{path} was not built")
    return built


def check_man(args, problems):
    pages = built_man_pages(args, problems)
    if not pages:
        problems.add("no manual page was built")
    environment = dict(os.environ, MANWIDTH="80")
    environment.pop("MANPAGER", None)
    environment.pop("PAGER", None)
    for path in pages:
        result = subprocess.run(["man", "--warnings", "-l", str(path)], capture_output=True, text=True,
                                env=environment)
        if result.returncode != 0:
            problems.add(f"man -l {path.name} exited with {result.returncode}")
        if result.stderr.strip():
            problems.add(f"man --warnings -l {path.name} warns:\n{result.stderr.rstrip()}")
        if not re.search(r"^NAME\n\s+" + re.escape(path.name.rsplit(".", 1)[0]) + r" \S+ \S", result.stdout,
                         flags=re.M):
            problems.add(f"man -l {path.name} shows no NAME line for the page")
        if shutil.which("lexgrog"):
            index = subprocess.run(["lexgrog", str(path)], capture_output=True, text=True)
            if index.returncode != 0:
                problems.add(f"lexgrog cannot read the NAME line of {path.name}: {index.stdout.strip()}")


# --- browser -------------------------------------------------------------------------------------

class DomLinks(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links = []  # (href, text)
        self.resources = []  # src and <link href> values
        self.ids = set()
        self.pre = []
        self.title = ""
        self._link = None
        self._pre = None
        self._in_title = False

    def handle_starttag(self, tag, attributes):
        attributes = dict(attributes)
        if "id" in attributes:
            self.ids.add(attributes["id"])
        if "src" in attributes:
            self.resources.append(attributes["src"])
        if tag == "link" and "href" in attributes:
            self.resources.append(attributes["href"])
        if tag == "a" and "href" in attributes:
            self._link = [attributes["href"], ""]
        if tag == "pre":
            self._pre = ""
        if tag == "title":
            self._in_title = True

    def handle_endtag(self, tag):
        if tag == "a" and self._link is not None:
            self.links.append(tuple(self._link))
            self._link = None
        if tag == "pre" and self._pre is not None:
            self.pre.append(self._pre)
            self._pre = None
        if tag == "title":
            self._in_title = False

    def handle_data(self, data):
        if self._link is not None:
            self._link[1] += data
        if self._pre is not None:
            self._pre += data
        if self._in_title:
            self.title += data


class Chromium:
    def __init__(self, program, log):
        self.program = program
        self.log = log

    def run(self, url, *extra):
        if not url.startswith("file://"):
            raise ValueError(f"only file:// URLs are opened, not {url}")
        with tempfile.TemporaryDirectory(prefix="ovra-chromium-") as profile:
            command = [self.program, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                       "--disable-background-networking", "--disable-component-update", "--disable-sync",
                       "--disable-dev-shm-usage", "--host-resolver-rules=MAP * ~NOTFOUND",
                       f"--user-data-dir={profile}"]
            if os.geteuid() == 0:
                command.append("--no-sandbox")
            command += list(extra) + [url]
            result = subprocess.run(command, capture_output=True, text=True, timeout=120,
                                    env=dict(os.environ, HOME=profile))
        return result


def file_url(path):
    return Path(path).resolve().as_uri()


def png_problems(path):
    data = Path(path).read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return ["the screenshot is no PNG file"]
    width, height = struct.unpack(">II", data[16:24])
    problems = []
    if (width, height) != (1200, 1600):
        problems.append(f"the screenshot is {width}x{height}, not 1200x1600")
    chunks, position = b"", 8
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        if kind == b"IDAT":
            chunks += data[position + 8:position + 8 + length]
        position += 12 + length
    pixels = zlib.decompress(chunks)
    if len(set(pixels[: 4 * 1024 * 1024])) < 8:
        problems.append("the screenshot shows a blank page")
    return problems


def check_browser(args, problems):
    program = os.environ.get("OVRA_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
    if not os.path.exists(program):
        problems.add(f"no Chromium at {program}")
        return
    header = Header(args.header)
    log = Path(args.log)
    log.mkdir(parents=True, exist_ok=True)
    browser = Chromium(program, log)
    html_dir = Path(args.html).resolve()

    def dom(page):
        # A page that would fetch anything from elsewhere is reported and not
        # opened, so that the browser never makes a request beyond the files.
        source = (html_dir / page).read_text()
        outside = re.findall(r"""(?:src|href|url)\s*[=(]\s*["']?((?:[a-zA-Z][a-zA-Z0-9+.-]*:|//)[^"' >)]*)""", source)
        if outside:
            problems.add(f"{page} refers to {', '.join(outside)}: the reference needs nothing from elsewhere")
            return DomLinks()
        result = browser.run(file_url(html_dir / page), "--dump-dom")
        (log / (page + ".dom.html")).write_text(result.stdout)
        if result.returncode != 0 or "<html" not in result.stdout:
            problems.add(f"Chromium did not open {page} (exit {result.returncode}): {result.stderr[-400:]}")
        parser = DomLinks()
        parser.feed(result.stdout)
        return parser

    seen, queue, doms = set(), ["index.html"], {}
    while queue:
        page = queue.pop(0)
        if page in seen:
            continue
        seen.add(page)
        doms[page] = dom(page)
        for href, _ in doms[page].links:
            parts = urllib.parse.urlsplit(href)
            if parts.scheme or parts.netloc:
                problems.add(f"{page} links outside the reference: {href}")
                continue
            target = urllib.parse.unquote(parts.path) or page
            if not (html_dir / target).is_file():
                problems.add(f"{page} links to {href}, which does not exist")
                continue
            if target not in seen:
                queue.append(target)
        for resource in doms[page].resources:
            problems.add(f"{page} loads {resource}: the reference needs nothing from elsewhere")

    # Fragments, once every page is known.
    for page, parser in doms.items():
        for href, _ in parser.links:
            parts = urllib.parse.urlsplit(href)
            target = parts.path or page
            if parts.fragment and target in doms and parts.fragment not in doms[target].ids:
                problems.add(f"{page} links to {href}, but {target} has no such anchor")

    index_links = {href: text for href, text in doms["index.html"].links}
    for name in header.functions:
        if index_links.get(f"{name}.html", "").strip() != f"{name}(3)":
            problems.add(f"the index does not list {name}(3) as a link to {name}.html")
    for html_file in sorted(p.name for p in html_dir.glob("*.html")):
        if html_file not in seen:
            problems.add(f"{html_file} cannot be reached from the index")

    read = doms.get("ovra_client_read.html")
    if read is None:
        problems.add("ovra_client_read.html was not opened")
    else:
        if read.title.strip() != "ovra_client_read(3)":
            problems.add(f"ovra_client_read.html has the title {read.title.strip()!r}")
        shown = [normalise(block) for block in read.pre]
        if not any(header.functions["ovra_client_read"] in block for block in shown):
            problems.add("ovra_client_read.html does not show the header's prototype in its synopsis")

    screenshot = log / "ovra_client_read.png"
    if screenshot.exists():
        screenshot.unlink()
    result = browser.run(file_url(html_dir / "ovra_client_read.html"), f"--screenshot={screenshot}",
                         "--window-size=1200,1600", "--hide-scrollbars")
    if not screenshot.exists():
        problems.add(f"Chromium wrote no screenshot (exit {result.returncode}): {result.stderr[-400:]}")
    else:
        for problem in png_problems(screenshot):
            problems.add(problem)
        print(f"screenshot: {screenshot}")


CHECKS = {"pages": check_pages, "synopsis": check_synopsis, "result_codes": check_result_codes,
          "man": check_man, "browser": check_browser}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("check", choices=sorted(CHECKS))
    parser.add_argument("--header", required=True)
    parser.add_argument("--pages", required=True)
    parser.add_argument("--man", required=True)
    parser.add_argument("--html", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    problems = Problems()
    CHECKS[args.check](args, problems)
    return problems.finish(args.check)


if __name__ == "__main__":
    sys.exit(main())
