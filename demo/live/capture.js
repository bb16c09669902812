// The microphone's samples, off the audio thread: each block the audio
// graph renders (128 frames, at the context's 16 kHz), first channel only
// (the page asks for mono), is handed to the page, which frames and sends it.
class Capture extends AudioWorkletProcessor {
  process(inputs) {
    const input = inputs[0];
    if (input && input.length > 0) {
      this.port.postMessage(input[0].slice(0));
    }
    return true;
  }
}
registerProcessor("capture", Capture);
