# Headless Chromium driven as an operator drives it: open a page, type into
# its fields, click its buttons, wait for the page that comes back, read what
# it shows. The browser speaks its DevTools protocol over two pipes
# (--remote-debugging-pipe: commands on descriptor 3, replies and events on
# descriptor 4, each message JSON ended by a NUL), so no port is opened and
# no client library is needed.
#
#   with Browser(["sim/lan-shell", "build/unit"]) as b:
#       b.open("http://admin:admin@10.10.10.10/config/cellular.asp")
#       b.fill("apn", "internet.example")
#       b.click("#save")
#       assert b.text("#result") == "Saved."
#

import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import tempfile
import time

TIMEOUT = 60


class BrowserError(AssertionError):
    pass


class Browser:
    def __init__(self, prefix, env=None, workdir=None, timeout=TIMEOUT):
        """prefix: the command line that runs a program where the pages are
        reached (nsenter into the unit's namespaces, sim/lan-shell UNIT)."""
        self.timeout = timeout
        self.profile = tempfile.mkdtemp(prefix="chromium-", dir=workdir)
        argv = ["chromium", "--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-features=Translate,MediaRouter,OptimizationHints", "--password-store=basic",
                f"--user-data-dir={self.profile}", "--remote-debugging-pipe", "about:blank"]
        if os.geteuid() == 0:
            argv.insert(1, "--no-sandbox")
        # The browser's ends of the pipes go to descriptors 3 and 4 of the
        # child; above 9 in the meantime, so that neither lands on the other.
        # Every other descriptor of this process is close-on-exec (as Python
        # makes them), so only these two and the standard streams reach it.
        pipes = [os.pipe(), os.pipe()]
        ends = [fcntl.fcntl(pipes[0][0], fcntl.F_DUPFD_CLOEXEC, 10), fcntl.fcntl(pipes[1][1], fcntl.F_DUPFD_CLOEXEC, 10)]
        os.close(pipes[0][0])
        os.close(pipes[1][1])
        self._to_browser, self._from_browser = pipes[0][1], pipes[1][0]

        def place_ends():
            os.dup2(ends[0], 3)
            os.dup2(ends[1], 4)

        try:
            self.process = subprocess.Popen(list(prefix) + argv, env=env, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                            close_fds=False, preexec_fn=place_ends)
        finally:
            for fd in ends:
                os.close(fd)
        self._buffer = b""
        self._next_id = 0
        self._events = []
        self.session = None
        self.console = []
        targets = self._call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self._call("Target.attachToTarget", targetId=page["targetId"], flatten=True)["sessionId"]
        for domain in ("Page", "Runtime", "Network", "Log"):
            self.call(f"{domain}.enable")
        self.call("Network.setCacheDisabled", cacheDisabled=True)

    # --- the protocol -----------------------------------------------------

    def _send(self, method, params, session):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        return self._next_id

    def _receive(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError("the browser did not answer in time")
            ready, _, _ = select.select([self._from_browser], [], [], left)
            if not ready:
                continue
            chunk = os.read(self._from_browser, 1 << 16)
            if not chunk:
                raise BrowserError("the browser ended")
            self._buffer += chunk
        raw, self._buffer = self._buffer.split(b"\0", 1)
        message = json.loads(raw)
        if message.get("method") in ("Runtime.consoleAPICalled", "Log.entryAdded", "Runtime.exceptionThrown"):
            self.console.append(message)
        return message

    def _call(self, method, session=None, **params):
        wanted = self._send(method, params, session)
        deadline = time.monotonic() + self.timeout
        while True:
            message = self._receive(deadline)
            if message.get("id") == wanted:
                if "error" in message:
                    raise BrowserError(f"{method}: {message['error']}")
                return message.get("result", {})
            if "method" in message:
                self._events.append(message)

    def call(self, method, **params):
        return self._call(method, self.session, **params)

    def wait_event(self, method, predicate=lambda params: True):
        deadline = time.monotonic() + self.timeout
        for i, e in enumerate(self._events):
            if e["method"] == method and predicate(e.get("params", {})):
                del self._events[:i + 1]
                return e["params"]
        self._events.clear()
        while True:
            message = self._receive(deadline)
            if message.get("method") == method and predicate(message.get("params", {})):
                return message.get("params", {})

    # --- what an operator does ----------------------------------------------

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise BrowserError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def open(self, url):
        """Loads the page and waits until it has loaded; the HTTP status of
        the document."""
        self._events.clear()
        self.call("Page.navigate", url=url)
        return self._wait_document()

    def reload(self):
        self._events.clear()
        self.call("Page.reload", ignoreCache=True)
        return self._wait_document()

    def _wait_document(self):
        status = None
        deadline = time.monotonic() + self.timeout
        while True:
            # Events that came with the command's own reply come first.
            message = self._events.pop(0) if self._events else self._receive(deadline)
            method = message.get("method")
            params = message.get("params", {})
            if method == "Network.responseReceived" and params.get("type") == "Document":
                status = params["response"]["status"]
            elif method == "Page.loadEventFired":
                return status

    def fill(self, name, value):
        """Types into the form field of that name (text, password, textarea)
        or chooses the option of that value (select)."""
        found = self.evaluate(f"""(() => {{
            const e = document.getElementsByName({json.dumps(name)})[0];
            if (!e) return false;
            e.focus();
            if (e.tagName === 'SELECT') {{
                if (![...e.options].some(o => o.value === {json.dumps(value)})) return 'no option';
                e.value = {json.dumps(value)};
            }} else {{
                e.value = {json.dumps(value)};
            }}
            e.dispatchEvent(new Event('input', {{bubbles: true}}));
            e.dispatchEvent(new Event('change', {{bubbles: true}}));
            return true;
        }})()""")
        if found is not True:
            raise BrowserError(f"no field {name} to fill ({found})")

    def check(self, name, on=True):
        found = self.evaluate(f"""(() => {{
            const e = document.getElementsByName({json.dumps(name)})[0];
            if (!e) return false;
            e.checked = {json.dumps(bool(on))};
            return true;
        }})()""")
        if not found:
            raise BrowserError(f"no checkbox {name}")

    def click(self, selector):
        """Clicks the element with the mouse, as a person would, and waits
        for the page it loads; the HTTP status of that page."""
        box = self.evaluate(f"""(() => {{
            const e = document.querySelector({json.dumps(selector)});
            if (!e) return null;
            e.scrollIntoView();
            const r = e.getBoundingClientRect();
            return [r.left + r.width / 2, r.top + r.height / 2];
        }})()""")
        if box is None:
            raise BrowserError(f"nothing to click at {selector}")
        self._events.clear()
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1], button="left", clickCount=1)
        return self._wait_document()

    def value(self, name):
        return self.evaluate(f"""(() => {{
            const e = document.getElementsByName({json.dumps(name)})[0];
            return e ? e.value : null;
        }})()""")

    def text(self, selector):
        return self.evaluate(f"""(() => {{
            const e = document.querySelector({json.dumps(selector)});
            return e ? e.textContent : null;
        }})()""")

    def html(self):
        return self.evaluate("document.documentElement.outerHTML")

    def links(self):
        """The targets of every link on the page, as the browser resolved them."""
        return self.evaluate("[...document.querySelectorAll('a[href]')].map(a => a.href)")

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def errors(self):
        """What the page's console showed as errors (failed loads, script
        errors)."""
        out = []
        for m in self.console:
            p = m.get("params", {})
            if m["method"] == "Log.entryAdded" and p.get("entry", {}).get("level") == "error":
                out.append(p["entry"].get("text", "") + " " + p["entry"].get("url", ""))
            elif m["method"] == "Runtime.exceptionThrown":
                out.append(str(p.get("exceptionDetails", {}).get("text")))
            elif m["method"] == "Runtime.consoleAPICalled" and p.get("type") == "error":
                out.append(" ".join(str(a.get("value")) for a in p.get("args", [])))
        return out

    def close(self):
        try:
            self._call("Browser.close")
        except (BrowserError, OSError):
            pass
        try:
            self.process.wait(timeout=self.timeout)
        except Exception:
            self.process.kill()
            self.process.wait(timeout=self.timeout)
        for fd in (self._to_browser, self._from_browser):
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
