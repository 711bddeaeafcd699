// The key bindings: which command each GDK key value runs.
#pragma once

#include <cstdint>

namespace ruruziv {

enum class Command {
  None, Open, Save, Export, ZoomIn, ZoomOut, TurnLeft, TurnRight, TiltUp, TiltDown, Reset, Help, Quit
};

// Letters count in either case; modifiers are not looked at. The keypad's 2, 4, 6 and 8 act
// only as digits (Num Lock on): with it off they report arrow keys of their own.
Command commandForKey(uint32_t keyval);

extern const char* const kHelpText;

}  // namespace ruruziv
