# The "serial" area of qnvGet/qnvSet and the serial-port pages' modem,
# phone-book, framer and DNP3 gateway keys on the simulated unit: curl on
# test pages and the shipped pages as the administrator and as a guest,
# socat as the network peers and on the ports' device ends, the modem
# emulator dialling a socat listener, Python's csv reading the exported phone
# book, a DNP3 master on the gateway's new port with its frames read by
# tshark, and the saved store read back.

import csv
import io
import os
import re
import shutil
import urllib.parse

import config_store
from harness import TIMEOUT, wait_until
from pages import ADMIN, URL, call_page, curl, page_request, wait_for_web_server
from serial_peers import MONITOR, PRESS_RETURN, Capture, Socat, connect, device, listening, read_fd
from test_modem_emulator import CONNECT, Device
from test_serial_gateways import dnp_frame, tshark_fields
from test_serial_service import STATUS_8250, write_lines
from test_web_serial_pages import closed, ser_get, ser_set
from test_web_service import GUEST, give_guest_a_password, post, prepare, result_of

WORDS = "abcdefghijk"


def start_with_pages(start_unit, unit_root, records):
    """The unit on a saved store of `records` with the test pages, on the
    host's clock: the pages that save run within the engine's time limit
    however loaded the machine is."""
    prepare(unit_root)
    unit_root.write("/web/test/ser-get.asp", call_page("serCtlGet", "abcdefgh", without_words=True))
    unit_root.write("/web/test/ser-set.asp", call_page("serCtlSet", "abcdefgh", without_words=True))
    with open(unit_root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode(records, 1))
    unit = start_unit([MONITOR])
    unit.console.expect_exact(PRESS_RETURN)
    wait_for_web_server(unit)
    return unit


def with_qnv_pages(unit_root):
    unit_root.write("/web/test/qnv-get.asp", call_page("qnvGet", WORDS, without_words=True))
    unit_root.write("/web/test/qnv-set.asp", call_page("qnvSet", WORDS, without_words=True))
    # The phone book's addresses take more words than the shared pages pass.
    unit_root.write("/web/test/pb-get.asp", call_page("serCtlGet", WORDS, without_words=True))


def pb_get(unit, *words, user=ADMIN):
    return qnv(unit, "pb-get.asp", ("chan", 0, "net", "modem", "pb") + words, user)


def qnv(unit, page, words, user):
    query = urllib.parse.urlencode(dict(zip(WORDS, [str(w) for w in words])))
    return curl(unit, "-u", user, *page_request(f"{URL}/test/{page}", query, "set" in page)).stdout


def qnv_get(unit, *words, user=ADMIN):
    return qnv(unit, "qnv-get.asp", words, user)


def qnv_set(unit, *words, user=ADMIN):
    return qnv(unit, "qnv-set.asp", words, user)


def lines_of(html):
    m = re.search(r"<td id=lines>(.*?)</td>", html, re.S)
    assert m, html[-2000:]
    return dict(pair.split("=") for pair in m.group(1).split())


def test_the_serial_area_counts_bytes_and_reads_the_lines_after_a_snapshot(start_unit, unit_root):
    unit = start_with_pages(start_unit, unit_root, {
        "ss-port-config-S0": "f=1", "serser-raw-net-S0": "s=1;d=1;m=5101",
    })
    with_qnv_pages(unit_root)
    assert qnv_get(unit, "serial", "has-serserver") == "1"
    assert qnv_get(unit, "serial", "status") == "1"
    assert qnv_get(unit, "serial", "type", 0) == "dce"
    assert qnv_get(unit, "serial", "type", 1) == "dte"
    assert qnv_get(unit, "serial", "type", 3) == "-100"
    assert qnv_get(unit, "serial", "type") == "-10"
    assert qnv_get(unit, "serial", "hw-fault", 0) == "0"
    functions = qnv_get(unit, "serial", "enum", 0, 1)
    assert functions.startswith("0:Disabled,1:Raw TCP Client/Server,2:Raw UDP,3:Modem Emulator,"), functions
    assert "Circuit Switched" not in functions
    assert qnv_get(unit, "serial", "enum", 0, 0).endswith(",101:Circuit Switched Mode,102:Circuit Switched Mode")
    assert qnv_get(unit, "serial", "ppp", "has") == "1"

    # The bytes a socat peer and the device end exchange.
    client = connect(unit, 5101)
    line = device(unit, "ttyAM0")
    client.send(b"to the device")
    assert read_fd(line, 13, TIMEOUT) == b"to the device"
    os.write(line, b"from the device!")
    assert client.receive(16) == b"from the device!"
    wait_until(lambda: qnv_get(unit, "serial", "bytes", 0, "tx") == "13", what="the sent bytes")
    wait_until(lambda: qnv_get(unit, "serial", "bytes", 0, "rx") == "16", what="the received bytes")
    assert qnv_get(unit, "serial", "bytes", 0, "TX") == "16", "only 'tx' asks for the sent bytes"
    client.stop()
    os.close(line)

    # The lines the device end shows reach the page only through a snapshot.
    assert lines_of(curl(unit, "-u", ADMIN, f"{URL}/config/serial-port.asp?chan=1").stdout)["cts"] == "0"
    write_lines(unit_root, STATUS_8250, 1, ["CTS", "DSR", "CD", "RI"])
    assert qnv_get(unit, "serial", "line-state", 1, "cts") == "0"
    assert qnv_set(unit, "serial", "line-state-snap", 1) == "0"
    assert {k: qnv_get(unit, "serial", "line-state", 1, k) for k in ("cts", "dsr", "dcd-in", "ri-in", "xyz")} == \
        {"cts": "1", "dsr": "1", "dcd-in": "1", "ri-in": "1", "xyz": "0"}
    write_lines(unit_root, STATUS_8250, 1, ["DSR"])
    # The snapshot is asked for by a post.
    assert lines_of(curl(unit, "-u", ADMIN, f"{URL}/config/serial-port.asp?chan=1&snap=1").stdout)["cts"] == "1"
    shown = lines_of(curl(unit, "-u", ADMIN, "-d", "chan=1&snap=1", f"{URL}/config/serial-port.asp").stdout)
    assert {k: shown[k] for k in ("cts", "dsr", "cd", "ri")} == {"cts": "0", "dsr": "1", "cd": "0", "ri": "0"}

    # A guest reads but takes no snapshot; short and unknown calls answer.
    give_guest_a_password(unit)
    assert qnv_get(unit, "serial", "status", user=GUEST) == "1"
    assert qnv_set(unit, "serial", "line-state-snap", 1, user=GUEST) == "Access denied"
    assert qnv_set(unit, "serial", "line-state-snap", 7) == "-100"
    assert qnv_set(unit, "serial", "nosuch", 0) == "-50"
    assert qnv_get(unit, "serial", "line-state", 1) == "-122"


def test_the_modem_page_dials_its_fixed_destination_and_the_phone_book_exports(start_unit, unit_root):
    unit = start_with_pages(start_unit, unit_root, {"ss-port-config-S1": "f=2"})
    with_qnv_pages(unit_root)
    give_guest_a_password(unit)
    fields = {"save": "1", "chan": "1", "f_dial_mode": "0", "f_connect_addr": "127.0.0.1", "f_connect_port": "6301",
              "f_listen_port": "6002", "f_can_listen": "1", "f_rings": "2"}
    assert result_of(post(unit, "/config/serial-port.asp", fields, user=GUEST)).startswith(
        "Not saved: Access denied")
    assert ser_get(unit, "chan", 1, "net", "modem", "connect-port", user=GUEST) != "6301"
    assert result_of(post(unit, "/config/serial-port.asp", {**fields, "f_connect_port": "70000"})) \
        == "Not saved: Destination port must be 0 to 65535."
    # A host that would add items to the port's record (a listen port, a
    # dial mode) is refused.
    assert result_of(post(unit, "/config/serial-port.asp", {**fields, "f_connect_addr": "evil.example;m=2323;d=1"})) \
        == "Not saved: Destination host may not hold a semicolon, an equals sign or control characters."
    assert ser_get(unit, "chan", 1, "net", "modem", "connect-addr") != "evil.example;m=2323;d=1"
    assert result_of(post(unit, "/config/serial-port.asp", fields)) == "Saved."
    assert ser_get(unit, "chan", 1, "net", "modem", "connect-addr") == "127.0.0.1"
    assert ser_get(unit, "chan", 1, "net", "modem", "connect-port") == "6301"
    assert ser_get(unit, "chan", 1, "net", "summary") == "Accept: 6002, Dial: 127.0.0.1:6301"

    # "ATD" on the device end reaches the listener the page named.
    server = Socat(unit, "TCP-LISTEN:6301,reuseaddr")
    s1 = Device(unit, "S1")
    s1.send(b"ATD1\r")
    s1.expect(CONNECT)
    s1.send(b"dialled")
    assert server.receive(7) == b"dialled"
    server.send(b"answered")
    s1.expect(b"answered")
    server.stop()
    s1.close()

    # Phone-book entries through the page; refused ones leave the book alone.
    for entry in ({"f_description": "Head office", "f_dial": "atd100", "f_host": "10.0.0.9", "f_port": "502",
                   "f_address_description": "plc"},
                  {"f_description": "Plant", "f_dial": "200", "f_host": "", "f_port": "",
                   "f_address_description": ""}):
        assert result_of(post(unit, "/config/phonebook.asp", {"add": "1", **entry})) == "Saved."
    assert result_of(post(unit, "/config/phonebook.asp", {"add": "1", "f_description": "x", "f_dial": "12;34",
                                                          "f_host": "", "f_port": "", "f_address_description": ""})) \
        == "Not saved: Neither the dial string nor the description may hold a semicolon or an equals sign."
    assert result_of(post(unit, "/config/phonebook.asp", {"add": "1", "f_description": "Desc;d=999", "f_dial": "125",
                                                          "f_host": "", "f_port": "", "f_address_description": ""})) \
        == "Not saved: Neither the dial string nor the description may hold a semicolon or an equals sign."
    assert result_of(post(unit, "/config/phonebook.asp", {"add": "1", "f_description": "x", "f_dial": "300",
                                                          "f_host": "h", "f_port": "65536",
                                                          "f_address_description": ""})) \
        == "Not saved: Destination port must be 0 to 65535, and neither the host nor the description may hold a " \
        "semicolon or an equals sign."
    assert ser_get(unit, "chan", 0, "net", "modem", "pb", "size") == "2"
    assert result_of(post(unit, "/config/phonebook.asp", {"add": "1", "f_description": "gone", "f_dial": "400",
                                                          "f_host": "", "f_port": "", "f_address_description": ""})) \
        == "Saved."
    assert result_of(post(unit, "/config/phonebook.asp", {"delete": "2"})) == "Saved."
    assert ser_get(unit, "chan", 0, "net", "modem", "pb", "size") == "2"
    assert ser_get(unit, "chan", 2, "net", "modem", "pb", 0, "dial-string") == "ATD100", "one book for every port"
    assert pb_get(unit, 0, "connect", 0, "port") == "502"
    assert pb_get(unit, 0, "connect", 3, "fqdn") == "-11"

    # A guest neither exports nor changes the book, nor fetches the file.
    assert ser_get(unit, "chan", 0, "net", "modem", "pb", "upload", user=GUEST) == "access denied"
    for words in (("pb", -1, "delete"), ("pb", -1, "configure", "x", "1"), ("dial-mode", "1")):
        assert ser_set(unit, "chan", 0, "net", "modem", *words, user=GUEST) == "access denied", words
    assert ser_get(unit, "chan", 0, "net", "modem", "pb", "size", user=GUEST) == "2"

    page = post(unit, "/config/phonebook.asp", {"export": "1"})
    assert '<a href="/configurationfiles/phonebook.txt">' in page, page[-2000:]
    assert oct(os.stat(unit_root("/web/configurationfiles/phonebook.txt")).st_mode & 0o777) == "0o644"
    text = curl(unit, "-u", ADMIN, f"{URL}/configurationfiles/phonebook.txt").stdout
    rows = list(csv.reader(io.StringIO(text)))
    assert rows == [["Dial String", "Connect Address", "Connect Port", "Description"],
                    ["ATD100", "", "", "Head office"],
                    ["ATD100", "10.0.0.9", "502", "plc"],
                    ["200", "", "", "Plant"]], rows
    code = curl(unit, "-u", GUEST, "-o", "/dev/null", "-w", "%{http_code}",
                f"{URL}/configurationfiles/phonebook.txt").stdout
    assert code in ("401", "403"), code


def test_the_dnp3_gateway_moves_its_port_and_the_modbus_floor_is_saved(start_unit, unit_root):
    unit = start_with_pages(start_unit, unit_root, {"ss-port-config-S0": "f=3", "ss-port-config-S1": "f=5"})
    wait_until(lambda: ":20000 " in listening(unit), what="the DNP3 gateway")
    fields = {"save": "1", "chan": "0", "f_station_type": "0", "f_listen_port": "20100", "f_master_addr": "",
              "f_master_port": "20000", "f_conn_timeout": "3"}
    assert result_of(post(unit, "/config/serial-port.asp", fields)) == "Saved."
    wait_until(lambda: ":20100 " in listening(unit) and closed(unit, 20000), what="the gateway to move")
    # The connection time-out's floor is the record's, at the save.
    assert ser_get(unit, "chan", 0, "net", "dnp3", "tcp-conn-timeout") == "10"
    assert ser_set(unit, "chan", 0, "net", "dnp3", "backup-hold", "1", "30") == "0"
    assert ser_get(unit, "chan", 0, "net", "dnp3", "backup-hold-seconds") == "30"
    assert ser_set(unit, "chan", 0, "net", "dnp3", "master-port", "65536") == "-1"

    dump = Capture(unit, unit_root, "dnp3", (20100,))
    master = Socat(unit, "TCP:127.0.0.1:20100")
    line = device(unit, "ttyAM0")
    request = dnp_frame(b"\xc0\xc1\x01\x3c\x02\x06")
    master.send(request)
    assert read_fd(line, len(request), TIMEOUT) == request
    answer = dnp_frame(b"\xc0\xc1\x81\x00\x00", control=0x44, destination=1, source=4)
    os.write(line, answer)
    assert master.receive(len(answer)) == answer
    master.stop()
    os.close(line)
    dump.stop()
    if shutil.which("tshark"):
        decode = ["tcp.port==20100,dnp3"]
        seen = tshark_fields(dump.path, ["dnp3.src", "dnp3.dst"], "dnp3", decode)
        assert ["1", "4"] in seen and ["4", "1"] in seen, seen

    # The Modbus framer's response time-out is held at its floor when saved.
    assert result_of(post(unit, "/config/serial-port.asp", {"save": "1", "chan": "1", "f_resp_timeout": "50",
                                                            "f_framing_timeout": "3", "f_retries": "2"})) == "Saved."
    assert ser_get(unit, "chan", 1, "filter", "modbus", "resp-timeout") == "100"
    assert ser_get(unit, "chan", 1, "filter", "modbus", "framing-timeout") == "10"
    records = dict(config_store.newest(unit_root)[1])
    assert "r=100" in records["ss-modbus-framer-S1"] and "f=10" in records["ss-modbus-framer-S1"], records
    assert "t=10" in records["serser-dnp3-net-S0"] and "m=20100" in records["serser-dnp3-net-S0"], records


def test_the_ppp_endpoint_keys_are_saved_and_the_password_never_read_back(start_unit, unit_root):
    unit = start_with_pages(start_unit, unit_root, {"ss-port-config-S1": "f=102"})
    with_qnv_pages(unit_root)
    give_guest_a_password(unit)
    assert qnv_get(unit, "serial", "ppp", "has") == "1"
    assert qnv_get(unit, "serial", "ppp", 1, "local-addr") == "10.100.102.1"
    for key, value in (("local-addr", "192.168.41.1"), ("auth-mode", "1"), ("specify-local-addr", "1"),
                       ("username", "plant-7"), ("password", "se cr;et")):
        assert qnv_set(unit, "serial", "ppp", 1, key, value, user=GUEST) == "Access denied", key
        assert qnv_set(unit, "serial", "ppp", 1, key, value) == "0", key
    # What cannot go into pppd's options and secrets is refused.
    assert qnv_set(unit, "serial", "ppp", 1, "username", "plant 7") == "-1"
    assert qnv_set(unit, "serial", "ppp", 1, "password", "a\nnoauth") == "-1"
    assert qnv_set(unit, "serial", "ppp", 1, "password", "") == "0", "an empty password keeps the stored one"
    assert qnv_get(unit, "serial", "ppp", 1, "password") == ""
    assert qnv_get(unit, "serial", "ppp", 1, "username") == "plant-7"
    assert qnv_get(unit, "serial", "ppp", 1, "summary") == "Local IP: 192.168.41.1, authentication: on"
    assert qnv_get(unit, "serial", "ppp", 1, "summary", user=GUEST) == "Local IP: 192.168.41.1, authentication: on"
    assert qnv_get(unit, "serial", "ppp", 1, "nosuch") == "-14"
    assert qnv_get(unit, "serial", "ppp", 7, "summary") == "-13"
    assert qnv_set(unit, "serial", "ppp", 1, "diald", "idle-minute", "12") == "0"
    assert qnv_get(unit, "serial", "ppp", 1, "diald", "idle-minute") == "12"

    assert qnv_set(unit, "commit", user=GUEST) == "Access denied"
    assert qnv_set(unit, "commit") == "0"
    wait_until(lambda: "se cr;et" in dict(config_store.newest(unit_root)[1]).get("serial-ppp-ep-userpass-1", ""),
               what="the saved store")
    records = dict(config_store.newest(unit_root)[1])
    assert records["serial-ppp-ep-params-1"] == "l=192.168.41.1;r=10.100.102.2;p=0;a=1;c=0;q=0;d=0;e=1;f=0;z=0"
    assert records["serial-ppp-ep-userpass-1"] == "u=plant-7;p=se cr;et"
    assert qnv_get(unit, "serial", "ppp", 1, "password") == ""
