// AudioWorklet processors of the browser participant.
//
// "clicks": a microphone stand-in for the delay benchmark. It writes a
// short chirp whenever the wall clock crosses a multiple of `periodMs`
// (epoch time), so a receiver finds the sending moment of every chirp from
// its own clock alone. The wall-clock time of a frame comes from the
// frame counter and a running estimate of the offset between the two
// (Date.now() at each render call, whose calls come in bursts).
//
// "recorder": keeps the first channel of what it is given and posts it to
// the page in chunks, each with the frame number of its first sample and
// the wall-clock time of its render call, from which the page maps frames
// to the wall clock.

const CHIRP_MS = 8;

function chirpSample(i, rate) {
  // A rising sweep of 1 to 3 kHz under a Hann window: short and with a
  // sharp autocorrelation peak.
  const n = Math.round((CHIRP_MS * rate) / 1000);
  if (i < 0 || i >= n) return 0;
  const t = i / rate;
  const f0 = 1000;
  const k = 2000 / (CHIRP_MS / 1000);
  const w = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1));
  return 0.5 * w * Math.sin(2 * Math.PI * (f0 * t + 0.5 * k * t * t));
}

class Offset {
  constructor() {
    this.samples = [];
    this.value = null;
  }
  // The median of (wall clock - frame time) over the last two seconds of
  // render calls.
  update(frame, rate) {
    const d = Date.now() - (frame / rate) * 1000;
    this.samples.push(d);
    if (this.samples.length > 750) this.samples.shift();
    if (this.samples.length % 25 === 1 || this.value === null) {
      const s = this.samples.slice().sort((a, b) => a - b);
      this.value = s[Math.floor(s.length / 2)];
    }
    return this.value;
  }
}

class ClicksProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.periodMs = options.processorOptions.periodMs;
    this.offset = new Offset();
    this.chirpStart = -1;  // frame of the running chirp's first sample
    this.lastK = null;
  }
  process(inputs, outputs) {
    const out = outputs[0][0];
    const offset = this.offset.update(currentFrame, sampleRate);
    for (let i = 0; i < out.length; ++i) {
      const frame = currentFrame + i;
      const wall = (frame / sampleRate) * 1000 + offset;
      const k = Math.floor(wall / this.periodMs);
      if (this.lastK !== null && k !== this.lastK) this.chirpStart = frame;
      this.lastK = k;
      out[i] = this.chirpStart >= 0 ? chirpSample(frame - this.chirpStart,
                                                  sampleRate)
                                    : 0;
    }
    for (let c = 1; c < outputs[0].length; ++c) outputs[0][c].set(out);
    return true;
  }
}

class RecorderProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.chunk = new Float32Array(4800);
    this.fill = 0;
    this.chunkFrame = 0;
    this.chunkWall = 0;
    this.heard = false;
  }
  process(inputs) {
    const input = inputs[0];
    const data = input.length > 0 ? input[0] : null;
    const n = data ? data.length : 128;
    if (this.fill === 0) {
      this.chunkFrame = currentFrame;
      this.chunkWall = Date.now();
    }
    for (let i = 0; i < n; ++i) {
      const x = data ? data[i] : 0;
      if (!this.heard && Math.abs(x) > 1e-4) {
        this.heard = true;
        this.port.postMessage({first: Date.now()});
      }
      this.chunk[this.fill++] = x;
    }
    if (this.fill + 128 > this.chunk.length) {
      this.port.postMessage({frame: this.chunkFrame, wall: this.chunkWall,
                             samples: this.chunk.slice(0, this.fill)});
      this.fill = 0;
    }
    return true;
  }
}

registerProcessor('clicks', ClicksProcessor);
registerProcessor('recorder', RecorderProcessor);
