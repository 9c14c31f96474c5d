// ---- Account: the ZARN sign-in that Tamvo's AI runs on ----

const ACCOUNT_MS = 15000;
const ACCOUNT_FAST_MS = 2000;    // right after signing in, until the gateway and the wallet are known
// viewFor: the account whose conversation, chart and family the page shows ("" signed out,
// null before the first account record).
const account = { status: null, local: true, timer: null, fastUntil: 0, byCode: false, codeSent: false, notices: [], asked: "", viewFor: null };

const rupees = (n) => "₹" + (typeof n === "number" && isFinite(n) ? n : 0).toFixed(2);

function renderAccount() {
  const s = account.status;
  const signedIn = !!(s && s.logged_in === true);
  $("acct-loading").hidden = !!s;
  $("acct-form").hidden = !s || signedIn || !account.local;
  $("acct-out-phone").hidden = !s || signedIn || account.local;
  $("acct-readonly").hidden = account.local;
  $("acct-in").hidden = !signedIn;
  $("acct-logout").hidden = !account.local;
  renderSignInForm();
  if (s) {
    const user = signedIn && s.user && typeof s.user === "object" ? s.user : {};
    const key = signedIn ? String(user.email || user.id || "account") : "";
    if (account.viewFor !== null && key !== account.viewFor) {
      forgetAccountView(signedIn ? String(user.email || "") : "");
      family.signedIn = null;              // the family list is read again below
    }
    account.viewFor = key;
  }
  if (s && signedIn !== family.signedIn) {
    family.signedIn = signedIn;
    family.loaded = false;
    renderFamily();
    loadFamily();
  }
  if (!signedIn) { $("reports-tab").hidden = true; return; }

  const user = s.user && typeof s.user === "object" ? s.user : {};
  $("acct-name").textContent = String(user.name || "ZARN account");
  $("acct-mail").textContent = String(user.email || "");
  const w = s.wallet && typeof s.wallet === "object" ? s.wallet : null;
  $("acct-wallet").textContent = w ? rupees(w.real) + " + " + rupees(w.bonus) + " bonus" : "—";
  $("acct-add-money").hidden = !account.local;
  // Reports are bought and opened on the PC only.
  if ($("reports-tab").hidden && account.local) { $("reports-tab").hidden = false; loadReports(); }
  $("acct-gateway").textContent = s.proxy === true ? "On" : "Off";
  $("acct-gateway").dataset.on = String(s.proxy === true);
  const block = typeof s.block === "string" ? s.block : "";
  $("acct-block").textContent = blockWords(block);
  $("acct-block").hidden = $("acct-block-label").hidden = !block;
  $("acct-service").textContent = s.error ? "Account service: " + s.error : s.online === false ? "Account service not reached yet." : "";
  renderTeam();
  renderVault(s);
}
// The newest team notices: the account's finished jobs and the agent events seen here.
function renderTeam() {
  const s = account.status || {};
  const items = [];
  for (const j of Array.isArray(s.team) ? s.team : []) {
    if (!j || typeof j !== "object") continue;
    const t = Date.parse(String(j.updated_at || "")) / 1000;
    items.push({ text: String(j.agent || "team").toUpperCase() + ": " + String(j.note || j.status || ""), t: isNaN(t) ? 0 : t });
  }
  for (const n of account.notices) if (!items.some((i) => i.text === n.text)) items.push(n);
  items.sort((a, b) => b.t - a.t);
  const list = $("acct-team");
  list.textContent = "";
  for (const n of items.slice(0, 6)) {
    const li = document.createElement("li");
    li.textContent = n.text;
    if (n.t) {
      const when = document.createElement("time");
      when.textContent = clock(n.t);
      li.appendChild(when);
    }
    list.appendChild(li);
  }
  if (!list.children.length) {
    const li = document.createElement("li");
    li.className = "empty";
    li.textContent = "No team notices yet.";
    list.appendChild(li);
  }
}

function renderSignInForm() {
  const byCode = account.byCode, sent = byCode && account.codeSent;
  $("acct-by-pass").setAttribute("aria-pressed", String(!byCode));
  $("acct-by-code").setAttribute("aria-pressed", String(byCode));
  $("acct-pass").hidden = byCode;
  $("acct-code").hidden = !sent;
  $("acct-resend").hidden = !sent;
  $("acct-email").readOnly = sent;
  $("acct-go").textContent = byCode && !sent ? "Send code" : "Sign in";
}

async function refreshAccount() {
  try {
    const r = await api("/api/cloud/status");
    if (r.status === 200) {
      account.status = r.data;
      renderAccount();
    }
  } catch (e) { /* tried again on the next turn */ }
}

function scheduleAccount() {
  clearTimeout(account.timer);
  const s = account.status;
  const settled = s && s.proxy === true && s.wallet;
  const fast = Date.now() < account.fastUntil && !settled;
  account.timer = setTimeout(async () => {
    if (document.visibilityState === "visible") await refreshAccount();
    scheduleAccount();
  }, fast ? ACCOUNT_FAST_MS : ACCOUNT_MS);
}

document.addEventListener("visibilitychange", () => {
  if (document.visibilityState !== "visible") return;
  refreshAccount();
  if (Date.now() - world.at >= WORLD_MS) loadWorld();
});

// One account request; answers its data, or null after showing why it failed in `errorId`.
async function accountCall(route, body, errorId = "acct-error") {
  const shown = $(errorId);
  shown.textContent = "";
  let r;
  try { r = await api(route, { json: body }); } catch (e) { shown.textContent = "Could not reach Tamvo."; return null; }
  if (r.status === 200) return r.data;
  shown.textContent = errorText(r, "The account request failed (" + r.status + ").");
  if (r.data.signed_out === true) {
    account.status = Object.assign({}, account.status, { logged_in: false });
    renderAccount();
    refreshAccount();
  }
  return null;
}

async function signedIn() {
  if (account.asked && $("notice-text").textContent === account.asked) hideNotice();
  $("acct-pass").value = $("acct-code").value = "";
  account.codeSent = false;
  $("acct-info").textContent = "";
  account.fastUntil = Date.now() + 30000;
  await refreshAccount();
  scheduleAccount();
}

function chooseSignIn(byCode) {
  account.byCode = byCode;
  account.codeSent = false;
  $("acct-info").textContent = "";
  $("acct-error").textContent = "";
  renderSignInForm();
}
$("acct-by-pass").addEventListener("click", () => chooseSignIn(false));
$("acct-by-code").addEventListener("click", () => chooseSignIn(true));

function codeSentNote(d, email) {
  const minutes = Math.max(1, Math.round((Number(d.expires_in) || 600) / 60));
  $("acct-info").textContent = "A code was sent to " + email + ". It works for " + minutes + " minutes." +
    (d.new_user ? " A new ZARN account will be made for this e-mail." : "");
}

$("acct-form").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const email = $("acct-email").value.trim();
  if (!email) return $("acct-email").focus();
  $("acct-go").disabled = true;
  try {
    if (!account.byCode) {
      const d = await accountCall("/api/cloud/login", { email, password: $("acct-pass").value });
      if (d) await signedIn();
    } else if (!account.codeSent) {
      const d = await accountCall("/api/cloud/code/send", { email });
      if (d) {
        account.codeSent = true;
        renderSignInForm();
        codeSentNote(d, email);
        $("acct-code").focus();
      }
    } else {
      const code = $("acct-code").value.trim();
      if (!code) return $("acct-code").focus();
      const d = await accountCall("/api/cloud/code/verify", { email, code });
      if (d) await signedIn();
    }
  } finally {
    $("acct-go").disabled = false;
  }
});

$("acct-resend").addEventListener("click", async () => {
  const email = $("acct-email").value.trim();
  $("acct-resend").disabled = true;
  const d = await accountCall("/api/cloud/code/resend", { email });
  $("acct-resend").disabled = false;
  if (d) codeSentNote(d, email);
});

$("acct-logout").addEventListener("click", async () => {
  $("acct-logout").disabled = true;
  const d = await accountCall("/api/cloud/logout", {});
  $("acct-logout").disabled = false;
  if (d) {
    chooseSignIn(account.byCode);
    await refreshAccount();
  }
});
