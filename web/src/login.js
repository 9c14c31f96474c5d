// ---- PIN login (phone use) ----

$("login-form").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const pin = $("pin").value.trim();
  if (!pin) return;
  $("pin-go").disabled = true;
  $("login-error").textContent = "";
  try {
    const r = await api("/api/login", { json: { pin }, noLogin: true });
    if (r.status === 200 && r.data.ok) {
      $("login").hidden = true;
      const waiters = loginWaiters || [];
      loginWaiters = null;
      setConn("connecting", "Connecting…");
      waiters.forEach((resolve) => resolve());
    } else {
      $("login-error").textContent = errorText(r, "Login failed (" + r.status + ").");
      $("pin").value = "";
      $("pin").focus();
    }
  } catch (e) {
    $("login-error").textContent = "Could not reach Tamvo.";
  } finally {
    $("pin-go").disabled = false;
  }
});
