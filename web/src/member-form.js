// ---- Adding a member (PC only): the form, with the place search ----

function openMemberForm(open) {
  const form = $("member-form");
  form.hidden = !open;
  $("member-new").hidden = open;
  $("family-error").textContent = "";
  if (open) {
    $("family-info").textContent = "";
    $("member-name").focus();
  } else {
    form.reset();
    family.place = null;
    showPlaces(null);
  }
}
$("member-new").addEventListener("click", () => openMemberForm(true));
$("member-cancel").addEventListener("click", () => openMemberForm(false));

// "5/9/1990" or "05-09-1990" as "05/09/1990"; null for anything that is not a past date.
function birthDate(text) {
  const m = /^(\d{1,2})[/.-](\d{1,2})[/.-](\d{4})$/.exec(text);
  if (!m) return null;
  const [d, mo, y] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const date = new Date(y, mo - 1, d);
  if (y < 1900 || date.getMonth() !== mo - 1 || date.getDate() !== d || date > new Date()) return null;
  return String(d).padStart(2, "0") + "/" + String(mo).padStart(2, "0") + "/" + y;
}

// The places found, as choices under the box; null hides the list.
function showPlaces(results) {
  const list = $("member-places");
  list.textContent = "";
  list.hidden = !results;
  const p = family.place;
  $("member-place-note").textContent = p ? "Chosen: " + p.name + " (" + p.lat.toFixed(2) + ", " + p.lon.toFixed(2) + ")" : "";
  if (!results) return;
  for (const place of results) {
    const li = document.createElement("li");
    li.setAttribute("role", "option");
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = place.name;
    b.addEventListener("click", () => {
      family.place = place;
      $("member-place").value = place.name;
      showPlaces(null);
    });
    li.appendChild(b);
    list.appendChild(li);
  }
  if (!results.length) {
    const li = document.createElement("li");
    li.className = "empty";
    li.textContent = "No place found. Try the town and the state.";
    list.appendChild(li);
  }
}

async function searchPlaces() {
  const q = $("member-place").value.trim();
  const turn = ++family.search;
  if (q.length < 2) return showPlaces(null);
  let r;
  try { r = await api("/api/cloud/places?q=" + encodeURIComponent(q)); } catch (e) { r = null; }
  if (turn !== family.search) return;    // he typed on meanwhile
  if (!r || r.status !== 200) {
    $("family-error").textContent = r ? errorText(r, "The place search failed (" + r.status + ").") : "Could not reach Tamvo.";
    return showPlaces(null);
  }
  $("family-error").textContent = "";
  const results = (Array.isArray(r.data.results) ? r.data.results : []).filter((p) =>
    p && typeof p.name === "string" && typeof p.lat === "number" && typeof p.lon === "number");
  showPlaces(results);
}

$("member-place").addEventListener("input", () => {
  family.place = null;                     // a changed name needs a new choice
  clearTimeout(family.timer);
  family.timer = setTimeout(searchPlaces, 300);
});
$("member-place").addEventListener("keydown", (ev) => {
  if (ev.key !== "Enter") return;
  ev.preventDefault();                     // Enter searches at once instead of saving
  clearTimeout(family.timer);
  searchPlaces();
});

// The place's time zone: the search's own, or else Tamvo's time zone lookup; null when unknown.
async function placeZone(p) {
  if (typeof p.tz === "string" && p.tz) return p.tz;
  try {
    const r = await api("/api/cloud/tz?lat=" + encodeURIComponent(p.lat) + "&lon=" + encodeURIComponent(p.lon));
    if (r.status === 200 && typeof r.data.tz === "string" && r.data.tz) return r.data.tz;
  } catch (e) { /* the account works it out itself */ }
  return null;
}

$("member-form").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const error = $("family-error");
  const name = $("member-name").value.trim();
  if (!name) return $("member-name").focus();
  const dob = birthDate($("member-dob").value.trim());
  if (!dob) {
    error.textContent = "Write the date of birth as DD/MM/YYYY, for example 05/09/1990.";
    return $("member-dob").focus();
  }
  const place = family.place;
  if (!place && $("member-place").value.trim()) {
    error.textContent = "Choose the birth place from the places found.";
    return $("member-place").focus();
  }
  $("member-save").disabled = true;
  try {
    const d = await accountCall("/api/cloud/member", {
      name,
      dob,
      relation: $("member-relation").value,
      birth_time: $("member-time").value,
      birth_place: place ? place.name : "",
      birth_lat: place ? place.lat : null,
      birth_lon: place ? place.lon : null,
      tz: place ? await placeZone(place) : null,
    }, "family-error");
    if (!d) return;
    openMemberForm(false);
    $("family-info").textContent = "Added " + name + ". The team has started building the chart.";
    await loadFamily();
  } finally {
    $("member-save").disabled = false;
  }
});
