#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "probe/probe.h"

namespace tavo {
namespace {

const std::string ADDRESS = "https://tavo.example:8443/";
const std::string GOOD = R"({"service":"tavo-web","reachable":true,"backend_reachable":true})";

enum class Row { NoDiscovery, NotTavo, NotReachable, BackendDown, Verified, VerifiedSlow };

struct Case {
    const char* name;
    long status;
    std::optional<std::string> body;
    std::uint64_t latency_ms;
    Row row;
};

std::string verified(std::uint64_t latency_ms) {
    return "Connexion vérifiée en " + std::to_string(latency_ms) + " ms.";
}

std::string verified_slow(std::uint64_t latency_ms) {
    return "Connexion vérifiée, mais lente (" + std::to_string(latency_ms) + " ms).";
}

TEST(ClassifyDiscovery, FollowsTheOutcomeTable) {
    const Case cases[] = {
        {"body unreadable", 200, std::nullopt, 40, Row::NoDiscovery},
        {"empty body", 200, "", 40, Row::NoDiscovery},
        {"white space only", 200, " \n", 40, Row::NoDiscovery},
        {"HTML page", 200, "<!doctype html><html><body>Bienvenue</body></html>", 40,
         Row::NoDiscovery},
        {"truncated JSON", 200, R"({"service":"tavo-web","reachable":tr)", 40, Row::NoDiscovery},
        {"JSON followed by more", 200, GOOD + " {}", 40, Row::NoDiscovery},
        {"invalid UTF-8 in a string", 200, "{\"service\":\"tavo-web\",\"x\":\"\xff\"}", 40,
         Row::NoDiscovery},
        {"redirect with HTML", 301, "<html>Moved</html>", 40, Row::NoDiscovery},
        {"a NUL byte, then garbage", 200, GOOD + std::string("\0<html>garbage", 14), 40,
         Row::NoDiscovery},
        {"a NUL byte at the end", 200, GOOD + std::string(1, '\0'), 40, Row::NoDiscovery},
        {"a leading byte-order mark", 200, "\xEF\xBB\xBF" + GOOD, 40, Row::NoDiscovery},
        {"a member named twice", 200,
         R"({"service":"other","service":"tavo-web","reachable":true,"backend_reachable":true})",
         40, Row::NoDiscovery},
        {"JSON array", 200, R"([{"service":"tavo-web"}])", 40, Row::NotTavo},
        {"JSON string", 200, R"("tavo-web")", 40, Row::NotTavo},
        {"JSON null", 200, "null", 40, Row::NotTavo},
        {"JSON number", 200, "42", 40, Row::NotTavo},
        {"empty object", 200, "{}", 40, Row::NotTavo},
        {"service in other case", 200,
         R"({"service":"Tavo-Web","reachable":true,"backend_reachable":true})", 40, Row::NotTavo},
        {"service with a trailing space", 200,
         R"({"service":"tavo-web ","reachable":true,"backend_reachable":true})", 40, Row::NotTavo},
        {"service of another type", 200,
         R"({"service":["tavo-web"],"reachable":true,"backend_reachable":true})", 40, Row::NotTavo},
        {"other service", 200, R"({"service":"other","reachable":true,"backend_reachable":true})",
         40, Row::NotTavo},
        {"reachable false", 200, R"({"service":"tavo-web","reachable":false})", 40,
         Row::NotReachable},
        {"reachable missing", 200, R"({"service":"tavo-web","backend_reachable":true})", 40,
         Row::NotReachable},
        {"reachable as a string", 200,
         R"({"service":"tavo-web","reachable":"true","backend_reachable":true})", 40,
         Row::NotReachable},
        {"reachable as 1", 200, R"({"service":"tavo-web","reachable":1,"backend_reachable":true})",
         40, Row::NotReachable},
        {"reachable null", 200,
         R"({"service":"tavo-web","reachable":null,"backend_reachable":true})", 40,
         Row::NotReachable},
        {"backend false", 200,
         R"({"service":"tavo-web","reachable":true,"backend_reachable":false})", 40,
         Row::BackendDown},
        {"backend missing", 200, R"({"service":"tavo-web","reachable":true})", 40,
         Row::BackendDown},
        {"backend as a string", 200,
         R"({"service":"tavo-web","reachable":true,"backend_reachable":"true"})", 40,
         Row::BackendDown},
        {"valid document with 503", 503, GOOD, 40, Row::BackendDown},
        {"valid document with 301", 301, GOOD, 40, Row::BackendDown},
        {"valid document with 199", 199, GOOD, 40, Row::BackendDown},
        {"valid document with 300", 300, GOOD, 40, Row::BackendDown},
        {"valid document with 404", 404, GOOD, 40, Row::BackendDown},
        {"all good", 200, GOOD, 120, Row::Verified},
        {"all good with 299", 299, GOOD, 120, Row::Verified},
        {"all good with 204", 204, GOOD, 120, Row::Verified},
        {"the other service name", 200,
         R"({"service":"tavi-web","reachable":true,"backend_reachable":true})", 120, Row::Verified},
        {"white space around the document", 200, " \r\n\t" + GOOD + "\n ", 120, Row::Verified},
        {"other members ignored", 200,
         R"({"version":"9","service":"tavo-web","nested":{"service":"x"},"reachable":true,)"
         R"("backend_reachable":true,"extra":[1,2,3]})",
         120, Row::Verified},
        {"latency zero", 200, GOOD, 0, Row::Verified},
        {"latency exactly at the threshold", 200, GOOD, 2500, Row::Verified},
        {"latency just over the threshold", 200, GOOD, 2501, Row::VerifiedSlow},
        {"very slow", 200, GOOD, 60'000, Row::VerifiedSlow},
        {"largest latency", 200, GOOD, UINT64_MAX, Row::VerifiedSlow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string_view> body;
        if (c.body)
            body = *c.body;
        const Diagnostic result = classify_discovery(ADDRESS, c.status, body, c.latency_ms);
        EXPECT_EQ(result.url, ADDRESS);
        EXPECT_TRUE(result.address_ok);
        EXPECT_EQ(result.latency_ms, c.latency_ms);
        switch (c.row) {
            case Row::NoDiscovery:
                EXPECT_FALSE(result.web_ok);
                EXPECT_FALSE(result.backend_ok);
                EXPECT_EQ(result.message,
                          "Ce serveur répond mais ne fournit pas la découverte TAVO. Vérifiez "
                          "l’adresse.");
                break;
            case Row::NotTavo:
            case Row::NotReachable:
                EXPECT_FALSE(result.web_ok);
                EXPECT_FALSE(result.backend_ok);
                EXPECT_EQ(result.message, "Ce serveur n’est pas un Web TAVO.");
                break;
            case Row::BackendDown:
                EXPECT_TRUE(result.web_ok);
                EXPECT_FALSE(result.backend_ok);
                EXPECT_EQ(result.message,
                          "Le Web TAVO répond, mais son service de données (Backend) est "
                          "indisponible. Réessayez plus tard ou travaillez hors connexion.");
                break;
            case Row::Verified:
                EXPECT_TRUE(result.web_ok);
                EXPECT_TRUE(result.backend_ok);
                EXPECT_EQ(result.message, verified(c.latency_ms));
                break;
            case Row::VerifiedSlow:
                EXPECT_TRUE(result.web_ok);
                EXPECT_TRUE(result.backend_ok);
                EXPECT_EQ(result.message, verified_slow(c.latency_ms));
                break;
        }
    }
}

TEST(ClassifyDiscovery, LatencyIsWrittenAsAPlainInteger) {
    EXPECT_EQ(classify_discovery(ADDRESS, 200, GOOD, 120).message, "Connexion vérifiée en 120 ms.");
    EXPECT_EQ(classify_discovery(ADDRESS, 200, GOOD, 12345).message,
              "Connexion vérifiée, mais lente (12345 ms).");
}

TEST(Diagnostic, FailureHasEveryFlagFalseAndNoLatency) {
    const auto failure = Diagnostic::failure("tavo.example", "Adresse invalide.");
    EXPECT_EQ(failure, (Diagnostic{"tavo.example", false, false, false, 0, "Adresse invalide."}));
}

TEST(Diagnostic, JsonHasExactlyTheSixMembersInOrder) {
    const Diagnostic diagnostic{"https://tavo.example:8443/", true, true, false, 120,
                                "Le Web TAVO répond."};
    EXPECT_EQ(diagnostic.to_json(),
              R"({"url":"https://tavo.example:8443/","address_ok":true,"web_ok":true,)"
              R"("backend_ok":false,"latency_ms":120,"message":"Le Web TAVO répond."})");
    EXPECT_EQ(Diagnostic::failure("x", "y").to_json(),
              R"({"url":"x","address_ok":false,"web_ok":false,"backend_ok":false,)"
              R"("latency_ms":0,"message":"y"})");
}

TEST(Diagnostic, JsonEscapesWhatTheUserTyped) {
    const auto typed = Diagnostic::failure("a\"b\\c\n\x01</script>", "Adresse invalide.");
    const auto json = typed.to_json();
    EXPECT_EQ(json.find('\n'), std::string::npos);
    const auto parsed = nlohmann::json::parse(json);
    EXPECT_EQ(parsed["url"], "a\"b\\c\n\x01</script>");

    // Bytes that are not UTF-8 are replaced, not a reason to fail.
    const auto broken = Diagnostic::failure("https://\xff\xfe/", "Adresse invalide.").to_json();
    const auto reparsed = nlohmann::json::parse(broken, nullptr, false);
    ASSERT_FALSE(reparsed.is_discarded()) << broken;
    EXPECT_EQ(reparsed["url"], "https://\xEF\xBF\xBD\xEF\xBF\xBD/");
}

TEST(Diagnostic, LargestLatencyStaysAnExactInteger) {
    Diagnostic diagnostic{"u", true, true, true, UINT64_MAX, "m"};
    EXPECT_NE(diagnostic.to_json().find("\"latency_ms\":18446744073709551615,"), std::string::npos);
}

}  // namespace
}  // namespace tavo
