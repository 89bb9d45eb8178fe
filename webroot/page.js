// What the management pages do in the browser: mark the open page in the
// menu, refresh the parts of a page that show live state, show an upload's
// progress and the firmware upgrade's steps, fetch downloads while saying
// what is happening, and ask before a step that cannot be undone. Every
// page works without it; it only keeps the page current.
(function () {
  "use strict";

  function each(selector, fn, root) {
    Array.prototype.forEach.call((root || document).querySelectorAll(selector), fn);
  }

  function markMenu() {
    var here = location.pathname === "/" ? "/status/index.asp" : location.pathname;
    each("#menu a", function (a) {
      if (a.getAttribute("href") === here) a.setAttribute("aria-current", "page");
    });
    // The per-port page belongs to the serial ports' entry.
    if (here === "/config/serial-port.asp") {
      each('#menu a[href="/config/serial.asp"]', function (a) { a.setAttribute("aria-current", "page"); });
    }
  }

  // Fetches url (the unit's own, with the page's login) as text.
  function get(url, done, failed) {
    var x = new XMLHttpRequest();
    x.open("GET", url, true);
    x.onload = function () {
      if (x.status === 200) done(x.responseText);
      else if (failed) failed("the unit answered " + x.status);
    };
    x.onerror = function () { if (failed) failed("the unit does not answer"); };
    x.send();
  }

  // Elements with data-live are replaced every data-every seconds (on the
  // page's body) by the elements of the same id in the page fetched again;
  // #live-state says when that last worked.
  function startLive() {
    var live = document.querySelectorAll("[data-live]");
    if (!live.length) return;
    var every = Number(document.body.getAttribute("data-every") || 5) * 1000;
    var stamp = document.getElementById("live-state");
    function refresh() {
      get(location.pathname + location.search, function (text) {
        var fresh = new DOMParser().parseFromString(text, "text/html");
        each("[data-live]", function (el) {
          var now = fresh.getElementById(el.id);
          if (now) el.innerHTML = now.innerHTML;
        });
        if (stamp) stamp.textContent = "Updated " + new Date().toLocaleTimeString() + ".";
        setTimeout(refresh, every);
      }, function (why) {
        if (stamp) stamp.textContent = "Not updated: " + why + ".";
        setTimeout(refresh, every);
      });
    }
    setTimeout(refresh, every);
  }

  // The last lines of the system log, for those who may read it.
  function startLogTail() {
    var box = document.getElementById("log-tail");
    if (!box || !box.getAttribute("data-src")) return;
    var lines = Number(box.getAttribute("data-lines") || 10);
    function refresh() {
      get(box.getAttribute("data-src"), function (text) {
        var all = text.replace(/\n+$/, "").split("\n");
        box.textContent = text.trim() === "" ? "The system log is empty." : all.slice(-lines).join("\n");
        setTimeout(refresh, 15000);
      }, function (why) {
        box.textContent = "The system log could not be read: " + why + ".";
      });
    }
    refresh();
  }

  // A form with data-upload sends its file with a progress bar; data-after
  // is the page to open when the unit has taken it.
  function startUploads() {
    each("form[data-upload]", function (form) {
      form.addEventListener("submit", function (ev) {
        var file = form.querySelector("input[type=file]");
        if (!file || !file.files.length) return;
        ev.preventDefault();
        var bar = form.querySelector("progress");
        var said = form.querySelector(".progress-text");
        var x = new XMLHttpRequest();
        x.open("POST", form.getAttribute("action"), true);
        x.upload.onprogress = function (e) {
          if (!e.lengthComputable) return;
          if (bar) { bar.max = e.total; bar.value = e.loaded; bar.hidden = false; }
          if (said) said.textContent = "Sending: " + Math.floor(100 * e.loaded / e.total) + " % of " +
            Math.ceil(e.total / 1024) + " KiB.";
        };
        x.upload.onload = function () { if (said) said.textContent = "Sent; the unit is checking the file."; };
        x.onload = function () {
          if (x.status >= 400) { if (said) said.textContent = "Not taken: the unit answered " + x.status + "."; return; }
          // The unit answers with the page to show next (a redirect).
          location.href = x.responseURL || form.getAttribute("data-after") || location.href;
        };
        x.onerror = function () { if (said) said.textContent = "The upload failed: the unit does not answer."; };
        x.send(new FormData(form));
      });
    });
  }

  // A form with data-busy says what the unit is doing until it answers.
  function startBusyForms() {
    each("form[data-busy]", function (form) {
      form.addEventListener("submit", function () {
        var said = document.getElementById(form.getAttribute("data-status"));
        if (said) said.textContent = form.getAttribute("data-busy");
        each("input[type=submit]", function (b) { b.disabled = true; }, form);
      });
    });
  }

  // The lines of the system log that data-match names, while the unit
  // answers (the upgrade program's own messages).
  function startLogFilter() {
    var box = document.getElementById("upgrade-log");
    if (!box) return;
    var match = box.getAttribute("data-match");
    function refresh() {
      get(box.getAttribute("data-src"), function (text) {
        var lines = text.split("\n").filter(function (l) { return l.indexOf(match) >= 0; });
        box.textContent = lines.length ? lines.slice(-15).join("\n") : "No message from the upgrade program yet.";
        setTimeout(refresh, 2000);
      }, function () {
        box.textContent += "\nThe unit does not answer: it is restarting.";
      });
    }
    refresh();
  }

  // While an upgrade runs, #upgrade-steps follows the unit's own steps
  // (the page again, every two seconds) until the unit stops answering to
  // restart, then waits for it to come back.
  function startUpgradeWatch() {
    var box = document.getElementById("upgrade-steps");
    if (!box || box.getAttribute("data-running") !== "1") return;
    var lost = 0;
    function poll() {
      get(location.pathname, function (text) {
        var fresh = new DOMParser().parseFromString(text, "text/html").getElementById("upgrade-steps");
        if (lost > 0) { location.replace(location.pathname); return; }
        if (fresh) box.innerHTML = fresh.innerHTML;
        if (!fresh || fresh.getAttribute("data-running") === "1") setTimeout(poll, 2000);
      }, function () {
        lost++;
        var note = document.getElementById("upgrade-restart");
        if (note) note.textContent = "The unit is restarting; this page reloads when it answers again.";
        setTimeout(poll, 3000);
      });
    }
    setTimeout(poll, 2000);
  }

  // Links with data-download are fetched here so that the page can say
  // what is happening; the file is then handed to the browser to save.
  function startDownloads() {
    each("a[data-download]", function (a) {
      a.addEventListener("click", function (ev) {
        var said = document.getElementById(a.getAttribute("data-status"));
        if (!said || !window.Blob || !window.URL) return;
        ev.preventDefault();
        said.textContent = a.getAttribute("data-download");
        var x = new XMLHttpRequest();
        x.open("GET", a.href, true);
        x.responseType = "blob";
        x.onprogress = function (e) {
          said.textContent = a.getAttribute("data-download") + " " + Math.ceil(e.loaded / 1024) + " KiB received.";
        };
        x.onload = function () {
          if (x.status !== 200) { said.textContent = "Not made: the unit answered " + x.status + "."; return; }
          var save = document.createElement("a");
          save.href = URL.createObjectURL(x.response);
          save.download = a.getAttribute("data-name") || "download";
          document.body.appendChild(save);
          save.click();
          save.remove();
          said.textContent = "Done: " + Math.ceil(x.response.size / 1024) + " KiB, saved as " + save.download + ".";
        };
        x.onerror = function () { said.textContent = "The download failed: the unit does not answer."; };
        x.send();
      });
    });
  }

  // #ping-output follows the running command's lines.
  function startPing() {
    var out = document.getElementById("output");
    if (!out || out.getAttribute("data-running") !== "1") return;
    function poll() {
      get(location.pathname, function (text) {
        var fresh = new DOMParser().parseFromString(text, "text/html");
        var now = fresh.getElementById("output");
        var state = fresh.getElementById("inprog");
        if (now) out.textContent = now.textContent;
        var mine = document.getElementById("inprog");
        if (mine) mine.innerHTML = state ? state.innerHTML : "Finished.";
        if (now && now.getAttribute("data-running") === "1") setTimeout(poll, 1000);
      });
    }
    setTimeout(poll, 1000);
  }

  function startConfirms() {
    each("[data-confirm]", function (el) {
      el.addEventListener("click", function (ev) {
        if (!window.confirm(el.getAttribute("data-confirm"))) ev.preventDefault();
      });
    });
  }

  // The log files' delete boxes are named after their file.
  function labelLogFiles() {
    each("#logs input[type=checkbox]", function (box) {
      if (!box.getAttribute("aria-label")) box.setAttribute("aria-label", "Delete " + box.name);
    });
  }

  function start() {
    markMenu();
    labelLogFiles();
    startLive();
    startLogTail();
    startUploads();
    startBusyForms();
    startLogFilter();
    startUpgradeWatch();
    startDownloads();
    startPing();
    startConfirms();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
