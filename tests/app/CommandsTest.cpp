/*
 * Pins the keyboard map and the help text to exact values. One test runs a table of GDK key values
 * through commandForKey, where several keys may share a command and keys outside the map must give
 * Command::None. The other holds kHelpText to its line count, its first line, two neighbouring
 * entries and its closing lines, so a change to the text has to be made here as well.
 */
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/Commands.h"

using namespace ruruziv;

namespace {

TEST(Commands, EachKeyRunsItsCommand) {
  const std::pair<unsigned, Command> cases[] = {
      {GDK_KEY_o, Command::Open},           {GDK_KEY_O, Command::Open},
      {GDK_KEY_s, Command::Save},           {GDK_KEY_E, Command::Export},
      {GDK_KEY_plus, Command::ZoomIn},      {GDK_KEY_equal, Command::ZoomIn},
      {GDK_KEY_KP_Add, Command::ZoomIn},    {GDK_KEY_asterisk, Command::ZoomIn},
      {GDK_KEY_minus, Command::ZoomOut},    {GDK_KEY_KP_Subtract, Command::ZoomOut},
      {GDK_KEY_underscore, Command::ZoomOut}, {GDK_KEY_Left, Command::TurnLeft},
      {GDK_KEY_KP_4, Command::TurnLeft},    {GDK_KEY_Right, Command::TurnRight},
      {GDK_KEY_KP_6, Command::TurnRight},   {GDK_KEY_Up, Command::TiltUp},
      {GDK_KEY_KP_8, Command::TiltUp},      {GDK_KEY_Down, Command::TiltDown},
      {GDK_KEY_KP_2, Command::TiltDown},    {GDK_KEY_r, Command::Reset},
      {GDK_KEY_F1, Command::Help},          {GDK_KEY_Q, Command::Quit},
      // Keypad arrows (Num Lock off) and other keys do nothing.
      {GDK_KEY_KP_Left, Command::None},     {GDK_KEY_KP_Up, Command::None},
      {GDK_KEY_F2, Command::None},          {GDK_KEY_space, Command::None},
      {GDK_KEY_Return, Command::None},      {GDK_KEY_x, Command::None},
  };
  // The loop checks all rows on one source line, so the key value is printed to tell which row
  // failed.
  for (const auto& [key, command] : cases) EXPECT_EQ(commandForKey(key), command) << key;
}

TEST(Commands, HelpTextHasItsSeventeenLines) {
  const std::string help = kHelpText;
  // Newline characters are counted, so blank lines count too: the ending compared below holds five
  // of the seventeen.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 17);
  EXPECT_EQ(help.rfind("Ruruziv 3D release 2021-04-23, by Veroveze\n", 0), 0u);
  EXPECT_NE(help.find("\n    S     save file as STL\n    E     export a screenshot\n"), std::string::npos);
  const std::string ending = "    Q     quit program\n    \n    arrows to rotate\n\n\n";
  EXPECT_EQ(help.substr(help.size() - ending.size()), ending);
}

}  // namespace
