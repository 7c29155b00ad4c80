#!/usr/bin/env python3
"""Writes the answer service's word list and synonyms from WordNet.

    wordnet_synonyms.py [WORDNET_DIR] > synonyms.txt

WORDNET_DIR is where Debian's wordnet-base package puts the database
(default /usr/share/wordnet). Each output line is one English word, then a
tab and its synonyms separated by spaces (possibly none):

    car\tauto automobile machine motorcar

A word's synonyms are the other one-word lemmas of the synsets of its
commonest senses: those the WordNet sense-tagged corpora saw (its tagged
senses), else its first sense only, for every part of speech. Rare senses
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


def read_data(path):
    """synset offset -> its lemmas, lower-cased, adjective markers dropped."""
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
            synsets[parts[0]] = lemmas
    return synsets


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/wordnet"
    syns = {}  # word -> set of synonyms
    for pos in POS:
        data = read_data(os.path.join(root, "data." + pos))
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
                for off in offsets[:max(1, tagged)]:
                    for w in data.get(off, []):
                        if w != lemma and WORD.match(w):
                            s.add(w)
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
    out = sys.stdout
    for word in sorted(syns):
        out.write(word + "\t" + " ".join(sorted(syns[word])) + "\n")


if __name__ == "__main__":
    main()
