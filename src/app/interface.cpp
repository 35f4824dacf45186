#include "interface.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace tarvex::interface {

namespace {

namespace fs = std::filesystem;

// Found by the program's own path, never by the environment: whatever a caller sets, no other
// code is loaded into the process.
Result<fs::path> module_path() {
    std::error_code failed;
    const fs::path program = fs::read_symlink("/proc/self/exe", failed);
    if (failed) return Error(fmt::format("the program's own path cannot be read ({})", failed.message()));
    const fs::path beside = program.parent_path() / module_file;
    const fs::path installed = program.parent_path().parent_path() / "lib" / "tarvex-desktop" / module_file;
    if (!fs::exists(beside, failed) && fs::exists(installed, failed)) return installed;
    return beside;
}

Error not_loaded(const std::string& why) {
    return Error(fmt::format("the interface cannot be loaded ({}); use --headless to run without it", why));
}

}  // namespace

Result<void> run(Setup setup, std::shared_ptr<Platform> platform) {
    const fs::path path = TRY(module_path());
    // Never closed: the interface runs until the process ends.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (module == nullptr) return not_loaded(::dlerror());
    const auto entry = reinterpret_cast<Entry>(::dlsym(module, entry_name));
    if (entry == nullptr) return not_loaded(fmt::format("{} has no {}", path.string(), entry_name));
    Start start{std::move(setup), std::move(platform), std::nullopt};
    entry(start);
    if (start.error) return std::move(*start.error);
    return {};
}

}  // namespace tarvex::interface
