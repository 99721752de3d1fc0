#include "editor/Screen.h"

#include "core/Rudo.h"

namespace zazodur
{
Screen::Screen(Rudo& p) : processor(p) { setSize(logicalWidth, logicalHeight); }
}
