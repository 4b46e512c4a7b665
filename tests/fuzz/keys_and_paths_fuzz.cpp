// What a phone puts in a request's target and its pairing body: the query rewriting
// toward the engine, where the phone's key is looked for, the viewer's file names, and
// the pairing request's JSON.
#include "gate/engine_head.hpp"
#include "gate/pairing.hpp"
#include "gate/phones.hpp"
#include "gate/screen.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using namespace corvane::gate;

// A viewer folder with one file in each place a name may lead.
const fs::path& viewer_folder() {
    static const fs::path kFolder = [] {
        char pattern[] = "/tmp/corvane-fuzz-viewer-XXXXXX";
        const fs::path made = ::mkdtemp(pattern);
        fs::create_directories(made / "core");
        fs::create_directories(made / "vendor/pako");
        for (const char* name : {"core/rfb.js", "vendor/pako/a.js", "package.json"}) {
            if (FILE* file = std::fopen((made / name).c_str(), "w")) std::fclose(file);
        }
        return fs::canonical(made);
    }();
    return kFolder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Whatever the phone wrote, no key is left for the engine to see: every piece the key
    // could be found in now carries the engine's token, which is no phone key.
    const std::string target = engine_target(input, "engine token");
    if (phones::find_key({std::nullopt, target, std::nullopt})) __builtin_trap();

    // A viewer file is a file under the folder's core or vendor folders, never elsewhere.
    if (const auto file = screen::viewer_file(viewer_folder(), input)) {
        const std::string name = file->string();
        if (name.find('\0') != std::string::npos) __builtin_trap();
        const std::string core = (viewer_folder() / "core/").string();
        const std::string vendor = (viewer_folder() / "vendor/").string();
        if (!name.starts_with(core) && !name.starts_with(vendor)) __builtin_trap();
    }

    if (const auto ask = pairing::parse_ask(input)) (void)pairing::phone_name(ask->name);
    (void)phones::form_decode(input);
    return 0;
}
