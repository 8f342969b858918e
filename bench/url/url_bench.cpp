/*
 * Three Google Benchmark loops over address handling: parsing and re-serialising every line of a
 * corpus file, resolving a fixed set of relative links against one base URL, and validating
 * addresses as a user might type them. Each loop walks its whole list once per iteration and
 * reports items processed as iterations times the list size, so the figures read as per-address
 * throughput.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/url/url.h"
#include "settings/address.h"

namespace {

const std::vector<std::string>& corpus() {
    // The static lambda reads the corpus only on the first call; the path comes from
    // TAVO_URL_CORPUS when set, else from the macro of the same name, blank lines are dropped, and
    // an unreadable file gives an empty list.
    static const std::vector<std::string> lines = [] {
        const char* path = std::getenv("TAVO_URL_CORPUS");
        std::ifstream in(path ? path : TAVO_URL_CORPUS);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty())
                out.push_back(line);
        }
        return out;
    }();
    return lines;
}

// Parse and serialise: what `new URL(text).href` does.
void BM_ParseHref(benchmark::State& state) {
    const auto& lines = corpus();
    // With an empty corpus there is nothing to time, so the benchmark reports an error instead of
    // a rate.
    if (lines.empty()) {
        state.SkipWithError("empty corpus");
        return;
    }
    for (auto _ : state) {
        for (const auto& line : lines) {
            auto url = tavo::Url::parse(line);
            // A line that does not parse yields an empty string, so failures are timed like
            // successes.
            std::string href = url ? url->href() : std::string();
            benchmark::DoNotOptimize(href);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_ParseHref);

void BM_ParseAgainstBase(benchmark::State& state) {
    // The base URL is parsed once, outside the loop; &*base below requires that this literal
    // parses.
    const auto base = tavo::Url::parse("https://tavo.example.org/lorvak/controle/?x=1");
    // One link for each kind of reference: parent directory, absolute path, query only, fragment
    // only, relative path, scheme-relative, full URL, and dot segments to remove.
    const std::vector<std::string> links = {
        "../sceller/",
        "/lorvak/alertes/",
        "?document=8f3a1c2d&lang=fr",
        "#resultat",
        "static/js/app.3f2a1b9c.js",
        "//cdn.example.net/fonts/inter.woff2",
        "https://accounts.example.com/o/oauth2/auth?client_id=tavo",
        "./a/b/../c/index.html",
    };
    for (auto _ : state) {
        for (const auto& link : links) {
            auto url = tavo::Url::parse(link, &*base);
            benchmark::DoNotOptimize(url);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * links.size()));
}
BENCHMARK(BM_ParseAgainstBase);

void BM_ValidateAddress(benchmark::State& state) {
    // The inputs mix surrounding spaces, upper-case scheme and host, a port without a scheme, an
    // IP address, a non-ASCII host, an http URL and a query.
    const std::vector<std::string> typed = {
        "tavo.univ-lorvak.fr",         "  https://Tavo.Example.ORG/lorvak/controle/ ",
        "seal.example.com:8443",       "https://192.168.1.20:8443/",
        "université-exemple.fr",       "http://tavo.example.org",
        "https://tavo.example.org/?x",
    };
    for (auto _ : state) {
        for (const auto& text : typed) {
            auto result = tavo::validate_address(text);
            benchmark::DoNotOptimize(result);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * typed.size()));
}
BENCHMARK(BM_ValidateAddress);

}  // namespace
