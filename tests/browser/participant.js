// A browser participant of a Janus audiobridge room: plain WebSocket and
// RTCPeerConnection against the Janus API (session, audiobridge handle,
// "join" with the room's pin, "configure" with the offer, trickle). It
// sends a tone (fake microphone through getUserMedia, with or without the
// browser's audio processing) or chirps on the wall-clock second
// (worklets.js), and records what the room sends back with WebAudio.
// Runs in the page; the driver (driver.js) calls window.runParticipant and
// receives reports through window.report.

function randomTransaction() {
  const abc = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
  let s = '';
  for (let i = 0; i < 12; ++i) s += abc[Math.floor(Math.random() * abc.length)];
  return s;
}

// One WebSocket to Janus: requests answered by transaction, and every
// message also offered to `onEvent`.
class JanusLink {
  constructor(url) {
    this.url = url;
    this.pending = new Map();
    this.onEvent = () => {};
  }
  open() {
    return new Promise((resolve, reject) => {
      this.ws = new WebSocket(this.url, 'janus-protocol');
      this.ws.onopen = () => resolve();
      this.ws.onerror = () => reject(new Error('websocket error'));
      this.ws.onmessage = (m) => {
        const msg = JSON.parse(m.data);
        const p = this.pending.get(msg.transaction);
        if (p && msg.janus !== 'ack' &&
            (p.until === msg.janus || msg.janus === 'error' ||
             (msg.janus === 'event' && p.until === 'event'))) {
          this.pending.delete(msg.transaction);
          p.resolve(msg);
        }
        this.onEvent(msg);
      };
    });
  }
  // Sends `msg` and waits for the reply of kind `until` ("success" or
  // "event").
  request(msg, until) {
    const transaction = randomTransaction();
    msg.transaction = transaction;
    if (this.session) msg.session_id = this.session;
    if (this.handle && msg.janus !== 'create' && msg.janus !== 'attach' &&
        msg.janus !== 'keepalive') {
      msg.handle_id = this.handle;
    }
    return new Promise((resolve) => {
      if (until) this.pending.set(transaction, {until, resolve});
      this.ws.send(JSON.stringify(msg));
      if (!until) resolve(null);
    });
  }
  close() {
    if (this.ws) this.ws.close();
  }
}

function now() {
  return performance.timeOrigin + performance.now();
}

async function makeSource(cfg, ctx) {
  if (cfg.source === 'mic') {
    const processing = !!cfg.processing;
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: {
        echoCancellation: processing,
        noiseSuppression: processing,
        autoGainControl: processing,
      },
    });
    return stream.getAudioTracks()[0];
  }
  const dest = ctx.createMediaStreamDestination();
  dest.channelCount = 1;
  if (cfg.source === 'clicks') {
    const node = new AudioWorkletNode(ctx, 'clicks', {
      numberOfInputs: 0,
      outputChannelCount: [1],
      processorOptions: {periodMs: cfg.period_ms || 1000},
    });
    node.connect(dest);
  } else if (cfg.source !== 'silence') {
    const osc = ctx.createOscillator();
    osc.frequency.value = cfg.freq || 660;
    const gain = ctx.createGain();
    gain.gain.value = 0.3;
    osc.connect(gain).connect(dest);
    osc.start();
  }
  return dest.stream.getAudioTracks()[0];
}

// The received audio: chunks of the first channel with their frame
// numbers and wall-clock times.
class Recording {
  constructor(ctx, stream) {
    this.chunks = [];
    this.first = 0;
    this.recording = true;
    // Chromium feeds a remote track to WebAudio only while a media element
    // plays it too; the element stays muted.
    this.element = new Audio();
    this.element.muted = true;
    this.element.srcObject = stream;
    this.element.play().catch(() => {});
    this.source = ctx.createMediaStreamSource(stream);
    this.node = new AudioWorkletNode(ctx, 'recorder', {numberOfOutputs: 1});
    this.node.port.onmessage = (m) => {
      if (m.data.first) {
        if (!this.first) this.first = m.data.first;
        return;
      }
      if (this.recording) this.chunks.push(m.data);
    };
    this.source.connect(this.node);
    // Pulled by the destination, silently.
    const mute = ctx.createGain();
    mute.gain.value = 0;
    this.node.connect(mute).connect(ctx.destination);
  }
  stop() {
    this.recording = false;
    this.source.disconnect();
    this.node.disconnect();
    this.element.srcObject = null;
  }
  // The samples as little-endian 16-bit PCM in base64, and the wall-clock
  // time (ms since the epoch) of the first sample.
  encode(rate) {
    let n = 0;
    for (const c of this.chunks) n += c.samples.length;
    const pcm = new Int16Array(n);
    let at = 0;
    const offsets = [];
    for (const c of this.chunks) {
      offsets.push(c.wall - (c.frame / rate) * 1000);
      for (let i = 0; i < c.samples.length; ++i) {
        pcm[at++] = Math.max(-32768, Math.min(32767,
                                              Math.round(c.samples[i] * 32767)));
      }
    }
    offsets.sort((a, b) => a - b);
    const offset = offsets.length ? offsets[Math.floor(offsets.length / 2)] : 0;
    const start = this.chunks.length
        ? (this.chunks[0].frame / rate) * 1000 + offset
        : 0;
    const bytes = new Uint8Array(pcm.buffer);
    let bin = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return {pcm: btoa(bin), start_ms: start, rate};
  }
}

// One visit of the room: join, negotiate, run for cfg.seconds after
// "webrtcup" (recording when asked), leave. Returns the timings and the
// recording.
async function visit(cfg, janus, ctx, index) {
  const t = {};
  t.join = now();
  const joined = await janus.request({
    janus: 'message',
    body: {request: 'join', room: String(cfg.room), pin: cfg.pin,
           id: cfg.id + (index ? '-' + index : ''), display: cfg.id},
  }, 'event');
  const data = joined.plugindata && joined.plugindata.data;
  if (!data || data.audiobridge !== 'joined') {
    throw new Error('join refused: ' + JSON.stringify(joined));
  }
  t.joined = now();
  window.report({event: 'joined', index});

  const pc = new RTCPeerConnection({bundlePolicy: 'max-bundle'});
  const track = await makeSource(cfg, ctx);
  pc.addTrack(track, new MediaStream([track]));
  let recording = null;
  let remoteResolve;
  const remote = new Promise((r) => (remoteResolve = r));
  pc.ontrack = (e) => {
    const stream = e.streams[0] || new MediaStream([e.track]);
    recording = new Recording(ctx, stream);
    remoteResolve();
  };
  let upResolve;
  const up = new Promise((r) => (upResolve = r));
  janus.onEvent = (msg) => {
    if (msg.janus === 'webrtcup' && msg.sender === janus.handle) {
      t.webrtcup = now();
      upResolve();
    }
  };
  pc.onicecandidate = (e) => {
    janus.request({
      janus: 'trickle',
      candidate: e.candidate
          ? {candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid,
             sdpMLineIndex: e.candidate.sdpMLineIndex}
          : {completed: true},
    });
  };
  t.offer = now();
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  const configured = await janus.request({
    janus: 'message',
    body: {request: 'configure', muted: false},
    jsep: {type: offer.type, sdp: offer.sdp},
  }, 'event');
  if (!configured.jsep) {
    throw new Error('no answer: ' + JSON.stringify(configured));
  }
  await pc.setRemoteDescription(configured.jsep);
  await up;
  window.report({event: 'webrtcup', index});
  await remote;
  const deadline = now() + 10000;
  while (!recording.first && now() < deadline) {
    await new Promise((r) => setTimeout(r, 2));
  }
  t.first_audio = recording.first;
  window.report({event: 'audio', index});
  // Recording and (for the CPU measurement) streaming time; the track is
  // disabled (silence, as a muted call sends it) after silence_after_s.
  const seconds = cfg.seconds || 0;
  let silencer = null;
  if (cfg.silence_after_s > 0) {
    silencer = setTimeout(() => {
      track.enabled = false;
      window.report({event: 'silenced', index});
    }, cfg.silence_after_s * 1000);
  }
  await new Promise((r) => setTimeout(r, seconds * 1000));
  if (silencer) clearTimeout(silencer);
  let audio = null;
  recording.stop();
  if (cfg.record) audio = recording.encode(ctx.sampleRate);
  // What the browser's jitter buffer made of the room's audio.
  let inbound = null;
  for (const s of (await pc.getStats()).values()) {
    if (s.type !== 'inbound-rtp' || s.kind !== 'audio') continue;
    inbound = {
      packets_received: s.packetsReceived,
      packets_lost: s.packetsLost,
      concealed_samples: s.concealedSamples,
      concealment_events: s.concealmentEvents,
      total_samples_received: s.totalSamplesReceived,
      jitter_buffer_ms: s.jitterBufferEmittedCount
          ? (1000 * s.jitterBufferDelay) / s.jitterBufferEmittedCount
          : null,
    };
  }
  track.stop();
  pc.close();
  await janus.request({janus: 'message', body: {request: 'leave'}}, 'event');
  // The audiobridge keeps a handle's media until it hangs up; the next
  // join gets a fresh peer connection.
  await janus.request({janus: 'hangup'}, 'success');
  return {
    offer_to_webrtcup: t.webrtcup - t.offer,
    offer_to_first_audio: t.first_audio ? t.first_audio - t.offer : null,
    join_to_webrtcup: t.webrtcup - t.join,
    inbound,
    audio,
  };
}

window.runParticipant = async (cfg) => {
  const janus = new JanusLink(cfg.url);
  await janus.open();
  const created = await janus.request({janus: 'create'}, 'success');
  janus.session = created.data.id;
  const attached = await janus.request(
      {janus: 'attach', plugin: 'janus.plugin.audiobridge'}, 'success');
  janus.handle = attached.data.id;
  const keepalive = setInterval(
      () => janus.request({janus: 'keepalive'}), 20000);
  const ctx = new AudioContext({sampleRate: 48000, latencyHint: 'interactive'});
  await ctx.audioWorklet.addModule('worklets.js');
  await ctx.resume();
  const visits = [];
  try {
    for (let i = 0; i < (cfg.visits || 1); ++i) {
      visits.push(await visit(cfg, janus, ctx, i));
    }
  } finally {
    clearInterval(keepalive);
    janus.close();
    await ctx.close();
  }
  return visits;
};
