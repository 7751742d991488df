"""The Python peer: counts with collections.Counter what a build job stores.

Usage: counter.py phrases|words READ WRITE
A phrase file counts each line once; a word-count file adds the count after
the tab to its word. Writes one "string<TAB>count" line per string.
"""
import sys
from collections import Counter


def main():
    kind, read, write = sys.argv[1:]
    counts = Counter()
    with open(read, "rb") as lines:
        if kind == "phrases":
            counts.update(line.rstrip(b"\n") for line in lines)
        else:
            for line in lines:
                word, count = line.rstrip(b"\n").split(b"\t")
                counts[word] += int(count)
    with open(write, "wb") as out:
        out.writelines(b"%s\t%d\n" % item for item in counts.items())


main()
