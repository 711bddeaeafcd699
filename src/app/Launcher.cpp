// The program the user runs. It links no GTK: it checks that GTK 3 loads, then runs the
// viewer module that sits beside it.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  void* gtk = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_GLOBAL);
  if (!gtk) gtk = dlopen("libgtk-3.so", RTLD_NOW | RTLD_GLOBAL);
  if (!gtk) {
    std::fputs("could not load: libgtk-3.so(|.0)\n", stderr);
    return 1;
  }
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string folder = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(argv[0]);
  folder.resize(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/'));
  if (folder.empty()) folder = ".";
  // Beside the launcher in a build, in its folder under libexec once installed. Both errors are
  // told when neither loads: a module beside that fails to load is the likely cause.
  void* gui = dlopen((folder + "/libruruziv_gui.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  std::string besideError;
  if (!gui) {
    besideError = dlerror();
    gui = dlopen((folder + "/" RURUZIV_INSTALLED_MODULE_DIR "/libruruziv_gui.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (!gui) {
    std::fprintf(stderr, "%s\n%s\n", besideError.c_str(), dlerror());
    return 1;
  }
  auto entry = reinterpret_cast<int (*)(int, char**)>(dlsym(gui, "ruruziv_viewer_main"));
  if (!entry) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  return entry(argc, argv);
}
