// The page's line to the program. Page code is identical under both shells:
//  - in the window (WebKitGTK) calls go through the script message handler "kv" and the shell
//    delivers events by calling the dispatcher this module installs;
//  - in a browser against the loopback test bridge, calls are POST /bridge/call carrying the token of
//    the page URL (?token=...) in X-Kv-Token, and events arrive as Server-Sent Events from
//    /bridge/events (event name = SSE event type, data = the event's JSON value).
//
// API (ES module):
//   call(method, ...args) -> Promise  resolves with the operation's result (an empty list may arrive
//                                     as null); rejects with the failure {text, kind, field?, fields?}:
//                                     kind is one of the program's error kinds ("cancelled",
//                                     "wrong_password", "invalid_argument", ...; see errors.js), field
//                                     names the argument at fault, and fields, [{field, text}, ...],
//                                     each of them when several were. Branch on kind and field; only
//                                     show text.
//   on(event, fn)         -> function fn(data) runs for every event of that name; returns a function
//                                     that removes fn again.
//   ready()               -> Promise  says that the listeners are in place. The program holds events
//                                     back until then, so call on(...) for every event first, then
//                                     ready() once, before or while making the first calls.
//   isNative()            -> boolean  true inside the program's own window.

const handler = globalThis.webkit?.messageHandlers?.kv;
const listeners = new Map();
let source = null;
let readyPromise = null;

// A failure as calls reject with it; a throw of the transport itself is of kind "other".
function failure(e) {
  if (e && typeof e === "object" && typeof e.text === "string" && typeof e.kind === "string") {
    const out = { text: e.text, kind: e.kind };
    if (typeof e.field === "string") out.field = e.field;
    if (Array.isArray(e.fields)) {
      out.fields = e.fields
        .filter((f) => f && typeof f.field === "string" && typeof f.text === "string")
        .map((f) => ({ field: f.field, text: f.text }));
    }
    return out;
  }
  if (typeof e === "string") return { text: e, kind: "other" };
  if (e && typeof e.message === "string") return { text: e.message, kind: "other" };
  return { text: String(e), kind: "other" };
}

function dispatch(name, data) {
  const fns = listeners.get(name);
  if (!fns) return;
  for (const fn of [...fns]) {
    try {
      fn(data);
    } catch (e) {
      console.error(e);
    }
  }
}

function onServerEvent(ev) {
  let data = null;
  try {
    data = JSON.parse(ev.data);
  } catch {
    return;
  }
  dispatch(ev.type, data);
}

if (handler) {
  // The window calls this with JSON-encoded arguments only.
  Object.defineProperty(globalThis, "__kvDispatch", { value: dispatch });
}

const token = new URLSearchParams(globalThis.location?.search ?? "").get("token") ?? "";

async function nativeCall(method, args) {
  let reply;
  try {
    reply = await handler.postMessage({ method, args });
  } catch (e) {
    throw failure(e);
  }
  if (reply && reply.error) throw failure(reply.error);
  return reply && "result" in reply ? reply.result : null;
}

async function loopbackCall(method, args) {
  let res;
  try {
    res = await fetch("/bridge/call", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Kv-Token": token },
      body: JSON.stringify({ method, args }),
    });
  } catch (e) {
    throw failure(e);
  }
  let body = null;
  try {
    body = await res.json();
  } catch {
    body = null;
  }
  if (body && body.error) throw failure(body.error);
  if (!res.ok) throw failure(`bridge refused the call (status ${res.status})`);
  return body && "result" in body ? body.result : null;
}

export function isNative() {
  return Boolean(handler);
}

export function call(method, ...args) {
  return handler ? nativeCall(method, args) : loopbackCall(method, args);
}

export function on(name, fn) {
  let fns = listeners.get(name);
  if (!fns) {
    fns = new Set();
    listeners.set(name, fns);
    if (source) source.addEventListener(name, onServerEvent);
  }
  fns.add(fn);
  return () => fns.delete(fn);
}

export function ready() {
  if (readyPromise) return readyPromise;
  if (handler) {
    readyPromise = handler.postMessage({ ready: true }).then(() => undefined, (e) => {
      throw failure(e);
    });
    return readyPromise;
  }
  readyPromise = new Promise((resolve) => {
    source = new EventSource(`/bridge/events?token=${encodeURIComponent(token)}`);
    for (const name of listeners.keys()) source.addEventListener(name, onServerEvent);
    // Resolves on the first open; EventSource reconnects by itself after that.
    source.addEventListener("open", () => resolve(), { once: true });
  });
  return readyPromise;
}
