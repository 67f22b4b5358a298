"""Signs in N players and writes them as a Lua table for the wrk script.

Usage: signin.py <port> <count> <out.lua> <python-protobuf-dir>
"""
import sys
import urllib.request

port, count, out, pbdir = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
sys.path.insert(0, pbdir)
import auth2_pb2  # noqa: E402

rows = []
for _ in range(count):
    req = urllib.request.Request(
        f"http://127.0.0.1:{port}/auth/auth",
        data=auth2_pb2.AuthReq(gametype="KORVU").SerializeToString(), method="POST")
    ret = auth2_pb2.AuthRet()
    ret.ParseFromString(urllib.request.urlopen(req).read())
    rows.append(f'{{"{ret.user.uid}","{ret.token}"}}')
with open(out, "w") as f:
    f.write("return {" + ",".join(rows) + "}\n")
