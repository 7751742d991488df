"""The LMDB peer: counts the lines of a phrase file in an LMDB database of
string -> count, or walks such a database in key order with a cursor.

Usage: lmdb_peer.py build READ DB WRITE   counts READ into DB, then walks it to WRITE
       lmdb_peer.py walk DB WRITE         walks DB to WRITE
Writes one "string<TAB>count" line per string, in byte order.
"""
import struct
import sys

import lmdb

COUNT = struct.Struct("<q")


def open_db(path, readonly):
    # One file, no lock file, no sync: the peer's best case.
    return lmdb.open(path, map_size=1 << 38, subdir=False, lock=False, sync=False, metasync=False,
                     readonly=readonly)


def walk(env, write):
    with env.begin() as txn, open(write, "wb") as out:
        out.writelines(b"%s\t%d\n" % (key, COUNT.unpack(value)[0]) for key, value in txn.cursor())


def build(read, path, write):
    env = open_db(path, False)
    with env.begin(write=True) as txn, open(read, "rb") as lines:
        for line in lines:
            key = line.rstrip(b"\n")
            old = txn.get(key)
            txn.put(key, COUNT.pack(COUNT.unpack(old)[0] + 1 if old else 1))
    walk(env, write)


def main():
    if sys.argv[1] == "build":
        build(*sys.argv[2:])
    else:
        walk(open_db(sys.argv[2], True), sys.argv[3])


main()
