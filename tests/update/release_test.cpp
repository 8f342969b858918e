/*
 * Runs the release packaging script end to end and checks what it writes with the updater's own
 * readers. The manifest, signatures, archive layout and version checks must all be what the
 * updater accepts. A fixture builds a per-user application folder, a Debian package and a signing
 * key in a scratch folder, and package() runs the script on them, returning its exit status and
 * keeping its log. The tests then read latest.json, verify each signed file and extract the
 * archive, or check that bad versions and mismatched inputs are refused before any manifest is
 * written.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>

#include "module/identity.h"
#include "update/bundle.h"
#include "update/extract.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/updater.h"
#include "update_fixture.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;

// The source and build paths come from environment variables; when they are absent, paths are
// relative to the working directory.
fs::path source_path(const char* relative) {
    const char* source = std::getenv("TAVO_SOURCE_DIR");
    return fs::path(source ? source : ".") / relative;
}

fs::path build_dir() {
    const char* build = std::getenv("TAVO_BUILD_DIR");
    return fs::path(build ? build : ".");
}

// A release folder: the per-user application folder and the Debian package of
// version 1.2.0, and a signing key.
class ReleasePackager : public ::testing::Test {
protected:
    // Both inputs carry the marker "new", so the extracted application can be recognised as the
    // new version.
    void SetUp() override {
        test::make_appdir(m_dir / "installed", "new");
        // An extra file at the folder root, which must survive packaging because the extracted
        // tree is compared with this folder.
        test::write_file(m_dir / "installed" / "install.sh", "#!/bin/sh\n");
        test::make_deb(m_dir / "tavo-lorvak.deb", "1.2.0", "new");
    }

    // The version is single-quoted for the shell, while extra is inserted verbatim, so callers
    // quote their own values. stdout and stderr go to the log, which the assertions print or
    // search.
    int package(const std::string& version, const std::string& extra = "") {
        return test::run(
            test::quote(source_path("tools/release/package-release.sh")) + " --appdir " +
            test::quote(m_dir / "installed") + " --deb " + test::quote(m_dir / "tavo-lorvak.deb") +
            " --version '" + version + "' --secret-key " + test::quote(m_keys.secret_key()) +
            " --base-url https://updates.example/lorvak/ --out " + test::quote(m_dir / "out") +
            " --build " + test::quote(build_dir()) + " --arch " + std::string(UPDATE_ARCH) + " " +
            extra + " >" + test::quote(m_dir / "log") + " 2>&1");
    }

    test::ScratchDir m_dir;
    test::MinisignKeys m_keys{m_dir / "keys"};
};

// The release packager and the updater must agree on the archive layout, the
// signatures and the manifest: what the one writes, the other installs, for
// both bundle types.
TEST_F(ReleasePackager, WritesWhatTheUpdaterAccepts) {
    // Covers both signature forms. The output folder is removed first, so files from the previous
    // pass cannot satisfy the checks.
    for (bool legacy : {false, true}) {
        fs::remove_all(m_dir / "out");
        ASSERT_EQ(package("1.2.0", std::string("--notes 'Corrections \"urgentes\"'") +
                                       (legacy ? " --legacy" : "")),
                  0)
            << test::read_file(m_dir / "log");
        auto manifest = nlohmann::json::parse(test::read_file(m_dir / "out" / "latest.json"));
        // One entry per bundle type, matching the two cases below.
        EXPECT_EQ(manifest["platforms"].size(), 2u);

        auto key = decode_public_key(m_keys.public_key_base64());
        ASSERT_TRUE(key.ok());
        struct Case {
            std::string bundle_type;
            std::string name;
        };
        const std::string arch(UPDATE_ARCH);
        const Case cases[] = {{"appdir", "tavo-lorvak-1.2.0-linux-" + arch + ".tar.gz"},
                              {"deb", "tavo-lorvak_1.2.0_" + arch + ".deb"}};
        for (const auto& c : cases) {
            // Overriding bundle_type makes read_manifest pick that bundle's platform entry.
            ClientIdentity client = this_client(*SemVer::parse("1.1.0"));
            client.bundle_type = c.bundle_type;
            auto offer = read_manifest(test::read_file(m_dir / "out" / "latest.json"), client);
            ASSERT_TRUE(offer.ok()) << offer.error();
            ASSERT_TRUE(offer->has_value());
            const UpdateOffer& found = **offer;
            EXPECT_EQ(found.version.to_string(), "1.2.0");
            // The embedded double quotes pass through the shell and the JSON unchanged.
            EXPECT_EQ(found.notes, "Corrections \"urgentes\"");
            ASSERT_TRUE(found.pub_date);
            EXPECT_TRUE(is_rfc3339_date_time(*found.pub_date));
            EXPECT_EQ(found.download_url, "https://updates.example/lorvak/" + c.name);
            auto signature = decode_signature(found.signature);
            ASSERT_TRUE(signature.ok());
            EXPECT_EQ(signature->algorithm,
                      legacy ? SignatureAlgorithm::Ed25519 : SignatureAlgorithm::Ed25519Blake2b);
            EXPECT_TRUE(verify_file(m_dir / "out" / c.name, *signature, *key).ok()) << c.name;
            // The signed trusted comment must name the offered version.
            EXPECT_TRUE(check_signed_version(signature->trusted_comment, found.version).ok());
        }

        fs::remove_all(m_dir / "extracted");
        fs::create_directory(m_dir / "extracted");
        // cases[0] is the appdir tarball; its extracted tree must equal the source folder and run
        // as the new version.
        auto appdir = extract_package(m_dir / "out" / cases[0].name, m_dir / "extracted");
        ASSERT_TRUE(appdir.ok()) << appdir.error();
        EXPECT_EQ(test::snapshot_tree(*appdir), test::snapshot_tree(m_dir / "installed"));
        EXPECT_TRUE(check_bundle_tree(*appdir, BundleType::AppDir).ok());
        EXPECT_EQ(test::run_app(*appdir), "new");
    }
}

// Every version an installed application would refuse is refused here too,
// through the application's own parser.
TEST_F(ReleasePackager, RefusesWhatTheApplicationWouldRefuse) {
    // Each version must be refused by both the script and the application's parser.
    const char* refused[] = {"1.2",        "1.2.0-",      "01.2.0", "1.2.0+a+b",
                             "1.2.0-a..b", "1.2.0-rc.01", "1.2.0 ", "vv1.2.0",
                             "1.2.0-é",    "1.2.0+",      "-1.2.0"};
    for (const char* version : refused) {
        EXPECT_NE(package(version), 0) << version;
        EXPECT_NE(test::read_file(m_dir / "log").find("not a semantic version"), std::string::npos)
            << version << ": " << test::read_file(m_dir / "log");
        // strip_v_prefix removes one leading v, so "vv1.2.0" still fails to parse.
        EXPECT_FALSE(SemVer::parse(strip_v_prefix(version))) << version;
        EXPECT_FALSE(fs::exists(m_dir / "out" / "latest.json")) << version;
    }
    // Accepted by both, and the application's reading is printed.
    fs::path check = build_dir() / "bin" / "tavo-version-check";
    for (const char* version : {"1.2.0-rc.1+build.7", "v2.0.0", "0.0.1-0.a-b"}) {
        EXPECT_TRUE(SemVer::parse(strip_v_prefix(version))) << version;
        EXPECT_EQ(test::output_of(test::quote(check) + " '" + version + "'"),
                  SemVer::parse(strip_v_prefix(version))->to_string() + "\n");
    }
}

TEST_F(ReleasePackager, RefusesPackagesThatAreNotThisRelease) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string message;
    };
    // Each case spoils one input and names the text the log must contain.
    const Case cases[] = {
        {"folder without the executable",
         [&] { fs::remove(m_dir / "installed" / "bin" / "tavo-lorvak"); },
         "has no executable bin/tavo-lorvak"},
        {"folder without the marker",
         [&] { fs::remove(m_dir / "installed" / "tavo-lorvak.bundle"); },
         "is not marked as a per-user application folder"},
        {"the system package's folder",
         [&] {
             test::write_file(m_dir / "installed" / "tavo-lorvak.bundle",
                              "product=org.tavo.lorvak.desktop\nbundle=deb\n");
         },
         "is not marked as a per-user application folder"},
        {"package of another version",
         [&] { test::make_deb(m_dir / "tavo-lorvak.deb", "1.1.9", "old"); },
         "is not tavo-lorvak 1.2.0"},
    };
    for (const auto& c : cases) {
        // SetUp rebuilds the inputs that the previous case spoiled.
        SetUp();
        c.spoil();
        EXPECT_NE(package("1.2.0"), 0) << c.name;
        EXPECT_NE(test::read_file(m_dir / "log").find(c.message), std::string::npos)
            << c.name << ": " << test::read_file(m_dir / "log");
        EXPECT_FALSE(fs::exists(m_dir / "out" / "latest.json")) << c.name;
        // Removing the folder lets the next SetUp start from an empty location.
        fs::remove_all(m_dir / "installed");
    }
}

}  // namespace
}  // namespace tavo
