/*
 * Answers the launcher page's commands sent through the bridge. handle_command parses the JSON
 * arguments, reads every argument a command needs, and only then applies the local-window guard
 * before dispatching by name. Settings commands change SharedSettings through modify and answer at
 * once with the desktop state. The probe commands post their network work to the worker pool and
 * answer from there; save_server goes back to the main thread to build the state.
 * start_startup_probe probes the active server early, and check_active may take that answer
 * through StartupProbe instead of probing again.
 */
#include "lib/commands.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/text.h"
#include "platform/url/url.h"
#include "settings/address.h"
#include "settings/settings_json.h"
#include "shell/context.h"
#include "shell/platform_window.h"

namespace tavo {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Time limit for probing the active server, used both by check_active and by the start-up probe;
// PROBE_LIMIT applies to addresses the user types in for probe_server and save_server.
constexpr std::chrono::seconds CHECK_ACTIVE_LIMIT{5};
constexpr std::chrono::seconds PROBE_LIMIT{10};

std::string dump(const OrderedJson& value) {
    // Texts come from our own settings and are valid UTF-8; replacing keeps a
    // damaged one from turning into an exception.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The JSON argument object of a command. Reading an argument that is missing
// or of the wrong type fails with the bridge's own text, before the command runs.
class Arguments {
public:
    // Blank text such as "" or "  " counts as an empty object, so commands without arguments may
    // send nothing. parse is called without exceptions; bad JSON comes back discarded, and valid
    // JSON that is not an object, such as "[1]" or "42", fails the same way.
    static Result<Arguments> parse(std::string_view text) {
        if (trim_white_space(text).empty())
            return Arguments(Json::object());
        Json value = Json::parse(text, nullptr, false);
        if (value.is_discarded() || !value.is_object())
            return fail("Arguments invalides.");
        return Arguments(std::move(value));
    }

    // Only a JSON string passes: {"url": 5} and a missing "url" both fail with "Argument invalide
    // : url".
    Result<std::string> text(std::string_view name) const {
        const Json* value = find(name);
        if (!value || !value->is_string())
            return invalid(name);
        return value->get<std::string>();
    }

    // Absent and null both mean "not given".
    Result<std::optional<std::string>> optional_text(std::string_view name) const {
        const Json* value = find(name);
        if (!value || value->is_null())
            return std::optional<std::string>();
        if (!value->is_string())
            return invalid(name);
        return std::optional<std::string>(value->get<std::string>());
    }

    // Only a real boolean passes; 1 or "true" fail as invalid.
    Result<bool> flag(std::string_view name) const {
        const Json* value = find(name);
        if (!value || !value->is_boolean())
            return invalid(name);
        return value->get<bool>();
    }

private:
    explicit Arguments(Json object) : m_object(std::move(object)) {}

    // The returned pointer points into m_object and stays valid only while this Arguments lives.
    const Json* find(std::string_view name) const {
        auto it = m_object.find(std::string(name));
        return it == m_object.end() ? nullptr : &*it;
    }

    static Failure<std::string> invalid(std::string_view name) {
        return fail("Argument invalide : " + std::string(name));
    }

    Json m_object;
};

// All three parts must answer; this is the test for recording a check, for saving a profile and
// for preloading the platform window.
bool fully_reachable(const Diagnostic& diagnostic) {
    return diagnostic.address_ok && diagnostic.web_ok && diagnostic.backend_ok;
}

bool platform_open(const ShellContext& context) {
    return context.shell.has_window(std::string(PLATFORM_WINDOW_LABEL));
}

// A settings failure passes its message through unchanged; a success answers with the full desktop
// state built from the returned record.
Result<std::string> state_reply(const ShellContext& context, const Result<Settings>& settings) {
    if (!settings)
        return fail(settings.error());
    return desktop_state_json(*settings, platform_open(context));
}

// The label a saved profile gets: the trimmed text cut to 60 characters, or
// the address's own label when nothing is left.
std::string profile_label(const std::optional<std::string>& given, const Url& address) {
    // For example, "  Bureau  " gives "Bureau", while a null label or one of only spaces falls
    // back to derive_label.
    if (!given)
        return derive_label(address);
    std::string_view trimmed = trim_white_space(*given);
    if (trimmed.empty())
        return derive_label(address);
    return std::string(utf8_prefix(trimmed, MAX_LABEL_LENGTH));
}

// The address is validated inside the change, and its href is the form compared with the stored
// profile URLs. Only an address already saved can become active; otherwise the callback fails with
// MSG_UNKNOWN_SERVER and active is left as it was.
Result<Settings> select_server(SharedSettings& settings, const std::string& url) {
    return settings.modify([&](Settings& record) -> Result<void> {
        auto address = validate_address(url);
        if (!address)
            return fail(address.error());
        std::string key = address->href();
        bool known = std::any_of(record.servers.begin(), record.servers.end(),
                                 [&](const ServerProfile& p) { return p.url == key; });
        if (!known)
            return fail(std::string(MSG_UNKNOWN_SERVER));
        record.active = std::move(key);
        return {};
    });
}

// Removing an address that is not in the list still succeeds and changes nothing. When the active
// profile goes, the first remaining one becomes active, which is the most recently saved because
// save_server inserts at the front; an empty list leaves active empty.
Result<Settings> remove_server(SharedSettings& settings, const std::string& url) {
    return settings.modify([&](Settings& record) -> Result<void> {
        // A stored entry that no longer validates can still be removed by its exact text.
        auto address = validate_address(url);
        std::string key = address ? address->href() : url;
        std::erase_if(record.servers, [&](const ServerProfile& p) { return p.url == key; });
        if (record.active == key)
            record.active = record.servers.empty() ? std::string() : record.servers.front().url;
        return {};
    });
}

Result<Settings> set_auto_open(SharedSettings& settings, bool enabled) {
    return settings.modify([&](Settings& record) -> Result<void> {
        record.auto_open = enabled;
        return {};
    });
}

// On success the page gets the JSON literal null, since opening a page has no value to return.
Result<std::string> open_page(ShellContext& context, std::string_view path) {
    auto opened = open_platform_window(context, path);
    if (!opened)
        return fail(opened.error());
    return std::string("null");
}

// Records a successful check on the profile that was probed, whichever is
// active by now, then answers; a failed save only loses the record on disk,
// not the answer.
void finish_check(ShellContext& context, const Url& address, const Diagnostic& diagnostic,
                  const CommandReply& reply) {
    // Only a fully reachable result updates last_ok and last_latency_ms, on the profile matched by
    // the probed URL. If that profile was removed meanwhile, the loop finds nothing and no profile
    // changes. The reply is sent with the diagnostic in every case.
    if (fully_reachable(diagnostic)) {
        std::string url = address.href();
        auto recorded = context.state.settings.modify([&](Settings& record) -> Result<void> {
            for (auto& profile : record.servers) {
                if (profile.url == url) {
                    profile.last_ok = now_unix_seconds();
                    profile.last_latency_ms = diagnostic.latency_ms;
                    break;
                }
            }
            return {};
        });
        (void)recorded;
    }
    reply(diagnostic.to_json());
}

void check_active(ShellContext& context, const CommandOptions& options, CommandReply reply) {
    // Without a valid active address the command fails at once and nothing is posted to the pool.
    auto address = require_address(context.state.settings.snapshot().active);
    if (!address) {
        reply(fail(address.error()));
        return;
    }
    // The probe started with the application may answer the first check; the
    // record and the reply then run on the pool, as after a probe of our own.
    auto shared_reply = std::make_shared<CommandReply>(std::move(reply));
    // take is given the active address and the current time. When it returns true, its callback
    // receives the start-up probe's diagnostic and this call returns without starting a probe of
    // its own.
    if (options.startup_probe &&
        options.startup_probe->take(
            address->href(), ProbeClock::now(),
            [&context, address = *address, shared_reply](Diagnostic diagnostic) {
                context.pool.post(
                    [&context, address, shared_reply, diagnostic = std::move(diagnostic)] {
                        finish_check(context, address, diagnostic, *shared_reply);
                    });
            }))
        return;
    // Own probe: runs on a worker with the short CHECK_ACTIVE_LIMIT, then records and answers
    // through finish_check.
    context.pool.post(
        [&context, probe_options = options.probe, address = std::move(*address), shared_reply] {
            Diagnostic diagnostic = probe_address(address, CHECK_ACTIVE_LIMIT, probe_options);
            finish_check(context, address, diagnostic, *shared_reply);
        });
}

// An invalid address does not fail the command: it answers with a failure diagnostic in JSON, so
// the page shows it like any probe result. Nothing here reads or changes the settings.
void probe_server(ShellContext& context, const ProbeOptions& probe_options, std::string text,
                  CommandReply reply) {
    auto address = validate_address(text);
    if (!address) {
        reply(Diagnostic::failure(text, address.error()).to_json());
        return;
    }
    context.pool.post([probe_options, address = std::move(*address), reply = std::move(reply)] {
        reply(probe_address(address, PROBE_LIMIT, probe_options).to_json());
    });
}

// The desktop state tells whether the platform window exists, which only the
// main thread may ask; the answer is built there.
void reply_with_state(ShellContext& context, std::string diagnostic_json, Settings settings,
                      CommandReply reply) {
    // Everything except the context is moved into the task, so the worker's copies can go once the
    // task is posted. The answer has the form {"diagnostic":…,"state":…}.
    context.shell.run_on_main([&context, diagnostic_json = std::move(diagnostic_json),
                               settings = std::move(settings), reply = std::move(reply)] {
        reply("{\"diagnostic\":" + diagnostic_json +
              ",\"state\":" + desktop_state_json(settings, platform_open(context)) + "}");
    });
}

// Unlike probe_server, an invalid address here fails the command itself.
void save_server(ShellContext& context, const ProbeOptions& probe_options, std::string text,
                 std::optional<std::string> label, CommandReply reply) {
    auto address = validate_address(text);
    if (!address) {
        reply(fail(address.error()));
        return;
    }
    context.pool.post([&context, probe_options, address = std::move(*address),
                       label = std::move(label), reply = std::move(reply)]() mutable {
        // The lock is taken only once the network has answered.
        Diagnostic diagnostic = probe_address(address, PROBE_LIMIT, probe_options);
        // An address that does not fully answer is not saved; the page gets the diagnostic with
        // the current, unchanged state.
        if (!fully_reachable(diagnostic)) {
            reply_with_state(context, diagnostic.to_json(), context.state.settings.snapshot(),
                             std::move(reply));
            return;
        }
        std::string url = address.href();
        std::string name = profile_label(label, address);
        auto saved = context.state.settings.modify([&](Settings& record) -> Result<void> {
            // The existing entry's last_opened is kept. The entry is then removed and put back at
            // the front with the new label, last_ok set to now and the measured latency. For
            // example, saving B in [A, B, C] gives [B, A, C]. Saving a thirteenth new address
            // drops the last entry to keep MAX_SERVER_PROFILES (12). The saved address always
            // becomes active.
            uint64_t last_opened = 0;
            auto existing = std::find_if(record.servers.begin(), record.servers.end(),
                                         [&](const ServerProfile& p) { return p.url == url; });
            if (existing != record.servers.end())
                last_opened = existing->last_opened;
            std::erase_if(record.servers, [&](const ServerProfile& p) { return p.url == url; });
            record.servers.insert(
                record.servers.begin(),
                ServerProfile{url, name, now_unix_seconds(), diagnostic.latency_ms, last_opened});
            if (record.servers.size() > MAX_SERVER_PROFILES)
                record.servers.resize(MAX_SERVER_PROFILES);
            record.active = url;
            return {};
        });
        // A failed save answers with its error, and the diagnostic is not sent.
        if (!saved) {
            reply(fail(saved.error()));
            return;
        }
        reply_with_state(context, diagnostic.to_json(), std::move(*saved), std::move(reply));
    });
}

}  // namespace

// Nothing starts when no StartupProbe is shared or when the active entry does not validate.
void start_startup_probe(ShellContext& context, const CommandOptions& options) {
    if (!options.startup_probe)
        return;
    auto address = require_address(context.state.settings.snapshot().active);
    if (!address)
        return;
    // started is called on the calling thread before the task is posted; finished is called later
    // from the worker with the diagnostic.
    options.startup_probe->started(address->href(), ProbeClock::now());
    context.pool.post([&context, probe = options.startup_probe, probe_options = options.probe,
                       address = std::move(*address)] {
        Diagnostic diagnostic = probe_address(address, CHECK_ACTIVE_LIMIT, probe_options);
        // Reachability is read before the diagnostic is moved into finished, because it cannot be
        // read after the move.
        const bool reachable = fully_reachable(diagnostic);
        probe->finished(std::move(diagnostic));
        // The launcher will open the platform on this answer: its page may
        // start loading now, out of sight, while the launcher gets there.
        if (reachable)
            context.shell.run_on_main([&context, checked = address.href()] {
                // Preloading needs the shell, so it runs on the main thread with the address that
                // was probed.
                preload_platform_window(context, checked);
            });
    });
}

// The checks run in order. An empty page URL gives MSG_LOCAL_WINDOW_UNAVAILABLE. Any other window
// label, or a page URL that does not parse or is not a local page, gives MSG_LOCAL_ONLY.
Result<void> check_local_window(const CommandCall& call) {
    if (call.page_url.empty())
        return fail(std::string(MSG_LOCAL_WINDOW_UNAVAILABLE));
    if (call.label != LOCAL_SCREEN_LABEL)
        return fail(std::string(MSG_LOCAL_ONLY));
    auto page = Url::parse(call.page_url);
    if (!page || !is_local_page(*page))
        return fail(std::string(MSG_LOCAL_ONLY));
    return {};
}

bool is_local_page(const Url& url) {
    // has_host is tested before hostname, so a URL without a host never matches LOCAL_HOST.
    return url.scheme() == LOCAL_SCHEME && url.has_host() && url.hostname() == LOCAL_HOST;
}

std::string desktop_state_json(const Settings& settings, bool platform_open) {
    // ordered_json keeps insertion order, so keys come out as active, auto_open, servers, version,
    // os, platform_open.
    OrderedJson servers = OrderedJson::array();
    for (const auto& profile : settings.servers)
        servers.push_back(profile_json(profile));
    OrderedJson state;
    state["active"] = settings.active;
    state["auto_open"] = settings.auto_open;
    state["servers"] = std::move(servers);
    state["version"] = DISPLAY_VERSION;
    state["os"] = OS_NAME;
    state["platform_open"] = platform_open;
    return dump(state);
}

std::string module_info_json(std::string_view open_server) {
    // Each page becomes an [id, label] pair in MENU_PAGES order; an open_server of only spaces is
    // sent as null.
    OrderedJson pages = OrderedJson::array();
    for (const auto& page : MENU_PAGES)
        pages.push_back(OrderedJson::array({page.id, page.label}));
    OrderedJson info;
    info["name"] = PRODUCT_NAME;
    info["start"] = START_PAGE_PATH;
    info["pages"] = std::move(pages);
    if (trim_white_space(open_server).empty())
        info["open_server"] = nullptr;
    else
        info["open_server"] = open_server;
    return dump(info);
}

void handle_command(ShellContext& context, const CommandOptions& options, const CommandCall& call,
                    CommandReply reply) {
    // Unparsable arguments fail before the name is looked at, even for an unknown command.
    auto args = Arguments::parse(call.args_json);
    if (!args) {
        reply(fail(args.error()));
        return;
    }
    // Each branch reads its arguments first: a malformed call is the bridge's
    // business and is answered before the guard.
    auto guarded = [&]() -> bool {
        auto allowed = check_local_window(call);
        if (!allowed)
            reply(fail(allowed.error()));
        return allowed.ok();
    };
    SharedSettings& settings = context.state.settings;
    const std::string& name = call.name;

    if (name == "desktop_state") {
        if (guarded())
            reply(desktop_state_json(settings.snapshot(), platform_open(context)));
    } else if (name == "select_server") {
        auto url = args->text("url");
        if (!url)
            return reply(fail(url.error()));
        if (guarded())
            reply(state_reply(context, select_server(settings, *url)));
    } else if (name == "remove_server") {
        auto url = args->text("url");
        if (!url)
            return reply(fail(url.error()));
        if (guarded())
            reply(state_reply(context, remove_server(settings, *url)));
    } else if (name == "set_auto_open") {
        auto enabled = args->flag("enabled");
        if (!enabled)
            return reply(fail(enabled.error()));
        if (guarded())
            reply(state_reply(context, set_auto_open(settings, *enabled)));
    } else if (name == "open_platform") {
        auto target = args->optional_text("target");
        if (!target)
            return reply(fail(target.error()));
        if (!guarded())
            return;
        // Without a target the home page opens; an id find_menu_page does not know fails with
        // MSG_UNKNOWN_DESTINATION.
        const MenuPage* page = find_menu_page(target->value_or("home"));
        if (!page)
            return reply(fail(std::string(MSG_UNKNOWN_DESTINATION)));
        reply(open_page(context, page->path));
    } else if (name == "module_info") {
        if (guarded())
            reply(module_info_json(options.open_server));
    } else if (name == "open_signup") {
        if (!guarded())
            return;
        // Sign-up is refused when no public account server is set, including one of only spaces.
        if (trim_white_space(options.open_server).empty())
            return reply(fail(std::string(MSG_NO_SIGNUP)));
        reply(open_page(context, SIGNUP_PATH));
    } else if (name == "check_active") {
        if (guarded())
            check_active(context, options, std::move(reply));
    } else if (name == "probe_server") {
        auto address = args->text("address");
        if (!address)
            return reply(fail(address.error()));
        if (guarded())
            probe_server(context, options.probe, std::move(*address), std::move(reply));
    } else if (name == "save_server") {
        auto address = args->text("address");
        if (!address)
            return reply(fail(address.error()));
        auto label = args->optional_text("label");
        if (!label)
            return reply(fail(label.error()));
        if (guarded())
            save_server(context, options.probe, std::move(*address), std::move(*label),
                        std::move(reply));
    } else {
        // An unknown name fails without running the guard.
        reply(fail("Commande inconnue : " + name));
    }
}

}  // namespace tavo
