/*
 * Provides the monitor's browser page as a fixed HTML string, the security policy sent with it,
 * the JSON snapshot of MonitorState the page renders, and the hex token with its comparison. The
 * page takes its token from its own query string, opens an EventSource on /events and, on each
 * event, parses the JSON and rebuilds its view; its buttons POST to /command/NAME. StateJson's
 * field names and nesting must therefore match what render() reads, and every request carries the
 * token that TokenMatches checks.
 */
#include "tools/monitor/web_page.h"

#include <json/json.h>

#include "lib/base/errors.h"

namespace {

// The file and error lists are emptied and rebuilt on every event, so each event must carry the
// whole state. A refused command shows its HTTP status; a network failure shows "monitor
// unreachable".
const char kPage[] = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>dodoruzave</title>
<style>
body { font-family: sans-serif; margin: 1.5em; }
#status { font-weight: bold; }
table { border-collapse: collapse; }
td, th { padding: 0.15em 0.8em; text-align: left; }
</style>
</head>
<body>
<h1>dodoruzave: <span id="status">connecting</span></h1>
<p>Folder: <span id="folder"></span></p>
<p>Last error: <span id="last-error">none</span></p>
<p>Status database: <span id="syncing">?</span> syncing, <span id="unsupported">?</span> unsupported</p>
<p id="daemon"></p>
<p>
<button id="pause" type="button">Pause</button>
<button id="resume" type="button">Resume</button>
<button id="quit" type="button">Quit</button>
<span id="result"></span>
</p>
<h2>Recent files</h2>
<table>
<thead><tr><th>Time</th><th>Action</th><th>Path</th></tr></thead>
<tbody id="files"></tbody>
</table>
<h2>Errors</h2>
<ul id="errors"></ul>
<script>
"use strict";
const token = new URLSearchParams(location.search).get("token") || "";
const q = "?token=" + encodeURIComponent(token);
const $ = (id) => document.getElementById(id);
function cell(row, text) {
  const td = document.createElement("td");
  td.textContent = text;
  row.appendChild(td);
}
function render(s) {
  $("status").textContent = s.status;
  $("folder").textContent = s.folder;
  $("last-error").textContent = s.last_error.code ? s.last_error.code + " " + s.last_error.text : "none";
  $("syncing").textContent = s.counts.known ? s.counts.syncing : "?";
  $("unsupported").textContent = s.counts.known ? s.counts.unsupported : "?";
  $("daemon").textContent = s.daemon.exited ? "The daemon exited with status " + s.daemon.status + "." :
      (s.daemon.said || s.link_error);
  const files = $("files");
  files.replaceChildren();
  for (const f of s.files) {
    const row = document.createElement("tr");
    row.className = "file";
    row.dataset.path = f.path;
    cell(row, f.time);
    cell(row, f.action);
    cell(row, f.path);
    files.appendChild(row);
  }
  const errors = $("errors");
  errors.replaceChildren();
  for (const e of s.errors) {
    const li = document.createElement("li");
    li.textContent = e.time + "  " + e.code + " " + e.text;
    errors.appendChild(li);
  }
}
const events = new EventSource("/events" + q);
events.onmessage = (e) => render(JSON.parse(e.data));
events.onerror = () => { $("status").textContent = "monitor unreachable"; };
for (const name of ["pause", "resume", "quit"]) {
  $(name).addEventListener("click", () => {
    fetch("/command/" + name + q, { method: "POST" })
      .then((r) => { $("result").textContent = r.ok ? name + " sent" : "refused (" + r.status + ")"; })
      .catch(() => { $("result").textContent = "monitor unreachable"; });
  });
}
</script>
</body>
</html>
)HTML";

}  // namespace

const std::string& WebPageHtml() {
  // Built from the array on the first call only; later calls return the same string.
  static const std::string page(kPage);
  return page;
}

const char* WebPageSecurityPolicy() {
  // Only inline script and style may run, and connections may go only to the page's own origin,
  // which covers the EventSource and the command fetches.
  return "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
         "connect-src 'self'";
}

std::string StateJson(const MonitorState& state) {
  Json::Value v(Json::objectValue);
  v["status"] = state.StatusWord();
  v["folder"] = state.folder();
  v["session"] = state.session();
  v["last_error"]["code"] = state.last_error();
  // The page shows "none" when the code is 0, so no text is looked up for it.
  v["last_error"]["text"] = state.last_error() != 0 ? GetErrorString(state.last_error()) : "";
  v["link_error"] = state.link_error();
  v["counts"]["known"] = state.counts_known();
  v["counts"]["syncing"] = state.syncing_count();
  v["counts"]["unsupported"] = state.unsupported_count();
  v["daemon"]["exited"] = state.daemon_exited();
  v["daemon"]["status"] = state.daemon_status();
  v["daemon"]["said"] = state.daemon_said();
  // Set explicitly so that an empty list is written as [] rather than null, which render() could
  // not iterate.
  v["files"] = Json::Value(Json::arrayValue);
  for (const MonitorFileRow& f : state.files()) {
    Json::Value row(Json::objectValue);
    row["time"] = f.time;
    row["action"] = MonitorState::ActionWord(f.action);
    row["path"] = f.path;
    v["files"].append(row);
  }
  v["errors"] = Json::Value(Json::arrayValue);
  for (const MonitorErrorRow& e : state.errors()) {
    Json::Value row(Json::objectValue);
    row["time"] = e.time;
    row["code"] = e.code;
    row["text"] = GetErrorString(e.code);
    v["errors"].append(row);
  }
  v["version"] = Json::UInt64(state.version());
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  // One line: an event's data must not hold a line end.
  return Json::writeString(w, v);
}

std::string TokenFromBytes(const unsigned char* bytes, size_t len) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    // High nibble first, then low: byte 0x9f becomes "9f", so the result is always 2 * len
    // characters.
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

bool TokenMatches(const std::string& given, const std::string& token) {
  if (token.empty()) {
    return false;
  }
  // A length mismatch makes the result false from the start; the loop still runs over the whole
  // token.
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < token.size(); ++i) {
    // Positions past the end of a shorter `given` are compared with 0 and every difference is ORed
    // in, so the loop's work depends only on the token's length, never on where the first mismatch
    // is. For example "009fa0f" against "009fa0ff" starts with diff 1 and stays non-zero.
    diff |= static_cast<unsigned char>(token[i] ^ (i < given.size() ? given[i] : 0));
  }
  return diff == 0;
}
