#include "files/ModelFile.h"

#include <tbb/task_arena.h>

#include <algorithm>
#include <limits>

#include "base/Threads.h"
#include "files/Errors.h"
#include "files/ParallelForms.h"
#include "files/io/FileIo.h"
#include "files/read/ObjReader.h"
#include "files/read/StlBinary.h"
#include "files/read/StlGrammar.h"
#include "files/read/StlReader.h"
#include "files/read/StlTextChunks.h"
#include "files/TextScan.h"

namespace ruruziv {

bool endsWithIgnoringCase(std::string_view text, std::string_view lowerEnding) {
  return text.size() >= lowerEnding.size() && isWord(text.substr(text.size() - lowerEnding.size()), lowerEnding);
}

namespace {

// The reader a model is read by.
enum class ModelKind { Stl, Obj };

// The first control byte that no STL text has: NUL, or any below space but TAB, LF, FF and
// CR; npos when there is none.
size_t firstBinaryByte(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\f' && b != '\r') return i;
  }
  return std::string_view::npos;
}

// Whether the first line is one the text reader takes as the start of a solid.
bool beginsWithSolidLine(std::string_view bytes) {
  return beginsWithWord(trim(bytes.substr(byteOrderMarkBytes(bytes))), "solid");
}

constexpr size_t kBinaryHeader = 84;

// `meshes`, with what their reading says of the file in `source` where it is given.
std::vector<MeshPtr> toldAs(ModelSource said, ModelSource* source, std::vector<MeshPtr> meshes) {
  if (source) *source = std::move(said);
  return meshes;
}

// Bytes that may be binary STL: a header's worth or more, with a control byte somewhere.
bool mayBeBinary(std::string_view bytes) {
  return bytes.size() >= kBinaryHeader && firstBinaryByte(bytes) != std::string_view::npos;
}

// Where the text's first two lines that are not blank end, when they are a solid line and a
// facet line; npos otherwise. A binary header may begin with a solid line, as exporters write
// their own name there, but not with a facet line after it.
size_t endOfFirstFacetLine(std::string_view text) {
  LineCursor lines(text, byteOrderMarkBytes(text));
  std::string_view line;
  for (const StlLine kind : {StlLine::Solid, StlLine::Facet}) {
    do {
      if (!lines.lineFollows()) return std::string_view::npos;
      line = lines.take();
    } while (trim(line).empty());
    if (stlLineKind(trim(line)) != kind) return std::string_view::npos;
  }
  return static_cast<size_t>(line.data() + line.size() - text.data());
}

// Bytes meant as binary STL whose text reading failed: not text from the start, with no solid
// line, or a control byte in the 84-byte header before the text has passed its first solid
// and facet lines. A text that begins as one and has a stray control byte further on is a
// text, and its fault is the text reader's.
bool notTextFromTheStart(std::string_view bytes) {
  if (!mayBeBinary(bytes)) return false;
  const size_t control = firstBinaryByte(bytes);
  if (control >= kBinaryHeader) return !beginsWithSolidLine(bytes);
  return control < endOfFirstFacetLine(bytes.substr(0, kBinaryHeader));
}

}  // namespace

std::vector<MeshPtr> readStlBytes(std::string_view bytes, MemoryBudget budget, ModelSource* source) {
  // The text reading holds when it finds a solid; otherwise the binary layout decides, and
  // bytes meant as binary that do not fit it say so, rather than read as an empty model or
  // fail with a text message.
  std::vector<MeshPtr> meshes;
  ModelSource text{FileFormat::TextStl, {}};
  try {
    meshes = readStlText(bytes, budget, &text.names);
    if (!meshes.empty()) return toldAs(std::move(text), source, std::move(meshes));
  } catch (const FormatError&) {
    if (!fitsBinaryStl(bytes) && !notTextFromTheStart(bytes)) throw;
  }
  if (fitsBinaryStl(bytes)) return toldAs({FileFormat::BinaryStl, {}}, source, {readBinaryStl(bytes, budget)});
  // No solid at all, or not text from the start.
  if (mayBeBinary(bytes)) throw FormatError(binaryStlSizeMessage(bytes));
  return toldAs(std::move(text), source, std::move(meshes));
}

std::string notAModelMessage(const std::string& path) { return "not an STL or OBJ model: " + path; }

const char* formatName(FileFormat format) {
  switch (format) {
    case FileFormat::TextStl: return "stl-text";
    case FileFormat::BinaryStl: return "stl-binary";
    case FileFormat::Obj: return "obj";
  }
  return "";
}

namespace {

std::optional<ModelKind> kindByName(const std::string& path) {
  if (endsWithIgnoringCase(path, ".stl")) return ModelKind::Stl;
  if (endsWithIgnoringCase(path, ".obj")) return ModelKind::Obj;
  return std::nullopt;
}

bool isObjStatement(std::string_view keyword) {
  for (const char* known : {"v", "vt", "vn", "vp", "f", "l", "p", "o", "g", "s", "mtllib", "usemtl"})
    if (keyword == known) return true;
  return false;
}

// Whether the first line of `head` that is neither blank nor a comment is an OBJ statement.
bool beginsAsObj(std::string_view head) {
  for (LineCursor lines(head); lines.lineFollows();) {
    const std::string_view line = trim(lines.take());
    if (line.empty() || line[0] == '#') continue;
    size_t pos = 0;
    return isObjStatement(nextField(line, pos));
  }
  return false;
}

// The reader that the first bytes (`head`) of `size` bytes name, as
// ReaderChoice::ByNameOrContent says.
std::optional<ModelKind> kindByContent(std::string_view head, uint64_t size) {
  if (beginsWithSolidLine(head) || fitsBinaryStl(head, size)) return ModelKind::Stl;
  if (beginsAsObj(head.substr(byteOrderMarkBytes(head)))) return ModelKind::Obj;
  return std::nullopt;
}

constexpr uint64_t kHead = 64 << 10;

std::optional<ModelKind> kindByContent(const ReadableFile& file) {
  std::string head(static_cast<size_t>(std::min(file.size(), kHead)), '\0');
  if (!readAt(file.fd(), head.data(), head.size(), 0)) return std::nullopt;  // shrunk meanwhile
  return kindByContent(head, file.size());
}

std::optional<ModelKind> kindChosen(ReaderChoice choice) {
  if (choice == ReaderChoice::Stl) return ModelKind::Stl;
  if (choice == ReaderChoice::Obj) return ModelKind::Obj;
  return std::nullopt;
}

}  // namespace

namespace {

// Runs `read`, and when it runs out of memory on several threads, runs it once more on one:
// several take more room at once (chunks in flight, pieces in hand, maps shared), so that
// what opens on one thread opens on any number.
template <class Read>
auto onOneThreadWhenShort(const Read& read) {
  try {
    return read();
  } catch (const ModelTooLarge&) {
    if (threadsAvailable() == 1) throw;
    decltype(read()) result;
    tbb::task_arena(1).execute([&] { result = read(); });
    return result;
  }
}

// A reading of the route: its bytes are counted from the start, whatever the readings before
// it counted. Each reader charges its own copy of the budget, so that one that gives way
// leaves no charge behind.
template <class Read>
auto attempt(Progress* progress, const Read& read) {
  if (progress) progress->done = 0;
  return read();
}

// STL: the text in chunks where they are taken, then the binary layout when the text gave
// way; else the whole file on one thread, where readStlBytes tells text from binary.
std::vector<MeshPtr> readStlFile(ReadableFile& file, const MemoryBudget& budget, Progress* progress, ModelSource& source) {
  if (parallelForm(worthReadingInChunks(file.size()))) {
    ModelSource text{FileFormat::TextStl, {}};
    if (Reading meshes = attempt(progress, [&] {
          return readStlTextChunks(file.fd(), file.size(), budget, progress, stlTextChunkBytes(), &text.names);
        }))
      return toldAs(std::move(text), &source, std::move(*meshes));
    if (Reading mesh = attempt(progress, [&] { return readBinaryStlFile(file.fd(), file.size(), budget, progress); }))
      return toldAs({FileFormat::BinaryStl, {}}, &source, std::move(*mesh));
  }
  return attempt(progress, [&] {
    MemoryBudget whole = budget;
    return readStlBytes(file.readAll(whole), whole, &source);
  });
}

// OBJ: in pieces where they are taken, else whole on one thread.
std::vector<MeshPtr> readObjModelFile(ReadableFile& file, const MemoryBudget& budget, Progress* progress, ModelSource& source) {
  source = {FileFormat::Obj, {}};
  if (parallelForm(worthReadingInPieces(file.size())))
    if (Reading mesh = attempt(progress, [&] {
          return readObjFileInPieces(file.fd(), file.size(), budget, progress, kObjPieceBytes, &source.names);
        }))
      return *mesh;
  return attempt(progress, [&] { return std::vector<MeshPtr>{readObjFile(file, budget, progress, &source.names)}; });
}

std::vector<MeshPtr> readObjModelBytes(std::string_view bytes, const MemoryBudget& budget, ModelSource& source) {
  source = {FileFormat::Obj, {}};
  if (parallelForm(worthReadingInPieces(bytes.size())))
    if (Reading mesh = readObjTextInPieces(bytes, budget, kObjPieceBytes, &source.names)) return *mesh;
  return {readObjText(bytes, budget, &source.names)};
}

}  // namespace

std::vector<MeshPtr> readModelBytes(std::string_view bytes, ReaderChoice choice, MemoryBudget budget,
                                    ModelSource* source) {
  std::optional<ModelKind> kind = kindChosen(choice);
  if (!kind) kind = kindByContent(bytes.substr(0, kHead), bytes.size());
  if (!kind) throw NoReader("standard input");
  ModelSource said;
  auto meshes = kind == ModelKind::Stl ? readStlBytes(bytes, budget, &said)
                                       : onOneThreadWhenShort([&] { return readObjModelBytes(bytes, budget, said); });
  budget.checkTime();
  return toldAs(std::move(said), source, std::move(meshes));
}

std::vector<MeshPtr> readModelFile(const std::string& path, const AvailableMemory& available, Progress* progress,
                                   ReaderChoice choice, ModelSource* source) {
  return readModelFile(path, modelBudget(available), progress, choice, source);
}

std::vector<MeshPtr> readModelFile(const std::string& path, const MemoryBudget& budget, Progress* progress,
                                   ReaderChoice choice, ModelSource* source) {
  std::optional<ModelKind> named = kindChosen(choice);
  if (!named) named = kindByName(path);
  if (!named && choice == ReaderChoice::ByName) throw NoReader(path);
  // A model is what one whole state of the file says.
  auto meshes = readOneState(path, [&](ReadableFile& file) {
    const std::optional<ModelKind> kind = named ? named : kindByContent(file);
    if (!kind) throw NoReader(path);
    if (progress) progress->total = file.size();
    ModelSource said;
    auto read = onOneThreadWhenShort([&] {
      return kind == ModelKind::Stl ? readStlFile(file, budget, progress, said) : readObjModelFile(file, budget, progress, said);
    });
    return toldAs(std::move(said), source, std::move(read));
  });
  budget.checkTime();  // a reading that ended past its deadline took too long too
  return meshes;
}

}  // namespace ruruziv
