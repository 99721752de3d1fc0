#pragma once

// One Auto Fit as a command-line tool runs it inside the bundle: a ReferenceMatch worker asked for the WAV
// at the note, then an AutoFit worker asked for the kit (counted from 1; 0 picks the closest kit by sound)
// with the option mask (0 ... 0x1ff) and the "Output" level in dB (-48 ... 12), both as the editor asks them.
// report receives one JSON object, valid only during the call:
//   {"kit": K, "name": ..., "startDistance": ..., "bestDistance": ..., "stages": [{"stage", "distance"}...],
//    "trials": N, "moves": N, "steps": N, "ms": N, "lengthMs": N, "pitchHz": ..., "renderGain": ...,
//    "values": [585 normalised values], "message": "" or the failure text}
// Answers 0 when the fit produced a sound, 1 otherwise (the file refused, an argument out of range, or a
// kit the fit could not measure). Exported from the bundle so that a command-line program can call it; it
// initialises the framework and starts worker threads of its own, so a plug-in host must never call it.
extern "C" __attribute__((visibility("default"))) int zozoFitSound(const char* wavPath, int note, int kit, int mask,
                                                                   double level,
                                                                   void (*report)(const char* json, void* context),
                                                                   void* context);
