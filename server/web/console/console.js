// The web console: a few pages over the server's own JSON API. Every text from the server is put in the page
// as text (textContent), never as markup. The session's token stays in this tab (sessionStorage) and goes in
// the Authorization header, never in a URL, so another site's form or link cannot act with it.
"use strict";

const API = "/api/v1/";
const main = document.getElementById("main");
const statusLine = document.getElementById("status");

const session = {
  get token() { return sessionStorage.getItem("zx.token"); },
  get user() { return sessionStorage.getItem("zx.user") || ""; },
  get role() { return sessionStorage.getItem("zx.role") || ""; },
  set(token, user, role) {
    sessionStorage.setItem("zx.token", token);
    sessionStorage.setItem("zx.user", user);
    sessionStorage.setItem("zx.role", role);
  },
  clear() { sessionStorage.removeItem("zx.token"); sessionStorage.removeItem("zx.user"); sessionStorage.removeItem("zx.role"); },
};

class ApiError extends Error {
  constructor(message, code, httpStatus) { super(message); this.code = code; this.httpStatus = httpStatus; }
}

function say(text, isError) {
  statusLine.textContent = text || "";
  statusLine.className = isError ? "error" : "";
}

async function call(method, path, body) {
  const headers = { "Accept": "application/json" };
  if (session.token) headers["Authorization"] = "Bearer " + session.token;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  let res;
  try {
    res = await fetch(API + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body),
                                    credentials: "omit", cache: "no-store" });
  } catch (e) {
    throw new ApiError("cannot reach the server: " + e.message, 0, 0);
  }
  let answer;
  try { answer = await res.json(); } catch (e) { throw new ApiError("the server's answer was not JSON (HTTP " + res.status + ")", 0, res.status); }
  if (answer.code !== 1) {
    if (res.status === 401 && path !== "sessions") {
      session.clear();
      showHeader();
    }
    throw new ApiError(answer.error || ("failed with code " + answer.code), answer.code, res.status);
  }
  return answer;
}

// A small element builder: el("td", {class: "x"}, "text", child, ...). Strings become text nodes.
function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "onclick" || k === "onsubmit" || k === "onchange") e.addEventListener(k.slice(2), v);
    else if (k === "class") e.className = v;
    else e.setAttribute(k, v === true ? "" : String(v));
  }
  for (const c of children.flat(Infinity)) {
    if (c === undefined || c === null || c === false) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

function page(title, ...children) {
  document.title = title + " · zarnexd";
  main.replaceChildren(el("h1", {}, title), ...children.flat(Infinity));
  main.focus();
}

function link(hash, text, label) { return el("a", { href: hash, "aria-label": label }, text); }

// Runs `work` for a button, showing what it does and what came of it; the button is off meanwhile.
async function act(button, doing, work) {
  button.disabled = true;
  say(doing + "…");
  try {
    const done = await work();
    say(done || "Done.");
  } catch (e) {
    say(e.message, true);
  } finally {
    button.disabled = false;
  }
}

function button(text, label, onclick, cls) {
  return el("button", { type: "button", class: cls, "aria-label": label, onclick }, text);
}

function statusClass(status) { return "status-" + String(status || "").replace(/ /g, "-"); }

function showHeader() {
  const signedIn = !!session.token;
  document.getElementById("who").textContent = signedIn ? session.user + " (" + session.role + ")" : "";
  document.getElementById("logout").hidden = !signedIn;
  document.getElementById("nav-new").hidden = !signedIn;
  document.getElementById("nav-jobs").hidden = !signedIn;
}

// --- pages ---

function loginPage() {
  const user = el("input", { id: "user", name: "user", autocomplete: "username", required: true });
  const password = el("input", { id: "password", name: "password", type: "password", autocomplete: "current-password" });
  const submit = el("button", { type: "submit", id: "login" }, "Log in");
  const form = el("form", { class: "login", "aria-label": "Log in" },
    el("label", { for: "user" }, "User name"), user,
    el("label", { for: "password" }, "Password"), password,
    el("div", {}, submit));
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    submit.disabled = true;
    say("Logging in…");
    try {
      const a = await call("POST", "sessions", { user: user.value, password: password.value });
      session.set(a.token, user.value, a.role);
      showHeader();
      say("");
      route();
    } catch (e) {
      say(e.message, true);
      password.select();
    } finally {
      submit.disabled = false;
    }
  });
  page("Log in to zarnexd", form);
  user.focus();
}

async function jobsPage() {
  page("Jobs", el("p", {}, "Loading the jobs…"));
  const columns = ["FOLDER_NAME", "DISABLED", "NEXT_RUN_TIME", "LAST_RUN_TIME", "LAST_RUN_STATUS"];
  const a = await call("GET", "jobs?columns=" + columns.join(","));
  const folders = new Map();
  for (const j of a.jobs) {
    const folder = j.values[0] || "(no folder)";
    if (!folders.has(folder)) folders.set(folder, []);
    folders.get(folder).push(j);
  }
  const sections = [];
  for (const [folder, jobs] of folders) {
    const rows = jobs.map((j) => {
      const disabled = j.values[1] === "Y";
      const runButton = button("Run", "Run " + j.name, (ev) => act(ev.currentTarget, "Starting " + j.name, async () => {
        const r = await call("POST", "jobs/" + encodeURIComponent(j.id) + "/run", { wait: false });
        location.hash = "#/run/" + encodeURIComponent(r.run_id);
        return "Started " + j.name + " as run " + r.run_id + ".";
      }));
      return el("tr", { class: disabled ? "state-disabled" : "" },
        el("td", {}, link("#/job/" + encodeURIComponent(j.id), j.name)),
        el("td", {}, disabled ? "Disabled" : "Enabled"),
        el("td", { class: "wide" }, j.values[2] || "—"),
        el("td", { class: "wide" }, j.values[3] ? j.values[3] + " " : "—",
           j.values[4] ? el("span", { class: statusClass(j.values[4]) }, "(" + j.values[4] + ")") : ""),
        el("td", {}, runButton));
    });
    sections.push(el("details", { class: "folder", open: true },
      el("summary", {}, folder + " (" + jobs.length + ")"),
      el("table", {},
        el("thead", {}, el("tr", {}, el("th", { scope: "col" }, "Job"), el("th", { scope: "col" }, "State"),
          el("th", { scope: "col", class: "wide" }, "Next run"), el("th", { scope: "col", class: "wide" }, "Last run"),
          el("th", { scope: "col" }, el("span", { class: "visually-hidden" }, "Actions")))),
        el("tbody", {}, rows))));
  }
  page("Jobs", a.jobs.length ? sections : el("p", {}, "There are no jobs yet."));
}

async function jobPage(id) {
  page("Job " + id, el("p", {}, "Loading…"));
  const path = "jobs/" + encodeURIComponent(id);
  const [job, runs, def] = await Promise.all([
    call("GET", path), call("GET", path + "/runs?limit=20"), call("GET", path + "/definition")]);
  const p = job.properties;
  const name = p.NAME || ("Job " + id);
  const actions = el("div", { class: "actions" },
    button("Run now", "Run " + name + " now", (ev) => act(ev.currentTarget, "Starting", async () => {
      const r = await call("POST", path + "/run", { wait: false });
      location.hash = "#/run/" + encodeURIComponent(r.run_id);
      return "Started run " + r.run_id + ".";
    })),
    button("Disable", "Disable " + name, (ev) => act(ev.currentTarget, "Disabling", async () => {
      await call("POST", path + "/disable", {}); await jobPage(id); return "Disabled " + name + ".";
    })),
    button("Enable", "Enable " + name, (ev) => act(ev.currentTarget, "Enabling", async () => {
      await call("POST", path + "/enable", {}); await jobPage(id); return "Enabled " + name + ".";
    })),
    button("Delete", "Delete " + name, (ev) => {
      if (!confirm("Delete the job \u201c" + name + "\u201d and its runs? This cannot be undone.")) return;
      act(ev.currentTarget, "Deleting", async () => {
        await call("DELETE", path); location.hash = "#/"; return "Deleted " + name + ".";
      });
    }, "danger"));

  const shown = Object.keys(p).filter((k) => p[k] !== "").sort();
  const props = el("dl", { class: "props" }, shown.map((k) => [el("dt", {}, k), el("dd", {}, p[k])]));

  const propName = el("input", { id: "prop-name", list: "prop-names", autocomplete: "off", required: true });
  const propValue = el("input", { id: "prop-value", autocomplete: "off" });
  const save = el("button", { type: "submit" }, "Change");
  const change = el("form", { "aria-label": "Change a property" },
    el("label", { for: "prop-name" }, "Property"), propName,
    el("datalist", { id: "prop-names" }, Object.keys(p).sort().map((k) => el("option", { value: k }))),
    el("label", { for: "prop-value" }, "New value"), propValue,
    el("div", { class: "actions" }, save));
  change.addEventListener("submit", (ev) => {
    ev.preventDefault();
    act(save, "Changing " + propName.value, async () => {
      const n = propName.value.trim().toUpperCase();
      await call("PUT", path + "/properties/" + encodeURIComponent(n), { value: propValue.value });
      await jobPage(id);
      return "Changed " + n + ".";
    });
  });

  page(name, actions, el("h2", {}, "Runs"), runsTable(runs.runs), el("h2", {}, "Properties"), props,
       el("h2", {}, "Change a property"), change, el("h2", {}, "Definition"),
       el("pre", { class: "output", "aria-label": "Definition text" }, def.definition.replace(/\r\n/g, "\n")));
}

function runsTable(runs) {
  if (!runs.length) return el("p", {}, "No runs yet.");
  return el("table", {},
    el("thead", {}, el("tr", {}, ["Run", "Trigger", "Status", "Started", "Duration"].map((h, i) =>
      el("th", { scope: "col", class: i === 1 || i === 4 ? "wide" : "" }, h)))),
    el("tbody", {}, runs.map((r) => el("tr", {},
      el("td", {}, link("#/run/" + encodeURIComponent(r.id), r.id, "Run " + r.id)),
      el("td", { class: "wide" }, r.trigger || ""),
      el("td", { class: statusClass(r.status) }, r.status + (r.exit_code !== undefined && r.exit_code !== null ? " (" + r.exit_code + ")" : "")),
      el("td", {}, r.started || ""),
      el("td", { class: "wide" }, r.duration_ms !== undefined ? (r.duration_ms / 1000).toFixed(1) + " s" : "")))));
}

let following = null; // the output being followed, ended when the page changes

async function runPage(id) {
  page("Run " + id, el("p", {}, "Loading…"));
  const path = "runs/" + encodeURIComponent(id);
  const r = (await call("GET", path)).run;
  const facts = el("dl", { class: "props" },
    el("dt", {}, "Job"), el("dd", {}, r.job ? link("#/job/" + encodeURIComponent(r.job), "job " + r.job) : "a command"),
    el("dt", {}, "Status"), el("dd", { id: "run-status", class: statusClass(r.status) }, r.status),
    el("dt", {}, "Exit code"), el("dd", { id: "run-exit" }, r.exit_code ?? "—"),
    el("dt", {}, "Started"), el("dd", {}, r.started || ""),
    el("dt", {}, "Ended"), el("dd", { id: "run-ended" }, r.ended || "—"));
  const output = el("pre", { class: "output", id: "output", "aria-label": "Output", "aria-live": "off" });
  const cancel = button("Cancel", "Cancel run " + id, (ev) => act(ev.currentTarget, "Cancelling", async () => {
    await call("POST", path + "/cancel");
    return "Cancelled run " + id + ".";
  }), "danger");
  cancel.hidden = r.status !== "running";
  page("Run " + id, el("div", { class: "actions" }, cancel), facts, el("h2", {}, "Output"), output);
  await follow(path, output);
  const end = (await call("GET", path)).run;
  const st = document.getElementById("run-status");
  if (!st) return; // the page changed meanwhile
  st.textContent = end.status;
  st.className = statusClass(end.status);
  document.getElementById("run-exit").textContent = end.exit_code ?? "—";
  document.getElementById("run-ended").textContent = end.ended || "—";
  cancel.hidden = true;
}

// Streams the run's output into `into` as it arrives, until the run ends or the page changes.
async function follow(path, into) {
  if (following) following.abort();
  const control = new AbortController();
  following = control;
  try {
    const res = await fetch(API + path + "/output?follow=true", {
      headers: { "Authorization": "Bearer " + session.token }, signal: control.signal, cache: "no-store", credentials: "omit" });
    if (!res.ok || (res.headers.get("Content-Type") || "").startsWith("application/json")) {
      const a = await res.json();
      throw new ApiError(a.error || "cannot follow the output", a.code, res.status);
    }
    const reader = res.body.getReader();
    const text = new TextDecoder("utf-8");
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      const atEnd = into.scrollTop + into.clientHeight >= into.scrollHeight - 4;
      into.append(document.createTextNode(text.decode(value, { stream: true })));
      if (atEnd) into.scrollTop = into.scrollHeight;
    }
    into.append(document.createTextNode(text.decode()));
  } catch (e) {
    if (e.name !== "AbortError") say(e.message, true);
  } finally {
    if (following === control) following = null;
  }
}

function newJobPage() {
  const text = el("textarea", { id: "definition", spellcheck: "false" },
    "[Variables]\nNAME = \nFOLDER_NAME = \nCOMMAND = \n");
  const create = el("button", { type: "submit" }, "Create");
  const form = el("form", { "aria-label": "Create a job" },
    el("label", { for: "definition" }, "Definition"), text, el("div", { class: "actions" }, create));
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    act(create, "Creating the job", async () => {
      const a = await call("POST", "jobs", { definition: text.value.replace(/\r?\n/g, "\r\n") });
      location.hash = "#/job/" + encodeURIComponent(a.id);
      return "Created job " + a.id + ".";
    });
  });
  page("New job", form);
  text.focus();
}

async function route() {
  if (following && !location.hash.startsWith("#/run/")) following.abort();
  showHeader();
  if (!session.token) return loginPage();
  const parts = location.hash.replace(/^#\/?/, "").split("/").map(decodeURIComponent);
  try {
    if (parts[0] === "job" && parts[1]) await jobPage(parts[1]);
    else if (parts[0] === "run" && parts[1]) await runPage(parts[1]);
    else if (parts[0] === "new") newJobPage();
    else await jobsPage();
  } catch (e) {
    if (!session.token) return loginPage();
    say(e.message, true);
    page("Something went wrong", el("p", {}, e.message), el("p", {}, link("#/", "Back to the jobs")));
  }
}

document.getElementById("logout").addEventListener("click", async () => {
  try { await call("DELETE", "sessions/current"); } catch (e) { /* the session may have ended already */ }
  session.clear();
  location.hash = "#/";
  route();
});
window.addEventListener("hashchange", route);
route();
