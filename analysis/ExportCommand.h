#pragma once

// The WAV export of one sound as a command-line tool runs it inside the bundle: a PreviewWorker asked once
// for the sound, as the editor asks it, then its preview's one-shot written as the editor's export writes
// it, titled "Zozo - " + the sound's title + " - " + the note name, into folder. values holds count
// normalised parameter values in registration order (the processor's own parameters first; further values,
// such as a host's bypass, are ignored). report receives one JSON object, valid only during the call:
//   {"file": path or "", "frames": N, "rate": Hz, "bits": 24, "message": "" or the failure text}
// Answers 0 when the file was written, 1 otherwise; values outside 0..1 (or not finite), a note outside
// 0..127 or a rate outside 8000..384000 Hz are refused with a message. Exported from the bundle so that a
// command-line program can call it; it initialises the framework and starts a worker thread of its own, so
// a plug-in host must never call it.
extern "C" __attribute__((visibility("default"))) int zozoExportSound(const float* values, int count, int note,
                                                                      double rate, const char* folder,
                                                                      void (*report)(const char* json, void* context),
                                                                      void* context);
