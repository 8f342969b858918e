// Extraction of any archive (tar, gzip-compressed or not) writes nothing
// outside its destination folder, and leaves no link there that leads out of
// the application folder it returns.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "update/extract.h"

namespace fs = std::filesystem;

namespace {

// <scratch>/sandbox/{input.tar, out/}: the scratch folder must hold nothing
// but the sandbox afterwards, and the sandbox nothing but these two.
struct Sandbox {
    fs::path scratch;
    fs::path sandbox;
    Sandbox() {
        std::string pattern = (fs::temp_directory_path() / "tavo-extract-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        scratch = pattern;
        sandbox = scratch / "sandbox";
        fs::create_directories(sandbox);
    }
    ~Sandbox() {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }
};

std::size_t count_entries(const fs::path& folder) {
    std::size_t count = 0;
    for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it)
        ++count;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Sandbox box;
    fs::path input = box.sandbox / "input.tar";
    fs::path out = box.sandbox / "out";
    {
        std::ofstream file(input, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::error_code error;
    fs::remove_all(out, error);
    fs::create_directory(out);

    auto appdir = tavo::extract_package(input, out);
    if (count_entries(box.scratch) != 1 || count_entries(box.sandbox) != 2)
        std::abort();
    if (appdir.ok()) {
        if (appdir->parent_path() != fs::canonical(out))
            std::abort();
        std::string inside = appdir->string() + "/";
        for (auto it = fs::recursive_directory_iterator(*appdir);
             it != fs::recursive_directory_iterator(); ++it) {
            if (!it->is_symlink())
                continue;
            auto target = fs::weakly_canonical(it->path().parent_path() / fs::read_symlink(*it));
            if ((target.string() + "/").rfind(inside, 0) != 0)
                std::abort();
        }
    }
    fs::remove_all(out, error);
    return 0;
}
