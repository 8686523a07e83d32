"""A second, independent WebRTC implementation (aiortc) as the offerer.

Prints {"offer": sdp} on standard output, reads {"answer": sdp} from standard
input, then exercises data channels against our node's echo channels and
prints one {"result": {...}} line (or {"error": ...}). Run with Debian's
/usr/bin/python3, inside the test's network namespace.
"""
import asyncio
import hashlib
import json
import sys

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription


def pattern(n, seed):
    return bytes(((i * 131 + seed * 7) & 0xFF) for i in range(n))


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def read_line():
    loop = asyncio.get_running_loop()
    return await loop.run_in_executor(None, sys.stdin.readline)


async def main():
    # No ICE servers: aiortc would otherwise use a public STUN server.
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    result = {}
    try:
        echo = pc.createDataChannel("echo-aiortc", protocol="p1")
        unordered = pc.createDataChannel("echo-aiortc-unordered", ordered=False)
        plain = pc.createDataChannel("plain-aiortc")
        opened = {name: asyncio.get_running_loop().create_future() for name in ("echo", "unordered", "plain")}
        received = {"echo": asyncio.Queue(), "unordered": asyncio.Queue(), "plain": asyncio.Queue()}
        closed = asyncio.get_running_loop().create_future()
        for name, ch in (("echo", echo), ("unordered", unordered), ("plain", plain)):
            ch.on("open", lambda name=name: opened[name].done() or opened[name].set_result(True))
            ch.on("message", lambda m, name=name: received[name].put_nowait(m))
        plain.on("close", lambda: closed.done() or closed.set_result(True))

        await pc.setLocalDescription(await pc.createOffer())
        out({"offer": pc.localDescription.sdp})
        line = await asyncio.wait_for(read_line(), 30)
        answer = json.loads(line)["answer"]
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
        await asyncio.wait_for(asyncio.gather(*opened.values()), 30)

        # aiortc's remote max-message-size is the 262144 we advertise; its own
        # is 65536, so the node sends it at most that much.
        msgs = ["hello", "", b"", pattern(65536, 3), "x" * 60000, "h\u00e9llo \u2713", b"\x00\x01\x02"]
        for name, ch in (("echo", echo), ("unordered", unordered)):
            for m in msgs:
                ch.send(m)
            got = []
            for _ in msgs:
                got.append(await asyncio.wait_for(received[name].get(), 20))
            if name == "echo":
                result[name] = [g == m and type(g) == type(m) for g, m in zip(got, msgs)]
            else:
                key = lambda v: (type(v).__name__, v if isinstance(v, bytes) else v.encode())
                result[name] = sorted(map(key, got)) == sorted(map(key, msgs))

        # The node sends on the plain channel when told to; wait for its
        # announcement line, then for the messages.
        out({"ready_for_node_messages": plain.id})
        node_msgs = []
        for _ in range(3):
            node_msgs.append(await asyncio.wait_for(received["plain"].get(), 20))
        result["from_node"] = [
            isinstance(node_msgs[0], str) and node_msgs[0] == "from node",
            isinstance(node_msgs[1], bytes) and hashlib.sha256(node_msgs[1]).hexdigest() == hashlib.sha256(pattern(65536, 9)).hexdigest(),
            isinstance(node_msgs[2], str) and node_msgs[2] == "",
        ]
        # The node closes the plain channel; we close the unordered one.
        await asyncio.wait_for(closed, 20)
        result["closed_by_node"] = True
        unordered.close()
        out({"closed_unordered": unordered.id})
        await asyncio.wait_for(read_line(), 30)  # the node saw it
        echo.send("still open")
        result["after_close"] = (await asyncio.wait_for(received["echo"].get(), 20)) == "still open"
        out({"result": result})
    except Exception as e:  # noqa: BLE001 - reported to the test
        out({"error": repr(e), "partial": result})
    finally:
        await pc.close()


asyncio.run(main())
