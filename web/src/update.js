// The update banner follows the update record; the answer of an Install (the installed-app
// text on a PC without the installed app) stays until the record says more. Closed, it stays
// closed for that version on this browser, unless an install is under way.
let updateAnswer = "";
function showUpdate(u) {
  if (!u || typeof u !== "object") return;
  const busy = u.status === "downloading" || u.status === "installing";
  const closed = !busy && u.version && store.get("update.closed") === u.version;
  $("update-banner").hidden = closed || (!u.available && !busy);
  $("update-banner").dataset.version = u.version || "";
  $("update-title").textContent = "Tamvo " + (u.version || "") + " is available";
  $("update-notes").textContent = u.notes || "";
  $("update-install").hidden = !account.local || busy;
  $("update-progress").hidden = !busy;
  $("update-progress").value = typeof u.progress === "number" ? u.progress : 0;
  if (busy) updateAnswer = "";
  $("update-error").textContent =
    u.status === "installing" ? "Installing; Tamvo will start again by itself."
    : u.status === "error" ? (u.error || "The update could not be downloaded.") : updateAnswer;
}
$("update-close").addEventListener("click", () => {
  store.set("update.closed", $("update-banner").dataset.version);
  $("update-banner").hidden = true;
});
$("update-install").addEventListener("click", async () => {
  $("update-install").disabled = true;
  try {
    const r = await api("/api/update/install", { json: {} });
    updateAnswer = r.status === 200 ? (r.data.error || "") : errorText(r, "Could not start the update.");
    const st = await api("/api/state", { noLogin: true });
    if (st.status === 200) showUpdate(st.data.update);
    $("update-error").textContent = $("update-error").textContent || updateAnswer;
  } catch (e) {
    $("update-error").textContent = "Could not start the update.";
  } finally {
    $("update-install").disabled = false;
  }
});
