// Undo history: a bounded list of steps, each able to undo and redo itself.
// A step is {label, undo(), redo(), bytes?}; push() records a step that has already been done.
// Besides the count, the pixels the steps keep are bounded (bytes), so huge pictures cannot exhaust memory.

export const HISTORY_BYTES = 1536 * 1024 * 1024;

export class History {
  constructor(limit = 100, maxBytes = HISTORY_BYTES) {
    if (!Number.isInteger(limit) || limit < 1) throw new RangeError('history limit must be a positive integer');
    this.limit = limit;
    this.maxBytes = maxBytes;
    this.done = [];
    this.undone = [];
    this.listeners = new Set();
    this.busy = false; // true while a step runs, so steps that act through the model do not record themselves
    this.savedAt = 0;   // index into done of the last save; -1 when that state is gone
  }

  onChange(fn) { this.listeners.add(fn); return () => this.listeners.delete(fn); }
  changed() { for (const fn of this.listeners) fn(this); }

  push(step) {
    if (this.busy) return;
    if (!step || typeof step.undo !== 'function' || typeof step.redo !== 'function') {
      throw new TypeError('a history step needs undo() and redo()');
    }
    this.done.push(step);
    if (this.savedAt > this.done.length - 1) this.savedAt = -1; // the saved state was on the redo side
    this.undone.length = 0;
    while (this.done.length > this.limit || (this.done.length > 1 && this.bytes > this.maxBytes)) {
      this.done.shift();
      this.savedAt = this.savedAt > 0 ? this.savedAt - 1 : -1;
    }
    this.changed();
  }

  get bytes() {
    let n = 0;
    for (const s of this.done) n += s.bytes || 0;
    for (const s of this.undone) n += s.bytes || 0;
    return n;
  }

  get canUndo() { return this.done.length > 0; }
  get canRedo() { return this.undone.length > 0; }
  get undoLabel() { return this.canUndo ? this.done[this.done.length - 1].label || '' : ''; }
  get redoLabel() { return this.canRedo ? this.undone[this.undone.length - 1].label || '' : ''; }

  run(step, fn) {
    this.busy = true;
    try { fn.call(step); } finally { this.busy = false; }
  }

  undo() {
    if (!this.canUndo) return null;
    const step = this.done.pop();
    this.run(step, step.undo);
    this.undone.push(step);
    this.changed();
    return step;
  }

  redo() {
    if (!this.canRedo) return null;
    const step = this.undone.pop();
    this.run(step, step.redo);
    this.done.push(step);
    this.changed();
    return step;
  }

  clear() {
    this.done.length = 0;
    this.undone.length = 0;
    this.savedAt = 0;
    this.changed();
  }

  markSaved() { this.savedAt = this.done.length; this.changed(); }
  // No file holds any state of the history (a new picture that was drawn, pasted or handed in): unsaved until saved.
  markUnsaved() { this.savedAt = -1; this.changed(); }
  get dirty() { return this.savedAt !== this.done.length; }
}
