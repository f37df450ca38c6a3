#!/usr/bin/env python3
"""Writes a sample game folder: a few hundred files of varied sizes, text that
compresses well and noise that does not, and a small program standing in for the
game that records how it was started.

usage: make-game.py FOLDER [--seed N]  (the same seed always gives the same files)
"""
import argparse
import os
import random
import stat

GAME_EXE = "taldrenor.sh"

GAME_PROGRAM = """#!/bin/sh
# Stands in for the game: notes how it was started, then ends.
record="${ORVANE_DEMO_GAME_RECORD:-$(dirname "$0")/started.txt}"
printf 'args=%s\\ncwd=%s\\n' "$*" "$(pwd)" >> "$record"
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--files", type=int, default=300)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    words = ["dragon", "vorsgard", "steel", "ember", "keep", "rune", "shield", "ash", "grove", "tide"]
    folders = ["data", "data/maps", "data/sounds", "data/textures", "data/texts/es", "data/texts/en", "bin"]
    for folder in folders:
        os.makedirs(os.path.join(args.folder, folder), exist_ok=True)
    for i in range(args.files):
        folder = folders[i % len(folders)]
        kind = rng.random()
        if kind < 0.4:  # text: compresses well
            size = rng.choice([0, 10, 200, 3000, 40000, 150000])
            line = " ".join(rng.choice(words) for _ in range(12)) + "\n"
            data = (line * (size // len(line) + 1))[:size].encode()
            name = f"{folder}/part-{i:03}.txt"
        else:  # noise: does not compress
            size = rng.choice([1, 700, 8192, 65536, 300000, 1200000])
            data = rng.randbytes(size)
            name = f"{folder}/blob-{i:03}.pak"
        with open(os.path.join(args.folder, name), "wb") as out:
            out.write(data)
    exe = os.path.join(args.folder, GAME_EXE)
    with open(exe, "w") as out:
        out.write(GAME_PROGRAM)
    os.chmod(exe, os.stat(exe).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


if __name__ == "__main__":
    main()
