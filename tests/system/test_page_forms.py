# The firewall's lists, the MAC filters, VRRP's settings, the certificate
# and phone-book imports and the cloud provisioning, each from its page in
# headless Chromium on the simulated BL-2W: the page loads without a script
# error or a failed request, shows what the unit holds, and its form, filled
# and sent by POST as an operator would, changes what the areas answer (and
# the rules the firewall writes); a refused entry says why and changes
# nothing.

import os
import subprocess

import pytest

from browser import Browser
from harness import ADMIN_PASSWORD, TIMEOUT, build_path, wait_until
from pages import ADMIN, URL, call, call_page, curl, wait_for_web_server

MONITOR = build_path("monitor", "monitor")
FACTORY_DATA = build_path("sim", "zt-factory-data")
# Posts come from a LAN peer: the engine reads no body of a POST from the
# unit itself.
LAN_ADDRESS = "10.10.10.10"
LAN_URL = f"http://{LAN_ADDRESS}"
WORDS = "abcdefgh"
WLS = "1"  # the cellular link, the BL-2W's WAN interface


def start(start_unit, unit_root, brand=None):
    if brand is not None:
        subprocess.run([FACTORY_DATA, "--brand", str(brand)], env=unit_root.environment(), check=True,
                       timeout=TIMEOUT)
    unit_root.install_web_root()
    unit_root.write("/web/test/get.asp", call_page("qnvGet", WORDS))
    unit = start_unit([MONITOR], console=False)
    wait_for_web_server(unit)
    unit.run(["ip", "addr", "add", LAN_ADDRESS + "/32", "dev", "lo"], check=True)
    return unit


def get(unit, *words):
    return call(unit, "get", WORDS, words)


@pytest.fixture
def unit(start_unit, unit_root):
    return start(start_unit, unit_root)


def opened(browser, path):
    browser.open(LAN_URL + path)
    assert not browser.problems, (path, browser.problems)
    assert "ASP Error" not in browser.eval("document.body.textContent"), path


def fill(browser, values, scope=""):
    """Sets the named controls (within the element the scope selects, when
    given): text and selects by value, checkboxes by a bool."""
    for name, value in values.items():
        target = f"document.querySelector('{scope} [name=\"{name}\"]')"
        assert browser.eval(f"{target} !== null"), name
        if isinstance(value, bool):
            browser.eval(f"{target}.checked = {'true' if value else 'false'}")
        else:
            browser.eval(f"{target}.value = {value!r}")
            assert browser.eval(f"{target}.value") == value, (name, value)


def submit(browser, button):
    """Clicks the form's button; the page that answers, loaded."""
    mark = browser.mark()
    browser.eval(f"document.getElementById('{button}').click()")
    browser.wait_for("Page.loadEventFired", since=mark)
    browser.pump(lambda: browser.eval("document.readyState") == "complete")
    assert not browser.problems, browser.problems
    return browser.eval("(document.getElementById('result') || {}).textContent || ''")


def text(browser, selector):
    return browser.eval(f"document.querySelector({selector!r}).textContent")


def test_every_list_of_the_firewall_is_saved_from_its_form(unit, unit_root):
    with Browser(unit, "admin", ADMIN_PASSWORD) as browser:
        browser.width(1280)
        opened(browser, "/config/firewall.asp")
        # The unit's values: the service accesses of its subsystems and the
        # packet filters of its interfaces, as stored.
        services = text(browser, "#services-access")
        assert "DNP3" in services and "IPsec VPN" in services, services
        assert "LAN" in text(browser, "#pkt-filters") and "GRE tunnels" in text(browser, "#pkt-filters")

        # A custom filter dropping TCP 8080 to the unit.
        fill(browser, {"xn_chain": "1", "xn_proto": "6", "xn_dport": "8080", "xn_action": "1"}, "#custom-filters")
        assert submit(browser, "save-filters") == "Saved."
        assert get(unit, "firewall", "cust-filters", "valid-count") == "1"
        assert get(unit, "firewall", "cust-filters", "match", 0, "dest-port") == "8080"
        assert get(unit, "firewall", "cust-filters", "chain", 0) == "1"
        wait_until(lambda: "--dport 8080 -j DROP" in unit_root.read("/tmp/iptables-filter.rules"),
                   what="the filter's rule", timeout=60)
        # The page shows it; a source that is no address is refused with its
        # sentence, and the filter stays as it was.
        assert browser.eval("document.querySelector('#custom-filters [name=x0_dport]').value") == "8080"
        fill(browser, {"x0_src": "10.1.0.300"}, "#custom-filters")
        result = submit(browser, "save-filters")
        assert result.startswith("Not saved"), result
        assert "Source must be an IPv4 address" in text(browser, "#custom-filters"), text(browser, "#custom-filters")
        assert get(unit, "firewall", "cust-filters", "match", 0, "src-addr") == "Any"

        # A source NAT of the LAN's network behind a range, leaving by the
        # cellular link.
        fill(browser, {"xn_type": "0", "xn_out": WLS, "xn_src": "192.168.1.0/24", "xn_tiface": "50",
                       "xn_taddr": "10.0.0.5 - 10.0.0.9"}, "#custom-nat")
        assert submit(browser, "save-nat") == "Saved."
        assert get(unit, "firewall", "cust-nat", "target-addr", 0) == "10.0.0.5 - 10.0.0.9 "
        assert get(unit, "firewall", "cust-nat", "match", 0, "src-addr") == "192.168.1.0/24"
        assert browser.eval("document.querySelector('#custom-nat [name=x0_taddr]').value.trim()") == \
            "10.0.0.5 - 10.0.0.9"
        # Sent again as the page shows it, it stays.
        assert submit(browser, "save-nat") == "Saved."
        assert get(unit, "firewall", "cust-nat", "target-addr", 0) == "10.0.0.5 - 10.0.0.9 "
        assert get(unit, "firewall", "cust-nat", "match", 0, "out-iface") == WLS
        # A range end that is no address is refused with its sentence; the
        # range stays.
        fill(browser, {"x0_taddr": "10.0.0.5 - 10.0.0.999"}, "#custom-nat")
        assert submit(browser, "save-nat").startswith("Not saved")
        assert "Or to address must be an IPv4 address or a range" in text(browser, "#custom-nat")
        assert get(unit, "firewall", "cust-nat", "target-addr", 0) == "10.0.0.5 - 10.0.0.9 "

        # Telnet answers on the cellular link, on 2323.
        row = browser.eval(f"document.querySelector('input[name$=_id][value=\"{WLS}\"]').name.split('_')[0]")
        fill(browser, {f"{row}_9": True, f"{row}_10": "2323"})
        assert submit(browser, "save-pf") == "Saved."
        assert get(unit, "firewall", "pkt-filter", "qnv-telnet", 0, WLS) == "1"
        assert get(unit, "firewall", "pkt-filter", "telnet-port", 0, WLS) == "2323"

        # DNP3 reachable over the cellular link.
        index = [get(unit, "firewall", "service-access", "name", i)
                 for i in range(int(get(unit, "firewall", "service-access", "count")))].index("DNP3")
        assert get(unit, "firewall", "service-access", "allowed", index, 0, WLS) == "0"
        fill(browser, {f"sa{index}_w{WLS}": True})
        assert submit(browser, "save-sa") == "Saved."
        assert get(unit, "firewall", "service-access", "allowed", index, 0, WLS) == "1"
        assert browser.eval(f"document.querySelector('[name=sa{index}_w{WLS}]').checked") is True

        # The custom filter and the NAT deleted from their lists: gone from
        # the areas, from the page and from the rules.
        fill(browser, {"x0_delete": True}, "#custom-filters")
        assert submit(browser, "save-filters") == "Saved."
        assert get(unit, "firewall", "cust-filters", "valid-count") == "0"
        assert browser.eval("document.querySelector('#custom-filters [name=x0_dport]')") is None
        wait_until(lambda: "--dport 8080" not in unit_root.read("/tmp/iptables-filter.rules"),
                   what="the filter's rule gone", timeout=60)
        fill(browser, {"x0_delete": True}, "#custom-nat")
        assert submit(browser, "save-nat") == "Saved."
        assert get(unit, "firewall", "cust-nat", "valid-count") == "0"


def test_mac_filters_are_added_and_a_bad_address_is_refused(unit):
    with Browser(unit, "admin", ADMIN_PASSWORD) as browser:
        browser.width(1280)
        opened(browser, "/config/firewall-macfilter.asp")
        assert browser.eval("document.querySelector('[name=d_pass]').value") == \
            get(unit, "firewall", "mac-filters", "passthrough-default")
        fill(browser, {"n_mac": "02:5a:54:00:20:01", "n_local": "1", "d_pass": "0"})
        assert submit(browser, "save") == "Saved."
        assert get(unit, "firewall", "mac-filters", "valid-count") == "1"
        assert get(unit, "firewall", "mac-filters", "match", 0, "src-mac") == "02:5a:54:00:20:01"
        assert get(unit, "firewall", "mac-filters", "local-action", 0) == "1"
        assert browser.eval("document.querySelector('[name=m0_mac]').value") == "02:5a:54:00:20:01"
        fill(browser, {"n_mac": "02:5a:54"})
        result = submit(browser, "save")
        assert result.startswith("Not saved"), result
        assert "MAC address must be six pairs" in text(browser, "#filters")
        assert get(unit, "firewall", "mac-filters", "valid-count") == "1"
        # Deleted, it is gone.
        fill(browser, {"n_mac": "", "m0_delete": True})
        assert submit(browser, "save") == "Saved."
        assert get(unit, "firewall", "mac-filters", "valid-count") == "0"
        assert browser.eval("document.querySelector('[name=m0_mac]')") is None


def test_vrrp_is_configured_from_the_services_page(unit):
    with Browser(unit, "admin", ADMIN_PASSWORD) as browser:
        browser.width(1280)
        opened(browser, "/config/services.asp")
        assert browser.eval("document.querySelector('[name=v_id]').value") == get(unit, "services", "vrrpd", "id")
        fill(browser, {"v_enabled": True, "v_id": "7", "v_prio": "150", "v_interval": "2", "v_ip": "10.10.10.200",
                       "v_op": "1", "v_proto": "1", "v_addr": "127.0.0.1", "v_poll": "30", "v_retry": "5",
                       "v_fails": "3"})
        assert submit(browser, "vrrp-save") == "Saved."
        for key, value in (("enabled", "1"), ("id", "7"), ("prio", "150"), ("interval", "2"),
                           ("virtual-ip", "10.10.10.200")):
            assert get(unit, "services", "vrrpd", key) == value, key
        assert get(unit, "services", "vrrpd", "keepalives", "operating-mode") == "1"
        assert get(unit, "services", "vrrpd", "keepalives", "poll-period") == "30"
        assert get(unit, "services", "vrrpd", "keepalives", "poller", "address") == "127.0.0.1"
        assert text(browser, "#vrrp-id") == "7" and text(browser, "#vrrp-prio") == "150"


def test_a_pkcs12_file_is_imported_from_its_page(unit, unit_root, tmp_path):
    key, crt, p12 = tmp_path / "k.pem", tmp_path / "c.pem", tmp_path / "client.p12"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=client.example", "-keyout", str(key), "-out", str(crt)], check=True, capture_output=True,
                   timeout=TIMEOUT)
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", str(key), "-in", str(crt), "-out", str(p12),
                    "-passout", "pass:s3cret"], check=True, capture_output=True, timeout=TIMEOUT)
    # The browser reads the file from inside the unit's namespaces.
    unit_root.write("/tmp/client.p12", "")
    with open(unit_root("/tmp/client.p12"), "wb") as f:
        f.write(p12.read_bytes())
    with Browser(unit, "admin", ADMIN_PASSWORD) as browser:
        browser.width(1280)
        opened(browser, "/config/vpn-cert.asp")
        assert text(browser, "#free").startswith("Free stores: 4 of 4")
        node = browser.call("DOM.querySelector", nodeId=browser.call("DOM.getDocument")["root"]["nodeId"],
                            selector="#certfile")["nodeId"]
        browser.call("DOM.setFileInputFiles", nodeId=node, files=[unit_root("/tmp/client.p12")])
        fill(browser, {"certpass": "s3cret"})
        submit(browser, "import-button")
        # Back on the page, the new store in the list.
        assert browser.eval("location.pathname") == "/config/vpn-cert.asp"
        assert "client.example" in text(browser, "#stores"), text(browser, "#stores")
        assert text(browser, "#free").startswith("Free stores: 3 of 4")


def test_a_phone_book_is_loaded_from_its_page_and_a_refusal_is_said(unit, unit_root):
    unit_root.write("/tmp/book.csv", '"Dial String","Connect Address","Connect Port","Description"\r\n'
                                     "123,host.example,2001,Office\r\n124,,,Lab\r\n555;1,host,23,bad\r\n")
    unit_root.write("/tmp/empty.csv", "")
    with Browser(unit, "admin", ADMIN_PASSWORD) as browser:
        browser.width(1280)
        opened(browser, "/config/serial-server-pb.asp")
        assert "The book is empty." in text(browser, "#entries")
        document = lambda: browser.call("DOM.getDocument")["root"]["nodeId"]  # noqa: E731
        node = browser.call("DOM.querySelector", nodeId=document(), selector="#pbfile")["nodeId"]
        browser.call("DOM.setFileInputFiles", nodeId=node, files=[unit_root("/tmp/book.csv")])
        result = submit(browser, "load-button")
        # The refused line is said; the others are in the book.
        assert result.startswith("Loaded, but some lines were refused"), result
        entries = text(browser, "#entries")
        assert "123" in entries and "host.example:2001" in entries and "Lab" in entries, entries
        assert "555" not in entries
        node = browser.call("DOM.querySelector", nodeId=document(), selector="#pbfile")["nodeId"]
        browser.call("DOM.setFileInputFiles", nodeId=node, files=[unit_root("/tmp/empty.csv")])
        fill(browser, {"upload": "Append"})
        assert submit(browser, "load-button") == "Not loaded: The file holds no line."
        assert "host.example:2001" in text(browser, "#entries")


def test_the_cloud_page_is_served_to_its_brand_and_its_request_goes_out(start_unit, unit_root, system_log):
    unit = start(start_unit, unit_root, brand=1)
    with Browser(unit, "admin", ADMIN_PASSWORD) as browser:
        browser.width(1280)
        opened(browser, "/config/vpn-orvalink.asp")
        assert text(browser, "#rip-vpn") == "No"
        assert browser.eval("[...document.querySelectorAll('#menu a')].some(a => a.textContent == 'Cloud management')")
        fill(browser, {"f_group": "plant 7&x=1", "f_otp": "one time"})
        result = submit(browser, "join-button")
        assert result.startswith("Requested."), result
        # The provisioning host is not reachable from here: the download
        # fails and says so.
        system_log.wait_for(r"^Orvalink: Unable to download configuration file$", timeout=120)


def test_pages_of_another_product_line_or_brand_are_not_served(unit):
    # The BL-2W is not of the brand that offers the cloud service.
    assert curl(unit, "-o", "/dev/null", "-w", "%{http_code}", "-u", ADMIN,
                f"{URL}/config/vpn-orvalink.asp").stdout == "404"
    assert curl(unit, "-o", "/dev/null", "-w", "%{http_code}", "-u", ADMIN,
                f"{URL}/config/firewall-macfilter.asp").stdout == "200"
    assert "Cloud management" not in curl(unit, "-u", ADMIN, f"{URL}/config/firewall.asp").stdout
