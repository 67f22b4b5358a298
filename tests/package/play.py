"""Signs in and spins over HTTP against a running server, as a client would.

usage: play.py <python modules of the protos> <port>

Checks the answers: a player with a token, a paid spin settled (credit = 100000 - bet + win,
as the history's record of that game says), the page served beside the routes.
"""
import sys
import urllib.request

sys.path.insert(0, sys.argv[1])
import auth2_pb2  # noqa: E402  (generated into argv[1] by protoc)
import slot_pb2  # noqa: E402

BASE = f"http://127.0.0.1:{int(sys.argv[2])}"


def post(path, message, headers=None):
    request = urllib.request.Request(BASE + path, data=message.SerializeToString(), method="POST",
                                     headers={"Content-Type": "application/x-protobuf", **(headers or {})})
    with urllib.request.urlopen(request, timeout=10) as reply:
        assert reply.status == 200, (path, reply.status)
        assert reply.headers["Content-Type"] == "application/x-protobuf", reply.headers["Content-Type"]
        return reply.read()


def main():
    with urllib.request.urlopen(BASE + "/", timeout=10) as page:
        body = page.read().decode()
        assert page.status == 200 and "<html" in body.lower(), "the page is not served"

    signed = auth2_pb2.AuthRet.FromString(post("/auth/auth", auth2_pb2.AuthReq(gametype="KORVU")))
    assert signed.user.uid and len(signed.token) >= 20, signed
    who = {"uid": signed.user.uid, "gt": "KORVU", "token": signed.token}

    info = slot_pb2.GetInfoRet.FromString(post("/korvu/slot/getInfo", slot_pb2.GetInfoReq(), who))
    assert info.balance == 100000, info.balance

    spin = slot_pb2.SpinRet.FromString(post("/korvu/slot/spin", slot_pb2.SpinReq(bet=1), who))
    assert spin.err == "", spin.err
    assert spin.OrderID.startswith(signed.user.uid), spin.OrderID
    assert spin.spinList, "no spin list"

    history = slot_pb2.HistoryRet.FromString(post("/korvu/slot/history", slot_pb2.HistoryReq(count=1), who))
    assert history.err == "" and len(history.games) == 1, history
    game = history.games[0]
    assert game.credit_before == 100000 and game.cost == 1, game
    assert abs(game.credit_after - (100000 - 1 + game.win)) < 1e-9, game
    assert abs(spin.balance - game.credit_after) < 1e-9, (spin.balance, game.credit_after)
    print(f"signed in {signed.user.uid}, spun at bet 1: credit {spin.balance}")


main()
