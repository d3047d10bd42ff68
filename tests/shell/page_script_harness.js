// Runs the built page script in small fake pages and checks what a page can observe of it.
//
// Usage: node page_script_harness.js <built script> <ipc key> <app version> <vaskor web origin>
//
// Each scenario evaluates the script in a fresh V8 context whose global object plays `window`,
// with just enough of a DOM for the script: event targets, elements with attributes, styles and
// `closest`, a document with `activeElement`, a location, history, local storage, a clipboard,
// a manual timer clock and a WebKit message handler that records what it is sent. What the fakes
// record is kept outside the page's context, so it never shows up in the reachability checks.
"use strict";

const fs = require("fs");
const vm = require("vm");

const [scriptPath, ipcKey, appVersion, vaskorOrigin] = process.argv.slice(2);
if (!scriptPath || !ipcKey || !appVersion || !vaskorOrigin) {
  console.error("usage: node page_script_harness.js <script> <ipc key> <app version> <web origin>");
  process.exit(2);
}
const pageScript = fs.readFileSync(scriptPath, "utf8");
const vaskorHost = new URL(vaskorOrigin).host;

const ALLOWED = [
  "capture_feedback_screenshot", "keychain_get", "keychain_set", "keychain_delete",
  "set_dock_badge", "open_external_url", "open_native_link", "local_agent_status",
  "local_agent_provider_status", "local_agent_start", "local_agent_upload_file",
  "local_agent_cancel", "local_agent_respond_approval", "local_agent_connect_zelk",
  "local_agent_install", "local_agent_sign_in", "local_course_proposal_start",
  "local_course_proposal_read", "app_update_restart", "open_member_preview", "window_close_answer",
];

// ---------------------------------------------------------------------------------------------
// The fake page. Its classes are defined inside the context so that `instanceof` and the
// built-ins the script captures all belong to the page's own realm.

const FAKE_DOM = String.raw`
class EventTarget {
  constructor() { this.__listeners = []; }
  addEventListener(type, listener, options) {
    const capture = options === true || !!(options && options.capture);
    if (this.__listeners.some((l) => l.type === type && l.listener === listener && l.capture === capture)) return;
    this.__listeners.push({ type, listener, capture });
  }
  removeEventListener(type, listener, options) {
    const capture = options === true || !!(options && options.capture);
    this.__listeners = this.__listeners.filter((l) => !(l.type === type && l.listener === listener && l.capture === capture));
  }
  dispatchEvent(event) {
    if (event.target === null) event.target = this;
    event.currentTarget = this;
    for (const l of this.__listeners.slice()) {
      if (l.type === event.type) l.listener.call(this, event);
    }
    return !event.defaultPrevented;
  }
}
class Event {
  constructor(type, init) {
    this.type = type;
    this.target = null;
    this.currentTarget = null;
    this.defaultPrevented = false;
    this.propagationStopped = false;
    Object.assign(this, init || {});
  }
  preventDefault() { this.defaultPrevented = true; }
  stopPropagation() { this.propagationStopped = true; }
}
class CustomEvent extends Event {}
class CSSStyle {
  constructor() { this.__map = new Map(); }
  setProperty(name, value) { this.__map.set(name, String(value)); }
  getPropertyValue(name) { return this.__map.has(name) ? this.__map.get(name) : ""; }
}
class Node extends EventTarget {
  constructor(nodeType) { super(); this.nodeType = nodeType; this.parentNode = null; this.childNodes = []; }
  get parentElement() { return this.parentNode instanceof Element ? this.parentNode : null; }
  appendChild(child) {
    if (child.parentNode) child.remove();
    child.parentNode = this;
    this.childNodes.push(child);
    return child;
  }
  remove() {
    if (!this.parentNode) return;
    const siblings = this.parentNode.childNodes;
    siblings.splice(siblings.indexOf(this), 1);
    this.parentNode = null;
  }
  contains(other) {
    for (let node = other; node; node = node.parentNode) if (node === this) return true;
    return false;
  }
  get textContent() { return this.childNodes.map((c) => c.textContent).join(""); }
  set textContent(text) { this.childNodes = []; this.appendChild(new Text(String(text))); }
}
Node.TEXT_NODE = 3;
class Text extends Node {
  constructor(data) { super(3); this.data = data; }
  get textContent() { return this.data; }
}
function matchesSimple(element, selector) {
  const m = /^([a-z]*)(?:\[([a-z-]+)(?:="([^"]*)")?\])?$/.exec(selector.trim());
  if (!m) throw new Error("the fake DOM cannot match " + selector);
  if (m[1] && element.tagName.toLowerCase() !== m[1]) return false;
  if (m[2] && !element.hasAttribute(m[2])) return false;
  if (m[3] !== undefined && element.getAttribute(m[2]) !== m[3]) return false;
  return true;
}
class Element extends Node {
  constructor(tagName) { super(1); this.tagName = tagName.toUpperCase(); this.__attributes = new Map(); this.style = new CSSStyle(); }
  setAttribute(name, value) { this.__attributes.set(name, String(value)); }
  getAttribute(name) { return this.__attributes.has(name) ? this.__attributes.get(name) : null; }
  hasAttribute(name) { return this.__attributes.has(name); }
  get id() { return this.getAttribute("id") || ""; }
  set id(value) { this.setAttribute("id", value); }
  get children() { return this.childNodes.filter((c) => c instanceof Element); }
  closest(selectors) {
    const list = selectors.split(",");
    for (let node = this; node instanceof Element; node = node.parentNode) {
      if (list.some((s) => matchesSimple(node, s))) return node;
    }
    return null;
  }
  getBoundingClientRect() {
    const width = this.__width || 0, height = this.__height || 0;
    return { x: 0, y: 0, left: 0, top: 0, width, height, right: width, bottom: height };
  }
  focus() {
    const previous = document.activeElement;
    if (previous === this) return;
    document.activeElement = this;
    if (previous && previous.dispatchEvent) previous.dispatchEvent(new Event("blur"));
    this.dispatchEvent(new Event("focus"));
  }
  click() { this.dispatchEvent(new Event("click")); }
}
class HTMLElement extends Element {
  get isContentEditable() {
    for (let node = this; node instanceof Element; node = node.parentNode) {
      const value = node.getAttribute("contenteditable");
      if (value === "true" || value === "") return true;
      if (value === "false") return false;
    }
    return false;
  }
}
class HTMLInputElement extends HTMLElement {
  get type() {
    const known = ["text", "search", "url", "tel", "email", "password", "number", "date", "datetime-local",
                   "month", "time", "week", "checkbox", "radio", "button", "submit", "file", "range", "color"];
    const value = (this.getAttribute("type") || "").toLowerCase();
    return known.includes(value) ? value : "text";
  }
  get readOnly() { return this.hasAttribute("readonly"); }
  get disabled() { return this.hasAttribute("disabled"); }
}
class HTMLTextAreaElement extends HTMLElement {
  get readOnly() { return this.hasAttribute("readonly"); }
  get disabled() { return this.hasAttribute("disabled"); }
  select() { this.selected = true; }
}
class SVGElement extends Element {}
class Document extends Node {
  constructor() {
    super(9);
    this.documentElement = new HTMLElement("html");
    this.body = new HTMLElement("body");
    this.documentElement.appendChild(this.body);
    this.activeElement = this.body;
    this.copied = [];
  }
  createElement(tag) {
    const name = tag.toLowerCase();
    if (name === "input") return new HTMLInputElement(name);
    if (name === "textarea") return new HTMLTextAreaElement(name);
    return new HTMLElement(name);
  }
  createTextNode(data) { return new Text(data); }
  getElementById(id) {
    const walk = (node) => {
      if (node instanceof Element && node.id === id) return node;
      for (const child of node.childNodes) { const found = walk(child); if (found) return found; }
      return null;
    };
    return walk(this.documentElement);
  }
  execCommand(command) { return command === "copy"; }
}
globalThis.EventTarget = EventTarget;
globalThis.Event = Event;
globalThis.CustomEvent = CustomEvent;
globalThis.Node = Node;
globalThis.Text = Text;
globalThis.Element = Element;
globalThis.HTMLElement = HTMLElement;
globalThis.HTMLInputElement = HTMLInputElement;
globalThis.HTMLTextAreaElement = HTMLTextAreaElement;
globalThis.SVGElement = SVGElement;
globalThis.Document = Document;
globalThis.document = new Document();
globalThis.window = globalThis;
globalThis.self = globalThis;
// The window is an event target too.
globalThis.__listeners = [];
for (const name of ["addEventListener", "removeEventListener", "dispatchEvent"]) {
  globalThis[name] = EventTarget.prototype[name];
}
`;

// Builds a fresh page. `options` chooses the page address, the language, whether the WebKit
// message handler exists and how it answers.
function newPage(options = {}) {
  const record = {
    posted: [],
    reloads: 0,
    navigations: [],
    history: [],
    clipboard: [],
    execCopies: [],
    timers: new Map(),
    now: 0,
    nextTimer: 1,
    storage: new Map(),
  };
  const context = vm.createContext({});
  vm.runInContext(FAKE_DOM, context);
  const win = vm.runInContext("window", context);

  const address = new URL(options.url || vaskorOrigin + "/courses");
  const location = {
    get href() { return address.href; },
    set href(value) { record.navigations.push(String(value)); },
    get protocol() { return address.protocol; },
    get host() { return address.host; },
    get hostname() { return address.hostname; },
    get origin() { return address.origin; },
    get pathname() { return address.pathname; },
    get search() { return address.search; },
    reload() { record.reloads += 1; },
  };
  win.location = location;
  // A browser has these; a bare V8 context does not.
  win.URL = URL;
  win.URLSearchParams = URLSearchParams;
  win.history = { back() { record.history.push("back"); }, forward() { record.history.push("forward"); } };
  win.innerWidth = options.innerWidth || 1000;
  win.innerHeight = options.innerHeight || 800;
  win.navigator = {
    language: options.navigatorLanguage || "en-US",
    clipboard: {
      writeText(text) {
        if (options.clipboardFails) return vm.runInContext("Promise", context).reject(new Error("denied"));
        record.clipboard.push(text);
        return vm.runInContext("Promise", context).resolve();
      },
    },
  };
  win.localStorage = {
    getItem(key) { return record.storage.has(key) ? record.storage.get(key) : null; },
    setItem(key, value) { record.storage.set(key, String(value)); },
  };
  win.getSelection = () => {
    const text = options.selection || "";
    return { isCollapsed: text === "", toString: () => text };
  };
  win.getComputedStyle = () => ({ getPropertyValue: (name) => (options.cssVariables || {})[name] || "" });
  win.setTimeout = (fn, delay) => {
    const id = record.nextTimer++;
    record.timers.set(id, { fn, at: record.now + delay });
    return id;
  };
  win.clearTimeout = (id) => { record.timers.delete(id); };
  if (options.lang) win.document.documentElement.lang = options.lang;
  const originalExec = win.document.execCommand;
  win.document.execCommand = function (command) {
    const area = this.body.childNodes.find((n) => n.tagName === "TEXTAREA");
    record.execCopies.push({ command, text: area ? area.value : null, selected: !!(area && area.selected) });
    return originalExec.call(this, command);
  };

  if (options.ipc !== false) {
    const PagePromise = vm.runInContext("Promise", context);
    const handler = {
      postMessage(text) {
        // The page script sends every call as JSON text.
        if (typeof text !== "string") throw new Error("the call was not sent as JSON text: " + typeof text);
        const message = JSON.parse(text);
        record.posted.push(message);
        // The native side answers with JSON text.
        const answer = options.answer ? options.answer(message) : JSON.stringify({ ok: { echoed: message.cmd } });
        if (answer instanceof Error) return PagePromise.reject(answer);
        return PagePromise.resolve(answer);
      },
    };
    win.webkit = { messageHandlers: { zelkVaskorIpc: handler } };
  }

  const page = {
    context,
    win,
    doc: win.document,
    record,
    run(code) { return vm.runInContext(code, context); },
    inject() { vm.runInContext(pageScript, context, { filename: "page-script.js" }); },
    advance(ms) {
      const until = record.now + ms;
      for (;;) {
        let next = null;
        for (const [id, timer] of record.timers) {
          if (timer.at <= until && (next === null || timer.at < next[1].at)) next = [id, timer];
        }
        if (next === null) break;
        record.timers.delete(next[0]);
        record.now = next[1].at;
        next[1].fn();
      }
      record.now = until;
    },
    element(tag, attributes = {}, parent) {
      const element = win.document.createElement(tag);
      for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, value);
      (parent || win.document.body).appendChild(element);
      return element;
    },
    event(type, init) { return new win.Event(type, init); },
    menu() { return win.document.getElementById("zelk-vaskor-context-menu"); },
    menuLabels() {
      const menu = page.menu();
      if (!menu) return null;
      return menu.children.map((child) =>
        child.getAttribute("role") === "separator" ? "---" : child.children[0].textContent);
    },
    menuItem(label) {
      return page.menu().children.find((c) => c.getAttribute("role") === "menuitem" && c.children[0].textContent === label);
    },
    rightClick(target, x = 100, y = 100) {
      const event = new win.Event("contextmenu", { target, clientX: x, clientY: y });
      win.dispatchEvent(event);
      return event;
    },
  };
  if (options.inject !== false) page.inject();
  return page;
}

// ---------------------------------------------------------------------------------------------
// A tiny runner.

const results = [];
async function check(name, body) {
  try {
    await body();
    results.push({ name, ok: true });
    console.log("ok   " + name);
  } catch (error) {
    results.push({ name, ok: false });
    console.log("FAIL " + name + "\n     " + String((error && error.stack) || error).split("\n").join("\n     "));
  }
}
function assert(condition, message) { if (!condition) throw new Error(message); }
function equal(actual, expected, message) {
  const a = JSON.stringify(actual), e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${message}: expected ${e}, got ${a}`);
}
async function rejectionOf(promise) {
  try {
    const value = await promise;
    throw new Error("expected a rejection, got " + JSON.stringify(value));
  } catch (error) {
    if (error && error.message && error.message.startsWith("expected a rejection")) throw error;
    return error;
  }
}
const flush = () => new Promise((resolve) => setImmediate(resolve));

// ---------------------------------------------------------------------------------------------

async function main() {
  await check("the global has the bridge members in order and is frozen, fixed and hidden", async () => {
    const page = newPage();
    const native = page.win.__ZELK_VASKOR_NATIVE__;
    equal(Object.keys(native), ["version", "nativeTrustVersion", "appVersion", "passkeys", "invoke"], "members");
    equal([native.version, native.nativeTrustVersion, native.appVersion, native.passkeys],
          [20, 1, appVersion, true], "values");
    assert(typeof native.invoke === "function", "invoke is a function");
    assert(Object.isFrozen(native), "the value is frozen");
    const descriptor = Object.getOwnPropertyDescriptor(page.win, "__ZELK_VASKOR_NATIVE__");
    equal([descriptor.writable, descriptor.enumerable, descriptor.configurable], [false, false, false], "descriptor");

    page.run("window.__ZELK_VASKOR_NATIVE__ = { invoke() {} }; delete window.__ZELK_VASKOR_NATIVE__;");
    const strictWrite = page.run(`(() => { "use strict";
      try { window.__ZELK_VASKOR_NATIVE__ = {}; return "written"; } catch (e) { return e.constructor.name; } })()`);
    equal(strictWrite, "TypeError", "a strict assignment throws");
    const redefine = page.run(`(() => { try { Object.defineProperty(window, "__ZELK_VASKOR_NATIVE__", { value: 1 });
      return "redefined"; } catch (e) { return e.constructor.name; } })()`);
    equal(redefine, "TypeError", "redefinition throws");
    page.run("try { window.__ZELK_VASKOR_NATIVE__.invoke = () => 1; } catch (e) {}");
    assert(page.win.__ZELK_VASKOR_NATIVE__ === native, "the same object stays");
    assert(native.invoke === page.run("__ZELK_VASKOR_NATIVE__.invoke"), "invoke stays");
  });

  await check("every whitelisted command reaches the native side with its arguments and the key", async () => {
    const page = newPage();
    const invoke = page.win.__ZELK_VASKOR_NATIVE__.invoke;
    for (const name of ALLOWED) {
      const args = { name };
      const value = await invoke(name, args);
      const message = page.record.posted[page.record.posted.length - 1];
      equal([message.cmd, message.key], [name, ipcKey], name);
      equal(message.args, args, name + ": the arguments are passed unchanged");
      equal(Object.keys(message), ["cmd", "args", "key"], name + ": the envelope holds nothing else");
      equal(value, { echoed: name }, name + ": the ok value is the answer");
    }
    equal(page.record.posted.length, ALLOWED.length, "one message per call");
    await invoke("keychain_get");
    equal(page.record.posted[page.record.posted.length - 1].args, {}, "missing arguments become an empty object");
  });

  await check("other names are refused with the exact text and nothing is posted", async () => {
    const page = newPage();
    const invoke = page.win.__ZELK_VASKOR_NATIVE__.invoke;
    const names = ["keychain_list", "", "KEYCHAIN_GET", "keychain_get ", "toString", "__proto__",
                   "hasOwnProperty", "constructor", undefined, null, 42,
                   { toString: () => "keychain_get" }, ["keychain_get"]];
    for (const name of names) {
      const error = await rejectionOf(invoke(name, {}));
      assert(error instanceof page.run("Error"), JSON.stringify(String(name)) + ": an Error");
      equal(error.message, "Native command is not allowed", String(name));
    }
    equal(page.record.posted.length, 0, "nothing reached the native side");
  });

  await check("the native JSON text settles the promise in its member order; any other reply is invalid", async () => {
    const replies = {
      keychain_get: '{"error":"unsupported Keychain key"}',
      keychain_set: '{"ok":null}',
      keychain_delete: '{"error":"Körningen är redan avslutad"}',
      local_agent_status: '{"ok":{"providers":[],"activeRuns":[],"recoveryRuns":[{"runId":"r","provider":"claude"}]}}',
      set_dock_badge: '{"neither":1}',
      open_native_link: { ok: null },
      app_update_restart: "not json",
      open_external_url: new Error("the shell refused the call"),
    };
    const page = newPage({ answer: (message) => replies[message.cmd] });
    const invoke = page.win.__ZELK_VASKOR_NATIVE__.invoke;
    equal(await rejectionOf(invoke("keychain_get", { key: "x" })), "unsupported Keychain key", "error text");
    equal(await invoke("keychain_set", { key: "zelk_a", value: "" }), null, "ok null");
    equal(await rejectionOf(invoke("keychain_delete", { key: "zelk_a" })), "Körningen är redan avslutad", "error");
    const status = await invoke("local_agent_status", { workspaceKey: "w" });
    equal(JSON.stringify(status), '{"providers":[],"activeRuns":[],"recoveryRuns":[{"runId":"r","provider":"claude"}]}',
          "members in the text's order");
    for (const command of ["set_dock_badge", "open_native_link", "app_update_restart"]) {
      equal((await rejectionOf(invoke(command, {}))).message, "Native IPC returned an invalid reply", command);
    }
    equal((await rejectionOf(invoke("open_external_url", {}))).message, "the shell refused the call", "shell rejection");
  });

  await check("without the message handler every call fails as unavailable", async () => {
    const page = newPage({ ipc: false });
    const invoke = page.win.__ZELK_VASKOR_NATIVE__.invoke;
    equal((await rejectionOf(invoke("keychain_get", { key: "zelk_a" }))).message, "Native IPC is unavailable", "allowed");
    equal((await rejectionOf(invoke("nope"))).message, "Native IPC is unavailable", "not allowed");
  });

  await check("a handler added after injection is not used", async () => {
    const page = newPage({ ipc: false });
    let calls = 0;
    page.win.webkit = { messageHandlers: { zelkVaskorIpc: { postMessage() { calls += 1; return Promise.resolve({ ok: 1 }); } } } };
    await rejectionOf(page.win.__ZELK_VASKOR_NATIVE__.invoke("keychain_get", {}));
    equal(calls, 0, "the late handler was never called");
  });

  await check("a second injection keeps the first global, listeners and key", async () => {
    const page = newPage();
    const native = page.win.__ZELK_VASKOR_NATIVE__;
    const listeners = page.win.__listeners.length;
    page.inject();
    page.run(pageScript.split(ipcKey).join("SECONDKEYSECONDKEY00"));
    assert(page.win.__ZELK_VASKOR_NATIVE__ === native, "the same global");
    equal(page.win.__listeners.length, listeners, "no second set of listeners");
    equal(Object.getOwnPropertyNames(page.win).filter((n) => n.includes("ZELK")), ["__ZELK_VASKOR_NATIVE__"], "one global");
    await native.invoke("keychain_get", { key: "zelk_token" });
    equal(page.record.posted.map((m) => m.key), [ipcKey], "the first key is used");
  });

  await check("page code that replaces built-ins after injection never sees the key", async () => {
    const page = newPage();
    const seen = [];
    page.win.__seen = seen;
    page.run(`
      const originalStringify = JSON.stringify;
      const log = (where, value) => { try { __seen.push(where + ":" + originalStringify(value)); } catch (e) { __seen.push(where); } };
      const originalThen = Promise.prototype.then;
      const originalApply = Reflect.apply;
      Promise.prototype.then = function (a, b) { log("then", this); return originalApply(originalThen, this, [a, b]); };
      Reflect.apply = function (f, self, args) { log("apply", args); return originalApply(f, self, args); };
      Function.prototype.call = function () { log("call", Array.from(arguments)); };
      Function.prototype.apply = function () { log("fapply", Array.from(arguments)); };
      Object.defineProperty(Object.prototype, "key", { set(v) { log("setter", v); }, configurable: true });
      JSON.parse = function (text) { log("parse", text); return {}; };
      JSON.stringify = function (value) { log("stringify", value); return "{}"; };
      Object.defineProperty(Object.prototype, "toJSON", {
        value: function () { __seen.push("toJSON:" + Object.keys(this).map((k) => k + "=" + String(this[k])).join(",")); return 0; },
        configurable: true, writable: true });
      window.Error = function () { log("Error", Array.from(arguments)); };
      window.webkit.messageHandlers.zelkVaskorIpc = { postMessage(m) { log("fake", m); return Promise.resolve({ ok: 0 }); } };
      window.webkit.messageHandlers = {};
      window.webkit = {};
    `);
    const invoke = page.win.__ZELK_VASKOR_NATIVE__.invoke;
    await rejectionOf(invoke("not_a_command"));
    await invoke("keychain_get", { key: "zelk_token" }).then(() => {}, () => {});
    await flush();
    equal(page.record.posted.map((m) => m.key), [ipcKey], "the call went to the original handler");
    assert(!seen.some((entry) => entry.includes(ipcKey)), "the key leaked: " + seen.join(" | "));
    assert(!seen.some((entry) => entry.startsWith("fake")), "the replaced handler was used");
  });

  await check("the key is not reachable from anything the page can see", async () => {
    const page = newPage();
    const native = page.win.__ZELK_VASKOR_NATIVE__;
    const toSource = page.run("Function.prototype.toString");
    assert(!toSource.call(native.invoke).includes(ipcKey), "invoke's source holds the key");
    assert(!page.run("JSON.stringify(window.__ZELK_VASKOR_NATIVE__)").includes(ipcKey), "JSON of the global");

    // Walk every property (own, hidden and symbol-keyed) of everything reachable from the page's
    // global object, including the listeners the script registered, and look at every text and
    // every function's source.
    const seen = new Set();
    const queue = [page.win];
    let visited = 0;
    const offending = [];
    while (queue.length > 0) {
      const value = queue.shift();
      if (value === null || (typeof value !== "object" && typeof value !== "function") || seen.has(value)) continue;
      seen.add(value);
      visited += 1;
      if (typeof value === "function") {
        let source = "";
        try { source = toSource.call(value); } catch (e) { source = ""; }
        if (source.includes(ipcKey)) offending.push("function source: " + source.slice(0, 80));
      }
      let keys = [];
      try { keys = Reflect.ownKeys(value); } catch (e) { keys = []; }
      for (const key of keys) {
        let descriptor;
        try { descriptor = Object.getOwnPropertyDescriptor(value, key); } catch (e) { continue; }
        if (!descriptor) continue;
        for (const item of [descriptor.value, descriptor.get, descriptor.set]) {
          if (typeof item === "string" && item.includes(ipcKey)) offending.push("text at " + String(key));
          if (item !== null && (typeof item === "object" || typeof item === "function")) queue.push(item);
        }
      }
      try { queue.push(Object.getPrototypeOf(value)); } catch (e) { /* a proxy may refuse */ }
    }
    assert(visited > 100, "the walk reached the page's objects");
    equal(offending, [], "places that hold the key");
  });

  await check("Backspace navigates back only from nowhere; text fields keep their Backspace", async () => {
    const page = newPage();
    const cases = [
      { name: "no focused field", build: () => page.doc.body, prevented: true },
      { name: "read-only input", build: () => page.element("input", { type: "text", readonly: "" }), prevented: true },
      { name: "disabled textarea", build: () => page.element("textarea", { disabled: "" }), prevented: true },
      { name: "checkbox", build: () => page.element("input", { type: "checkbox" }), prevented: true },
      { name: "button", build: () => page.element("button"), prevented: true },
      { name: "editable text input", build: () => page.element("input", { type: "text" }), prevented: false },
      { name: "input without a type", build: () => page.element("input"), prevented: false },
      { name: "password input", build: () => page.element("input", { type: "Password" }), prevented: false },
      { name: "date input", build: () => page.element("input", { type: "date" }), prevented: false },
      { name: "textarea", build: () => page.element("textarea"), prevented: false },
      { name: "inside contenteditable", build: () => page.element("span", {}, page.element("div", { contenteditable: "true" })), prevented: false },
    ];
    for (const item of cases) {
      for (const where of ["target", "focus"]) {
        const element = item.build();
        page.doc.activeElement = where === "focus" ? element : page.doc.body;
        const event = page.event("keydown", { key: "Backspace", target: where === "target" ? element : page.doc.body });
        page.win.dispatchEvent(event);
        equal(event.defaultPrevented, item.prevented, `${item.name} (${where})`);
        assert(!event.propagationStopped, item.name + ": the page still receives the key");
      }
    }
    // The first element of the composed path counts (a field inside a shadow root).
    const host = page.element("div");
    const inner = page.doc.createElement("input");
    page.doc.activeElement = host;
    const shadowEvent = page.event("keydown", { key: "Backspace", target: host, composedPath: () => [inner, host] });
    page.win.dispatchEvent(shadowEvent);
    equal(shadowEvent.defaultPrevented, false, "a field in a shadow root");
    page.doc.activeElement = page.doc.body;
    const other = page.event("keydown", { key: "Delete", target: page.doc.body });
    page.win.dispatchEvent(other);
    equal(other.defaultPrevented, false, "other keys are left alone");
  });

  await check("a burst of session changes reloads once, 160 ms after the last", async () => {
    const page = newPage();
    for (let i = 0; i < 3; i += 1) {
      page.win.dispatchEvent(page.event("zelk:native-auth-changed"));
      if (i < 2) page.advance(100);
    }
    page.advance(159);
    equal(page.record.reloads, 0, "no reload before 160 ms have passed");
    page.advance(1);
    equal(page.record.reloads, 1, "one reload");
    page.advance(10000);
    equal(page.record.reloads, 1, "still one reload");
  });

  const sameOriginLink = (page) => {
    const anchor = page.element("a", { href: "/courses/42?tab=1" });
    anchor.appendChild(page.doc.createTextNode("Course 42"));
    return anchor.childNodes[0];
  };

  await check("a right-click on a link's text shows the application's menu with the link items", async () => {
    const page = newPage();
    const event = page.rightClick(sameOriginLink(page));
    assert(event.defaultPrevented, "the default menu is cancelled");
    equal(page.menuLabels(), ["Open", "Open in New Tab", "Open in New Window", "Open in Browser", "Copy Link", "---",
                              "Back", "Forward", "Reload", "---", "Codex…", "Copy Zelk Vaskor Link"], "items");
    const menu = page.menu();
    equal([menu.tagName, menu.getAttribute("role"), menu.getAttribute("aria-label"), menu.style.getPropertyValue("z-index")],
          ["DIV", "menu", "Zelk Vaskor", "2147483647"], "menu element");
    assert(menu.parentNode === page.doc.body, "the menu is in the body");
    const first = page.menuItem("Open");
    assert(page.doc.activeElement === first, "the first item has the focus");
    equal(first.style.getPropertyValue("background"), "#2F5FE0", "the focused item has the default accent");
    const copy = page.menuItem("Copy Link");
    equal([copy.children[1].textContent, copy.children[1].getAttribute("aria-hidden")], ["⌘C", "true"], "shortcut hint");

    page.menuItem("Open in New Tab").click();
    assert(page.menu() === null, "a click removes the menu");
    await flush();
    const message = page.record.posted[0];
    equal([message.cmd, message.args, message.key],
          ["open_native_link", { url: vaskorOrigin + "/courses/42?tab=1", inTab: true }, ipcKey], "new tab");

    page.rightClick(sameOriginLink(page));
    page.menuItem("Open in New Window").click();
    page.rightClick(sameOriginLink(page));
    page.menuItem("Open in Browser").click();
    await flush();
    equal(page.record.posted.slice(1).map((m) => [m.cmd, m.args]),
          [["open_native_link", { url: vaskorOrigin + "/courses/42?tab=1", inTab: false }],
           ["open_external_url", { url: vaskorOrigin + "/courses/42?tab=1" }]], "window and browser");
    page.rightClick(sameOriginLink(page));
    page.menuItem("Open").click();
    equal(page.record.navigations, [vaskorOrigin + "/courses/42?tab=1"], "Open navigates this page");
    page.rightClick(page.doc.body);
    page.menuItem("Back").click();
    page.rightClick(page.doc.body);
    page.menuItem("Reload").click();
    equal([page.record.history, page.record.reloads], [["back"], 1], "back and reload");
  });

  await check("which link items show depends on the link", async () => {
    const cases = [
      { href: "https://elsewhere.example/a", items: ["Open", "Open in Browser", "Copy Link", "---"] },
      { href: "mailto:someone@example.com", items: [] },
      { href: "http://[::1", items: [] },
    ];
    for (const item of cases) {
      const page = newPage();
      page.rightClick(page.element("a", { href: item.href }));
      equal(page.menuLabels().slice(0, item.items.length), item.items, item.href);
      equal(page.menuLabels().length, item.items.length + 6, item.href + ": total");
    }
  });

  await check("text fields and selected text keep the system menu", async () => {
    const cases = [
      { name: "input", build: (page) => page.element("input") },
      { name: "textarea", build: (page) => page.element("textarea") },
      { name: "inside contenteditable", build: (page) => page.element("b", {}, page.element("div", { contenteditable: "true" })) },
      { name: "selected word", selection: "  word ", build: (page) => sameOriginLink(page) },
    ];
    for (const item of cases) {
      const page = newPage({ selection: item.selection });
      const event = page.rightClick(item.build(page));
      assert(!event.defaultPrevented, item.name + ": the system menu stays");
      assert(page.menu() === null, item.name + ": no menu");
    }
    const blank = newPage({ selection: "   " });
    assert(blank.rightClick(blank.doc.body).defaultPrevented, "a blank selection does not count");
  });

  await check("Swedish pages get Swedish labels and the stored agent name", async () => {
    const page = newPage({ lang: "sv-SE" });
    page.record.storage.set("zelk_local_agent_provider", "claude");
    page.rightClick(sameOriginLink(page));
    equal(page.menuLabels(), ["Öppna", "Öppna i ny flik", "Öppna i nytt fönster", "Öppna i webbläsaren", "Kopiera länk",
                              "---", "Tillbaka", "Framåt", "Uppdatera", "---", "Claude…", "Kopiera Zelk Vaskor-länk"], "labels");
    const browserSwedish = newPage({ navigatorLanguage: "SV" });
    browserSwedish.rightClick(browserSwedish.doc.body);
    equal(browserSwedish.menuLabels()[0], "Tillbaka", "the browser's language counts when the page has none");

    let opened = 0;
    page.win.addEventListener("zelk:open-local-agent", () => { opened += 1; });
    page.menuItem("Claude…").click();
    equal([page.record.storage.get("zelk_assistant_mode"), opened], ["local", 1], "the agent item");
  });

  await check("the app link follows the page address and its draft session", async () => {
    const page_id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    const draft = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
    const cases = [
      { url: vaskorOrigin + "/courses/1?x=2", link: "zelkvaskor://open?path=%2Fcourses%2F1" },
      { url: `${vaskorOrigin}/content/pages/${page_id}/edit`, link: `zelkvaskor://open?path=%2Fcontent%2Fpages%2F${page_id}%2Fedit` },
      { url: `${vaskorOrigin}/content/pages/${page_id}/edit?draft_session_id=${draft}`,
        link: `zelkvaskor://open?path=%2Fcontent%2Fpages%2F${page_id}%2Fedit%3Fdraft_session_id%3D${draft.toLowerCase()}` },
      { url: `${vaskorOrigin}/content/pages/${page_id}/edit?draft_session_id=${draft}&draft_session_id=${draft}`, link: null },
      { url: `${vaskorOrigin}/content/pages/${page_id}/edit?draft_session_id=7c9e6679-7425-60de-944b-e07fc1f90ae7`, link: null },
      { url: `${vaskorOrigin}/content/pages/${page_id}/edit?draft_session_id=7c9e6679-7425-40de-c44b-e07fc1f90ae7`, link: null },
      { url: `${vaskorOrigin}/content/pages/${page_id}/edit?draft_session_id=nope`, link: null },
      { url: `${vaskorOrigin}/content/pages/not-a-uuid/edit?draft_session_id=nope`,
        link: "zelkvaskor://open?path=%2Fcontent%2Fpages%2Fnot-a-uuid%2Fedit" },
      { url: `http://${vaskorHost}/courses`, link: null },
      { url: "https://elsewhere.example/courses", link: null },
    ];
    for (const item of cases) {
      const page = newPage({ url: item.url });
      page.rightClick(page.doc.body);
      const labels = page.menuLabels();
      const shown = labels[labels.length - 1] === "Copy Zelk Vaskor Link";
      equal(shown, item.link !== null, item.url + ": item shown");
      if (shown) {
        page.menuItem("Copy Zelk Vaskor Link").click();
        await flush();
        equal(page.record.clipboard, [item.link], item.url);
      }
    }
  });

  await check("copying falls back to a hidden text area when the clipboard refuses", async () => {
    const page = newPage({ clipboardFails: true });
    page.rightClick(sameOriginLink(page));
    page.menuItem("Copy Link").click();
    await flush();
    await flush();
    equal(page.record.execCopies, [{ command: "copy", text: vaskorOrigin + "/courses/42?tab=1", selected: true }], "copy command");
    assert(!page.doc.body.childNodes.some((n) => n.tagName === "TEXTAREA"), "the text area is removed");
  });

  await check("the menu stays 8 pixels inside the viewport", async () => {
    const cases = [
      { at: [995, 795], expected: ["744px", "492px"] },
      { at: [2, 3], expected: ["8px", "8px"] },
      { at: [300, 200], expected: ["300px", "200px"] },
    ];
    for (const item of cases) {
      const page = newPage();
      // The fake layout gives every new div the menu's measured size.
      const create = page.doc.createElement.bind(page.doc);
      page.doc.createElement = (tag) => { const e = create(tag); e.__width = 248; e.__height = 300; return e; };
      page.rightClick(page.doc.body, ...item.at);
      const style = page.menu().style;
      equal([style.getPropertyValue("left"), style.getPropertyValue("top")], item.expected, item.at.join(","));
    }
  });

  await check("the menu answers keys and goes away on outside pointer, blur, scroll and a new menu", async () => {
    const page = newPage({ cssVariables: { "--color-primary": "  #123456 " } });
    page.rightClick(page.doc.body);
    const items = page.menu().children.filter((c) => c.getAttribute("role") === "menuitem");
    const key = (name) => { const e = page.event("keydown", { key: name }); page.menu().dispatchEvent(e); return e; };
    assert(page.doc.activeElement === items[0], "first item focused");
    equal(items[0].style.getPropertyValue("background"), "#123456", "the page's accent, trimmed");
    assert(key("ArrowUp").defaultPrevented, "ArrowUp is taken");
    assert(page.doc.activeElement === items[items.length - 1], "ArrowUp wraps to the last item");
    equal([items[0].style.getPropertyValue("background"), items[0].style.getPropertyValue("color")],
          ["transparent", "inherit"], "blur restores the item");
    key("ArrowDown");
    assert(page.doc.activeElement === items[0], "ArrowDown wraps to the first item");
    key("Escape");
    assert(page.menu() === null, "Escape removes the menu");

    page.rightClick(page.doc.body);
    page.rightClick(page.doc.body);
    equal(page.doc.body.children.filter((c) => c.id === "zelk-vaskor-context-menu").length, 1, "at most one menu");
    const inside = page.menu().children[0];
    page.win.dispatchEvent(page.event("pointerdown", { target: inside }));
    assert(page.menu() !== null, "a pointer-down inside keeps it");
    page.win.dispatchEvent(page.event("pointerdown", { target: page.doc.body }));
    assert(page.menu() === null, "a pointer-down outside removes it");
    for (const type of ["blur", "scroll"]) {
      page.rightClick(page.doc.body);
      page.win.dispatchEvent(page.event(type));
      assert(page.menu() === null, type + " removes it");
    }
  });

  const failed = results.filter((r) => !r.ok).length;
  console.log(failed === 0 ? `page script harness: all ${results.length} checks hold`
                          : `page script harness: ${failed} of ${results.length} checks broken`);
  process.exit(failed === 0 ? 0 : 1);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
