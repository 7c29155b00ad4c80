#!/usr/bin/env python3
"""Turns a FAQ published as HTML into question-and-answer pairs.

    faq_pairs.py DIR|FILE OUT.jsonl

Reads the FAQ's pages in DIR (in the order index.html links them, then the
rest by name; for DocBook output, the *.en.html pages) and writes one JSON
object per line, {"question": "...", "answer": "..."}, the form
`veldrin-admin import --format jsonl` reads.

A pair is a section whose heading holds a question mark: the question is the
heading without its number ("2.1. What is ...?" -> "What is ...?"), the
answer the section's text. A subsection whose heading is no question (a
"dpkg" under "What package tools are there?") stays part of its parent's
answer; a question subsection is a pair of its own. Tags are stripped,
entities decoded, white space collapsed; paragraphs, list items and the
like are separated by blank lines. The pages' navigation, tables of contents
and heading anchors are left out. Sections recognised: <section> (Sphinx)
and <div class="section"> (DocBook).

Given a FILE instead, reads one page whose questions are numbered anchors:
<a name="qN"></a>, then the question in bold, "(N) ...", then its answer
in a <blockquote> (the SQLite FAQ's layout).

Prints how many pairs came out and how many questions had no answer text
(those are skipped).
"""
import html.parser
import json
import os
import re
import sys

BLOCK = {"p", "li", "pre", "dt", "dd", "div", "tr", "table", "ul", "ol", "dl",
         "blockquote", "h1", "h2", "h3", "h4", "h5", "h6", "section", "td", "th"}
VOID = {"br", "img", "hr", "meta", "link", "input", "col", "area", "base", "wbr", "source"}
SKIP_TAGS = {"nav", "script", "style", "head"}
SKIP_CLASSES = {"toc", "contents", "navheader", "navfooter", "headerlink",
                "sphinxsidebar", "related", "footer", "toc-backref-skip"}
HEADINGS = {"h1", "h2", "h3", "h4", "h5", "h6"}
PARA = "\x00P"  # paragraph break in a text buffer
LINE = "\x00L"  # line break kept (inside <pre>, or <br>)

NUMBER = re.compile(r"^\s*(?:[A-Z]\.)?\d+(?:\.\d+)*\.?\s+")


class Section:
    def __init__(self):
        self.heading = []  # text pieces of the first heading
        self.heading_done = False
        self.body = []  # text pieces of everything else


def tidy(pieces):
    """The pieces as text: white space collapsed, paragraphs apart."""
    text = "".join(pieces)
    paras = []
    for para in text.split(PARA):
        lines = [re.sub(r"\s+", " ", line).strip() for line in para.split(LINE)]
        para = "\n".join(l for l in lines if l)
        if para:
            paras.append(para)
    return "\n\n".join(paras)


class FAQParser(html.parser.HTMLParser):
    def __init__(self, pairs, counts):
        super().__init__(convert_charrefs=True)
        self.pairs = pairs
        self.counts = counts
        self.stack = []  # (tag, role) of the open elements; role: section, heading, skip, pre, None
        self.sections = []
        self.skip = 0
        self.pre = 0
        self.in_heading = 0

    def _emit(self, s):
        if self.skip or not self.sections:
            return
        sec = self.sections[-1]
        if self.in_heading and not sec.heading_done:
            sec.heading.append(s)
        elif not self.in_heading:
            sec.body.append(s)

    def handle_starttag(self, tag, attrs):
        if tag in VOID:
            if tag == "br":
                self._emit(LINE)
            return
        classes = set((dict(attrs).get("class") or "").split())
        role = None
        if tag in SKIP_TAGS or classes & SKIP_CLASSES:
            role = "skip"
            self.skip += 1
        elif tag == "section" or (tag == "div" and "section" in classes):
            role = "section"
            self.sections.append(Section())
        elif tag in HEADINGS and self.sections and not self.sections[-1].heading_done:
            role = "heading"
            self.in_heading += 1
        elif tag == "pre":
            role = "pre"
            self.pre += 1
        if tag in BLOCK and role != "heading":
            self._emit(PARA)
        self.stack.append((tag, role))

    def handle_startendtag(self, tag, attrs):
        if tag == "br":
            self._emit(LINE)

    def handle_endtag(self, tag):
        if tag in VOID or not any(t == tag for t, _ in self.stack):
            return
        while self.stack:
            t, role = self.stack.pop()
            self._close(t, role)
            if t == tag:
                break

    def _close(self, tag, role):
        if role == "skip":
            self.skip -= 1
        elif role == "pre":
            self.pre -= 1
        elif role == "heading":
            self.in_heading -= 1
            self.sections[-1].heading_done = True
        elif role == "section":
            self._finish(self.sections.pop())
        if tag in BLOCK:
            self._emit(PARA)

    def _finish(self, sec):
        heading = tidy(sec.heading).replace("\n", " ")
        if "?" in heading:
            question = NUMBER.sub("", heading).strip()
            answer = tidy(sec.body)
            if answer:
                self.pairs.append({"question": question, "answer": answer})
            else:
                self.counts["empty"] += 1
        elif self.sections:
            # Not a question: its text belongs to the enclosing answer.
            parent = self.sections[-1]
            parent.body += [PARA, NUMBER.sub("", heading), PARA] + sec.body + [PARA]

    def handle_data(self, data):
        if self.pre:
            data = data.replace("\n", LINE)
        self._emit(data)

    def close(self):
        super().close()
        while self.stack:
            t, role = self.stack.pop()
            self._close(t, role)


def pages(folder):
    names = sorted(n for n in os.listdir(folder) if n.endswith(".html"))
    docbook = any(n.endswith(".en.html") for n in names)
    if docbook:
        names = [n for n in names if n.endswith(".en.html")]
    index = "index.en.html" if docbook else "index.html"
    order = []
    if index in names:
        with open(os.path.join(folder, index), encoding="utf-8") as f:
            for href in re.findall(r'href="([^"#]+\.html)', f.read()):
                href = os.path.basename(href)
                if href in names and href not in order:
                    order.append(href)
    return order + [n for n in names if n not in order]


class TextParser(html.parser.HTMLParser):
    """The text of a fragment, paragraphs apart (see tidy)."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.pieces = []

    def handle_starttag(self, tag, attrs):
        if tag in BLOCK:
            self.pieces.append(PARA)
        elif tag == "br":
            self.pieces.append(LINE)

    def handle_endtag(self, tag):
        if tag in BLOCK:
            self.pieces.append(PARA)

    def handle_data(self, data):
        self.pieces.append(data)


def text_of(fragment):
    p = TextParser()
    p.feed(fragment)
    p.close()
    return tidy(p.pieces)


def anchored_pairs(page, pairs, counts):
    """The pairs of a page of numbered anchors (see the module's text)."""
    parts = re.split(r'<a name="q\d+"></a>', page)
    for part in parts[1:]:
        m = re.search(r"<b>\(\d+\)\s*(.*?)</b>\s*(?:</p>)?\s*<blockquote>(.*?)</blockquote>", part, re.S)
        if not m:
            continue
        question, answer = text_of(m.group(1)), text_of(m.group(2))
        if question and answer:
            pairs.append({"question": question, "answer": answer})
        else:
            counts["empty"] += 1


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: faq_pairs.py DIR|FILE OUT.jsonl")
    folder, out = sys.argv[1], sys.argv[2]
    pairs, counts = [], {"empty": 0}
    if os.path.isfile(folder):
        with open(folder, encoding="utf-8") as f:
            anchored_pairs(f.read(), pairs, counts)
    for name in pages(folder) if os.path.isdir(folder) else []:
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            p = FAQParser(pairs, counts)
            p.feed(f.read())
            p.close()
    with open(out, "w", encoding="utf-8") as f:
        for pair in pairs:
            f.write(json.dumps(pair, ensure_ascii=False) + "\n")
    print(f"{len(pairs)} pairs written to {out}; {counts['empty']} questions without an answer skipped",
          file=sys.stderr)
    if not pairs:
        sys.exit(1)


if __name__ == "__main__":
    main()
