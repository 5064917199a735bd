// The test page's side of the bridge: requests through "yusk", the Yusk functions native code calls.
async function send(request) {
  const text = typeof request === 'string' ? request : JSON.stringify(request);
  return JSON.parse(await window.webkit.messageHandlers.yusk.postMessage(text));
}

function note(line) {
  const log = document.getElementById('log');
  if (log) log.textContent += line + '\n';
}

window.send = send;
window.Yusk = {
  events: [],
  jobs: [],
  closeRequests: 0,
  confirmAnswer: true,
  confirmWhy: [],
  async fetchJob() {
    const job = await send({ cmd: 'job' });
    Yusk.jobs.push(job);
    note('job: ' + JSON.stringify(job));
    if (job.image) Yusk.jobImage = await (await fetch(job.image)).text();
  },
  GEN: { onEvent(ev) { Yusk.events.push(ev); note('event: ' + JSON.stringify(ev)); } },
  opening(status) { Yusk.events.push({ opening: status }); },
  requestClose() { Yusk.closeRequests++; note('asked to close'); },
  async confirmClose(why) { Yusk.confirmWhy.push(why); return Yusk.confirmAnswer; },
};

window.addEventListener('DOMContentLoaded', async () => {
  Yusk.ready = await send({ cmd: 'ready' });
  note('ready: ' + JSON.stringify(Yusk.ready));
  await Yusk.fetchJob();
  document.getElementById('status').textContent = 'ready';
});
