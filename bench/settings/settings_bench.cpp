// Time per call of saving and loading a full record (12 profiles, the most the
// launcher keeps). Saving is dominated by its two fsync calls; the serialise
// and parse figures show the share of the format itself.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "settings/settings.h"

namespace tavo {
namespace {

// Builds the full record that every benchmark here uses: twelve profiles, each with its own URL
// and a display name carrying non-ASCII text (accented host, guillemets), so the format is timed
// on multibyte characters as well as plain ones.
Settings full_record() {
    Settings settings;
    for (int i = 0; i < 12; ++i) {
        const std::string host = "serveur-" + std::to_string(i) + ".université-lorvak.example";
        settings.servers.push_back({"https://serveur-" + std::to_string(i) + ".lorvak.example/",
                                    "Sceaux « " + host + " »", 1765584000u + i, 120u + i,
                                    1765500000u + i});
    }
    // The active profile has to be one of the stored URLs; index 3 exists because the loop above
    // always pushes twelve.
    settings.active = settings.servers[3].url;
    settings.window = {1512.5, 982.0, false, 1.1};
    return settings;
}

class ConfigDir {
public:
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer that
    // pattern.data() gives, and the path it returns is a fresh, empty directory.
    ConfigDir() {
        std::string pattern = std::filesystem::temp_directory_path() / "tavo-bench-XXXXXX";
        m_path = ::mkdtemp(pattern.data());
    }
    ~ConfigDir() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Every iteration writes the same record into the same directory, so all runs after the first
// replace an existing file; UseRealTime makes the figure wall-clock time, which counts the time
// spent waiting on fsync.
void save(benchmark::State& state) {
    ConfigDir dir;
    const Settings settings = full_record();
    for (auto _ : state) {
        if (!save_settings(dir.path(), settings).ok())
            state.SkipWithError("save failed");
    }
}
BENCHMARK(save)->Unit(benchmark::kMicrosecond)->UseRealTime();

void load(benchmark::State& state) {
    ConfigDir dir;
    const Settings settings = full_record();
    // The record is saved once before the loop, so each iteration times only reading and parsing
    // that one file.
    if (!save_settings(dir.path(), settings).ok())
        state.SkipWithError("save failed");
    for (auto _ : state) {
        Settings loaded = load_settings(dir.path(), std::nullopt);
        benchmark::DoNotOptimize(loaded);
        // A count other than 12 means profiles were dropped on the way through disk, which would
        // make the timing meaningless.
        if (loaded.servers.size() != 12)
            state.SkipWithError("load lost profiles");
    }
}
BENCHMARK(load)->Unit(benchmark::kMicrosecond)->UseRealTime();

void serialize(benchmark::State& state) {
    const Settings settings = full_record();
    for (auto _ : state)
        benchmark::DoNotOptimize(serialize_settings(settings));
}
BENCHMARK(serialize)->Unit(benchmark::kMicrosecond);

void parse(benchmark::State& state) {
    // The text is serialised once, outside the loop, so only parsing is timed; .value() is
    // expected to hold a result here.
    const std::string text = serialize_settings(full_record()).value();
    for (auto _ : state)
        benchmark::DoNotOptimize(parse_settings(text));
}
BENCHMARK(parse)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavo
