#!/usr/bin/env python3
"""The SCEP client behind the unit's sscep: "getca -c BASE -u URL" fetches the
CA's certificates into BASE-0, BASE-1, ... (RA certificates first, as the CA
hands them out); "enroll -f CONFIG -l CERT" sends the unit's own request
(PKCSReq, signed with the unit's key or, for a renewal, its old certificate),
polls while the CA answers pending, and writes the issued certificate.
Cryptography is Debian's openssl; only the SCEP envelope is built here."""

import hashlib
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

OID_DATA = "1.2.840.113549.1.7.1"
OID_SIGNED = "1.2.840.113549.1.7.2"
OID_CONTENT_TYPE = "1.2.840.113549.1.9.3"
OID_MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
OID_SHA256 = "2.16.840.1.101.3.4.2.1"
OID_RSA = "1.2.840.113549.1.1.1"
OID_MESSAGE_TYPE = "2.16.840.1.113733.1.9.2"
OID_PKI_STATUS = "2.16.840.1.113733.1.9.3"
OID_FAIL_INFO = "2.16.840.1.113733.1.9.4"
OID_SENDER_NONCE = "2.16.840.1.113733.1.9.5"
OID_TRANSACTION_ID = "2.16.840.1.113733.1.9.7"


def fail(text):
    print("sscep: " + text)
    sys.exit(1)


# ---------------------------------------------------------------- DER

def der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, body):
    return bytes([tag]) + der_len(len(body)) + body


def seq(*parts):
    return tlv(0x30, b"".join(parts))


def set_of(*parts):
    return tlv(0x31, b"".join(sorted(parts)))


def oid(text):
    nums = [int(x) for x in text.split(".")]
    body = bytes([nums[0] * 40 + nums[1]])
    for n in nums[2:]:
        chunk = [n & 0x7F]
        n >>= 7
        while n:
            chunk.append(0x80 | (n & 0x7F))
            n >>= 7
        body += bytes(reversed(chunk))
    return tlv(0x06, body)


def oid_text(body):
    nums = [body[0] // 40, body[0] % 40]
    n = 0
    for b in body[1:]:
        n = (n << 7) | (b & 0x7F)
        if not b & 0x80:
            nums.append(n)
            n = 0
    return ".".join(str(x) for x in nums)


def read_tlv(data, pos):
    """(tag, body start, end) of the element at pos."""
    if pos + 2 > len(data):
        raise ValueError("truncated")
    tag = data[pos]
    n = data[pos + 1]
    pos += 2
    if n & 0x80:
        count = n & 0x7F
        if count == 0 or count > 4 or pos + count > len(data):
            raise ValueError("bad length")
        n = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    if pos + n > len(data):
        raise ValueError("truncated")
    return tag, pos, pos + n


def children(data, start, end):
    out = []
    while start < end:
        tag, body, stop = read_tlv(data, start)
        out.append((tag, body, stop, start))
        start = stop
    return out


def whole(data, element):
    return data[element[3]:element[2]]


# ---------------------------------------------------------------- helpers

def openssl(*args, data=None):
    r = subprocess.run(["openssl"] + list(args), input=data, capture_output=True)
    if r.returncode != 0:
        raise RuntimeError("openssl %s: %s" % (args[0], r.stderr.decode(errors="replace").strip()))
    return r.stdout


def cert_der(path):
    return openssl("x509", "-in", path, "-outform", "DER")


def issuer_and_serial(cert):
    """The certificate's IssuerAndSerialNumber and its subject, as DER."""
    _, body, end = read_tlv(cert, 0)
    tbs = children(cert, body, end)[0]
    fields = children(cert, tbs[1], tbs[2])
    if fields[0][0] == 0xA0:
        fields = fields[1:]
    serial, issuer, subject = fields[0], fields[2], fields[4]
    return seq(whole(cert, issuer), whole(cert, serial)), whole(cert, subject), whole(cert, issuer)


def http(url, operation, body=None, message=None):
    query = {"operation": operation}
    if message is not None:
        query["message"] = message
    target = url + ("&" if "?" in url else "?") + urllib.parse.urlencode(query)
    req = urllib.request.Request(target, data=body, method="POST" if body is not None else "GET")
    if body is not None:
        req.add_header("Content-Type", "application/x-pki-message")
    with urllib.request.urlopen(req, timeout=60) as resp:
        return resp.read(), resp.headers.get("Content-Type", "")


def pem_certificates(der_pkcs7):
    text = openssl("pkcs7", "-inform", "DER", "-print_certs", data=der_pkcs7).decode()
    out, cur = [], []
    for line in text.splitlines():
        if line.startswith("-----BEGIN CERTIFICATE"):
            cur = [line]
        elif cur:
            cur.append(line)
            if line.startswith("-----END CERTIFICATE"):
                out.append("\n".join(cur) + "\n")
                cur = []
    return out


# ---------------------------------------------------------------- getca

def getca(base, url):
    data, ctype = http(url, "GetCACert", message="sscep")
    if "ra-cert" in ctype or data[:1] == b"\x30" and b"\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02" in data[:32]:
        certs = pem_certificates(data)
    else:
        certs = [openssl("x509", "-inform", "DER", "-outform", "PEM", data=data).decode()]
    if not certs:
        fail("no certificate received")
    for i, pem in enumerate(certs):
        with open("%s-%d" % (base, i), "w") as f:
            f.write(pem)
        print("sscep: CA certificate written as %s-%d" % (base, i))


# ---------------------------------------------------------------- enroll

def signed_message(message_type, content, transaction, signer_cert, signer_key, recipient):
    """A pkiMessage: the content enveloped for the CA, signed by the unit."""
    with tempfile.NamedTemporaryFile() as plain:
        plain.write(content)
        plain.flush()
        enveloped = openssl("cms", "-encrypt", "-binary", "-in", plain.name, "-outform", "DER", "-aes256", recipient)
    # ContentInfo(envelopedData): the content the signature covers.
    cert = cert_der(signer_cert)
    ias, _, _ = issuer_and_serial(cert)
    nonce = os.urandom(16)
    attrs = [
        seq(oid(OID_CONTENT_TYPE), set_of(oid(OID_DATA))),
        seq(oid(OID_MESSAGE_DIGEST), set_of(tlv(0x04, hashlib.sha256(enveloped).digest()))),
        seq(oid(OID_MESSAGE_TYPE), set_of(tlv(0x13, str(message_type).encode()))),
        seq(oid(OID_TRANSACTION_ID), set_of(tlv(0x13, transaction.encode()))),
        seq(oid(OID_SENDER_NONCE), set_of(tlv(0x04, nonce))),
    ]
    signed_attrs = set_of(*attrs)
    with tempfile.NamedTemporaryFile() as tbs:
        tbs.write(signed_attrs)
        tbs.flush()
        signature = openssl("dgst", "-sha256", "-sign", signer_key, "-binary", tbs.name)
    sha256 = seq(oid(OID_SHA256), b"\x05\x00")
    signer_info = seq(tlv(0x02, b"\x01"), ias, sha256, b"\xa0" + signed_attrs[1:],
                      seq(oid(OID_RSA), b"\x05\x00"), tlv(0x04, signature))
    signed = seq(tlv(0x02, b"\x01"), set_of(sha256),
                 seq(oid(OID_DATA), tlv(0xA0, tlv(0x04, enveloped))),
                 tlv(0xA0, cert), set_of(signer_info))
    return seq(oid(OID_SIGNED), tlv(0xA0, signed))


def response_parts(data):
    """pkiStatus, failInfo and the enveloped content of a CertRep."""
    _, body, end = read_tlv(data, 0)
    top = children(data, body, end)
    if oid_text(data[top[0][1]:top[0][2]]) != OID_SIGNED:
        raise ValueError("not signed data")
    _, sbody, send = read_tlv(data, top[1][1])
    parts = children(data, sbody, send)
    content = b""
    encap = children(data, parts[2][1], parts[2][2])
    if len(encap) > 1:
        inner = children(data, encap[1][1], encap[1][2])
        if inner:
            content = data[inner[0][1]:inner[0][2]]
    signer_infos = parts[-1]
    status, fail_info = None, None
    for si in children(data, signer_infos[1], signer_infos[2]):
        for f in children(data, si[1], si[2]):
            if f[0] != 0xA0:
                continue
            for attr in children(data, f[1], f[2]):
                a = children(data, attr[1], attr[2])
                name = oid_text(data[a[0][1]:a[0][2]])
                values = children(data, a[1][1], a[1][2])
                value = data[values[0][1]:values[0][2]] if values else b""
                if name == OID_PKI_STATUS:
                    status = value.decode(errors="replace")
                elif name == OID_FAIL_INFO:
                    fail_info = value.decode(errors="replace")
    return status, fail_info, content


def read_config(path):
    config = {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\r\n")
            if " " in line:
                key, value = line.split(" ", 1)
                config[key] = value
    return config


def enroll(config_file, cert_out):
    config = read_config(config_file)
    for key in ("URL", "CACertFile", "CertReqFile", "PrivateKeyFile"):
        if key not in config:
            fail("missing " + key)
    url = config["URL"]
    enc_cert = config.get("EncCertFile", config["CACertFile"])
    poll = max(1, int(config.get("PollInterval", "300") or "300"))
    key = config["PrivateKeyFile"]
    csr = openssl("req", "-in", config["CertReqFile"], "-outform", "DER")
    work = tempfile.mkdtemp(prefix="sscep.")
    try:
        if "SignCertFile" in config and "SignKeyFile" in config:
            signer_cert, signer_key = config["SignCertFile"], config["SignKeyFile"]
        else:
            # The unit's key signs for itself until it has a certificate.
            signer_cert, signer_key = os.path.join(work, "self.crt"), key
            openssl("req", "-x509", "-key", key, "-in", config["CertReqFile"], "-days", "1", "-out", signer_cert)
        transaction = hashlib.sha256(openssl("req", "-in", config["CertReqFile"], "-noout", "-pubkey")).hexdigest()
        message = signed_message(19, csr, transaction, signer_cert, signer_key, enc_cert)
        ca = cert_der(config["CACertFile"])
        _, _, ca_subject = issuer_and_serial(ca)
        for attempt in range(1000):
            data, _ = http(url, "PKIOperation", body=message)
            status, fail_info, content = response_parts(data)
            print("sscep: pkiStatus %s" % status)
            if status == "0":
                break
            if status == "2":
                fail("request refused, failInfo %s" % fail_info)
            if status != "3":
                fail("unexpected pkiStatus %r" % status)
            time.sleep(poll)
            # GetCertInitial: the CA's name and the request's subject.
            req_der = csr
            _, body, end = read_tlv(req_der, 0)
            info = children(req_der, body, end)[0]
            fields = children(req_der, info[1], info[2])
            ias = seq(ca_subject, whole(req_der, fields[1]))
            message = signed_message(20, ias, transaction, signer_cert, signer_key, enc_cert)
        else:
            fail("still pending")
        own_cert = signer_cert
        with tempfile.NamedTemporaryFile(dir=work) as env:
            env.write(content)
            env.flush()
            # Some CAs still answer in DES: the legacy provider reads it.
            degenerate = openssl("cms", "-decrypt", "-provider", "legacy", "-provider", "default", "-binary",
                                 "-inform", "DER", "-in", env.name, "-inkey", signer_key,
                                 "-recip", own_cert)
        certs = pem_certificates(degenerate)
        wanted = openssl("pkey", "-in", key, "-pubout")
        for pem in certs:
            if openssl("x509", "-noout", "-pubkey", data=pem.encode()) == wanted:
                fd = os.open(cert_out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                with os.fdopen(fd, "w") as f:
                    f.write(pem)
                print("sscep: certificate written as " + cert_out)
                return
        fail("no certificate for the request's key in the answer")
    finally:
        subprocess.run(["rm", "-rf", work])


def main(argv):
    if len(argv) < 1:
        fail("usage: sscep getca -c FILE -u URL | enroll -f CONFIG -l CERT")
    op, words = argv[0], argv[1:]
    opts = {}
    i = 0
    while i + 1 < len(words):
        opts[words[i]] = words[i + 1]
        i += 2
    try:
        if op == "getca" and "-c" in opts and "-u" in opts:
            getca(opts["-c"], opts["-u"])
        elif op == "enroll" and "-f" in opts and "-l" in opts:
            enroll(opts["-f"], opts["-l"])
        else:
            fail("unknown command")
    except (OSError, ValueError, RuntimeError, IndexError, urllib.error.URLError) as e:
        fail(str(e))


if __name__ == "__main__":
    main(sys.argv[1:])
