// Any page title: reading it never fails, the caller's name is valid text of
// at most 80 characters, and the handler never takes the focus.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "attention/attention.h"
#include "platform/recording_shell.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavo;
    std::string title(reinterpret_cast<const char*>(data), size);
    ParsedTitle parsed = parse_title(title);
    if (!is_valid_utf8(parsed.caller) || utf8_length(parsed.caller) > MAX_CALLER_CHARS)
        std::abort();
    if (!parsed.calling && !parsed.caller.empty())
        std::abort();
    // A count needs its opening parenthesis.
    if (parsed.count != 0 && title.find('(') == std::string::npos)
        std::abort();

    RecordingShell shell;
    WindowBuilder builder;
    builder.label = "main";
    (void)shell.create_window(builder);
    shell.window("main")->focused = false;
    Attention attention;
    attention.unread = size % 2 ? INT64_MIN : INT64_MAX;
    on_title_changed(shell, attention, "main", title);
    for (const auto& call : shell.calls()) {
        if (call.op == "focus" || call.op == "show" || call.op == "unminimize")
            std::abort();
    }
    if (attention.unread.load() != parsed.count)
        std::abort();
    return 0;
}
