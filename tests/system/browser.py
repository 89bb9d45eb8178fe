# Headless Chromium driven over its DevTools protocol on a pipe (fds 3 and
# 4, messages ending in a NUL byte), inside a unit's namespaces or wherever a
# command prefix runs it (the LAN client's, `sim/lan-shell UNIT_DIR`): open a
# page with the login answered, at a given width, and collect what an
# operator's browser would complain of (script errors, console errors,
# requests that failed or were answered 4xx/5xx), evaluate scripts in the
# page and keep screenshots; and use a page's form as an operator does: type
# into its fields, click its buttons, read what the page that comes back
# shows.

import base64
import json
import os
import select
import subprocess
import tempfile
import time

from harness import IS_ROOT

TIMEOUT = 60


class BrowserError(Exception):
    pass


class Browser:
    def __init__(self, unit, user, password, prefix=None, workdir=None):
        """unit: the UnitProcess whose namespaces the browser runs in; or
        None with prefix, the command line that runs a program where the
        pages are reached, and workdir for the browser's files."""
        self.user, self.password = user, password
        if unit is not None:
            prefix, env, workdir = unit._nsenter([]), unit.env, unit.root.workdir
        else:
            env = None
        self.profile = tempfile.mkdtemp(prefix="chromium-", dir=workdir)
        to_child_r, self._to_child = os.pipe()
        self._from_child, from_child_w = os.pipe()
        # The child's fds 3 and 4 are the two pipe ends.
        os.dup2(to_child_r, 103)
        os.dup2(from_child_w, 104)
        os.close(to_child_r)
        os.close(from_child_w)
        cmd = ["chromium", "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--hide-scrollbars", "--mute-audio",
               "--remote-debugging-pipe", f"--user-data-dir={self.profile}", "about:blank"]
        if IS_ROOT:
            cmd.append("--no-sandbox")
        self.log = open(os.path.join(workdir, "chromium.log"), "ab")
        # The protocol's pipe is fds 3 and 4 of chromium.
        wrapped = ["bash", "-c", 'exec "$@" 3<&103 4>&104 103<&- 104>&-', "sh"] + cmd
        self.proc = subprocess.Popen(list(prefix) + wrapped, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log, pass_fds=(103, 104))
        os.close(103)
        os.close(104)
        self._buffer = b""
        self._next_id = 0
        self._events = []
        self.session = None
        self.problems = []
        # The requests awaited (their loaders) and the document's loader.
        self._inflight = {}
        self._loader = None
        # The HTTP status of the last page loaded.
        self.status = None
        self.session = self._attach_to_new_page()
        for domain in ("Page", "Runtime", "Network", "Log"):
            self.call(domain + ".enable")
        # Every request passes here so that the login can be answered.
        self.call("Fetch.enable", handleAuthRequests=True, patterns=[{"urlPattern": "*"}])

    def _attach_to_new_page(self):
        """A session on a page of our own. The tab the browser starts with
        may still be replaced while it starts (a busy machine sees its id
        vanish before the attach), so a new page is made; one that goes the
        same way is made again."""
        for attempt in range(3):
            target = self.call("Target.createTarget", url="about:blank")["targetId"]
            try:
                return self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
            except BrowserError as e:
                if "No target with given id" not in str(e) or attempt == 2:
                    raise

    # --- the protocol ---------------------------------------------------------

    def _send(self, message):
        data = json.dumps(message).encode() + b"\0"
        while data:
            n = os.write(self._to_child, data)
            data = data[n:]

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError("chromium did not answer in time")
            ready, _, _ = select.select([self._from_child], [], [], left)
            if ready:
                chunk = os.read(self._from_child, 1 << 16)
                if not chunk:
                    raise BrowserError("chromium ended")
                self._buffer += chunk
        message, _, self._buffer = self._buffer.partition(b"\0")
        return json.loads(message)

    def call(self, method, timeout=TIMEOUT, **params):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params}
        if self.session and not method.startswith("Target."):
            message["sessionId"] = self.session
        self._send(message)
        deadline = time.monotonic() + timeout
        while True:
            m = self._read_message(deadline)
            if m.get("id") == self._next_id:
                if "error" in m:
                    raise BrowserError(f"{method}: {m['error']}")
                return m.get("result", {})
            self._event(m)

    def _event(self, m):
        method, p = m.get("method"), m.get("params", {})
        if method == "Fetch.requestPaused":
            self._send({"id": 0, "method": "Fetch.continueRequest", "sessionId": self.session,
                        "params": {"requestId": p["requestId"]}})
        elif method == "Fetch.authRequired":
            self._send({"id": 0, "method": "Fetch.continueWithAuth", "sessionId": self.session,
                        "params": {"requestId": p["requestId"],
                                   "authChallengeResponse": {"response": "ProvideCredentials",
                                                             "username": self.user, "password": self.password}}})
        elif method == "Network.requestWillBeSent":
            # Only the document's own requests are awaited: the icon request
            # of the page before may never be finished or failed.
            if self._loader is None or p.get("loaderId") == self._loader:
                self._inflight[p["requestId"]] = p.get("loaderId")
        elif method == "Page.frameNavigated" and not p["frame"].get("parentId"):
            self._loader = p["frame"].get("loaderId")
            self._inflight = {r: l for r, l in self._inflight.items() if l == self._loader}
        elif method == "Network.loadingFinished":
            self._inflight.pop(p["requestId"], None)
        elif method == "Network.loadingFailed":
            self._inflight.pop(p["requestId"], None)
            if not p.get("canceled"):
                self.problems.append(f"request failed: {p.get('errorText')} ({p.get('type')})")
        elif method == "Network.responseReceived":
            r = p["response"]
            if p.get("type") == "Document":
                self.status = r["status"]
            if r["status"] >= 400 and r["status"] != 401:
                self.problems.append(f"{r['url']} answered {r['status']}")
        elif method == "Runtime.exceptionThrown":
            d = p["exceptionDetails"]
            self.problems.append("script error: " + d.get("exception", {}).get("description", d.get("text", "")))
        elif method == "Runtime.consoleAPICalled" and p["type"] in ("error", "assert"):
            self.problems.append("console: " + " ".join(str(a.get("value", a.get("description")))
                                                        for a in p["args"]))
        elif method == "Log.entryAdded" and p["entry"]["level"] == "error":
            # 401 is the login's first round, answered above.
            if "401" not in p["entry"].get("text", ""):
                self.problems.append("log: " + p["entry"]["text"] + " " + p["entry"].get("url", ""))
        self._events.append(m)

    def wait_for(self, method, timeout=TIMEOUT, since=0):
        """The first event named method from index since of the events seen."""
        deadline = time.monotonic() + timeout
        i = since
        while True:
            while i < len(self._events):
                if self._events[i].get("method") == method:
                    return self._events[i]
                i += 1
            self._event(self._read_message(deadline))

    def mark(self):
        """A point in the events seen, for wait_for's since."""
        return len(self._events)

    def pump(self, until, timeout=TIMEOUT):
        """Reads events until until() holds."""
        deadline = time.monotonic() + timeout
        while not until():
            self._event(self._read_message(deadline))

    # --- what a test does -----------------------------------------------------

    def width(self, width, height=900):
        self.call("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=1,
                  mobile=width < 600)

    def open(self, url):
        """Opens url and waits for its load and for the requests it started;
        the problems seen on the way are in self.problems. The page's HTTP
        status."""
        self.problems = []
        self._inflight.clear()
        self.status = None
        mark = self.mark()
        self.call("Page.navigate", url=url)
        self.wait_for("Page.loadEventFired", since=mark)
        self.pump(lambda: not self._inflight)
        return self.status

    def reload(self):
        self.problems = []
        self.status = None
        mark = self.mark()
        self.call("Page.reload", ignoreCache=True)
        self.wait_for("Page.loadEventFired", since=mark)
        self.pump(lambda: not self._inflight)
        return self.status

    # --- a page's form, as an operator uses it ----------------------------------

    def fill(self, name, value):
        """Types into the form field of that name (text, password) or picks
        the option of that value (select)."""
        found = self.eval(f"""(() => {{
            const e = document.getElementsByName({json.dumps(name)})[0];
            if (!e) return 'no field';
            if (e.tagName === 'SELECT' && ![...e.options].some(o => o.value === {json.dumps(value)}))
                return 'no option ' + {json.dumps(value)};
            e.focus();
            e.value = {json.dumps(value)};
            e.dispatchEvent(new Event('input', {{bubbles: true}}));
            e.dispatchEvent(new Event('change', {{bubbles: true}}));
            return true;
        }})()""")
        if found is not True:
            raise BrowserError(f"{name}: {found}")

    def check(self, name, on=True):
        if not self.eval(f"""(() => {{
            const e = document.getElementsByName({json.dumps(name)})[0];
            if (!e) return false;
            e.checked = {json.dumps(bool(on))};
            return true;
        }})()"""):
            raise BrowserError(f"no checkbox {name}")

    def click(self, selector):
        """Clicks the element with the mouse and waits for the page it
        loads; that page's HTTP status."""
        box = self.eval(f"""(() => {{
            const e = document.querySelector({json.dumps(selector)});
            if (!e) return 'nothing there';
            e.scrollIntoView({{block: 'center'}});
            const r = e.getBoundingClientRect();
            const x = r.left + r.width / 2, y = r.top + r.height / 2;
            // The mouse lands on what is drawn there: the element itself.
            const hit = document.elementFromPoint(x, y);
            if (hit !== e && !e.contains(hit)) return 'covered by ' + (hit ? hit.outerHTML.slice(0, 80) : 'nothing');
            return [x, y];
        }})()""")
        if not isinstance(box, list):
            raise BrowserError(f"cannot click {selector}: {box}")
        self.problems = []
        self.status = None
        mark = self.mark()
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1], button="left", clickCount=1)
        self.wait_for("Page.loadEventFired", since=mark)
        self.pump(lambda: not self._inflight)
        return self.status

    def value(self, name):
        """The value of the form field of that name; None without one."""
        return self.eval(f"""(() => {{
            const e = document.getElementsByName({json.dumps(name)})[0];
            return e ? e.value : null;
        }})()""")

    def text(self, selector):
        return self.eval(f"""(() => {{
            const e = document.querySelector({json.dumps(selector)});
            return e ? e.textContent : null;
        }})()""")

    def links(self, selector="a[href]"):
        """The targets of the links, as the browser resolved them."""
        return self.eval(f"[...document.querySelectorAll({json.dumps(selector)})].map(a => a.href)")

    def html(self):
        return self.eval("document.documentElement.outerHTML")

    def eval(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise BrowserError(f"{expression}: {r['exceptionDetails']}")
        return r["result"].get("value")

    def screenshot(self, path):
        size = self.call("Page.getLayoutMetrics")["cssContentSize"]
        r = self.call("Page.captureScreenshot", format="png", captureBeyondViewport=True,
                      clip={"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1})
        with open(path, "wb") as f:
            f.write(base64.b64decode(r["data"]))

    def close(self):
        try:
            self._send({"id": 0, "method": "Browser.close"})
        except OSError:
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=30)
        os.close(self._to_child)
        os.close(self._from_child)
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
