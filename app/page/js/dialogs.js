// Dialogs the page builds on demand: a modal <dialog> with a title, a body and a row of buttons. A
// dialog answers the value of the button that closed it ('' for Escape).

export function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'dataset') Object.assign(e.dataset, v);
    else if (k in e) e[k] = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) if (c != null) e.append(c);
  return e;
}

// {id, title, body: [nodes], buttons: [{label, value, primary, keep}]}: a button with `keep` runs its
// `onClick` and leaves the dialog open. Answers {dialog, closed: Promise of the value}.
export function openDialog({ id, title, body = [], buttons = [{ label: 'Close', value: 'close', primary: true }], wide = false }) {
  document.getElementById(id)?.remove();
  const row = el('p', { className: 'buttons' });
  const dialog = el('dialog', { id, className: wide ? 'wide' : '' }, el('h2', { textContent: title }), ...body, row);
  for (const b of buttons) {
    const btn = el('button', { type: 'button', textContent: b.label, className: b.primary ? 'primary' : '', dataset: { value: b.value } });
    btn.onclick = b.keep ? () => b.onClick?.(btn) : () => { dialog.returnValue = b.value; dialog.close(); };
    row.append(btn);
  }
  document.body.append(dialog);
  const closed = new Promise((resolve) => { dialog.addEventListener('close', () => { resolve(dialog.returnValue || ''); dialog.remove(); }); });
  dialog.returnValue = '';
  dialog.showModal();
  return { dialog, closed, row };
}

// A line of the dialog that tells the native side's answer: failures in red.
export function noteLine(id) {
  const p = el('p', { id, className: 'hint note' });
  return {
    node: p,
    say(text, error = false) { p.textContent = text || ''; p.classList.toggle('error', !!error); },
  };
}
