# The web side of the system tests: curl and headless chromium inside a
# unit's namespaces, the wait for its web server, and test pages that call
# one of the unit's script functions with the words of their query (with
# words "abc", "?a=x&b=y" calls function('x', 'y')).

import tempfile
import urllib.parse

from harness import ADMIN_PASSWORD, IS_ROOT, wait_until

URL = "http://127.0.0.1"
ADMIN = f"admin:{ADMIN_PASSWORD}"


def curl(unit, *args):
    """curl inside the unit's namespaces: its completed process (text)."""
    return unit.run(["curl", "-s", *args])


def wait_for_web_server(unit):
    """Until the unit's web server answers, asking for a login."""
    wait_until(lambda: curl(unit, "-o", "/dev/null", "-w", "%{http_code}", f"{URL}/").stdout == "401",
               what="the web server")


def chromium(unit, *args):
    """Headless chromium inside the unit's namespaces, with a profile of its
    own: its completed process."""
    profile = tempfile.mkdtemp(prefix="chromium-", dir=unit.root.workdir)
    cmd = ["chromium", "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}"]
    if IS_ROOT:
        cmd.append("--no-sandbox")
    return unit.run(cmd + list(args), timeout=120)


def call_page(function, words, without_words=False):
    """The page's text; without_words: a query with none of the words calls
    the function with no argument (else the page writes nothing)."""
    branches = []
    for n in range(len(words), 0, -1):
        args = ", ".join(words[:n])
        branches.append(f"if (varCheck('{words[n - 1]}')) {{ write({function}({args})); }}")
    rest = f" else {{ write({function}()); }}" if without_words else ""
    return "<% " + " else ".join(branches) + rest + " %>"


def page_request(url, query, changes):
    """curl's arguments for a page with the words of `query`: a page that
    changes the unit takes them as a posted form (a GET changes nothing),
    a read as the query of a GET."""
    return ["--data-raw", query, url] if changes else [f"{url}?{query}"]


def call(unit, page, names, words, user=ADMIN, changes=None):
    """What the test page /test/<page>.asp (a call_page with the words
    `names`) answers to `words`; a change (page "set" unless `changes` says
    otherwise) is posted."""
    query = urllib.parse.urlencode(dict(zip(names, [str(w) for w in words])))
    if changes is None:
        changes = page == "set"
    return curl(unit, "-u", user, *page_request(f"{URL}/test/{page}.asp", query, changes)).stdout
