// Requests to the CoAP gateway's HTTP side and the display form of its answers.

export function coapUrl(hostPort, route, path) {
  const segs = [route, ...path.split('/').filter((s) => s !== '')].map(encodeURIComponent);
  return `http://${hostPort}/${segs.join('/')}`;
}

// The gateway's default: this page's host, port 8080.
export function defaultGateway(loc, override) {
  if (override) return override;
  return `${loc.hostname || 'localhost'}:8080`;
}

// The answer's body as a person wants to read it: the gateway wraps a JSON reply in a JSON string
// and an XML reply in <string>; both are unwrapped, and JSON inside is pretty-printed.
export function answerText(contentType, body) {
  const ct = (contentType || '').toLowerCase();
  if (ct.startsWith('application/json')) {
    try {
      const v = JSON.parse(body);
      if (typeof v === 'string') return pretty(v);
      return JSON.stringify(v, null, 2);
    } catch {
      return body;
    }
  }
  if (ct.startsWith('application/xml')) {
    const m = /<string>([\s\S]*)<\/string>\s*$/.exec(body);
    if (m) return unescapeXml(m[1]);
  }
  return body;
}

function pretty(text) {
  const t = text.trim();
  if (t.startsWith('{') || t.startsWith('[')) {
    try {
      return JSON.stringify(JSON.parse(t), null, 2);
    } catch {
      return text;
    }
  }
  return text;
}

function unescapeXml(s) {
  return s.replace(/&(#x[0-9a-fA-F]+|#\d+|amp|lt|gt|quot|apos);/g, (_, e) => {
    if (e === 'amp') return '&';
    if (e === 'lt') return '<';
    if (e === 'gt') return '>';
    if (e === 'quot') return '"';
    if (e === 'apos') return "'";
    return String.fromCodePoint(e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10));
  });
}
