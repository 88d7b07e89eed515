// The element picker, evaluated by the backend in the previewed page. The backend fills in the hook
// port and the picker token. A second evaluation in the same document only enables it again.
(function () {
  'use strict';
  if (window.__queltPicker) {
    window.__queltPicker.enable();
    return;
  }

  const HOOK = 'http://127.0.0.1:__HOOK_PORT__';
  const TOKEN = '__PICKER_TOKEN__';
  const PICK_URL = HOOK + '/quelt-design?token=' + TOKEN;
  const OFF_URL = HOOK + '/quelt-design-off?token=' + TOKEN;

  const HL = '__quelt_pick_hl__';
  const TIP = '__quelt_pick_tip__';
  const BAR = '__quelt_pick_bar__';
  const TOAST = '__quelt_pick_toast__';
  const DONE = '__quelt_pick_done__';
  const OVERLAYS = [HL, TIP, BAR, TOAST];

  const STYLES = {
    [HL]: 'position:fixed;pointer-events:none;z-index:2147483646;outline:2px solid #3d6f94;background:rgba(61,111,148,0.10);transition:all 60ms;box-sizing:border-box;',
    [TIP]: 'position:fixed;pointer-events:none;z-index:2147483647;background:#1d1f21;color:#eceff1;font:11px Consolas,monospace;padding:2px 6px;border-radius:3px;box-sizing:border-box;',
    [BAR]: 'position:fixed;left:50%;top:10px;transform:translateX(-50%);pointer-events:none;z-index:2147483647;background:#1d1f21;color:#eceff1;font:12px Consolas,monospace;padding:5px 12px;border-radius:4px;box-shadow:0 2px 10px rgba(0,0,0,0.4);box-sizing:border-box;white-space:nowrap;',
    [TOAST]: 'position:fixed;left:50%;bottom:28px;transform:translateX(-50%);pointer-events:none;z-index:2147483647;background:#1d1f21;color:#eceff1;font:12px Consolas,monospace;padding:6px 12px;border-radius:4px;box-shadow:0 2px 10px rgba(0,0,0,0.4);box-sizing:border-box;white-space:nowrap;',
    [DONE]: 'position:fixed;left:50%;bottom:28px;transform:translateX(-50%);pointer-events:none;z-index:2147483647;background:#2c462f;color:#e6f2e7;font:12px Consolas,monospace;padding:6px 12px;border-radius:4px;box-shadow:0 2px 10px rgba(0,0,0,0.4);box-sizing:border-box;white-space:nowrap;',
  };

  const BAR_TEXT = '点选模式：点击抓取元素 · 滚轮切换层级 · Alt+滚轮滚动页面 · Alt+点击选父级 · Esc 退出';
  const PROPS = ['display', 'position', 'color', 'background-color', 'font-size', 'font-weight', 'font-family',
    'line-height', 'padding', 'margin', 'border', 'border-radius', 'width', 'height', 'gap', 'flex-direction',
    'align-items', 'justify-content', 'text-align', 'overflow', 'z-index'];
  const LEFT_OUT = ['normal', 'none', 'auto', '0px', 'rgba(0, 0, 0, 0)', 'static'];

  let enabled = false;
  let stack = null;
  let idx = 0;
  let stackHintShown = false;
  let hintTimer = 0;

  function overlay(id) {
    let el = document.getElementById(id);
    if (el && el.isConnected) return el;
    el = document.createElement('div');
    el.id = id;
    el.style.cssText = STYLES[id];
    document.documentElement.appendChild(el);
    return el;
  }

  function remove(id) {
    const el = document.getElementById(id);
    if (el) el.remove();
  }

  function hideHint() {
    if (hintTimer) clearTimeout(hintTimer);
    hintTimer = 0;
    remove(TOAST);
  }

  // Cuts to at most n UTF-16 units without leaving half of a surrogate pair at the end.
  function cut(text, n) {
    if (text.length <= n) return text;
    let end = n;
    const last = text.charCodeAt(end - 1);
    if (last >= 0xd800 && last <= 0xdbff) end -= 1;
    return text.slice(0, end);
  }

  function send(url, init) {
    try {
      fetch(url, init).catch(function () {});
    } catch (e) {
      // The page's policy may forbid it; the console channel carries the message then.
    }
  }

  function reportPick(picked) {
    const text = JSON.stringify(picked);
    console.log('__QUELT_PICK__' + text);
    send(PICK_URL, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: text });
  }

  function reportOff() {
    console.log('__QUELT_PICK_OFF__');
    // No body and no header of its own: the browser sends it without a preflight.
    send(OFF_URL, { method: 'POST' });
  }

  function usable(el) {
    return el && typeof el.getBoundingClientRect === 'function';
  }

  function selectorOf(e) {
    if (e.id) return '#' + CSS.escape(e.id);
    const parts = [];
    let cur = e;
    while (cur && cur !== document.documentElement && parts.length < 6) {
      if (cur.id) {
        parts.unshift('#' + CSS.escape(cur.id));
        break;
      }
      let part = cur.tagName.toLowerCase();
      const cls = cur.className;
      if (typeof cls === 'string' && cls.trim()) {
        part += cls.trim().split(/\s+/).slice(0, 3).map(function (c) { return '.' + CSS.escape(c); }).join('');
      }
      const parent = cur.parentElement;
      if (parent) {
        const same = Array.prototype.filter.call(parent.children, function (c) { return c.tagName === cur.tagName; });
        if (same.length > 1) part += ':nth-of-type(' + (same.indexOf(cur) + 1) + ')';
      }
      parts.unshift(part);
      cur = cur.parentElement;
    }
    return parts.join(' > ');
  }

  function stylesOf(e) {
    const cs = getComputedStyle(e);
    const out = [];
    for (const name of PROPS) {
      const value = cs.getPropertyValue(name);
      if (!value || LEFT_OUT.indexOf(value) >= 0) continue;
      out.push(name + ': ' + value);
    }
    return out.join('; ');
  }

  function collect(e) {
    const r = e.getBoundingClientRect();
    return {
      id: Math.random().toString(36).slice(2) + Date.now().toString(36),
      url: location.href,
      selector: selectorOf(e),
      tag: e.tagName.toLowerCase(),
      text: cut((e.innerText || '').trim(), 300),
      html: cut(e.outerHTML || '', 1400),
      styles: stylesOf(e),
      rect: { x: r.left + window.scrollX, y: r.top + window.scrollY, w: r.width, h: r.height },
      dpr: window.devicePixelRatio || 1,
    };
  }

  function highlight(el) {
    const box = overlay(HL);
    const tip = overlay(TIP);
    const r = el.getBoundingClientRect();
    box.style.left = r.left + 'px';
    box.style.top = r.top + 'px';
    box.style.width = r.width + 'px';
    box.style.height = r.height + 'px';
    let text = el.tagName.toLowerCase() + ' ' + Math.round(r.width) + 'x' + Math.round(r.height);
    if (stack && stack.length > 1) text += ' · ' + (idx + 1) + '/' + stack.length;
    tip.textContent = text;
    tip.style.left = Math.max(0, Math.min(r.left, window.innerWidth - 110)) + 'px';
    tip.style.top = (r.top > 22 ? r.top - 20 : r.bottom + 4) + 'px';
  }

  function offerHint() {
    if (stackHintShown || !stack || stack.length < 2) return;
    const top = stack[0];
    const covered = stack.slice(1).some(function (el) { return !el.contains(top); });
    if (!covered) return;
    stackHintShown = true;
    const hint = overlay(TOAST);
    hint.textContent = '此处叠了 ' + stack.length + ' 层元素：滚轮切换层级 · Alt+点击选父级';
    if (hintTimer) clearTimeout(hintTimer);
    hintTimer = setTimeout(hideHint, 6000);
  }

  function onMove(ev) {
    if (!enabled) return;
    stack = document.elementsFromPoint(ev.clientX, ev.clientY).filter(function (el) {
      return OVERLAYS.indexOf(el.id) < 0 && usable(el);
    });
    idx = 0;
    hideHint();
    if (stack.length === 0) return;
    highlight(stack[0]);
    offerHint();
  }

  function onWheel(ev) {
    if (!enabled || ev.altKey || !stack || stack.length < 2) return;
    ev.preventDefault();
    ev.stopPropagation();
    idx = ev.deltaY > 0 ? idx + 1 : idx - 1;
    idx = Math.max(0, Math.min(idx, stack.length - 1));
    hideHint();
    highlight(stack[idx]);
  }

  function showDone(tag) {
    remove(DONE);
    const done = overlay(DONE);
    done.textContent = '已抓取 <' + tag + '>，点选模式已退出，请回主窗口确认发送';
    setTimeout(function () {
      if (done.isConnected) done.remove();
    }, 2500);
  }

  function onClick(ev) {
    if (!enabled) return;
    ev.preventDefault();
    ev.stopPropagation();
    ev.stopImmediatePropagation();
    let el = stack && stack[idx] && stack[idx].isConnected ? stack[idx] : ev.target;
    if (ev.altKey && el && el.parentElement) el = el.parentElement;
    if (!usable(el)) return;
    const picked = collect(el);
    reportPick(picked);
    showDone(picked.tag);
    disable();
  }

  function onKey(ev) {
    if (ev.key === 'Escape') disable();
  }

  const wheelOptions = { capture: true, passive: false };

  function enable() {
    if (enabled) return;
    enabled = true;
    stackHintShown = false;
    remove(DONE);
    document.addEventListener('mouseover', onMove, true);
    document.addEventListener('click', onClick, true);
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('wheel', onWheel, wheelOptions);
    if (document.body) document.body.style.cursor = 'crosshair';
    overlay(BAR).textContent = BAR_TEXT;
    console.log('__QUELT_PICK_ON__');
  }

  function disable() {
    if (!enabled) return;
    enabled = false;
    document.removeEventListener('mouseover', onMove, true);
    document.removeEventListener('click', onClick, true);
    document.removeEventListener('keydown', onKey, true);
    document.removeEventListener('wheel', onWheel, wheelOptions);
    stack = null;
    idx = 0;
    if (document.body) document.body.style.cursor = '';
    remove(HL);
    remove(TIP);
    remove(BAR);
    hideHint();
    reportOff();
  }

  window.__queltPicker = {
    enable: enable,
    disable: disable,
    isEnabled: function () { return enabled; },
  };
  enable();
})();
