#pragma once

// Shared by the probe benchmarks: the discovery document they serve, the
// median of a series, and the curl command line as the peer they measure
// against, sending the same request as a probe (headers, no redirects,
// verification on).

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace tavo::bench {

inline const std::string DOCUMENT =
    R"({"service":"tavo-web","reachable":true,"backend_reachable":true})";

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// curl's time_total for one run, in milliseconds; negative on failure.
// `proxy` empty means none (curl is also told to ignore the environment).
inline double curl_once(const std::string& url, const std::string& ca_bundle,
                        const std::string& proxy = {}) {
    const std::string command =
        "curl --silent --show-error --output /dev/null --max-time 10 --proto =https"
        " --header 'Accept: application/json' --user-agent 'TAVO-Lorvak-Desktop/1.0.0'"
        " --proxy '" +
        proxy + "' --cacert '" + ca_bundle + "' --write-out '%{http_code} %{time_total}' '" + url +
        "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    int status = 0;
    double seconds = -1;
    const int read = std::fscanf(pipe, "%d %lf", &status, &seconds);
    pclose(pipe);
    return read == 2 && status == 200 ? seconds * 1000 : -1;
}

}  // namespace tavo::bench
