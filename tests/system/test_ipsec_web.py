# The "ipsec" area through the daemon's web server in the unit's own
# namespaces: curl reads the groups' status and sets tunnel keys, a key and
# an XAUTH password never come back, texts that could change the daemon's
# files answer "-100" and reach no file after a save, the group path refuses
# an index outside 0..3, and headless chromium renders the IPsec page, whose
# tunnel form saves through the wizard's checks.

import os
import subprocess
import urllib.parse

import config_store
from harness import TIMEOUT, build_path
from pages import ADMIN, URL, call, call_page, curl, wait_for_web_server

MONITOR = build_path("monitor", "monitor")
WORDS = "abcdefghijkl"
SECRET = "Sup3r-secret-key"
XAUTH = "Xauth-pa55"


def get(unit, *words):
    return call(unit, "get", WORDS, ("ipsec",) + words)


def set_(unit, *words):
    return call(unit, "set", WORDS, ("ipsec",) + words)


def start(start_unit, unit_root):
    unit_root.install_web_root()
    unit_root.write("/web/test/get.asp", call_page("qnvGet", WORDS))
    unit_root.write("/web/test/set.asp", call_page("qnvSet", WORDS))
    unit = start_unit([MONITOR], console=False)
    wait_for_web_server(unit)
    return unit


def saved_files(unit_root):
    """Every file a save leaves for the daemon or the store."""
    texts = [unit_root.read("/etc/config/ipsec.conf"), unit_root.read("/etc/config/ipsec.secrets")]
    newest = config_store.newest(unit_root)
    assert newest is not None, "a save leaves a copy of the store"
    texts += [f"{key}={value}" for key, value in newest[1]]
    return "\n".join(texts)


def test_keys_read_and_set_and_refused_texts_reach_no_file(start_unit, unit_root):
    unit = start(start_unit, unit_root)
    assert get(unit, "max") == "4"
    assert get(unit, "group", "0", "status") != ""
    assert set_(unit, "group", "0", "configure", "Site", "2", "600", "60", "5") == "0"
    assert set_(unit, "tunnel", "0", "0", "label", "Main") == "0"
    assert set_(unit, "tunnel", "0", "0", "physical-layer", "5", "x", "198.51.100.7") == "0"
    assert set_(unit, "tunnel", "0", "0", "psk", SECRET) == "0"
    assert set_(unit, "tunnel", "0", "0", "xauth-pass", XAUTH) == "0"
    assert set_(unit, "tunnel", "0", "0", "ike-encrypt", "aes256") == "0"
    assert set_(unit, "tunnel", "0", "0", "validate") == "0"
    assert get(unit, "tunnel", "0", "0", "group-label") == "Site_Main"
    assert get(unit, "tunnel", "0", "0", "physical-layer", "remote-host") == "198.51.100.7"
    assert get(unit, "tunnel", "0", "0", "ike-encrypt") == "aes256"
    assert get(unit, "group", "0", "valid") == "1"
    # Secrets never come back.
    assert get(unit, "tunnel", "0", "0", "psk") == ""
    assert get(unit, "tunnel", "0", "0", "xauth-pass") == ""

    # Texts that would add a line or close a quote in the daemon's files.
    refused = [
        ("ike-encrypt", "aes\nconn evil"), ("local-id", 'x"y'), ("psk", "it's"), ("xauth-user", "u;p=1"),
        ("cert", "c;d"), ("label", "1bad"), ("label", "a b"),
    ]
    for key, value in refused:
        assert set_(unit, "tunnel", "0", "0", key, value) == "-100", (key, value)
    assert set_(unit, "tunnel", "0", "0", "physical-layer", "5", "x", "peer conn") == "-100"
    assert set_(unit, "group", "1", "configure", "Bad'label", "2", "600", "60", "5") == "-100"
    # The group path: index out of range, and a short call.
    assert set_(unit, "group", "4", "restart") == "-999"
    assert set_(unit, "group", "0") == "-122"

    assert call(unit, "set", WORDS, ("commit",)) == "0"
    files = saved_files(unit_root)
    for _, value in refused:
        assert value not in files, value
    assert "peer conn" not in files and "Bad'label" not in files
    assert get(unit, "tunnel", "0", "0", "ike-encrypt") == "aes256"
    assert unit.alive()


def test_the_page_renders_and_its_tunnel_form_saves(start_unit, unit_root, tmp_path):
    unit = start(start_unit, unit_root)
    assert set_(unit, "group", "0", "configure", "Site", "2", "600", "60", "5") == "0"
    page = curl(unit, "-u", ADMIN, f"{URL}/config/ipsec.asp").stdout
    assert "ASP Error" not in page and "</body></html>" in page, page
    rendered = tmp_path / "ipsec.html"
    rendered.write_text(page)
    dom = subprocess.run(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={tmp_path}/profile",
         "--dump-dom", f"file://{rendered}"],
        capture_output=True, text=True, timeout=TIMEOUT * 2)
    for g in range(4):
        assert f'<tr id="group{g}">' in dom.stdout, dom.stdout
    assert 'name="tnlbl"' in dom.stdout and 'name="tnremhs"' in dom.stdout, dom.stdout

    form = {"save_tunnel": "1", "g": "0", "tnam": "0", "tnpsko": "1", "tngl": "Site", "tnlbl": "Main",
            "tniface": "0", "tnlclnha": "10.10.10.1", "tnremhs": "198.51.100.9", "tnsu": "1", "tnlid": "@unit",
            "tnrid": "@peer", "tnpsk": SECRET, "tnpskn": "1", "tnilt": "60", "tnklt": "480", "tnen": "1",
            "tnmapen0": "1", "tnmaplt0": "3", "tnmapla0": "192.168.1.0/24", "tnmaprt0": "2",
            "tnmapra0": "192.168.50.0/24"}
    saved = curl(unit, "-u", ADMIN, "-d", urllib.parse.urlencode(form), f"{URL}/config/ipsec.asp").stdout
    assert "<p id=result>Saved.</p>" in saved, saved
    assert SECRET not in saved
    assert get(unit, "tunnel", "0", "0", "group-label") == "Site_Main"
    assert get(unit, "tunnel", "0", "0", "map", "remote-addr", "0") == "192.168.50.0/24"
    assert get(unit, "tunnel", "0", "0", "enabled") == "1"
    # A label the wizard refuses: nothing saved.
    form["tnlbl"] = "9lives"
    refused = curl(unit, "-u", ADMIN, "-d", urllib.parse.urlencode(form), f"{URL}/config/ipsec.asp").stdout
    assert ("<p id=result>Not saved: Tunnel name must begin with a letter and hold only letters, digits, dots, "
            "hyphens and underscores.</p>") in refused, refused
    assert get(unit, "tunnel", "0", "0", "label") == "Main"
    # Lifetimes and an MTU the daemon refuses: refused with their reason,
    # the stored values stay.
    for key, value, why in [("tnilt", "70000", "IKE lifetime must be 1 to 1440 minutes."),
                            ("tnklt", "-1", "Key lifetime must be 1 to 1440 minutes.")]:
        refused = curl(unit, "-u", ADMIN, "-d", urllib.parse.urlencode({**form, "tnlbl": "Main", key: value}),
                       f"{URL}/config/ipsec.asp").stdout
        assert f"<p id=result>Not saved: {why}</p>" in refused, refused
    assert get(unit, "tunnel", "0", "0", "ike-lt") == "60"
    assert get(unit, "tunnel", "0", "0", "key-lt") == "480"
    assert set_(unit, "mtu", "1400") == "0"
    refused = curl(unit, "-u", ADMIN, "-d", "save=1&f_enabled=1&f_mtu=70000", f"{URL}/config/ipsec.asp").stdout
    assert "<p id=result>Not saved: MTU must be 68 to 65535 bytes, or 0 or empty to keep the interface MTU.</p>" \
        in refused, refused
    assert get(unit, "mtu") == "1400"
