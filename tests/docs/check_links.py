#!/usr/bin/python3
"""Fails on a dead relative link or anchor in docs/*.md and README.md.

    check_links.py [ROOT]            checks the tree at ROOT (default: this checkout)
    check_links.py --files A.md ...  checks the given Markdown files only

A relative link must name a file or directory that exists; a `#fragment`
must name a heading of the Markdown file it points into (anchors as GitHub
forms them: lower case, punctuation dropped, blanks to dashes, -1, -2 ... for
repeats) or an explicit `<a id=...>`/`<a name=...>`. Links with a scheme
(https:, mailto:) are not fetched. Code spans and fenced code are skipped.
Prints one line per dead link and exits 1 if there is any.
"""
import re
import sys
import urllib.parse
from pathlib import Path

FENCE = re.compile(r"^\s{0,3}(```|~~~)")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REF_DEF = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
HTML_ANCHOR = re.compile(r"<a\s+(?:[^>]*\s)?(?:id|name)=\"([^\"]+)\"", re.I)
CODE_SPAN = re.compile(r"(`+)(.+?)\1")


def slug(text: str) -> str:
    text = re.sub(r"<[^>]+>", "", text)
    text = CODE_SPAN.sub(lambda m: m.group(2), text)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)  # a link in a heading keeps its text
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def scan(path: Path):
    """(anchors, links) of a Markdown file; links are (line number, target)."""
    anchors, links, counts = set(), [], {}
    in_fence = None
    for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        m = FENCE.match(line)
        if m:
            if in_fence is None:
                in_fence = m.group(1)
            elif m.group(1) == in_fence:
                in_fence = None
            continue
        if in_fence:
            continue
        for a in HTML_ANCHOR.findall(line):
            anchors.add(a)
        h = HEADING.match(line)
        if h:
            base = slug(h.group(2))
            k = counts.get(base, 0)
            counts[base] = k + 1
            anchors.add(base if k == 0 else f"{base}-{k}")
        plain = CODE_SPAN.sub("", line)
        for target in INLINE_LINK.findall(plain):
            links.append((n, target))
        r = REF_DEF.match(plain)
        if r:
            links.append((n, r.group(1)))
    return anchors, links


def check(files):
    problems = []
    cache = {}

    def anchors_of(p: Path):
        if p not in cache:
            cache[p] = scan(p)[0]
        return cache[p]

    for f in files:
        _, links = scan(f)
        for n, target in links:
            if not target or re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
                continue  # empty, or a scheme: not ours to check
            path_part, _, frag = target.partition("#")
            path_part = urllib.parse.unquote(path_part)
            dest = f if path_part == "" else (f.parent / path_part).resolve()
            if path_part and not dest.exists():
                problems.append(f"{f}:{n}: {target}: no such file")
                continue
            if frag:
                if dest.is_dir() or dest.suffix.lower() != ".md":
                    problems.append(f"{f}:{n}: {target}: an anchor into a file that is not Markdown")
                elif urllib.parse.unquote(frag) not in anchors_of(dest):
                    problems.append(f"{f}:{n}: {target}: no heading or anchor #{frag} in {dest.name}")
    return problems


def main(argv):
    if argv[:1] == ["--files"]:
        files = [Path(a).resolve() for a in argv[1:]]
    else:
        root = Path(argv[0]) if argv else Path(__file__).resolve().parents[2]
        files = sorted((root / "docs").glob("*.md")) + [root / "README.md"]
    files = [f for f in files if f.exists()]
    if not files:
        print("check_links: no Markdown files found", file=sys.stderr)
        return 1
    problems = check(files)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
