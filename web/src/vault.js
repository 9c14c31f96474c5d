// ---- Account: the memory vault and its Recovery PIN ----
function renderVault(s) {
  const onServer = s.mode === "server", hasPin = s.has_pin === true;
  $("vault-mode").textContent = onServer ? "On the ZARN server" : "On this PC";
  $("vault-last").textContent = typeof s.last_sync === "string" && s.last_sync ? s.last_sync : "—";
  $("vault-has-pin").textContent = hasPin ? "Set" : "Not set";
  // The PIN and the sync are the PC's own: the phone only sees the state.
  $("vault-pin-box").hidden = hasPin || !account.local;
  $("vault-synced").hidden = !hasPin || !account.local;
  $("vault-pin-set").hidden = !hasPin || !account.local;
  $("vault-switch").textContent = onServer ? "Keep memory on this PC" : "Keep memory on the server";
  $("vault-switch").dataset.mode = onServer ? "local" : "server";
}

function syncWords(d) {
  if (d.skipped) return "Not synced: " + d.skipped + ".";
  if (d.pulled) return "Another device had newer memory: it is now on this PC (your earlier memory was kept as a backup file), and saved again as version " + d.pushed + ".";
  return "Memory saved to your account (version " + d.pushed + ").";
}

async function vaultCall(button, route, body, words) {
  $("vault-info").textContent = "";
  button.disabled = true;
  try {
    const d = await accountCall(route, body, "vault-error");
    if (d) {
      $("vault-info").textContent = words(d);
      await refreshAccount();
    }
    return d;
  } finally {
    button.disabled = false;
  }
}

function vaultPin() {
  const pin = $("vault-pin").value.trim();
  if (!/^[0-9]{6,12}$/.test(pin)) {
    $("vault-error").textContent = "Recovery PIN must be 6 to 12 digits.";
    $("vault-pin").focus();
    return null;
  }
  return pin;
}

$("vault-set").addEventListener("click", async () => {
  const pin = vaultPin();
  if (!pin) return;
  const d = await vaultCall($("vault-set"), "/api/cloud/pin", { pin, restore: false }, (r) => "Recovery PIN set. " + syncWords(r));
  if (d) $("vault-pin").value = "";
});
$("vault-restore").addEventListener("click", async () => {
  const pin = vaultPin();
  if (!pin) return;
  const d = await vaultCall($("vault-restore"), "/api/cloud/pin", { pin, restore: true }, (r) => "Memory restored from your account (version " + r.restored + ").");
  if (d) $("vault-pin").value = "";
});
$("vault-sync").addEventListener("click", () => vaultCall($("vault-sync"), "/api/cloud/sync", {}, syncWords));
$("vault-switch").addEventListener("click", () => {
  const mode = $("vault-switch").dataset.mode || "local";
  vaultCall($("vault-switch"), "/api/cloud/mode", { mode }, (r) => r.mode === "server" ? "Memory now lives on the ZARN server." : "Memory now lives on this PC.");
});
