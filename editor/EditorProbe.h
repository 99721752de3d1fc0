#pragma once

// What a command-line host sees of the newest open editor inside the bundle, as one JSON object:
//   {"open": N, "status": "...", "preview": true|false, "kit": "...", "page": P}
// N is the number of main screens open in the process (0: the other fields are empty or false); "kit" is the
// kit key's caption. Call on the thread that runs the editor's message loop. report receives the UTF-8 text
// (valid only during the call). Answers N. Exported from the bundle so that a host program can call it.
extern "C" __attribute__((visibility("default"))) int zozoEditorProbe(void (*report)(const char* json, void* context),
                                                                      void* context);
