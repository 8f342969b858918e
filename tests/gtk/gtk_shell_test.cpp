#include <thread>

#include "gtk_fixture.h"
#include "module/identity.h"

namespace tavo::test {
namespace {

WindowBuilder local_window(const std::string& label) {
    WindowBuilder builder;
    builder.label = label;
    builder.url = std::string(LOCAL_START_URL);
    builder.title = "TAVO Lorvak";
    builder.inner_size = {800, 600};
    return builder;
}

TEST_F(ShellTest, LocalPageComesFromTheEmbeddedFilesWithItsPolicy) {
    ASSERT_TRUE(shell->create_window(local_window("settings")).ok());
    WebKitWebView* view = shell->web_view("settings");
    ASSERT_TRUE(wait_for_load(view, std::string(LOCAL_START_URL)));
    WebKitWebResource* main = webkit_web_view_get_main_resource(view);
    WebKitURIResponse* response = webkit_web_resource_get_response(main);
    EXPECT_EQ(webkit_uri_response_get_status_code(response), 200u);
    EXPECT_STREQ(webkit_uri_response_get_mime_type(response), "text/html");
    // The policy is in force: a request to another origin is refused and
    // reported with the exact policy text.
    ScriptOutcome policy = run_script(view, R"JS(
        const seen = new Promise(resolve => document.addEventListener(
            'securitypolicyviolation', e => resolve(e.originalPolicy), {once: true}));
        fetch('http://127.0.0.1:9/').catch(() => {});
        return await seen;)JS");
    EXPECT_TRUE(policy.ok) << policy.text;
    EXPECT_EQ(policy.text, "\"" + std::string(LOCAL_CSP) + "\"");
    ScriptOutcome storage =
        run_script(view, "sessionStorage.setItem('k', 'v'); return sessionStorage.getItem('k');");
    EXPECT_TRUE(storage.ok) << storage.text;
    EXPECT_EQ(storage.text, "\"v\"");
}

TEST_F(ShellTest, BridgeRoundTrip) {
    std::vector<CommandCall> calls;
    shell->set_command_handler([&](const CommandCall& call, CommandReply reply) {
        calls.push_back(call);
        if (call.name == "echo") {
            reply(std::string(call.args_json));
        } else if (call.name == "later") {
            std::thread([reply] { reply(std::string("{\"late\":true}")); }).detach();
        } else {
            reply(fail("Refusé « " + call.name + " »."));
        }
    });
    ASSERT_TRUE(shell->create_window(local_window("settings")).ok());
    WebKitWebView* view = shell->web_view("settings");
    ASSERT_TRUE(wait_for_load(view, std::string(LOCAL_START_URL)));
    ScriptOutcome echo =
        run_script(view, "return await TAVOLocalBridge.invoke('echo', {a: [1, 'é']});");
    EXPECT_TRUE(echo.ok) << echo.text;
    EXPECT_EQ(echo.text, "{\"a\":[1,\"é\"]}");
    ScriptOutcome later = run_script(view, "return await TAVOLocalBridge.invoke('later');");
    EXPECT_EQ(later.text, "{\"late\":true}");
    ScriptOutcome refused = run_script(view,
                                       "try { await TAVOLocalBridge.invoke('nope', {}); return "
                                       "'resolved'; } catch (e) { return e; }");
    EXPECT_EQ(refused.text, "\"Refusé « nope ».\"");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().label, "settings");
    EXPECT_EQ(calls.back().page_url, std::string(LOCAL_START_URL));
}

}  // namespace
}  // namespace tavo::test
