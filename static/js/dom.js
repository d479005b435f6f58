// Builds DOM nodes from plain values. Every string becomes a text node or an attribute
// value, never markup, so text that came from the server cannot inject HTML.

const SVG_NS = 'http://www.w3.org/2000/svg';

// Properties set on the element itself rather than as attributes, so that they
// reflect the live state (an input's value, a checkbox's checked state).
const LIVE_PROPS = new Set(['value', 'checked', 'disabled', 'hidden', 'open', 'selected']);

function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child == null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

function setProps(el, props) {
  for (const [key, value] of Object.entries(props || {})) {
    if (value == null) continue;
    if (key === 'class') el.setAttribute('class', value);
    else if (key === 'dataset') Object.assign(el.dataset, value);
    else if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2), value);
    else if (LIVE_PROPS.has(key)) el[key] = value;
    else if (value === false) continue;
    else el.setAttribute(key, value === true ? '' : String(value));
  }
}

// h('button', {class: 'small', onclick: fn}, 'Save') -> <button class="small">Save</button>
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  setProps(el, props);
  append(el, children);
  return el;
}

// The same for SVG elements.
export function svg(tag, props, ...children) {
  const el = document.createElementNS(SVG_NS, tag);
  setProps(el, props);
  append(el, children);
  return el;
}

// Replaces the children of el.
export function fill(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

export function byId(id) {
  return document.getElementById(id);
}

// Shows text in an element that is hidden while it has none.
export function showMessage(el, text) {
  el.textContent = text || '';
  el.hidden = !text;
}

export function chip(text, extraClass) {
  return h('span', { class: extraClass ? 'chip ' + extraClass : 'chip' }, text);
}
