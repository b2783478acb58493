// Route filter of the monitor: patterns separated by commas or blanks; a pattern matches a route
// equal to it, or, ending in "*", every route that starts with what stands before the "*"
// ("1.*" matches 1.2 and 1.3.4 but not 12). A leading "!" excludes instead.

export function parseRouteFilter(text) {
  const include = [];
  const exclude = [];
  for (const raw of text.split(/[\s,]+/)) {
    if (!raw) continue;
    const neg = raw.startsWith('!');
    const p = neg ? raw.slice(1) : raw;
    if (!p) continue;
    (neg ? exclude : include).push(p);
  }
  return { include, exclude };
}

function matches(pattern, route) {
  if (pattern === '*') return true;
  if (pattern.endsWith('*')) return route.startsWith(pattern.slice(0, -1));
  return route === pattern;
}

export function routeMatches(filter, route) {
  if (filter.exclude.some((p) => matches(p, route))) return false;
  return filter.include.length === 0 || filter.include.some((p) => matches(p, route));
}
