// A WebSocket that reconnects after a loss, with a capped backoff that resets once connected.

const MIN_DELAY = 500;
const MAX_DELAY = 10000;

export class LiveSocket {
  // onMessage(data: string | ArrayBuffer), onState(state: 'connecting'|'open'|'closed', detail).
  constructor(url, { onMessage, onState, reconnect = true }) {
    this.url = url;
    this.onMessage = onMessage;
    this.onState = onState ?? (() => {});
    this.reconnect = reconnect;
    this.delay = MIN_DELAY;
    this.ws = null;
    this.timer = null;
    this.stopped = false;
    this.connect();
  }

  connect() {
    this.onState('connecting', this.url);
    const ws = new WebSocket(this.url);
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onopen = () => {
      this.delay = MIN_DELAY;
      this.onState('open', this.url);
    };
    ws.onmessage = (ev) => this.onMessage(ev.data);
    ws.onclose = (ev) => {
      if (this.ws !== ws) return;
      this.ws = null;
      const why = ev.code === 1006 ? 'connection lost' : `closed (${ev.code}${ev.reason ? ` ${ev.reason}` : ''})`;
      if (this.stopped || !this.reconnect) {
        this.onState('closed', why);
        return;
      }
      this.onState('closed', `${why}, retrying in ${(this.delay / 1000).toFixed(1)} s`);
      this.timer = setTimeout(() => this.connect(), this.delay);
      this.delay = Math.min(this.delay * 2, MAX_DELAY);
    };
  }

  get open() {
    return this.ws !== null && this.ws.readyState === WebSocket.OPEN;
  }

  // Sends a string as a text message or bytes as a binary message; false when not connected.
  send(message) {
    if (!this.open) return false;
    this.ws.send(message);
    return true;
  }

  close() {
    this.stopped = true;
    clearTimeout(this.timer);
    if (this.ws) this.ws.close(1000);
  }
}
