#pragma once

// The curl command line as the peer the probe benchmarks measure against:
// the same request as a probe (headers, no redirects, verification on).

#include <cstdio>
#include <string>

namespace tavo::bench {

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
