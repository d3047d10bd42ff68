(function () {
  "use strict";

  // The key that proves to the native side that a message comes from this script. It lives only
  // in this closure: no object the page can reach holds it, and no function the page can reach
  // has it in its source text (a function's source shows variable names, never their values).
  var ipcKey = "__ZELK_IPC_KEY__";

  // A second injection into the same page leaves the first installation alone: one global, one
  // set of listeners. The `in` test cannot be intercepted by the page, and returning here before
  // anything else runs means a page that tampered with the built-ins meanwhile learns nothing
  // about the second copy of the key.
  if ("__ZELK_VASKOR_NATIVE__" in window) {
    return;
  }

  // Everything the bridge path calls is captured now, while the globals are still the browser's
  // own. A page that later replaces window.webkit, Promise.prototype.then, Reflect.apply,
  // Function.prototype.call, JSON.parse, JSON.stringify or Error cannot intercept a message (and
  // with it the key) or forge a reply, because the script never looks those names up again.
  var win = window;
  var doc = document;
  var apply = Reflect.apply;
  var hasOwn = Object.prototype.hasOwnProperty;
  var objectKeys = Object.keys;
  var objectCreate = Object.create;
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;
  var PromiseCtor = Promise;
  var promiseThen = Promise.prototype.then;
  var ErrorCtor = Error;
  var jsonParse = JSON.parse;
  var jsonStringify = JSON.stringify;
  var VASKOR_WEB_ORIGIN = "__ZELK_VASKOR_WEB_ORIGIN__";

  var allowedCommands = objectCreate(null);
  [
    "capture_feedback_screenshot",
    "keychain_get",
    "keychain_set",
    "keychain_delete",
    "set_dock_badge",
    "open_external_url",
    "open_native_link",
    "local_agent_status",
    "local_agent_provider_status",
    "local_agent_start",
    "local_agent_upload_file",
    "local_agent_cancel",
    "local_agent_respond_approval",
    "local_agent_connect_zelk",
    "local_agent_install",
    "local_agent_sign_in",
    "local_course_proposal_start",
    "local_course_proposal_read",
    "app_update_restart",
    "open_member_preview",
    "window_close_answer"
  ].forEach(function (name) {
    allowedCommands[name] = true;
  });
  freeze(allowedCommands);

  // The shell's IPC function, read once. It is missing when the webview has no message handler
  // for this script (then every call fails with "Native IPC is unavailable").
  var ipcHandler = null;
  var ipcPost = null;
  try {
    var handlers = win.webkit && win.webkit.messageHandlers;
    var handler = handlers && handlers.zelkVaskorIpc;
    if (handler && typeof handler.postMessage === "function") {
      ipcHandler = handler;
      ipcPost = handler.postMessage;
    }
  } catch (ignored) {
    ipcHandler = null;
    ipcPost = null;
  }

  function rejected(message) {
    return new PromiseCtor(function (resolve, reject) {
      reject(new ErrorCtor(message));
    });
  }

  // The native side answers with the JSON text of {"ok": value} or {"error": value}. It is parsed
  // here, so the page sees an answer's members in the order the native side wrote them.
  function settle(reply, resolve, reject) {
    var parsed = null;
    if (typeof reply === "string") {
      try {
        parsed = jsonParse(reply);
      } catch (ignored) {
        parsed = null;
      }
    }
    if (parsed !== null && typeof parsed === "object") {
      if (apply(hasOwn, parsed, ["error"])) {
        reject(parsed.error);
        return;
      }
      if (apply(hasOwn, parsed, ["ok"])) {
        resolve(parsed.ok);
        return;
      }
    }
    reject(new ErrorCtor("Native IPC returned an invalid reply"));
  }

  // Sends one call to the native side, without the whitelist; the caller has checked the name.
  function callNative(command, args) {
    return new PromiseCtor(function (resolve, reject) {
      if (ipcPost === null) {
        reject(new ErrorCtor("Native IPC is unavailable"));
        return;
      }
      // The call goes as JSON text, which crosses to the native side faster than an object. The
      // envelope has no prototype, so no toJSON a page puts on Object.prototype ever sees the key.
      var envelope = objectCreate(null);
      envelope.cmd = command;
      envelope.args = args;
      envelope.key = ipcKey;
      var pending = apply(ipcPost, ipcHandler, [apply(jsonStringify, null, [envelope])]);
      try {
        apply(promiseThen, pending, [function (reply) { settle(reply, resolve, reject); }, reject]);
      } catch (ignored) {
        // A handler registered without a reply answers nothing; settle the call all the same.
        reject(new ErrorCtor("Native IPC is unavailable"));
      }
    });
  }

  // Calls from the context menu: a failure has nowhere to be shown, so it is dropped.
  function callNativeQuietly(command, args) {
    try {
      apply(promiseThen, callNative(command, args), [undefined, function () {}]);
    } catch (ignored) {
      // Nothing to report.
    }
  }

  function invoke(command, args) {
    if (args === undefined) {
      args = {};
    }
    if (ipcPost === null) {
      return rejected("Native IPC is unavailable");
    }
    if (typeof command !== "string" || allowedCommands[command] !== true) {
      return rejected("Native command is not allowed");
    }
    return callNative(command, args);
  }

  defineProperty(win, "__ZELK_VASKOR_NATIVE__", {
    value: freeze({
      version: 20,
      nativeTrustVersion: 1,
      appVersion: "__ZELK_APP_VERSION__",
      passkeys: true,
      invoke: invoke
    }),
    configurable: false,
    enumerable: false,
    writable: false
  });

  // Backspace: WebKit navigates back on Backspace outside text fields, which would throw away the
  // page's state. The default action is cancelled there; the page still sees the key.
  var HTMLElementCtor = win.HTMLElement;
  var HTMLInputElementCtor = win.HTMLInputElement;
  var HTMLTextAreaElementCtor = win.HTMLTextAreaElement;
  var textInputTypes = objectCreate(null);
  ["", "text", "search", "url", "tel", "email", "password", "number", "date", "datetime-local",
   "month", "time", "week"].forEach(function (type) {
    textInputTypes[type] = true;
  });

  function editsText(element) {
    if (!element || typeof element !== "object") {
      return false;
    }
    if (typeof HTMLTextAreaElementCtor === "function" && element instanceof HTMLTextAreaElementCtor) {
      return !element.readOnly && !element.disabled;
    }
    if (typeof HTMLInputElementCtor === "function" && element instanceof HTMLInputElementCtor) {
      var type = String(element.type || "").toLowerCase();
      return textInputTypes[type] === true && !element.readOnly && !element.disabled;
    }
    if (typeof HTMLElementCtor === "function" && element instanceof HTMLElementCtor) {
      return element.isContentEditable === true;
    }
    return false;
  }

  win.addEventListener("keydown", function (event) {
    if (event.key !== "Backspace") {
      return;
    }
    var path = typeof event.composedPath === "function" ? event.composedPath() : null;
    var first = path && path.length > 0 ? path[0] : event.target;
    if (editsText(first) || editsText(doc.activeElement)) {
      return;
    }
    event.preventDefault();
  }, true);

  // Another window changed the session tokens: reload once the burst of announcements is over.
  var reloadTimer = null;
  win.addEventListener("zelk:native-auth-changed", function () {
    if (reloadTimer !== null) {
      win.clearTimeout(reloadTimer);
    }
    reloadTimer = win.setTimeout(function () {
      reloadTimer = null;
      win.location.reload();
    }, 160);
  });

  // The application's own context menu.
  var MENU_ID = "zelk-vaskor-context-menu";
  var LABELS = {
    en: {
      open: "Open",
      openInNewTab: "Open in New Tab",
      openInNewWindow: "Open in New Window",
      openInBrowser: "Open in Browser",
      copyLink: "Copy Link",
      back: "Back",
      forward: "Forward",
      reload: "Reload",
      copyAppLink: "Copy Zelk Vaskor Link"
    },
    sv: {
      open: "Öppna",
      openInNewTab: "Öppna i ny flik",
      openInNewWindow: "Öppna i nytt fönster",
      openInBrowser: "Öppna i webbläsaren",
      copyLink: "Kopiera länk",
      back: "Tillbaka",
      forward: "Framåt",
      reload: "Uppdatera",
      copyAppLink: "Kopiera Zelk Vaskor-länk"
    }
  };
  var SEPARATOR = { separator: true };
  var PAGE_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
  var DRAFT_SESSION_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

  var openMenu = null;
  var openMenuItems = [];

  function setStyles(element, styles) {
    objectKeys(styles).forEach(function (name) {
      element.style.setProperty(name, styles[name]);
    });
  }

  function removeMenu() {
    if (openMenu === null) {
      return;
    }
    var menu = openMenu;
    openMenu = null;
    openMenuItems = [];
    menu.remove();
  }

  function hasTextSelection() {
    var selection = typeof win.getSelection === "function" ? win.getSelection() : null;
    return !!selection && !selection.isCollapsed && String(selection).trim() !== "";
  }

  function prefersSwedish() {
    var root = doc.documentElement;
    var language = (root && root.lang) || (win.navigator && win.navigator.language) || "";
    return String(language).toLowerCase().indexOf("sv") === 0;
  }

  function nearestLink(target) {
    if (!target || typeof target.closest !== "function") {
      return null;
    }
    var anchor = target.closest("a[href]");
    if (!anchor) {
      return null;
    }
    try {
      return new URL(anchor.getAttribute("href"), win.location.href);
    } catch (ignored) {
      return null;
    }
  }

  function storedAgentProvider() {
    try {
      return win.localStorage.getItem("zelk_local_agent_provider");
    } catch (ignored) {
      return null;
    }
  }

  function vaskorWebHost() {
    try {
      return new URL(VASKOR_WEB_ORIGIN).hostname;
    } catch (ignored) {
      return null;
    }
  }

  // The zelkvaskor:// link that opens the current page in the application, or null when the page
  // is not on the Vaskor web host or names a draft session that cannot be trusted.
  function currentAppLink() {
    var location = win.location;
    var host = vaskorWebHost();
    if (location.protocol !== "https:" || host === null || location.hostname !== host) {
      return null;
    }
    var path = location.pathname;
    var segments = path.split("/");
    if (segments.length === 5 && segments[0] === "" && segments[1] === "content" &&
        segments[2] === "pages" && PAGE_UUID.test(segments[3]) && segments[4] === "edit") {
      var drafts = new URLSearchParams(location.search).getAll("draft_session_id");
      if (drafts.length > 0) {
        if (drafts.length !== 1 || !DRAFT_SESSION_UUID.test(drafts[0])) {
          return null;
        }
        path += "?draft_session_id=" + drafts[0].toLowerCase();
      }
    }
    return "zelkvaskor://open?path=" + encodeURIComponent(path);
  }

  function copyText(text) {
    function copyThroughTextArea() {
      try {
        var area = doc.createElement("textarea");
        area.value = text;
        area.setAttribute("aria-hidden", "true");
        setStyles(area, { position: "fixed", top: "0", left: "0", opacity: "0" });
        (doc.body || doc.documentElement).appendChild(area);
        area.select();
        try {
          doc.execCommand("copy");
        } finally {
          area.remove();
        }
      } catch (ignored) {
        // Nothing else can copy the text.
      }
    }
    try {
      var clipboard = win.navigator && win.navigator.clipboard;
      if (!clipboard || typeof clipboard.writeText !== "function") {
        copyThroughTextArea();
        return;
      }
      clipboard.writeText(text).then(undefined, copyThroughTextArea);
    } catch (ignored) {
      copyThroughTextArea();
    }
  }

  function accentColour() {
    try {
      var value = win.getComputedStyle(doc.documentElement).getPropertyValue("--color-primary");
      value = String(value || "").trim();
      return value !== "" ? value : "#2F5FE0";
    } catch (ignored) {
      return "#2F5FE0";
    }
  }

  function paint(button, highlighted) {
    if (highlighted) {
      setStyles(button, { background: accentColour(), color: "white" });
    } else {
      setStyles(button, { background: "transparent", color: "inherit" });
    }
  }

  function focusItem(button) {
    button.focus({ preventScroll: true });
  }

  function buildItem(entry) {
    if (entry.separator) {
      var separator = doc.createElement("div");
      separator.setAttribute("role", "separator");
      setStyles(separator, {
        height: "1px",
        margin: "5px 7px",
        background: "color-mix(in srgb, CanvasText 13%, transparent)"
      });
      return separator;
    }
    var button = doc.createElement("button");
    button.setAttribute("type", "button");
    button.setAttribute("role", "menuitem");
    setStyles(button, {
      display: "flex",
      "flex-direction": "row",
      width: "100%",
      "min-height": "30px",
      "align-items": "center",
      "justify-content": "space-between",
      gap: "18px",
      border: "none",
      "border-radius": "7px",
      padding: "5px 9px",
      background: "transparent",
      color: "inherit",
      font: "inherit",
      "text-align": "left",
      cursor: "default"
    });
    var label = doc.createElement("span");
    label.textContent = entry.label;
    button.appendChild(label);
    if (entry.hint) {
      var hint = doc.createElement("span");
      hint.setAttribute("aria-hidden", "true");
      hint.textContent = entry.hint;
      setStyles(hint, {
        color: "color-mix(in srgb, CanvasText 48%, transparent)",
        "font-size": "12px"
      });
      button.appendChild(hint);
    }
    button.addEventListener("click", function (event) {
      event.stopPropagation();
      removeMenu();
      entry.action();
    });
    button.addEventListener("mouseenter", function () { paint(button, true); });
    button.addEventListener("focus", function () { paint(button, true); });
    button.addEventListener("mouseleave", function () { paint(button, false); });
    button.addEventListener("blur", function () { paint(button, false); });
    return button;
  }

  function onMenuKeyDown(event) {
    if (event.key === "Escape") {
      removeMenu();
      return;
    }
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") {
      return;
    }
    event.preventDefault();
    var count = openMenuItems.length;
    if (count === 0) {
      return;
    }
    var current = openMenuItems.indexOf(doc.activeElement);
    var next;
    if (event.key === "ArrowDown") {
      next = current < 0 ? 0 : (current + 1) % count;
    } else {
      next = current < 0 ? count - 1 : (current - 1 + count) % count;
    }
    focusItem(openMenuItems[next]);
  }

  function menuEntries(link) {
    var labels = prefersSwedish() ? LABELS.sv : LABELS.en;
    var entries = [];
    if (link && (link.protocol === "http:" || link.protocol === "https:")) {
      var href = link.href;
      entries.push({ label: labels.open, action: function () { win.location.href = href; } });
      if (link.origin === win.location.origin) {
        entries.push({ label: labels.openInNewTab, action: function () {
          callNativeQuietly("open_native_link", { url: href, inTab: true });
        } });
        entries.push({ label: labels.openInNewWindow, action: function () {
          callNativeQuietly("open_native_link", { url: href, inTab: false });
        } });
      }
      entries.push({ label: labels.openInBrowser, action: function () {
        callNativeQuietly("open_external_url", { url: href });
      } });
      entries.push({ label: labels.copyLink, hint: "⌘C", action: function () { copyText(href); } });
      entries.push(SEPARATOR);
    }
    entries.push({ label: labels.back, hint: "⌘[", action: function () { win.history.back(); } });
    entries.push({ label: labels.forward, hint: "⌘]", action: function () { win.history.forward(); } });
    entries.push({ label: labels.reload, hint: "⌘R", action: function () { win.location.reload(); } });
    entries.push(SEPARATOR);
    var agentName = storedAgentProvider() === "claude" ? "Claude" : "Codex";
    entries.push({ label: agentName + "…", hint: "⌥⌘J", action: function () {
      try {
        win.localStorage.setItem("zelk_assistant_mode", "local");
      } catch (ignored) {
        // The panel opens all the same; it only starts in its default mode.
      }
      win.dispatchEvent(new Event("zelk:open-local-agent"));
    } });
    var appLink = currentAppLink();
    if (appLink !== null) {
      entries.push({ label: labels.copyAppLink, hint: "⇧⌘L", action: function () { copyText(appLink); } });
    }
    return entries;
  }

  win.addEventListener("contextmenu", function (event) {
    var target = event.target;
    if (target && target.nodeType === 3) {
      target = target.parentElement;
    }
    // Text fields and selected text keep the system menu, so spelling, substitutions and the
    // like keep working.
    if (target && typeof target.closest === "function" &&
        target.closest('input, textarea, [contenteditable="true"]')) {
      return;
    }
    if (hasTextSelection()) {
      return;
    }
    event.preventDefault();
    removeMenu();

    var menu = doc.createElement("div");
    menu.id = MENU_ID;
    menu.setAttribute("role", "menu");
    menu.setAttribute("aria-label", "Zelk Vaskor");
    setStyles(menu, {
      position: "fixed",
      left: "0px",
      top: "0px",
      "z-index": "2147483647",
      "min-width": "248px",
      padding: "6px",
      border: "1px solid var(--color-border-strong, color-mix(in srgb, CanvasText 16%, transparent))",
      "border-radius": "12px",
      background: "color-mix(in srgb, var(--color-surface, white) 94%, transparent)",
      color: "var(--color-text, CanvasText)",
      "box-shadow": "var(--shadow-lg, 0 18px 48px rgba(15, 23, 42, .24))",
      "backdrop-filter": "blur(24px) saturate(1.35)",
      "-webkit-backdrop-filter": "blur(24px) saturate(1.35)",
      "font-family": "var(--font-body, -apple-system, BlinkMacSystemFont, sans-serif)",
      "font-size": "13px",
      "font-weight": "450",
      "line-height": "1.2",
      "user-select": "none",
      "-webkit-user-select": "none"
    });
    var items = [];
    menuEntries(nearestLink(target)).forEach(function (entry) {
      var element = buildItem(entry);
      menu.appendChild(element);
      if (!entry.separator) {
        items.push(element);
      }
    });
    menu.addEventListener("keydown", onMenuKeyDown);

    (doc.body || doc.documentElement).appendChild(menu);
    openMenu = menu;
    openMenuItems = items;

    var size = menu.getBoundingClientRect();
    var left = Math.max(8, Math.min(event.clientX, win.innerWidth - size.width - 8));
    var top = Math.max(8, Math.min(event.clientY, win.innerHeight - size.height - 8));
    setStyles(menu, { left: left + "px", top: top + "px" });
    if (items.length > 0) {
      focusItem(items[0]);
    }
  }, true);

  win.addEventListener("pointerdown", function (event) {
    if (openMenu !== null && !openMenu.contains(event.target)) {
      removeMenu();
    }
  }, true);
  win.addEventListener("blur", function () { removeMenu(); });
  win.addEventListener("scroll", function () { removeMenu(); }, true);
})();
