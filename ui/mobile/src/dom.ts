// Building the page from text only: every string from the desktop or from storage becomes a text
// node, never markup. The one door for markup is `setSanitizedHtml` (rendered Markdown).
import DOMPurify from 'dompurify';

type Child = Node | string | null | undefined | false;
type Props = Record<string, unknown> & { class?: string; style?: string };

export function el<K extends keyof HTMLElementTagNameMap>(tag: K, props: Props = {}, ...children: Child[]): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = String(value);
    else if (key === 'style') node.setAttribute('style', String(value));
    else if (key.startsWith('on') && typeof value === 'function') {
      node.addEventListener(key.slice(2).toLowerCase(), value as EventListener);
    } else if (key in node && typeof value !== 'string') (node as unknown as Record<string, unknown>)[key] = value;
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  append(node, ...children);
  return node;
}

export function append(node: Node, ...children: Child[]): void {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    node.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
  }
}

export function clear(node: Node, ...children: Child[]): void {
  while (node.firstChild) node.removeChild(node.firstChild);
  append(node, ...children);
}

export function button(label: string, onClick: () => void, cls = 'btn'): HTMLButtonElement {
  return el('button', { class: cls, type: 'button', onclick: (e: Event) => (e.stopPropagation(), onClick()) }, label);
}

export function setSanitizedHtml(node: HTMLElement, html: string): void {
  node.innerHTML = DOMPurify.sanitize(html, { USE_PROFILES: { html: true } });
}

let toastTimer = 0;
export function toast(text: string): void {
  let box = document.getElementById('toast');
  if (!box) {
    box = el('div', { id: 'toast', role: 'status' });
    document.body.appendChild(box);
  }
  box.textContent = text;
  box.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = window.setTimeout(() => box!.classList.remove('show'), 2600);
}

export function say(text: string): void {
  window.alert(text);
}

export function ask(text: string): boolean {
  return window.confirm(text);
}

export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  return document.getElementById(id) as T;
}

export function copyText(text: string): void {
  const area = el('textarea', { value: text, style: 'position:fixed;opacity:0;top:0;left:0' });
  document.body.appendChild(area);
  area.select();
  let done = false;
  try {
    done = document.execCommand('copy');
  } catch {
    done = false;
  }
  area.remove();
  if (done) return toast('已复制');
  if (navigator.clipboard) navigator.clipboard.writeText(text).then(() => toast('已复制'), () => toast(text));
  else toast(text);
}
