#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz corpora (corpus/<target>/seed_*).

Records are laid out here field by field from the protocol's and the files'
field widths, independently of the gateway's own record builders. Run it from
anywhere; it replaces the seed_* files and leaves every other corpus file
(inputs found by fuzzing, crash inputs) alone.
"""
import gzip
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def text(s, width):
    """A fixed-width text field: cut or padded with spaces."""
    b = s.encode("ascii") if isinstance(s, str) else s
    return b[:width].ljust(width, b" ")


def fields(*pairs):
    return b"".join(text(v, w) for v, w in pairs)


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed_" + name), "wb") as f:
        f.write(data)


def clear_seeds():
    base = os.path.join(HERE, "corpus")
    if not os.path.isdir(base):
        return
    for target in os.listdir(base):
        for name in os.listdir(os.path.join(base, target)):
            if name.startswith("seed_"):
                os.remove(os.path.join(base, target, name))


# ---- client wire ----

def txb(body, flag=b"0", plain_len=None):
    """17-byte TXB header: BodyLen (4, network order), Flag, PlainLen (4), 8 filler."""
    n = len(body)
    return struct.pack(">I", n) + flag + struct.pack(">I", n if plain_len is None else plain_len) + b" " * 8 + body


def req_head(domain, name, stype, operator, data_size, sig=b"0", trans=b"TRANS00000000001", user=b"GATE0001"):
    # TransId 16, ClientTransId 10, ServiceDomain 16, ServiceName 16, ServiceType 2,
    # UserId 8, OperatorId 8, DataSize 9, SigFlag 1, Note 40 = 126
    return fields((trans, 16), ("1000000001", 10), (domain, 16), (name, 16), (stype, 2), (user, 8),
                  (operator, 8), ("%09d" % data_size, 9), (sig, 1), ("", 40))


def rep_head(domain, name, stype, retcode, data_size, sig=b"0", note="", trans=b"TRANS00000000001"):
    # TransId 16, ClientTransId 10, ServiceDomain 16, ServiceName 16, ServiceType 2,
    # RETCODE 4, DataSize 9, SigFlag 1, Note1 52 = 126
    return fields((trans, 16), ("1000000001", 10), (domain, 16), (name, 16), (stype, 2), (retcode, 4),
                  ("%09d" % data_size, 9), (sig, 1), (note, 52))


def login_record(user, response, extra=b""):
    # UserName 8, Response 32, Extra 86 = 126
    return fields((user, 8), (response, 32), (extra, 86))


# ---- server frames ----

def halv(body, flag=b"0", plain_len=None):
    """9-byte server header: BodyLen (4, network order), Flag, PlainLen (4)."""
    return struct.pack(">I", len(body)) + flag + struct.pack(">I", len(body) if plain_len is None else plain_len) + body


def logon_reply(result=b"S", text_="2024010101 welcome"):
    # Field1 16, Field2 16, Field3 1, SessionId 8, Field5 8, Field6 8, Field7 6, LogonResult 1, ReplyText 62
    return fields(("HALVOR", 16), ("SERVER", 16), ("1", 1), ("SESS0001", 8), ("GATE0001", 8), ("BRANCH01", 8),
                  ("000001", 6), (result, 1), (text_, 62))


def transid_reply(retcode="0000", trans="TRANS00000000042"):
    # Field1 8, RETCODE 4, TransId 16, SigFlag 1, Field5 4, ReplyText 93
    return fields(("SESS0001", 8), (retcode, 4), (trans, 16), ("0", 1), ("0001", 4), ("ok", 93))


# ---- card reader ----

def block(nad, pcb, inf):
    lrc = nad ^ pcb ^ len(inf)
    for b in inf:
        lrc ^= b
    return bytes([nad, pcb, len(inf)]) + bytes(inf) + bytes([lrc])


def link_frame(kind, data):
    """STX, length by kind, data, ETX, LRC over everything after STX."""
    if kind == 0:
        body = b"%04d" % len(data) + data
    elif kind == 3:
        body = struct.pack(">H", len(data)) + data
    else:
        body = data
    body += b"\x03"
    lrc = 0
    for b in body:
        lrc ^= b
    return b"\x02" + body + bytes([lrc])


def iso_message(mti, fields_by_no):
    """Message type, bitmap(s), then the fields in number order."""
    nums = sorted(fields_by_no)
    secondary = any(n > 64 for n in nums)
    bits = [0] * (128 if secondary else 64)
    if secondary:
        bits[0] = 1
    for n in nums:
        bits[n - 1] = 1
    bitmap = bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))
    return mti + bitmap + b"".join(fields_by_no[n] for n in nums)


# ---- DER ----

def der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def der_int(value_bytes):
    v = value_bytes.lstrip(b"\x00") or b"\x00"
    if v[0] & 0x80:
        v = b"\x00" + v
    return b"\x02" + der_len(len(v)) + v


def der_seq(*items):
    body = b"".join(items)
    return b"\x30" + der_len(len(body)) + body


def pattern(n, seed):
    return bytes([0x80 | (seed & 0x7F)]) + bytes((seed * 31 + i * 7) & 0xFF for i in range(n - 1))


def main():
    clear_seeds()

    # fuzz_fields: table index, then a record of that table.
    write("fuzz_fields", "txb", b"\x00" + txb(b"")[:17])
    write("fuzz_fields", "reqhead", b"\x02" + req_head("GATE_MANAGER", "ONLINE", "01", "GATE0001", 0))
    write("fuzz_fields", "rephead", b"\x04" + rep_head("DOMAIN01", "SERVICE1", "01", "0000", 10))
    write("fuzz_fields", "login", b"\x06" + login_record("OPER0001", "0" * 32, "PRODUCT11.60.00"))
    write("fuzz_fields", "halv", b"\x0a" + halv(b"")[:9])
    write("fuzz_fields", "logonreply", b"\x0d" + logon_reply())
    write("fuzz_fields", "transid", b"\x0f" + transid_reply())
    write("fuzz_fields", "user", b"\x10" + fields(("Name", 40), ("GROUP001", 8), ("OPER0001", 8), ("", 10),
                                                  ("0" * 32, 32), ("", 8), ("", 8), ("", 8), ("0", 1)))
    write("fuzz_fields", "userright_to", b"\x15" + bytes(range(60)))
    write("fuzz_fields", "logonrec_to", b"\x0c" + bytes(range(150)))
    write("fuzz_fields", "serveruser", b"\x1f" + bytes((i * 5) & 0x7F for i in range(288)))
    write("fuzz_fields", "operatorbody", b"\x22" + bytes(0x41 + i % 26 for i in range(225)))

    # fuzz_txb_frame: client frames.
    body = b"40" + req_head("DOMAIN01", "SERVICE1", "01", "OPER0001", 10) + b"0123456789"
    write("fuzz_txb_frame", "request", txb(body))
    write("fuzz_txb_frame", "cipherlen", txb(bytes(range(136)), plain_len=128))
    write("fuzz_txb_frame", "empty", txb(b""))
    write("fuzz_txb_frame", "short", txb(body)[:40])

    # fuzz_login_record: control byte, then what the client sends after the challenge.
    write("fuzz_login_record", "operator", b"\x02" + txb(b"E0" + login_record("OPER0001", "x" * 32, "PRODUCT11.60.00")))
    write("fuzz_login_record", "group", b"\x02" + txb(b"E0" + login_record("group001", "x" * 32, "PRODUCT11.60.00")))
    write("fuzz_login_record", "manager", b"\x03" + txb(b"E0" + login_record("GATE0001", "x" * 32, "PRODUCT11.60.00")))
    extra = fields(("DOMAIN01", 16), ("SERVICE1", 16), ("PRODUCT1", 8), ("1.60.00", 7))
    write("fuzz_login_record", "service", b"\x02" + txb(b"E8" + login_record("SERV0001", "x" * 32, extra)))
    write("fuzz_login_record", "wrongpw", b"\x00" + txb(b"E0" + login_record("OPER0001", "0" * 32)))
    write("fuzz_login_record", "unknown", b"\x02" + txb(b"E0" + login_record("NOBODY", "0" * 32)))
    write("fuzz_login_record", "toolong", b"\x00" + struct.pack(">I", 5000) + b"0" + struct.pack(">I", 5000) + b" " * 8)

    def file_op(first, second=""):
        a, b = first.encode("utf-16-le"), second.encode("utf-16-le")
        return bytes([len(a), len(b)]) + struct.pack(">III", 0, 0, 15360) + a + b
    # fuzz_req_head: control byte (kind, raw, server link), then frames.
    def req(domain, name, stype, operator, data=b"", sig=b"0", mt=b"40"):
        return txb(mt + req_head(domain, name, stype, operator, len(data), sig) + data)
    write("fuzz_req_head", "business", b"\x10" + req("DOMAIN01", "SERVICE1", "01", "OPER0001", b"0123456789"))
    write("fuzz_req_head", "signed", b"\x10" + req("DOMAIN01", "SERVICE1", "01", "OPER0001", b"0123456789", b"1"))
    upload = file_op("MAILBOX1\\report.txt") + b"file contents"
    write("fuzz_req_head", "upload", b"\x10" + req("DOMAIN01", "SERVICE1", "01", "OPER0001", upload))
    write("fuzz_req_head", "download_leader", b"\x01" + req("DOMAIN01", "FTP_A_QS", "02", "GROUP001", upload))
    write("fuzz_req_head", "norights", b"\x00" + req("OTHER", "SERVICE9", "01", "OPER0001", b"abc"))
    write("fuzz_req_head", "group", b"\x11" + req("DOMAIN01", "FTP_A_QS", "01", "GROUP001", b"abc"))
    write("fuzz_req_head", "online", b"\x02" + req("GATE_MANAGER", "ONLINE", "01", "GATE0001", mt=b"E6")
          + req("GATE_MANAGER", "ONLINE", "02", "GATE0001", b"SESS0001", mt=b"E6"))
    write("fuzz_req_head", "info", b"\x02" + req("GATE_MANAGER", "OPERATOR_MANAGER", "18", "GATE0001", mt=b"E6")
          + req("GATE_MANAGER", "OPERATOR_MANAGER", "19", "GATE0001", mt=b"E6"))
    write("fuzz_req_head", "sign", b"\x00" + req("GATE_MANAGER", "OPERATOR_MANAGER", "20", "OPER0001", b"sign me", mt=b"E6"))
    write("fuzz_req_head", "pin", b"\x02" + req("GATE_MANAGER", "PIN_SERVICE", "00", "GATE0001", b"1234567887654321", mt=b"E6"))
    write("fuzz_req_head", "logout", b"\x00" + req("", "", "", "OPER0001", mt=b"E2"))
    rep = txb(b"41" + rep_head("DOMAIN01", "SERVICE1", "01", "0000", 4) + b"done")
    write("fuzz_req_head", "service", b"\x13" + rep + req("DOMAIN01", "SERVICE1", "01", "SERV0001", b"x", mt=b"54"))
    write("fuzz_req_head", "fast", b"\x04" + txb(b"40" + b"F" * 200))
    write("fuzz_req_head", "raw", b"\x08" + txb(bytes(range(136)), plain_len=128))
    # The server's directory service and the link's control frames, from an
    # operator and a service program: refused by the gateway.
    write("fuzz_req_head", "management", b"\x10" + req("HALVOR", "TARN_MANAGER", "06", "OPER0001", b"GATE0001")
          + req(" halvor", "tarn_manager ", "06", "OPER0001", b"GATE0001", mt=b"D9"))
    write("fuzz_req_head", "management_service", b"\x13" + req("HALVOR", "TARN_MANAGER", "06", "SERV0001", b"GATE0001")
          + req("DOMAIN01", "SERVICE1", "01", "OTHER001", b"x") + req("", "", "", "SERV0001", mt=b"20"))

    # fuzz_http_token: control byte (bit 0: right digest), then the token.
    write("fuzz_http_token", "operator", b"\x01" + b"OPER0001SESS0001" + b"0" * 32)
    write("fuzz_http_token", "group", b"\x01" + b"GROUP001SESS0002" + b"0" * 32)
    write("fuzz_http_token", "wrong_digest", b"\x00" + b"OPER0001SESS0001" + b"0123456789abcdef" * 2)
    write("fuzz_http_token", "fast", b"\x01" + b"FAST0001SESS0003" + b"0" * 32)
    write("fuzz_http_token", "not_running", b"\x01" + b"OPER0002SESS0004" + b"0" * 32)
    write("fuzz_http_token", "blank_id", b"\x01" + b"OPER0001        " + b"0" * 32)
    write("fuzz_http_token", "short", b"\x01" + b"OPER0001SESS0001")
    write("fuzz_http_token", "long", b"\x01" + b"OPER0001SESS0001" + b"0" * 32 + b"GET / HTTP/1.1\r\n\r\n")

    # fuzz_server_frame: plain, zlib, gzip (one and two members), truncated.
    plain = b"41" + rep_head("DOMAIN01", "SERVICE1", "01", "0000", 64) + b"D" * 64
    big = (b"address=" + b"0123456789abcdef" * 600)
    write("fuzz_server_frame", "plain", halv(plain))
    write("fuzz_server_frame", "zlib", halv(zlib.compress(big[:9000]), b"1", 9000))
    write("fuzz_server_frame", "gzip", halv(gzip.compress(big), b"2", len(big)))
    write("fuzz_server_frame", "gzip2", halv(gzip.compress(big[:5000]) + gzip.compress(big[5000:]), b"2", len(big)))
    write("fuzz_server_frame", "truncated", halv(zlib.compress(big[:9000]), b"1", 9000)[:100])
    # Above 16 KiB the input, taken as a plain body, goes out as a gzip image.
    write("fuzz_server_frame", "gzip_out", halv(big + big[:7000]))
    write("fuzz_server_frame", "bomb", halv(zlib.compress(b"\x00" * 200000), b"1", 100))

    # fuzz_server_replies: exchange byte, then the server's bytes.
    write("fuzz_server_replies", "logon", b"\x00" + halv(b"11" + logon_reply()))
    write("fuzz_server_replies", "logon_refused", b"\x00" + halv(b"11" + logon_reply(b"F", "user locked")))
    write("fuzz_server_replies", "transid", b"\x01" + halv(b"23" + transid_reply()))
    write("fuzz_server_replies", "transid_refused", b"\x01" + halv(b"23" + transid_reply("E001")))
    name = "Config\\address.conf".encode("utf-16-le")
    table = (b"[InternetClient]\r\nNUMBER=2\r\ns1=10.0.0.1/20040\r\ns2=10.0.0.2/20041\r\n"
             b"[DDNClient]\r\nNUMBER=1\r\ns1=192.168.1.1/20040\r\n")

    def piece(offset, content):
        rec = bytes([len(name), 0]) + struct.pack(">III", 0, offset, len(content)) + name
        return halv(b"41" + rep_head("HALVOR", "FTP_A_BULLET", "04", "0000", 14 + len(name) + len(content))
                    + rec + content)
    write("fuzz_server_replies", "download", b"\x02" + halv(b"23" + transid_reply()) + piece(0, table))
    write("fuzz_server_replies", "download_refused", b"\x02" + halv(b"23" + transid_reply())
          + halv(b"41" + rep_head("HALVOR", "FTP_A_BULLET", "04", "E404", 0, note="no such file")))
    reply = halv(b"41" + rep_head("DOMAIN01", "SERVICE1", "01", "0000", 4) + b"done")
    write("fuzz_server_replies", "reset", b"\x03" + reply + halv(b"21" + b"\x00" * 126))
    write("fuzz_server_replies", "relay", b"\x04" + reply + halv(b"12" + b" " * 126))
    signed = halv(b"41" + rep_head("DOMAIN01", "SERVICE1", "01", "0000", 4, b"1") + b"done" + b"S" * 128)
    write("fuzz_server_replies", "relay_signed", b"\x04" + signed)
    req_frame = halv(b"40" + req_head("DOMAIN01", "SERVICE1", "01", "OPER0001", 4, b"1") + b"data" + b"S" * 128)
    write("fuzz_server_replies", "service_request", b"\x05" + req_frame + halv(b"40" + req_head("DOMAIN01", "SERVICE1", "01", "OPER0001", 0)))

    # fuzz_socks: control (SOCKS5, credentials), then the proxy's bytes.
    write("fuzz_socks", "socks4", b"\x00" + b"\x00\x5a" + b"\x00" * 6)
    write("fuzz_socks", "socks4_refused", b"\x00" + b"\x00\x5b" + b"\x00" * 6)
    write("fuzz_socks", "socks5", b"\x01" + b"\x05\x00" + b"\x05\x00\x00\x01" + b"\x0a\x00\x00\x01\x4e\x48")
    write("fuzz_socks", "socks5_auth", b"\x03" + b"\x05\x02" + b"\x01\x00" + b"\x05\x00\x00\x03\x07example\x00\x50")
    write("fuzz_socks", "socks5_ipv6", b"\x01" + b"\x05\x00" + b"\x05\x00\x00\x04" + b"\x00" * 18)

    # fuzz_dir_sync: exchange byte, then the server's bytes (a transaction number,
    # then the "41" reply whose data are the records).
    def answer(stype, data, retcode="0000"):
        return (halv(b"23" + transid_reply())
                + halv(b"41" + rep_head("HALVOR", "TARN_MANAGER", stype, retcode, len(data)) + data))
    change = fields(("000001", 6), ("GATE0001", 8), ("04", 2), ("02", 2), ("fuzz user", 40), ("", 15),
                    ("OPER0001", 8), ("GROUP001", 8), ("", 10), ("d" * 32, 32), ("", 8), ("", 8), ("", 8),
                    ("0", 1), ("", 16), ("", 16), ("", 2), ("", 3), ("0", 1), ("", 8), ("", 50), ("", 4), ("", 40))
    write("fuzz_dir_sync", "change", b"\x00" + answer("14", change + fields(("0000", 4), ("ok", 40))))
    write("fuzz_dir_sync", "change_refused", b"\x00" + answer("14", change + fields(("1001", 4), ("no such user", 40))))
    write("fuzz_dir_sync", "change_retcode", b"\x00" + answer("14", b"", "E100"))

    def wsyyt(code="0000", level="1", name="QUERY"):
        return fields(("GATE0001", 8), ("OPER0001", 8), ("1", 1), (level, 1), ("WSYYT", 16), (name, 16), ("01", 2),
                      (code, 4), ("ok", 40))
    for k, op in enumerate([b"\x01", b"\x08", b"\x0f", b"\x16"]):
        write("fuzz_dir_sync", "hall%d" % k, op + answer("08", wsyyt()))
    write("fuzz_dir_sync", "hall_query", b"\x02" + answer("08", wsyyt() + wsyyt("0000", "2", "TRADE")))
    write("fuzz_dir_sync", "hall_query_bad", b"\x02" + answer("08", wsyyt("0001")))
    version = fields(("GATE0001", 8), ("20240101000000000001", 20))
    write("fuzz_dir_sync", "version", b"\x03" + answer("15", version))

    def server_record(kind, code, group, domain="", name="", folder="", mask=""):
        return fields(("", 8), (kind, 2), ("record " + kind, 40), ("remark", 15), (code, 8), (group, 8),
                      ("REF", 10), ("e" * 32, 32), ("", 8), ("", 8), ("", 8), ("0", 1), (domain, 16), (name, 16),
                      ("01", 2), ("001", 3), ("1", 1), (folder, 8), (mask, 50), ("1111", 4), ("", 40))
    copy = (server_record("01", "", "GROUP001") + server_record("02", "", "GROUP001", "DOMAIN01", "SERVICE1")
            + server_record("03", "", "GROUP001", folder="********", mask="*.txt")
            + server_record("04", "OPER0001", "GROUP001") + server_record("05", "OPER0001", "GROUP001", "DOMAIN01", "SERVICE1")
            + server_record("06", "OPER0001", "", folder="MAILBOX1", mask="*") + server_record("09", "X", "Y"))
    write("fuzz_dir_sync", "download", b"\x04" + answer("13", copy))
    write("fuzz_dir_sync", "refresh", b"\x05" + answer("15", version) + answer("13", copy))
    write("fuzz_dir_sync", "refresh_current", b"\x05" + answer("15", fields(("GATE0001", 8), ("0" * 20, 20))))
    device = fields(("GATE0001", 8), ("soft", 20), ("SOFT DEVICE", 40), ("", 20), ("", 16), ("7", 16), ("", 26),
                    ("", 20), ("", 20))
    write("fuzz_dir_sync", "device", b"\x06" + answer("10", device + fields(("0000", 4), ("ok", 40))))

    # fuzz_admin: control (kind, group service, ExtFtpRight), ServiceType, data
    # length (2 bytes), data, then the server's answers.
    def operator_body(user="OPER0009", group="GROUP001", digest="f" * 32, old="", new="", domain="DOMAIN01",
                      name="SERVICE1", stype="01", level="1"):
        # Name 40, GroupCode 8, UserCode 8, Digest 32, Reference 10, OldDigest 32,
        # NewDigest 32, Extra 3 x 8, Mark 1, Domain 16, Name 16, Type 2, Option 3, Level 1
        return fields(("new operator", 40), (group, 8), (user, 8), (digest, 32), ("ACCOUNT01", 10), (old, 32),
                      (new, 32), ("", 8), ("", 8), ("", 8), ("0", 1), (domain, 16), (name, 16), (stype, 2),
                      ("001", 3), (level, 1))

    def group_body(group="GROUP009", domain="DOMAIN01", name="SERVICE1", stype="**", level="1"):
        # Name 40, Remark 15, GroupCode 8, Reference 10, Digest 32, Extra 3 x 8, Mark 1,
        # Unused 32, Domain 16, Name 16, Type 2, Level 1
        return fields(("new group", 40), ("remark", 15), (group, 8), ("REF", 10), ("9" * 32, 32), ("", 8), ("", 8),
                      ("", 8), ("0", 1), ("", 32), (domain, 16), (name, 16), (stype, 2), (level, 1))

    def file_right(owner="OPER0001", folder="MAILBOX1", mask="*.txt", ops="1100"):
        return fields((owner, 8), (folder, 8), (mask, 50), (ops, 4))

    ok_change = answer("14", change + fields(("0000", 4), ("ok", 40)))
    ok_hall = answer("08", wsyyt())

    def admin(name, control, stype, data, server=ok_change + ok_hall):
        write("fuzz_admin", name, bytes([control, stype]) + struct.pack(">H", len(data)) + data + server)
    admin("op_query", 3, 0, operator_body(user="OPER0001"))
    admin("op_services", 1, 2, operator_body(user="OPER0001"))
    admin("op_add", 1, 3, operator_body())
    admin("op_delete", 3, 4, operator_body(user="OPER0001"))
    admin("op_list", 1, 7, b"")
    admin("op_password", 0, 8, operator_body(user="OPER0001", old="a" * 32, new="b" * 32))
    admin("op_add_right", 1, 9, operator_body(user="OPER0001", domain="WSYYT", name="QUERY"), ok_hall + ok_change)
    admin("op_delete_right", 1, 10, operator_body(user="OPER0001"))
    admin("op_rights", 1, 11, operator_body(user="OPER0001"), answer("08", wsyyt() + wsyyt("0000", "2", "TRADE")))
    admin("op_change_right", 1, 12, operator_body(user="OPER0001", stype="**"))
    admin("op_file_rights", 9, 13, operator_body(user="OPER0001"))
    admin("op_add_file", 9, 14, file_right())
    admin("op_delete_file", 11, 15, file_right(folder="********", mask="*", ops="1111"))
    admin("op_change_file", 9, 16, file_right() + file_right(folder="********", mask="*", ops="1111"))
    admin("op_mailbox", 3, 17, b"")
    admin("grp_add", 7, 0, group_body())
    admin("grp_delete", 7, 1, group_body(group="GROUP001"))
    admin("grp_password", 5, 2, group_body(group="GROUP001"))
    admin("grp_rights", 5, 3, group_body(group="GROUP001"))
    admin("grp_change", 7, 4, group_body(group="GROUP001"))
    admin("grp_add_right", 7, 5, group_body(group="GROUP001", name="SERVICE2", stype="01"))
    admin("grp_delete_right", 7, 6, group_body(group="GROUP001", name="FTP_A_QS", stype="**"))
    admin("grp_list", 7, 8, b"")
    admin("grp_file_rights", 15, 9, group_body(group="GROUP001"))
    admin("grp_add_file", 15, 10, file_right(owner="GROUP001"))
    admin("grp_delete_file", 15, 11, file_right(owner="GROUP001", folder="********", mask="*", ops="1111"))
    admin("grp_change_file", 15, 12, file_right(owner="GROUP001") + file_right(owner="GROUP001", folder="********",
                                                                             mask="*", ops="1111"))
    admin("short_body", 3, 3, b"OPER")

    # fuzz_file_rights: control (service, leader), then the data part.
    write("fuzz_file_rights", "upload", b"\x00" + file_op("MAILBOX1\\report.txt"))
    write("fuzz_file_rights", "download_notice", b"\x01" + file_op("OTHERBOX\\TZ20240101.txt"))
    write("fuzz_file_rights", "rename", b"\x0a" + file_op("MAILBOX1\\a.txt", "MAILBOX1\\b.dat"))
    write("fuzz_file_rights", "delete_leader", b"\x0b" + file_op("MAILBOX2\\abc.dat"))
    write("fuzz_file_rights", "no_folder", b"\x00" + file_op("report.txt"))
    write("fuzz_file_rights", "chinese", b"\x00" + file_op("MAILBOX1\\\u6570\u636e\u6587\u4ef6\u540d\u79f0\u5f88\u957f\u7684\u62a5\u8868.txt"))
    write("fuzz_file_rights", "query", b"\x04" + file_op("MAILBOX1\\x"))

    # fuzz_table_file: control (table, bit 3 = records as they stand), then the file.
    user = fields(("Operator One", 40), ("GROUP001", 8), ("OPER0001", 8), ("REF", 10), ("a" * 32, 32),
                  ("", 8), ("", 8), ("", 8), ("0", 1))
    user2 = fields(("Operator Two", 40), ("GROUP001", 8), ("oper0002", 8), ("REF", 10), ("b" * 32, 32),
                   ("", 8), ("", 8), ("", 8), ("1", 1))
    group = fields(("Group One", 40), ("remark", 15), ("GROUP001", 8), ("REF", 10), ("c" * 32, 32),
                   ("", 8), ("", 8), ("", 8), ("0", 1))
    uright = fields(("GROUP001", 8), ("OPER0001", 8), ("DOMAIN01", 16), ("SERVICE1", 16), ("01", 2), ("001", 3), ("1", 1))
    gright = fields(("GROUP001", 8), ("DOMAIN01", 16), ("****************", 16), ("**", 2), ("1", 1))
    fright = fields(("OPER0001", 8), ("********", 8), ("*.txt", 50), ("1111", 4))
    write("fuzz_table_file", "users", b"\x08" + user + user2)
    write("fuzz_table_file", "groups", b"\x09" + group + group)
    write("fuzz_table_file", "userrights", b"\x0a" + uright + uright[:20])
    write("fuzz_table_file", "grouprights", b"\x0b" + gright)
    write("fuzz_table_file", "userfiles", b"\x0c" + fright)
    write("fuzz_table_file", "groupfiles", b"\x0d" + fright.replace(b"OPER0001", b"GROUP001"))
    write("fuzz_table_file", "enciphered", b"\x00" + bytes((i * 13) & 0xFF for i in range(246)))
    write("fuzz_table_file", "serial", b"\x06" + b"000000042")
    write("fuzz_table_file", "pin", b"\x07" + bytes((i * 7 + 3) & 0xFF for i in range(50)))

    # fuzz_ext_rights
    write("fuzz_ext_rights", "table", b"# extended rights\n\nDOMAIN01|FTP_UPLOAD|01|0\n"
          b"DOMAIN01\tFTP_DOWN\t\t02|1\n  DOMAIN02|RENAME|03|2  \nDOMAIN02|DEL|04|3\n")
    write("fuzz_ext_rights", "crlf", b"DOMAIN01|FTP_UPLOAD|01|0\r\n\r\n")
    write("fuzz_ext_rights", "bad", b"DOMAIN01|TOO_LONG_NAME_OF_A_SERVICE|01|0\n")

    # fuzz_registry: the file, then NUL and a text to write.
    reg = ("Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n\"X\"=\"y\"\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARN2000]\r\n"
           "\"HalvorIp\"=\"10.0.0.1\"\r\n\"HalvorPort\"=dword:00004e48\r\n"
           "\"GatePath\"=\"C:\\\\tarn2000\\\\\"\r\n\"GatePort\"=dword:000022b8\r\n"
           "\"ProxyType\"=dword:00000003\r\n\"ProxyHost\"=\"proxy\"\r\n\"ProxyPass\"=\"00112233445566778899\"\r\n"
           "\"Blob\"=hex:01,02,03,\\\r\n  04,05\r\n\"Empty\"=hex(0):\r\n@=\"default\"\r\n").encode("ascii")
    write("fuzz_registry", "config", reg + b"\x00" + b"2024010101")
    write("fuzz_registry", "regedit4", b"REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARN2000]\r\n\"LoginTimeout\"=dword:0000003c\r\n")

    # fuzz_ini: section, key and value choices, then the file.
    write("fuzz_ini", "cdip", b"\x00\x00\x01" + b"[Default]\r\ndevice=soft\r\n[soft]\r\nPriKeyFromFile=1\r\n; comment\r\n")
    write("fuzz_ini", "yytqx", b"\x02\x02\x00" + b"[yytqx]\nNUMBER=1\n[yytqx_1]\nServiceDomain = \"WSYYT\"\nKind='1'\n")
    write("fuzz_ini", "dup", b"\x05\x04\x03" + b"[S]\nK=1\n[s]\nk=2\n[S\nK = \"a\" \n")

    # fuzz_address_table
    write("fuzz_address_table", "table", b"[InternetClient]\r\nNUMBER=3\r\ns1=10.0.0.1/20040\r\ns2=host.example/20041\r\n"
          b"s3=bad\r\n[InternetClient_new]\r\nNUMBER=1\r\ns1=10.0.0.9/1\r\n[DDNServer]\r\nNUMBER=1\r\ns1=1.2.3.4/5\r\n"
          b"[SDHFastFTP]\r\nNUMBER=1\r\ns1=5.6.7.8/8021\r\n[WSYYT_InternetClient]\r\nNUMBER=1\r\ns1=9.9.9.9/443\r\n")
    write("fuzz_address_table", "huge_number", b"[dialupClient]\nNUMBER=99999999\ns9999=" + b"h" * 120 + b"/1\n")

    # fuzz_hall_rights
    write("fuzz_hall_rights", "rights", b"[yytqx]\r\nNUMBER=2\r\n[yytqx_1]\r\ndomain=WSYYT\r\nname=QUERY\r\ntype=01\r\n"
          b"cs=1\r\ndesc=query rights\r\n[yytqx_2]\r\ndomain=WSYYT\r\nname=TRADE_ORDER_NAME_TOO_LONG\r\ntype=2\r\ncs=\r\n")
    write("fuzz_hall_rights", "many", b"[yytqx]\nNUMBER=70000\n")
    write("fuzz_hall_rights", "mailbox", b"[MailBox]\r\nNumber=3\r\n1=INBOX\r\n2=\xd0\xc5\xcf\xe4\xc3\xfb\xb3\xc6\xcc\xab\xb3\xa4\r\n")

    # fuzz_der_key
    n128, e = pattern(128, 5), b"\x01\x00\x01"
    write("fuzz_der_key", "public1024", der_seq(der_int(n128), der_int(e)))
    write("fuzz_der_key", "public512", der_seq(der_int(pattern(64, 9)), der_int(e)))
    ints = [b"\x00", n128, e, pattern(128, 11), pattern(64, 13), pattern(64, 17), pattern(64, 19), pattern(64, 23), pattern(64, 29)]
    write("fuzz_der_key", "private1024", der_seq(*[der_int(i) for i in ints]))
    ints2 = [b"\x00", pattern(256, 3), e, pattern(256, 7)] + [pattern(128, k) for k in (31, 37, 41, 43, 47)]
    write("fuzz_der_key", "private2048", der_seq(*[der_int(i) for i in ints2]))
    write("fuzz_der_key", "integer", der_int(pattern(20, 1)))
    write("fuzz_der_key", "longform", b"\x30\x84\x00\x00\x00\x05\x02\x03\x01\x00\x01")

    # fuzz_krcsp_config
    write("fuzz_krcsp_config", "ini", b"# SJY1 card\nDeviceType = 1;\nSharedMemoryKey=1234;\nSserverNum=2;\n"
          b"SserverIpAddresses=010203040506,0a0b0c0d0e0f;\nSocketTimeOut=30; # seconds\n.##\nDeviceType=9;\n")
    write("fuzz_krcsp_config", "bad", b"DeviceType 1\n")

    # fuzz_t1_block: start byte, then the reader's blocks.
    ok = [0x90, 0x00]
    stream = (block(0x21, 0xC0, []) + block(0x21, 0x00, [0x3B, 0x65, 0x00, 0x00] + ok)
              + block(0x21, 0x00, [0x3B, 0x65] + ok) + block(0x21, 0x00, ok)
              + block(0x21, 0x00, list(b"V1.0") + ok) + block(0x21, 0x40, list(range(8)) + ok))
    write("fuzz_t1_block", "session", b"\x00" + stream * 3)
    write("fuzz_t1_block", "repeat", b"\x0f" + block(0x21, 0x81, []) + block(0x21, 0x00, [0x61, 0x08]) + block(0x21, 0x00, ok))
    write("fuzz_t1_block", "badlrc", b"\x05" + block(0x21, 0x00, ok)[:-1] + b"\x00" + block(0x21, 0x00, [1] * 252 + ok))
    write("fuzz_t1_block", "chunks", b"\x0b" + (block(0x21, 0x00, [0xAA] * 32 + ok)) * 8)

    # fuzz_cardrw_link: mode byte (kind, capacity, polling), then the peer's bytes.
    write("fuzz_cardrw_link", "digits", bytes([0x40 | 0]) + b"\x05" + link_frame(0, b"HELLO") + b"\x06")
    write("fuzz_cardrw_link", "etx", bytes([0x40 | 1]) + b"\x05" + link_frame(1, b"HELLO WORLD") + b"\x06")
    write("fuzz_cardrw_link", "binary", bytes([0x7C | 3]) + b"\x05" + link_frame(3, bytes(range(100))) + b"\x06")
    write("fuzz_cardrw_link", "polling", bytes([0xC0]) + b"\x06" + link_frame(0, b"POLL") + b"\x15\x06")
    write("fuzz_cardrw_link", "retry", bytes([0x40]) + b"\x05" + link_frame(0, b"BAD!")[:-1] + b"\x00"
          + link_frame(0, b"GOOD") + b"\x06")
    iso = iso_message(b"0200", {2: b"16" + b"4" * 16, 3: b"000000", 4: b"000000001000", 11: b"123456", 41: b"TERM0001"})
    write("fuzz_cardrw_link", "iso", bytes([0x7C | 2]) + b"\x05" + link_frame(2, iso) + b"\x06")

    # fuzz_iso8583: capacity byte, then the message.
    write("fuzz_iso8583", "primary", b"\x40" + iso)
    write("fuzz_iso8583", "secondary", b"\x40" + iso_message(
        b"0210", {2: b"12" + b"5" * 12, 36: b"104" + b"t" * 104, 39: b"000", 70: b"301", 102: b"05abcde", 128: b"MACMAC00"}))
    write("fuzz_iso8583", "small", b"\x00" + iso)

    # fuzz_minicrypt: key byte, then an enciphered text.
    write("fuzz_minicrypt", "blocks", b"\x01" + bytes(range(24)))
    write("fuzz_minicrypt", "one", b"\x02" + bytes(range(8)))
    write("fuzz_minicrypt", "odd", b"\x03" + bytes(range(13)))


if __name__ == "__main__":
    main()
