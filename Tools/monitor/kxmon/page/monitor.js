// Polls the monitor's state and draws it: the last batch sample by sample,
// and the mean of every batch so far, for acceleration, rate and temperature.
"use strict";

const GROUPS = { accel: [0, 1, 2], gyro: [3, 4, 5], temp: [6] };
const COLOURS = ["#d62728", "#2ca02c", "#1f77b4"];
const charts = {};
let shownSeq = -1;

function makeChart(id, title, pointRadius) {
  return new Chart(document.getElementById(id), {
    type: "line",
    data: { labels: [], datasets: [] },
    options: {
      animation: false, maintainAspectRatio: false, parsing: false, normalized: true,
      elements: { point: { radius: pointRadius }, line: { borderWidth: 1 } },
      scales: { x: { type: "linear", title: { display: true, text: title } } },
      plugins: { title: { display: true, text: "" } },
    },
  });
}

function setSeries(chart, title, names, series) {
  chart.options.plugins.title.text = title;
  chart.data.datasets = series.map((points, k) => ({
    label: names[k], data: points, borderColor: COLOURS[k % COLOURS.length],
  }));
  chart.update();
}

function text(id, value, bad) {
  const el = document.getElementById(id);
  el.textContent = value;
  if (bad !== undefined) el.className = bad ? "bad" : "good";
}

function show(s) {
  text("condition", s.condition, s.condition !== "running");
  text("identity", s.identity_text, !s.identity_ok);
  text("reset", s.reset || "-", s.reset !== "DONE");
  text("batches", `${s.batches} (missed ${s.missed}, torn reads dropped ${s.torn})`);
  text("period", s.period_s ? `${s.period_s.toFixed(3)} s` : "-");
  text("fifo", String(s.fifo_count));
  text("since", s.since_last_s === null ? "-" : `${s.since_last_s.toFixed(3)} s`);
  if (!s.last) return;
  const stats = document.getElementById("stats");
  while (stats.rows.length > 1) stats.deleteRow(1);
  s.labels.forEach((label, k) => {
    const row = stats.insertRow();
    [label, s.last.mean[k], s.last.low[k], s.last.high[k]].forEach((v, i) => {
      row.insertCell().textContent = i === 0 ? v : v.toFixed(4);
    });
  });
  for (const [group, idx] of Object.entries(GROUPS)) {
    const names = idx.map((k) => s.channels[k]);
    setSeries(charts[`last-${group}`], `batch ${s.last.batch}`, names,
      idx.map((k) => s.last.samples[k].map((y, i) => ({ x: i, y })).filter((p) => p.y !== null)));
    setSeries(charts[`means-${group}`], `batch means (${s.means.length})`, names,
      idx.map((k) => s.means.map((m) => ({ x: m.batch, y: m.mean[k] }))));
  }
  // For tests and scripts: what the page plots now.
  window.kxShown = { seq: s.seq, batch: s.last.batch, batches: s.batches };
}

async function poll() {
  try {
    const reply = await fetch("/state.json", { cache: "no-store" });
    const s = await reply.json();
    if (s.seq !== shownSeq) {
      shownSeq = s.seq;
      show(s);
    }
  } catch (e) {
    text("condition", "the monitor has ended (no answer from it)", true);
  }
  setTimeout(poll, 250);
}

for (const group of Object.keys(GROUPS)) {
  charts[`last-${group}`] = makeChart(`last-${group}`, "sample", 0);
  charts[`means-${group}`] = makeChart(`means-${group}`, "batch", 2);
}
window.kxCharts = charts;
poll();
