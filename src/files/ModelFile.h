// A model file read by the reader its extension names (".stl" or ".obj", any letter case),
// or, where the caller asks, by the reader its content names.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "files/Errors.h"
#include "files/MemoryBudget.h"
#include "files/io/SystemMemory.h"
#include "files/Progress.h"
#include "model/Shape.h"

namespace ruruziv {

// How the reader of a file is chosen. ByName: the extension, as the viewer's Open does; a
// file of another name has none. ByNameOrContent, for file managers, which know a file by its
// content type: the extension when it names a reader; else STL when the bytes begin with
// "solid" (after a byte-order mark and white space, in any letter case) or their size fits
// the binary layout, and OBJ when the first line that is neither blank nor a comment is an OBJ
// statement (v, vt, vn, vp, f, l, p, o, g, s, mtllib, usemtl). Stl and Obj: that reader,
// whatever the name and the content say.
enum class ReaderChoice { ByName, ByNameOrContent, Stl, Obj };

// "not an STL or OBJ model: PATH", for content that names no reader.
std::string notAModelMessage(const std::string& path);

// A model that `choice` finds no reader for: its name names none that it takes, nor, where it
// asks, its content. The message is notAModelMessage() of the path, or of "standard input"
// for bytes in memory.
class NoReader : public FormatError {
 public:
  explicit NoReader(const std::string& name) : FormatError(notAModelMessage(name)) {}
};

// The format a model was read in, by the reading that held.
enum class FileFormat { TextStl, BinaryStl, Obj };
// "stl-text", "stl-binary", "obj".
const char* formatName(FileFormat format);

// What a file says beside its meshes: its format, and the names it gives its solids (STL
// text: one a solid, empty where the solid line has none) or objects (OBJ: one an "o" line),
// in file order; binary STL names none. The meshes keep empty names, so that what Save writes
// of them is the same whatever the file called them.
struct ModelSource {
  FileFormat format = FileFormat::TextStl;
  std::vector<std::string> names;
};

// The meshes of the file; NoReader when `choice` finds no reader for it. ModelTooLarge when
// the file and its model would not fit into `available` memory less kMemoryHeadroom, read as
// one thread reads it (which takes the least room at once). Large STL text and OBJ are read
// on every thread of the current task arena, with the same meshes, in chunks and pieces
// rather than whole. The bytes read so far go to `progress`.
// `source`, where given, gets the format and names of the file read.
std::vector<MeshPtr> readModelFile(const std::string& path, const AvailableMemory& available = systemAvailableMemory,
                                   Progress* progress = nullptr, ReaderChoice choice = ReaderChoice::ByName,
                                   ModelSource* source = nullptr);
// The same within `budget`, and its deadline (ReadingTooLong past it).
std::vector<MeshPtr> readModelFile(const std::string& path, const MemoryBudget& budget, Progress* progress = nullptr,
                                   ReaderChoice choice = ReaderChoice::ByName, ModelSource* source = nullptr);

// The meshes of a model held in memory, as standard input is: with no name, ByName and
// ByNameOrContent both go by the content. NoReader when it names no reader; ModelTooLarge past
// the budget. `source`, where given, gets the format and names of what was read.
std::vector<MeshPtr> readModelBytes(std::string_view bytes, ReaderChoice choice, MemoryBudget budget = MemoryBudget(),
                                    ModelSource* source = nullptr);


// STL bytes, text or binary: the text reading holds unless it fails or finds no solid and
// the size fits the binary layout. Bytes of the binary header's size or more that do not fit
// it fail with binaryStlSizeMessage() when they find no solid and hold a control byte, or
// when they fail as text and are no text from the start: no solid line, or a control byte in
// the 84-byte header before its first solid and facet lines have ended. Any other failing
// text gets the text reader's message.
std::vector<MeshPtr> readStlBytes(std::string_view bytes, MemoryBudget budget = MemoryBudget(),
                                  ModelSource* source = nullptr);

bool endsWithIgnoringCase(std::string_view text, std::string_view lowerEnding);

}  // namespace ruruziv
