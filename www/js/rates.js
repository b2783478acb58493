// Message rates per route over a sliding window of whole seconds.

export class RateMeter {
  constructor(windowSeconds = 5) {
    this.window = windowSeconds;
    this.routes = new Map();
  }

  // Counts one message of `label` on `route` at time `ms`.
  add(route, label, ms) {
    const sec = Math.floor(ms / 1000);
    let r = this.routes.get(route);
    if (!r) {
      r = { total: 0, buckets: new Map(), labels: new Map(), last: 0 };
      this.routes.set(route, r);
    }
    r.total++;
    r.last = ms;
    r.labels.set(label, (r.labels.get(label) ?? 0) + 1);
    r.buckets.set(sec, (r.buckets.get(sec) ?? 0) + 1);
    for (const k of r.buckets.keys()) if (k <= sec - this.window - 1) r.buckets.delete(k);
  }

  // Messages per second over the last full window seconds before `ms` (the running second is not
  // counted, so a steady source shows a steady rate).
  rate(route, ms) {
    const r = this.routes.get(route);
    if (!r) return 0;
    const now = Math.floor(ms / 1000);
    let n = 0;
    for (const [k, c] of r.buckets) if (k < now && k >= now - this.window) n += c;
    return n / this.window;
  }

  // Rows { route, rate, total, labels, last } for every route seen.
  snapshot(ms) {
    return [...this.routes].map(([route, r]) => ({
      route,
      rate: this.rate(route, ms),
      total: r.total,
      labels: [...r.labels.keys()],
      last: r.last,
    }));
  }

  totalRate(ms) {
    let s = 0;
    for (const route of this.routes.keys()) s += this.rate(route, ms);
    return s;
  }

  clear() {
    this.routes.clear();
  }
}
