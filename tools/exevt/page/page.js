"use strict";
var EMBEDDED = null;
var TYPES = null;
(function () {
  var PAGE = 50;
  var COLOURS = { "error": "#d32f2f", "warning": "#f9a825", "information": "#1e88e5", "success": "#43a047",
                  "audit-success": "#00897b", "audit-failure": "#8e24aa" };
  // The event types' keys and names, as the viewer has them.
  var NAMES = {};
  TYPES.forEach(function (t) { NAMES[t.key] = t.name; });
  var state = { log: "", sort: "time_generated", order: "desc", offset: 0, selected: 0, generation: -1,
                filters: { source: "", type: "", id: "", since: "", until: "", q: "" } };
  var $ = function (id) { return document.getElementById(id); };
  function colour(t) { return COLOURS[t] || "#757575"; }
  function typeName(t) { return NAMES[t] || ("Type " + t); }
  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  function pad(n) { return (n < 10 ? "0" : "") + n; }
  function localTime(iso) {
    var d = new Date(iso);
    if (isNaN(d.getTime())) return iso;
    return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + " " + pad(d.getHours()) + ":" +
           pad(d.getMinutes()) + ":" + pad(d.getSeconds());
  }
  function firstLine(s) { var i = s.indexOf("\n"); return i < 0 ? s : s.slice(0, i); }
  // A time of the form as the server takes it: what the browser reads as a
  // time (in its own time zone, as the list shows times) as @<Unix seconds>;
  // anything else as typed, for the server to say what is wrong with it.
  function instant(text) {
    var t = parseTime(text || "");
    return t === null ? "" : isNaN(t) ? text : "@" + Math.floor(t);
  }
  // The parameters of a request: the log (but for the list of logs), the
  // filters where the answer is about matching records, then `extra`.
  function query(what, extra) {
    var filtered = what === "records" || what === "histogram";
    var p = [];
    function add(k, v) { if (v !== "" && v !== undefined && v !== null) p.push(encodeURIComponent(k) + "=" + encodeURIComponent(v)); }
    if (what !== "logs") add("log", state.log);
    var f = state.filters;
    if (filtered) { add("source", f.source); add("type", f.type); add("id", f.id); add("since", instant(f.since)); add("until", instant(f.until)); add("q", f.q); }
    for (var k in extra) add(k, extra[k]);
    return p.join("&");
  }

  // ---- Answers from the embedded records (the report), the same the server gives.
  var local = null;
  if (EMBEDDED) {
    local = {
      records: EMBEDDED.records.map(function (r) {
        r._t = Date.parse(r.time_generated) / 1000;
        r._search = [r.source, r.computer, r.description, String(r.event_code)].concat(r.strings).join("\n").toUpperCase();
        return r;
      })
    };
  }
  function parseTime(s) {
    s = s.trim();
    if (s === "") return null;
    if (s[0] === "@") return /^@\d+$/.test(s) ? Number(s.slice(1)) : NaN;
    // Relative, as the command line takes them: 90s, 15m, 2h, 3d, 1w ago; now, today, yesterday.
    var now = Math.floor(Date.now() / 1000), rel = /^(\d+)([smhdw])$/.exec(s);
    if (rel) return now - Number(rel[1]) * { s: 1, m: 60, h: 3600, d: 86400, w: 604800 }[rel[2]];
    if (s === "now") return now;
    if (s === "today" || s === "yesterday") {
      var d = new Date(); d.setHours(0, 0, 0, 0);
      if (s === "yesterday") d.setDate(d.getDate() - 1);
      return d.getTime() / 1000;
    }
    var m = /^(\d{4})-(\d\d)-(\d\d)(?:[ T](\d\d):(\d\d)(?::(\d\d))?)?(Z?)$/.exec(s);
    if (!m) return NaN;
    var a = [Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4] || 0), Number(m[5] || 0), Number(m[6] || 0)];
    return (m[7] ? Date.UTC.apply(null, a) : new Date(a[0], a[1], a[2], a[3], a[4], a[5]).getTime()) / 1000;
  }
  // Event IDs as the viewer takes them: "1,3,5-99,-76" (a minus sign first
  // leaves them out); up to 0xFFFF they name codes (the low 16 bits).
  function idRanges(text) {
    var out = [];
    if (!text) return out;
    text.split(",").forEach(function (part) {
      part = part.trim();
      var m = /^(-?)(0[xX][0-9a-fA-F]+|\d+)(?:-(0[xX][0-9a-fA-F]+|\d+))?$/.exec(part);
      var lo = m ? Number(m[2]) : NaN, hi = m && m[3] ? Number(m[3]) : lo;
      if (!m || !(lo <= hi) || hi > 0xFFFFFFFF) throw new Error("parameter 'id': '" + part + "' is not an event ID or range");
      out.push({ out: m[1] === "-", lo: lo, hi: hi });
    });
    return out;
  }
  function holds(g, r) {
    return (r.event_id >= g.lo && r.event_id <= g.hi) || (g.hi <= 0xFFFF && r.event_code >= g.lo && r.event_code <= g.hi);
  }
  function localMatch() {
    var f = state.filters, since = parseTime(f.since), until = parseTime(f.until);
    if (isNaN(since) || isNaN(until)) throw new Error("not a time (YYYY-MM-DD[ HH:MM[:SS]][Z] or @<Unix seconds>)");
    var sources = f.source ? f.source.split(",").map(function (s) { return s.trim().toUpperCase(); }) : [];
    var ids = idRanges(f.id), include = ids.filter(function (r) { return !r.out; }), exclude = ids.filter(function (r) { return r.out; });
    var types = f.type ? f.type.split(",") : [];
    var q = f.q.toUpperCase();
    return local.records.filter(function (r) {
      if (sources.length && sources.indexOf(r.source.toUpperCase()) < 0) return false;
      if (include.length && !include.some(function (g) { return holds(g, r); })) return false;
      if (exclude.some(function (g) { return holds(g, r); })) return false;
      if (types.length && types.indexOf(r.type) < 0) return false;
      if (since !== null && r._t < since) return false;
      if (until !== null && r._t > until) return false;
      if (q && r._search.indexOf(q) < 0) return false;
      return true;
    });
  }
  var localApi = {
    logs: function () { return { title: EMBEDDED.title, logs: [{ name: "", label: EMBEDDED.title, live: false }] }; },
    records: function () {
      var m = localMatch(), key = state.sort, dir = state.order === "desc" ? -1 : 1;
      m.sort(function (a, b) {
        var x = a[key], y = b[key];
        if (key === "source") { x = x.toUpperCase(); y = y.toUpperCase(); }
        if (key === "type") { x = a.type_code; y = b.type_code; }
        if (key === "event_id") { x = a.event_code; y = b.event_code; }
        if (x < y) return -dir;
        if (x > y) return dir;
        return (a.record - b.record) * dir;
      });
      return { total: m.length, offset: state.offset, records: m.slice(state.offset, state.offset + PAGE) };
    },
    histogram: function () {
      var m = localMatch(), f = state.filters;
      if (!m.length) return { total: 0, interval: 0, types: [], buckets: [] };
      var lo = Infinity, hi = -Infinity, types = {};
      m.forEach(function (r) { lo = Math.min(lo, r._t); hi = Math.max(hi, r._t); types[r.type_code] = r.type; });
      if (parseTime(f.since) !== null) lo = parseTime(f.since);
      if (parseTime(f.until) !== null) hi = parseTime(f.until);
      var steps = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800,
                   604800, 1209600, 2592000, 7776000, 15552000, 31536000];
      var count = function (s) { return (Math.floor(hi / s) - Math.floor(lo / s)) + 1; }, step = steps[steps.length - 1];
      for (var i = 0; i < steps.length; ++i) if (count(steps[i]) <= 60) { step = steps[i]; break; }
      var start = Math.floor(lo / step) * step, n = Math.min(60, count(step));
      var codes = Object.keys(types).map(Number).sort(function (a, b) { return a - b; });
      var buckets = [];
      for (var b = 0; b < n; ++b) buckets.push({ start: new Date((start + b * step) * 1000).toISOString().replace(".000Z", "Z"), counts: codes.map(function () { return 0; }) });
      m.forEach(function (r) { var k = Math.floor((r._t - start) / step); if (k >= 0 && k < n) buckets[k].counts[codes.indexOf(r.type_code)]++; });
      return { total: m.length, interval: step, types: codes.map(function (c) { return types[c]; }), buckets: buckets };
    },
    record: function (n) {
      for (var i = 0; i < local.records.length; ++i) if (local.records[i].record === n) return local.records[i];
      throw new Error("no record " + n);
    },
    sources: function () {
      var s = {};
      local.records.forEach(function (r) { s[r.source] = 1; });
      return { sources: Object.keys(s).sort() };
    }
  };
  function api(what, extra) {
    if (local) {
      return new Promise(function (ok) { ok(localApi[what](extra && extra.record)); });
    }
    var params = what === "records" ? Object.assign({ sort: state.sort, order: state.order, offset: state.offset, limit: PAGE }, extra || {}) : (extra || {});
    return fetch("api/" + what + "?" + query(what, params))
      .then(function (r) {
        return r.json().then(function (body) {
          if (!r.ok) throw new Error(body && body.error ? body.error : ("HTTP " + r.status));
          return body;
        });
      });
  }
  function showError(e) { $("error").textContent = e ? String(e.message || e) : ""; }

  // ---- Drawing.
  function drawTimeline(h) {
    var svg = $("timeline"), NS = "http://www.w3.org/2000/svg";
    while (svg.firstChild) svg.removeChild(svg.firstChild);
    $("legend").textContent = "";
    if (!h.buckets.length) {
      $("axis-start").textContent = ""; $("axis-end").textContent = ""; $("axis-interval").textContent = "no records";
      return;
    }
    var max = 1;
    h.buckets.forEach(function (b) { var s = 0; b.counts.forEach(function (c) { s += c; }); max = Math.max(max, s); });
    var w = 1000 / h.buckets.length;
    h.buckets.forEach(function (b, i) {
      var y = 100, total = 0;
      b.counts.forEach(function (c, t) {
        if (!c) return;
        total += c;
        var hgt = c / max * 96, r = document.createElementNS(NS, "rect");
        y -= hgt;
        r.setAttribute("x", (i * w + w * 0.08).toFixed(2)); r.setAttribute("width", (w * 0.84).toFixed(2));
        r.setAttribute("y", y.toFixed(2)); r.setAttribute("height", hgt.toFixed(2));
        r.setAttribute("fill", colour(h.types[t])); r.setAttribute("class", "bar");
        r.setAttribute("data-type", h.types[t]); r.setAttribute("data-count", c);
        var title = document.createElementNS(NS, "title");
        title.textContent = localTime(b.start) + ": " + c + " " + typeName(h.types[t]);
        r.appendChild(title);
        r.addEventListener("click", function () {
          var s = Date.parse(b.start) / 1000;
          state.filters.since = localTime(new Date(s * 1000).toISOString());
          state.filters.until = localTime(new Date((s + h.interval - 1) * 1000).toISOString());
          $("f-since").value = state.filters.since; $("f-until").value = state.filters.until;
          state.offset = 0; refresh();
        });
        svg.appendChild(r);
      });
    });
    $("axis-start").textContent = localTime(h.buckets[0].start);
    $("axis-end").textContent = localTime(new Date(Date.parse(h.buckets[h.buckets.length - 1].start) + h.interval * 1000).toISOString());
    $("axis-interval").textContent = h.total + " records, " + interval(h.interval) + " per bar";
    h.types.forEach(function (t) { var s = el("span", typeName(t)); s.style.setProperty("--c", colour(t)); $("legend").appendChild(s); });
  }
  function interval(s) {
    if (s % 86400 === 0) return (s / 86400) + " d";
    if (s % 3600 === 0) return (s / 3600) + " h";
    if (s % 60 === 0) return (s / 60) + " min";
    return s + " s";
  }
  function drawRows(page) {
    var body = $("rows");
    body.textContent = "";
    page.records.forEach(function (r) {
      var tr = document.createElement("tr");
      tr.dataset.record = r.record;
      if (r.record === state.selected) tr.className = "selected";
      tr.appendChild(el("td", localTime(r.time_generated)));
      var t = el("td", typeName(r.type), "type"); t.style.setProperty("--c", colour(r.type)); tr.appendChild(t);
      tr.appendChild(el("td", r.source));
      tr.appendChild(el("td", r.event_code));
      tr.appendChild(el("td", r.record));
      tr.appendChild(r.description_found || !r.strings.length ? el("td", firstLine(r.description), "desc") : included(r.strings));
      tr.addEventListener("click", function () { select(r.record); });
      body.appendChild(tr);
    });
    var end = page.offset + page.records.length;
    $("total").textContent = page.total ? (page.offset + 1) + "\u2013" + end + " of " + page.total : "no matching records";
    $("prev").disabled = page.offset === 0;
    $("next").disabled = end >= page.total;
    document.querySelectorAll("th[data-sort]").forEach(function (th) {
      th.className = th.dataset.sort === state.sort ? "sorted " + state.order : "";
    });
  }
  // No description: the record's own strings, marked as what the event
  // carried (the full sentence saying why is in the detail).
  function included(strings) {
    var td = el("td", null, "desc included");
    td.title = "The following information was included with the event:\n" + strings.join("\n");
    td.appendChild(el("span", "Included with the event:", "mark"));
    td.appendChild(document.createTextNode(" " + strings.map(firstLine).join(" \u00b7 ")));
    return td;
  }
  function hex(data) {
    var lines = [];
    for (var i = 0; i < data.length; i += 32) {
      var chunk = data.slice(i, i + 32), bytes = chunk.match(/../g) || [], ascii = "";
      bytes.forEach(function (b) { var c = parseInt(b, 16); ascii += c >= 32 && c < 127 ? String.fromCharCode(c) : "."; });
      var off = (i / 2).toString(16); while (off.length < 4) off = "0" + off;
      lines.push(off + ": " + bytes.join(" ") + "   " + ascii);
    }
    return lines.join("\n");
  }
  function drawDetail(r) {
    var d = $("detail");
    d.textContent = "";
    var dl = document.createElement("dl");
    function row(k, v) { dl.appendChild(el("dt", k)); dl.appendChild(el("dd", v)); }
    row("Record", r.record);
    row("Time generated", localTime(r.time_generated) + "  (" + r.time_generated + ")");
    row("Time written", localTime(r.time_written) + "  (" + r.time_written + ")");
    row("Type", typeName(r.type));
    row("Source", r.source);
    row("Event ID", r.event_code + " (0x" + ("00000000" + r.event_id.toString(16).toUpperCase()).slice(-8) + ")");
    row("Category", r.category === 0 ? "None" : "(" + r.category + ")");
    row("User", r.user ? (r.user_name ? r.user_name + " (" + r.user + ")" : r.user) : "N/A");
    row("Computer", r.computer);
    d.appendChild(dl);
    d.appendChild(el("h2", "Description"));
    var desc = el("pre", r.description); desc.id = "detail-description"; d.appendChild(desc);
    d.appendChild(el("h2", "Strings (" + r.strings.length + ")"));
    var ol = document.createElement("ol"); ol.id = "detail-strings";
    r.strings.forEach(function (s) { ol.appendChild(el("li", s)); });
    if (!r.strings.length) d.appendChild(el("div", "none", "note"));
    d.appendChild(ol);
    d.appendChild(el("h2", "Data (" + r.data.length / 2 + " bytes)"));
    var data = el("pre", r.data.length ? hex(r.data) : "none"); data.id = "detail-data"; d.appendChild(data);
    d.dataset.record = r.record;
  }
  function select(n) {
    state.selected = n;
    toHash();
    document.querySelectorAll("#rows tr").forEach(function (tr) { tr.className = Number(tr.dataset.record) === n ? "selected" : ""; });
    return api("record", { record: n }).then(drawDetail).catch(showError);
  }

  // ---- Loading.
  var busy = false, again = false;
  function refresh() {
    if (busy) { again = true; return Promise.resolve(); }
    busy = true;
    toHash();
    var p = Promise.all([api("records"), api("histogram")]).then(function (res) {
      showError(null);
      drawRows(res[0]);
      drawTimeline(res[1]);
      if (res[0].generation !== undefined) state.generation = res[0].generation;
      document.body.dataset.generation = state.generation;
      document.body.dataset.loaded = (Number(document.body.dataset.loaded || 0) + 1);
    }).catch(showError);
    return p.then(function () { busy = false; if (again) { again = false; return refresh(); } });
  }
  function loadLogs() {
    return api("logs").then(function (l) {
      var sel = $("log"), keep = state.log;
      sel.textContent = "";
      l.logs.forEach(function (g) { var o = el("option", g.label); o.value = g.name; sel.appendChild(o); });
      sel.value = keep;
      if (sel.value !== keep) { state.log = ""; sel.value = ""; }
      state.logCount = l.logs.length;
      if (l.title) { $("title").textContent = l.title; document.title = l.title; }
    });
  }
  function loadSources() {
    return api("sources").then(function (s) {
      var dl = $("sources");
      dl.textContent = "";
      s.sources.forEach(function (n) { var o = document.createElement("option"); o.value = n; dl.appendChild(o); });
    });
  }
  function readForm() {
    ["source", "type", "id", "since", "until", "q"].forEach(function (k) { state.filters[k] = $("f-" + k).value.trim(); });
    state.offset = 0;
  }
  function writeForm() {
    ["source", "type", "id", "since", "until", "q"].forEach(function (k) { $("f-" + k).value = state.filters[k]; });
  }
  // The address says what is shown (filters, order, log, selection), so
  // that it can be kept, sent and opened again.
  function toHash() {
    var p = [];
    function add(k, v) { if (v !== "" && v !== undefined && v !== null && v !== 0) p.push(encodeURIComponent(k) + "=" + encodeURIComponent(v)); }
    Object.keys(state.filters).forEach(function (k) { add(k, state.filters[k]); });
    if (state.sort !== "time_generated") add("sort", state.sort);
    if (state.order !== "desc") add("order", state.order);
    add("log", state.log);
    add("select", state.selected);
    var hash = p.length ? "#" + p.join("&") : "";
    if (hash !== location.hash && (hash || location.hash)) history.replaceState(null, "", location.pathname + location.search + hash);
  }
  // Filters may be given in the address: #source=...&type=...&q=...
  function fromHash() {
    location.hash.replace(/^#/, "").split("&").forEach(function (kv) {
      var i = kv.indexOf("="); if (i < 0) return;
      var k = decodeURIComponent(kv.slice(0, i)), v = decodeURIComponent(kv.slice(i + 1).replace(/\+/g, " "));
      if (k in state.filters) state.filters[k] = v;
      else if (k === "sort" || k === "order" || k === "log") state[k] = v;
      else if (k === "select") state.selected = Number(v);
    });
    writeForm();
  }
  function poll() {
    api("state").then(function (s) {
      $("live").textContent = s.live ? "live \u2022 " + s.count + " records" : s.count + " records";
      $("live").className = s.live ? "on" : "";
      $("problem").textContent = s.problem ? (s.damaged ? "damaged at byte " + s.damage_offset + ": " : "") + s.problem : "";
      if (s.logs !== state.logCount) loadLogs();
      if (s.generation !== state.generation) { state.generation = s.generation; loadSources(); refresh(); }
    }).catch(function () { $("live").textContent = "server not answering"; $("live").className = ""; })
      .then(function () { setTimeout(poll, 1000); });
  }

  $("filters").addEventListener("submit", function (e) { e.preventDefault(); readForm(); refresh(); });
  $("f-type").addEventListener("change", function () { readForm(); refresh(); });
  $("clear").addEventListener("click", function () {
    Object.keys(state.filters).forEach(function (k) { state.filters[k] = ""; });
    writeForm(); state.offset = 0; refresh();
  });
  $("log").addEventListener("change", function () { state.log = $("log").value; state.offset = 0; state.selected = 0; $("detail").textContent = ""; loadSources(); refresh(); });
  $("prev").addEventListener("click", function () { state.offset = Math.max(0, state.offset - PAGE); refresh(); });
  $("next").addEventListener("click", function () { state.offset += PAGE; refresh(); });
  document.querySelectorAll("th[data-sort]").forEach(function (th) {
    th.addEventListener("click", function () {
      if (state.sort === th.dataset.sort) state.order = state.order === "desc" ? "asc" : "desc";
      else { state.sort = th.dataset.sort; state.order = th.dataset.sort === "source" ? "asc" : "desc"; }
      state.offset = 0; refresh();
    });
  });

  // Up and down move the selection along the list (not while typing in the form).
  document.addEventListener("keydown", function (e) {
    if (e.target && /^(INPUT|SELECT|TEXTAREA)$/.test(e.target.tagName)) return;
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    var rows = Array.from(document.querySelectorAll("#rows tr"));
    if (!rows.length) return;
    var at = rows.findIndex(function (tr) { return Number(tr.dataset.record) === state.selected; });
    var next = at < 0 ? 0 : Math.max(0, Math.min(rows.length - 1, at + (e.key === "ArrowDown" ? 1 : -1)));
    e.preventDefault();
    rows[next].scrollIntoView({ block: "nearest" });
    select(Number(rows[next].dataset.record));
  });

  TYPES.forEach(function (t) { var o = el("option", t.name); o.value = t.key; $("f-type").appendChild(o); });
  fromHash();
  loadLogs().then(loadSources).then(refresh).then(function () {
    if (state.selected) select(state.selected);
    if (local) { $("live").textContent = local.records.length + " records (report)"; document.body.dataset.ready = "1"; }
    else { document.body.dataset.ready = "1"; poll(); }
  }).catch(showError);
})();
