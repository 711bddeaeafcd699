// ruruziv3d-cli: the viewer's core without a window, for terminals, scripts and file managers.
#include <fcntl.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Companion.h"
#include "mesh/ModelReport.h"
#include "mesh/Repair.h"
#include "files/Errors.h"
#include "files/io/FileSave.h"
#include "files/io/SystemMemory.h"
#include "files/write/ObjWriter.h"
#include "files/write/StlBinaryWriter.h"
#include "model/Transforms.h"

namespace ruruziv {
namespace {

constexpr const char* kUsage =
    "usage: ruruziv3d-cli info [--json] [--intersections] [--input-format stl|obj] MODEL...\n"
    "       ruruziv3d-cli convert [--binary] [--format stl|obj] [--input-format stl|obj]\n"
    "                             [TRANSFORM]... MODEL OUT\n"
    "       ruruziv3d-cli repair [--merge-nearby TOL] [--remove-unconnected] [--no-orient] [--no-fill-holes]\n"
    "                            [--json] [--binary] [--format stl|obj] [--input-format stl|obj]\n"
    "                            [TRANSFORM]... MODEL OUT\n"
    "       ruruziv3d-cli render [--size WxH] [--turn U,V | --view NAME] [--up AXIS] [--zoom N]\n"
    "                            [--no-overlay] [--background #RRGGBB|transparent]\n"
    "                            [--format png|bmp|jpg] [--input-format stl|obj] MODEL OUT\n"
    "       ruruziv3d-cli thumbnail -s SIZE [--up AXIS] [--format png|bmp|jpg]\n"
    "                               [--input-format stl|obj] MODEL OUT\n"
    "       ruruziv3d-cli --help | --version\n";

constexpr const char* kHelp =
    "Reads STL (text or binary) and OBJ models as the Ruruziv 3D viewer does; a MODEL not named\n"
    ".stl or .obj is read by its content, and --input-format names the reader whatever the name.\n"
    "MODEL - is standard input, OUT - standard output; -- ends the options.\n"
    "\n"
    "  info       the viewer's status text after opening each MODEL, the counts of each mesh,\n"
    "             the bounds, then size, area, volume (closed surfaces only), open_edges,\n"
    "             non_manifold_edges, reversed_edges, degenerate_faces and parts, the format\n"
    "             (stl-text, stl-binary, obj) and the names of its solids or objects;\n"
    "             --intersections adds self_intersections, the pairs of faces that cross or\n"
    "             touch, and names the first five; --json prints one JSON object a line.\n"
    "             Several models are read at once, reported in the order given.\n"
    "  convert    writes OUT in the format its extension (or --format) names: .stl is what the\n"
    "             viewer's Save writes (STL text), or binary STL (--binary); .obj is OBJ of the\n"
    "             very vertices, polygons kept; standard output gets STL. The TRANSFORMs change\n"
    "             the model first, in the order given, each as often as wanted:\n"
    "               --scale F|X,Y,Z (above 0)  --translate X,Y,Z  --mirror xy|yz|xz\n"
    "               --rotate-x|-y|-z DEG (x: +y towards +z; y: +x towards +z; z: +x towards +y)\n"
    "  repair     writes OUT as convert does, mended: faces of no area and faces twice\n"
    "             removed, each part wound one way and closed parts outwards (--no-orient:\n"
    "             neither), each hole closed with triangles (--no-fill-holes: none); first,\n"
    "             where asked, vertices within TOL merged and faces that share no edge\n"
    "             removed. The TRANSFORMs, as convert takes them, change the model before it\n"
    "             is mended. It tells info's figures before and after, what it did, and what\n"
    "             it left as it was (on standard error when OUT is standard output)\n"
    "  render     writes the picture the viewer's Export writes (.png, .bmp, .jpg, .jpeg, or\n"
    "             --format) of a W x H drawing area (default 854x480), turned to U,V degrees\n"
    "             about the origin, zoomed by N presses (-1000 to 1000; Zoom Out when N < 0);\n"
    "             or with --view (iso, front, back, left, right, top, bottom) that side of the\n"
    "             model, framed to fill 90% of the picture; --no-overlay leaves out the text,\n"
    "             --background sets its colour (transparent: PNG only)\n"
    "  thumbnail  a SIZE x SIZE PNG (or --format) for file managers, written into OUT in\n"
    "             place; none, and exit 1, for a model that cannot be read or has no face,\n"
    "             or that needs more than 512 MiB or 5 s to read\n"
    "\n"
    "--up AXIS (+z, -z, +y, -y, +x, -x) names the model's up: a named view and a thumbnail take\n"
    "an OBJ model as y-up and an STL model as z-up unless it says otherwise; a render without\n"
    "--view takes the model as the viewer does, z-up, unless --up is given.\n"
    "\n"
    "With --json, errors are JSON objects on stderr too: {\"error\": TEXT, \"path\": PATH}.\n"
    "Exit status: 0 done, 1 a file or format error (the viewer's message on stderr), 2 usage.\n";

// A misuse of the command line: exit 2. `path` is the argument it concerns, if any.
struct UsageError {
  std::string what;
  std::optional<std::string> path = std::nullopt;
};

// A file or format error: exit 1.
struct Failure {
  std::string what;
  std::optional<std::string> path = std::nullopt;
  bool forLackOfMemory = false;
};

bool jsonErrors = false;
// Whether standard output was closed when the program started (its descriptor now /dev/null).
bool standardOutputClosed = false;

// `kind` names the JSON object's text: "error", or "warning" for what does not fail the command.
void tellError(const std::string& what, const std::optional<std::string>& path, const char* kind = "error") {
  const std::string line = jsonErrors ? "{\"" + std::string(kind) + "\": " + jsonString(what) +
                                            (path ? ", \"path\": " + jsonString(*path) : "") + "}\n"
                                      : validUtf8(what) + "\n";
  std::fputs(line.c_str(), stderr);  // nowhere left to tell it when this fails
}

void writeStandardOutput(std::string_view bytes) {
  const auto failed = [](int error) {
    return Failure{std::string("cannot write standard output: ") + std::strerror(error), std::string(kStandardStream)};
  };
  if (standardOutputClosed) throw failed(EBADF);
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw failed(errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// A closed standard descriptor is opened on /dev/null, so that no file the program opens takes
// its number and gets what was meant for it.
void holdStandardDescriptors() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) standardOutputClosed = true;
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) ::close(null);  // a lower one was closed too, and is held
  }
}

template <class Number>
std::optional<Number> numberIn(std::string_view text) {
  Number value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <class Number>
Number numberArgument(std::string_view text, const char* what) {
  if (const auto value = numberIn<Number>(text)) return *value;
  throw UsageError{std::string("bad ") + what + ": " + std::string(text)};
}

// "A" and "B" of "AxB" or "A,B"; a message quotes the whole.
template <class Number>
std::pair<Number, Number> pairArgument(std::string_view text, char separator, const char* what) {
  const size_t at = text.find(separator);
  const auto first = numberIn<Number>(text.substr(0, at));
  const auto second = at == std::string_view::npos ? std::nullopt : numberIn<Number>(text.substr(at + 1));
  if (!first || !second) throw UsageError{std::string("bad ") + what + ": " + std::string(text)};
  return {*first, *second};
}

// The options a verb takes: flags, and those followed by a value, of which `repeated` may come
// more than once. Every verb takes --json too.
struct VerbOptions {
  std::vector<std::string> flags, valued;
  std::vector<std::string> repeated = {};
  bool takesValue(std::string_view option) const {
    return std::find(valued.begin(), valued.end(), option) != valued.end();
  }
  bool repeats(std::string_view option) const {
    return std::find(repeated.begin(), repeated.end(), option) != repeated.end();
  }
};

// The verb's options and the transform options (Transforms.h), which come in any number.
VerbOptions withTransforms(VerbOptions options) {
  for (const std::string_view option : kTransformOptions) {
    options.valued.emplace_back(option);
    options.repeated.emplace_back(option);
  }
  return options;
}

// Those of `verb`; none for a verb there is not.
const VerbOptions& optionsOf(std::string_view verb) {
  static const std::pair<std::string_view, VerbOptions> kVerbs[] = {
      {"info", {{"--intersections"}, {"--input-format"}}},
      {"convert", withTransforms({{"--binary"}, {"--format", "--input-format"}})},
      {"repair",
       withTransforms({{"--binary", "--remove-unconnected", "--no-orient", "--no-fill-holes"},
                       {"--format", "--input-format", "--merge-nearby"}})},
      {"render",
       {{"--no-overlay"},
        {"--size", "--turn", "--view", "--up", "--zoom", "--background", "--format", "--input-format"}}},
      {"thumbnail", {{}, {"-s", "--up", "--format", "--input-format"}}},
  };
  static const VerbOptions kNone;
  for (const auto& [name, options] : kVerbs)
    if (name == verb) return options;
  return kNone;
}

// The arguments after the verb: options with their values, and the rest in order. Every verb
// takes --json (JSON errors); after "--" every argument is a file.
struct Arguments {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;

  Arguments(int argc, char** argv, const VerbOptions& verb) : verb_(verb) {
    std::vector<std::string> flags = verb.flags;
    flags.push_back("--json");
    bool optionsEnded = false;
    for (int i = 2; i < argc; ++i) {
      const std::string a = argv[i];
      if (optionsEnded) {
        positional.push_back(a);
      } else if (a == "--") {
        optionsEnded = true;
      } else if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
        add(a, "");
      } else if (verb.takesValue(a)) {
        if (i + 1 >= argc) throw UsageError{a + " needs a value"};
        add(a, argv[++i]);
      } else if (a.size() > 1 && a[0] == '-') {
        throw UsageError{"unknown option: " + a};
      } else {
        positional.push_back(a);
      }
    }
  }
  const std::string* option(const std::string& name) const {
    for (const auto& [key, value] : options)
      if (key == name) return &value;
    return nullptr;
  }
  void expect(size_t count) const {
    if (positional.size() != count) throw UsageError{"expected " + std::to_string(count) + " file arguments"};
  }

 private:
  void add(const std::string& name, std::string value) {
    if (option(name) && !verb_.repeats(name)) throw UsageError{name + " given twice"};
    options.push_back({name, std::move(value)});
  }
  const VerbOptions& verb_;
};

// The steps of the transform options, in the order given; checked before any model is read.
std::vector<TransformStep> transformsOf(const Arguments& args) {
  try {
    return transformSteps(args.options);
  } catch (const BadTransform& e) {
    throw UsageError{e.what()};
  }
}

// --up, checked before any model is read; null when it is not given.
const std::string* upAxisOf(const Arguments& args) {
  const std::string* up = args.option("--up");
  if (up && !uprightSteps(*up)) throw UsageError{"unknown up axis: " + *up + " (" + kUpAxisNames + ")"};
  return up;
}

// The steps that stand the model on z: as --up (upAxisOf) names its up, else as a model of its
// kind is taken to stand.
std::vector<TransformStep> uprightOf(const std::string* up, const AppState& state) {
  return *uprightSteps(up ? std::string_view(*up) : defaultUp(state));
}

ReaderChoice inputFormat(const Arguments& args) {
  const std::string* format = args.option("--input-format");
  if (!format) return ReaderChoice::ByNameOrContent;
  if (*format == "stl") return ReaderChoice::Stl;
  if (*format == "obj") return ReaderChoice::Obj;
  throw UsageError{"unknown input format: " + *format + " (stl, obj)"};
}

std::optional<ImageFormat> imageFormatNamed(const std::string& name) {
  if (name == "png") return ImageFormat::Png;
  if (name == "bmp") return ImageFormat::Bmp;
  if (name == "jpg" || name == "jpeg") return ImageFormat::Jpeg;
  return std::nullopt;
}

// --format, else OUT's extension; standard output needs --format. nullopt for a named OUT of
// no picture extension: `otherwise` decides.
std::optional<ImageFormat> pictureFormat(const Arguments& args, const std::string& out) {
  if (const std::string* name = args.option("--format")) {
    if (const auto format = imageFormatNamed(*name)) return format;
    throw UsageError{"unknown format: " + *name + " (png, bmp, jpg)"};
  }
  if (out == kStandardStream) throw UsageError{"a picture on standard output needs --format png|bmp|jpg"};
  return imageFormatFor(out);
}

// Progress for a person watching a terminal; nothing for scripts.
void tell(const std::string& text) {
  if (isatty(STDERR_FILENO)) std::fprintf(stderr, "%s\n", validUtf8(text).c_str());
}

// Runs `work`, turning the errors a file or model gives into a Failure about `path`, as
// messageForUser (Errors.h) words them; `doing` names what a lack of memory or of time stopped.
template <class Work>
auto concerning(const std::string& path, const char* doing, Work work) {
  try {
    return work();
  } catch (const std::exception&) {
    MessageForUser message = messageForUser(doing, modelName(path));  // other errors pass on
    throw Failure{std::move(message.text), path, message.forLackOfMemory};
  }
}

AppState opened(const std::string& model, ReaderChoice choice,
                const MemoryBudget& budget = modelBudget(systemAvailableMemory)) {
  tell("Reading " + modelName(model) + "…");
  return concerning(model, "open", [&] {
    AppState state;
    loadCompanionModel(state, model, choice, budget);
    return state;
  });
}

// OUT written by `write`, told as it starts; a warning once it is saved does not fail it.
template <class Write>
void writeFileOut(const std::string& out, const Write& write) {
  tell("Writing " + out + "…");
  concerning(out, "write", [&] {
    try {
      write();
    } catch (const SavedWithWarning& e) {
      tellError(e.what(), out, "warning");  // OUT is saved: the command goes on and may exit 0
    }
  });
}

// OUT replaced whole (or written into in place), or standard output.
void writeOut(const std::string& out, std::string_view bytes, bool inPlace = false) {
  if (out == kStandardStream) return writeStandardOutput(bytes);
  writeFileOut(out, [&] { inPlace ? writeFileInPlace(out, bytes) : saveFile(out, bytes); });
}

// What one model gives `info`: its report, or its failure.
struct Outcome {
  std::string report;
  std::optional<Failure> failure;
};

// Prints each model's outcome as soon as those before it are printed, so that the output keeps
// the order of the arguments however the readings finish.
class InOrder {
 public:
  explicit InOrder(size_t count) : outcomes_(count) {}
  void done(size_t i, Outcome outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    outcomes_[i] = std::move(outcome);
    for (; next_ < outcomes_.size() && outcomes_[next_]; ++next_) {
      Outcome& o = *outcomes_[next_];
      if (o.failure) {
        failed_ = true;
        tellError(o.failure->what, o.failure->path);
      } else {
        writeStandardOutput(o.report);
      }
      o = Outcome{};  // its memory goes at once
    }
  }
  bool failed() const { return failed_; }

 private:
  std::mutex mutex_;
  std::vector<std::optional<Outcome>> outcomes_;
  size_t next_ = 0;
  bool failed_ = false;
};

// What info says of one model: its report, and with `crossings` its crossing faces.
struct InfoAsked {
  ReaderChoice choice;
  bool json, several, crossings;
};

// The model read with a share of `pool`, which holds its room, and that of its report, until
// the report is made.
Outcome infoOf(const std::string& model, const InfoAsked& asked, bool first, MemoryPool& pool) {
  const bool several = asked.several;
  try {
    PoolShare share(pool);
    const AppState state = opened(model, asked.choice, MemoryBudget(share));
    concerning(model, "open", [&] { MemoryBudget(share).charge(reportBytes(*state.scene)); });
    if (asked.json) return {infoJson(state, model, asked.crossings), std::nullopt};
    const std::string text = infoText(state, asked.crossings);
    return {several ? (first ? "" : "\n") + validUtf8(model) + ":\n" + text : text, std::nullopt};
  } catch (Failure& failure) {
    // Among several, a message that does not name its model says which it is.
    if (several && !asked.json) failure.what = modelName(model) + ": " + failure.what;
    return {"", std::move(failure)};
  }
}

// Each model is read on the thread that took it, in an isolated region: a thread that waits for
// a large model's pieces takes no other model meanwhile, and idle threads still join those
// pieces. The models read at once share the memory there was when the job began, so that
// together they take no more; one that finds too little of it while others hold theirs is read
// again once all the others are done, alone, so that each model opens if it opens by itself
// (standard input aside, which is not there to be read again).
int info(const Arguments& args) {
  if (args.positional.empty()) throw UsageError{"info needs a MODEL"};
  if (std::count(args.positional.begin(), args.positional.end(), kStandardStream) > 1)
    throw UsageError{"- names standard input once only"};
  const InfoAsked asked{inputFormat(args), args.option("--json") != nullptr, args.positional.size() > 1,
                        args.option("--intersections") != nullptr};
  MemoryPool pool(modelBudget(systemAvailableMemory).left());
  InOrder printer(args.positional.size());
  std::mutex crowdedOut;
  std::vector<size_t> again;  // the models short of memory among others
  tbb::parallel_for(size_t{0}, args.positional.size(), [&](size_t i) {
    Outcome outcome = tbb::this_task_arena::isolate([&] { return infoOf(args.positional[i], asked, i == 0, pool); });
    if (asked.several && outcome.failure && outcome.failure->forLackOfMemory && args.positional[i] != kStandardStream) {
      const std::lock_guard<std::mutex> one(crowdedOut);
      again.push_back(i);
    } else {
      printer.done(i, std::move(outcome));
    }
  });
  std::sort(again.begin(), again.end());
  for (const size_t i : again) printer.done(i, infoOf(args.positional[i], asked, i == 0, pool));
  return printer.failed() ? 1 : 0;
}

enum class ModelFormat { Stl, Obj };

// How a verb that writes a model (convert, repair) writes OUT: STL text, binary STL or OBJ.
struct ModelOutput {
  ModelFormat format;
  bool binary;
};

// --format, else OUT's extension (standard output is STL); --binary for binary STL. Known
// before anything is read.
ModelOutput modelOutput(const Arguments& args, const std::string& verb, const std::string& out) {
  ModelOutput output{ModelFormat::Stl, args.option("--binary") != nullptr};
  if (const std::string* name = args.option("--format")) {
    if (*name == "obj") output.format = ModelFormat::Obj;
    else if (*name != "stl") throw UsageError{"unknown format: " + *name + " (stl, obj)"};
  } else if (endsWithIgnoringCase(out, ".obj")) {
    output.format = ModelFormat::Obj;
  } else if (out != kStandardStream && !endsWithIgnoringCase(out, ".stl")) {
    throw UsageError{verb + " writes .stl or .obj files (or --format stl|obj): " + out, out};
  }
  if (output.binary && output.format != ModelFormat::Stl) throw UsageError{"--binary is for STL"};
  return output;
}

// The scene written into OUT as `output` says; `doing` names the work in messages.
void writeModel(const Shape& scene, const std::string& model, const std::string& out, ModelOutput output, const char* doing) {
  const std::string written = "written by ruruziv3d-cli " RURUZIV_VERSION;
  if (output.format == ModelFormat::Obj) {
    writeOut(out, concerning(model, doing, [&] { return objTextOf(scene, written); }));
  } else if (output.binary) {
    writeOut(out, concerning(model, doing, [&] { return binaryStlOf(scene, "binary STL " + written); }));
  } else if (out == kStandardStream) {
    writeOut(out, viewOf(concerning(model, doing, [&] { return savedText(scene); })));
  } else {
    // Each part of the text is made while the one before is written, as the viewer saves.
    const auto text = concerning(model, doing, [&] { return savedTextInParts(scene); });
    writeFileOut(out, [&] { saveFile(out, *text); });
  }
}

int convert(const Arguments& args) {
  args.expect(2);
  const std::string &model = args.positional[0], &out = args.positional[1];
  const ModelOutput output = modelOutput(args, "convert", out);
  const ReaderChoice choice = inputFormat(args);
  const std::vector<TransformStep> steps = transformsOf(args);
  AppState state = opened(model, choice);
  applyTransforms(*state.scene, steps);
  writeModel(*state.scene, model, out, output, "convert");
  return 0;
}

// What repair mends, from its options: all but --merge-nearby and --remove-unconnected by
// default.
RepairChoices repairChoices(const Arguments& args) {
  RepairChoices choices;
  if (const std::string* tolerance = args.option("--merge-nearby")) {
    const double t = numberArgument<double>(*tolerance, "tolerance");
    if (!(t >= 0) || !std::isfinite(t)) throw UsageError{"tolerance not a finite distance of 0 or more: " + *tolerance};
    choices.mergeNearby = t;
  }
  choices.removeUnconnected = args.option("--remove-unconnected");
  choices.orient = !args.option("--no-orient");
  choices.fillHoles = !args.option("--no-fill-holes");
  return choices;
}

// Mends MODEL into OUT and tells what it did: on standard output, or on standard error when
// OUT is standard output.
int repair(const Arguments& args) {
  args.expect(2);
  const std::string &model = args.positional[0], &out = args.positional[1];
  const ModelOutput output = modelOutput(args, "repair", out);
  const RepairChoices choices = repairChoices(args);
  const ReaderChoice choice = inputFormat(args);
  const bool json = args.option("--json");
  const std::vector<TransformStep> steps = transformsOf(args);
  AppState state = opened(model, choice);
  applyTransforms(*state.scene, steps);  // before the mending, so that its report tells of OUT
  const std::string report = concerning(model, "repair", [&] { return repairReport(state, model, out, choices, json); });
  writeModel(*state.scene, model, out, output, "repair");
  if (out == kStandardStream) std::fputs(report.c_str(), stderr);
  else writeStandardOutput(report);
  return 0;
}

constexpr int kMostZoomPresses = 1000;

Color backgroundArgument(std::string_view text) {
  if (text == "transparent") return {0, 0, 0, 0};
  std::optional<uint32_t> hex;
  if (text.size() == 7 && text[0] == '#') {
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data() + 1, text.data() + 7, value, 16);
    if (ec == std::errc() && end == text.data() + 7) hex = value;
  }
  if (!hex) throw UsageError{"bad background: " + std::string(text) + " (#rrggbb or transparent)"};
  return {static_cast<uint8_t>(*hex >> 16), static_cast<uint8_t>(*hex >> 8), static_cast<uint8_t>(*hex), 255};
}

int render(const Arguments& args) {
  args.expect(2);
  const std::string &model = args.positional[0], &out = args.positional[1];
  std::pair<int, int> size{854, 480};
  std::pair<double, double> turn{0, 0};
  long long zoom = 0;
  PictureLook look;
  if (const auto* s = args.option("--size")) size = pairArgument<int>(*s, 'x', "size");
  if (size.first < 1 || size.second < 1 || size.first > 16384 || size.second > 16384)
    throw UsageError{"size out of 1x1 to 16384x16384"};
  const auto* t = args.option("--turn");
  const auto* view = args.option("--view");
  if (t && view) throw UsageError{"--turn and --view do not go together"};
  if (t) turn = pairArgument<double>(*t, ',', "turn");
  if (!std::isfinite(turn.first) || !std::isfinite(turn.second)) throw UsageError{"turn not finite: " + *t};
  if (view) {
    const auto named = namedView(*view);
    if (!named) throw UsageError{"unknown view: " + *view + " (" + kViewNames + ")"};
    turn = *named;
  }
  const std::string* up = upAxisOf(args);
  if (const auto* z = args.option("--zoom")) {
    zoom = numberArgument<long long>(*z, "zoom");
    if (zoom < -kMostZoomPresses || zoom > kMostZoomPresses) throw UsageError{"zoom out of -1000 to 1000: " + *z};
  }
  look.overlay = !args.option("--no-overlay");
  if (const auto* b = args.option("--background")) look.background = backgroundArgument(*b);
  const std::optional<ImageFormat> format = pictureFormat(args, out);
  if (format && *format != ImageFormat::Png && look.background.a < 255) throw UsageError{"a transparent background needs PNG"};
  const ReaderChoice choice = inputFormat(args);
  if (!format) throw Failure{kOnlyImageFiles, out};
  AppState state = opened(model, choice);
  if (view) {
    applyTransforms(*state.scene, uprightOf(up, state));
    writeOut(out, concerning(model, "draw", [&] {
      return framedPicture(*state.scene, turn.first, turn.second, static_cast<int>(zoom), size.first, size.second,
                           *format, look);
    }));
    return 0;
  }
  // The viewer's picture, of the model as the viewer stands it unless --up says otherwise.
  if (up) {
    applyTransforms(*state.scene, uprightOf(up, state));
    state.view.fitView(*state.scene);
  }
  turnAndZoom(state.view, turn.first, turn.second, static_cast<int>(zoom));
  writeOut(out, concerning(model, "draw", [&] { return renderedPicture(state, size.first, size.second, *format, look); }));
  return 0;
}

int thumbnail(const Arguments& args) {
  args.expect(2);
  const std::string &model = args.positional[0], &out = args.positional[1];
  const std::string* s = args.option("-s");
  if (!s) throw UsageError{"thumbnail needs -s SIZE"};
  const int size = numberArgument<int>(*s, "size");
  if (size < 1 || size > 4096) throw UsageError{"size out of 1 to 4096"};
  // Any name takes a PNG, as file managers ask for one.
  const ImageFormat format = args.option("--format") || out == kStandardStream
                                 ? *pictureFormat(args, out)
                                 : ImageFormat::Png;
  const ReaderChoice choice = inputFormat(args);
  const std::string* up = upAxisOf(args);
  const Deadline deadline(kThumbnailTime);
  AppState state = opened(model, choice, concerning(model, "draw", [&] { return thumbnailBudget(size, deadline); }));
  applyTransforms(*state.scene, uprightOf(up, state));
  writeOut(out, concerning(model, "draw", [&] { return thumbnailPicture(*state.scene, size, model, format); }), true);
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 2) throw UsageError{""};
  const std::string verb = argv[1];
  if (verb == "--help" || verb == "-h") {
    writeStandardOutput(std::string(kUsage) + "\n" + kHelp);
    return 0;
  }
  if (verb == "--version") {
    writeStandardOutput("ruruziv3d-cli " RURUZIV_VERSION "\n");
    return 0;
  }
  static constexpr std::pair<std::string_view, int (*)(const Arguments&)> kJobs[] = {
      {"info", info}, {"convert", convert}, {"repair", repair}, {"render", render}, {"thumbnail", thumbnail}};
  for (const auto& [name, job] : kJobs)
    if (verb == name) return job(Arguments(argc, argv, optionsOf(verb)));
  throw UsageError{"unknown command: " + verb};
}

// Whether --json comes before the options end, read as Arguments reads the verb's options (an
// option's value is no option, whatever it says): usage errors are then JSON as well, also
// those that Arguments finds before it reaches --json.
bool asksForJson(int argc, char** argv) {
  const VerbOptions& verb = optionsOf(argc > 1 ? argv[1] : "");
  for (int i = 2; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    if (std::string_view(argv[i]) == "--json") return true;
    if (verb.takesValue(argv[i])) ++i;
  }
  return false;
}

}  // namespace
}  // namespace ruruziv

int main(int argc, char** argv) {
  using namespace ruruziv;
  holdStandardDescriptors();
  jsonErrors = asksForJson(argc, argv);
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    if (jsonErrors) {
      tellError(e.what, e.path);
    } else {
      if (!e.what.empty()) std::fprintf(stderr, "ruruziv3d-cli: %s\n", validUtf8(e.what).c_str());
      std::fputs(kUsage, stderr);
    }
    return 2;
  } catch (const Failure& e) {
    tellError(e.what, e.path);
  }
  return 1;
}
