// ---- Header: connection, version, language, speech switch ----

function setConn(state, text) {
  if (loginWaiters && state !== "locked") return;   // the overlay's state wins
  $("conn").dataset.state = state;
  $("conn-text").textContent = text;
}

const store = {
  get(k) { try { return localStorage.getItem("tamvo." + k); } catch (e) { return null; } },
  set(k, v) { try { localStorage.setItem("tamvo." + k, v); } catch (e) { /* private mode */ } },
};

$("speak").checked = store.get("speak") !== "off";
$("speak").addEventListener("change", () => {
  store.set("speak", $("speak").checked ? "on" : "off");
  if (!$("speak").checked) stopSpeaking();
});

function fillLanguages(list, chosen) {
  const sel = $("lang");
  sel.textContent = "";
  for (const l of Array.isArray(list) ? list : []) {
    if (!l || typeof l.code !== "string") continue;
    const o = document.createElement("option");
    o.value = l.code;
    const name = String(l.name || l.code), native = String(l.native || "");
    o.textContent = !native || native.includes(name) ? native || name : name + " · " + native;
    sel.appendChild(o);
  }
  if (chosen && [...sel.options].some((o) => o.value === chosen)) sel.value = chosen;
  sel.hidden = sel.options.length === 0;
}

let savedLang = "";             // the choice the server last confirmed

$("lang").addEventListener("change", async () => {
  const code = $("lang").value;
  store.set("lang", code);
  try {
    const r = await api("/api/lang", { json: { lang: code } });
    if (r.status === 200) {
      savedLang = String(r.data.lang || code);
      $("lang").title = "Reply language" + (r.data.name ? ": " + r.data.name : "");
    } else if (r.status !== 404) {   // 404: an older Tamvo that keeps the choice on this page only
      showNotice(errorText(r, "The language could not be saved."));
      if (savedLang && [...$("lang").options].some((o) => o.value === savedLang)) {
        $("lang").value = savedLang;
        store.set("lang", savedLang);
      }
    }
  } catch (e) { /* kept locally */ }
});

async function loadState() {
  try {
    const r = await api("/api/state", { noLogin: true });
    if (r.status !== 200) throw new Error(String(r.status));
    const s = r.data;
    $("version").textContent = s.version ? "v" + s.version : "";
    savedLang = typeof s.lang === "string" ? s.lang : "";
    fillLanguages(s.languages, s.lang || store.get("lang") || "");
    account.local = s.local !== false;
    renderAccount();
    renderFamily();
    fillSettings(s);
    showUpdate(s.update);
  } catch (e) {
    setTimeout(loadState, 5000);
  }
}
