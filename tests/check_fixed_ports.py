#!/usr/bin/env python3
"""Fails when a port number written into the repository lies where the system hands out
ports for outgoing connections.

Linux picks the local port of every outgoing connection from
/proc/sys/net/ipv4/ip_local_port_range (32768-60999 by default) and Windows from
49152-65535. A server of the tests or the demo bound to a fixed port in such a range
fails now and then, when another test's connection holds that port for a moment, and
SO_REUSEADDR does not help. Fixed ports therefore stay below 32768; anything else is
chosen at run time (port 0).

Usage: check_fixed_ports.py <repository root>
"""
import os
import re
import subprocess
import sys

# Port numbers as the sources write them: in loopback addresses, after --port, and in
# variables and constants whose name ends in "port" or "ports".
LOOPBACK = re.compile(r'(?:127\.0\.0\.1|localhost|\[::1\]):(\d+)')
PORT_OPTION = re.compile(r'--port[\s"\',=]+(\d+)')
PORT_NAME = re.compile(r'(?i)\w*ports?(?:\[\])?\s*[=:]\s*[\s"\'({\[]*((?:\d+[\s"\',]*)+)')
SKIPPED_DIRS = {'.git', 'build', 'node_modules'}
TEXT_SUFFIXES = ('.cpp', '.hpp', '.h', '.in', '.cmake', '.txt', '.py', '.sh', '.js', '.mjs',
                 '.ts', '.json', '.md', '.html', '.conf', '.toml', '.yml', '.yaml')


def ephemeral_ranges():
    ranges = [(49152, 65535)]
    try:
        with open('/proc/sys/net/ipv4/ip_local_port_range') as f:
            low, high = (int(word) for word in f.read().split())
    except OSError:
        low, high = 32768, 60999
    ranges.append((low, high))
    # The tree must pass on any machine, whatever this one's setting says.
    ranges.append((32768, 60999))
    return sorted(set(ranges))


def repository_files(root):
    try:
        listed = subprocess.run(['git', '-C', root, 'ls-files', '-z'], check=True,
                                capture_output=True).stdout.decode().split('\0')
        return [name for name in listed if name]
    except (OSError, subprocess.CalledProcessError):
        found = []
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS]
            found += [os.path.relpath(os.path.join(folder, f), root) for f in files]
        return found


def is_text_source(name):
    if any(part in SKIPPED_DIRS for part in name.split('/')):
        return False
    # Scripts without a suffix (scripts/demo, .ci/run) are sources too.
    return name.endswith(TEXT_SUFFIXES) or '.' not in os.path.basename(name)


def ports_in(line):
    for pattern in (LOOPBACK, PORT_OPTION):
        for match in pattern.finditer(line):
            yield int(match.group(1))
    for match in PORT_NAME.finditer(line):
        for number in re.findall(r'\d+', match.group(1)):
            yield int(number)


def main():
    root = sys.argv[1]
    ranges = ephemeral_ranges()
    faults = []
    for name in repository_files(root):
        if not is_text_source(name):
            continue
        try:
            with open(os.path.join(root, name), encoding='utf-8', errors='replace') as f:
                lines = f.readlines()
        except (OSError, IsADirectoryError):
            continue
        for number, line in enumerate(lines, 1):
            for port in sorted(set(ports_in(line))):
                if any(low <= port <= high for low, high in ranges):
                    faults.append(f'{name}:{number}: port {port}: {line.strip()}')
    if faults:
        print('Fixed ports inside a range the system uses for outgoing connections '
              f'({", ".join(f"{low}-{high}" for low, high in ranges)}); '
              'use a port below 32768 or choose one at run time:')
        print('\n'.join(faults))
        return 1
    print('no fixed port lies in an outgoing port range')
    return 0


if __name__ == '__main__':
    sys.exit(main())
