#pragma once

// The match of one reference WAV as a command-line tool runs it inside the bundle: a ReferenceMatch worker
// asked once, as the editor asks it, with the answer as one JSON object:
//   {"sound": [...], "attack": [...], "body": [...], "message": "...", "ms": N}
// where each list holds every factory kit best first as {"kit": number from 1, "name": ..., "score": ...},
// "message" is empty when the file was accepted and "ms" is the time from the request to the answer.
// report receives the UTF-8 text (valid only during the call). Answers 0 when the file was accepted, 1
// when it was refused. Exported from the bundle so that a host program can call it.
extern "C" __attribute__((visibility("default"))) int
zozoReferenceMatch(const char* wavPath, int note, void (*report)(const char* json, void* context), void* context);
