#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

Route inputs follow the layout described in route_fuzzer.h: who, flags, pokes (and their
values), repeat, then the protobuf body, encoded here by hand.
"""
import os
import struct

root = os.path.dirname(os.path.abspath(__file__))
repo = os.path.dirname(root)


def double(field, v):
    return bytes([field << 3 | 1]) + struct.pack('<d', v)


def varint(field, v):
    out = bytes([field << 3])
    while True:
        b = v & 0x7F
        v >>= 7
        out += bytes([b | (0x80 if v else 0)])
        if not v:
            return out


def text(field, s):
    s = s.encode()
    return bytes([field << 3 | 2, len(s)]) + s


def t16(s):
    s = s.encode() if isinstance(s, str) else s
    return struct.pack('<H', len(s)) + s


IMAGE = ('{"cards":[[7,3,12],[7,14,5],[15,12,9],[2,3,9],[12,8,10]],"winGold":12.5,"tumbleWinGold":0,'
         '"freeGold":2,"freeSpins":11,"gainedFreeSpins":11,"wonFreeSpins":true,"winCards":[[0,0],[1,0],[2,0]],'
         '"mul":1,"freeMul":1,"totalWinGold":12.5,"winCombo":[{"winPos":[{"x":0,"y":0},{"x":1,"y":0},{"x":2,"y":0}],'
         '"line":2,"winGold":2.5,"mul":5,"count":3}],"maxWin":false,"freeSpinsSeq":[1,1,2,1,1,1,2,1,1],"isFree":false}')
DOC_FREE = ('{"Tw":12.5,"Sstw":12.5,"Fsci":0,"Fsmi":0,"SpinImage":[' + IMAGE +
            '],"scatterNum":1,"HitRateType":0,"FreeTimeType":0,"NewTypeNum":0,"AxleIndex":0,'
            '"stickyWilds":[{"cardValue":14,"x":1,"y":1},{"cardValue":15,"x":2,"y":0}],"totalWin":12.5,"Idx":0}')
DOC_EMPTY = ('{"Tw":0,"Sstw":0,"Fsci":0,"Fsmi":0,"SpinImage":null,"scatterNum":0,"HitRateType":0,'
             '"FreeTimeType":0,"NewTypeNum":0,"AxleIndex":0,"totalWin":0,"Idx":0}')

SPIN1 = double(1, 1.0)
SPIN2 = double(1, 2.0) + varint(2, 1)
BUY = double(1, 1.0) + varint(2, 1) + double(3, 100.0)
AUTH = text(6, 'KORVU') + text(7, 'web') + text(14, 'ops')

# A free game in progress on player 0: Data and FgCount poked (pokes 0x03), 4 requests.
FREE_GAME = bytes([0, 0, 0x03]) + t16(DOC_FREE) + bytes([5, 3])
# A pending purchase at bet 1: FreeSpCount 1, Bet table entry 1 (pokes 0x18).
PENDING = bytes([1, 0, 0x18, 1, 1, 1])
# Status 1 with the round document of an award (pokes 0x05).
AWARDED = bytes([2, 0, 0x05]) + t16(DOC_FREE) + bytes([1, 0])

seeds = {
    'spin_fuzzer': {
        'paid': bytes([0, 0, 0, 0]) + SPIN1,
        'paid_repeat': bytes([1, 0, 0, 3]) + SPIN2,
        'free_game': FREE_GAME + SPIN1,
        'buy_trigger': PENDING + SPIN1,
        'wrong_token': bytes([0, 2, 0, 0]) + SPIN1,
        'no_uid': bytes([4, 0, 0, 0]) + SPIN1,
        'preflight': bytes([0, 0x30, 2, 0, 0]) + SPIN1,
        'bad_body': bytes([0, 0, 0, 0]) + b'\x0a\xff',
        'read_error': bytes([0, 0x80, 0, 0]) + SPIN1,
    },
    'buy_free_fuzzer': {
        'buy': bytes([0, 0, 0, 0]) + BUY,
        'during_free_game': FREE_GAME + BUY,
        'again': PENDING + BUY,
        'other_game_type': bytes([0, 0x08]) + t16('OTHER') + bytes([0, 0]) + BUY,
        'bad_bonus': bytes([0, 0, 0, 0]) + double(1, 1.0) + varint(2, 1) + double(3, 50.0),
        # Found by fuzzing: a negative stored count overflowed the pending-count guard.
        'negative_pending_count': bytes([0, 0, 0x08, 240, 0]) + BUY,
    },
    'get_info_fuzzer': {
        'fresh': bytes([0, 0, 0, 0]),
        'pending': PENDING,
        'free_game': FREE_GAME,
        'wrong_token': bytes([1, 2, 0, 0]),
        'query': bytes([2, 0x40, 0, 0]) + text(1, 'auth'),
        'bad_body': bytes([0, 0, 0, 0]) + b'\x0a\x05ab',
    },
    'get_free_info_fuzzer': {
        'awarded': AWARDED,
        'fresh': bytes([0, 0, 0, 0]),
        'empty_doc': bytes([1, 0, 0x05]) + t16(DOC_EMPTY) + bytes([1, 0]),
        'garbage_doc': bytes([1, 0, 0x05]) + t16('{"SpinImage":[{"cards":[[1,2]],"winCombo":[null]}') + bytes([1, 0]),
    },
    'heart_fuzzer': {
        'heart': bytes([0, 0, 0, 0]),
        'wrong_token': bytes([0, 2, 0, 0]),
        'uid_text': bytes([5, 0]) + t16('12345') + bytes([0, 1]),
        'get': bytes([0, 0x20, 0, 0, 0]),
    },
    'auth_fuzzer': {
        'sign_in': bytes([4, 0x0c, 0, 0]) + AUTH,
        'empty': bytes([4, 0x0c, 0, 1]),
        'bad_body': bytes([4, 0x0c, 0, 0]) + b'\x32\x09KORVU',
        'cross_origin': bytes([4, 0x1c, 0, 0]) + AUTH,
    },
    'documents_fuzzer': {
        'free_game': DOC_FREE,
        'empty': DOC_EMPTY,
        'null': 'null',
        'partial': '{"Tw":1.5,"SpinImage":[null,{"cards":null}],"unknown":{"a":[1,{"b":null}]},"Idx":7}',
        'floats': '{"Tw":1.5e+06,"Sstw":5e-05,"totalWin":-0,"Fsci":-9223372036854775808}',
        # A lone surrogate escape, which the reader takes as U+FFFD.
        'lone_surrogate': '\n{"\\ud86C07":86}',
    },
}

for target, files in seeds.items():
    d = os.path.join(root, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    for name, content in files.items():
        with open(os.path.join(d, name), 'wb') as f:
            f.write(content.encode() if isinstance(content, str) else content)


def read(path):
    with open(os.path.join(repo, path), 'rb') as f:
        return f.read()


game = [read('config/korvu/gameConf.json'), read('config/korvu/oddConf.json'),
        read('config/korvu/rtp_98.json')]
d = os.path.join(root, 'corpus', 'game_files_fuzzer')
os.makedirs(d, exist_ok=True)
with open(os.path.join(d, 'shipped'), 'wb') as f:
    f.write(b'\0'.join(game))
with open(os.path.join(d, 'no_reel_set'), 'wb') as f:
    f.write(game[0] + b'\0' + game[1])
with open(os.path.join(d, 'high_hit'), 'wb') as f:
    f.write(b'\0'.join([game[0], game[1], game[2].replace(b'"hit"', b'"hit": 1, "x"', 1)]))

d = os.path.join(root, 'corpus', 'config_fuzzer')
os.makedirs(d, exist_ok=True)
yml = read('conf/server.yml')
for name, content in {
    'shipped': yml,
    'shipped_flag': yml + b'\0--config\0other.yml',
    'flag_equals': yml + b'\0first.yml\0--config=../x/./y.yml',
    'help': b'Sname: 1\0-h',
    'bad_level': b'Logger:\n  Level: [1, 2]\n\0--config',
    'not_yaml': b'a: [\0--nope',
}.items():
    with open(os.path.join(d, name), 'wb') as f:
        f.write(content)
