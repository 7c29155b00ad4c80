#!/usr/bin/env python3
"""Writes the answer service's word list and synonyms from WordNet.

    wordnet_synonyms.py [WORDNET_DIR] > synonyms.txt

WORDNET_DIR is where Debian's wordnet-base package puts the database
(default /usr/share/wordnet). Each output line is one English word, then a
tab and its synonyms separated by spaces (possibly none), a word derived
from it or it from the word marked with a leading "+":

    car\tauto automobile machine motorcar
    extension\t+extend propagation

A word's synonyms are the other one-word lemmas of the synsets of its
commonest senses: those the WordNet sense-tagged corpora saw (its tagged
senses), else its first sense only, for every part of speech; its derived
forms are the words WordNet links to it, in those senses, as
derivationally related ("extension" and "extend", "iteration" and
"iterate", "programmer" and "program"), which a stemmer does not join.
A word both a synonym and a derived form is listed as a synonym. Rare senses
would bring words that mean something else in most texts ("bug" has the
sense "glitch", but also "hemipterous insect" and "listening device").
Inflected forms from the exception lists ("mice", "ran") are listed too,
with the synonyms of their base form and the base form itself. Lemmas of
several words ("hot_dog") and upper-case variants are left out: questions
are matched word by word, lower-cased.
"""
import os
import re
import sys

POS = ["noun", "verb", "adj", "adv"]
WORD = re.compile(r"^[a-z][a-z0-9'-]*$")


# WordNet's part-of-speech letters in pointers, as file names.
POS_OF = {"n": "noun", "v": "verb", "a": "adj", "s": "adj", "r": "adv"}


def read_data(path):
    """synset offset -> (its lemmas, lower-cased, adjective markers dropped;
    {lemma number (from 1) -> [(pos, offset, lemma number)] of the lemmas
    derivationally related to it})."""
    synsets = {}
    with open(path, encoding="latin-1") as f:
        for line in f:
            if line.startswith("  "):
                continue  # the licence at the top
            parts = line.split(" ")
            count = int(parts[3], 16)
            lemmas = []
            for i in range(count):
                w = parts[4 + 2 * i].lower()
                w = re.sub(r"\((a|p|ip)\)$", "", w)
                lemmas.append(w)
            derived = {}
            p = 4 + 2 * count
            for i in range(int(parts[p])):
                symbol, offset, pos, numbers = parts[p + 1 + 4 * i:p + 5 + 4 * i]
                if symbol == "+":
                    source, target = int(numbers[:2], 16), int(numbers[2:], 16)
                    derived.setdefault(source, []).append((POS_OF[pos], offset, target))
            synsets[parts[0]] = (lemmas, derived)
    return synsets


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/wordnet"
    data = {pos: read_data(os.path.join(root, "data." + pos)) for pos in POS}
    syns = {}  # word -> set of synonyms
    derived = {}  # word -> set of derived forms
    for pos in POS:
        with open(os.path.join(root, "index." + pos), encoding="latin-1") as f:
            for line in f:
                if line.startswith("  "):
                    continue
                parts = line.split()
                lemma = parts[0].lower()
                if not WORD.match(lemma):
                    continue
                p_cnt = int(parts[3])
                rest = parts[4 + p_cnt:]
                sense_cnt, tagged = int(rest[0]), int(rest[1])
                offsets = rest[2:2 + sense_cnt]
                s = syns.setdefault(lemma, set())
                d = derived.setdefault(lemma, set())
                for off in offsets[:max(1, tagged)]:
                    lemmas, links = data[pos].get(off, ([], {}))
                    for w in lemmas:
                        if w != lemma and WORD.match(w):
                            s.add(w)
                    if lemma not in lemmas:
                        continue
                    for to_pos, to_off, n in links.get(lemmas.index(lemma) + 1, []):
                        w = data[to_pos][to_off][0][n - 1]
                        if w != lemma and WORD.match(w):
                            d.add(w)
    for pos in POS:
        with open(os.path.join(root, pos + ".exc"), encoding="latin-1") as f:
            for line in f:
                parts = line.split()
                if len(parts) < 2 or not WORD.match(parts[0]):
                    continue
                word, base = parts[0], parts[1]
                s = syns.setdefault(word, set())
                if base != word and WORD.match(base):
                    s.add(base)
                    s |= syns.get(base, set()) - {word}
                    derived.setdefault(word, set()).update(derived.get(base, set()) - {word})
    out = sys.stdout
    for word in sorted(syns):
        forms = sorted(syns[word]) + ["+" + w for w in sorted(derived.get(word, set()) - syns[word])]
        out.write(word + "\t" + " ".join(forms) + "\n")


if __name__ == "__main__":
    main()
