const $ = (id) => document.getElementById(id);
const POLL_MS = 1500;
const BEAT_MS = 3000;          // the arbiter drops a claim that is not renewed within 8 s
const MAX_RECORDING_MS = 30000;

// ---- API: same origin only, so it works on localhost and through the phone tunnel ----

let loginWaiters = null;       // set while the PIN overlay is up

// Resolves once the PIN overlay has been passed; every caller that got 401 waits here.
function needLogin() {
  if (!loginWaiters) {
    loginWaiters = [];
    setConn("locked", "PIN needed");
    $("login").hidden = false;
    $("login-error").textContent = "";
    $("pin").value = "";
    $("pin").focus();
  }
  return new Promise((resolve) => loginWaiters.push(resolve));
}

// Answers {status, data, blob}; data is the JSON object (or {}), blob the raw body when asked.
// A 401 "login" shows the PIN overlay and repeats the call after a good PIN.
async function api(path, opts = {}) {
  for (;;) {
    const init = { method: opts.method || (opts.json !== undefined || opts.raw ? "POST" : "GET"),
                   credentials: "same-origin", cache: "no-store", headers: {} };
    if (opts.json !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(opts.json);
    } else if (opts.raw) {
      init.headers["Content-Type"] = opts.raw.type || "audio/webm";
      init.body = opts.raw;
    }
    if (opts.keepalive) init.keepalive = true;
    const res = await fetch(path, init);
    const type = res.headers.get("Content-Type") || "";
    let data = {}, blob = null;
    if (opts.blob && res.ok && !type.includes("json")) {
      blob = await res.blob();
    } else {
      try { data = await res.json(); } catch (e) { data = {}; }
      if (!data || typeof data !== "object") data = {};
    }
    if (res.status === 401 && data.error === "login" && !opts.noLogin) {
      await needLogin();
      continue;
    }
    return { status: res.status, data, blob, type };
  }
}

const errorText = (r, fallback) => (r.data && typeof r.data.error === "string" && r.data.error) || fallback;
