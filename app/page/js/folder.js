// Files: a folder's pictures ("file.pickFolder", "file.list", "file.read") opened here, as layers or in
// tabs of their own ("open.data"); every open tab's picture as layers ("file.openImages"); the TIFF export
// ("file.tiff", then "file.exists" and "file.write" into the save folder); and "Show in Files" for the
// picture saved last ("file.reveal").
import { failureText } from './bridge.js';
import { el, openDialog, noteLine } from './dialogs.js';

export function sizeText(bytes) {
  if (!Number.isFinite(bytes) || bytes <= 0) return '';
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(0)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

// The listing's entries the page can show.
export function listed(reply) {
  return (Array.isArray(reply?.files) ? reply.files : []).filter((f) => f && typeof f.path === 'string' && f.path.startsWith('/'))
    .map((f) => ({ path: f.path, name: typeof f.name === 'string' && f.name ? f.name : f.path.split('/').pop(), rel: typeof f.rel === 'string' ? f.rel : '', size: Number(f.size) || 0 }));
}

const xmlText = (t) => String(t).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

// An XMP packet with the picture's title, author and rights.
export function xmpPacket({ title = '', author = '', copyright = '' } = {}) {
  const alt = (tag, v) => (v ? `<dc:${tag}><rdf:Alt><rdf:li xml:lang="x-default">${xmlText(v)}</rdf:li></rdf:Alt></dc:${tag}>` : '');
  return '<?xpacket begin="\uFEFF" id="W5M0MpCehiHzreSzNTczkc9d"?>'
    + '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
    + '<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:xmp="http://ns.adobe.com/xap/1.0/">'
    + '<xmp:CreatorTool>TALVORA</xmp:CreatorTool>'
    + alt('title', title)
    + (author ? `<dc:creator><rdf:Seq><rdf:li>${xmlText(author)}</rdf:li></rdf:Seq></dc:creator>` : '')
    + alt('rights', copyright)
    + '</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end="w"?>';
}

// The "file.tiff" arguments of a flattened picture with its metadata.
export function tiffArgs(png, { profile, ppi, author = '', copyright = '', title = '' } = {}) {
  const args = { png, icc: profile === 'p3' ? 'p3' : 'srgb', lzw: true };
  if (Number.isFinite(ppi) && ppi >= 1) args.ppi = ppi;
  if (author) args.author = author;
  if (copyright) args.copyright = copyright;
  args.xmp = xmpPacket({ title, author, copyright });
  return args;
}

// ctx: {bridge, state, needDoc, flatCanvas, encode, bitmapFromUrl, canvasOf, addFromUrl, baseName, busy, idle,
//       status, toast, fail, EditError, saved(full)}
export function fileCommands(ctx) {
  let lastDir = '';

  // A listed picture as PNG bytes in Base64, read through "file.read" and released after.
  async function pngOfFile(f) {
    const r = await ctx.bridge.send('file.read', { path: f.path });
    if (!r.ok) throw new ctx.EditError(failureText(r, `${f.name} could not be read.`));
    try {
      const bmp = await ctx.bitmapFromUrl(r.url, `“${f.name}”`);
      const c = ctx.canvasOf(bmp.width, bmp.height);
      c.getContext('2d').drawImage(bmp, 0, 0);
      return await ctx.encode(c);
    } finally { ctx.bridge.send('file.release', { url: r.url }); }
  }

  async function openAll(files, asLayers, note) {
    let done = 0;
    const failed = [];
    for (const f of files) {
      note.say(`Opening ${f.name}… (${done + 1} of ${files.length})`);
      try {
        if (asLayers || (!ctx.state.doc && done === 0)) {
          const r = await ctx.bridge.send('file.read', { path: f.path });
          if (!r.ok) throw new ctx.EditError(failureText(r, `${f.name} could not be read.`));
          await ctx.addFromUrl(r.url, f.name);
        } else {
          const r = await ctx.bridge.send('open.data', { png: await pngOfFile(f), name: f.name });
          if (!r.ok) throw new ctx.EditError(failureText(r, `${f.name} could not be opened.`));
        }
        done++;
      } catch (e) { failed.push(e.message); }
    }
    return { done, failed };
  }

  async function browse(dir, name) {
    const recursive = el('input', { id: 'fb-recursive', type: 'checkbox' });
    const list = el('ul', { id: 'fb-list', className: 'file-list' });
    const note = noteLine('fb-note');
    let files = [];
    const load = async () => {
      const r = await ctx.bridge.send('file.list', { dir, recursive: recursive.checked });
      list.textContent = '';
      if (!r.ok) { files = []; note.say(failureText(r, 'That folder could not be read.'), true); return; }
      files = listed(r);
      for (const f of files) {
        const box = el('input', { type: 'checkbox', checked: true, dataset: { path: f.path } });
        list.append(el('li', {}, el('label', { className: 'check' }, box, ` ${f.rel || f.name}`), el('span', { className: 'dir', textContent: sizeText(f.size) })));
      }
      note.say(files.length ? `${files.length} ${files.length === 1 ? 'picture' : 'pictures'}${r.more ? ' (the first ones; the folder holds more)' : ''}.`
        : 'This folder holds no pictures.');
    };
    recursive.addEventListener('change', () => load().catch((e) => note.say(e.message, true)));
    const chosen = () => files.filter((f) => list.querySelector(`input[data-path="${CSS.escape(f.path)}"]`)?.checked);
    const run = (asLayers) => async () => {
      const pick = chosen();
      if (!pick.length) { note.say('Tick the pictures to open first.', true); return; }
      const { done, failed } = await openAll(pick, asLayers, note);
      if (failed.length) note.say(failed.join(' '), true);
      else { document.getElementById('fb-dialog')?.close(); ctx.status(`Opened ${done} ${done === 1 ? 'picture' : 'pictures'} of ${name}.`); }
    };
    openDialog({
      id: 'fb-dialog', title: `Pictures in ${name}`, wide: true,
      body: [el('label', { className: 'check' }, recursive, ' Include subfolders'), list, note.node],
      buttons: [
        { label: 'Add as Layers', value: 'layers', keep: true, onClick: run(true) },
        { label: 'Open', value: 'open', primary: true, keep: true, onClick: run(false) },
        { label: 'Cancel', value: 'cancel' },
      ],
    });
    await load();
  }

  async function askReplace(name, where) {
    const { closed } = openDialog({
      id: 'replace-dialog', title: 'Replace the file?',
      body: [el('p', { id: 'replace-text', textContent: `“${name}” is already in ${where}.` })],
      buttons: [{ label: 'Cancel', value: 'cancel' }, { label: 'Keep Both', value: 'unique' }, { label: 'Replace', value: 'replace', primary: true }],
    });
    return closed;
  }

  // The author and copyright the TIFF carries; remembered for the next export of this run.
  const lastMeta = { author: '', copyright: '' };
  async function askMeta() {
    const author = el('input', { id: 'tiff-author', type: 'text', value: lastMeta.author });
    const copyright = el('input', { id: 'tiff-copyright', type: 'text', value: lastMeta.copyright });
    const { closed } = openDialog({
      id: 'tiff-dialog', title: 'Export as TIFF',
      body: [el('label', { className: 'col' }, 'Author', author), el('label', { className: 'col' }, 'Copyright', copyright),
        el('p', { className: 'hint', textContent: 'LZW-compressed, with the picture’s colour profile and these details.' })],
      buttons: [{ label: 'Cancel', value: 'cancel' }, { label: 'Export…', value: 'ok', primary: true }],
    });
    if ((await closed) !== 'ok') return null;
    Object.assign(lastMeta, { author: author.value.trim(), copyright: copyright.value.trim() });
    return { ...lastMeta };
  }

  return {
    'file.folder': async () => {
      const r = await ctx.bridge.send('file.pickFolder', { prompt: 'Open', message: 'Choose a folder of pictures', dir: lastDir });
      if (!r.ok) { if (!r.cancelled) ctx.fail(failureText(r, 'No folder was chosen.')); return; }
      lastDir = r.path;
      await browse(r.path, r.name || r.path);
    },
    'layer.fromTabs': async () => {
      const d = ctx.needDoc();
      const mine = await ctx.encode(ctx.flatCanvas());
      const r = await ctx.bridge.send('file.openImages', {});
      if (!r.ok) throw new ctx.EditError(failureText(r, 'The open pictures could not be collected.'));
      const others = (Array.isArray(r.images) ? r.images : []).filter((i) => i && typeof i.png === 'string' && i.png && i.png !== mine);
      if (!others.length) { ctx.toast('No other open picture to add.'); return; }
      for (const i of others) await ctx.addFromUrl(`data:image/png;base64,${i.png}`, i.name || 'Picture');
      ctx.status(`Added ${others.length} open ${others.length === 1 ? 'picture' : 'pictures'} as layers of ${d.name}.`);
    },
    'save.tiff': async () => {
      const d = ctx.needDoc();
      const meta = await askMeta();
      if (!meta) return;
      ctx.busy('Writing the TIFF…');
      let t;
      try {
        t = await ctx.bridge.send('file.tiff', tiffArgs(await ctx.encode(ctx.flatCanvas()), { profile: d.profile, ppi: ctx.state.job?.ppi, title: ctx.baseName(), ...meta }));
      } finally { ctx.idle(); }
      if (!t.ok) throw new ctx.EditError(failureText(t, 'The TIFF could not be written.'));
      const name = `${ctx.baseName()}.tif`, dir = ctx.state.prefs.dir || '';
      const args = { data: t.data, name };
      if (dir) {
        args.dir = dir;
        const x = await ctx.bridge.send('file.exists', { dir, name });
        if (x.ok && x.exists) {
          const how = await askReplace(name, dir);
          if (how !== 'replace' && how !== 'unique') return;
          args[how] = true;
        }
      } else args.ask = true;
      const w = await ctx.bridge.send('file.write', args);
      if (!w.ok) { if (!w.cancelled) ctx.fail(failureText(w, 'The TIFF could not be saved.')); return; }
      ctx.saved(w.full || '');
      ctx.toast(`Exported as ${w.full || w.path}.`);
    },
    'file.reveal': async () => {
      const path = ctx.state.lastSaved || ctx.state.job?.srcPath || '';
      if (!path) throw new ctx.EditError('Save or export the picture first; then it can be shown in Files.');
      const r = await ctx.bridge.send('file.reveal', { path });
      if (!r.ok) throw new ctx.EditError(failureText(r, 'The file could not be shown.'));
    },
  };
}
