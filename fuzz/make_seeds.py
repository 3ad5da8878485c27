#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/. Run it again
after changing a seed; the files it writes are kept in the repository."""
import base64
import os
import socket
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_ID = 0x1234  # the identifier icmp_datagram_fuzzer gives its run
NONCE = 0x5EED1E55  # its nonce
BASE = 40  # its first sequence block
BLOCK = 20
PACKETS = 5
TARGETS = ["198.51.100.1", "198.51.100.2", "203.0.113.7"]
OTHER = "198.51.100.254"


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def address(text):
    return bytes(int(part) for part in text.split("."))


def ip_header(ihl=5, source=OTHER, destination="198.51.100.9"):
    header = bytearray(4 * ihl)
    header[0] = 0x40 | ihl
    header[9] = 1
    header[12:16] = address(source)
    header[16:20] = address(destination)
    return bytes(header)


def seq(target, packet):
    return BASE + target * BLOCK + packet


def echo_reply(seq, ident=RUN_ID, payload=b"", nonce=NONCE):
    body = payload or struct.pack("=iiH", 0, 0, 10) + struct.pack("!I", nonce) + bytes(42)
    return bytes([0, 0, 0, 0]) + struct.pack("!HH", ident, seq) + body


def reply_from(target, packet, **kw):
    return ip_header(source=TARGETS[target]) + echo_reply(seq(target, packet), **kw)


def error(kind, code, seq, ident=RUN_ID, quoted_type=8, destination=None, whole=False, nonce=NONCE):
    if destination is None:
        destination = TARGETS[min((seq - BASE) // BLOCK, 2)] if seq >= BASE else OTHER
    request = bytes([quoted_type, 0, 0, 0]) + struct.pack("!HH", ident, seq)
    if whole:
        request += struct.pack("=iiH", 0, 0, 10) + struct.pack("!I", nonce) + bytes(42)
    quoted = ip_header(source="198.51.100.2", destination=destination) + request
    return bytes([kind, code, 0, 0, 0, 0, 0, 0]) + quoted


def records(*datagrams):
    return b"".join(struct.pack("!H", len(d)) + d for d in datagrams)


# icmp_datagram_fuzzer: length-prefixed datagrams, IPv4 header first.
H = ip_header()
write("icmp_datagram_fuzzer", "reply", records(reply_from(0, 0)))
write("icmp_datagram_fuzzer", "replies_all", records(*(reply_from(t, p) for t in range(3) for p in range(2))))
write("icmp_datagram_fuzzer", "duplicates", records(*(reply_from(1, 1) for _ in range(4))))
write("icmp_datagram_fuzzer", "last_sequence", records(reply_from(2, 1), reply_from(2, 2), reply_from(2, BLOCK)))
write("icmp_datagram_fuzzer", "foreign_id", records(reply_from(0, 0, ident=0x4321)))
write("icmp_datagram_fuzzer", "other_run", records(reply_from(0, 0, nonce=NONCE ^ 1),
                                                   ip_header(source=TARGETS[0]) + echo_reply(BASE - BLOCK)))
write("icmp_datagram_fuzzer", "other_host", records(ip_header(source=TARGETS[1]) + echo_reply(seq(0, 0)),
                                                    H + echo_reply(seq(2, 0))))
write("icmp_datagram_fuzzer", "unreachable", records(H + error(3, 1, seq(1, 0)), H + error(3, 13, seq(1, 1))))
write("icmp_datagram_fuzzer", "all_down", records(H + error(3, 1, seq(0, 0)), H + error(11, 0, seq(1, 0)), H + error(12, 0, seq(2, 0))))
write("icmp_datagram_fuzzer", "error_other_host", records(H + error(3, 1, seq(0, 0), destination=TARGETS[1])))
write("icmp_datagram_fuzzer", "error_other_run", records(H + error(3, 1, seq(0, 0), whole=True, nonce=NONCE ^ 1),
                                                         H + error(3, 1, BASE - 1)))
write("icmp_datagram_fuzzer", "error_whole_quote", records(H + error(3, 1, seq(2, 1), whole=True)))
write("icmp_datagram_fuzzer", "quench", records(H + error(4, 0, seq(2, 0)), H + error(4, 0, seq(2, 1))))
write("icmp_datagram_fuzzer", "redirect", records(H + error(5, 1, seq(0, 0))))
write("icmp_datagram_fuzzer", "quoted_reply", records(H + error(3, 3, seq(0, 0), quoted_type=0)))
write("icmp_datagram_fuzzer", "too_short", records(H + bytes(7)))
write("icmp_datagram_fuzzer", "exactly_short", records(H + bytes([0, 0, 0, 0]) + struct.pack("!HH", RUN_ID, 0)))
write("icmp_datagram_fuzzer", "long_header", records(ip_header(15, source=TARGETS[0]) + echo_reply(seq(0, 1))))
write("icmp_datagram_fuzzer", "truncated_error", records(H + error(3, 1, seq(0, 0))[:20]))
write("icmp_datagram_fuzzer", "full_size", records(ip_header(source=TARGETS[0]) + echo_reply(seq(0, 0), payload=struct.pack("=iiH", 0, 0, 10) + struct.pack("!I", NONCE) + bytes(4096 - 28 - 14))))

# IPv6 packets: a 40-byte header naming the sender, then the ICMPv6 message.
TARGETS6 = ["2001:db8:2::2", "2001:db8:3:1::130"]  # targets 3 and 4 of the run
ROUTER6 = "2001:db8:1::1"
CLIENT6 = "2001:db8:1::2"


def ip6_header(source, destination=CLIENT6, payload_length=0):
    return (bytes([0x60, 0, 0, 0]) + struct.pack("!HBB", payload_length, 58, 64)
            + socket.inet_pton(socket.AF_INET6, source) + socket.inet_pton(socket.AF_INET6, destination))


def echo6(kind, seq, ident=RUN_ID, nonce=NONCE):
    return bytes([kind, 0, 0, 0]) + struct.pack("!HH", ident, seq) + struct.pack("=iiH", 0, 0, 10) + struct.pack("!I", nonce) + bytes(42)


def reply6_from(target, packet, source=None, **kw):
    return ip6_header(source or TARGETS6[target]) + echo6(129, seq(3 + target, packet), **kw)


def error6(kind, code, target, packet, source=ROUTER6, destination=None, cut=None, **kw):
    request = echo6(128, seq(3 + target, packet), **kw)
    quoted = ip6_header(CLIENT6, destination or TARGETS6[target], len(request)) + request
    message = bytes([kind, code, 0, 0, 0, 0, 0, 0]) + quoted
    return ip6_header(source) + message[:cut]


write("icmp_datagram_fuzzer", "reply6", records(reply6_from(0, 0)))
write("icmp_datagram_fuzzer", "mixed_families", records(reply_from(0, 0), reply6_from(0, 0), reply6_from(1, 0), reply_from(2, 0)))
write("icmp_datagram_fuzzer", "duplicates6", records(*(reply6_from(1, 1) for _ in range(4))))
write("icmp_datagram_fuzzer", "other_address6", records(reply6_from(0, 0, source=ROUTER6), reply6_from(0, 1, source=TARGETS6[1])))
write("icmp_datagram_fuzzer", "foreign_id6", records(reply6_from(0, 0, ident=0x4321), error6(1, 3, 1, 0, ident=0x4321)))
write("icmp_datagram_fuzzer", "other_run6", records(reply6_from(0, 0, nonce=NONCE ^ 1), error6(1, 0, 1, 0, nonce=NONCE ^ 1)))
write("icmp_datagram_fuzzer", "errors6", records(error6(1, 0, 0, 0), error6(2, 0, 1, 0), error6(3, 0, 0, 1), error6(4, 1, 1, 1)))
write("icmp_datagram_fuzzer", "error6_other_destination", records(error6(1, 3, 0, 0, destination=TARGETS6[1])))
write("icmp_datagram_fuzzer", "error6_short_quote", records(error6(3, 1, 1, 0, cut=56), error6(1, 4, 0, 0, cut=55)))
write("icmp_datagram_fuzzer", "short6", records(ip6_header(TARGETS6[0]) + bytes(7), ip6_header(TARGETS6[0])))

# icmp_options_fuzzer: the command line behind the plugin path.
options = {
    "defaults": "127.0.0.1\n",
    "no_packets": "-n 0 -H 198.51.100.1 198.51.100.2\n",
    "thresholds": "-w 100,20% -c 500.5ms,80% -n 0 10.0.0.1\n",
    "odd_thresholds": "-w 0ms,150% -c 1000s,300% -n0 -m 1 198.51.100.7\n",
    "times": "-i 1.5s -I 2500us -t 0 -l 300 -b 65507 -n 0 203.0.113.1\n",
    "bad_counts": "-n 70000 -m -2 -b -1 198.51.100.1\n",
    "dash_dash": "-- -H 198.51.100.1 -n 0\n",
    "names": "localhost two.test empty.test -n 0\n",
    "unresolvable": "-n 0 nosuch.invalid\n",
    "source": "-s 127.0.0.1 -s eth0 198.51.100.1\n",
    "long_interface": "-s abcdefghijklmnopqrstuvwxyz 198.51.100.1\n",
    "unknown_option": "-x -q 198.51.100.1 -n\n",
    "no_hosts": "-n 0\n",
    "duplicates": "-H 0.0.0.0 -H 255.255.255.255 198.51.100.1 198.51.100.1 -n 0\n",
    "many_hosts": " ".join("198.51.100.%d" % i for i in range(1, 120)) + " -n 0\n",
    "hex_octal": "-n 0x3 -t 010 -l 0x1ff -c 0x10,0x50% 0x7f000001\n",
    "signs": "-n -1 -m -1 -t -5 -p 20 -c 5,8% 198.51.100.1\n",
    "ipv6": "-n 0 -H 2001:db8::5 ::1 ff02::1 :: 198.51.100.1 -s 2001:db8::1 -b 65527\n",
    "families": "-6 -4 -n 0 2001:db8::5 -6 localhost 198.51.100.1\n",
}
for name, text in options.items():
    write("icmp_options_fuzzer", name, text)

# request_stream_fuzzer: bytes on the executor's standard input.
streams = {
    "host_check": "localhost\n\n0.123\n/bin/true\n",
    "service_check": "web\nHTTP\n0.5\n/usr/bin/check -H web -w 1\n",
    "two_at_once": "a\n\n0\n/x y\nb\nsvc\n1\necho 'a|b' > /dev/null\n",
    "half_request": "host\nservice\n",
    "no_final_line_feed": "h\ns\n0\n/bin/echo cut",
    "escapes": "h\\\ns\n0\n/bin/printf a\\\\nb\\\\\\\\c\n",
    "cr_and_nul": "h\r\ns\r\n0\r\n/bin/echo a\rb\x00hidden\n",
    "long_host": "h" * 300 + "\nsvc\n0\n/bin/true\n",
    "long_latency": "h\n\n" + "9" * 40 + "\n/bin/true\n",
    "long_command": "h\n\n0\n/bin/echo " + "w " * 700 + "\n",
    "builtin_words": "h\n\n0\n/usr/lib/plugins/check_icmp -H 127.0.0.1\n",
}
for name, text in streams.items():
    write("request_stream_fuzzer", name, text)

# check_job_fuzzer: a mode byte (0 payload, 1 plain text, 2 text sent with the
# key, 3 cipher bytes), then the payload or text.
SERVICE_JOB = (b"type=service\nresult_queue=check_results\nhost_name=web01\n"
               b"service_description=HTTP\nstart_time=1700000000.250000\n"
               b"next_check=1700000300.000000\ncore_time=1700000000.750000\n"
               b"timeout=30\ncommand_line=/usr/lib/plugins/check_http -H web01\n\n")
HOST_JOB = (b"type=host\nhost_name=web01\nstart_time=1700000000.000000\n"
            b"core_time=1700000000.100000\ntimeout=10\n"
            b"command_line=/usr/lib/plugins/check_icmp -H 127.0.0.1\n")
jobs = {
    "payload_service": b"\x00" + base64.b64encode(SERVICE_JOB),
    "payload_wrapped": b"\x00" + base64.encodebytes(SERVICE_JOB),
    "text_service": b"\x01" + SERVICE_JOB,
    "text_host": b"\x01" + HOST_JOB,
    "text_missing_keys": b"\x01type=service\nhost_name=web01\n",
    "text_bad_timeout": b"\x01" + HOST_JOB.replace(b"timeout=10", b"timeout=-5"),
    "keyed_service": b"\x02" + SERVICE_JOB,
    "keyed_host": b"\x02" + HOST_JOB,
    "cipher_noise": b"\x03" + bytes(range(48)),
    "cipher_short": b"\x03" + b"0123456789",
}
for name, data in jobs.items():
    write("check_job_fuzzer", name, data)
