// The assistant connector ("connector.info", "connector.install") and re-typing the prompt that was typed
// on the Arabic layout by mistake ("kbd.fix", then "kbd.latin").
import { failureText } from './bridge.js';
import { el, openDialog, noteLine } from './dialogs.js';

export function connectorLine(r) {
  if (!r || r.ok !== true) return failureText(r, 'The connector could not be asked.');
  return r.listening ? `The connector listens on 127.0.0.1:${r.port} for assistants on this computer.`
    : 'The connector is not listening (see the log); assistants cannot reach TALVORA now.';
}

// ctx: {bridge, prompt: textarea, status, fail, EditError}
export function assistantCommands(ctx) {
  return {
    'help.connector': async () => {
      const info = await ctx.bridge.send('connector.info', {});
      const note = noteLine('connector-note');
      openDialog({
        id: 'connector-dialog', title: 'Connect an assistant',
        body: [el('p', { id: 'connector-line', textContent: connectorLine(info) }),
          el('p', { className: 'hint', textContent: 'Add the TALVORA Connector package to an assistant that takes MCP packages; it then calls the editor’s tools.' }),
          note.node],
        buttons: [
          { label: 'Show the Package', value: 'install', keep: true, onClick: async () => {
            const r = await ctx.bridge.send('connector.install', {});
            if (!r.ok) { note.say(failureText(r, 'The package could not be shown.'), true); return; }
            note.say(r.claude ? 'The assistant opened the package.' : `The package is shown in Files: ${r.path}`);
          } },
          { label: 'Close', value: 'close', primary: true },
        ],
      });
    },
    'edit.retype': async () => {
      const text = ctx.prompt.value;
      if (!text.trim()) throw new ctx.EditError('Write the prompt first; then it can be re-typed.');
      const r = await ctx.bridge.send('kbd.fix', { text });
      if (!r.ok) throw new ctx.EditError(failureText(r, 'The prompt could not be re-typed.'));
      if (typeof r.fixed !== 'string' || r.fixed === text) { ctx.status('The prompt reads the same on the Latin layout.'); return; }
      ctx.prompt.value = r.fixed;
      ctx.prompt.dispatchEvent(new Event('input', { bubbles: true }));
      const k = await ctx.bridge.send('kbd.latin', {});
      const layout = k.ok && k.name ? ` The keyboard is on ${k.name} now.` : '';
      ctx.status(`The prompt is re-typed as the ${r.layout ? `${r.layout} keys` : 'keys'} meant it on the Latin layout${r.sure ? '' : ' (check it)'}.${layout}`);
    },
  };
}
