#pragma once

// What the processor the plug-in runs on offers beyond the build's baseline, asked once and then kept. The
// code with vector forms chooses them at load or construction with these; every such form keeps a plain
// twin with the same bits.
namespace Processor
{
bool hasAvx();  // eight-float and four-double vectors
bool hasAvx2(); // their integer operations, lane permutes and gathers too
}
