#!/usr/bin/env python3
"""Asks the answer service a FAQ's questions and counts how many find their pair.

    answer_quality.py NAME QUESTIONS.tsv PAIRS.jsonl PORT [-v]

QUESTIONS.tsv: one question a line, "kind<TAB>question<TAB>expected", kind
paraphrase, typo or offtopic, expected the stored question of the right pair
(empty for offtopic). PAIRS.jsonl: the pairs the service holds. Each question
goes to POST http://127.0.0.1:PORT/generate-answer as {"question": ...}.

Prints, for the service: the right pair answered (found, and its question is
the expected one), the right pair ranked first (the answer's question, or
the first related one when nothing was found) and the off-topic questions
refused; for a reference, Okapi BM25 (k1 1.2, b 0.75) over the stored
questions, computed here (lower-case words, PostgreSQL's English stop words
dropped, Porter's stemmer), which ranks but never refuses. With -v, one line
a question. A question the service fails to answer (a status other than 200,
no reply within 30 s, a body that is no JSON object) counts as a miss, and
the failures are counted apart. The last line, "figures NAME answered N
ranked N bm25 N refused N of N N", is for the calling script.
"""
import json
import math
import re
import sys
import urllib.error
import urllib.request


# Porter's stemmer (M. F. Porter, "An algorithm for suffix stripping", 1980).
def _cons(w, i):
    c = w[i]
    if c in "aeiou":
        return False
    if c == "y":
        return i == 0 or not _cons(w, i - 1)
    return True


def _m(stem):  # the number of vowel-consonant sequences
    n, i, l = 0, 0, len(stem)
    while i < l and _cons(stem, i):
        i += 1
    while i < l:
        while i < l and not _cons(stem, i):
            i += 1
        if i >= l:
            break
        n += 1
        while i < l and _cons(stem, i):
            i += 1
    return n


def _vowel_in(stem):
    return any(not _cons(stem, i) for i in range(len(stem)))


def _double_cons(w):
    return len(w) >= 2 and w[-1] == w[-2] and _cons(w, len(w) - 1)


def _cvc(w):
    return (len(w) >= 3 and _cons(w, len(w) - 3) and not _cons(w, len(w) - 2)
            and _cons(w, len(w) - 1) and w[-1] not in "wxy")


def _replace(w, rules, cond):
    for suf, rep in rules:
        if w.endswith(suf):
            stem = w[:len(w) - len(suf)]
            return stem + rep if cond(stem) else w
    return w


STEP2 = [("ational", "ate"), ("tional", "tion"), ("enci", "ence"), ("anci", "ance"), ("izer", "ize"),
         ("abli", "able"), ("alli", "al"), ("entli", "ent"), ("eli", "e"), ("ousli", "ous"),
         ("ization", "ize"), ("ation", "ate"), ("ator", "ate"), ("alism", "al"), ("iveness", "ive"),
         ("fulness", "ful"), ("ousness", "ous"), ("aliti", "al"), ("iviti", "ive"), ("biliti", "ble")]
STEP3 = [("icate", "ic"), ("ative", ""), ("alize", "al"), ("iciti", "ic"), ("ical", "ic"),
         ("ful", ""), ("ness", "")]
STEP4 = ["al", "ance", "ence", "er", "ic", "able", "ible", "ant", "ement", "ment", "ent", "ion",
         "ou", "ism", "ate", "iti", "ous", "ive", "ize"]


def porter(w):
    if len(w) <= 2:
        return w
    # 1a
    if w.endswith("sses") or w.endswith("ies"):
        w = w[:-2]
    elif w.endswith("s") and not w.endswith("ss"):
        w = w[:-1]
    # 1b
    if w.endswith("eed"):
        if _m(w[:-3]) > 0:
            w = w[:-1]
    else:
        for suf in ("ed", "ing"):
            if w.endswith(suf) and _vowel_in(w[:-len(suf)]):
                w = w[:-len(suf)]
                if w.endswith(("at", "bl", "iz")):
                    w += "e"
                elif _double_cons(w) and w[-1] not in "lsz":
                    w = w[:-1]
                elif _m(w) == 1 and _cvc(w):
                    w += "e"
                break
    # 1c
    if w.endswith("y") and _vowel_in(w[:-1]):
        w = w[:-1] + "i"
    # 2, 3 (longest matching suffix first)
    w = _replace(w, sorted(STEP2, key=lambda r: -len(r[0])), lambda s: _m(s) > 0)
    w = _replace(w, sorted(STEP3, key=lambda r: -len(r[0])), lambda s: _m(s) > 0)
    # 4
    for suf in sorted(STEP4, key=len, reverse=True):
        if w.endswith(suf):
            stem = w[:-len(suf)]
            if _m(stem) > 1 and (suf != "ion" or stem.endswith(("s", "t"))):
                w = stem
            break
    # 5
    if w.endswith("e"):
        stem = w[:-1]
        if _m(stem) > 1 or (_m(stem) == 1 and not _cvc(stem)):
            w = stem
    if _m(w) > 1 and _double_cons(w) and w.endswith("l"):
        w = w[:-1]
    return w


def stop_words():
    try:
        with open("/usr/share/postgresql/15/tsearch_data/english.stop", encoding="utf-8") as f:
            return {l.strip() for l in f if l.strip()}
    except OSError:
        return set()


STOP = stop_words()


def terms(text):
    words = re.findall(r"[a-z0-9]+", text.lower().replace("’", "'").replace("'", ""))
    return [porter(w) for w in words if w not in STOP]


class BM25:
    def __init__(self, docs, k1=1.2, b=0.75):
        self.docs = [terms(d) for d in docs]
        self.k1, self.b = k1, b
        self.avgdl = sum(len(d) for d in self.docs) / max(1, len(self.docs))
        df = {}
        for d in self.docs:
            for t in set(d):
                df[t] = df.get(t, 0) + 1
        n = len(self.docs)
        self.idf = {t: math.log((n - f + 0.5) / (f + 0.5) + 1) for t, f in df.items()}

    def rank(self, query):
        """The index of the best-scoring document (the first on a tie), or None."""
        q = terms(query)
        best, best_score = None, 0.0
        for i, d in enumerate(self.docs):
            score = 0.0
            for t in set(q):
                tf = d.count(t)
                if tf:
                    score += self.idf[t] * tf * (self.k1 + 1) / (
                        tf + self.k1 * (1 - self.b + self.b * len(d) / self.avgdl))
            if score > best_score:
                best, best_score = i, score
        return best


def ask(port, question):
    """The reply as a dict, or the reason there is none (a string)."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}/generate-answer",
                                 data=json.dumps({"question": question}).encode(),
                                 headers={"Content-Type": "application/json"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(req, timeout=30) as r:
            reply = json.loads(r.read())
    except urllib.error.HTTPError as e:
        return f"HTTP {e.code}"
    except (OSError, ValueError) as e:  # refused, reset, timed out, not JSON
        return f"no reply ({e})"
    return reply if isinstance(reply, dict) else "a reply that is no JSON object"


def share(n, total):
    return f"{n}/{total} {100.0 * n / total:.1f}%" if total else "0/0"


def main():
    args = [a for a in sys.argv[1:] if a != "-v"]
    verbose = "-v" in sys.argv[1:]
    if len(args) != 4:
        sys.exit("usage: answer_quality.py NAME QUESTIONS.tsv PAIRS.jsonl PORT [-v]")
    name, tsv, jsonl, port = args
    with open(jsonl, encoding="utf-8") as f:
        stored = [json.loads(l)["question"] for l in f if l.strip()]
    known = set(stored)
    cases = []
    with open(tsv, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            if not line.strip():
                continue
            kind, question, expected = line.rstrip("\n").split("\t")
            if kind not in ("paraphrase", "typo", "offtopic") or (kind == "offtopic") != (expected == ""):
                sys.exit(f"{tsv}: line {n}: bad kind or expected question")
            if expected and expected not in known:
                sys.exit(f"{tsv}: line {n}: no stored question reads \"{expected}\"")
            cases.append((kind, question, expected))

    bm25 = BM25(stored)
    count = {k: 0 for k in ("paraphrase", "typo", "offtopic")}
    answered = {k: 0 for k in count}
    ranked = {k: 0 for k in count}
    bm = {k: 0 for k in count}
    refused = failed = 0
    lines = []
    for kind, question, expected in cases:
        count[kind] += 1
        reply = ask(port, question)
        error = reply if isinstance(reply, str) else None
        if error:
            failed += 1
            reply = {}
        found = reply.get("found") is True
        related = reply.get("related") or []
        first = reply.get("question") if found else (related[0]["question"] if related else None)
        top = bm25.rank(question)
        bm_first = stored[top] if top is not None else None
        if kind == "offtopic":
            ok = not found and not error
            refused += ok
        else:
            ok = found and reply.get("question") == expected
            answered[kind] += ok
            ranked[kind] += first == expected
            bm[kind] += bm_first == expected
        score = f"{reply['score']:.3f}" if found and "score" in reply else "  -  "
        what = (f"failed: {error}" if error else f"found \"{reply.get('question')}\"" if found
                else f"refused; closest \"{first}\"" if first else "refused; nothing close")
        lines.append(f"  {kind:<10} {'ok' if ok else 'MISS':<4} {score}  \"{question}\" -> {what}"
                     + ("" if ok or not expected else f"  (expected \"{expected}\")"))

    want = count["paraphrase"] + count["typo"]
    a = answered["paraphrase"] + answered["typo"]
    r = ranked["paraphrase"] + ranked["typo"]
    b = bm["paraphrase"] + bm["typo"]
    print(f"== {name}: {len(stored)} pairs; {len(cases)} questions ({count['paraphrase']} reworded, "
          f"{count['typo']} misspelled, {count['offtopic']} off-topic)")
    if verbose:
        print("\n".join(lines))
    print(f"veldrin-answer  right pair answered:     {share(a, want):<14} "
          f"(reworded {answered['paraphrase']}/{count['paraphrase']}, misspelled {answered['typo']}/{count['typo']})")
    print(f"veldrin-answer  right pair ranked first: {share(r, want):<14} "
          f"(reworded {ranked['paraphrase']}/{count['paraphrase']}, misspelled {ranked['typo']}/{count['typo']})")
    print(f"veldrin-answer  off-topic refused:       {share(refused, count['offtopic'])}")
    if failed:
        print(f"veldrin-answer  failed replies (counted as misses): {failed}/{len(cases)}")
    print(f"BM25 reference  right pair ranked first: {share(b, want):<14} "
          f"(reworded {bm['paraphrase']}/{count['paraphrase']}, misspelled {bm['typo']}/{count['typo']}; never refuses)")
    print(f"figures {name} answered {a} ranked {r} bm25 {b} refused {refused} of {want} {count['offtopic']}")


if __name__ == "__main__":
    main()
