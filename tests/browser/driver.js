#!/usr/bin/env node
// Runs one browser participant of a Janus audiobridge room in headless
// Debian Chromium (playwright-core, /usr/bin/chromium) and prints one JSON
// object a line on standard output:
//   {"event":"pid","pid":N}      the browser process (its tree is the cost)
//   {"event":"joined"|"webrtcup"|"audio","index":I}   progress of visit I
//   {"event":"done","visits":[{offer_to_webrtcup, offer_to_first_audio,
//     join_to_webrtcup, inbound (the received audio's statistics:
//     packets_received, packets_lost, concealed_samples,
//     concealment_events, total_samples_received, jitter_buffer_ms),
//     wav?, start_ms?}]}
//   {"event":"error","message":...}
// Usage: driver.js CONFIG_JSON, where the configuration holds
//   url (ws://host:port of Janus), room, pin, id,
//   source ("mic": the fake capture device playing `capture_wav`, through
//     getUserMedia with the browser's processing when `processing`;
//     "tone": a WebAudio oscillator at `freq`; "silence"; "clicks": chirps at every
//     `period_ms` of the wall clock),
//   seconds (how long each visit runs after its first audio),
//   visits (joins one after another on one handle, default 1),
//   wav (a path: the received audio of each visit is written there, the
//     visit's index before the extension when there are several).
// The page is served from this folder on a free loopback port.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const {chromium} = require('playwright-core');

const cfg = JSON.parse(process.argv[2] || '{}');
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

const files = {
  '/': ['index.html', 'text/html'],
  '/participant.js': ['participant.js', 'text/javascript'],
  '/worklets.js': ['worklets.js', 'text/javascript'],
  '/favicon.ico': null,
};

function serve() {
  const server = http.createServer((req, res) => {
    const f = files[req.url];
    if (f === null) {
      res.writeHead(204);
      res.end();
      return;
    }
    if (!f) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, {'Content-Type': f[1], 'Cache-Control': 'no-store'});
    res.end(fs.readFileSync(path.join(__dirname, f[0])));
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The browser process: this process's child whose name is Chromium's.
function browserPid() {
  try {
    for (const task of fs.readdirSync('/proc/self/task')) {
      const children = fs.readFileSync(
          '/proc/self/task/' + task + '/children', 'utf8');
      for (const pid of children.trim().split(/\s+/).filter(Boolean)) {
        const comm = fs.readFileSync('/proc/' + pid + '/comm', 'utf8');
        if (comm.includes('chrom')) return Number(pid);
      }
    }
  } catch (e) {
    // No /proc details: the caller goes without the browser's cost.
  }
  return 0;
}

function writeWav(file, pcmBase64, rate) {
  const pcm = Buffer.from(pcmBase64, 'base64');
  const h = Buffer.alloc(44);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + pcm.length, 4);
  h.write('WAVEfmt ', 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(pcm.length, 40);
  fs.writeFileSync(file, Buffer.concat([h, pcm]));
}

async function main() {
  const server = await serve();
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
    '--autoplay-policy=no-user-gesture-required',
    // Janus ignores mDNS candidates: the page offers its real address.
    '--disable-features=WebRtcHideLocalIpsWithMdns',
  ];
  if (cfg.capture_wav) {
    args.push('--use-file-for-fake-audio-capture=' + cfg.capture_wav);
  }
  // playwright-core gives the browser a new empty profile folder of its own
  // and removes it at close.
  const browser = await chromium.launch({
    executablePath: process.env.PARLEY_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args,
  });
  let status = 0;
  try {
    const pid = browserPid();
    if (pid) out({event: 'pid', pid});
    const page = await browser.newPage();
    page.on('console', (m) => {
      if (m.type() === 'error') process.stderr.write('page: ' + m.text() + '\n');
    });
    await page.exposeFunction('report', (o) => out(o));
    await page.goto('http://127.0.0.1:' + server.address().port + '/');
    const visits = await page.evaluate((c) => window.runParticipant(c), {
      url: cfg.url, room: cfg.room, pin: cfg.pin, id: cfg.id || 'browser',
      source: cfg.source || 'tone', freq: cfg.freq, period_ms: cfg.period_ms,
      processing: cfg.processing, seconds: cfg.seconds || 0,
      silence_after_s: cfg.silence_after_s || 0,
      visits: cfg.visits || 1, record: !!cfg.wav,
    });
    visits.forEach((v, i) => {
      if (v.audio && cfg.wav) {
        const file = visits.length > 1
            ? cfg.wav.replace(/(\.wav)?$/, '.' + i + '.wav')
            : cfg.wav;
        writeWav(file, v.audio.pcm, v.audio.rate);
        v.wav = file;
        v.start_ms = v.audio.start_ms;
      }
      delete v.audio;
    });
    out({event: 'done', visits});
  } catch (e) {
    out({event: 'error', message: String(e && e.message ? e.message : e)});
    status = 1;
  } finally {
    await browser.close();
    server.close();
  }
  process.exit(status);
}

main();
