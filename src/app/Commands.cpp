/*
 * Turns a GDK key value into a viewer command through one stateless switch, and holds the help
 * text that describes those keys to the user.
 */
#include "app/Commands.h"

#include <gdk/gdkkeysyms.h>

namespace ruruziv {

// Written by hand apart from the switch below, so a changed binding must be changed here too. The
// header's extern declaration gives this const pointer external linkage.
const char* const kHelpText =
    "Ruruziv 3D release 2021-04-23, by Veroveze\n"
    "Simple viewer for 3D models in STL or OBJ format.\n"
    "\n"
    "Keys:\n"
    "\n"
    "    F1    show this message\n"
    "    O     open file from disk\n"
    "    S     save file as STL\n"
    "    E     export a screenshot\n"
    "    +     zoom in\n"
    "    -     zoom out\n"
    "    R     reset view\n"
    "    Q     quit program\n"
    "    \n"
    "    arrows to rotate\n"
    "\n"
    "\n";

Command commandForKey(uint32_t keyval) {
  switch (keyval) {
    case GDK_KEY_o: case GDK_KEY_O: return Command::Open;
    case GDK_KEY_s: case GDK_KEY_S: return Command::Save;
    case GDK_KEY_e: case GDK_KEY_E: return Command::Export;
    // On a US layout = is the + key without Shift, so zooming in needs no Shift; on a German one *
    // is + with Shift.
    case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_KP_Add: case GDK_KEY_asterisk: return Command::ZoomIn;
    case GDK_KEY_minus: case GDK_KEY_KP_Subtract: case GDK_KEY_underscore: return Command::ZoomOut;
    case GDK_KEY_Left: case GDK_KEY_KP_4: return Command::TurnLeft;
    case GDK_KEY_Right: case GDK_KEY_KP_6: return Command::TurnRight;
    case GDK_KEY_Up: case GDK_KEY_KP_8: return Command::TiltUp;
    case GDK_KEY_Down: case GDK_KEY_KP_2: return Command::TiltDown;
    case GDK_KEY_r: case GDK_KEY_R: return Command::Reset;
    case GDK_KEY_F1: return Command::Help;
    case GDK_KEY_q: case GDK_KEY_Q: return Command::Quit;
    // An unbound key is no error: it gives None.
    default: return Command::None;
  }
}

}  // namespace ruruziv
