#!/usr/bin/env python3
"""Picks the frame fuzzers' corpus from a recording.

Record the requests of the end-to-end tests (each connection's requests in a
file of its own), then pick a few connections that together hold a request of
every code, each cut after its last request of a code not yet held, and a few
more short ones for variety:

  MORVAT_FRAME_RECORD=/tmp/rec build/test/engine/components/morvat_components_tests \
      --gtest_filter='Remote*:ServerEndToEnd*'
  testing/remote/frame_fuzz_corpus.py /tmp/rec testing/remote/fuzz

Connections that encrypt are left out (their codes cannot be read), as are
messages above 256 KiB. The choice is deterministic for a given recording.

The engine's client never sends some codes the server serves (the BLOB reads
and writes of 670-690, for one), and the end-to-end tests leave out others.
Those requests are made here from the recording: a connection that opened a
BLOB is cut after that request and goes on with requests of the missing
codes, built on the handles, record and bookmark of its own requests; one
that executed a statement goes on with a request to save its result.
"""
import os
import struct
import sys

LARGEST = 256 * 1024
BUDGET = 384 * 1024  # bytes of the whole corpus
EXTRA = 24  # short connections added for variety


def frames_of(data):
    frames, at = [], 0
    while len(data) - at >= 20:
        total = struct.unpack_from('<I', data, at + 16)[0]
        if total < 27 or total > len(data) - at:
            break
        frames.append(data[at:at + total])
        at += total
    return frames


def code_of(frame):
    return struct.unpack_from('<H', frame, 21)[0]


def params_of(frame):
    """The parameters of a plain message."""
    if frame[20] % 10 != 0:
        return None
    size = struct.unpack_from('<i', frame, 23)[0]
    end, at, params = 27 + size, 27, []
    while at < end:
        length = struct.unpack_from('<i', frame, at)[0]
        if length < 0 or at + 4 + length > end:
            return None
        params.append(frame[at + 4:at + 4 + length])
        at += 4 + length
    return params


def make(signature, code, params):
    block = b''.join(struct.pack('<i', len(p)) + p for p in params)
    total = (27 + len(block) + 7) // 8 * 8
    frame = signature + struct.pack('<iBHi', total, 0, code, len(block)) + block
    return frame + b'\0' * (total - len(frame))


def boolean(value):
    return bytes([1 if value else 0])


def integer(value):
    return struct.pack('<i', value)


def text(value):
    return value.encode('latin-1')


def with_blob_requests(frames, others):
    """The connection up to its first BLOB open, then requests of the codes
    that the recording misses, on its cursor, record and database (a request
    that only other connections make takes their parameters after the
    cursor)."""
    opened = next((i for i, f in enumerate(frames) if code_of(f) == 640 and params_of(f)), None)
    if opened is None:
        return None
    signature = frames[0][:16]
    cursor, field, record = params_of(frames[opened])[:3]
    database = next((params_of(f)[0] for f in frames[:opened]
                     if code_of(f) == 140 and params_of(f)), integer(1))
    bookmark = next((params_of(f)[1] for f in frames[:opened]
                     if code_of(f) == 250 and params_of(f) and len(params_of(f)) > 3), b'\0' * 8)
    no = boolean(False)
    to_cursor = next((params_of(f)[1:] for o in others for f in o
                      if code_of(f) == 220 and params_of(f)), [integer(1)])
    requests = [
        (1, []),
        (50, [database]),
        (220, [cursor] + to_cursor),
        (700, [cursor, field, record, no]),
        (670, [cursor, field, record, integer(0), integer(16), no]),
        (680, [cursor, field, record, integer(0), integer(4), b'abcd', no]),
        (690, [cursor, field, record, integer(2), no]),
        (310, [cursor, no, no, no, no, no]),
        (320, [cursor]),
        (440, [cursor, text('Poster')]),
        (1300, [cursor, integer(5)]),
        (1280, [cursor, integer(5)]),
        (1310, [cursor, integer(3), integer(5)]),
        (1320, [cursor, integer(0), bookmark, no, integer(5)]),
        (1330, [cursor, integer(1), record, bookmark]),
        (410, [cursor, bookmark, no, no, integer(1)]),
        (1340, [cursor, record, bookmark, boolean(True), integer(7)]),
        (1350, [cursor, record, bookmark, boolean(True), integer(8)]),
        (1360, [cursor, integer(1), record, bookmark]),
        (41, [text('HOST-1')]),
        (80, [text('pw')]),
        (90, [text('pw')]),
        (100, []),
        (450, [database, text('Poster')]),
        (110, [database, integer(0)]),
        (130, [database]),
        (131, [database, text('fuzz.bkp'), text('backup'), bytes([6]), integer(1),
               text('Poster'), no, no]),
        (132, [database, text('fuzz.bkp')]),
        (133, [database, text('fuzz.bkp'), integer(1), text('Poster'), no, no]),
        (500, [cursor, text('Poster'), no, no]),
        (840, [text('Admin'), text('KeqWorp')]),
        (900, []),
        (901, []),
        (990, [text('Kunder'), text('Admin')]),
        (1090, []),
        (1100, []),
        (1240, []),
        (1250, []),
        (30, []),
    ]
    return frames[:opened + 1] + [make(signature, code, params) for code, params in requests]


def with_saved_result(frames, others):
    """The connection up to its first statement executed, then a request to
    save the statement's result."""
    executed = next((i for i, f in enumerate(frames) if code_of(f) == 810 and params_of(f)), None)
    if executed is None:
        return None
    statement = params_of(frames[executed])[0]
    saved = make(frames[0][:16], 830, [statement, text('Kunder'), text('Gemt'), boolean(False)])
    return frames[:executed + 1] + [saved, make(frames[0][:16], 30, [])]


def encrypted(connect):
    # The encrypted flag follows the version of a connect, and the old
    # session handle of a reconnect.
    params = params_of(connect)
    at = 1 if code_of(connect) == 0 else 2
    return params is None or len(params) <= at or params[at] != b'\0'


def main(source, target):
    sessions = []
    for name in sorted(os.listdir(source)):
        if not name.endswith('.frames'):
            continue
        with open(os.path.join(source, name), 'rb') as f:
            frames = frames_of(f.read())
        if not frames or code_of(frames[0]) not in (0, 10) or encrypted(frames[0]):
            continue
        if any(len(frame) > LARGEST for frame in frames):
            continue
        sessions.append(frames)
    held, chosen = set(), []
    for make_one in (with_blob_requests, with_saved_result):
        made = next((m for m in (make_one(s, sessions) for s in sessions) if m is not None), None)
        if made is not None:
            chosen.append(made)
            held |= {code_of(f) for f in made}
    while True:
        best = None
        for index, frames in enumerate(sessions):
            new, cut = set(), 0
            for at, frame in enumerate(frames):
                code = code_of(frame)
                if code not in held and code not in new:
                    new.add(code)
                    cut = at + 1
            if not new:
                continue
            # Keep the callback answers that follow the last new request.
            while cut < len(frames) and code_of(frames[cut]) == 780:
                cut += 1
            size = sum(len(frame) for frame in frames[:cut])
            score = (len(new) / size, -index)
            if best is None or score > best[0]:
                best = (score, index, cut, new)
        if best is None:
            break
        _, index, cut, new = best
        held |= new
        chosen.append(sessions[index][:cut])
    used = sum(len(f) for frames in chosen for f in frames)
    short = sorted(range(len(sessions)), key=lambda i: (sum(map(len, sessions[i])), i))
    step = max(1, len(short) // (EXTRA * 2))
    for index in short[::step][:EXTRA]:
        size = sum(map(len, sessions[index]))
        if used + size > BUDGET:
            break
        if sessions[index] in chosen:
            continue
        chosen.append(sessions[index])
        used += size
    os.makedirs(target, exist_ok=True)
    for name in os.listdir(target):
        if name.endswith('.frames'):
            os.remove(os.path.join(target, name))
    for number, frames in enumerate(chosen, 1):
        with open(os.path.join(target, 's%03d.frames' % number), 'wb') as f:
            f.write(b''.join(frames))
    print('%d connections, %d bytes, codes: %s' % (len(chosen), used, sorted(held)))


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])
