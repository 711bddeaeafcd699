// ruruziv3d-cli: the viewer's core without a window, for terminals, scripts and file managers.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "app/Companion.h"
#include "files/Errors.h"
#include "files/FileIo.h"
#include "files/StlBinaryWriter.h"

namespace ruruziv {
namespace {

constexpr const char* kUsage =
    "usage: ruruziv3d-cli info [--json] MODEL\n"
    "       ruruziv3d-cli convert MODEL OUT [--binary]\n"
    "       ruruziv3d-cli render MODEL OUT [--size WxH] [--turn U,V] [--zoom N]\n"
    "       ruruziv3d-cli thumbnail -s SIZE MODEL OUT\n"
    "       ruruziv3d-cli --help | --version\n";

constexpr const char* kHelp =
    "Reads STL (text or binary) and OBJ models as the Ruruziv 3D viewer does; a MODEL not named\n"
    ".stl or .obj is read by its content.\n"
    "\n"
    "  info       the viewer's status text after opening MODEL, the counts of each mesh and\n"
    "             the bounds; --json prints them as one JSON object\n"
    "  convert    writes what the viewer's Save writes (STL text), or binary STL (--binary)\n"
    "  render     writes the picture the viewer's Export writes (.png, .bmp, .jpg, .jpeg) of a\n"
    "             W x H drawing area (default 854x480), turned to U,V degrees and zoomed by N\n"
    "             presses (Zoom Out when N < 0)\n"
    "  thumbnail  a SIZE x SIZE PNG for file managers, written into OUT in place; none, and\n"
    "             exit 1, for a model that cannot be read or has no face\n"
    "\n"
    "Exit status: 0 done, 1 a file or format error (the viewer's message on stderr), 2 usage.\n";

struct UsageError {
  std::string what;
};

template <class Number>
Number numberArgument(std::string_view text, const char* what) {
  Number value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) throw UsageError{std::string("bad ") + what + ": " + std::string(text)};
  return value;
}

// "A" and "B" of "AxB" or "A,B".
template <class Number>
std::pair<Number, Number> pairArgument(std::string_view text, char separator, const char* what) {
  const size_t at = text.find(separator);
  if (at == std::string_view::npos) throw UsageError{std::string("bad ") + what + ": " + std::string(text)};
  return {numberArgument<Number>(text.substr(0, at), what), numberArgument<Number>(text.substr(at + 1), what)};
}

// The arguments after the verb: options with their values, and the rest in order.
struct Arguments {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;

  Arguments(int argc, char** argv, const std::vector<std::string>& flags, const std::vector<std::string>& valued) {
    for (int i = 2; i < argc; ++i) {
      const std::string a = argv[i];
      if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
        options.push_back({a, ""});
      } else if (std::find(valued.begin(), valued.end(), a) != valued.end()) {
        if (i + 1 >= argc) throw UsageError{a + " needs a value"};
        options.push_back({a, argv[++i]});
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
};

// Progress for a person watching a terminal; nothing for scripts.
void tell(const std::string& text) {
  if (isatty(STDERR_FILENO)) std::fprintf(stderr, "%s\n", text.c_str());
}

// The model being read, for a message about its memory.
std::string readingModel;

AppState opened(const std::string& path) {
  readingModel = path;
  tell("Reading " + path + "…");
  AppState state;
  loadModel(state, path, ReaderChoice::ByNameOrContent);
  return state;
}

int info(const Arguments& args) {
  args.expect(1);
  const AppState state = opened(args.positional[0]);
  std::fputs((args.option("--json") ? infoJson(state) : infoText(state)).c_str(), stdout);
  return 0;
}

int convert(const Arguments& args) {
  args.expect(2);
  const AppState state = opened(args.positional[0]);
  tell("Writing " + args.positional[1] + "…");
  if (args.option("--binary"))
    writeFileAtomically(args.positional[1], binaryStlOf(*state.scene, "binary STL written by ruruziv3d-cli " RURUZIV_VERSION));
  else
    writeFileAtomically(args.positional[1], viewOf(savedText(*state.scene)));
  return 0;
}

int render(const Arguments& args) {
  args.expect(2);
  std::pair<int, int> size{854, 480};
  std::pair<double, double> turn{0, 0};
  int zoom = 0;
  if (const auto* s = args.option("--size")) size = pairArgument<int>(*s, 'x', "size");
  if (size.first < 1 || size.second < 1 || size.first > 16384 || size.second > 16384)
    throw UsageError{"size out of 1x1 to 16384x16384"};
  if (const auto* t = args.option("--turn")) turn = pairArgument<double>(*t, ',', "turn");
  if (const auto* z = args.option("--zoom")) zoom = numberArgument<int>(*z, "zoom");
  if (!imageFormatFor(args.positional[1])) throw FormatError(kOnlyImageFiles);
  AppState state = opened(args.positional[0]);
  turnAndZoom(state.view, turn.first, turn.second, zoom);
  tell("Writing " + args.positional[1] + "…");
  writePicture(state, args.positional[1], size.first, size.second);
  return 0;
}

int thumbnail(const Arguments& args) {
  args.expect(2);
  const std::string* s = args.option("-s");
  if (!s) throw UsageError{"thumbnail needs -s SIZE"};
  const int size = numberArgument<int>(*s, "size");
  if (size < 1 || size > 4096) throw UsageError{"size out of 1 to 4096"};
  readingModel = args.positional[0];
  writeThumbnail(args.positional[0], args.positional[1], size);
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 2) throw UsageError{""};
  const std::string verb = argv[1];
  if (verb == "--help" || verb == "-h") {
    std::fputs(kUsage, stdout);
    std::fputs("\n", stdout);
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (verb == "--version") {
    std::puts("ruruziv3d-cli " RURUZIV_VERSION);
    return 0;
  }
  if (verb == "info") return info(Arguments(argc, argv, {"--json"}, {}));
  if (verb == "convert") return convert(Arguments(argc, argv, {"--binary"}, {}));
  if (verb == "render") return render(Arguments(argc, argv, {}, {"--size", "--turn", "--zoom"}));
  if (verb == "thumbnail") return thumbnail(Arguments(argc, argv, {}, {"-s"}));
  throw UsageError{"unknown command: " + verb};
}

}  // namespace
}  // namespace ruruziv

int main(int argc, char** argv) {
  using namespace ruruziv;
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    if (!e.what.empty()) std::fprintf(stderr, "ruruziv3d-cli: %s\n", e.what.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  } catch (const FileError& e) {
    std::fprintf(stderr, "%s\n", validUtf8(e.what()).c_str());
  } catch (const FormatError& e) {
    std::fprintf(stderr, "%s\n", validUtf8(e.what()).c_str());
  } catch (const ModelTooLarge&) {
    std::fprintf(stderr, "not enough memory to open: %s\n", readingModel.c_str());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "not enough memory to open: %s\n", readingModel.c_str());
  }
  return 1;
}
