// Whole-file reading and safe whole-file writing.
#pragma once

#include <string>
#include <string_view>

namespace ruruziv {

// The file's bytes; FileError "cannot open: PATH" when it cannot be opened or is a folder.
std::string readWholeFile(const std::string& path);

// Writes `bytes` to a new temporary file in the target's folder, flushes it to disk and
// renames it over `path`, so that an existing file is replaced whole or not at all.
// FileError "cannot open: PATH" when the folder takes no new file; on any failure the
// temporary file is removed.
void writeFileAtomically(const std::string& path, std::string_view bytes);

// The text of a system error: "errno: N `message`".
std::string errnoText(int error);

}  // namespace ruruziv
