// The page side of the command channel, put into every page of the
// application by the shell before the page's own scripts run. It is the only
// thing that talks to the shell's script message handler "vellox"; pages use
// window.__velloxBridge. Everything it needs from the page's globals is taken
// here, before any page script could replace it.
(function () {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.vellox;
  if (!channel || window.__velloxBridge) return;

  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const toBase64 = window.btoa.bind(window);
  const fromCharCode = String.fromCharCode;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const ArrayFrom = Array.from;
  const Bytes = Uint8Array;
  const Buffer = ArrayBuffer;
  const reportLater = window.setTimeout.bind(window);

  let nextId = 1;

  function bytesToBase64(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return toBase64(text);
  }

  // Answers come back as JSON text {"ok": boolean, "value": ...}: the error
  // value (a record, a decoding text or a refusal text) arrives unchanged.
  function settle(answer) {
    if (typeof answer !== "string") throw "The shell gave no answer";
    const reply = parse(answer);
    if (reply.ok === true) return reply.value;
    throw reply.value;
  }

  function invoke(command, payload) {
    let body = payload === undefined ? {} : payload;
    if (body instanceof Bytes) body = { $bytes: bytesToBase64(body) };
    else if (body instanceof Buffer) body = { $bytes: bytesToBase64(new Bytes(body)) };
    let sent;
    try {
      sent = post(stringify({ id: nextId++, command: String(command), payload: body }));
    } catch (error) {
      // A payload that JSON cannot carry (a cycle, a BigInt) fails like any
      // other call: as a rejection, never as a throw.
      return Promise.reject(String(error && error.message ? error.message : error));
    }
    return sent.then(settle);
  }

  // event name -> list of {handler}; an entry per subscription, so the same
  // function may be registered twice and removed once.
  const listeners = new Map();

  function removeEntry(event, entry) {
    const list = listeners.get(event);
    if (!list) return;
    const at = list.indexOf(entry);
    if (at >= 0) list.splice(at, 1);
    if (list.length === 0) listeners.delete(event);
  }

  // The handler is in place before the shell confirms, so nothing sent in
  // between is lost; a refusal takes it out again. The shell delivers events
  // only to windows that may listen.
  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== "function") return Promise.reject("listen: the handler must be a function");
    const entry = { handler };
    let list = listeners.get(name);
    if (!list) listeners.set(name, (list = []));
    list.push(entry);
    return invoke("event:listen", { event: name }).then(
      () => {
        let active = true;
        return function unlisten() {
          if (!active) return Promise.resolve();
          active = false;
          removeEntry(name, entry);
          return invoke("event:unlisten", { event: name }).then(
            () => undefined,
            () => undefined,
          );
        };
      },
      (error) => {
        removeEntry(name, entry);
        throw error;
      },
    );
  }

  // Called by the shell with the payload as JSON text, passed as an argument.
  function deliver(event, payloadText) {
    const list = listeners.get(event);
    if (!list) return;
    let payload;
    try {
      payload = parse(payloadText);
    } catch (error) {
      return;
    }
    for (const entry of ArrayFrom(list)) {
      try {
        entry.handler(payload);
      } catch (error) {
        // One failing handler must not keep the event from the others; the
        // error still shows in the console.
        reportLater(() => {
          throw error;
        });
      }
    }
  }

  function dialog(options) {
    return invoke("dialog:open", options === undefined || options === null ? {} : options);
  }

  function startDragging() {
    return invoke("window:start_dragging", {}).then(() => undefined);
  }

  const bridge = freeze({
    invoke,
    listen,
    dialog,
    startDragging,
    __deliver: deliver,
  });
  defineProperty(window, "__velloxBridge", {
    value: bridge,
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
