// The status page: plain HTML, a little CSS and JavaScript, served as one document.
#include "admin/status.h"

namespace share::admin {

// Returns a view of one constant page with no server data in it. The script in the page fetches
// status.json by a relative address, so that document must be reachable beside the page. It asks
// for a 300 second window at once and then every 2 seconds. When a fetch or a render throws, the
// facts line is replaced by the error, the rest of the page is not cleared, and the next tick
// tries again. Field names read in render, such as methods, series and config_last_success, must
// match the keys in that JSON.
std::string_view PageHTML() {
  // The raw literal ends at its closing delimiter, so the page must not contain that sequence, and
  // a C++ comment placed inside would be sent to the browser. Values enter the page as text nodes,
  // so a method name holding markup shows as plain text. Legend colours are repeated in render and
  // must change together. In chart, max starts at 1, so an all-zero series does not divide by
  // zero. On the 240 by 40 canvas, 300 points run from x 1 to x 239, zero sits at y 38 and the
  // maximum at y 2.
  static constexpr std::string_view kPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>share-server status</title>
<link rel="icon" href="data:,">
<style>
  body { font: 13px/1.4 system-ui, sans-serif; margin: 16px; color: #222; background: #fafafa; }
  h1 { font-size: 18px; margin: 0 0 8px; }
  h2 { font-size: 15px; margin: 18px 0 6px; }
  .facts span { display: inline-block; margin-right: 18px; }
  .ok { color: #1a7f37; font-weight: 600; } .bad { color: #c0392b; font-weight: 600; }
  table { border-collapse: collapse; background: #fff; }
  th, td { border: 1px solid #ddd; padding: 4px 8px; text-align: right; vertical-align: middle; }
  th { background: #f0f0f0; } td.name { text-align: left; font-family: monospace; }
  canvas { display: block; }
  pre { background: #fff; border: 1px solid #ddd; padding: 8px; max-height: 360px; overflow: auto; }
  .legend i { display: inline-block; width: 10px; height: 3px; margin: 0 4px 2px 10px; vertical-align: middle; }
</style>
</head>
<body>
<h1>share-server</h1>
<div class="facts" id="facts">loading…</div>
<h2>Traffic, last <span id="window">–</span> seconds</h2>
<div class="legend"><i style="background:#2563eb"></i>calls/s <i style="background:#c0392b"></i>errors/s
  <i style="background:#16a34a"></i>p50 ms <i style="background:#d97706"></i>p99 ms</div>
<table>
  <thead><tr><th>door</th><th>method</th><th>calls/s</th><th>errors</th><th>p50 ms</th><th>p99 ms</th>
  <th>calls and errors per second</th><th>latency (ms)</th></tr></thead>
  <tbody id="methods"><tr><td colspan="8">no requests yet</td></tr></tbody>
</table>
<h2>Configuration <span id="release"></span></h2>
<pre id="config"></pre>
<script>
"use strict";
function text(v) { return document.createTextNode(String(v)); }
function cell(row, v, cls) { const td = row.insertCell(); td.appendChild(text(v)); if (cls) td.className = cls; return td; }
function fixed(v) { return Number(v).toFixed(v >= 10 ? 0 : 2); }

// Small line charts on a canvas: each series scaled to the chart's own maximum.
function chart(td, lines) {
  const c = document.createElement("canvas");
  c.width = 240; c.height = 40;
  td.appendChild(c);
  const g = c.getContext("2d");
  let max = 1;
  for (const l of lines) for (const v of l.values) if (v > max) max = v;
  for (const l of lines) {
    g.strokeStyle = l.color; g.lineWidth = 1.5; g.beginPath();
    const n = l.values.length;
    l.values.forEach((v, i) => {
      const x = n > 1 ? (i * (c.width - 2)) / (n - 1) + 1 : 1;
      const y = c.height - 2 - (v / max) * (c.height - 4);
      if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
    });
    g.stroke();
  }
  g.fillStyle = "#666"; g.font = "10px sans-serif"; g.fillText(fixed(max), 2, 10);
}

function fact(parent, label, value, cls) {
  const s = document.createElement("span");
  s.appendChild(text(label + ": "));
  const b = document.createElement("b");
  b.appendChild(text(value));
  if (cls) b.className = cls;
  s.appendChild(b);
  parent.appendChild(s);
}

function render(st) {
  const facts = document.getElementById("facts");
  facts.textContent = "";
  fact(facts, "version", st.version + (st.build_time ? " (" + st.build_time + ")" : ""));
  fact(facts, "norvane connections in", st.rpc_conns_in < 0 ? "n/a" : st.rpc_conns_in);
  fact(facts, "out", st.rpc_conns_out < 0 ? "n/a" : st.rpc_conns_out);
  fact(facts, "prop server", st.prop_connected === null ? "n/a" : (st.prop_connected ? "connected" : "down"),
       st.prop_connected ? "ok" : "bad");
  const age = st.config_last_success ? Math.max(0, st.now - st.config_last_success) + " s ago" : "never";
  fact(facts, "last configuration poll", age, st.config_last_success && st.now - st.config_last_success < 300 ? "ok" : "bad");
  document.getElementById("window").textContent = st.window_seconds;
  document.getElementById("release").textContent = st.release_key ? "(release " + st.release_key + ")" : "";
  document.getElementById("config").textContent = st.config;

  const body = document.getElementById("methods");
  body.textContent = "";
  if (st.methods.length === 0) { const r = body.insertRow(); const td = cell(r, "no requests yet"); td.colSpan = 8; }
  for (const m of st.methods) {
    const r = body.insertRow();
    cell(r, m.door, "name"); cell(r, m.method, "name");
    cell(r, fixed(m.rate)); cell(r, m.errors, m.errors > 0 ? "bad" : "");
    cell(r, fixed(m.p50_ms)); cell(r, fixed(m.p99_ms));
    chart(r.insertCell(), [{ color: "#2563eb", values: m.series.calls }, { color: "#c0392b", values: m.series.errors }]);
    chart(r.insertCell(), [{ color: "#16a34a", values: m.series.p50_ms }, { color: "#d97706", values: m.series.p99_ms }]);
  }
  document.body.dataset.loaded = "1";
}

async function refresh() {
  try {
    const res = await fetch("status.json?seconds=300", { cache: "no-store" });
    if (!res.ok) throw new Error("status " + res.status);
    render(await res.json());
  } catch (e) {
    document.getElementById("facts").textContent = "cannot read the status: " + e.message;
  }
}
refresh();
setInterval(refresh, 2000);
</script>
</body>
</html>
)HTML";
  // The characters have static storage, so the view stays valid for the life of the process and
  // callers never free it. A call copies only a pointer and a length. The length is found at
  // compile time by looking for the terminating zero, so the page text must not contain a zero
  // byte.
  return kPage;
}

}  // namespace share::admin
